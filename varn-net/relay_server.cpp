#include "varn-net/relay_server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <malloc.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

#include "varn-codec/invariant.hpp"
#include "varn-codec/text_cage.hpp"
#include "varn-net/grant_routes.hpp"
#include "varn-net/host_kind.hpp"
#include "varn-net/http_server.hpp"
#include "varn-net/relay_store.hpp"
#include "varn-net/routes.hpp"
#include "varn-net/sync_routes.hpp"
#include "varn-net/timing.hpp"
#include "varn-net/wire_zstd.hpp"

namespace varn::net {

namespace {

// The routes this relay answers: the sync routes and the grant mailbox's.
bool mounted(Route route) {
  return relay_serves(route);
}

RelayAnswer dispatch(Route route, RelayState& state, codec::ByteView body) {
  switch (route) {
    case Route::kStow:
      return handle_stow(state, body);
    case Route::kNegotiate:
      return handle_negotiate(state, body);
    case Route::kOffer:
      return handle_offer(state, body);
    case Route::kFetch:
      return handle_fetch(state, body);
    case Route::kWants:
      return handle_wants(state, body);
    case Route::kHaves:
      return handle_haves(state, body);
    case Route::kGrant:
      return handle_grant(state, body);
    case Route::kPullGrants:
      return handle_pull_grants(state, body);
    case Route::kGrantsPeek:
      return handle_grants_peek(state, body);
    case Route::kGrantsAck:
      return handle_grants_ack(state, body);
    default:
      break;
  }
  return handle_info(state);
}

RoutedAnswer closing(int status, std::string_view text) {
  return {{status, std::string(kRelayErrorContentType), std::string(text)}, {}, true};
}

// A request framed with neither a length nor chunks carries no body. The coding's name is read
// as the HTTP library reads it, whatever its case: the relay and the library must agree on where
// the body ends, or its bytes are taken for a next request.
bool request_framed(bool has_length, std::string_view transfer_encoding) {
  constexpr std::string_view kChunked = "chunked";
  if (has_length) return true;
  if (transfer_encoding.size() != kChunked.size()) return false;
  for (std::size_t i = 0; i < kChunked.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(transfer_encoding[i])) != kChunked[i]) return false;
  return true;
}

void write_whole(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// A body the asker takes as zstd: a 2xx answer of bytes (a bundle or an address list). JSON and
// text answers are a few hundred bytes, and are the ones the HTTP library itself may compress.
bool compressible(const RelayAnswer& answer) {
  return answer.status >= 200 && answer.status <= 299 && answer.content_type == kBytesContentType &&
         (answer.stream || !answer.body.empty());
}

// The relay's answer as the HTTP module sends it. Every answer says the relay takes zstd request
// bodies; one whose asker named zstd goes compressed when the relay's zstd budget has room.
void answer(HttpAnswer& out, RoutedAnswer&& routed, bool zstd) {
  const bool compress = zstd && compressible(routed.answer);
  out.status = routed.answer.status;
  out.content_type = std::move(routed.answer.content_type);
  if (!routed.allow.empty()) out.headers.emplace_back("Allow", routed.allow);
  if (routed.close) out.headers.emplace_back("Connection", "close");
  out.headers.emplace_back("Accept-Encoding", std::string(kZstdCoding));
  std::shared_ptr<const BundleStream> stream = std::move(routed.answer.stream);
  if (stream) {
    std::optional<AnswerZstdRoom> room;
    if (compress) {
      room = reserve_answer_zstd(
          std::min(stream->size_hint(), std::uint64_t{1} << kStreamZstdWindowLog));
      if (!room->share.held()) room.reset();
    }
    if (!room) {
      out.stream = [stream](const HttpAnswerWrite& write) {
        return stream->write([&](codec::ByteView piece) {
          return write(reinterpret_cast<const char*>(piece.data()), piece.size());
        });
      };
      return;
    }
    out.headers.emplace_back("Content-Encoding", std::string(kZstdCoding));
    auto held = std::make_shared<AnswerZstdRoom>(std::move(*room));
    out.stream = [stream, held](const HttpAnswerWrite& write) {
      ZstdEncoder encoder(held->window_log, kAnswerZstdLevel, std::nullopt);
      const ZstdSink send = [&](codec::ByteView piece) {
        return write(reinterpret_cast<const char*>(piece.data()), piece.size());
      };
      return encoder.valid() &&
             stream->write([&](codec::ByteView piece) { return encoder.write(piece, send); }) &&
             encoder.finish(send);
    };
    return;
  }
  out.body = std::move(routed.answer.body);
  if (!compress) return;
  AnswerZstdRoom room = reserve_answer_zstd(out.body.size());
  if (!room.share.held()) return;
  std::string packed;
  const ZstdSink keep = [&](codec::ByteView piece) {
    packed.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return true;
  };
  ZstdEncoder encoder(room.window_log, kAnswerZstdLevel, out.body.size());
  if (!encoder.valid() || !encoder.write(codec::as_bytes(out.body), keep) ||
      !encoder.finish(keep)) {
    invariant_broken("zstd compresses an answer in memory");
  }
  // A body that does not shrink (a list of random addresses) goes as it is.
  if (packed.size() >= out.body.size()) return;
  out.body = std::move(packed);
  out.headers.emplace_back("Content-Encoding", std::string(kZstdCoding));
}

// "host:port" with the port as digits; an IPv6 host may come in brackets.
struct HostPort {
  std::string host;
  int port = 0;
};

std::optional<HostPort> split_addr(std::string_view addr) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  const std::string_view port = addr.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != port.npos)
    return std::nullopt;
  const int number = std::stoi(std::string(port));
  if (number > 65535) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  return HostPort{std::string(host), number};
}

// The address the socket is bound to, as the system writes it: a host name shows what it
// resolved to, and an IPv6 address comes in brackets.
std::string bound_address(const HostPort& where, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  std::string host = where.host;
  bool v6 = host.find(':') != std::string::npos;
  if (getaddrinfo(where.host.c_str(), nullptr, &hints, &found) == 0 && found != nullptr) {
    char text[INET6_ADDRSTRLEN] = {};
    if (found->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text,
                sizeof text);
      host = text;
      v6 = false;
    } else if (found->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr, text,
                sizeof text);
      host = text;
      v6 = true;
    }
    freeaddrinfo(found);
  }
  return v6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

// When the request reached this worker, for the answered line of the same request.
struct Receipt {
  const void* request = nullptr;
  TimingClock::time_point at;
  std::uint64_t ms = 0;
};
thread_local Receipt t_receipt;

void mount_routes(HttpServerSetup& setup, const std::shared_ptr<RelayState>& state) {
  for (const Route route : all_routes()) {
    if (!mounted(route)) continue;
    HttpRoute mount;
    mount.path = std::string(route_path(route));
    mount.method = std::string(http_method_word(route_method(route)));
    if (route_method(route) == HttpMethod::kGet) {
      mount.handle = [state, route](const HttpRequestHead& req, const HttpBodyReader&,
                                    HttpAnswer& res) {
        answer(res, answer_routed(route, *state, RelayBodyReader{}, true),
               accepts_zstd(req.accept_encoding));
      };
      setup.routes.push_back(std::move(mount));
      continue;
    }
    // A reader of its own: the library's buffered POST lets a chunked body past the limit and
    // refuses a form-labelled body over 8 KiB, while the relay counts every body's bytes alike.
    mount.handle = [state, route](const HttpRequestHead& req, const HttpBodyReader& reader,
                                  HttpAnswer& res) {
      const bool zstd_answer = accepts_zstd(req.accept_encoding);
      RelayBodyReader body;
      if (auto declared = declared_body_length(req.content_length)) body.expect(*declared);
      const bool framed = request_framed(req.content_length.has_value(), req.transfer_encoding);
      if (framed && content_coding(req.content_encoding) == kZstdCoding) {
        // The limit counts the body as decoded: a small body that decodes past it is refused
        // like a large one, and decoding stops there.
        const ZstdBudgetShare share = reserve_request_zstd();
        ZstdDecoder decoder(kRequestZstdWindowLog);
        std::string damage;
        const bool read = reader([&](const char* data, std::size_t length) {
          auto fed =
              decoder.feed(codec::as_bytes(std::string_view(data, length)),
                           [&](codec::ByteView piece) { return body.take(codec::as_text(piece)); });
          if (!fed && !fed.error().empty()) damage = fed.error();
          return fed.has_value();
        });
        if (read && (!decoder.started() || !decoder.at_frame_end()))
          damage = decoder.started() ? "it ends inside a frame" : "it is empty";
        if (!damage.empty() && !body.too_large()) {
          answer(res,
                 closing(400, fmt::format("http: the request body is labelled zstd and does not "
                                          "decode: {}",
                                          damage)),
                 zstd_answer);
          return;
        }
        answer(res, answer_routed(route, *state, body, read), zstd_answer);
        return;
      }
      const bool read = !framed || reader([&](const char* data, std::size_t length) {
        return body.take(std::string_view(data, length));
      });
      answer(res, answer_routed(route, *state, body, read), zstd_answer);
    };
    setup.routes.push_back(std::move(mount));
  }
}

void set_router_answers(HttpServerSetup& setup) {
  setup.on_error = [](const HttpRequestHead& req, HttpAnswer& res) {
    if (res.status == 404) {
      // The library answers a mounted path asked with another method as not found.
      auto routed = relay_route(req.method, req.path);
      if (!routed && routed.error().answer.status == 405) {
        res.status = 405;
        res.headers.emplace_back("Allow", routed.error().allow);
      } else if (res.body.empty()) {
        res.body = std::string(kNoRouteText);
        res.content_type = std::string(kRelayErrorContentType);
      }
    }
    if (res.status == 413 && res.body.empty()) {
      res.body = std::string(kBodyLimitText);
      res.content_type = std::string(kRelayErrorContentType);
    }
  };
}

// A body the library would read whole before answering: one no route's reader takes.
bool carries_body(const HttpRequestHead& req) {
  return request_framed(req.content_length.has_value() && *req.content_length != "0",
                        req.transfer_encoding);
}

// The router's refusal of a request with a body no route's reader takes, before the body is read.
// The library would read such a body whole, a chunked one without any limit, only to answer 404
// or 405; it is answered at once instead, the body left unread and the connection closed.
// A GET with a body is answered the same way: the library would read that body whole too, and
// /info never reads one.
void add_first_look(HttpServerSetup& setup, const std::shared_ptr<RelayState>& state) {
  setup.first_look = [state](const HttpRequestHead& req, HttpAnswer& res) {
    const bool zstd = accepts_zstd(req.accept_encoding);
    if (req.length_malformed) {
      answer(res, closing(400, "http: the request's Content-Length is not one decimal number"),
             zstd);
      return true;
    }
    if (!carries_body(req)) return false;
    auto routed = relay_route(req.method, req.path);
    if (routed && route_method(*routed) == HttpMethod::kGet) {
      RoutedAnswer at_once = answer_routed(*routed, *state, RelayBodyReader{}, true);
      at_once.close = true;
      answer(res, std::move(at_once), zstd);
      return true;
    }
    if (routed) {
      // A coding the relay cannot read is refused before any of the body is: read as it is, its
      // bytes would be taken for a payload they are not.
      const std::string coding = content_coding(req.content_encoding);
      if (!coding.empty() && coding != "identity" && coding != kZstdCoding) {
        answer(res,
               closing(415, fmt::format("http: this relay reads a request body sent as it is or "
                                        "as zstd, not as \"{}\"",
                                        codec::cage_control_chars(coding))),
               zstd);
        return true;
      }
      // A body declared past the limit would be refused once the limit is read: it is refused
      // before any of it is, so a refused body never takes the relay's memory.
      const std::optional<std::uint64_t> declared = declared_body_length(req.content_length);
      if (!declared || *declared <= kRelayBodyLimit) return false;
      answer(res, closing(413, kBodyLimitText), zstd);
      return true;
    }
    RoutedAnswer refusal = std::move(routed.error());
    refusal.close = true;
    answer(res, std::move(refusal), zstd);
    return true;
  };
}

void add_request_log(HttpServerSetup& setup, const std::shared_ptr<const std::string>& label) {
  setup.on_received = [label](const HttpRequestHead& req) {
    const TimingClock::time_point now = TimingClock::now();
    t_receipt = {req.id, now, timing_offset_ms(now)};
    write_whole(
        stderr,
        relay_received_line(HostKind::kRelay, *label, req.method, req.target, t_receipt.ms) + "\n");
  };
  setup.on_answered = [label](const HttpRequestHead& req, int status) {
    if (t_receipt.request != req.id) {
      // Refused before routing: received and answered at once.
      const TimingClock::time_point now = TimingClock::now();
      t_receipt = {req.id, now, timing_offset_ms(now)};
      write_whole(stderr, relay_received_line(HostKind::kRelay, *label, req.method, req.target,
                                              t_receipt.ms) +
                              "\n");
    }
    write_whole(stderr,
                relay_answered_line(HostKind::kRelay, *label, req.method, req.target, status,
                                    TimingClock::now() - t_receipt.at, t_receipt.ms) +
                    "\n");
    t_receipt = {};
  };
}

NetResult<void> run_relay(const ServeOptions& options, std::future<void>* shutdown) {
  // An installation without the HTTP module refuses before the relay's directory is made.
  if (auto loaded = load_http_module(); !loaded)
    return std::unexpected(NetError::io(std::move(loaded.error())));
  auto store = open_relay_store(options.dir);
  if (!store) return std::unexpected(std::move(store.error()));
  store->install_push_allowlist(options.lists.push);
  if (options.lists.open()) write_whole(stderr, open_relay_warning(options.addr));
  const bool timing = net_timing_enabled();
  if (timing) timing_base_instant();
  // Bodies, answers and bundles of megabytes come and go with their requests on any of the
  // workers. Left to its own rule, the allocator raises its threshold for mapping a block of its
  // own each time such a block is freed, and from then on serves blocks up to 32 MiB from the
  // worker's arena, where what is freed stays with the process: a relay under load kept gigabytes
  // it no longer used. With the threshold fixed, every large block is mapped for itself and given
  // back to the system when its request lets it go.
  mallopt(M_MMAP_THRESHOLD, kRelayMappedBlock);

  auto state =
      std::make_shared<RelayState>(RelayState{std::move(*store), options.lists, options.version});
  HttpServerSetup setup;
  setup.workers = kRelayWorkers;
  // SO_REUSEADDR alone: the library's default adds SO_REUSEPORT, which lets a second relay bind
  // the same port silently and take a share of the connections.
  setup.socket_options = [](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  };
  setup.read_timeout_seconds = 30;
  mount_routes(setup, state);
  set_router_answers(setup);
  add_first_look(setup, state);
  // The log names the bound address, known once the socket is bound and before any request.
  auto label = std::make_shared<std::string>();
  if (timing) add_request_log(setup, label);
  const std::optional<HostPort> where = split_addr(options.addr);
  if (!where)
    return std::unexpected(
        NetError::io(fmt::format("bind {}: invalid socket address", options.addr)));
  auto made = new_http_server(setup);
  if (!made) return std::unexpected(NetError::io(std::move(made.error())));
  HttpServer& server = **made;

  errno = 0;
  const int port = server.bind(where->host, where->port);
  if (port < 0) {
    const int error = errno;
    // A host the resolver cannot find leaves errno alone: ask the resolver for its reason.
    std::string reason =
        error != 0 ? std::string(std::strerror(error)) : std::string("cannot bind");
    if (error == 0) {
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_PASSIVE;
      addrinfo* found = nullptr;
      const int resolved = getaddrinfo(where->host.c_str(), nullptr, &hints, &found);
      if (resolved != 0) reason = gai_strerror(resolved);
      if (found != nullptr) freeaddrinfo(found);
    }
    return std::unexpected(NetError::io(fmt::format("bind {}: {}", options.addr, reason)));
  }
  // The library listens with a queue of 5 connections not yet accepted: a burst of clients past
  // that (the relay serves kRelayWorkers at once) finds its connections dropped and retried, or
  // reset.
  if (!server.set_listen_queue(SOMAXCONN)) {
    return std::unexpected(
        NetError::io(fmt::format("listen {}: {}", options.addr, std::strerror(errno))));
  }
  const std::string local = bound_address(*where, port);
  *label = local;

  write_whole(stdout, fmt::format("varn relay listening on {}\n", local));
  if (options.on_listening) options.on_listening(local);

  std::atomic<bool> ended{false};
  std::thread watcher;
  if (shutdown != nullptr) {
    watcher = std::thread([&] {
      while (!ended.load() &&
             shutdown->wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      }
      // The library drops a stop that comes before it has begun accepting, and the relay would
      // then serve on with nobody left to stop it: the stop waits for the accepting loop.
      while (!ended.load() && !server.running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!ended.load()) server.stop();
    });
  }
  const bool served = server.listen();
  ended.store(true);
  if (watcher.joinable()) watcher.join();
  if (!served && shutdown == nullptr)
    return std::unexpected(NetError::http("the server stopped accepting connections"));
  return {};
}

}  // namespace

std::expected<Route, RoutedAnswer> relay_route(std::string_view method, std::string_view path) {
  const std::optional<Route> route = route_for_path(path);
  if (!route || !mounted(*route)) {
    return std::unexpected(RoutedAnswer{
        {404, std::string(kRelayErrorContentType), std::string(kNoRouteText)}, {}, false});
  }
  const std::string_view own = http_method_word(route_method(*route));
  if (method == own || (method == "HEAD" && route_method(*route) == HttpMethod::kGet))
    return *route;
  return std::unexpected(RoutedAnswer{{405, {}, {}}, std::string(own), false});
}

std::optional<std::uint64_t> declared_body_length(
    const std::optional<std::string>& content_length) {
  if (!content_length || content_length->empty()) return std::nullopt;
  const std::string& text = *content_length;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  if (error != std::errc()) return std::nullopt;
  return value;
}

void RelayBodyReader::expect(std::uint64_t declared) {
  if (declared <= kRelayBodyLimit && declared > body_.capacity())
    body_.reserve(static_cast<std::size_t>(declared));
}

bool RelayBodyReader::take(std::string_view piece) {
  if (too_large_ || body_.size() + piece.size() > kRelayBodyLimit) {
    too_large_ = true;
    return false;
  }
  body_.append(piece);
  return true;
}

RoutedAnswer answer_routed(Route route, RelayState& state, const RelayBodyReader& body,
                           bool read_whole) {
  if (route_method(route) == HttpMethod::kGet) return {handle_info(state), {}, false};
  if (body.too_large()) return closing(413, kBodyLimitText);
  if (!read_whole) return closing(400, "Failed to read the request body");
  return {dispatch(route, state, codec::as_bytes(body.body())), {}, false};
}

RoutedAnswer answer_relay_request(RelayState& state, std::string_view method, std::string_view path,
                                  bool framed, std::span<const std::string_view> pieces) {
  auto route = relay_route(method, path);
  if (!route) return route.error();
  RelayBodyReader body;
  bool read = true;
  if (framed && route_method(*route) == HttpMethod::kPost) {
    for (const std::string_view piece : pieces) {
      if (!body.take(piece)) {
        read = false;
        break;
      }
    }
  }
  RoutedAnswer routed = answer_routed(*route, state, body, read);
  routed.answer = gathered(std::move(routed.answer));
  return routed;
}

std::string serve_banner(std::string_view typed_dir, std::string_view typed_addr,
                         const Allowlists& lists) {
  // Both are typed by whoever starts the relay, and may hold bytes that steer a terminal.
  const std::string dir = codec::cage_control_chars(typed_dir);
  const std::string addr = codec::cage_control_chars(typed_addr);
  std::string out;
  if (lists.open()) {
    out += fmt::format(
        "starting open varn relay (dir = {}, addr = {}) — any signed push accepted, and anyone "
        "who can reach it reads what it holds\n",
        dir, addr);
  } else {
    out += fmt::format(
        "starting varn relay (dir = {}, addr = {}) — {} key(s) allowed to push and to read\n", dir,
        addr, lists.push.size());
  }
  if (lists.grant) {
    out += fmt::format("  grants: {} key(s), separate from the push list\n", lists.grant->size());
  } else if (lists.open()) {
    out += "  grants: open — any validly signed deposit accepted\n";
  } else {
    out +=
        fmt::format("  grants: the same {} key(s) (no --allow-grant given)\n", lists.push.size());
  }
  out +=
      "  a relay stores and forwards ciphertext — it can never read restricted or embargoed "
      "content\n"
      "  it CAN read internal content: those keys ride along so peers pulling from here get "
      "readable files (ADR 0011)\n"
      "  plain HTTP: a relay reachable beyond loopback belongs behind a TLS-terminating proxy "
      "(signed requests carry no route, host or time)\n";
  return out;
}

std::string open_relay_warning(std::string_view addr) {
  return fmt::format(
      "warning: open relay — no --allow list, so any validly signed push is accepted.\n"
      "warning: and its reads are open: anyone who can reach {} can clone everything it holds, "
      "Internal content included, because a relay carries the key for every Internal object (ADR "
      "0011). Pass --allow <pubkey> to admit only listed keys, to read as well as to push "
      "(#2389).\n"
      "warning: there is no storage ceiling by design; the store grows until the disk does not.\n",
      addr);
}

NetResult<void> serve_relay(const ServeOptions& options) {
  return run_relay(options, nullptr);
}

NetResult<void> serve_relay_thread(const ServeOptions& options, std::future<void> shutdown) {
  return run_relay(options, &shutdown);
}

}  // namespace varn::net
