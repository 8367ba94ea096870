#include "varn-core/store/store_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "varn-codec/crash_point.hpp"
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

// Judged by the store directory, which stays put while lock files come and go in it: the lock
// file's own path may be there or not from one moment to the next.
std::string held_key(const fs::path& lock_path) {
  std::error_code ec;
  const fs::path dir = lock_path.parent_path().empty() ? fs::path(".") : lock_path.parent_path();
  fs::path canonical = fs::canonical(dir, ec);
  if (ec) canonical = fs::absolute(dir, ec).lexically_normal();
  return (canonical / lock_path.filename()).string();
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::atomic<LockWaitNotice> g_wait_notice{nullptr};

// What stands at the lock's path when it is not a lock file.
class LockBlockedCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "varn.store_lock"; }
  std::string message(int kind) const override {
    switch (kind) {
      case S_IFDIR:
        return "a directory";
      case S_IFLNK:
        return "a symbolic link";
      case S_IFIFO:
        return "a named pipe";
      case S_IFSOCK:
        return "a socket";
      default:
        return "a device file";
    }
  }
};

const LockBlockedCategory& lock_blocked_category() {
  static const LockBlockedCategory category;
  return category;
}

// An old lock whose holder could not be asked after: the value is the errno of the failed probe.
class LockUndecidedCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "varn.store_lock.undecided"; }
  std::string message(int error) const override { return std::generic_category().message(error); }
};

const LockUndecidedCategory& lock_undecided_category() {
  static const LockUndecidedCategory category;
  return category;
}

// What stands at `path` when it is there and is no regular file.
std::optional<std::error_code> blocked_by(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  return std::error_code(static_cast<int>(st.st_mode & S_IFMT), lock_blocked_category());
}

std::int64_t lock_age_seconds(const struct stat& st) {
  return now_seconds() - static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

bool is_stale(const struct stat& st) {
  const std::int64_t age = lock_age_seconds(st);
  return age < 0 || age >= kStaleLockSeconds;
}

std::atomic<LockProbeOpen> g_probe_open{nullptr};

// What the probe of an old lock found out about its holder.
enum class HolderState {
  kGone,        // nobody holds the file's advisory lock: its holder has ended
  kRunning,     // a process still holds it
  kChanged,     // the path no longer names the file judged: look again
  kCannotTell,  // the file cannot be opened or locked to ask
};

struct HolderProbe {
  HolderState state;
  std::error_code error;  // why it cannot tell
};

// Whether a process still holds the lock file `seen` names: every holder keeps an exclusive
// advisory lock on its lock file until it ends, and the kernel drops that lock with the process,
// so age alone never hands the store to a second writer while a stopped or slow first one can
// still wake up and write. A file this user may not open (another user's private lock) says
// nothing about its holder, and is never read as one whose holder has gone.
HolderProbe probe_holder(const fs::path& lock_path, const struct stat& seen) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  const LockProbeOpen open_hook = g_probe_open.load();
  const int fd = open_hook ? open_hook(lock_path.c_str(), flags) : ::open(lock_path.c_str(), flags);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP) return {HolderState::kChanged, {}};
    return {HolderState::kCannotTell, last_error()};
  }
  struct stat st {};
  HolderProbe probe{HolderState::kChanged, {}};
  if (::fstat(fd, &st) != 0) {
    probe = {HolderState::kCannotTell, last_error()};
  } else if (st.st_dev == seen.st_dev && st.st_ino == seen.st_ino) {
    int locked = 0;
    while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked == 0) {
      probe = {HolderState::kGone, {}};
    } else if (errno == EWOULDBLOCK) {
      probe = {HolderState::kRunning, {}};
    } else {
      probe = {HolderState::kCannotTell, last_error()};
    }
  }
  ::close(fd);  // drops our own probe lock too
  return probe;
}

// Holds an exclusive advisory lock on the guard file for its lifetime.
class GuardLock {
 public:
  explicit GuardLock(const fs::path& store_dir)
      : path_(store_dir / std::string(kStoreLockGuardName)) {
    crash_point("store lock: open guard", path_.c_str());
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) {
      error_ = last_error();
      if (auto blocked = blocked_by(path_)) {
        error_ = *blocked;
        blocked_ = true;
      }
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
  const fs::path& path() const { return path_; }
  std::error_code error() const { return error_; }
  // Something that is no regular file stands at the guard's path: it never goes away by itself.
  bool blocked() const { return blocked_; }

 private:
  fs::path path_;
  int fd_ = -1;
  std::error_code error_;
  bool blocked_ = false;
};

}  // namespace

StoreLock::StoreLock(StoreLock&& other) noexcept
    : path_(std::move(other.path_)),
      held_key_(std::move(other.held_key_)),
      held_(other.held_),
      told_lost_(other.told_lost_),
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
    held_key_ = std::move(other.held_key_);
    held_ = other.held_;
    told_lost_ = other.told_lost_;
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

// The open descriptor keeps the inode alive, so a match cannot be a recycled inode number of a
// lock another process made after ours was taken away.
bool StoreLock::still_own() const {
  if (!held_) return false;
  struct stat st {};
  return ::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

void StoreLock::tell_lost() {
  if (told_lost_) return;
  told_lost_ = true;
  if (LockWaitNotice notice = g_wait_notice.load()) notice(store_lock_lost_line(path_));
}

bool StoreLock::refresh() {
  if (!held_) return false;
  crash_point("store lock: refresh", path_.c_str());
  (void)::futimens(fd_, nullptr);
  if (still_own()) return true;
  tell_lost();
  return false;
}

codec::CodecResult<void> StoreLock::confirm() {
  if (still_own()) return {};
  told_lost_ = true;
  return std::unexpected(codec::CodecError::backend(store_lock_lost_error_text(path_)));
}

void StoreLock::release() {
  if (!held_) return;
  {
    // Judged under the guard, so no waiter removes or replaces it between the look and the
    // removal.
    GuardLock guard(path_.parent_path());
    if (still_own()) {
      crash_point("store lock: release", path_.c_str());
      (void)::unlink(path_.c_str());
    } else {
      // Whatever stands there now belongs to someone else, or to nobody; it is left alone.
      tell_lost();
    }
  }
  ::close(fd_);
  fd_ = -1;
  held_ = false;
  std::lock_guard<std::mutex> g(g_held_mutex);
  g_held.erase(held_key_);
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
  const auto fail_or_wait = [&](std::error_code error,
                                const fs::path& path) -> std::optional<PathError> {
    if (++failures >= kLockCreateAttempts) return PathError{path, error};
    retry_sleep(kLockPoll);
    return std::nullopt;
  };
  // A wait on a live holder is told once it has lasted a while: a holder killed mid-write leaves
  // a lock that only turns stale after half a minute, and silence looks like a hang.
  std::optional<std::chrono::steady_clock::time_point> waiting_since;
  bool told = false;
  bool told_live = false;
  bool told_undecided = false;
  int undecided_polls = 0;
  const auto wait_for_holder = [&](const struct stat& held, bool live_past_stale_age) {
    const auto now = std::chrono::steady_clock::now();
    if (!waiting_since) waiting_since = now;
    if (now - *waiting_since >= kLockWaitNoticeAfter) {
      LockWaitNotice notice = g_wait_notice.load();
      if (live_past_stale_age && !told_live) {
        told = told_live = true;
        if (notice) notice(store_lock_live_holder_line(lock_path));
      } else if (!told) {
        told = true;
        if (notice) notice(store_lock_wait_line(lock_path, lock_age_seconds(held)));
      }
    }
    // A live holder past the stale age may be stopped for hours; asking after it every 2 ms
    // would keep a core busy with the guard and the probe for all that time.
    retry_sleep(live_past_stale_age ? kLiveHolderPoll : kLockPoll);
  };

  for (;;) {
    crash_point("store lock: create", lock_path.c_str());
    const int fd =
        ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        const std::error_code error = last_error();
        ::close(fd);
        (void)::unlink(lock_path.c_str());
        if (auto e = fail_or_wait(error, lock_path)) return std::unexpected(*e);
        continue;
      }
      // Held until release or the process's end; it is what tells waiters this holder lives.
      // Only a waiter's brief probe can hold it now, so waiting here is short.
      while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
      }
      StoreLock lock;
      lock.path_ = lock_path;
      lock.held_key_ = key;
      lock.held_ = true;
      lock.fd_ = fd;
      lock.dev_ = st.st_dev;
      lock.ino_ = st.st_ino;
      std::lock_guard<std::mutex> g(g_held_mutex);
      g_held.insert(key);
      return lock;
    }
    if (errno != EEXIST) {
      if (auto e = fail_or_wait(last_error(), lock_path)) return std::unexpected(*e);
      continue;
    }
    struct stat seen {};
    if (::lstat(lock_path.c_str(), &seen) != 0) {
      if (errno == ENOENT) continue;  // released between our two looks
      if (auto e = fail_or_wait(last_error(), lock_path)) return std::unexpected(*e);
      continue;
    }
    if (!S_ISREG(seen.st_mode)) {
      return std::unexpected(PathError{
          lock_path,
          std::error_code(static_cast<int>(seen.st_mode & S_IFMT), lock_blocked_category())});
    }
    if (!is_stale(seen)) {
      wait_for_holder(seen, false);
      continue;
    }
    HolderProbe probe{HolderState::kChanged, {}};
    {
      GuardLock guard(layout.store_dir);
      if (!guard.ok()) {
        if (guard.blocked()) return std::unexpected(PathError{guard.path(), guard.error()});
        if (auto e = fail_or_wait(guard.error(), guard.path())) return std::unexpected(*e);
        continue;
      }
      // Judge again under the guard: another waiter may have replaced it, or its holder
      // refreshed.
      struct stat now {};
      if (::lstat(lock_path.c_str(), &now) == 0 && now.st_dev == seen.st_dev &&
          now.st_ino == seen.st_ino && is_stale(now)) {
        probe = probe_holder(lock_path, now);
        if (probe.state == HolderState::kGone) {
          // A stale lock that cannot be taken away (a directory in its place, a store that is not
          // writable) would otherwise be judged stale again at once, forever.
          crash_point("store lock: take over", lock_path.c_str());
          if (::unlink(lock_path.c_str()) != 0 && errno != ENOENT) {
            if (auto e = fail_or_wait(last_error(), lock_path)) return std::unexpected(*e);
          }
        }
      }
    }
    if (probe.state == HolderState::kRunning) wait_for_holder(seen, true);
    if (probe.state == HolderState::kCannotTell) {
      // Taking it over could let two writers into the store at once, so it is waited for: it may
      // still go, or become one that can be asked after. A lock that stays undecided ends the
      // wait in an error rather than a hang, since only a person can tell whose it is.
      if (!told_undecided) {
        told = told_live = told_undecided = true;
        if (LockWaitNotice notice = g_wait_notice.load()) {
          notice(store_lock_undecided_line(lock_path, probe.error));
        }
      }
      if (++undecided_polls >= kUndecidedLockPolls) {
        return std::unexpected(
            PathError{lock_path, std::error_code(probe.error.value(), lock_undecided_category())});
      }
      retry_sleep(kLiveHolderPoll);
    }
  }
}

codec::CodecError store_lock_error(const PathError& error) {
  if (error.error.category() == lock_blocked_category() &&
      error.path.filename() == kStoreLockGuardName) {
    return codec::CodecError::backend(fmt::format(
        "take the store lock {}: {} is in the way at {} — varn keeps an empty file there to judge "
        "old locks, and nothing else belongs at that path; move it away, then run the command "
        "again",
        (error.path.parent_path() / std::string(kStoreLockName)).string(), error.error.message(),
        error.path.string()));
  }
  if (error.error.category() == lock_undecided_category()) {
    return codec::CodecError::backend(fmt::format(
        "take the store lock {0}: it is {1} seconds old or more and cannot be opened to see "
        "whether the process that holds it still runs ({2}), so it was not taken over — check "
        "its owner and mode (`ls -l {0}`), or remove it once no varn command runs, then run the "
        "command again",
        error.path.string(), kStaleLockSeconds, error.error.message()));
  }
  if (error.error.category() == lock_blocked_category()) {
    return codec::CodecError::backend(fmt::format(
        "take the store lock {}: {} is in the way — the lock is an empty file varn makes and "
        "removes, and nothing else belongs at that path; move it away, then run the command "
        "again",
        error.path.string(), error.error.message()));
  }
  return codec::CodecError::backend("take the store lock " + error.path.string() + ": " +
                                    error.error.message());
}

LockProbeOpen set_store_lock_probe_open(LockProbeOpen hook) {
  return g_probe_open.exchange(hook);
}

LockWaitNotice set_store_lock_wait_notice(LockWaitNotice notice) {
  return g_wait_notice.exchange(notice);
}

std::string store_lock_wait_line(const fs::path& lock_path, std::int64_t age_seconds) {
  const std::int64_t left = std::max<std::int64_t>(kStaleLockSeconds - age_seconds, 0);
  return fmt::format(
      "waiting for the store lock {}: another varn command holds it; if that command was killed, "
      "the lock is taken over when it turns {} seconds old (in {} s)",
      lock_path.string(), kStaleLockSeconds, left);
}

std::string store_lock_undecided_line(const fs::path& lock_path, std::error_code error) {
  return fmt::format(
      "waiting for the store lock {0}: it cannot be opened to see whether the process that holds "
      "it still runs ({1}), so it is not taken over — check its owner and mode (`ls -l {0}`), or "
      "remove it once no varn command runs",
      lock_path.string(), error.message());
}

std::string store_lock_lost_line(const fs::path& lock_path) {
  return fmt::format(
      "warning: the store lock {} stopped being this command's own while it held it (removed by "
      "hand, or taken over while this command was stopped), so another varn command may have "
      "written the store at the same time; whatever stands at that path now was left alone — "
      "read `varn status` and run `varn verify`",
      lock_path.string());
}

std::string store_lock_lost_error_text(const fs::path& lock_path) {
  return fmt::format(
      "the store lock {} stopped being this command's own while it held it (removed by hand, or "
      "taken over while this command was stopped), so another varn command may be writing the "
      "store; this command stopped before writing more. What it filed in the shared store is "
      "kept. Read `varn status`, then run it again.",
      lock_path.string());
}

std::string store_lock_live_holder_line(const fs::path& lock_path) {
  return fmt::format(
      "waiting for the store lock {0}: the process that holds it is still running (perhaps "
      "stopped), so it is not taken over however old it is — resume or end that process "
      "(`fuser {0}` names it)",
      lock_path.string());
}

void release_store_lock(StoreLock& lock) {
  lock.release();
}

}  // namespace varn::core
