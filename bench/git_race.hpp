#pragma once
// What the benchmarks that time varn against git share: running a command that must succeed (or
// reading its output), and timing one side against the other.

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>

namespace varn::bench {

// A size a run may set through the environment (for profiling on a quick set-up): the variable's
// number when it is above `floor`, else `fallback`.
inline int count_from_env(const char* name, int floor, int fallback) {
  const char* given = std::getenv(name);
  const int count = given != nullptr ? std::atoi(given) : 0;
  return count > floor ? count : fallback;
}

inline void run_or_abort(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "bench: `%s` failed\n", command.c_str());
    std::abort();
  }
}

// A shell command's standard output; the command must succeed.
inline std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    std::fprintf(stderr, "bench: cannot run `%s`\n", command.c_str());
    std::abort();
  }
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  if (::pclose(pipe) != 0) {
    std::fprintf(stderr, "bench: `%s` failed\n", command.c_str());
    std::abort();
  }
  return out;
}

// Text without its trailing line ends (a command's one-line answer).
inline std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// A path as one shell word (the benchmarks' own temporary paths hold no quote).
inline std::string shell_quoted(const std::filesystem::path& path) {
  return "'" + path.string() + "'";
}

// A git repository at `repo` holding the history a fast-import stream describes, `main` checked
// out; `git` is the command that runs git in that repository.
inline void git_fast_import(const std::string& git, const std::filesystem::path& repo,
                            const std::filesystem::path& stream) {
  run_or_abort("git init -q --initial-branch=main " + shell_quoted(repo));
  run_or_abort("MALLOC_TOP_PAD_=268435456 " + git + " fast-import --quiet < " +
               shell_quoted(stream));
  run_or_abort(git + " checkout -q main");
}

// Entries of a git fast-import stream on `main`: a commit (by one fixed committer, at the time
// given), then the files it writes or deletes.
inline void fast_import_commit(std::ostream& stream, const std::string& message, long long time) {
  stream << "commit refs/heads/main\ncommitter bench <bench@example.com> " << time
         << " +0000\ndata " << message.size() << "\n"
         << message << "\n";
}
inline void fast_import_file(std::ostream& stream, const std::string& path,
                             const std::string& text) {
  stream << "M 100644 inline " << path << "\ndata " << text.size() << "\n" << text << "\n";
}
inline void fast_import_delete(std::ostream& stream, const std::string& path) {
  stream << "D " << path << "\n";
}

double seconds_of(auto&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs our side and a git command back to back, alternating which goes first from one run to
// the next, so load on the machine slows both alike.
class GitRace {
 public:
  // `ours` answers the seconds it wants counted, so it may leave its own set-up out; the answer
  // is passed back.
  double run(auto&& ours, const std::string& git_command) {
    return run_sides(ours, [&] { return seconds_of([&] { run_or_abort(git_command); }); });
  }

  // The other side as work of its own (not necessarily git: a bare library call serves as well),
  // answering the seconds it wants counted; our seconds are passed back.
  double run_sides(auto&& ours, auto&& theirs) {
    double ours_s = 0;
    if (ours_first_) {
      ours_s = ours();
      git_total_ += theirs();
    } else {
      git_total_ += theirs();
      ours_s = ours();
    }
    ours_first_ = !ours_first_;
    ours_total_ += ours_s;
    return ours_s;
  }

  // Both sides as shell commands that must succeed; our seconds are passed back.
  double run_commands(const std::string& our_command, const std::string& git_command) {
    return run([&] { return seconds_of([&] { run_or_abort(our_command); }); }, git_command);
  }

  // Our side as a shell command, timed; `refused` tells whether it failed (its time then counts
  // as none).
  double run_command(const std::string& our_command, const std::string& git_command,
                     bool& refused) {
    return run(
        [&] {
          int status = 0;
          const double seconds = seconds_of([&] { status = std::system(our_command.c_str()); });
          refused = status != 0;
          return refused ? 0.0 : seconds;
        },
        git_command);
  }

  // Our time over the other side's (git's), over every run.
  double vs_git() const { return git_total_ > 0 ? ours_total_ / git_total_ : 0; }

 private:
  double ours_total_ = 0;
  double git_total_ = 0;
  bool ours_first_ = true;
};

}  // namespace varn::bench
