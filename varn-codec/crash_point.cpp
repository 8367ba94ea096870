#include "varn-codec/crash_point.hpp"

#if defined(VARN_CRASH_POINTS)

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace varn {

namespace {

struct CrashPlan {
  std::uint64_t at = 0;       // 0: never
  std::uint64_t stop_at = 0;  // 0: never
  int trace_fd = -1;
};

const CrashPlan& crash_plan() {
  static const CrashPlan plan = [] {
    CrashPlan p;
    const auto step_number = [](const char* name) -> std::uint64_t {
      const char* text = std::getenv(name);
      if (text == nullptr || *text == '\0') return 0;
      char* end = nullptr;
      const unsigned long long n = std::strtoull(text, &end, 10);
      return end != nullptr && *end == '\0' ? n : 0;
    };
    p.at = step_number("VARN_CRASH_AT");
    p.stop_at = step_number("VARN_CRASH_STOP_AT");
    if (const char* trace = std::getenv("VARN_CRASH_TRACE"); trace != nullptr && *trace != '\0') {
      p.trace_fd = ::open(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    return p;
  }();
  return plan;
}

std::atomic<std::uint64_t> g_crash_steps{0};

void crash_trace(int fd, std::uint64_t step, const char* what, const char* detail) {
  // No allocation: a step may be taken where an exception could not leave.
  char line[4096];
  const int made =
      std::snprintf(line, sizeof line, "%llu\t%s\t%s\n", static_cast<unsigned long long>(step),
                    what, detail != nullptr ? detail : "");
  if (made <= 0) return;
  std::size_t left = std::min(static_cast<std::size_t>(made), sizeof line - 1);
  if (left == sizeof line - 1) line[left - 1] = '\n';
  // One write with O_APPEND: the lines of concurrent writers do not interleave.
  const char* at = line;
  while (left > 0) {
    const ssize_t n = ::write(fd, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void crash_point(const char* what, const char* detail) noexcept {
  const CrashPlan& plan = crash_plan();
  if (plan.at == 0 && plan.stop_at == 0 && plan.trace_fd < 0) return;
  const std::uint64_t step = g_crash_steps.fetch_add(1) + 1;
  if (plan.trace_fd >= 0) crash_trace(plan.trace_fd, step, what, detail);
  // Stopped, the process waits for SIGCONT: a test changes the disk between two steps exactly
  // there, as another process racing the verb could, and lets the step go on.
  if (step == plan.stop_at) ::raise(SIGSTOP);
  if (step != plan.at) return;
  // The whole process ends here, every thread with it: nothing of this step or any later one
  // happens, no destructor runs and no buffered output is flushed.
  ::kill(::getpid(), SIGKILL);
  ::_exit(137);
}

}  // namespace varn

#endif
