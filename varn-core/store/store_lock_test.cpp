#include "varn-core/store/store_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "varn-core/testing/temp_dir.hpp"

namespace varn::core {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;

void age_file(const fs::path& p, std::int64_t seconds_ago) {
  const std::time_t then = std::time(nullptr) - seconds_ago;
  struct timespec times[2] = {{then, 0}, {then, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// While installed, each wait on a live lock runs the test's callback instead of sleeping.
std::function<void(std::chrono::milliseconds)> g_on_sleep;
void sleep_hook(std::chrono::milliseconds d) {
  g_on_sleep(d);
}
class OnSleep {
 public:
  explicit OnSleep(std::function<void(std::chrono::milliseconds)> f)
      : previous_(set_retry_sleep_hook(&sleep_hook)) {
    g_on_sleep = std::move(f);
  }
  ~OnSleep() { set_retry_sleep_hook(previous_); }

 private:
  SleepHook previous_;
};

TEST(StoreLock, TakenAndReleased) {
  TempDir dir;
  const StoreLayout layout = StoreLayout::primary(dir / ".varn");
  auto lock = acquire_store_lock(layout);
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->held());
  EXPECT_TRUE(fs::exists(dir / ".varn" / "store.lock"));
  lock->release();
  EXPECT_FALSE(lock->held());
  EXPECT_FALSE(fs::exists(dir / ".varn" / "store.lock"));
  lock->release();  // twice does nothing more
  auto again = acquire_store_lock(layout);
  ASSERT_TRUE(again);
}

TEST(StoreLock, StaleLockIsTakenOverAtOnce) {
  TempDir dir;
  const fs::path lock_path = dir / "store.lock";
  write_bytes(lock_path, "");
  age_file(lock_path, 31);
  int waits = 0;
  OnSleep count([&](auto) { ++waits; });
  auto lock = acquire_store_lock(StoreLayout::primary(dir.path()));
  ASSERT_TRUE(lock);
  EXPECT_EQ(waits, 0);
  EXPECT_TRUE(fs::exists(lock_path));
  // The file now is a fresh one of the new holder, not the stale one kept.
  struct stat st {};
  ASSERT_EQ(::stat(lock_path.c_str(), &st), 0);
  EXPECT_GE(st.st_mtim.tv_sec, std::time(nullptr) - 5);
}

TEST(StoreLock, FutureTimeCountsAsStale) {
  TempDir dir;
  write_bytes(dir / "store.lock", "");
  age_file(dir / "store.lock", -3600);
  auto lock = acquire_store_lock(StoreLayout::primary(dir.path()));
  ASSERT_TRUE(lock);
}

TEST(StoreLock, LiveLockIsPolledEveryTwoMillisecondsUntilItGoes) {
  TempDir dir;
  const fs::path lock_path = dir / "store.lock";
  write_bytes(lock_path, "");
  age_file(lock_path, 5);
  std::vector<std::chrono::milliseconds> waits;
  OnSleep poll([&](std::chrono::milliseconds d) {
    waits.push_back(d);
    if (waits.size() == 3) fs::remove(lock_path);
  });
  auto lock = acquire_store_lock(StoreLayout::primary(dir.path()));
  ASSERT_TRUE(lock);
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(2)));
}

TEST(StoreLock, LiveLockTurningStaleIsTakenOver) {
  TempDir dir;
  const fs::path lock_path = dir / "store.lock";
  write_bytes(lock_path, "");
  // Ages well clear of the thirty-second line, so a slow machine cannot cross it by itself.
  age_file(lock_path, 20);
  int waits = 0;
  OnSleep poll([&](auto) {
    if (++waits == 2) age_file(lock_path, 31);
  });
  ASSERT_TRUE(acquire_store_lock(StoreLayout::primary(dir.path())));
  EXPECT_EQ(waits, 2);
}

TEST(StoreLock, ReleaseLeavesAnotherHoldersLockAlone) {
  TempDir dir;
  const fs::path lock_path = dir / "store.lock";
  auto lock = acquire_store_lock(StoreLayout::primary(dir.path()));
  ASSERT_TRUE(lock);
  // Our lock was judged stale and replaced by another process's fresh one.
  fs::remove(lock_path);
  write_bytes(lock_path, "theirs");
  EXPECT_FALSE(lock->refresh());
  lock->release();
  EXPECT_TRUE(fs::exists(lock_path));
  EXPECT_EQ(testing::read_bytes(lock_path), "theirs");
}

TEST(StoreLock, RefreshKeepsALongHolderFresh) {
  TempDir dir;
  const fs::path lock_path = dir / "store.lock";
  auto lock = acquire_store_lock(StoreLayout::primary(dir.path()));
  ASSERT_TRUE(lock);
  age_file(lock_path, 40);
  EXPECT_TRUE(lock->refresh());
  struct stat st {};
  ASSERT_EQ(::stat(lock_path.c_str(), &st), 0);
  EXPECT_GE(st.st_mtim.tv_sec, std::time(nullptr) - 5);
}

TEST(StoreLock, CreationFailuresAreRetriedABoundedNumberOfTimes) {
  TempDir dir;
  write_bytes(dir / "not-a-dir", "file");
  int waits = 0;
  OnSleep count([&](auto) { ++waits; });
  auto lock = acquire_store_lock(StoreLayout::primary(dir / "not-a-dir"));
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().error, std::errc::not_a_directory);
  EXPECT_EQ(lock.error().path, dir / "not-a-dir" / "store.lock");
  EXPECT_EQ(waits, kLockCreateAttempts - 1);
}

// A stale lock in a store this user may not write cannot be taken away; the waiter gives up
// after its bounded retries instead of judging it stale again forever. Run as an ordinary user
// (root writes anywhere): a child drops to `nobody` when the test runs as root.
// Takes the lock in a child, as an unprivileged user when the test runs as root, counting its
// waits: 0 when the take failed naming the lock after exactly `waits` waits, 1 when it took the
// lock, 2 on any other failure, 3 when the user could not be changed.
int lock_refused_waiter_status(const fs::path& store, const fs::path& lock_path, int waits) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    int waited = 0;
    OnSleep count([&](auto) { ++waited; });
    auto lock = acquire_store_lock(StoreLayout::primary(store));
    if (lock) ::_exit(1);
    ::_exit(lock.error().path == lock_path && waited == waits ? 0 : 2);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(StoreLock, AStaleLockThatCannotBeRemovedEndsInAnError) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path store = dir / "store";
  fs::create_directory(store);
  const fs::path lock_path = store / "store.lock";
  write_bytes(lock_path, "");
  age_file(lock_path, 120);
  write_bytes(store / std::string(kStoreLockGuardName), "");
  fs::permissions(store / std::string(kStoreLockGuardName), fs::perms(0666));
  fs::permissions(store, fs::perms(0555));
  const int status = lock_refused_waiter_status(store, lock_path, kLockCreateAttempts - 1);
  fs::permissions(store, fs::perms(0755));
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(fs::exists(lock_path));
}

// What stands at the lock's path and is no lock file never turns stale and is never removed: the
// waiter stops at once and says what is in the way, whatever its age.
TEST(StoreLock, SomethingThatIsNoLockFileStopsTheWaitAtOnce) {
  const struct {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::int64_t age;
  } cases[] = {
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }, 0},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }, 120},
      {"a symbolic link", [](const fs::path& p) { fs::create_symlink("elsewhere", p); }, 0},
      {"a named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path lock_path = dir / "store.lock";
    c.make(lock_path);
    if (c.age != 0) age_file(lock_path, c.age);
    int waits = 0;
    OnSleep count([&](auto) { ++waits; });
    auto lock = acquire_store_lock(StoreLayout::primary(dir.path()));
    ASSERT_FALSE(lock) << c.what;
    EXPECT_EQ(waits, 0) << c.what;
    EXPECT_EQ(store_lock_error(lock.error()).backend_message(),
              "take the store lock " + lock_path.string() + ": " + c.what +
                  " is in the way — the lock is an empty file varn makes and removes, and "
                  "nothing else belongs at that path; move it away, then run the command again");
    std::error_code ec;
    EXPECT_TRUE(fs::symlink_status(lock_path, ec).type() != fs::file_type::not_found) << c.what;
  }
}

// A wait on a live holder is told once, after two seconds, naming the lock and when a killed
// holder's lock is taken over; a lock that goes quickly is waited on in silence.
std::vector<std::string> g_notices;
void record_notice(std::string_view line) {
  g_notices.emplace_back(line);
}

TEST(StoreLock, AWaitPastTwoSecondsIsToldOnce) {
  g_notices.clear();
  const LockWaitNotice previous = set_store_lock_wait_notice(&record_notice);
  {
    TempDir dir;
    const fs::path lock_path = dir / "store.lock";
    write_bytes(lock_path, "");
    age_file(lock_path, 5);
    int waits = 0;
    OnSleep poll([&](auto) {
      if (++waits == 3) fs::remove(lock_path);
    });
    ASSERT_TRUE(acquire_store_lock(StoreLayout::primary(dir.path())));
    EXPECT_TRUE(g_notices.empty());
  }
  {
    // Real sleeps: the holder's lock turns stale some five seconds on and is taken over.
    TempDir dir;
    const fs::path lock_path = dir / "store.lock";
    write_bytes(lock_path, "");
    age_file(lock_path, kStaleLockSeconds - 5);
    ASSERT_TRUE(acquire_store_lock(StoreLayout::primary(dir.path())));
    ASSERT_EQ(g_notices.size(), 1u);
    EXPECT_TRUE(g_notices[0].starts_with(
        "waiting for the store lock " + lock_path.string() +
        ": another varn command holds it; if that command was killed, the lock is taken over "
        "when it turns 30 seconds old (in "))
        << g_notices[0];
  }
  set_store_lock_wait_notice(previous);
  EXPECT_EQ(store_lock_wait_line("x/store.lock", 27),
            "waiting for the store lock x/store.lock: another varn command holds it; if that "
            "command was killed, the lock is taken over when it turns 30 seconds old (in 3 s)");
}

// A holder that is stopped or slow past the stale age must not be written over when it wakes:
// its lock is waited for as long as the process lives, and taken over once it is gone.
TEST(StoreLock, AnOldLockOfARunningHolderIsWaitedForUntilItEnds) {
  TempDir dir;
  const StoreLayout layout = StoreLayout::primary(dir.path());
  const fs::path lock_path = dir / "store.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(ready[0]);
    auto lock = acquire_store_lock(layout);
    if (!lock) ::_exit(2);
    const std::time_t then = std::time(nullptr) - 60;
    struct timespec times[2] = {{then, 0}, {then, 0}};
    if (::utimensat(AT_FDCWD, lock_path.c_str(), times, 0) != 0) ::_exit(3);
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  int waits = 0;
  bool killed = false;
  OnSleep poll([&](auto) {
    if (++waits == 20) {
      EXPECT_TRUE(fs::exists(lock_path));
      ::kill(holder, SIGKILL);
      int status = 0;
      ::waitpid(holder, &status, 0);
      killed = true;
    }
  });
  auto lock = acquire_store_lock(layout);
  ASSERT_TRUE(lock);
  EXPECT_TRUE(killed);
  EXPECT_GE(waits, 20);
}

// An old lock whose file cannot be opened to ask after its holder (another user's private lock)
// is never read as one whose holder has gone: the waiter says so once and waits; the lock is
// taken if it goes, and the wait ends in an error naming it if it stays.
int g_probe_errno = 0;
int failing_probe_open(const char*, int) {
  errno = g_probe_errno;
  return -1;
}

TEST(StoreLock, AnOldLockThatCannotBeAskedAfterIsNeverTakenOver) {
  const struct {
    int error;
    int gone_after;  // polls after which the lock file goes; 0: it stays
  } cases[] = {{EACCES, 0}, {EPERM, 0}, {EIO, 0}, {EACCES, 7}};
  const LockProbeOpen previous_probe = set_store_lock_probe_open(&failing_probe_open);
  const LockWaitNotice previous_notice = set_store_lock_wait_notice(&record_notice);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(std::strerror(c.error)) + " gone after " +
                 std::to_string(c.gone_after));
    g_probe_errno = c.error;
    g_notices.clear();
    TempDir dir;
    const fs::path lock_path = dir / "store.lock";
    write_bytes(lock_path, "");
    age_file(lock_path, 120);
    struct stat before {};
    ASSERT_EQ(::stat(lock_path.c_str(), &before), 0);
    std::vector<std::chrono::milliseconds> waits;
    OnSleep poll([&](std::chrono::milliseconds d) {
      waits.push_back(d);
      if (static_cast<int>(waits.size()) == c.gone_after) fs::remove(lock_path);
    });
    auto lock = acquire_store_lock(StoreLayout::primary(dir.path()));
    const std::string reason = std::generic_category().message(c.error);
    ASSERT_EQ(g_notices.size(), 1u);
    EXPECT_EQ(g_notices[0], "waiting for the store lock " + lock_path.string() +
                                ": it cannot be opened to see whether the process that holds it "
                                "still runs (" +
                                reason +
                                "), so it is not taken over — check its owner and mode (`ls -l " +
                                lock_path.string() + "`), or remove it once no varn command runs");
    if (c.gone_after != 0) {
      ASSERT_TRUE(lock);
      EXPECT_EQ(waits.size(), static_cast<std::size_t>(c.gone_after));
      continue;
    }
    ASSERT_FALSE(lock);
    EXPECT_EQ(waits,
              std::vector<std::chrono::milliseconds>(kUndecidedLockPolls - 1, kLiveHolderPoll));
    EXPECT_EQ(store_lock_error(lock.error()).backend_message(),
              "take the store lock " + lock_path.string() +
                  ": it is 30 seconds old or more and cannot be opened to see whether the "
                  "process that holds it still runs (" +
                  reason + "), so it was not taken over — check its owner and mode (`ls -l " +
                  lock_path.string() +
                  "`), or remove it once no varn command runs, then run the command again");
    // The very file that was there, untouched.
    struct stat after {};
    ASSERT_EQ(::stat(lock_path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  }
  set_store_lock_wait_notice(previous_notice);
  set_store_lock_probe_open(previous_probe);
}

// The same through real file modes: a running holder's old lock that the waiter may not open
// (mode 000; a waiter that runs as root drops to `nobody` first) in a store the waiter may write,
// so removing it would have succeeded.
TEST(StoreLock, AnotherUsersPrivateLockOfARunningHolderIsNotTakenOver) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path store = dir / "store";
  fs::create_directory(store);
  fs::permissions(store, fs::perms(0777));
  const fs::path lock_path = store / "store.lock";
  const int held = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);  // the holder runs: its lock is kept by this process
  ASSERT_EQ(::fchmod(held, 0), 0);
  age_file(lock_path, 120);
  write_bytes(store / std::string(kStoreLockGuardName), "");
  fs::permissions(store / std::string(kStoreLockGuardName), fs::perms(0666));
  EXPECT_EQ(lock_refused_waiter_status(store, lock_path, kUndecidedLockPolls - 1), 0);
  struct stat at_path {};
  struct stat ours {};
  ASSERT_EQ(::stat(lock_path.c_str(), &at_path), 0);
  ASSERT_EQ(::fstat(held, &ours), 0);
  EXPECT_EQ(at_path.st_ino, ours.st_ino);
  ::close(held);
}

// A holder whose lock was removed, or removed and made again by another process, while it held
// it (stopped past a takeover, or a lock deleted by hand): its check before a write fails, it
// warns once unless that check's error already said it, and it never removes what now stands at
// the path.
TEST(StoreLock, ALockTakenFromItsHolderIsToldOfAndLeftAlone) {
  const struct {
    const char* what;
    bool replaced;
    bool refreshes;
    bool confirms;
  } cases[] = {
      {"removed, confirmed", false, false, true},
      {"replaced, released", true, false, false},
      {"removed, released", false, false, false},
      {"replaced, refreshed, confirmed", true, true, true},
  };
  const std::string warning_tail =
      " stopped being this command's own while it held it (removed by hand, or taken over while "
      "this command was stopped), so another varn command may have written the store at the same "
      "time; whatever stands at that path now was left alone — read `varn status` and run `varn "
      "verify`";
  const LockWaitNotice previous = set_store_lock_wait_notice(&record_notice);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_notices.clear();
    TempDir dir;
    const fs::path lock_path = dir / "store.lock";
    auto lock = acquire_store_lock(StoreLayout::primary(dir.path()));
    ASSERT_TRUE(lock);
    EXPECT_TRUE(lock->still_own());
    EXPECT_TRUE(lock->confirm());
    fs::remove(lock_path);
    if (c.replaced) write_bytes(lock_path, "theirs");
    EXPECT_FALSE(lock->still_own());
    if (c.refreshes) {
      EXPECT_FALSE(lock->refresh());
      EXPECT_EQ(g_notices.size(), 1u);
    }
    if (c.confirms) {
      auto own = lock->confirm();
      ASSERT_FALSE(own);
      EXPECT_EQ(own.error().backend_message(),
                "the store lock " + lock_path.string() +
                    " stopped being this command's own while it held it (removed by hand, or "
                    "taken over while this command was stopped), so another varn command may be "
                    "writing the store; this command stopped before writing more. What it filed "
                    "in the shared store is kept. Read `varn status`, then run it again.");
    }
    lock->release();
    EXPECT_FALSE(lock->held());
    if (c.refreshes || !c.confirms) {
      ASSERT_EQ(g_notices.size(), 1u);
      EXPECT_EQ(g_notices[0], "warning: the store lock " + lock_path.string() + warning_tail);
    } else {
      EXPECT_TRUE(g_notices.empty());
    }
    if (c.replaced) {
      EXPECT_EQ(testing::read_bytes(lock_path), "theirs");
    } else {
      EXPECT_FALSE(fs::exists(lock_path));
    }
  }
  // A holder that kept its lock releases it in silence.
  g_notices.clear();
  {
    TempDir dir;
    auto lock = acquire_store_lock(StoreLayout::primary(dir.path()));
    ASSERT_TRUE(lock);
    EXPECT_TRUE(lock->refresh());
    lock->release();
    EXPECT_FALSE(fs::exists(dir / "store.lock"));
  }
  EXPECT_TRUE(g_notices.empty());
  set_store_lock_wait_notice(previous);
}

// The side file that old locks are judged under, when something else stands in its place: the
// error names that file, not the lock.
TEST(StoreLock, SomethingInTheGuardsPlaceIsNamed) {
  const struct {
    const char* what;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"a symbolic link", [](const fs::path& p) { fs::create_symlink("elsewhere", p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path lock_path = dir / "store.lock";
    const fs::path guard_path = dir / std::string(kStoreLockGuardName);
    write_bytes(lock_path, "");
    age_file(lock_path, 120);
    c.make(guard_path);
    int waits = 0;
    OnSleep count([&](auto) { ++waits; });
    auto lock = acquire_store_lock(StoreLayout::primary(dir.path()));
    ASSERT_FALSE(lock);
    EXPECT_EQ(waits, 0);
    EXPECT_EQ(lock.error().path, guard_path);
    EXPECT_EQ(store_lock_error(lock.error()).backend_message(),
              "take the store lock " + lock_path.string() + ": " + c.what + " is in the way at " +
                  guard_path.string() +
                  " — varn keeps an empty file there to judge old locks, and nothing else "
                  "belongs at that path; move it away, then run the command again");
    EXPECT_TRUE(fs::exists(lock_path));
  }
}

TEST(StoreLock, TwoProcessesNeverHoldItTogether) {
  TempDir dir;
  const StoreLayout layout = StoreLayout::primary(dir.path());
  const fs::path counter = dir / "counter";
  write_bytes(counter, "0");
  constexpr int kChildren = 4;
  constexpr int kRounds = 25;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int r = 0; r < kRounds; ++r) {
        auto lock = acquire_store_lock(layout);
        if (!lock) ::_exit(2);
        // Read, bump and write back: lost updates would show a race.
        const int value = std::stoi(testing::read_bytes(counter));
        write_bytes(counter, std::to_string(value + 1));
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(testing::read_bytes(counter), std::to_string(kChildren * kRounds));
}

TEST(StoreLockDeathTest, TakingItTwiceInOneProcessIsABrokenInvariant) {
  TempDir dir;
  const StoreLayout layout = StoreLayout::primary(dir.path());
  EXPECT_DEATH(
      {
        auto first = acquire_store_lock(layout);
        auto second = acquire_store_lock(layout);
      },
      "store.lock taken again");
}

}  // namespace
}  // namespace varn::core
