// The forge double over cpp-httplib: every request goes to ForgeDouble::answer once its body is
// read, POST bodies through the library's content reader so that the 64 MiB limit holds for a
// chunked body as for one with a length.

#include <httplib.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdio>
#include <cstring>

#include "tests/forge_double/forge_double.hpp"
#include "varn-net/relay_server.hpp"

namespace varn::forge_double {

namespace {

// Requests served at once.
constexpr int kWorkers = 16;

std::multimap<std::string, std::string> query_of(const httplib::Request& req) {
  std::multimap<std::string, std::string> query;
  for (const auto& [name, value] : req.params) query.emplace(name, value);
  return query;
}

void put(httplib::Response& res, const DoubleAnswer& answer) {
  res.status = answer.reply.status;
  if (!answer.drop) {
    res.set_content(answer.reply.body, answer.reply.type);
    return;
  }
  // The head and half of the body go out, then the connection ends: an answer lost on the way,
  // after the double acted on the request.
  auto body = std::make_shared<std::string>(answer.reply.body);
  res.set_content_provider(body->size() + 1, answer.reply.type,
                           [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                             if (offset == 0 && !body->empty())
                               sink.write(body->data(), body->size() / 2);
                             return false;
                           });
}

bool framed(const httplib::Request& req) {
  if (req.has_header("Content-Length")) return true;
  std::string coding = req.get_header_value("Transfer-Encoding");
  for (char& c : coding) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return coding == "chunked";
}

std::optional<std::pair<std::string, int>> split_addr(const std::string& addr) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  const std::string port = addr.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const int number = std::stoi(port);
  if (number > 65535) return std::nullopt;
  return std::pair{addr.substr(0, colon), number};
}

}  // namespace

std::expected<void, std::string> serve_double(ForgeDouble& forge) {
  const auto where = split_addr(forge.options().addr);
  if (!where) return std::unexpected("--addr takes host:port, not '" + forge.options().addr + "'");
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  server.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_read_timeout(30, 0);
  server.set_tcp_nodelay(true);
  server.Get(R"(/.*)", [&forge](const httplib::Request& req, httplib::Response& res) {
    put(res, forge.answer(req.method, req.path, query_of(req), {}));
  });
  server.Post(R"(/.*)", [&forge](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
    if (!forge.routed("POST", req.path)) {
      // Not read: the connection ends with the answer.
      res.status = 404;
      res.set_header("Connection", "close");
      return;
    }
    net::RelayBodyReader body;
    // A declared length past the limit is refused before a byte of the body is read.
    const std::string length = req.get_header_value("Content-Length");
    std::uint64_t declared = 0;
    const auto [end, error] =
        std::from_chars(length.data(), length.data() + length.size(), declared);
    if (error == std::errc::result_out_of_range ||
        (error == std::errc() && declared > net::kRelayBodyLimit)) {
      res.status = 413;
      res.set_content(std::string(net::kBodyLimitText), "text/plain; charset=utf-8");
      res.set_header("Connection", "close");
      return;
    }
    const bool whole = !framed(req) || reader([&](const char* data, std::size_t length) {
      return body.take(std::string_view(data, length));
    });
    if (body.too_large()) {
      res.status = 413;
      res.set_content(std::string(net::kBodyLimitText), "text/plain; charset=utf-8");
      res.set_header("Connection", "close");
      return;
    }
    if (!whole) {
      res.status = 400;
      res.set_content("Failed to read the request body", "text/plain; charset=utf-8");
      res.set_header("Connection", "close");
      return;
    }
    put(res, forge.answer("POST", req.path, query_of(req), body.body()));
  });
  const int port = where->second == 0
                       ? server.bind_to_any_port(where->first)
                       : (server.bind_to_port(where->first, where->second) ? where->second : -1);
  if (port <= 0)
    return std::unexpected("bind " + forge.options().addr + ": " + std::strerror(errno));
  const std::string line = listening_line(where->first, port);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  if (!server.listen_after_bind()) return std::unexpected(std::string("the server stopped"));
  return {};
}

}  // namespace varn::forge_double
