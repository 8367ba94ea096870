#include "varn-work/policy/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>

#include "varn-codec/invariant.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/base/std_streams.hpp"

extern char** environ;

namespace varn::work {

namespace {

constexpr std::size_t kChunk = 8192;

// The children leading groups of their own, for a signal handler to reach: a fixed table of
// lock-free slots, since a handler may neither lock nor allocate. A slot of 0 is free.
constexpr std::size_t kGroupSlots = 64;
std::array<std::atomic<pid_t>, kGroupSlots> own_group_slots{};
// The signal sent to the groups, once one was: a child registered after it gets it too.
std::atomic<int> own_group_signal{0};

// Holds the child's group in a slot from its start until it has been waited for.
class OwnGroupSlot {
 public:
  OwnGroupSlot() = default;
  explicit OwnGroupSlot(pid_t pid) {
    for (auto& slot : own_group_slots) {
      pid_t free = 0;
      if (slot.compare_exchange_strong(free, pid)) {
        slot_ = &slot;
        break;
      }
    }
    // Stopped before the slot was taken: the group ends now, as it would have in its slot.
    if (const int signal = own_group_signal.load(); signal != 0) ::kill(-pid, signal);
  }
  OwnGroupSlot(OwnGroupSlot&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
  OwnGroupSlot& operator=(OwnGroupSlot&& other) noexcept {
    release();
    slot_ = std::exchange(other.slot_, nullptr);
    return *this;
  }
  ~OwnGroupSlot() { release(); }
  void release() {
    if (slot_ != nullptr) slot_->store(0);
    slot_ = nullptr;
  }

 private:
  std::atomic<pid_t>* slot_ = nullptr;
};

std::string spawn_error_text(int error) {
  return std::system_category().message(error);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Both ends close on exec, so a child started meanwhile by another thread holds neither end and
// cannot keep a reader from seeing end of stream.
std::expected<std::pair<Fd, Fd>, SpawnFailure> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(spawn_error_text(errno));
  return std::pair<Fd, Fd>{Fd(fds[0]), Fd(fds[1])};
}

enum class Input : std::uint8_t { kInherit, kEmpty };
enum class Output : std::uint8_t { kInherit, kPipe };

struct Child {
  pid_t pid = -1;
  Fd out;  // read ends, when piped
  Fd err;
  OwnGroupSlot group;  // held when the child leads a group of its own
  bool own_group = false;
};

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttr {
 public:
  SpawnAttr(std::span<const int> default_signals, bool own_group) {
    ::posix_spawnattr_init(&attr_);
    // The program ignores SIGPIPE and SIGXFSZ for its own writes; a child gets the defaults back,
    // as it would from a shell, and starts with no signal blocked.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    for (const int signal : default_signals) sigaddset(&defaults, signal);
    ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (own_group) {
      ::posix_spawnattr_setpgroup(&attr_, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    ::posix_spawnattr_setflags(&attr_, flags);
  }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// The program's environment (only the kept names, when a list is given) less the dropped names,
// with the additions laid over it: a name the program already has takes the addition's value in
// the addition's place.
std::vector<std::string> spawn_child_environment(
    std::span<const std::pair<std::string, std::string>> additions,
    std::span<const std::string> dropped_prefixes,
    const std::optional<std::vector<std::string>>& kept) {
  std::vector<std::string> words;
  const auto added = [&](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    if (kept && std::none_of(kept->begin(), kept->end(),
                             [&](const std::string& keep) { return keep == name; }))
      return true;
    return std::any_of(additions.begin(), additions.end(),
                       [&](const auto& addition) { return addition.first == name; }) ||
           std::any_of(dropped_prefixes.begin(), dropped_prefixes.end(),
                       [&](const std::string& prefix) { return name.starts_with(prefix); });
  };
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!added(*entry)) words.emplace_back(*entry);
  }
  for (std::size_t i = 0; i < additions.size(); ++i) {
    const auto& [name, value] = additions[i];
    const bool overridden =
        std::any_of(additions.begin() + static_cast<std::ptrdiff_t>(i) + 1, additions.end(),
                    [&](const auto& later) { return later.first == name; });
    if (!overridden) words.push_back(name + "=" + value);
  }
  return words;
}

std::expected<Child, SpawnFailure> start_child(const ProcessSpec& spec, Input input,
                                               Output output) {
  std::vector<std::string> words;
  words.reserve(spec.args.size() + 1);
  words.push_back(spec.program);
  words.insert(words.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  FileActions actions;
  // The directory first, so a relative program path names a file below it.
  if (spec.cwd) ::posix_spawn_file_actions_addchdir_np(actions.get(), spec.cwd->c_str());
  if (input == Input::kEmpty) {
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  Child child;
  Fd out_write;
  Fd err_write;
  if (output == Output::kPipe) {
    auto out = make_pipe();
    if (!out) return std::unexpected(std::move(out.error()));
    auto err = make_pipe();
    if (!err) return std::unexpected(std::move(err.error()));
    child.out = std::move(out->first);
    out_write = std::move(out->second);
    child.err = std::move(err->first);
    err_write = std::move(err->second);
    ::posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), STDERR_FILENO);
  }
  // Anything the program buffered reaches its streams before the child's own output.
  std::fflush(nullptr);
  SpawnAttr attr(spec.default_signals, spec.own_process_group);
  std::vector<std::string> env_words;
  std::vector<char*> envp;
  char** child_env = environ;
  if (!spec.env.empty() || !spec.env_dropped_prefixes.empty() || spec.env_kept) {
    env_words = spawn_child_environment(spec.env, spec.env_dropped_prefixes, spec.env_kept);
    envp.reserve(env_words.size() + 1);
    for (std::string& word : env_words) envp.push_back(word.data());
    envp.push_back(nullptr);
    child_env = envp.data();
  }
  const int rc =
      ::posix_spawnp(&child.pid, argv[0], actions.get(), attr.get(), argv.data(), child_env);
  if (rc != 0) return std::unexpected(spawn_error_text(rc));
  if (spec.own_process_group) {
    child.group = OwnGroupSlot(child.pid);
    child.own_group = true;
  }
  return child;
}

std::expected<ProcessStatus, SpawnFailure> wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(spawn_error_text(errno));
  }
  ProcessStatus result;
  if (WIFEXITED(status)) result.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.success = result.code == 0;
  return result;
}

enum class Echo : std::uint8_t { kNone, kStdout, kStderr };

// Shows a chunk at once when asked (a failed echo is ignored) and keeps it; with a tail bound
// only the last bytes are kept, trimmed whenever twice the bound has gathered.
void take_chunk(std::vector<std::uint8_t>& captured, std::span<const std::uint8_t> chunk, Echo echo,
                std::optional<std::size_t> tail) {
  if (echo == Echo::kStdout) (void)write_stdout_bytes(chunk);
  if (echo == Echo::kStderr) (void)write_stderr_bytes(chunk);
  captured.insert(captured.end(), chunk.begin(), chunk.end());
  if (tail && captured.size() > 2 * *tail + kChunk)
    captured.erase(captured.begin(), captured.end() - static_cast<std::ptrdiff_t>(*tail));
}

void trim_to_tail(std::vector<std::uint8_t>& captured, std::optional<std::size_t> tail) {
  if (tail && captured.size() > *tail)
    captured.erase(captured.begin(), captured.end() - static_cast<std::ptrdiff_t>(*tail));
}

// Reads the stream to its end in fixed chunks. A failed read (other than an interruption) ends
// the capture with what it has.
std::vector<std::uint8_t> drain(int fd, Echo echo, std::optional<std::size_t> tail) {
  std::vector<std::uint8_t> captured;
  std::uint8_t buffer[kChunk];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    take_chunk(captured, std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)), echo,
               tail);
  }
  trim_to_tail(captured, tail);
  return captured;
}

// How often a capture of a group leader looks whether the leader has exited, and how long after
// its group was ended the capture still waits for the pipes to close.
constexpr int kLeaderLookMillis = 50;
constexpr auto kGroupEndGrace = std::chrono::milliseconds(200);

// Whether the child has exited, leaving it unreaped so that its pid (and so its group's id)
// cannot be taken by another process meanwhile.
bool leader_exited(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
      return info.si_pid == pid;
    if (errno != EINTR) return true;  // nothing left to wait for: the reaping reports why
  }
}

// Both streams of a child leading its own group, read until they close or, once the child itself
// has exited, until its group has been killed and a short grace has passed: whatever it left
// running in the background (holding the pipes open) ends with it, and a process that left the
// group cannot keep the caller waiting.
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> drain_group_leader(
    const Child& child, bool echo, std::optional<std::size_t> tail) {
  using LeaderClock = std::chrono::steady_clock;
  std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> captured;
  std::array<pollfd, 2> fds{pollfd{.fd = child.out.get(), .events = POLLIN, .revents = 0},
                            pollfd{.fd = child.err.get(), .events = POLLIN, .revents = 0}};
  const std::array<Echo, 2> echoes{echo ? Echo::kStdout : Echo::kNone,
                                   echo ? Echo::kStderr : Echo::kNone};
  std::array<std::vector<std::uint8_t>*, 2> into{&captured.first, &captured.second};
  std::optional<LeaderClock::time_point> give_up;
  std::uint8_t buffer[kChunk];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (!give_up && leader_exited(child.pid)) {
      ::kill(-child.pid, SIGKILL);
      give_up = LeaderClock::now() + kGroupEndGrace;
    }
    int timeout = kLeaderLookMillis;
    if (give_up) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*give_up - LeaderClock::now());
      if (left.count() <= 0) break;
      timeout = static_cast<int>(left.count());
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;  // poll skips a negative descriptor
        continue;
      }
      take_chunk(*into[i], std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)),
                 echoes[i], tail);
    }
  }
  trim_to_tail(captured.first, tail);
  trim_to_tail(captured.second, tail);
  return captured;
}

std::thread start_thread(const char* what, std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    invariant_broken(std::string("could not start a ") + what + " thread: " + e.what());
  }
}

// Standard output on a reader thread, standard error on the calling thread, so a child filling
// either pipe never stalls; then the exit.
CapturedResult collect(Child child, bool echo, std::optional<std::size_t> tail) {
  if (child.out.get() < 0) invariant_broken("stdout was piped");
  if (child.err.get() < 0) invariant_broken("stderr was piped");
  std::vector<std::uint8_t> out_bytes;
  std::vector<std::uint8_t> err_bytes;
  if (child.own_group) {
    std::tie(out_bytes, err_bytes) = drain_group_leader(child, echo, tail);
  } else {
    std::thread reader =
        start_thread("stdout reader", [&out_bytes, fd = child.out.get(), echo, tail] {
          out_bytes = drain(fd, echo ? Echo::kStdout : Echo::kNone, tail);
        });
    err_bytes = drain(child.err.get(), echo ? Echo::kStderr : Echo::kNone, tail);
    reader.join();
  }
  child.err.reset();
  child.out.reset();
  auto status = wait_child(child.pid);
  child.group.release();
  if (!status) return std::unexpected(std::move(status.error()));
  return ProcessOutput{.stdout = lossy_utf8(out_bytes),
                       .stderr = lossy_utf8(err_bytes),
                       .code = status->code,
                       .success = status->success};
}

using Clock = std::chrono::steady_clock;

// The time `tick` after `from`, or none when it cannot be represented.
std::optional<Clock::time_point> after_tick(Clock::time_point from, TickDuration tick) {
  using Rep = Clock::duration::rep;
  constexpr std::uint64_t kPerSecond = 1'000'000'000;
  static_assert(std::is_same_v<Clock::period, std::nano>);
  const Rep now = from.time_since_epoch().count();
  if (now < 0) return std::nullopt;
  const auto room = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max() - now);
  if (tick.seconds > room / kPerSecond) return std::nullopt;
  const std::uint64_t total = tick.seconds * kPerSecond + tick.nanos;
  if (total > room) return std::nullopt;
  return from + Clock::duration(static_cast<Rep>(total));
}

}  // namespace

void signal_own_groups(int signal) noexcept {
  int none = 0;
  own_group_signal.compare_exchange_strong(none, signal);
  for (auto& slot : own_group_slots) {
    if (const pid_t pid = slot.load(); pid > 0) ::kill(-pid, signal);
  }
}

bool spawn_failure_is_missing_program(const SpawnFailure& failure) {
  return failure == spawn_error_text(ENOENT);
}

CapturedResult OsSpawner::run_captured(const ProcessSpec& spec) const {
  auto child = start_child(spec, Input::kEmpty, Output::kPipe);
  if (!child) return std::unexpected(std::move(child.error()));
  return collect(std::move(*child), false, spec.capture_tail);
}

std::expected<ProcessStatus, SpawnFailure> OsSpawner::run_inherited(const ProcessSpec& spec) const {
  auto child = start_child(spec, Input::kInherit, Output::kInherit);
  if (!child) return std::unexpected(std::move(child.error()));
  auto status = wait_child(child->pid);
  child->group.release();
  return status;
}

CapturedResult OsSpawner::spawn_piped(const ProcessSpec& spec) const {
  auto child = start_child(spec, Input::kInherit, Output::kPipe);
  if (!child) return std::unexpected(std::move(child.error()));
  return collect(std::move(*child), true, spec.capture_tail);
}

std::expected<StartedChild, SpawnFailure> start_piped_child(const ProcessSpec& spec) {
  auto child = start_child(spec, Input::kEmpty, Output::kPipe);
  if (!child) return std::unexpected(std::move(child.error()));
  StartedChild started;
  started.pid = child->pid;
  started.out.emplace(child->out.release());
  started.err.emplace(child->err.release());
  return started;
}

std::expected<ProcessStatus, SpawnFailure> wait_started_child(pid_t pid) {
  return wait_child(pid);
}

void kill_started_child(pid_t pid) {
  if (pid > 0) (void)::kill(pid, SIGKILL);
}

void OsSpawner::run_parallel(std::span<const ProcessSpec> specs, std::size_t jobs,
                             TickDuration tick, const ProgressCallback& progress,
                             const CompletionCallback& completion) const {
  const std::size_t count = specs.size();
  const std::size_t workers = jobs == 0 ? 1 : std::min(jobs, std::max<std::size_t>(count, 1));

  struct Finished {
    std::size_t index;
    std::variant<CapturedResult, std::exception_ptr> result;
  };
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<Finished> queue;
  std::size_t running = workers;

  auto worker = [&] {
    for (;;) {
      const std::size_t index = next.fetch_add(1);
      if (index >= count) break;
      Finished finished{index, std::exception_ptr{}};
      try {
        finished.result = run_captured(specs[index]);
      } catch (...) {
        finished.result = std::current_exception();
      }
      std::lock_guard lock(mutex);
      queue.push_back(std::move(finished));
      arrived.notify_one();
    }
    std::lock_guard lock(mutex);
    --running;
    arrived.notify_one();
  };

  std::vector<std::thread> threads;
  // Joined on every way out; should a callback throw, the workers take no further spec.
  struct JoinAll {
    std::vector<std::thread>& threads;
    std::atomic<std::size_t>& next;
    std::size_t count;
    void join() {
      next.store(count);
      for (std::thread& t : threads) {
        if (t.joinable()) t.join();
      }
    }
    ~JoinAll() { join(); }
  } join_all{threads, next, count};
  threads.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) threads.push_back(start_thread("worker", worker));

  std::vector<bool> done(count, false);
  std::exception_ptr fault;
  std::optional<Clock::time_point> deadline = after_tick(Clock::now(), tick);
  for (;;) {
    std::unique_lock lock(mutex);
    const auto ready = [&] { return !queue.empty() || running == 0; };
    const bool woke =
        deadline ? arrived.wait_until(lock, *deadline, ready) : (arrived.wait(lock, ready), true);
    if (!queue.empty()) {
      Finished finished = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      done[finished.index] = true;
      if (auto* error = std::get_if<std::exception_ptr>(&finished.result)) {
        if (!fault) fault = *error;
      } else {
        completion(finished.index, std::move(std::get<CapturedResult>(finished.result)));
      }
      continue;
    }
    if (woke) break;  // every worker has stopped and nothing is left to report
    lock.unlock();
    std::vector<std::size_t> pending;
    const std::size_t started = std::min(next.load(), count);
    for (std::size_t i = 0; i < started; ++i) {
      if (!done[i]) pending.push_back(i);
    }
    if (!pending.empty()) progress(pending);
    deadline = after_tick(Clock::now(), tick);
  }
  join_all.join();
  if (fault) std::rethrow_exception(fault);
}

}  // namespace varn::work
