// Runs one command for history_scale and writes what it cost to a file: wall seconds from the
// fork to the end of `wait4`, the child's peak resident size (`ru_maxrss`, KiB) and its exit code.
//
//     history_scale_probe <result-file> <program> [<argument>...]
//
// A child's `ru_maxrss` starts at the resident size of the process it was forked from, so the
// large benchmark process cannot fork the measured command itself: this small one does, and
// only libc runs in it.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: history_scale_probe <result-file> <program> [<argument>...]\n");
    return 2;
  }
  struct timespec start {};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  const pid_t pid = ::fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    ::execvp(argv[2], argv + 2);
    std::perror(argv[2]);
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) return 2;
  struct timespec end {};
  ::clock_gettime(CLOCK_MONOTONIC, &end);
  const double seconds = static_cast<double>(end.tv_sec - start.tv_sec) +
                         static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::FILE* result = std::fopen(argv[1], "w");
  if (result == nullptr) return 2;
  std::fprintf(result, "%.9f %ld %d\n", seconds, usage.ru_maxrss, code);
  return std::fclose(result) == 0 ? 0 : 2;
}
