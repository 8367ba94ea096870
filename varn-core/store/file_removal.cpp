#include "varn-core/store/file_removal.hpp"

#include <unistd.h>
#include <cerrno>

#include "varn-codec/crash_point.hpp"

namespace varn::core {

bool is_not_found_error(const std::error_code& error) {
  return error == std::errc::no_such_file_or_directory;
}

IoResult remove_state_file(const std::filesystem::path& path) {
  // unlink, not std::filesystem::remove: a directory standing where the file should be is an
  // error to report, not something to delete.
  crash_point("unlink", path.c_str());
  if (::unlink(path.c_str()) == 0) return {};
  const std::error_code error(errno, std::generic_category());
  if (is_not_found_error(error)) return {};
  return std::unexpected(error);
}

}  // namespace varn::core
