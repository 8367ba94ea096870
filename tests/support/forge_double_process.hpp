#pragma once
// The `forge-double` program the build puts beside `varn`, run as a child process on 127.0.0.1
// port 0 in a directory of the test's choosing and stopped by its process id when the object goes;
// with the repo-scoped URLs varn is pointed at and the double's control routes, which no varn
// client calls.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varn::test {

// The double's binary in the folder the built `varn` lies in.
inline std::filesystem::path forge_double_beside(const std::filesystem::path& varn) {
  return varn.parent_path() / "forge-double";
}

// The owner part of a repo-scoped URL: the public key of the identity whose work tree is
// `work`, as 64 lower-case hex digits, read from the last 32 bytes of `.varn/id.pub`'s base64.
// Empty when the file does not read.
inline std::string identity_key_hex(const std::filesystem::path& work) {
  std::ifstream in(work / ".varn" / "id.pub");
  std::stringstream text;
  text << in.rdbuf();
  const std::string line = text.str();
  const std::size_t start = line.find(' ');
  if (start == std::string::npos) return {};
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  int bits = 0;
  unsigned value = 0;
  for (std::size_t i = start + 1; i < line.size(); ++i) {
    const std::size_t at = kAlphabet.find(line[i]);
    if (at == std::string_view::npos) break;
    value = ((value << 6) | static_cast<unsigned>(at)) & 0xffffu;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((value >> bits) & 0xff));
    }
  }
  if (bytes.size() < 32) return {};
  std::string hex;
  for (const unsigned char b : bytes.substr(bytes.size() - 32)) {
    constexpr std::string_view kDigits = "0123456789abcdef";
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

// What a plain HTTP call to the double answered; status 0 when no whole answer came.
struct DoubleAnswer {
  int status = 0;
  std::string body;
};

namespace forge_double_detail {

// What the descriptor gives until end of file, or until a line feed when `whole` is false,
// within ten seconds.
inline std::string read_from(int fd, bool whole) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char c = 0;
    if (::read(fd, &c, 1) != 1) break;
    text += c;
    if (c == '\n' && !whole) break;
  }
  return text;
}

// One POST over a fresh loopback connection, closed after the answer. The control answers are
// short plain text with a Content-Length, so everything after the blank line is the body.
inline DoubleAnswer post(int port, std::string_view path, std::string_view body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return {};
  }
  std::string request = "POST " + std::string(path) +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  const std::string answer = read_from(fd, true);
  ::close(fd);
  DoubleAnswer out;
  constexpr std::string_view kStart = "HTTP/1.1 ";
  if (!answer.starts_with(kStart) || answer.size() < kStart.size() + 3) return out;
  const std::size_t head_end = answer.find("\r\n\r\n");
  if (head_end == std::string::npos) return out;
  out.status = std::atoi(answer.substr(kStart.size(), 3).c_str());
  out.body = answer.substr(head_end + 4);
  return out;
}

}  // namespace forge_double_detail

// `forge-double --dir <dir> --addr 127.0.0.1:0 <flags...>` with `env` added to this process's
// environment (VARN_CLOCK is the double's clock). The constructor returns once the double prints
// "forge double listening on 127.0.0.1:{port}", or once it gave up: port() is then 0 and
// wait_exit() tells why.
class ForgeDoubleProcess {
 public:
  ForgeDoubleProcess(const std::filesystem::path& binary, const std::filesystem::path& dir,
                     std::vector<std::string> flags = {},
                     std::vector<std::pair<std::string, std::string>> env = {}) {
    std::array<int, 2> out{}, err{};
    if (::pipe(out.data()) != 0) throw std::runtime_error("pipe failed");
    if (::pipe(err.data()) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> words{binary.string(), "--dir", dir.string(), "--addr", "127.0.0.1:0"};
    words.insert(words.end(), flags.begin(), flags.end());
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      for (const int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> argv;
      for (std::string& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    line_ = forge_double_detail::read_from(out_, false);
    constexpr std::string_view kMarker = "forge double listening on 127.0.0.1:";
    if (line_.starts_with(kMarker)) port_ = std::atoi(line_.substr(kMarker.size()).c_str());
  }
  ~ForgeDoubleProcess() {
    if (!exited_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }
  ForgeDoubleProcess(const ForgeDoubleProcess&) = delete;
  ForgeDoubleProcess& operator=(const ForgeDoubleProcess&) = delete;

  int port() const { return port_; }
  // The first line the double printed, line feed included.
  const std::string& line() const { return line_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The repo-scoped URL varn pushes to: "{base}/k/{owner hex}/{repo}".
  std::string repo_url(std::string_view owner_hex, std::string_view repo = "repo") const {
    return base_url() + "/k/" + std::string(owner_hex) + "/" + std::string(repo);
  }

  // For a double that ends by itself (refused to start): its exit status and standard error.
  struct Exit {
    int status = -1;
    std::string err;
  };
  Exit wait_exit() {
    Exit exit;
    exit.err = forge_double_detail::read_from(err_, true);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    exit.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit;
  }

  // Stops the double now, as a forge that went away; calls to it then fail to connect.
  void stop() {
    if (exited_) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    exited_ = true;
  }

  // The control routes. `next`: "{route path} {status}" for the next call to that route only
  // ("/ingest 409" moves the generation first; "/ingest drop" applies the ingest and then cuts
  // the answer short).
  DoubleAnswer next(std::string_view route, std::string_view status) const {
    return post("/_double/next", std::string(route) + " " + std::string(status));
  }
  // "closed" (the default), "private" or "public".
  DoubleAnswer posture(std::string_view posture) const { return post("/_double/posture", posture); }
  // A comment envelope's bytes become a row of the proposal's thread; `author_hex` (64 hex)
  // overrides the author the row names.
  DoubleAnswer comment(std::string_view ns, std::string_view proposal_hex,
                       std::string_view envelope, std::string_view author_hex = {}) const {
    std::string path =
        "/_double/comment?ns=" + std::string(ns) + "&proposal=" + std::string(proposal_hex);
    if (!author_hex.empty()) path += "&author=" + std::string(author_hex);
    return post(path, envelope);
  }
  // The text becomes that proposal's "no stack" reason.
  DoubleAnswer extent(std::string_view ns, std::string_view proposal_hex,
                      std::string_view text) const {
    return post("/_double/extent?ns=" + std::string(ns) + "&proposal=" + std::string(proposal_hex),
                text);
  }
  // Any POST, for a route the helpers above do not name.
  DoubleAnswer post(std::string_view path, std::string_view body) const {
    return forge_double_detail::post(port_, path, body);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  int port_ = 0;
  bool exited_ = false;
  std::string line_;
};

}  // namespace varn::test
