#pragma once
// The store lock: `store.lock` in the store directory, created exclusively, serialises writers
// of the shared store across processes. Readers never take it.
//
// A lock whose file is 30 seconds old or more is stale and is taken over, unless the process
// that made it is still running: a holder keeps an advisory lock on its lock file, which the
// kernel drops when the process ends, so a stopped holder is waited for rather than written over
// when it wakes. An old lock this user cannot open to ask (another user's private file) is not
// taken over either: the wait for it ends in an error that says so. Judging and removing a stale
// lock happens under an advisory lock on a side file, so two waiters cannot both remove it, nor
// remove the fresh lock one of them has just made. A holder keeps the lock file open and removes it
// on release only while the path still names that same file, so a holder whose lock was removed or
// taken from it never deletes the next holder's lock; it says so instead, and can check before a
// write that the lock is still its own. The lock is not re-entrant: taking it again in the process
// that holds it is a broken invariant.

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
// An old lock that cannot be opened to ask after its holder is waited for this many polls of
// kLiveHolderPoll (half a minute) before the wait ends in an error.
inline constexpr int kUndecidedLockPolls = 300;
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
  // whether the path still names this holder's file; when it does not, says so once through the
  // notice.
  bool refresh();

  // Whether the lock's path still names the file this holder made.
  bool still_own() const;
  // As still_own(), as the error a writing verb stops with before it writes under a lock that is
  // no longer its own; that error says it all, so the release after it says nothing more.
  codec::CodecResult<void> confirm();

  // Removes the lock file if it is still this holder's own; otherwise leaves whatever stands there
  // and says so once through the notice. Releasing twice does nothing more.
  void release();

 private:
  friend std::expected<StoreLock, PathError> acquire_store_lock(const StoreLayout& layout);
  void tell_lost();
  std::filesystem::path path_;
  // The key this holder's entry in the process's table of held locks has, kept from the take:
  // worked out again at release, it could differ (the file came and went meanwhile).
  std::string held_key_;
  bool held_ = false;
  bool told_lost_ = false;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Blocks while another process holds a fresh lock. Fails at once when something that is not a
// lock file stands at the lock's path or at the guard's (a directory, a link, a named pipe:
// nothing this program makes there, and nothing that ever turns stale); after half a minute when
// an old lock cannot be opened to see whether its holder runs; otherwise only when the lock file
// cannot be created for a reason other than its existence, or a stale one cannot be removed,
// after bounded retries.
std::expected<StoreLock, PathError> acquire_store_lock(const StoreLayout& layout);
// The lock that could not be taken, as the error users see: Backend naming the lock's path.
codec::CodecError store_lock_error(const PathError& error);

// A wait on a live lock that lasts this long is told once through the wait notice.
inline constexpr std::chrono::seconds kLockWaitNoticeAfter{2};
// Receives the lines the store lock has for the user: that a wait is going on ("waiting for the
// store lock ..."), and the warning of a holder whose lock was taken from it. The command line
// installs one that writes them to standard error; none is installed by default.
using LockWaitNotice = void (*)(std::string_view line);
// Installs the notice; the previous one is returned.
LockWaitNotice set_store_lock_wait_notice(LockWaitNotice notice);
// The line for a wait on the lock at `lock_path` whose file is `age_seconds` old.
std::string store_lock_wait_line(const std::filesystem::path& lock_path, std::int64_t age_seconds);
// The line for a wait on a lock past the stale age whose holder is still running.
std::string store_lock_live_holder_line(const std::filesystem::path& lock_path);
// The line for a wait on a lock past the stale age that cannot be opened to ask after its holder.
std::string store_lock_undecided_line(const std::filesystem::path& lock_path,
                                      std::error_code error);
// The warning of a holder that finds the path no longer names its lock.
std::string store_lock_lost_line(const std::filesystem::path& lock_path);
// The error of a writing verb that stops because its lock was taken from it.
std::string store_lock_lost_error_text(const std::filesystem::path& lock_path);

// Opens the lock file for the probe that asks whether its holder still runs; the default (no
// hook) is open(2). Tests install one to make the probe meet errors that file modes give only to
// users other than root. The previous hook is returned.
using LockProbeOpen = int (*)(const char* path, int flags);
LockProbeOpen set_store_lock_probe_open(LockProbeOpen hook);
void release_store_lock(StoreLock& lock);

}  // namespace varn::core
