// What a `varn serve` process keeps of the requests it served, read from its own /proc status:
// bodies declared past the limit are refused before any of their bytes are taken in, and large
// requests it accepts leave nothing behind once answered. Anonymous requests on an open relay on
// 127.0.0.1, a bounded number of them; the bounds are generous, and nothing here is timed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/isolated_env.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kBodyLimit = 64 * kMiB;

std::string memory_read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// `varn serve` on 127.0.0.1 port 0, open, over a directory of the test's own; stopped by its
// process id. The sanitizer's quarantine of freed blocks is kept small, so that what the process
// holds is what it uses, in a sanitized build as in a plain one.
class MemoryRelay {
 public:
  explicit MemoryRelay(const fs::path& base) {
    fs::create_directories(base);
    const fs::path out = base / "serve.out";
    std::vector<std::string> env;
    for (const auto& [k, v] : isolated_environment(base, "1767323045")) {
      if (k == "ASAN_OPTIONS") continue;
      env.push_back(k + "=" + v);
    }
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                  ":quarantine_size_mb=8");
    const std::string script = std::string("exec \"") + VARN_BINARY + "\" serve --dir \"" +
                               (base / "relay-store").string() + "\" --addr 127.0.0.1:0 >" +
                               out.string() + " 2>" + (base / "serve.err").string();
    std::vector<std::string> argv_s{"/bin/sh", "-c", script};
    std::vector<char*> argv, envp;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    constexpr std::string_view kListening = "listening on 127.0.0.1:";
    for (int i = 0; i < 600 && pid_ > 0; ++i) {
      const std::string text = memory_read(out);
      const std::size_t at = text.find(kListening);
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        port_ = std::stoi(text.substr(at + kListening.size()));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~MemoryRelay() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int wstatus = 0;
    while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
  }
  MemoryRelay(const MemoryRelay&) = delete;
  MemoryRelay& operator=(const MemoryRelay&) = delete;
  int port() const { return port_; }

  // A line of the process's status, in KiB: "VmRSS" (resident now) or "VmHWM" (the most ever).
  std::uint64_t status_kib(const std::string& field) const {
    std::istringstream lines(memory_read("/proc/" + std::to_string(pid_) + "/status"));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
    }
    ADD_FAILURE() << "no " << field << " in the relay's status";
    return 0;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

int connect_to(int port) {
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(sock);
    return -1;
  }
  return sock;
}

bool send_bytes(int sock, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(sock, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// What the relay sends until it closes the connection or the answer its head declares is whole.
std::string read_answer(int sock) {
  std::string text;
  std::optional<std::size_t> whole;  // head and body, once the head has come
  char buffer[1 << 16];
  while (!whole || text.size() < *whole) {
    pollfd p{sock, POLLIN, 0};
    if (::poll(&p, 1, 120000) <= 0) break;
    const ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (whole) continue;
    const std::size_t head_end = text.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;
    const std::size_t length_at = text.find("Content-Length: ");
    if (length_at == std::string::npos || length_at > head_end) break;
    whole = head_end + 4 + std::stoull(text.substr(length_at + 16, head_end - length_at - 16));
  }
  return text;
}

// A POST declaring one byte past the body limit. Its body is sent only when the relay has not
// answered on the head alone, as a relay that reads before it refuses would need.
std::string post_over_the_limit(int port, const std::string& path) {
  const int sock = connect_to(port);
  if (sock < 0) return "no connection";
  const std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                           std::to_string(kBodyLimit + 1) + "\r\n\r\n";
  send_bytes(sock, head.data(), head.size());
  pollfd p{sock, POLLIN, 0};
  if (::poll(&p, 1, 5000) == 0) {
    const std::string piece(kMiB, 'x');
    for (std::uint64_t sent = 0; sent < kBodyLimit + 1;) {
      const std::size_t size =
          static_cast<std::size_t>(std::min<std::uint64_t>(kMiB, kBodyLimit + 1 - sent));
      if (!send_bytes(sock, piece.data(), size)) break;
      sent += size;
    }
  }
  const std::string answer = read_answer(sock);
  ::close(sock);
  return answer;
}

// An anonymous /wants offering `count` random addresses: an empty store wants every one.
std::string post_wants(int port, std::size_t count, std::uint32_t seed) {
  std::mt19937_64 random(seed);
  std::string body(2 + 32 * count, '\0');
  body[0] = 14;
  for (std::size_t at = 2; at + 8 <= body.size(); at += 8) {
    const std::uint64_t word = random();
    std::memcpy(body.data() + at, &word, 8);
  }
  const int sock = connect_to(port);
  if (sock < 0) return "no connection";
  const std::string head =
      "POST /wants HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n";
  std::string answer;
  if (send_bytes(sock, head.data(), head.size()) && send_bytes(sock, body.data(), body.size()))
    answer = read_answer(sock);
  ::close(sock);
  return answer;
}

TEST(RelayMemory, BodiesDeclaredPastTheLimitAreRefusedUnread) {
  const fs::path base =
      fs::temp_directory_path() / ("varn-relay-memory-" + std::to_string(::getpid()));
  fs::remove_all(base);
  {
    const MemoryRelay relay(base / "refused");
    ASSERT_GT(relay.port(), 0);
    const std::uint64_t before = relay.status_kib("VmHWM");
    for (int round = 0; round < 4; ++round) {
      for (const char* path : {"/stow", "/wants", "/fetch", "/grant"}) {
        const std::string answer = post_over_the_limit(relay.port(), path);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << path << ": " << answer.substr(0, 200);
        EXPECT_NE(answer.find("Failed to buffer the request body: length limit exceeded"),
                  std::string::npos)
            << path;
      }
    }
    // Sixteen bodies of 64 MiB, and the most the relay ever held grew by far less than one.
    const std::uint64_t after = relay.status_kib("VmHWM");
    EXPECT_LT(after, before + 32 * 1024)
        << "VmHWM " << before << " kB before, " << after << " kB after";
  }
  fs::remove_all(base);
}

TEST(RelayMemory, LargeAcceptedRequestsAreLetGoOnceAnswered) {
  const fs::path base =
      fs::temp_directory_path() / ("varn-relay-memory-" + std::to_string(::getpid()));
  fs::remove_all(base);
  {
    const MemoryRelay relay(base / "accepted");
    ASSERT_GT(relay.port(), 0);
    // The relay's first requests make what every later one reuses.
    ASSERT_TRUE(post_wants(relay.port(), 16, 1).starts_with("HTTP/1.1 200 "));
    const std::uint64_t idle = relay.status_kib("VmRSS");
    // Six offers of a million addresses each (32 MiB a body, as long an answer), two at a time.
    constexpr std::size_t kOffered = 1000000;
    for (std::uint32_t round = 0; round < 3; ++round) {
      std::string answers[2];
      std::thread first([&] { answers[0] = post_wants(relay.port(), kOffered, 10 + 2 * round); });
      std::thread second([&] { answers[1] = post_wants(relay.port(), kOffered, 11 + 2 * round); });
      first.join();
      second.join();
      // An empty store wants every address offered. The length its head declares is what is
      // checked: on a busy machine the relay may give up sending to a reader it finds too slow.
      for (const std::string& answer : answers) {
        ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 200);
        EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(2 + 32 * kOffered) + "\r\n"),
                  std::string::npos)
            << answer.substr(0, 200);
      }
    }
    const std::uint64_t peak = relay.status_kib("VmHWM");
    const std::uint64_t after = relay.status_kib("VmRSS");
    EXPECT_LT(after, idle + 96 * 1024) << "VmRSS " << idle << " kB idle, " << after
                                       << " kB after the load, " << peak << " kB at the most";
  }
  fs::remove_all(base);
}

}  // namespace
}  // namespace varn::test
