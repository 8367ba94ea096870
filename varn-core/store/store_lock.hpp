#pragma once
// The store lock: `store.lock` in the store directory, created exclusively, serialises writers
// of the shared store across processes. Readers never take it.
//
// A lock whose file is 30 seconds old or more is stale and is taken over, unless the process
// that made it is still running: a holder keeps an advisory lock on its lock file, which the
// kernel drops when the process ends, so a stopped holder is waited for rather than written over
// when it wakes. Judging and removing a stale lock happens under an advisory lock on a side file,
// so two waiters cannot both remove it, nor remove the fresh lock one of them has just made. A
// holder keeps the lock file open and removes it on release only while the path still names that
// same file, so a holder that outlived the stale age never deletes the next holder's lock. The
// lock is not re-entrant: taking it again in the process that holds it is a broken invariant.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "varn-codec/codec_error.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/layout.hpp"

namespace varn::core {

inline constexpr std::int64_t kStaleLockSeconds = 30;
inline constexpr std::chrono::milliseconds kLockPoll{2};
// How often a lock past the stale age whose holder still runs is asked after again.
inline constexpr std::chrono::milliseconds kLiveHolderPoll{100};
// A creation failure other than "already exists" is tried this many times before it is
// reported.
inline constexpr int kLockCreateAttempts = 50;
// The side file under whose advisory lock stale locks are judged and removed.
inline constexpr std::string_view kStoreLockGuardName = "store.lock.guard";

class StoreLock {
 public:
  StoreLock() = default;
  StoreLock(StoreLock&& other) noexcept;
  StoreLock& operator=(StoreLock&& other) noexcept;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock();

  const std::filesystem::path& path() const { return path_; }
  bool held() const { return held_; }

  // Sets the lock file's time to now so that long work does not let it turn stale. Answers
  // whether the path still names this holder's file.
  bool refresh();

  // Removes the lock file if it is still this holder's own; releasing twice does nothing more.
  void release();

 private:
  friend std::expected<StoreLock, PathError> acquire_store_lock(const StoreLayout& layout);
  std::filesystem::path path_;
  bool held_ = false;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Blocks while another process holds a fresh lock. Fails at once when something that is not a
// lock file stands at the lock's path (a directory, a link, a named pipe: nothing this program
// makes there, and nothing that ever turns stale); otherwise only when the lock file cannot be
// created for a reason other than its existence, or a stale one cannot be removed, after
// bounded retries.
std::expected<StoreLock, PathError> acquire_store_lock(const StoreLayout& layout);
// The lock that could not be taken, as the error users see: Backend naming the lock's path.
codec::CodecError store_lock_error(const PathError& error);

// A wait on a live lock that lasts this long is told once through the wait notice.
inline constexpr std::chrono::seconds kLockWaitNoticeAfter{2};
// Receives the line that says a wait is going on: "waiting for the store lock ...". The
// command line installs one that writes it to standard error; none is installed by default.
using LockWaitNotice = void (*)(std::string_view line);
// Installs the notice; the previous one is returned.
LockWaitNotice set_store_lock_wait_notice(LockWaitNotice notice);
// The line for a wait on the lock at `lock_path` whose file is `age_seconds` old.
std::string store_lock_wait_line(const std::filesystem::path& lock_path, std::int64_t age_seconds);
// The line for a wait on a lock past the stale age whose holder is still running.
std::string store_lock_live_holder_line(const std::filesystem::path& lock_path);
void release_store_lock(StoreLock& lock);

}  // namespace varn::core
