#include "tests/crash/crash_harness.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "tests/support/isolated_env.hpp"
#include "varn-cli/dispatch.hpp"

namespace varn::test::crash {

namespace fs = std::filesystem;

namespace {

// 2026-01-02 03:04:05 UTC.
constexpr std::string_view kCrashClock = "1767323045";

// Copies a tree, keeping each entry's mode and modification time (the store tells fresh loose
// objects and stale locks by their times) and copying links as links.
void crash_copy_tree(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) throw std::runtime_error("lstat " + from.string());
  if (S_ISLNK(st.st_mode)) {
    fs::copy_symlink(from, to);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    fs::create_directory(to);
    for (const auto& entry : fs::directory_iterator(from)) {
      crash_copy_tree(entry.path(), to / entry.path().filename());
    }
  } else if (S_ISREG(st.st_mode)) {
    fs::copy_file(from, to);
  } else {
    throw std::runtime_error("not a file, directory or link: " + from.string());
  }
  ::chmod(to.c_str(), st.st_mode & 07777);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

constexpr const char* kSandboxDirs[] = {"work", "home", "config", "cache"};

bool crash_is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool crash_is_word(char c) {
  return crash_is_hex(c) || (c >= 'g' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool crash_is_base64(char c) {
  return crash_is_word(c) || c == '+' || c == '/' || c == '=';
}

// A crash here is the process's death, not the machine's: what a killed run leaves is what it
// handed the kernel, flushed or not. So the sandboxes live in memory where there is a tmpfs,
// sparing each of the thousands of runs the store's flushes to a disk other work keeps busy.
fs::path crash_sandbox_root() {
  std::error_code ec;
  const fs::path shm = "/dev/shm";
  if (fs::is_directory(shm, ec) && ::access(shm.c_str(), W_OK | X_OK) == 0) return shm;
  return fs::temp_directory_path();
}

}  // namespace

Sandbox::Sandbox() {
  std::string tmpl = (crash_sandbox_root() / "varn-crash-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  base_ = tmpl;
  work_ = base_ / "work";
  fs::create_directories(work_);
  env_ = isolated_environment(base_, kCrashClock);
}

Sandbox::~Sandbox() {
  std::error_code ec;
  fs::remove_all(base_, ec);
}

void Sandbox::write_file(const fs::path& rel, std::string_view content) const {
  write_test_file(work_ / rel, content);
}

void Sandbox::save() {
  saved_ = base_ / "saved";
  fs::remove_all(saved_);
  fs::create_directory(saved_);
  for (const char* dir : kSandboxDirs) crash_copy_tree(base_ / dir, saved_ / dir);
  // Restores keep each file's time. A file written within the stat cache's one-second window
  // is racy, and a capture records it only in a second pass: the whole runs, made right after
  // the set-up, would take steps that the crash runs, seconds later, no longer take. Let the
  // newest file leave the window first, so every run of the verb sees the same tree.
  timespec newest{};
  for (const auto& entry : fs::recursive_directory_iterator(saved_)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    if (st.st_mtim.tv_sec > newest.tv_sec ||
        (st.st_mtim.tv_sec == newest.tv_sec && st.st_mtim.tv_nsec > newest.tv_nsec)) {
      newest = st.st_mtim;
    }
  }
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const double age = static_cast<double>(now.tv_sec - newest.tv_sec) +
                       static_cast<double>(now.tv_nsec - newest.tv_nsec) / 1e9;
    if (age > 2.0) break;
    ::usleep(static_cast<useconds_t>((2.0 - age) * 1e6) + 10000);
  }
}

void Sandbox::restore() const {
  for (const char* dir : kSandboxDirs) {
    fs::remove_all(base_ / dir);
    crash_copy_tree(saved_ / dir, base_ / dir);
  }
}

RunResult Sandbox::varn(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& extra,
                        const fs::path& cwd) const {
  std::map<std::string, std::string> env = env_;
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<std::string> argv_s{"varn"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::cout.flush();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // As a program started from a script: a session of its own without a terminal, nothing on
    // standard input, only the session's environment.
    ::setsid();
    const int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    if (::chdir((cwd.empty() ? work_ : cwd).c_str()) != 0) ::_exit(126);
    ::clearenv();
    for (std::string& e : env_s) ::putenv(e.data());
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int status = cli::cli_main(static_cast<int>(argv_s.size()), argv.data());
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(status);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  RunResult r;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return r;
}

std::string Sandbox::varn_ok(const std::vector<std::string>& args) const {
  const RunResult r = varn(args);
  std::string line = "varn";
  for (const std::string& a : args) line += " " + a;
  EXPECT_EQ(r.status, 0) << line << "\n" << r.err;
  return r.out;
}

void age_store_lock(const fs::path& dir) {
  const fs::path lock = dir / "store.lock";
  struct stat st {};
  if (::lstat(lock.c_str(), &st) != 0) return;
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - 60;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, lock.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

std::string normalized(std::string_view text, std::string_view known) {
  std::map<std::string, std::string, std::less<>> names;
  std::string out;
  std::size_t i = 0;
  const auto rename = [&](std::string_view token) {
    if (known.find(token) != std::string_view::npos) {
      out += token;
      return;
    }
    auto it = names.find(token);
    if (it == names.end()) {
      it = names.emplace(std::string(token), "<id" + std::to_string(names.size() + 1) + ">").first;
    }
    out += it->second;
  };
  constexpr std::string_view kKeyType = "ssh-ed25519 ";
  while (i < text.size()) {
    if (text.substr(i).starts_with(kKeyType)) {
      out += kKeyType;
      i += kKeyType.size();
      std::size_t end = i;
      while (end < text.size() && crash_is_base64(text[end])) ++end;
      rename(text.substr(i, end - i));
      i = end;
      continue;
    }
    if (!crash_is_word(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && crash_is_word(text[end])) ++end;
    const std::string_view word = text.substr(i, end - i);
    // Hex of at least 8 digits is an id or its prefix; so is a handle of 8 or 32 letters k..z.
    const bool hex = word.size() >= 8 && std::ranges::all_of(word, crash_is_hex);
    const bool handle = (word.size() == 8 || word.size() == 32) &&
                        std::ranges::all_of(word, [](char c) { return c >= 'k' && c <= 'z'; });
    if (hex || handle) {
      rename(word);
    } else {
      out += word;
    }
    i = end;
  }
  return out;
}

namespace {

std::string crash_run_text(const RunResult& r) {
  std::string text = r.out;
  if (r.status != 0) text += "[exit " + std::to_string(r.status) + "] " + r.err;
  return text;
}

// The names at the top of the work directory, empty folders included: a crash must leave none
// that the repository's next open does not clear.
std::string crash_root_names(const fs::path& work) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(work)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& n : names) text += n + "\n";
  return text;
}

}  // namespace

std::string repository_state(const Sandbox& s) {
  return "log:\n" + crash_run_text(s.varn({"log", "--porcelain"})) + "status:\n" +
         crash_run_text(s.varn({"status", "--porcelain"})) + "root:\n" + crash_root_names(s.work());
}

namespace {

std::string crash_family(std::string_view label) {
  label = label.substr(0, label.find('\t'));
  const std::size_t colon = label.find(':');
  return std::string(colon == std::string_view::npos ? label : label.substr(0, colon));
}

// The lines of a crash trace: step number, label and path, tab-separated.
std::vector<std::string> crash_trace_labels(const fs::path& trace) {
  std::ifstream in(trace);
  std::vector<std::string> labels;
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t tab = line.find('\t');
    labels.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
  }
  return labels;
}

// The finalized rows of a `log --porcelain` text, without the author field: how an author is
// named follows the identity's current key (after `id rotate`, the old key shows as hex), while
// the version, its change, time, counts, parents and subject are what was recorded.
std::vector<std::string> crash_recorded_rows(std::string_view state) {
  std::vector<std::string> rows;
  std::size_t at = 0;
  while (at < state.size()) {
    std::size_t end = state.find('\n', at);
    if (end == std::string_view::npos) end = state.size();
    const std::string_view line = state.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with("*\t")) continue;
    std::string row;
    std::size_t field = 0, from = 0;
    for (;;) {
      const std::size_t tab = line.find('\t', from);
      if (field != 3) {
        row += line.substr(from, tab == std::string_view::npos ? tab : tab - from);
        row += '\t';
      }
      if (tab == std::string_view::npos) break;
      from = tab + 1;
      ++field;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

StepCount crash_at_every_step(const VerbCase& c) {
  const auto started = std::chrono::steady_clock::now();
  const auto run_verb = [&c](const Sandbox& s, const std::map<std::string, std::string>& extra) {
    return s.varn(c.verb, extra, c.cwd.empty() ? fs::path() : s.base() / c.cwd);
  };
  Sandbox s;
  c.prepare(s);
  s.save();
  const std::string before = c.state(s);
  const std::string recorded_before = c.recorded ? c.recorded(s) : std::string();
  const std::vector<std::string> recorded =
      c.recorded ? std::vector<std::string>() : crash_recorded_rows(before);
  // Every file of the newest recorded version, read in the clear.
  std::vector<std::string> probe;
  if (!recorded.empty()) {
    const std::string& newest = recorded.front();
    probe = {"grep", "-n", "-E", ".", newest.substr(2, newest.find('\t', 2) - 2)};
  }
  const std::string probe_before = probe.empty() ? std::string() : crash_run_text(s.varn(probe));

  // A whole run counts the steps; a second one shows the state normalizes to the same text, so
  // a difference after a crash is the crash's doing.
  StepCount count;
  std::vector<std::string> labels;
  std::string after;
  for (int round = 0; round < 2; ++round) {
    s.restore();
    const fs::path trace = s.base() / "trace";
    fs::remove(trace);
    const RunResult whole = run_verb(s, {{"VARN_CRASH_TRACE", trace.string()}});
    if (whole.status != 0) {
      ADD_FAILURE() << c.name << ": the verb fails without a crash: " << whole.err;
      return count;
    }
    std::vector<std::string> seen = crash_trace_labels(trace);
    const std::string state = normalized(c.state(s), before);
    if (round == 0) {
      labels = std::move(seen);
      after = state;
    } else {
      EXPECT_EQ(seen.size(), labels.size()) << c.name << ": the step count differs between runs";
      EXPECT_EQ(state, after) << c.name << ": two whole runs leave different states";
    }
  }
  count.steps = labels.size();
  for (const std::string& label : labels) ++count.families[crash_family(label)];

  // The first few steps that fail are told in full; later ones would mostly repeat them.
  int failed_steps = 0;
  // How the crashes left the repository: as before the verb, as after it, or in between.
  std::uint64_t left_before = 0, left_after = 0, left_between = 0;
  std::uint64_t checked = 0;
  for (std::uint64_t n = 1 + c.shard; failed_steps < 3; n += c.shards) {
    s.restore();
    const RunResult crashed = run_verb(s, {{"VARN_CRASH_AT", std::to_string(n)}});
    const std::string where =
        c.name + ", killed before step " + std::to_string(n) +
        (n <= labels.size() ? " (" + labels[n - 1] + ")" : std::string(" (past the last step)"));
    if (crashed.status != kKilled) {
      // Not killed: the run took fewer steps than n, so every step has been tried.
      EXPECT_GT(n, count.steps) << where << ": the run ended without reaching that step";
      EXPECT_EQ(crashed.status, 0) << where << ": " << crashed.err;
      break;
    }
    ++checked;
    bool step_ok = true;
    const auto check = [&](bool holds, const std::string& what) {
      if (holds) return;
      ADD_FAILURE() << where << ": " << what;
      step_ok = false;
    };
    age_store_lock(s.work() / ".varn");
    // The repository a crash left opens and reads as it stands, before anything tidies it.
    if (c.repository_before || fs::exists(s.work() / ".varn")) {
      for (const char* reader : {"log", "status"}) {
        const RunResult read = s.varn({reader});
        check(read.status == 0,
              std::string("`varn ") + reader + "` after the crash:\n" + read.out + read.err);
      }
    }
    if (c.after_crash) c.after_crash(s);
    const std::string left = normalized(c.state(s), before);
    const bool untouched = left == normalized(before, before);
    ++(untouched ? left_before : left == after ? left_after : left_between);
    // Before `init` has made one, there is no repository to open.
    if (c.repository_before || fs::exists(s.work() / ".varn")) {
      const RunResult verify = s.varn({"verify"});
      check(verify.status == 0 && verify.out.starts_with("all objects OK"),
            "verify after the crash:\n" + verify.out + verify.err);
    }
    const std::vector<std::string> rows_left = crash_recorded_rows(left);
    for (const std::string& row : recorded) {
      check(std::ranges::find(rows_left, row) != rows_left.end(),
            "a version recorded before the verb is gone:\n" + row + "\nstate after the crash:\n" +
                left);
    }
    if (c.recorded) {
      const std::string read = c.recorded(s);
      check(read == recorded_before, "what was recorded before the verb reads differently:\n" +
                                         read + "\nbefore the verb:\n" + recorded_before);
    }
    if (!probe.empty()) {
      const std::string read = crash_run_text(s.varn(probe));
      check(read == probe_before, "content recorded before the verb reads differently:\n" + read);
    }
    if (left != after || c.repeatable) {
      const RunResult again = run_verb(s, {});
      check(again.status == 0, "the verb run again fails:\n" + again.err);
      const std::string end_state = normalized(c.state(s), before);
      check(end_state == after,
            "the verb run again leaves another state than a run without the crash\nstate after "
            "the crash:\n" +
                left + "\nstate after running it again:\n" + end_state + "\nwithout the crash:\n" +
                after);
    }
    if (!step_ok) ++failed_steps;
  }

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::string families;
  for (const auto& [family, n] : count.families) {
    families += (families.empty() ? "" : ", ") + family + " " + std::to_string(n);
  }
  const std::string share =
      c.shards == 1 ? std::string()
                    : " (" + std::to_string(checked) + " of them in this share " +
                          std::to_string(c.shard + 1) + "/" + std::to_string(c.shards) + ")";
  std::cout << "crash points: " << c.name << ": " << count.steps << " durable steps (" << families
            << ")" << share << "; killed there, it left the repository as before the verb "
            << left_before << " times, as after it " << left_after << " times, in between "
            << left_between << " times; " << static_cast<int>(seconds * 10) / 10.0 << " s\n";
  ::testing::Test::RecordProperty("durable_steps", static_cast<int>(count.steps));
  return count;
}

}  // namespace varn::test::crash
