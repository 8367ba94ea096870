// The relay's HTTP server over cpp-httplib, built as a module that `varn serve` opens (see
// varn-net/http_server.hpp). It holds no rule of the relay's: each hook is the relay's own.

#include <httplib.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "varn-net/http_server.hpp"

namespace varn::net {

namespace {

HttpRequestHead head_of(const httplib::Request& req) {
  HttpRequestHead head;
  head.id = &req;
  head.method = req.method;
  head.path = req.path;
  head.target = req.target;
  if (req.has_header("Content-Length")) {
    head.content_length = req.get_header_value("Content-Length");
    const std::string& length = *head.content_length;
    head.length_malformed =
        length.empty() || length.find_first_not_of("0123456789") != std::string::npos;
    const std::size_t count = req.get_header_value_count("Content-Length");
    for (std::size_t i = 1; i < count; ++i)
      if (req.get_header_value("Content-Length", i) != length) head.length_malformed = true;
  }
  head.transfer_encoding = req.get_header_value("Transfer-Encoding");
  head.accept_encoding = req.get_header_value("Accept-Encoding");
  head.content_encoding = req.get_header_value("Content-Encoding");
  return head;
}

// The answer's body is moved, not copied: an answer may be tens of megabytes.
void put_answer(HttpAnswer&& answer, httplib::Response& res) {
  res.status = answer.status;
  res.headers.erase("Content-Type");
  for (const auto& [name, value] : answer.headers) res.set_header(name, value);
  if (answer.stream) {
    // Written on this worker as the library asks for it, straight to the socket.
    res.set_chunked_content_provider(
        answer.content_type,
        [stream = std::move(answer.stream)](std::size_t, httplib::DataSink& sink) {
          const bool whole = stream([&sink](const char* data, std::size_t length) {
            return sink.is_writable() && sink.write(data, length);
          });
          if (!whole) return false;
          sink.done();
          return true;
        });
    return;
  }
  res.body = std::move(answer.body);
  res.set_header("Content-Type", answer.content_type);
}

class HttplibServer final : public HttpServer {
 public:
  explicit HttplibServer(const HttpServerSetup& setup) : setup_(setup) {
    const unsigned workers = setup_.workers;
    server_.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    if (setup_.socket_options) server_.set_socket_options(setup_.socket_options);
    server_.set_read_timeout(setup_.read_timeout_seconds, 0);
    // An answer goes out as two writes, its head then its body. Held back until the head is
    // acknowledged, the body waits out the client's delayed acknowledgement (about 40 ms) on
    // every request after the first on a kept connection.
    server_.set_tcp_nodelay(true);
    for (const HttpRoute& route : setup_.routes) mount(route);
    if (setup_.on_error) {
      server_.set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
        HttpAnswer answer;
        answer.status = res.status;
        answer.body = res.body;
        answer.content_type = res.get_header_value("Content-Type");
        const std::string body = answer.body;
        const std::string type = answer.content_type;
        setup_.on_error(head_of(req), answer);
        res.status = answer.status;
        if (answer.body != body || answer.content_type != type)
          res.set_content(answer.body, answer.content_type);
        for (const auto& [name, value] : answer.headers) res.set_header(name, value);
      });
    }
    if (setup_.on_received || setup_.first_look) {
      server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        const HttpRequestHead head = head_of(req);
        if (setup_.on_received) setup_.on_received(head);
        HttpAnswer answer;
        if (!setup_.first_look || !setup_.first_look(head, answer))
          return httplib::Server::HandlerResponse::Unhandled;
        put_answer(std::move(answer), res);
        return httplib::Server::HandlerResponse::Handled;
      });
    }
    if (setup_.on_answered) {
      server_.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        setup_.on_answered(head_of(req), res.status);
      });
    }
  }

  int bind(const std::string& host, int port) override {
    if (port == 0) {
      const int any = server_.bind_to_any_port(host);
      return any > 0 ? any : -1;
    }
    return server_.bind_to_port(host, port) ? port : -1;
  }

  bool set_listen_queue(int length) override { return server_.set_listen_queue(length); }

  bool listen() override { return server_.listen_after_bind(); }

  bool running() const override { return server_.is_running(); }

  void stop() override { server_.stop(); }

 private:
  void mount(const HttpRoute& route) {
    const HttpRoute* mounted = &route;
    if (route.method == "GET") {
      server_.Get(route.path, [mounted](const httplib::Request& req, httplib::Response& res) {
        HttpAnswer answer;
        mounted->handle(
            head_of(req), [](const HttpBodySink&) { return true; }, answer);
        put_answer(std::move(answer), res);
      });
      return;
    }
    // The library's streaming form of a POST: its buffered one lets a chunked body past a length
    // limit and refuses a form-labelled body over 8 KiB, and the relay counts every body alike.
    server_.Post(route.path, [mounted](const httplib::Request& req, httplib::Response& res,
                                       const httplib::ContentReader& reader) {
      HttpAnswer answer;
      const HttpBodyReader read_body = [&reader](const HttpBodySink& sink) {
        return reader([&sink](const char* data, std::size_t length) { return sink(data, length); });
      };
      mounted->handle(head_of(req), read_body, answer);
      put_answer(std::move(answer), res);
    });
  }

  // The setup's routes are held here, and the library's handlers point into them.
  // The listening socket is the library's own, reached through its subclass.
  class Server : public httplib::Server {
   public:
    bool set_listen_queue(int length) { return ::listen(svr_sock_, length) == 0; }
  };

  const HttpServerSetup setup_;
  Server server_;
};

}  // namespace

}  // namespace varn::net

extern "C" __attribute__((visibility("default"))) varn::net::HttpServer* varn_http_server_new(
    const varn::net::HttpServerSetup& setup) {
  return new varn::net::HttplibServer(setup);
}
