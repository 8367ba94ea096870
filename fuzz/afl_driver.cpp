// Turns one target into an AFL++ program: each run reads one input from standard input (or from
// the file named on the command line, to reproduce a crash) and hands it to the target. AFL++'s
// classic instrumentation supplies the fork server, which forks after the sanitizers' start-up;
// it has no persistent mode, so one process runs one input.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "fuzz/fuzz.hpp"

namespace {

std::vector<std::uint8_t> read_all(int fd) {
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::FILE* file = std::fopen(argv[1], "rb");
    if (!file) {
      std::perror(argv[1]);
      return 2;
    }
    auto bytes = read_all(fileno(file));
    std::fclose(file);
    return LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  auto bytes = read_all(0);
  return LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
}
