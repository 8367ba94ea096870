#pragma once
// A small HTTP host on 127.0.0.1 port 0 that tests script: it forwards every request to an
// upstream relay (or, without one, answers 404), except the calls a rule claims, which it answers
// itself. A rule names a route (the request's path), which call of it (the Nth, or every one), and
// what to answer: a status, headers, and a body given here, read from a file at the time of the
// call, or built from the request's own body. Every call is noted (method, path, body size, and
// whether it was answered here) for the test to read, with its body and content type.
//
// The host is a python3 process, started with fork and exec and killed when the object goes. Its
// rules live in a file it reads on every call, so a test may change them between runs of varn.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varn::test {

// Reads a child's output until a line carrying `marker` is complete; the text after the marker on
// that line, or empty when the output ended (or stayed silent half a minute) first.
inline std::string read_marked_line(int fd, std::string_view marker) {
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

class ScriptedHost {
 public:
  // Which call of a route a rule answers: every one, or the Nth (counting from 1).
  static constexpr int kEveryCall = 0;

  struct Answer {
    int status = 200;
    // Sent after the echo, if any: these bytes or, when `file` is set, that file's as they are at
    // the time of the call (a 404 when it is absent then).
    std::string body = {};
    std::filesystem::path file = {};
    // "Name: value" each; a "Content-Length" given here is sent instead of the body's own.
    std::vector<std::string> headers = {};
    // The request's body sent back first: its first `echo_keep` bytes once, the rest
    // `echo_times` times over (0: no echo).
    std::size_t echo_keep = 0;
    int echo_times = 0;
    // The body's length is declared whole and its bytes sent one a second, as a host that
    // trickles its answer.
    bool trickle = false;
  };

  struct Call {
    std::string method;
    std::string path;
    std::size_t body_size = 0;
    bool answered = false;  // by a rule or the 404, not forwarded
  };

  // `folder` is the host's own (made if missing); `upstream` is "http://127.0.0.1:PORT", or empty
  // for a host that forwards nothing.
  explicit ScriptedHost(std::filesystem::path folder, const std::string& upstream = {})
      : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    write_rules();
    std::vector<std::string> args{"python3", "-c", std::string(kScript), folder_.string(),
                                  upstream};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string errors = (folder_ / "errors").string();
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) {
      ::close(out[0]);
      ::close(out[1]);
      return;
    }
    if (pid_ == 0) {
      ::setsid();
      const int null_in = ::open("/dev/null", O_RDONLY);
      const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(null_in, 0);
      ::dup2(out[1], 1);
      ::dup2(err, 2);
      ::execvp("python3", argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    const std::string port = read_marked_line(out[0], "host listening on 127.0.0.1:");
    ::close(out[0]);
    if (!port.empty()) port_ = std::stoi(port);
  }
  ~ScriptedHost() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int wstatus = 0;
    while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
  }
  ScriptedHost(const ScriptedHost&) = delete;
  ScriptedHost& operator=(const ScriptedHost&) = delete;

  // 0 when the host never listened.
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // From now on `route`'s call `call` is answered so; a rule for the same call replaces it. A
  // rule for one call goes before a rule for every call.
  void answer(const std::string& route, Answer a, int call = kEveryCall) {
    if (a.file.empty()) {
      a.file = folder_ / ("body-" + std::to_string(++bodies_));
      std::ofstream(a.file, std::ios::binary | std::ios::trunc) << a.body;
    }
    rules_[{route, call}] = std::move(a);
    write_rules();
  }

  std::vector<Call> calls() const {
    std::vector<Call> out;
    std::ifstream in(folder_ / "calls");
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> f;
      for (std::size_t at = 0;;) {
        const std::size_t tab = line.find('\t', at);
        f.push_back(line.substr(at, tab - at));
        if (tab == std::string::npos) break;
        at = tab + 1;
      }
      if (f.size() != 4) continue;
      out.push_back({f[0], f[1], std::stoul(f[2]), f[3] == "answered"});
    }
    return out;
  }
  // The body and the content-type header of the Nth call (counting from 1, every route).
  std::string request_body(int call) const {
    std::ifstream in(folder_ / ("request-" + std::to_string(call)), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::string request_content_type(int call) const {
    std::ifstream in(folder_ / ("request-" + std::to_string(call) + ".type"), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // The calls as "METHOD path" lines.
  std::string routes_asked() const {
    std::string text;
    for (const Call& c : calls()) text += c.method + " " + c.path + "\n";
    return text;
  }
  void forget_calls() const { std::filesystem::remove(folder_ / "calls"); }

 private:
  // One rule a line, tab-separated: route, call, status, echo_keep, echo_times, body file,
  // trickle (0 or 1), then the headers. Written aside and renamed over, so the host never reads
  // half a file.
  void write_rules() const {
    const std::filesystem::path staged = folder_ / "rules.staged";
    {
      std::ofstream out(staged, std::ios::trunc);
      for (const auto& [key, a] : rules_) {
        out << key.first << '\t' << key.second << '\t' << a.status << '\t' << a.echo_keep << '\t'
            << a.echo_times << '\t' << a.file.string() << '\t' << (a.trickle ? 1 : 0);
        for (const std::string& h : a.headers) out << '\t' << h;
        out << '\n';
      }
    }
    std::filesystem::rename(staged, folder_ / "rules");
  }

  static constexpr std::string_view kScript = R"PY(
import http.client, http.server, os, sys, threading, time, urllib.parse
folder, upstream = sys.argv[1], urllib.parse.urlsplit(sys.argv[2]) if sys.argv[2] else None
seen = {}
calls = [0]
lock = threading.Lock()
hop = ("host", "connection", "content-length", "transfer-encoding", "date", "server")

def rule_for(path, call):
    try:
        with open(os.path.join(folder, "rules"), encoding="utf-8") as f:
            rules = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    except OSError:
        return None
    mine = [r for r in rules if r[0] == path]
    return next((r for r in mine if int(r[1]) == call), None) or \
        next((r for r in mine if int(r[1]) == 0), None)

class Host(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, headers, data, trickle=False):
        self.send_response(status)
        declared = False
        for line in headers:
            name, _, value = line.partition(": ")
            self.send_header(name, value)
            declared = declared or name.lower() == "content-length"
        if not declared:
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            if trickle:
                for at in range(len(data)):
                    self.wfile.write(data[at:at + 1])
                    self.wfile.flush()
                    time.sleep(1)
            else:
                self.wfile.write(data)
        except OSError:
            pass

    def forward(self, body):
        headers = {k: v for k, v in self.headers.items() if k.lower() not in hop}
        conn = http.client.HTTPConnection(upstream.hostname, upstream.port, timeout=60)
        conn.request(self.command, upstream.path.rstrip("/") + self.path,
                     body=body if self.command == "POST" else None, headers=headers)
        answer = conn.getresponse()
        data = answer.read()
        self.reply(answer.status,
                   [k + ": " + v for k, v in answer.getheaders() if k.lower() not in hop], data)
        conn.close()

    def call(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        path = self.path.split("?")[0]
        with lock:
            seen[path] = seen.get(path, 0) + 1
            rule = rule_for(path, seen[path])
            calls[0] += 1
            with open(os.path.join(folder, "request-%d" % calls[0]), "wb") as f:
                f.write(body)
            with open(os.path.join(folder, "request-%d.type" % calls[0]), "w") as f:
                f.write(self.headers.get("Content-Type") or "")
            with open(os.path.join(folder, "calls"), "a") as f:
                f.write("%s\t%s\t%d\t%s\n" % (self.command, path, len(body),
                        "forwarded" if upstream and not rule else "answered"))
        if rule:
            keep, times = int(rule[3]), int(rule[4])
            data = body[:keep] + body[keep:] * times if times else b""
            try:
                with open(rule[5], "rb") as f:
                    data += f.read()
            except OSError:
                self.reply(404, [], b"no such file")
                return
            self.reply(int(rule[2]), rule[7:], data, rule[6] == "1")
        elif upstream:
            self.forward(body)
        else:
            self.reply(404, [], b"no such route")

    do_GET = call
    do_POST = call

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Host)
print("host listening on 127.0.0.1:%d" % server.server_address[1], flush=True)
server.serve_forever()
)PY";

  std::filesystem::path folder_;
  std::map<std::pair<std::string, int>, Answer> rules_;
  int bodies_ = 0;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace varn::test
