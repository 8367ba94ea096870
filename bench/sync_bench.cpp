// Moving a history between repositories, the built `varn` against a relay (`varn serve`) beside
// `git` over smart HTTP (`git http-backend` behind python3's CGI handler), both servers on
// 127.0.0.1. A plain program with its own report (Markdown tables on standard output, progress
// on standard error), not a Google Benchmark.
//
// The history is log_bench's (bench/log_history.hpp): the first change writes every file of a
// generated tree of 4 KiB files, every later one rewrites one file; 100, 1,000 and 10,000 changes
// over 1,000 files by default. git holds the same commits through one fast-import stream,
// repacked. A generated history is kept on disk (bench/sync_history_cache.hpp) keyed by its size,
// so a later run starts at once. Rows, each side a child process (its peak resident size from
// GNU time):
//
// - push of the whole history into an empty relay / bare repository;
// - clone: `varn clone` against `git clone`;
// - 10 changes recorded on the source and pushed, then pulled into the clone (`varn pull` against
//   `git pull --ff-only`);
// - 10 more recorded and pushed, then fetched into the clone (`varn fetch` against `git fetch`).
//
// Every server sits behind a counting TCP forwarder of this program, which gives the bytes moved
// each way, the requests (one exchange is the bytes a client sends until the server answers) and
// each answer's time to its first byte. The relay's `/stow` time comes from its timing log
// (VARN_NET_TIMING=1), its peak resident size from VmHWM, reset before each row.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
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
#include "bench/sync_history_cache.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varn;
using bench::read_file;
using bench::run_or_abort;
using bench::seconds_of;
using bench::shell_quoted;
using Clock = std::chrono::steady_clock;

// A command still running after this many seconds is ended and its row reported as over it.
const int kLimitSeconds = bench::count_from_env("VARN_SYNC_BENCH_LIMIT", 1, 1800);
// Changes recorded on top of the history before each of the pull and the fetch.
constexpr int kNewChanges = 10;
// An answer at least this large is the row's "large answer" for its time to first byte.
constexpr std::uint64_t kLargeAnswer = 1024 * 1024;
constexpr double kMiB = 1024.0 * 1024.0;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "sync_bench: %s\n", what.c_str());
  std::abort();
}

void progress(const std::string& line) {
  std::fprintf(stderr, "sync_bench: %s\n", line.c_str());
}

// Positive counts from a comma-separated environment variable, or `fallback`.
std::vector<int> counts_from_env(const char* name, std::vector<int> fallback) {
  const char* given = std::getenv(name);
  if (given == nullptr || *given == '\0') return fallback;
  std::vector<int> counts;
  std::istringstream in(given);
  for (std::string word; std::getline(in, word, ',');) {
    const int count = std::atoi(word.c_str());
    if (count <= 0) fail(fmt::format("{} holds `{}`, not a positive count", name, word));
    counts.push_back(count);
  }
  return counts;
}

// One request and its answer on one connection: what the client sent until the server began to
// answer, then what the server sent until the client spoke again.
struct Exchange {
  Clock::time_point last_up{};
  std::optional<Clock::time_point> first_down;
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  std::string head;  // the start of the request, for the progress lines
};

// A TCP forwarder on 127.0.0.1 and a port the system picks, in front of a server on another
// port: every connection it accepts is joined to a new one to the server, and the bytes each way
// are counted, exchange by exchange.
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
  std::size_t exchange_count() const {
    std::lock_guard lock(exchanges_mutex_);
    return exchanges_.size();
  }
  std::vector<Exchange> exchanges_since(std::size_t from) const {
    std::lock_guard lock(exchanges_mutex_);
    if (from >= exchanges_.size()) return {};
    return {exchanges_.begin() + static_cast<std::ptrdiff_t>(from), exchanges_.end()};
  }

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

  // Notes `got` bytes read from `side` (0 the client, 1 the server) on a connection whose
  // current exchange is `current`. A server's "100 Continue" is not its answer: the client goes
  // on sending the same request after it.
  void note(int side, const char* data, ssize_t got, std::optional<std::size_t>& current,
            bool& answering) {
    const auto now = Clock::now();
    std::lock_guard lock(exchanges_mutex_);
    if (side == 0) {
      if (!current || answering) {
        exchanges_.push_back(Exchange{});
        exchanges_.back().head.assign(data,
                                      std::min<std::size_t>(static_cast<std::size_t>(got), 48));
        current = exchanges_.size() - 1;
        answering = false;
      }
      Exchange& exchange = exchanges_[*current];
      exchange.last_up = now;
      exchange.up += static_cast<std::uint64_t>(got);
      return;
    }
    if (!current) return;
    Exchange& exchange = exchanges_[*current];
    const std::string_view text(data, static_cast<std::size_t>(got));
    if (!answering && text.starts_with("HTTP/1.1 100 ")) {
      exchange.down += static_cast<std::uint64_t>(got);
      return;
    }
    if (!answering) exchange.first_down = now;
    answering = true;
    exchange.down += static_cast<std::uint64_t>(got);
  }

  // Copies both ways until both sides have closed their sending halves.
  void pump(int client, int server) {
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    bool open[2] = {true, true};
    std::optional<std::size_t> current;
    bool answering = false;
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
        note(side, buffer.data(), got, current, answering);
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
  mutable std::mutex exchanges_mutex_;
  std::deque<Exchange> exchanges_;
};

// Milliseconds the relay's timing log since byte `from` spent answering POST /stow.
double stow_ms_since(const fs::path& log, std::size_t from) {
  const std::string text = read_file(log);
  std::istringstream in(from < text.size() ? text.substr(from) : std::string());
  double stow_ms = 0;
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(" answered POST /stow with ");
    if (at == std::string::npos) continue;
    const auto in_at = line.find(" in ", at);
    if (in_at != std::string::npos) stow_ms += std::atof(line.c_str() + in_at + 4);
  }
  return stow_ms;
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
  double relay_rss_mib = 0;  // the relay only
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  std::uint64_t connections = 0;
  std::size_t requests = 0;
  std::optional<double> first_byte_s;  // of the first answer of 1 MiB or more, else the largest
  std::uint64_t large_answer = 0;
  std::optional<double> stow_s;
};

struct Row {
  std::string name;
  Cell varn, git;
};

// The sizes of one history's run, for the report.
struct SizeReport {
  int changes = 0;
  int files = 0;
  bench::CachedHistory history;
  std::uint64_t relay_bytes = 0;
  std::vector<Row> rows;
};

std::uint64_t tree_bytes(const fs::path& root) {
  std::uint64_t total = 0;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_regular_file()) total += it->file_size();
  }
  return total;
}

class SizeRun {
 public:
  SizeRun(const bench::CachedHistory& history, int changes, int files)
      : changes_(changes), files_(files) {
    bench::open_to_cgi_child(dir_.path());
    report_.changes = changes;
    report_.files = files;
    report_.history = history;
    progress(fmt::format("{} changes of {} files: copying the history from {}", changes, files,
                         history.dir.string()));
    run_or_abort("cp -a " + shell_quoted(history.varn_src()) + " " + shell_quoted(varn_src_) +
                 " && cp -a " + shell_quoted(history.git_src()) + " " + shell_quoted(git_src_dir_));
    start_servers();
  }

  SizeReport run() {
    push_whole();
    clone();
    if (clone_ok_) {
      record_changes(changes_);
      push_row("push of 10 changes");
      pull_row();
      record_changes(changes_ + kNewChanges);
      push_untimed();
      fetch_row();
    }
    report_.relay_bytes = tree_bytes(dir_ / "relay");
    return report_;
  }

 private:
  void start_servers() {
    ::setenv("VARN_NET_TIMING", "1", 1);
    relay_ = std::make_unique<bench::ServeProcess>(VARN_BINARY, dir_ / "relay", relay_log_);
    ::unsetenv("VARN_NET_TIMING");
    git_http_ = std::make_unique<bench::GitServer>(dir_ / "served", http_log_);
    relay_fw_ = std::make_unique<CountingForwarder>(relay_->port());
    // The CGI handler's port, as the server's URL names it.
    const std::string http_url = git_http_->url("x");
    const auto colon = http_url.find(':', 7);
    http_fw_ = std::make_unique<CountingForwarder>(std::stoi(http_url.substr(colon + 1)));
    relay_url_ = fmt::format("http://127.0.0.1:{}", relay_fw_->port());
    http_url_ = fmt::format("http://127.0.0.1:{}/cgi-bin/git/history.git", http_fw_->port());
    git_http_->fresh_bare("history.git");
  }

  // Runs `command` (in the shell, in `cwd`) under GNU time, counting what crosses `forwarder`;
  // `relay` tells whether the relay serves it.
  Cell measure(const fs::path& cwd, const std::string& command, CountingForwarder& forwarder,
               bool relay) {
    Cell cell;
    cell.ran = true;
    const fs::path rss_file = dir_ / "rss";
    const fs::path output = dir_ / "output";
    const std::uint64_t up = forwarder.up(), down = forwarder.down();
    const std::uint64_t connections = forwarder.connections();
    const std::size_t exchanges = forwarder.exchange_count();
    const std::size_t relay_from = read_file(relay_log_).size();
    if (relay) reset_hwm(relay_->pid());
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
    const std::vector<Exchange> seen = forwarder.exchanges_since(exchanges);
    cell.requests = seen.size();
    const Exchange* large = nullptr;
    for (const Exchange& exchange : seen) {
      if (!exchange.first_down) continue;
      if (exchange.down >= kLargeAnswer) {
        large = &exchange;
        break;
      }
      if (large == nullptr || exchange.down > large->down) large = &exchange;
    }
    if (large != nullptr) {
      cell.first_byte_s =
          std::chrono::duration<double>(*large->first_down - large->last_up).count();
      cell.large_answer = large->down;
    }
    if (relay) {
      const double stow_ms = stow_ms_since(relay_log_, relay_from);
      if (stow_ms > 0) cell.stow_s = stow_ms / 1000.0;
      cell.relay_rss_mib = vm_hwm_mib(relay_->pid());
    }
    std::string head = large != nullptr ? large->head.substr(0, large->head.find('\r')) : "";
    progress(fmt::format(
        "  {:.2f} s, {} requests, {:.2f} MiB up, {:.2f} MiB down, {:.0f} MiB peak, first byte "
        "{} ({}): {}",
        cell.seconds, cell.requests, static_cast<double>(cell.up) / kMiB,
        static_cast<double>(cell.down) / kMiB, cell.client_rss_mib,
        cell.first_byte_s ? fmt::format("{:.2f} s", *cell.first_byte_s) : "—", head,
        command.substr(0, 120)));
    return cell;
  }

  std::string varn(const std::string& args) const { return std::string(VARN_BINARY) + " " + args; }

  void add_row(const std::string& name, const std::function<Cell()>& varn_side,
               const fs::path& git_cwd, const std::string& git_command) {
    progress(fmt::format("{} changes: {}", changes_, name));
    Row row;
    row.name = name;
    row.varn = varn_side();
    row.git = measure(git_cwd, git_command, *http_fw_, false);
    report_.rows.push_back(std::move(row));
  }

  std::string git_push() const {
    return fmt::format("git -c http.postBuffer={} push -q {} main", 1ull << 31, http_url_);
  }

  void push_row(const std::string& name) {
    add_row(
        name, [&] { return measure(varn_src_, varn("push --remote origin"), *relay_fw_, true); },
        git_src_dir_, git_push());
  }

  void push_whole() {
    run_or_abort("cd " + shell_quoted(varn_src_) + " && " +
                 varn("remote add origin " + relay_url_) + " > /dev/null");
    push_row("push of the whole history");
    // Everything the handler's child wrote must stay readable to it.
    run_or_abort("chown -R nobody " + shell_quoted(git_http_->repos() / "history.git"));
  }

  void clone() {
    add_row(
        "clone",
        [&] {
          Cell cell =
              measure(dir_.path(), varn("clone " + relay_url_ + " varn-clone --identity reader"),
                      *relay_fw_, true);
          clone_ok_ = cell.ok;
          return cell;
        },
        dir_.path(), fmt::format("git clone -q {} git-clone", http_url_));
  }

  // Changes `from` .. `from + kNewChanges - 1` of the same history, recorded on both sources
  // by the built binary and by git, untimed.
  void record_changes(int from) {
    for (int n = from; n < from + kNewChanges; ++n) {
      const int index = bench::touched_file(n, files_);
      for (const fs::path& root : {varn_src_, git_src_dir_}) {
        bench::write_old_file(root, index, bench::touched_text(n));
        // Written now, so neither stat cache vouches for the old content.
        ::utimensat(AT_FDCWD, (root / bench::file_path(index)).c_str(), nullptr, 0);
      }
      const std::string message = shell_quoted(bench::change_message(n));
      run_or_abort("cd " + shell_quoted(varn_src_) + " && " + varn("new -m " + message) +
                   " > /dev/null 2>&1");
      run_or_abort("git -c gc.auto=0 -C " + shell_quoted(git_src_dir_) + " commit -qam " + message);
    }
  }

  void push_untimed() {
    run_or_abort("cd " + shell_quoted(varn_src_) + " && " + varn("push --remote origin") +
                 " > /dev/null");
    run_or_abort("cd " + shell_quoted(git_src_dir_) + " && " + git_push());
  }

  void pull_row() {
    add_row(
        "pull of 10 changes",
        [&] { return measure(varn_dst_, varn("pull --remote origin"), *relay_fw_, true); },
        git_dst_, "git pull -q --ff-only");
  }

  void fetch_row() {
    add_row(
        "fetch of 10 changes",
        [&] { return measure(varn_dst_, varn("fetch --remote origin"), *relay_fw_, true); },
        git_dst_, "git fetch -q");
  }

  int changes_;
  int files_;
  bool clone_ok_ = false;
  core::testing::TempDir dir_;
  fs::path varn_src_ = dir_ / "varn-src";
  fs::path varn_dst_ = dir_ / "varn-clone";
  fs::path git_src_dir_ = dir_ / "git-src";
  fs::path git_dst_ = dir_ / "git-clone";
  fs::path relay_log_ = dir_ / "relay.log";
  fs::path http_log_ = dir_ / "http.log";
  std::unique_ptr<bench::ServeProcess> relay_;
  std::unique_ptr<bench::GitServer> git_http_;
  std::unique_ptr<CountingForwarder> relay_fw_, http_fw_;
  std::string relay_url_, http_url_;
  SizeReport report_;
};

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024 * 1024) return fmt::format("{:.1f} KiB", static_cast<double>(bytes) / 1024.0);
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / kMiB);
}

std::string seconds_text(const Cell& cell) {
  if (!cell.ran) return "—";
  if (!cell.ok) return cell.note.rfind("over ", 0) == 0 ? cell.note : "failed";
  return fmt::format("{:.2f}", cell.seconds);
}

std::string ratio_text(bool both_ok, double ours, double theirs) {
  if (!both_ok || theirs <= 0) return "—";
  return fmt::format("{:.2f}", ours / theirs);
}

std::string first_byte_text(const Cell& cell) {
  if (!cell.ok || !cell.first_byte_s) return "—";
  return fmt::format("{:.2f} ({})", *cell.first_byte_s, size_text(cell.large_answer));
}

void print_report(const SizeReport& size) {
  const bench::CachedHistory& history = size.history;
  std::printf("\n### %d changes of %d files\n\n", size.changes, size.files);
  std::printf(
      "History %s in %.0f s for varn, %.1f s for git; git pack %.1f MB, the source's graph "
      "file %.1f MB; the relay after the run %.1f MB.\n\n",
      history.reused ? "reused from the cache, generated" : "generated", history.varn_generate_s,
      history.git_generate_s, static_cast<double>(history.pack_bytes) / 1e6,
      static_cast<double>(history.graph_bytes) / 1e6, static_cast<double>(size.relay_bytes) / 1e6);
  std::printf(
      "| row | varn s | git s | vs_git time | varn up / down | git up / down | vs_git bytes | "
      "varn / git requests | varn / git client MiB | relay MiB | relay /stow s | first byte s: "
      "varn | git |\n"
      "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const Row& row : size.rows) {
    const Cell& v = row.varn;
    const Cell& g = row.git;
    const bool both = v.ok && g.ok;
    std::printf(
        "| %s | %s | %s | %s | %s / %s | %s / %s | %s | %zu / %zu | %.0f / %.0f | %s | %s | %s | "
        "%s |\n",
        row.name.c_str(), seconds_text(v).c_str(), seconds_text(g).c_str(),
        ratio_text(both, v.seconds, g.seconds).c_str(), size_text(v.up).c_str(),
        size_text(v.down).c_str(), size_text(g.up).c_str(), size_text(g.down).c_str(),
        ratio_text(both, static_cast<double>(v.up + v.down), static_cast<double>(g.up + g.down))
            .c_str(),
        v.requests, g.requests, v.client_rss_mib, g.client_rss_mib,
        v.relay_rss_mib > 0 ? fmt::format("{:.0f}", v.relay_rss_mib).c_str() : "—",
        v.stow_s ? fmt::format("{:.2f}", *v.stow_s).c_str() : "—", first_byte_text(v).c_str(),
        first_byte_text(g).c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int main() {
  const std::vector<int> sizes = counts_from_env("VARN_SYNC_BENCH_CHANGES", {100, 1000, 10000});
  const std::vector<int> trees = counts_from_env("VARN_SYNC_BENCH_FILES", {1000});
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  ::setenv("no_proxy", "127.0.0.1", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);

  // Every history first, each recorded under the cache's own configuration home (or found
  // there), then the runs under a copy of that home, so the runs' clones add their identities
  // to the copy only.
  bench::HistoryCache cache(bench::HistoryCache::root_from_env());
  std::vector<std::pair<std::pair<int, int>, bench::CachedHistory>> histories;
  for (const int files : trees) {
    for (const int changes : sizes) {
      histories.push_back({{changes, files}, cache.history(changes, files, progress)});
    }
  }

  core::testing::TempDir home;
  run_or_abort("cp -a " + shell_quoted(cache.home()) + "/. " + shell_quoted(home.path()));
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
    ::setenv(name, home.path().c_str(), 1);
  }
  std::printf("## sync_bench: %s\n", fmt::format("{} changes over {} files", fmt::join(sizes, ", "),
                                                 fmt::join(trees, ", "))
                                         .c_str());
  for (const auto& [size, history] : histories) {
    SizeReport report;
    {
      SizeRun run(history, size.first, size.second);
      report = run.run();
    }
    print_report(report);
  }
  return 0;
}
