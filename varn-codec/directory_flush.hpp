#pragma once
// The flush of a directory after a file was renamed into it, which every atomic replace ends
// with. By then the new file is in place, so a flush that fails is not the write's failure: it is
// told as a warning naming the directory, once per directory and process, through a notice the
// command line installs.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace varn::codec {

// Flushes the directory's entries to stable storage ("." for an empty path). A file system that
// cannot flush a directory at all (it answers EINVAL or ENOTSUP) is not told of: nothing can be
// done there, and every write would say so.
void flush_directory(const std::filesystem::path& dir);

// Receives the warning line of a failed flush. None is installed by default.
using DirectoryFlushNotice = void (*)(std::string_view line);
// Installs the notice; the previous one is returned. Directories already told of stay told.
DirectoryFlushNotice set_directory_flush_notice(DirectoryFlushNotice notice);

// The warning for a directory whose flush failed with the error.
std::string directory_flush_warning(const std::filesystem::path& dir, const std::error_code& error);

}  // namespace varn::codec
