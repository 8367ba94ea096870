/*
 * Reads, replaces and deletes the position's working-change bytes as one opaque blob, without
 * decoding the graph inside.
 */
#include "varn-core/store/working_change_file.hpp"

#include "varn-core/store/file_removal.hpp"

namespace varn::core {

namespace fs = std::filesystem;

std::optional<Bytes> load_working_change(const StoreLayout& layout) {
  auto bytes = read_with_retry(working_change_path(layout));
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::expected<std::optional<Bytes>, std::error_code> load_working_change_raw(
    const StoreLayout& layout) {
  auto bytes = read_with_retry(working_change_path(layout));
  if (!bytes) {
    // A missing file is the ordinary state, so it comes back as a success that holds nothing;
    // other errors reach the caller.
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<Bytes>{};
    return std::unexpected(bytes.error());
  }
  return std::optional<Bytes>(std::move(*bytes));
}

IoResult save_working_change(const StoreLayout& layout, const std::optional<Bytes>& bytes) {
  // None and zero-length bytes differ: zero-length bytes still go to write_atomic.
  if (!bytes) return remove_state_file(working_change_path(layout));
  return write_atomic(working_change_path(layout), *bytes);
}

}  // namespace varn::core
