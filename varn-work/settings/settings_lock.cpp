/*
 * Serialises writers of one settings file through an exclusive flock on a file beside it. Taking
 * the lock goes in stages: open or create the lock file, make sure it is a regular file, poll
 * briefly, then announce the wait and block. The returned SettingsLock owns the descriptor, and
 * the lock lasts exactly as long as that object, so a caller must keep it alive until its write is
 * done.
 */
#include "varn-work/settings/settings_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "varn-codec/crash_point.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/base/std_streams.hpp"

namespace varn::work {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kSettingsLockPoll{5};
// At one try every 5 ms this allows up to about 400 tries before the waiting message appears.
constexpr std::chrono::seconds kSettingsLockQuietWait{2};

std::string settings_lock_in_the_way(const fs::path& lock, std::string_view what) {
  return fmt::format(
      "cannot lock {0}: it is {1}, not a lock file, so no change can be made safely — remove "
      "{0} and run this again",
      lock.string(), what);
}

std::string_view settings_lock_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

}  // namespace

SettingsLock::SettingsLock(SettingsLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_) {
  // Without this the moved-from object would close the descriptor too and drop a lock the new
  // owner still relies on.
  other.fd_ = -1;
}

SettingsLock& SettingsLock::operator=(SettingsLock&& other) noexcept {
  if (this != &other) {
    // A lock already held by the target is released before it takes over the other one.
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

SettingsLock::~SettingsLock() {
  // Closing the only descriptor of the open file drops the advisory lock with it.
  if (fd_ >= 0) ::close(fd_);
}

fs::path settings_lock_path(const fs::path& file) {
  fs::path lock = file;
  // Appends to the name itself: "config" becomes "config.lock". With /= the result would be a path
  // inside "config".
  lock += ".lock";
  return lock;
}

std::expected<SettingsLock, std::string> lock_settings_file(const fs::path& file) {
  const fs::path lock_path = settings_lock_path(file);
  // Non-blocking, so a FIFO planted at the path is refused below instead of waited on.
  crash_point("settings lock: open", lock_path.c_str());
  // O_CLOEXEC keeps the descriptor out of programs started later, which would otherwise hold the
  // lock on after this process let it go.
  const int fd = ::open(lock_path.c_str(),
                        O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Saved at once, because the lstat below may overwrite errno before the message is built.
    const int err = errno;
    struct stat seen {};
    // A link at the path fails with ELOOP and a directory with EISDIR. lstat examines the entry
    // itself, so a link is reported as a link and not as its target.
    if ((err == ELOOP || err == EISDIR || err == ENXIO) && ::lstat(lock_path.c_str(), &seen) == 0) {
      return std::unexpected(settings_lock_in_the_way(lock_path, settings_lock_kind(seen.st_mode)));
    }
    return std::unexpected(fmt::format("lock {}: {}", lock_path.string(), std::strerror(err)));
  }
  // From here the descriptor belongs to `lock`, so every early return below closes it.
  SettingsLock lock;
  lock.path_ = lock_path;
  lock.fd_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(fmt::format("lock {}: {}", lock_path.string(), std::strerror(errno)));
  }
  // Some kinds, such as a FIFO opened for reading and writing on Linux, do open without error and
  // are caught only here.
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(settings_lock_in_the_way(lock_path, settings_lock_kind(st.st_mode)));
  }

  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    // Tried before the clock is looked at, so a free lock is taken without sleeping.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      return std::unexpected(fmt::format("lock {}: {}", lock_path.string(), std::strerror(errno)));
    }
    if (std::chrono::steady_clock::now() - started >= kSettingsLockQuietWait) break;
    std::this_thread::sleep_for(kSettingsLockPoll);
  }
  // Its holder is slow, or stopped at a terminal: say what is awaited, then wait without polling.
  write_stderr_line(fmt::format("varn: waiting for {}: another varn is changing {}",
                                lock_path.string(), file.string()));
  for (;;) {
    if (::flock(fd, LOCK_EX) == 0) return lock;
    // A signal only interrupts the wait, which then starts again; any other error ends it.
    if (errno != EINTR) {
      return std::unexpected(fmt::format("lock {}: {}", lock_path.string(), std::strerror(errno)));
    }
  }
}

}  // namespace varn::work
