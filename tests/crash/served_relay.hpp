#pragma once
// A `varn serve` child on 127.0.0.1 port 0 over a directory of the sandbox, run by the program's
// entry point with the crash seam's settings of its own: this process only speaks HTTP to it and
// never takes a durable step, so each child reads its settings afresh.

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/crash/crash_harness.hpp"
#include "tests/support/isolated_env.hpp"
#include "tests/support/scripted_host.hpp"
#include "varn-cli/dispatch.hpp"

namespace varn::test::crash {

// Started with the sandbox's environment plus `extra`, from the sandbox's base directory, its
// standard error appended to base/serve.err; killed when the object goes, unless it already
// ended.
class ServedRelay {
 public:
  ServedRelay(const Sandbox& s, const std::filesystem::path& dir,
              const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> env = isolated_environment(s.base(), "1767323045");
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<std::string> args{"varn", "serve", "--dir", dir.string(), "--addr", "127.0.0.1:0"};
    const std::string err_path = (s.base() / "serve.err").string();
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) return;
    if (pid_ == 0) {
      ::setsid();
      const int null_in = ::open("/dev/null", O_RDONLY);
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(null_in, 0);
      ::dup2(out[1], 1);
      ::dup2(err, 2);
      if (::chdir(s.base().c_str()) != 0) ::_exit(126);
      ::clearenv();
      for (std::string& e : env_s) ::putenv(e.data());
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      const int status = cli::cli_main(static_cast<int>(args.size()), argv.data());
      std::fflush(nullptr);
      ::_exit(status);
    }
    ::close(out[1]);
    // The banner, then the listening line; an end of output first means the relay never listened.
    const std::string port = read_marked_line(out[0], "varn relay listening on 127.0.0.1:");
    ::close(out[0]);
    if (!port.empty()) port_ = std::stoi(port);
  }
  ~ServedRelay() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      (void)wait_end();
    }
  }
  ServedRelay(const ServedRelay&) = delete;
  ServedRelay& operator=(const ServedRelay&) = delete;

  bool listening() const { return port_ > 0; }
  pid_t pid() const { return pid_; }
  // 0 when the relay never listened.
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The status and body, or status -1 when no answer came (the relay died).
  std::pair<int, std::string> post(std::string_view route, const std::string& body) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30, 0);
    auto res = client.Post(std::string(route), body, "application/octet-stream");
    if (!res) return {-1, httplib::to_string(res.error())};
    return {res->status, res->body};
  }

  // Waits for the child to end: its exit status, or 128 plus the signal that ended it.
  int wait_end() {
    int wstatus = 0;
    while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
    ended_ = true;
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  }
  // Waits until the child stops at the seam's stop step; false when it ended instead.
  bool wait_stopped() {
    int wstatus = 0;
    while (::waitpid(pid_, &wstatus, WUNTRACED) < 0 && errno == EINTR) {
    }
    if (WIFSTOPPED(wstatus)) return true;
    ended_ = true;
    return false;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool ended_ = false;
};

}  // namespace varn::test::crash
