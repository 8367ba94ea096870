#include "varn-work/pipeline/step_output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>

namespace varn::work {
namespace {

struct TestPipe {
  core::OwnedFd read;
  core::OwnedFd write;
};

TestPipe make_test_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2 failed";
  return {core::OwnedFd(fds[0]), core::OwnedFd(fds[1])};
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

bool fd_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(StepOutput, ReadsToTheEndOfTheStream) {
  const struct {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"nothing", ""},
      {"one line", "error: boom\n"},
      {"not UTF-8, kept as bytes", std::string("\xff\xfe\0x", 4)},
      {"more than a pipe holds", std::string(1 << 20, 'e')},
  };
  for (const auto& c : cases) {
    TestPipe pipe = make_test_pipe();
    std::thread writer([&c, fd = std::move(pipe.write)]() mutable {
      write_all(fd.get(), c.bytes);
      (void)fd.close();
    });
    const int read_fd = pipe.read.get();
    const std::vector<std::uint8_t> got = read_handle_to_end(std::move(pipe.read));
    writer.join();
    EXPECT_EQ(as_text(got), c.bytes) << c.label;
    EXPECT_FALSE(fd_open(read_fd)) << c.label;
  }
}

TEST(StepOutput, NoHandleIsAnEmptyBuffer) {
  EXPECT_TRUE(read_handle_to_end(std::nullopt).empty());
  EXPECT_TRUE(drain_step_stderr(std::nullopt).empty());
}

TEST(StepOutput, AReadFailureEndsTheReadingAndKeepsWhatCameBefore) {
  // A write-only end cannot be read: the failure is the first read.
  TestPipe pipe = make_test_pipe();
  const int write_fd = pipe.write.get();
  EXPECT_TRUE(read_handle_to_end(std::move(pipe.write)).empty());
  EXPECT_FALSE(fd_open(write_fd));

  // A read that fails after bytes arrived keeps them: a non-blocking socket whose peer stays
  // open fails with "try again" once it is empty, where a blocking one would wait.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  core::OwnedFd ours(pair[0]);
  core::OwnedFd theirs(pair[1]);
  write_all(theirs.get(), "partial");
  ASSERT_EQ(::fcntl(ours.get(), F_SETFL, O_NONBLOCK), 0);
  EXPECT_EQ(as_text(read_handle_to_end(std::move(ours))), "partial");
}

TEST(StepOutput, BothStreamsDrainAtOnce) {
  // A writer that fills one pipe while the other is full stalls unless both are read at once:
  // standard error on the drain thread, standard output on this one.
  TestPipe out = make_test_pipe();
  TestPipe err = make_test_pipe();
  const std::string out_chunk(4096, 'o');
  const std::string err_chunk(4096, 'e');
  constexpr int kRounds = 64;  // 256 KiB each, past any pipe's capacity
  std::thread child([&, out_fd = std::move(out.write), err_fd = std::move(err.write)]() mutable {
    for (int i = 0; i < kRounds; ++i) {
      write_all(err_fd.get(), err_chunk);
      write_all(out_fd.get(), out_chunk);
    }
    (void)err_fd.close();
    (void)out_fd.close();
  });
  std::vector<std::uint8_t> err_bytes;
  std::thread drain([&err_bytes, fd = std::move(err.read)]() mutable {
    err_bytes = drain_step_stderr(std::move(fd));
  });
  const std::vector<std::uint8_t> out_bytes = read_handle_to_end(std::move(out.read));
  drain.join();
  child.join();
  EXPECT_EQ(out_bytes.size(), out_chunk.size() * kRounds);
  EXPECT_EQ(err_bytes.size(), err_chunk.size() * kRounds);
  EXPECT_EQ(as_text(err_bytes).find('o'), std::string::npos);
}

}  // namespace
}  // namespace varn::work
