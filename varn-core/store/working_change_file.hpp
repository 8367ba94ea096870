#pragma once
// The position's `working-change` file: its change nodes that carry an author key but no
// signature yet, as a graph file. The file exists only while such nodes do.

#include <expected>
#include <optional>
#include <system_error>

#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/layout.hpp"

namespace varn::core {

// Absent when the file is missing or cannot be read; any length, zero included, is present.
std::optional<Bytes> load_working_change(const StoreLayout& layout);
// As load_working_change, but a read failure other than a missing file is returned.
std::expected<std::optional<Bytes>, std::error_code> load_working_change_raw(
    const StoreLayout& layout);
// None deletes the file; a deletion that fails other than as "not found" is returned.
IoResult save_working_change(const StoreLayout& layout, const std::optional<Bytes>& bytes);

}  // namespace varn::core
