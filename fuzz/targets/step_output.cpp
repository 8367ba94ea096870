// The step output reader, as a step runner drains a child's two streams: standard error on a
// thread of its own (drain_step_stderr), standard output on the caller's (read_handle_to_end).
// The first byte sets the size of the pieces the rest is cut into; the pieces go in turn to
// standard error and standard output, written as a child would, interleaved. Each reader gets
// exactly its stream's bytes, whatever they are, and neither stalls the other.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fuzz/targets/text_support.hpp"
#include "varn-work/pipeline/step_output.hpp"

using namespace varn;

namespace {

struct StepOutputPipe {
  core::OwnedFd read;
  core::OwnedFd write;
};

StepOutputPipe step_output_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) varn::fuzz::fail(__FILE__, __LINE__, "pipe2");
  return {core::OwnedFd(fds[0]), core::OwnedFd(fds[1])};
}

void step_output_write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    VARN_FUZZ_EXPECT(n > 0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = varn::fuzz::text_input(data, size);
  if (input.empty()) return 0;
  const std::size_t piece = static_cast<std::uint8_t>(input[0]) % 64 + 1;
  input.remove_prefix(1);
  std::vector<std::string_view> pieces;
  std::string expected_err;
  std::string expected_out;
  for (std::size_t at = 0, i = 0; at < input.size(); at += piece, ++i) {
    pieces.push_back(input.substr(at, piece));
    (i % 2 == 0 ? expected_err : expected_out) += pieces.back();
  }

  StepOutputPipe out = step_output_pipe();
  StepOutputPipe err = step_output_pipe();
  std::thread child(
      [&pieces, out_fd = std::move(out.write), err_fd = std::move(err.write)]() mutable {
        for (std::size_t i = 0; i < pieces.size(); ++i) {
          step_output_write_all(i % 2 == 0 ? err_fd.get() : out_fd.get(), pieces[i]);
        }
        (void)err_fd.close();
        (void)out_fd.close();
      });
  std::vector<std::uint8_t> err_bytes;
  std::thread drain([&err_bytes, fd = std::move(err.read)]() mutable {
    err_bytes = work::drain_step_stderr(std::move(fd));
  });
  const std::vector<std::uint8_t> out_bytes = work::read_handle_to_end(std::move(out.read));
  drain.join();
  child.join();
  VARN_FUZZ_EXPECT(std::string_view(reinterpret_cast<const char*>(out_bytes.data()),
                                    out_bytes.size()) == expected_out);
  VARN_FUZZ_EXPECT(std::string_view(reinterpret_cast<const char*>(err_bytes.data()),
                                    err_bytes.size()) == expected_err);
  return 0;
}
