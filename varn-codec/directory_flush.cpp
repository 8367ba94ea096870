/*
 * Opens a directory, syncs it and turns a failure into a warning given once per path text.
 * flush_directory hands the errno value to tell_flush_failure, which drops unsupported cases,
 * looks up the installed notice, records the path and calls the notice last. The notice pointer is
 * atomic and the set of told paths has its own mutex, so both can be used from several threads.
 */
#include "varn-codec/directory_flush.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>

namespace varn::codec {

namespace fs = std::filesystem;

namespace {

std::atomic<DirectoryFlushNotice> g_flush_notice{nullptr};
std::mutex g_flush_told_mutex;
std::set<std::string> g_flush_told;

bool flush_unsupported(int error) {
  return error == EINVAL || error == ENOTSUP || error == EOPNOTSUPP;
}

void tell_flush_failure(const fs::path& dir, int error) {
  if (flush_unsupported(error)) return;
  const DirectoryFlushNotice notice = g_flush_notice.load();
  // Returning before the insert leaves the directory unmarked, so a later failure can still be
  // told once a notice is installed.
  if (notice == nullptr) return;
  {
    std::lock_guard guard(g_flush_told_mutex);
    if (!g_flush_told.insert(dir.string()).second) return;
  }
  // The lock is released by now, so a notice that itself flushes a directory does not deadlock.
  notice(directory_flush_warning(dir, std::error_code(error, std::generic_category())));
}

}  // namespace

void flush_directory(const fs::path& dir) {
  const fs::path at = dir.empty() ? fs::path(".") : dir;
  const int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    tell_flush_failure(at, errno);
    return;
  }
  const int flushed = ::fsync(fd);
  // close may overwrite errno, so the value from fsync is kept first.
  const int error = errno;
  ::close(fd);
  if (flushed != 0) tell_flush_failure(at, error);
}

DirectoryFlushNotice set_directory_flush_notice(DirectoryFlushNotice notice) {
  return g_flush_notice.exchange(notice);
}

std::string directory_flush_warning(const fs::path& dir, const std::error_code& error) {
  return fmt::format(
      "warning: could not flush the directory {} to disk: {}\n  the files just written there are "
      "in place, but a power loss before the system writes it out may undo their last change",
      dir.string(), error.message());
}

}  // namespace varn::codec
