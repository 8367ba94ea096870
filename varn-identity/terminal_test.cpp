/*
 * Runs the hidden-line reader in a forked child, once on a pseudo-terminal and once in a session
 * without one, and judges it from the parent. The child's answer comes back over a pipe, apart
 * from the terminal, so what was read and what the screen showed can be checked separately. The
 * parent must close its own write end of the pipe first, or collecting the answer would never
 * reach end of file.
 */
#include "varn-identity/terminal.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace varn::identity::terminal {
namespace {

// End of file and a read error both give an empty string. Linux reports an error on a pty master
// once the child's side is closed, so the draining loops need both to mean the end.
std::string read_some(int fd) {
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
}

// Runs read_hidden_line in a child; its answer (or error) comes back through a pipe.
std::string child_answer(int pipe_read) {
  std::string out;
  for (std::string part; !(part = read_some(pipe_read)).empty();) out += part;
  return out;
}

void report_and_exit(int pipe_write, std::string_view prompt) {
  auto line = read_hidden_line(prompt);
  // The first character tells the outcomes apart: an empty line read comes back as "=", an error
  // as "!" and its text.
  const std::string out = line ? "=" + std::string(line->view()) : "!" + line.error();
  (void)!::write(pipe_write, out.data(), out.size());
  ::_exit(0);
}

TEST(Terminal, ReadsALineWithoutEchoingIt) {
  int answer[2];
  ASSERT_EQ(::pipe(answer), 0);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(answer[0]);
    report_and_exit(answer[1], "Enter passphrase: ");
  }
  ::close(answer[1]);

  // Wait for the prompt, so echo is already off when the answer is typed.
  std::string screen;
  while (screen.find("Enter passphrase: ") == std::string::npos) {
    const std::string part = read_some(master);
    ASSERT_FALSE(part.empty()) << screen;
    screen += part;
  }
  // The answer is the same whether or not the terminal turns the carriage return into a line feed:
  // the reader stops at the first line feed and drops one trailing carriage return.
  const std::string typed = "s3cret words\r\n";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  EXPECT_EQ(child_answer(answer[0]), "=s3cret words");
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Collects what the terminal still holds after the child has ended, so a late echo would be
  // caught too.
  for (std::string part; !(part = read_some(master)).empty();) screen += part;
  EXPECT_EQ(screen.find("s3cret"), std::string::npos) << screen;
  ::close(master);
  ::close(answer[0]);
}

TEST(Terminal, WithoutATerminalTheErrorSaysOneIsNeeded) {
  int answer[2];
  ASSERT_EQ(::pipe(answer), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(answer[0]);
    ::setsid();  // a new session has no controlling terminal
    report_and_exit(answer[1], "Enter passphrase: ");
  }
  ::close(answer[1]);
  EXPECT_EQ(child_answer(answer[0]),
            "!a terminal is needed for the passphrase, and this process has none (/dev/tty: No "
            "such device or address) — run it from a terminal");
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(answer[0]);
}

}  // namespace
}  // namespace varn::identity::terminal
