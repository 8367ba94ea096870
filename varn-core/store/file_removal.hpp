#pragma once
// Deleting a state file that a saver no longer wants on disk.

#include <filesystem>

#include "varn-core/store/atomic_file.hpp"

namespace varn::core {

// Removes the file; a file that is already gone counts as removed. Any other failure is
// returned, so a saver never reports success over a file it could not remove.
IoResult remove_state_file(const std::filesystem::path& path);

// Whether the error is the file-system's "not found".
bool is_not_found_error(const std::error_code& error);

}  // namespace varn::core
