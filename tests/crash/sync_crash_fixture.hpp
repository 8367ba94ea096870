#pragma once
// What the crash cases of the sync verbs share: a `varn serve` child over a directory of the
// sandbox, restarted for every run so each run meets the relay as the prepared sandbox left it;
// what that relay serves to a reader; and a forwarding server in front of it that answers one
// chosen request with an error of its own, so a verb meets a host that fails part way.
//
// The relay and the proxy are children of this process, which only speaks HTTP to them and never
// takes a durable step itself: every varn child reads its own crash settings afresh.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/crash/crash_harness.hpp"
#include "tests/support/isolated_env.hpp"
#include "varn-cli/dispatch.hpp"
#include "varn-codec/bundle.hpp"
#include "varn-codec/ids.hpp"
#include "varn-net/wire_codecs.hpp"

namespace varn::test::crash {

// Reads a child's standard output until a line carrying `marker` is complete; the text after the
// marker on that line, or empty when the output ended (or stayed silent half a minute) first.
inline std::string sync_read_marked_line(int fd, std::string_view marker) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const std::size_t at = text.find(marker);
    if (at != std::string::npos) {
      const std::size_t end = text.find('\n', at);
      if (end != std::string::npos)
        return text.substr(at + marker.size(), end - at - marker.size());
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return {};
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// A child of this process, killed when the object goes unless it already ended.
class SyncChild {
 public:
  SyncChild() = default;
  SyncChild(const SyncChild&) = delete;
  SyncChild& operator=(const SyncChild&) = delete;
  ~SyncChild() { stop(); }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int wstatus = 0;
    while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 protected:
  pid_t pid_ = -1;
  int port_ = 0;
};

// `varn serve --dir <dir> --addr 127.0.0.1:0` run by the program's entry point in a child, its
// standard error appended to `base`/serve.err.
class SyncRelay : public SyncChild {
 public:
  SyncRelay(const Sandbox& s, const std::filesystem::path& dir) {
    std::vector<std::string> env_s;
    for (const auto& [k, v] : isolated_environment(s.base(), "1767323045"))
      env_s.push_back(k + "=" + v);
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
    const std::string port = sync_read_marked_line(out[0], "listening on 127.0.0.1:");
    ::close(out[0]);
    if (!port.empty()) port_ = std::stoi(port);
  }
};

// A forwarding server on 127.0.0.1 port 0 in front of `upstream`: every request goes through
// unchanged, except the `nth` request to `route` (counting from 1), which it answers itself with
// `status` and never forwards. Each request's route is appended to `log`, one line each, the
// refused one as "<route> refused".
class SyncFailingProxy : public SyncChild {
 public:
  SyncFailingProxy(int upstream, const std::string& route, int nth, int status,
                   const std::filesystem::path& log) {
    static constexpr std::string_view kScript = R"PY(
import http.client, http.server, sys, threading
upstream, route, nth, status, log = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
seen = {}
lock = threading.Lock()
class Forward(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def relay(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        path = self.path.split("?")[0]
        with lock:
            seen[path] = seen.get(path, 0) + 1
            refuse = path == route and seen[path] == nth
            with open(log, "a") as f:
                f.write(path + (" refused" if refuse else "") + "\n")
        if refuse:
            text = b"the host is busy; try again later"
            self.send_response(status)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(text)))
            self.end_headers()
            self.wfile.write(text)
            return
        headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "connection", "content-length")}
        conn = http.client.HTTPConnection("127.0.0.1", upstream, timeout=60)
        conn.request(self.command, self.path, body=body if self.command == "POST" else None, headers=headers)
        answer = conn.getresponse()
        data = answer.read()
        self.send_response(answer.status)
        for k, v in answer.getheaders():
            if k.lower() not in ("content-length", "transfer-encoding", "connection", "date", "server"):
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        conn.close()
    do_GET = relay
    do_POST = relay
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Forward)
print("proxy listening on 127.0.0.1:%d" % server.server_address[1], flush=True)
server.serve_forever()
)PY";
    std::vector<std::string> args{"python3",
                                  "-c",
                                  std::string(kScript),
                                  std::to_string(upstream),
                                  route,
                                  std::to_string(nth),
                                  std::to_string(status),
                                  log.string()};
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) return;
    if (pid_ == 0) {
      ::setsid();
      ::dup2(out[1], 1);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("python3", argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    const std::string port = sync_read_marked_line(out[0], "proxy listening on 127.0.0.1:");
    ::close(out[0]);
    if (!port.empty()) port_ = std::stoi(port);
  }
};

// The lines of a file, none when it is absent.
inline std::vector<std::string> sync_file_lines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What a reader that holds nothing is served: the heads, then the versions and objects of one
// fetch of everything offered.
inline std::string sync_served_state(const SyncChild& relay) {
  httplib::Client client("127.0.0.1", relay.port());
  client.set_read_timeout(30, 0);
  const auto post = [&](const std::string& route, const std::string& body) {
    auto res = client.Post(route, body, "application/octet-stream");
    return res ? std::pair(res->status, res->body) : std::pair(-1, httplib::to_string(res.error()));
  };
  const auto heads = post("/haves", "");
  const auto offered = post("/offer", std::string("\x0e\x00", 2));
  std::string text = "haves " + std::to_string(heads.first) + " " +
                     codec::hex_encode(codec::as_bytes(heads.second)) + "\n";
  auto objects = net::decode_address_list(codec::as_bytes(offered.second));
  if (offered.first != 200 || !objects) return text + "offer " + offered.second + "\n";
  const auto request = net::encode_fetch_request({}, *objects, 0);
  const auto fetched = post("/fetch", std::string(request->begin(), request->end()));
  auto bundle = codec::decode_bundle(codec::as_bytes(fetched.second));
  if (fetched.first != 200 || !bundle)
    return text + "fetch " + std::to_string(fetched.first) + " " + fetched.second + "\n";
  return text + "offered " + std::to_string(objects->size()) + " objects; fetched " +
         std::to_string(bundle->body.changes.size()) + " versions, " +
         std::to_string(bundle->body.objects.size()) + " objects, " +
         std::to_string(bundle->body.attestations.size()) + " attestations\n";
}

// `text` with every `url` spelled "<url>": a relay started afresh listens on another port.
inline std::string sync_without_url(std::string text, const std::string& url) {
  for (std::size_t at = 0; (at = text.find(url, at)) != std::string::npos;) {
    text.replace(at, url.size(), "<url>");
    at += 5;
  }
  return text;
}

inline std::string sync_run_text(const RunResult& r) {
  return r.out + (r.status == 0 ? "" : "[exit " + std::to_string(r.status) + "] " + r.err);
}

}  // namespace varn::test::crash
