/*
 * Points standard output at a pipe nobody reads, then checks that the lost write comes back as a
 * broken pipe and how each kind of result becomes an exit status.
 */
#include "varn-work/base/std_streams.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <csignal>
#include <system_error>

namespace varn::work {
namespace {

// Standard output pointed at a pipe whose reader is gone.
class ClosedStdout {
 public:
  ClosedStdout() {
    // Under the default action SIGPIPE would end the test process; ignored, it leaves the write to
    // fail with EPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (::pipe(fds) != 0) ADD_FAILURE() << "pipe";
    ::close(fds[0]);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
  }
  ~ClosedStdout() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

TEST(Streams, ABrokenPipeIsNotAFailure) {
  WriteResult result;
  {
    // The inner scope puts the real standard output back before the expectations run, so their
    // messages can be seen.
    ClosedStdout closed;
    result = write_stdout_text("lost\n");
  }
  EXPECT_EQ(result.kind, WriteResult::Kind::kBrokenPipe);
  EXPECT_EQ(stdout_exit_status(result, 7), 7);
  EXPECT_EQ(stdout_exit_status(WriteResult{}, 0), 0);
  const WriteResult failed{WriteResult::Kind::kOtherError,
                           std::make_error_code(std::errc::io_error)};
  EXPECT_EQ(stdout_exit_status(failed, 0), 1);
}

}  // namespace
}  // namespace varn::work
