// Moving a long history between repositories, the built `varn` against a relay (`varn serve`)
// beside `git` over smart HTTP (`git http-backend` behind python3's CGI handler) and over
// `git daemon`, every server on 127.0.0.1. A plain program with its own report (Markdown tables
// on standard output, progress on standard error), not a Google Benchmark.
//
// The history is log_bench's (bench/log_history.hpp): 10,000 changes, the first writing every
// file of a generated tree of 4 KiB files, every later one rewriting one file; once over a tree
// of 100 files and once over 1,000. git holds the same commits through one fast-import stream,
// repacked. Rows, each side a child process (its peak resident size from GNU time):
//
// - push of the whole history into an empty relay / bare repository;
// - clone: a fresh `varn init` + `varn remote add` + pull, against `git clone`;
// - push of one change on top, then pull of it into the clone;
// - a push and a pull with nothing new.
//
// Every server sits behind a counting TCP forwarder of this program, which gives the bytes moved
// each way and the connections. Requests are counted from each server's own log: the relay's
// timing log (VARN_NET_TIMING=1), the CGI handler's request lines, `git daemon --verbose`'s
// "Connection from" lines. The relay's `/stow` time (its decode, store and persist of each
// bundle) comes from its timing log, and its peak resident size from VmHWM, reset before each row.
//
// The pull rows run the built `varn pull --remote origin`. VARN_SYNC_BENCH_CHANGES sets a
// shorter history, VARN_SYNC_BENCH_FILES one tree size.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/generated_tree.hpp"
#include "bench/git_race.hpp"
#include "bench/log_history.hpp"
#include "bench/loopback_servers.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varn;
using bench::read_file;
using bench::run_or_abort;
using bench::seconds_of;
using bench::shell_quoted;

const int kChanges = bench::count_from_env("VARN_SYNC_BENCH_CHANGES", 1, 10000);
// A command still running after this many seconds is ended and its row reported as over it.
const int kLimitSeconds = bench::count_from_env("VARN_SYNC_BENCH_LIMIT", 1, 1800);
constexpr double kMiB = 1024.0 * 1024.0;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "sync_bench: %s\n", what.c_str());
  std::abort();
}

void progress(const std::string& line) {
  std::fprintf(stderr, "sync_bench: %s\n", line.c_str());
}

// A TCP forwarder on 127.0.0.1 and a port the system picks, in front of a server on another
// port: every connection it accepts is joined to a new one to the server, and the bytes each way
// are counted.
class CountingForwarder {
 public:
  explicit CountingForwarder(int target_port) : target_port_(target_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = 0;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
      fail("the forwarder did not listen");
    }
    socklen_t length = sizeof at;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&at), &length);
    port_ = ntohs(at.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  CountingForwarder(const CountingForwarder&) = delete;
  CountingForwarder& operator=(const CountingForwarder&) = delete;
  ~CountingForwarder() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    std::lock_guard lock(mutex_);
    for (std::thread& pump : pumps_) pump.join();
  }
  int port() const { return port_; }
  std::uint64_t up() const { return up_.load(); }
  std::uint64_t down() const { return down_.load(); }
  std::uint64_t connections() const { return connections_.load(); }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (stopping_) return;
        continue;
      }
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(static_cast<std::uint16_t>(target_port_));
      if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(client);
        if (server >= 0) ::close(server);
        continue;
      }
      ++connections_;
      std::lock_guard lock(mutex_);
      pumps_.emplace_back([this, client, server] { pump(client, server); });
    }
  }

  // Copies both ways until both sides have closed their sending halves.
  void pump(int client, int server) {
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    bool open[2] = {true, true};
    std::vector<char> buffer(1 << 16);
    while (open[0] || open[1]) {
      if (::poll(fds, 2, -1) < 0) break;
      for (int side = 0; side < 2; ++side) {
        if (!open[side] || (fds[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t got = ::read(fds[side].fd, buffer.data(), buffer.size());
        const int other = fds[1 - side].fd;
        if (got <= 0) {
          open[side] = false;
          fds[side].events = 0;
          fds[side].fd = -1;
          ::shutdown(other, SHUT_WR);
          continue;
        }
        (side == 0 ? up_ : down_) += static_cast<std::uint64_t>(got);
        for (ssize_t sent = 0; sent < got;) {
          const ssize_t wrote =
              ::write(other, buffer.data() + sent, static_cast<std::size_t>(got - sent));
          if (wrote <= 0) {
            open[0] = open[1] = false;
            break;
          }
          sent += wrote;
        }
      }
    }
    ::close(client);
    ::close(server);
  }

  int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> up_{0}, down_{0}, connections_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> pumps_;
};

// A port on 127.0.0.1 nobody listens on at the moment of asking (git daemon takes no port 0).
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
    fail("no free port");
  }
  const int port = ntohs(at.sin_port);
  ::close(fd);
  return port;
}

// `git daemon` on 127.0.0.1 serving the repositories below `base` (pushes too), its log in `log`;
// ended by its id when dropped.
class GitDaemon {
 public:
  GitDaemon(const fs::path& base, const fs::path& log) : port_(free_port()) {
    pid_ = ::fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      const std::string base_flag = "--base-path=" + base.string();
      const std::string port_flag = fmt::format("--port={}", port_);
      ::execlp("git", "git", "daemon", "--reuseaddr", "--verbose", "--export-all",
               "--enable=receive-pack", "--listen=127.0.0.1", port_flag.c_str(), base_flag.c_str(),
               base.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      if (read_file(log).find("Ready to rumble") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    fail("git daemon did not start");
  }
  GitDaemon(const GitDaemon&) = delete;
  GitDaemon& operator=(const GitDaemon&) = delete;
  ~GitDaemon() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }

 private:
  int port_;
  pid_t pid_ = -1;
};

// How many lines of a log hold `needle`.
std::size_t count_lines(const fs::path& log, const std::string& needle) {
  std::istringstream in(read_file(log));
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) ++count;
  }
  return count;
}

// The relay's timing log since byte `from`: requests received, and milliseconds spent answering
// POST /stow.
struct RelayLogFigures {
  std::size_t requests = 0;
  double stow_ms = 0;
};
RelayLogFigures relay_log_since(const fs::path& log, std::size_t from) {
  const std::string text = read_file(log);
  std::istringstream in(from < text.size() ? text.substr(from) : std::string());
  RelayLogFigures figures;
  for (std::string line; std::getline(in, line);) {
    if (line.find(" received ") != std::string::npos) ++figures.requests;
    const auto at = line.find(" answered POST /stow with ");
    if (at == std::string::npos) continue;
    const auto in_at = line.find(" in ", at);
    if (in_at != std::string::npos) figures.stow_ms += std::atof(line.c_str() + in_at + 4);
  }
  return figures;
}

double vm_hwm_mib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void reset_hwm(pid_t pid) {
  std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5";
}

// One side of one row.
struct Cell {
  bool ran = false;
  bool ok = false;
  std::string note;
  double seconds = 0;
  double client_rss_mib = 0;
  double server_rss_mib = 0;  // the relay only
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  std::uint64_t connections = 0;
  std::size_t requests = 0;
  std::optional<double> persist_s;
};

struct Row {
  std::string name;
  Cell varn, http, daemon;
};

// The sizes of one tree's run, for the report.
struct TreeReport {
  int files = 0;
  double varn_generate_s = 0;
  double git_generate_s = 0;
  std::uint64_t pack_bytes = 0;
  std::uint64_t source_graph_bytes = 0;
  std::uint64_t relay_bytes = 0;
  std::uint64_t relay_graph_bytes = 0;
  std::vector<Row> rows;
};

std::uint64_t tree_bytes(const fs::path& root, const std::string& name_part = {}) {
  std::uint64_t total = 0;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (!it->is_regular_file()) continue;
    if (!name_part.empty() && it->path().filename().string().find(name_part) == std::string::npos) {
      continue;
    }
    total += it->file_size();
  }
  return total;
}

class TreeRun {
 public:
  explicit TreeRun(int files) : files_(files) {
    bench::open_to_cgi_child(dir_.path());
    report_.files = files;
    generate();
    start_servers();
  }

  TreeReport run() {
    push_whole();
    clone();
    push_one();
    pull_one();
    push_nothing();
    pull_nothing();
    report_.relay_bytes = tree_bytes(dir_ / "relay");
    report_.relay_graph_bytes = tree_bytes(dir_ / "relay", "graph");
    return report_;
  }

 private:
  void generate() {
    const bench::LogHistoryShape shape{.changes = kChanges, .files = files_, .check = false};
    report_.varn_generate_s = seconds_of([&] {
      report_.source_graph_bytes = 0;
      const fs::path graph = bench::record_log_history(varn_src_, shape);
      std::error_code error;
      report_.source_graph_bytes = fs::file_size(graph, error);
    });
    report_.git_generate_s = seconds_of([&] {
      const fs::path stream = dir_ / "history.fi";
      bench::write_log_history_stream(stream, shape);
      bench::git_fast_import(git_src_, git_src_dir_, stream);
      run_or_abort(git_src_ + " repack -adq");
      fs::remove(stream);
    });
    report_.pack_bytes = tree_bytes(git_src_dir_ / ".git" / "objects" / "pack", ".pack");
    run_or_abort(git_src_ + " config user.name bench && " + git_src_ +
                 " config user.email bench@example.com");
    progress(
        fmt::format("{} files, {} changes generated: varn {:.0f} s (graph file {:.1f} MB), "
                    "git {:.1f} s (pack {:.1f} MB)",
                    files_, kChanges, report_.varn_generate_s,
                    static_cast<double>(report_.source_graph_bytes) / 1e6, report_.git_generate_s,
                    static_cast<double>(report_.pack_bytes) / 1e6));
  }

  void start_servers() {
    ::setenv("VARN_NET_TIMING", "1", 1);
    relay_ = std::make_unique<bench::ServeProcess>(VARN_BINARY, dir_ / "relay", relay_log_);
    ::unsetenv("VARN_NET_TIMING");
    git_http_ = std::make_unique<bench::GitServer>(dir_ / "served", http_log_);
    fs::create_directories(dir_ / "daemon");
    daemon_ = std::make_unique<GitDaemon>(dir_ / "daemon", daemon_log_);
    relay_fw_ = std::make_unique<CountingForwarder>(relay_->port());
    // The CGI handler's port, as the server's URL names it.
    const std::string http_url = git_http_->url("x");
    const auto colon = http_url.find(':', 7);
    http_fw_ = std::make_unique<CountingForwarder>(std::stoi(http_url.substr(colon + 1)));
    daemon_fw_ = std::make_unique<CountingForwarder>(daemon_->port());
    relay_url_ = fmt::format("http://127.0.0.1:{}", relay_fw_->port());
    http_url_ = fmt::format("http://127.0.0.1:{}/cgi-bin/git/history.git", http_fw_->port());
    daemon_url_ = fmt::format("git://127.0.0.1:{}/history.git", daemon_fw_->port());
    git_http_->fresh_bare("history.git");
    run_or_abort("git init -q --bare " + shell_quoted(dir_ / "daemon" / "history.git"));
  }

  // Runs `command` (in the shell, in `cwd`) under GNU time, counting what crosses `forwarder` and
  // the requests its server logged.
  Cell measure(const fs::path& cwd, const std::string& command, CountingForwarder& forwarder,
               int server) {
    Cell cell;
    cell.ran = true;
    const fs::path rss_file = dir_ / "rss";
    const fs::path output = dir_ / "output";
    const std::uint64_t up = forwarder.up(), down = forwarder.down();
    const std::uint64_t connections = forwarder.connections();
    std::size_t relay_from = read_file(relay_log_).size();
    const std::size_t http_before =
        count_lines(http_log_, "\"POST ") + count_lines(http_log_, "\"GET ");
    const std::size_t daemon_before = count_lines(daemon_log_, "Connection from");
    if (server == 0) reset_hwm(relay_->pid());
    int status = 0;
    cell.seconds = seconds_of([&] {
      status = std::system(
          fmt::format("cd {} && /usr/bin/time -f '%M' -o {} timeout {} sh -c {} > {} 2>&1",
                      shell_quoted(cwd), shell_quoted(rss_file), kLimitSeconds,
                      shell_quoted(command), shell_quoted(output))
              .c_str());
    });
    cell.ok = status == 0;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 124) {
      cell.note = fmt::format("over {} s", kLimitSeconds);
    }
    const std::string rss_text = read_file(rss_file);
    const auto last = rss_text.find_last_of("0123456789");
    if (last != std::string::npos) {
      auto start = rss_text.find_last_not_of("0123456789", last);
      start = start == std::string::npos ? 0 : start + 1;
      cell.client_rss_mib = std::stod(rss_text.substr(start, last + 1 - start)) / 1024.0;
    }
    if (!cell.ok && cell.note.empty()) {
      std::string said = read_file(output);
      if (said.size() > 400) said = said.substr(said.size() - 400);
      cell.note = said;
      progress("failed: " + command + "\n" + said);
    }
    // Let the forwarder see both sides close.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cell.up = forwarder.up() - up;
    cell.down = forwarder.down() - down;
    cell.connections = forwarder.connections() - connections;
    if (server == 0) {
      const RelayLogFigures figures = relay_log_since(relay_log_, relay_from);
      cell.requests = figures.requests;
      if (figures.stow_ms > 0) cell.persist_s = figures.stow_ms / 1000.0;
      cell.server_rss_mib = vm_hwm_mib(relay_->pid());
    } else if (server == 1) {
      cell.requests =
          count_lines(http_log_, "\"POST ") + count_lines(http_log_, "\"GET ") - http_before;
    } else {
      cell.requests = count_lines(daemon_log_, "Connection from") - daemon_before;
    }
    progress(fmt::format(
        "  {:.2f} s, {} requests, {:.2f} MiB up, {:.2f} MiB down, {:.0f} MiB "
        "peak: {}",
        cell.seconds, cell.requests, static_cast<double>(cell.up) / kMiB,
        static_cast<double>(cell.down) / kMiB, cell.client_rss_mib, command.substr(0, 120)));
    return cell;
  }

  std::string varn(const std::string& args) const { return std::string(VARN_BINARY) + " " + args; }

  Cell pull(const fs::path& repo) { return measure(repo, pull_command(), *relay_fw_, 0); }

  // One row: the varn side as `varn_side` measures it, then each git command in its directory
  // against its own server.
  void add_row(const std::string& name, const std::function<Cell()>& varn_side,
               const fs::path& http_cwd, const std::string& http_command,
               const fs::path& daemon_cwd, const std::string& daemon_command) {
    progress(name);
    Row row;
    row.name = name;
    row.varn = varn_side();
    row.http = measure(http_cwd, http_command, *http_fw_, 1);
    row.daemon = measure(daemon_cwd, daemon_command, *daemon_fw_, 2);
    report_.rows.push_back(std::move(row));
  }

  // A push from each source repository.
  void push_row(const std::string& name) {
    add_row(
        name, [&] { return measure(varn_src_, varn("push --remote origin"), *relay_fw_, 0); },
        git_src_dir_,
        fmt::format("git -c http.postBuffer={} push -q {} main", 1ull << 31, http_url_),
        git_src_dir_, fmt::format("git push -q {} main", daemon_url_));
  }

  // A pull into each clone; the varn side only when its clone succeeded.
  void pull_row(const std::string& name) {
    add_row(
        name, [&] { return clone_ok_ ? pull(varn_dst_) : Cell{}; }, dir_ / "git-http-clone",
        "git pull -q --ff-only", dir_ / "git-daemon-clone", "git pull -q --ff-only");
  }

  void push_whole() {
    run_or_abort("cd " + shell_quoted(varn_src_) + " && " +
                 varn("remote add origin " + relay_url_) + " > /dev/null");
    push_row("push of the whole history");
    // Everything the handler's child wrote must stay readable to it.
    run_or_abort("chown -R nobody " + shell_quoted(git_http_->repos() / "history.git"));
  }

  void clone() {
    fs::create_directories(varn_dst_);
    add_row(
        "init + remote add + pull / clone",
        [&] {
          Cell cell = measure(varn_dst_,
                              varn("init --identity reader > /dev/null && ") +
                                  varn("remote add origin " + relay_url_ + " > /dev/null && ") +
                                  pull_command(),
                              *relay_fw_, 0);
          clone_ok_ = cell.ok;
          return cell;
        },
        dir_.path(), fmt::format("git clone -q {} git-http-clone", http_url_), dir_.path(),
        fmt::format("git clone -q {} git-daemon-clone", daemon_url_));
  }

  // VARN_SYNC_BENCH_PROFILE names a directory: each pull then runs under `perf record`, its
  // profile kept there (pull-<files>-<n>.data).
  std::string pull_command() {
    std::string command = varn("pull --remote origin");
    const char* profile = std::getenv("VARN_SYNC_BENCH_PROFILE");
    if (profile == nullptr) return command;
    return fmt::format("perf record -q -F 499 -g -o {}/pull-{}-{}.data {}", profile, files_,
                       profiles_++, command);
  }
  int profiles_ = 0;

  void push_one() {
    const int index = touched_index();
    bench::write_old_file(varn_src_, index, bench::file_text(static_cast<std::uint32_t>(900000)));
    run_or_abort("cd " + shell_quoted(varn_src_) + " && " + varn("new -m 'one more' > /dev/null"));
    bench::write_old_file(git_src_dir_, index,
                          bench::file_text(static_cast<std::uint32_t>(900000)));
    run_or_abort(git_src_ + " commit -qam 'one more'");
    push_row("push of one change on top");
  }

  void pull_one() { pull_row("pull of one change"); }
  void push_nothing() { push_row("push, nothing new"); }
  void pull_nothing() { pull_row("pull, nothing new"); }

  int touched_index() const { return files_ / 2; }

  bool clone_ok_ = false;
  int files_;
  core::testing::TempDir dir_;
  fs::path varn_src_ = dir_ / "varn-src";
  fs::path varn_dst_ = dir_ / "varn-dst";
  fs::path git_src_dir_ = dir_ / "git-src";
  std::string git_src_ = "git -c gc.auto=0 -C '" + (dir_ / "git-src").string() + "'";
  fs::path relay_log_ = dir_ / "relay.log";
  fs::path http_log_ = dir_ / "http.log";
  fs::path daemon_log_ = dir_ / "daemon.log";
  std::unique_ptr<bench::ServeProcess> relay_;
  std::unique_ptr<bench::GitServer> git_http_;
  std::unique_ptr<GitDaemon> daemon_;
  std::unique_ptr<CountingForwarder> relay_fw_, http_fw_, daemon_fw_;
  std::string relay_url_, http_url_, daemon_url_;
  TreeReport report_;
};

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024 * 1024) return fmt::format("{:.1f} KiB", static_cast<double>(bytes) / 1024.0);
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / kMiB);
}

std::string cell_text(const Cell& cell) {
  if (!cell.ran) return "—";
  if (!cell.ok) return cell.note.rfind("over ", 0) == 0 ? cell.note : "failed";
  return fmt::format("{:.2f} s", cell.seconds);
}

void print_report(const TreeReport& tree) {
  std::printf("\n### %d-path tree, %d changes\n\n", tree.files, kChanges);
  std::printf(
      "Generated in %.0f s (varn) and %.1f s (git). git pack %.1f MB; the source's graph file "
      "%.1f MB; the relay after the run %.1f MB, %.1f MB of it graph files.\n\n",
      tree.varn_generate_s, tree.git_generate_s, static_cast<double>(tree.pack_bytes) / 1e6,
      static_cast<double>(tree.source_graph_bytes) / 1e6,
      static_cast<double>(tree.relay_bytes) / 1e6,
      static_cast<double>(tree.relay_graph_bytes) / 1e6);
  std::printf(
      "| row | varn | git HTTP | git daemon | vs HTTP | vs daemon "
      "|\n|---|---:|---:|---:|---:|---:|\n");
  for (const Row& row : tree.rows) {
    auto ratio = [&](const Cell& git) {
      if (!row.varn.ok || !git.ok || git.seconds <= 0) return std::string("—");
      return fmt::format("{:.2f}", row.varn.seconds / git.seconds);
    };
    std::printf("| %s | %s | %s | %s | %s | %s |\n", row.name.c_str(), cell_text(row.varn).c_str(),
                cell_text(row.http).c_str(), cell_text(row.daemon).c_str(), ratio(row.http).c_str(),
                ratio(row.daemon).c_str());
  }
  std::printf(
      "\n| row | side | up / down | connections | requests | persist s | client MiB | relay MiB "
      "|\n|---|---|---:|---:|---:|---:|---:|---:|\n");
  for (const Row& row : tree.rows) {
    const std::pair<const char*, const Cell*> sides[] = {
        {"varn", &row.varn}, {"HTTP", &row.http}, {"daemon", &row.daemon}};
    for (const auto& [side, cell] : sides) {
      std::printf(
          "| %s | %s | %s / %s | %llu | %zu | %s | %.0f | %s |\n", row.name.c_str(), side,
          size_text(cell->up).c_str(), size_text(cell->down).c_str(),
          static_cast<unsigned long long>(cell->connections), cell->requests,
          cell->persist_s ? fmt::format("{:.2f}", *cell->persist_s).c_str() : "—",
          cell->client_rss_mib,
          cell->server_rss_mib > 0 ? fmt::format("{:.0f}", cell->server_rss_mib).c_str() : "—");
    }
  }
  std::fflush(stdout);
}

}  // namespace

int main() {
  // One configuration home for the whole run, this process and every child: the machine this
  // process records repositories on must be the one the built binary sees.
  core::testing::TempDir home;
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
    ::setenv(name, home.path().c_str(), 1);
  }
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  ::setenv("no_proxy", "127.0.0.1", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  // Bare repositories made here name `main` as their head, so clones check it out and pull it.
  std::ofstream(home / ".gitconfig")
      << "[init]\n\tdefaultBranch = main\n[user]\n\tname = bench\n\temail = bench@example.com\n";
  std::vector<int> trees{100, 1000};
  const int only = bench::count_from_env("VARN_SYNC_BENCH_FILES", 1, 0);
  if (only > 0) trees = {only};
  std::printf("## sync_bench: %d changes\n", kChanges);
  for (const int files : trees) {
    TreeReport report;
    {
      TreeRun run(files);
      report = run.run();
    }
    print_report(report);
  }
  return 0;
}
