#pragma once
// The HTTP server under the relay, seen through a few plain types. The library that speaks HTTP
// (cpp-httplib, and through it OpenSSL's TLS, zlib and brotli) lives in a module of its own,
// varn-http (varn-http/), which only `varn serve` opens: linked into the program, it cost every
// start of every verb five more libraries to load and relocate. The relay's own rules (its
// routes, body limit, refusals and request log) stay in relay_server.cpp; the module only carries
// requests and answers between the library and these hooks.
//
// The module is built by this build from this header, with the same compiler and standard
// library, so the types below cross the boundary as they are. Nothing here needs linking: the
// module includes this header and no other part of varn.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varn::net {

// What a hook sees of a request. `id` tells one request from another while it is served (the
// library's own request object), so a hook can match what it saw before routing with the answer.
struct HttpRequestHead {
  const void* id = nullptr;
  std::string method;
  std::string path;
  std::string target;
  // The framing headers as sent: the first Content-Length (none without one) and the
  // Transfer-Encoding ("" without one).
  std::optional<std::string> content_length;
  std::string transfer_encoding;
  // Content-Length is not a decimal number, or is given twice with different values: a request
  // whose body's end the relay and a proxy before it could read differently.
  bool length_malformed = false;
  // The codings as sent ("" without the header).
  std::string accept_encoding;
  std::string content_encoding;
};

// Takes one piece of a streamed answer's body; false when the connection is gone.
using HttpAnswerWrite = std::function<bool(const char* data, std::size_t length)>;

struct HttpAnswer {
  int status = 200;
  std::string body;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body is not `body` but what this writes, sent as it is written (chunked); false
  // from it ends the connection before the body's end, so the reader sees an answer cut short.
  std::function<bool(const HttpAnswerWrite&)> stream;
};

// Takes one piece of a request's body; false stops the reading.
using HttpBodySink = std::function<bool(const char* data, std::size_t length)>;
// Reads the request's body through the sink: false when the connection failed or the sink
// stopped.
using HttpBodyReader = std::function<bool(const HttpBodySink&)>;

struct HttpRoute {
  std::string method;  // "GET" (the body is not read) or "POST"
  std::string path;
  std::function<void(const HttpRequestHead&, const HttpBodyReader&, HttpAnswer&)> handle;
};

struct HttpServerSetup {
  std::vector<HttpRoute> routes;
  unsigned workers = 1;  // requests served at once
  int read_timeout_seconds = 5;
  std::function<void(int socket)> socket_options;  // replaces the library's own
  // Every answer of 400 and above before it is sent, the library's own (404, 413) included: the
  // hook may change it. An answer's body is kept when the hook leaves body and type alone.
  std::function<void(const HttpRequestHead&, HttpAnswer&)> on_error;
  // When set: runs for every request once its head is read, after on_received, before the body
  // is read; true when it answered the request itself (the body is then left unread).
  std::function<bool(const HttpRequestHead&, HttpAnswer&)> first_look;
  // When set: each request as it is routed, and each answer as it is sent (a request refused
  // before routing is answered without being seen by on_received).
  std::function<void(const HttpRequestHead&)> on_received;
  std::function<void(const HttpRequestHead&, int status)> on_answered;
};

class HttpServer {
 public:
  virtual ~HttpServer() = default;
  // Binds host:port, port 0 taking any free port: the bound port, or -1 with errno as the system
  // left it.
  virtual int bind(const std::string& host, int port) = 0;
  // The length of the bound socket's queue of connections not yet accepted; false (errno set)
  // when the system refuses it.
  virtual bool set_listen_queue(int length) = 0;
  // Serves on the bound socket until stop; false when it ended for any other reason.
  virtual bool listen() = 0;
  // Accepting: a stop asked before is not seen by listen.
  virtual bool running() const = 0;
  // Safe from another thread; listen returns once the requests in progress are answered.
  virtual void stop() = 0;
};

// Opens the module once for the process: the one already loaded (a test links it) or the one
// installed beside the running program. The error names the module's file and says why it could
// not be used; every later call returns the same.
std::expected<void, std::string> load_http_module();
// A server from the module, which the call opens if nothing has yet.
std::expected<std::unique_ptr<HttpServer>, std::string> new_http_server(
    const HttpServerSetup& setup);

}  // namespace varn::net

// The module's one entry point, by its unmangled name: a server made from the setup, which it
// copies. Only the module defines it; varn reaches it through the loader above, so a direct call
// would not link.
extern "C" varn::net::HttpServer* varn_http_server_new(const varn::net::HttpServerSetup& setup);
