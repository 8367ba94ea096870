#pragma once
// Servers the network benchmarks start on 127.0.0.1 as child processes: any program that prints
// the address it listens on (the built `varn serve`), and `git http-backend` behind python3's CGI
// handler. Each is ended by its process id when dropped, and dies with the benchmark if that
// aborts.

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/git_race.hpp"

namespace varn::bench {

[[noreturn]] inline void server_failed(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::abort();
}

// A child process whose standard output is read until a line holding `marker`; the rest of that
// line is answered. Its standard error goes to `log` when one is named, else nowhere. Ended by its
// id when dropped.
class ChildServer {
 public:
  ChildServer(const std::vector<std::string>& argv, const std::string& marker,
              const std::filesystem::path& log = {}) {
    int out[2];
    if (::pipe(out) != 0) server_failed("pipe");
    pid_ = ::fork();
    if (pid_ < 0) server_failed("fork");
    if (pid_ == 0) {
      // A benchmark that fails aborts without its destructors: the server must not outlive it.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(out[1], STDOUT_FILENO);
      const int err = log.empty() ? ::open("/dev/null", O_WRONLY)
                                  : ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(err, STDERR_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<char*> args;
      for (const std::string& word : argv) args.push_back(const_cast<char*>(word.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = ::fdopen(out[0], "r");
    char line[4096];
    while (std::fgets(line, sizeof line, out_) != nullptr) {
      const std::string text(line);
      const auto at = text.find(marker);
      if (at != std::string::npos) {
        rest_ = text.substr(at + marker.size());
        return;
      }
    }
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    server_failed("`" + argv[0] + "` stopped before it listened");
  }
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;
  ~ChildServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::fclose(out_);
  }
  pid_t pid() const { return pid_; }
  const std::string& rest() const { return rest_; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string rest_;
};

// The built `varn serve` on 127.0.0.1 and a port the system picks, over `dir`; its standard
// error (the timing log, when VARN_NET_TIMING=1) goes to `log` when one is named.
class ServeProcess {
 public:
  ServeProcess(const std::string& binary, const std::filesystem::path& dir,
               const std::filesystem::path& log = {})
      : server_({binary, "serve", "--dir", dir.string(), "--addr", "127.0.0.1:0"},
                "varn relay listening on ", log) {
    std::string at = trimmed(server_.rest());
    port_ = std::stoi(at.substr(at.rfind(':') + 1));
  }
  pid_t pid() const { return server_.pid(); }
  int port() const { return port_; }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  ChildServer server_;
  int port_ = 0;
};

// Lets the CGI handler's child, which takes `nobody`'s user id but keeps root's group, walk
// through `dir` down to the served tree.
inline void open_to_cgi_child(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  fs::permissions(dir,
                  fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  fs::perm_options::add);
}

// `git http-backend` behind python3's CGI handler, serving the bare repositories in `repos`. The
// handler's request lines go to `log` when one is named.
class GitServer {
 public:
  explicit GitServer(const std::filesystem::path& root, const std::filesystem::path& log = {})
      : root_(root) {
    namespace fs = std::filesystem;
    fs::create_directories(root / "cgi-bin");
    fs::create_directories(repos());
    {
      std::ofstream script(root / "cgi-bin" / "git");
      // The handler runs the script as `nobody` with this process's environment: no home of
      // ours, whose configuration `nobody` may not read.
      script << "#!/bin/sh\nunset XDG_CONFIG_HOME XDG_CACHE_HOME\nexport HOME=/nonexistent\n"
             << "export GIT_PROJECT_ROOT=" << shell_quoted(repos()) << "\n"
             << "export GIT_HTTP_EXPORT_ALL=1\nexec git http-backend\n";
    }
    fs::permissions(root / "cgi-bin" / "git", fs::perms::owner_all | fs::perms::group_read |
                                                  fs::perms::group_exec | fs::perms::others_read |
                                                  fs::perms::others_exec);
    server_ = std::make_unique<ChildServer>(
        std::vector<std::string>{"python3", "-u", "-m", "http.server", "--cgi", "--bind",
                                 "127.0.0.1", "--directory", root.string(), "0"},
        " port ", log);
    port_ = std::stoi(server_->rest());
  }

  std::filesystem::path repos() const { return root_ / "repos"; }
  std::string url(const std::string& repo) const {
    return fmt::format("http://127.0.0.1:{}/cgi-bin/git/{}", port_, repo);
  }

  // A fresh empty bare repository that takes pushes, owned by `nobody` as the handler runs.
  void fresh_bare(const std::string& repo) const {
    const std::filesystem::path path = repos() / repo;
    std::filesystem::remove_all(path);
    run_or_abort("git init -q --bare " + shell_quoted(path));
    run_or_abort("git -C " + shell_quoted(path) + " config http.receivepack true");
    run_or_abort("chown -R nobody " + shell_quoted(path));
  }

 private:
  std::filesystem::path root_;
  std::unique_ptr<ChildServer> server_;
  int port_ = 0;
};

}  // namespace varn::bench
