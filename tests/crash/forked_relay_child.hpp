#pragma once
// A relay's store worked on in a child forked from the test: this process never takes a durable
// step itself, so every child reads its own crash setting afresh.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

#include "varn-codec/ids.hpp"
#include "varn-net/relay_store.hpp"

namespace varn::test::crash {

struct ForkedResult {
  std::string out;
  int status = -1;
};

// Runs `body` in a forked child, killed before its `crash_at`-th durable step (0: never);
// answers what the body returned and the child's status (128 plus the signal that ended it).
inline ForkedResult run_forked(std::uint64_t crash_at, const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {"pipe failed", -1};
  const pid_t pid = ::fork();
  if (pid < 0) return {"fork failed", -1};
  if (pid == 0) {
    ::close(pipe_fds[0]);
    if (crash_at > 0) ::setenv("VARN_CRASH_AT", std::to_string(crash_at).c_str(), 1);
    const std::string out = body();
    std::size_t at = 0;
    while (at < out.size()) {
      const ssize_t n = ::write(pipe_fds[1], out.data() + at, out.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  ForkedResult result;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

// The heads the store declares, the first 16 hex digits of each, in its order.
inline std::string relay_heads_text(const net::RelayStore& store) {
  auto heads = store.relay_heads();
  if (!heads) return "heads: " + net::net_error_display(heads.error());
  std::string text = "heads:";
  for (const codec::Oid& id : *heads) text += " " + codec::hex_encode(id).substr(0, 16);
  return text;
}

}  // namespace varn::test::crash
