#include "varn-core/store/store_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <string>

#include "varn-codec/invariant.hpp"

namespace varn::core {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

// The lock files this process holds, by canonical path.
std::mutex g_held_mutex;
std::set<std::string> g_held;

std::string held_key(const fs::path& lock_path) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(lock_path, ec);
  return (ec ? lock_path : canonical).string();
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool is_stale(const struct stat& st) {
  const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  const std::int64_t now = now_seconds();
  return mtime > now || now - mtime >= kStaleLockSeconds;
}

// Holds an exclusive advisory lock on the guard file for its lifetime.
class GuardLock {
 public:
  explicit GuardLock(const fs::path& store_dir) {
    const fs::path guard = store_dir / std::string(kStoreLockGuardName);
    fd_ = ::open(guard.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) {
      error_ = last_error();
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      error_ = last_error();
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  GuardLock(const GuardLock&) = delete;
  GuardLock& operator=(const GuardLock&) = delete;
  ~GuardLock() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }
  bool ok() const { return fd_ >= 0; }
  std::error_code error() const { return error_; }

 private:
  int fd_ = -1;
  std::error_code error_;
};

}  // namespace

StoreLock::StoreLock(StoreLock&& other) noexcept
    : path_(std::move(other.path_)),
      held_(other.held_),
      fd_(other.fd_),
      dev_(other.dev_),
      ino_(other.ino_) {
  other.held_ = false;
  other.fd_ = -1;
}

StoreLock& StoreLock::operator=(StoreLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    held_ = other.held_;
    fd_ = other.fd_;
    dev_ = other.dev_;
    ino_ = other.ino_;
    other.held_ = false;
    other.fd_ = -1;
  }
  return *this;
}

StoreLock::~StoreLock() {
  release();
}

bool StoreLock::refresh() {
  if (!held_) return false;
  (void)::futimens(fd_, nullptr);
  struct stat st {};
  return ::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

void StoreLock::release() {
  if (!held_) return;
  {
    // The open descriptor keeps the inode alive, so a match below cannot be a recycled inode
    // number of a lock another process made after ours was taken over.
    GuardLock guard(path_.parent_path());
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
      (void)::unlink(path_.c_str());
    }
  }
  ::close(fd_);
  fd_ = -1;
  held_ = false;
  std::lock_guard<std::mutex> g(g_held_mutex);
  g_held.erase(held_key(path_));
}

std::expected<StoreLock, PathError> acquire_store_lock(const StoreLayout& layout) {
  const fs::path lock_path = layout.store_dir / std::string(kStoreLockName);
  {
    std::error_code ec;
    fs::create_directories(layout.store_dir, ec);
  }
  const std::string key = held_key(lock_path);
  {
    std::lock_guard<std::mutex> g(g_held_mutex);
    if (g_held.contains(key)) {
      invariant_broken("store.lock taken again by the process that already holds it: " + key);
    }
  }

  int failures = 0;
  const auto fail_or_wait = [&](std::error_code error) -> std::optional<PathError> {
    if (++failures >= kLockCreateAttempts) return PathError{lock_path, error};
    retry_sleep(kLockPoll);
    return std::nullopt;
  };

  for (;;) {
    const int fd =
        ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        const std::error_code error = last_error();
        ::close(fd);
        (void)::unlink(lock_path.c_str());
        if (auto e = fail_or_wait(error)) return std::unexpected(*e);
        continue;
      }
      StoreLock lock;
      lock.path_ = lock_path;
      lock.held_ = true;
      lock.fd_ = fd;
      lock.dev_ = st.st_dev;
      lock.ino_ = st.st_ino;
      std::lock_guard<std::mutex> g(g_held_mutex);
      g_held.insert(key);
      return lock;
    }
    if (errno != EEXIST) {
      if (auto e = fail_or_wait(last_error())) return std::unexpected(*e);
      continue;
    }
    struct stat seen {};
    if (::lstat(lock_path.c_str(), &seen) != 0) {
      if (errno == ENOENT) continue;  // released between our two looks
      if (auto e = fail_or_wait(last_error())) return std::unexpected(*e);
      continue;
    }
    if (!is_stale(seen)) {
      retry_sleep(kLockPoll);
      continue;
    }
    GuardLock guard(layout.store_dir);
    if (!guard.ok()) {
      if (auto e = fail_or_wait(guard.error())) return std::unexpected(*e);
      continue;
    }
    // Judge again under the guard: another waiter may have replaced it, or its holder refreshed.
    struct stat now {};
    if (::lstat(lock_path.c_str(), &now) == 0 && now.st_dev == seen.st_dev &&
        now.st_ino == seen.st_ino && is_stale(now)) {
      // A stale lock that cannot be taken away (a directory in its place, a store that is not
      // writable) would otherwise be judged stale again at once, forever.
      if (::unlink(lock_path.c_str()) != 0 && errno != ENOENT) {
        if (auto e = fail_or_wait(last_error())) return std::unexpected(*e);
      }
    }
  }
}

codec::CodecError store_lock_error(const PathError& error) {
  return codec::CodecError::backend("take the store lock " + error.path.string() + ": " +
                                    error.error.message());
}

void release_store_lock(StoreLock& lock) {
  lock.release();
}

}  // namespace varn::core
