/*
 * Turns a request, already split into method, path, query and body, into a reply from a forge that
 * tests can steer. ForgeDouble::answer checks the path with routed, then sends it one of three
 * ways: control commands change what later requests get, runner routes go to the runner book, and
 * namespace routes go through forge_target to a ForgeRepo opened on first use. Runner and
 * namespace bodies are written to disk before anything else can answer them. One mutex guards the
 * repo map, posture, pending faults, raw answers and request counter; it is held for short steps
 * and released before a repo handles the request.
 */
#include "tests/forge_double/forge_double.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>

#include "varn-codec/crypto.hpp"
#include "varn-core/clock.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-net/info_answer.hpp"
#include "varn-net/relay_records.hpp"

namespace varn::forge_double {

namespace fs = std::filesystem;

namespace {

// The highest route id a forge answers: the runner routes after it go to another host.
constexpr std::uint8_t kLastForgeRoute = 22;

// Tested before the route tables, so a path under this prefix is a control command whatever the
// tables hold; what follows the prefix is the command's name.
constexpr std::string_view kControlPrefix = "/_double/";

// Accepts the text only if all of it is digits that fit 32 bits. from_chars stops at the first
// other character, so "12x" parses as 12 but leaves end short of the text and is refused, as are
// "-1" and "4294967296". Leading zeros pass: "007" gives 7.
std::optional<std::uint32_t> decimal_u32(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A name present without a value gives an empty string, not none, so callers that need text test
// for both. If a name is repeated, one of its values is returned, and multimap::find does not
// promise which.
std::optional<std::string> query_value(const std::multimap<std::string, std::string>& query,
                                       const std::string& name) {
  auto found = query.find(name);
  if (found == query.end()) return std::nullopt;
  return found->second;
}

// Reads a fixed-size value from exactly two hex digits per byte, so a 32-byte key needs 64 digits.
// The length is checked first, which means from_span gets a span of the size it needs.
template <class Fixed>
std::optional<Fixed> fixed_from_hex(std::string_view text) {
  if (text.size() != 2 * Fixed::kSize) return std::nullopt;
  auto bytes = codec::hex_decode(text);
  if (!bytes) return std::nullopt;
  return Fixed::from_span(*bytes);
}

// "{route path} {status}" or "{route path} drop": the fault to take, or why it is not one.
std::expected<std::pair<std::string, std::string>, std::string> parse_fault(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // Splits at the first space: "/ref 503" gives the path "/ref" and the word "503". A second space
  // would stay in the word and make it fail the status check.
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos)
    return std::unexpected(std::string("a fault reads \"{route path} {status}\""));
  const std::string_view path = text.substr(0, space);
  const std::string_view what = text.substr(space + 1);
  const std::optional<net::Route> route = net::route_for_path(path);
  // A made-up namespace "x" is put before the path so that forge_target itself decides whether the
  // route is served. Runner routes and the excluded relay routes are known to route_for_path but
  // fail here, so no fault can be stored that no request would take.
  const std::optional<ForgeTarget> served = forge_target(fmt::format("/k/x{}", path));
  if (!route || !served || served->route != *route)
    return std::unexpected(fmt::format("{} is not a route this forge double serves", path));
  if (what != "drop") {
    const std::optional<std::uint32_t> status = decimal_u32(what);
    // The length test refuses "0503", which decimal_u32 would read as 503.
    if (!status || *status < 100 || *status > 599 || what.size() != 3)
      return std::unexpected(
          std::string("a fault's status is three digits from 100 to 599, or "
                      "\"drop\""));
  }
  // The status stays text because "drop" shares the same slot; ForgeDouble::answer tells them
  // apart and parses the number again.
  return std::pair{std::string(path), std::string(what)};
}

}  // namespace

std::expected<DoubleOptions, std::string> parse_double_flags(std::span<const std::string> words) {
  DoubleOptions options;
  bool have_dir = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // Moves i onto the flag's value, so the loop's own increment then steps past it. The word
    // after a flag is taken as it stands, even if it looks like a flag. When a flag is repeated,
    // the last value wins.
    const auto value = [&]() -> std::expected<std::string, std::string> {
      if (i + 1 >= words.size()) return std::unexpected(word + " takes a value");
      return words[++i];
    };
    if (word == "--dir") {
      auto dir = value();
      if (!dir) return std::unexpected(dir.error());
      if (dir->empty()) return std::unexpected(std::string("--dir takes a directory"));
      options.dir = *dir;
      have_dir = true;
    } else if (word == "--addr") {
      auto addr = value();
      if (!addr) return std::unexpected(addr.error());
      options.addr = *addr;
    } else if (word == "--retention-days") {
      auto days = value();
      if (!days) return std::unexpected(days.error());
      const std::optional<std::uint32_t> number = decimal_u32(*days);
      if (!number)
        return std::unexpected("--retention-days takes a number of days, not '" + *days + "'");
      options.retention_days = *number;
    } else if (word == "--grant-batch") {
      options.grant_batch = true;
    } else if (word == "--standing-supersede") {
      options.standing_supersede = true;
    } else if (word == "--not-forge") {
      options.not_forge = true;
    } else {
      return std::unexpected("unknown argument '" + word + "'");
    }
  }
  if (!have_dir) return std::unexpected(std::string("--dir <directory> is required"));
  return options;
}

std::optional<ForgeTarget> forge_target(std::string_view path) {
  if (!path.starts_with("/k/")) return std::nullopt;
  // A relay's negotiation and head list: a forge answers /ref and the signed /offer instead.
  const auto served = [](net::Route route) {
    // The id limit cuts off the runner routes.
    return net::route_id(route) <= kLastForgeRoute && route != net::Route::kNegotiate &&
           route != net::Route::kHaves;
  };
  const std::string_view rest = path.substr(3);
  std::optional<ForgeTarget> best;
  std::size_t best_length = 0;
  // Every served route is tried and the longest matching ending is kept, because one route path
  // may be the ending of another: with "/b" and "/a/b", "x/a/b" must give the namespace "x", not
  // "x/a". The size test also demands at least one character before the route path, which is what
  // keeps the namespace from being empty.
  for (const net::Route route : net::all_routes()) {
    if (!served(route)) continue;
    const std::string_view own = net::route_path(route);
    if (rest.size() <= own.size() || !rest.ends_with(own) || own.size() <= best_length) continue;
    // For "/k/abc/ref", rest is "abc/ref" and the namespace is "abc". Slashes inside the namespace
    // are kept.
    best = ForgeTarget{route, std::string(rest.substr(0, rest.size() - own.size()))};
    best_length = own.size();
  }
  return best;
}

std::optional<codec::PublicKey> namespace_owner(std::string_view ns) {
  // Without a slash, find returns npos and the whole namespace is read as the key.
  return fixed_from_hex<codec::PublicKey>(ns.substr(0, ns.find('/')));
}

std::expected<std::unique_ptr<ForgeDouble>, std::string> ForgeDouble::open(DoubleOptions options) {
  std::error_code error;
  // The directory has to exist before the lock in it can be taken.
  fs::create_directories(options.dir, error);
  if (error) return std::unexpected(options.dir.string() + ": " + error.message());
  auto lock = net::RelayDirLock::try_take(options.dir);
  if (!lock) return std::unexpected(net::net_error_display(lock.error()));
  // Two layers of result: an error means the lock could not be tried, while an empty value means
  // another holder has it.
  if (!*lock) {
    return std::unexpected(options.dir.string() +
                           " is already served by another forge double — one per directory; "
                           "stop that one first");
  }
  // The constructor is private, so make_unique cannot reach it. The lock moves into the object and
  // is held for as long as the object lives.
  return std::unique_ptr<ForgeDouble>(new ForgeDouble(std::move(options), std::move(**lock)));
}

bool ForgeDouble::routed(std::string_view method, std::string_view path) const {
  if (path.starts_with(kControlPrefix)) return method == "POST";
  // A runner route is settled here by its method alone and does not fall through to the namespace
  // routes. Answer tests in the same order, which is why it can rely on this result.
  if (const std::optional<net::Route> route = net::route_for_path(path);
      route && is_runner_route(*route))
    return method == "POST";
  const std::optional<ForgeTarget> target = forge_target(path);
  if (!target) return false;
  return method == net::http_method_word(net::route_method(target->route));
}

std::optional<std::string> ForgeDouble::take_fault(std::string_view route_path) {
  // Lookup and removal happen under one lock, so of two requests arriving together on a route only
  // one gets the fault.
  const std::lock_guard guard(mutex_);
  auto found = faults_.find(route_path);
  if (found == faults_.end()) return std::nullopt;
  std::string fault = std::move(found->second);
  faults_.erase(found);
  return fault;
}

std::optional<Reply> ForgeDouble::take_raw(std::string_view route_path) {
  const std::lock_guard guard(mutex_);
  auto found = raw_answers_.find(route_path);
  if (found == raw_answers_.end()) return std::nullopt;
  Reply reply = std::move(found->second);
  raw_answers_.erase(found);
  return reply;
}

std::optional<Reply> ForgeDouble::keep_body(net::Route route, std::string_view body) {
  std::uint64_t number = 0;
  {
    const std::lock_guard guard(mutex_);
    // Numbers start at 1 and follow the order in which requests take the lock. The lock is dropped
    // before the disk write, so a slow write holds up no other request, and files may appear out
    // of numeric order.
    number = ++received_;
  }
  // Drops the leading slash and flattens the rest into one file name: a third request, on "/ref",
  // is kept as "000003-ref". An empty result means the body was kept; a Reply is the 500 to send
  // instead.
  std::string name(net::route_path(route).substr(1));
  std::ranges::replace(name, '/', '_');
  const fs::path dir = options_.dir / "received";
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return text_reply(500, dir.string() + ": " + error.message());
  if (auto written = core::write_atomic(dir / fmt::format("{:06}-{}", number, name), body);
      !written)
    return text_reply(500, written.error().message());
  return std::nullopt;
}

std::expected<ForgeRepo*, Reply> ForgeDouble::repo(const std::string& ns) {
  const std::optional<codec::PublicKey> owner = namespace_owner(ns);
  if (!owner) {
    return std::unexpected(
        text_reply(404, "no repo here: a namespace begins with its owner's key in 64 hex digits"));
  }
  // Held through the opening as well, so two first requests for one namespace cannot both open its
  // directory. Callers must not hold mutex_, which is not recursive. The returned pointer stays
  // good after the lock is released, since the map owns each repo through a unique_ptr and entries
  // are not removed.
  const std::lock_guard guard(mutex_);
  auto found = repos_.find(ns);
  if (found != repos_.end()) return found->second.get();
  // The namespace is the caller's text: its directory is named by a digest of it, never by it.
  const fs::path dir =
      options_.dir / "k" / codec::hex_encode(codec::crypto::blake3(codec::as_bytes(ns)));
  auto opened = ForgeRepo::open(dir, ns, *owner, VARN_DOUBLE_VERSION, options_.standing_supersede);
  if (!opened) return std::unexpected(text_reply(500, net::net_error_display(opened.error())));
  ForgeRepo* repo = opened->get();
  repos_.emplace(ns, std::move(*opened));
  return repo;
}

Reply ForgeDouble::info() const {
  net::RelayInfo info = net::relay_info_answer({}, VARN_DOUBLE_VERSION);
  info.version = fmt::format("forge double {} (format v{}.{})", VARN_DOUBLE_VERSION,
                             net::kRelayFormatMajor, net::kRelayFormatMinor);
  // Changes only what the info answer claims; the namespace routes are served either way.
  info.forge = !options_.not_forge;
  info.backup_retention_days = options_.retention_days;
  info.grant_batch = options_.grant_batch;
  info.standing_supersede = options_.standing_supersede;
  // Every read of a forge is signed.
  info.authenticated_reads = true;
  return {200, std::string(net::kJsonContentType), net::write_relay_info(info)};
}

Reply ForgeDouble::dispatch(ForgeRepo& repo, net::Route route, codec::ByteView body) {
  // Copied once under the lock, so the whole request sees one posture even if a control call
  // changes it meanwhile, and the repo's work runs without mutex_ held.
  Posture posture;
  {
    const std::lock_guard guard(mutex_);
    posture = posture_;
  }
  switch (route) {
    case net::Route::kInfo:
      return info();
    case net::Route::kStow:
      return repo.stow(body);
    case net::Route::kOffer:
      return repo.offer(body);
    case net::Route::kFetch:
      return repo.fetch(body);
    case net::Route::kWants:
      return repo.wants(body);
    case net::Route::kRef:
      return repo.ref(body);
    case net::Route::kIngest:
      return repo.ingest(body);
    case net::Route::kGrant:
      return repo.grant(body);
    case net::Route::kGrantsDeposit:
      return repo.grants_deposit(body);
    case net::Route::kPullGrants:
      return repo.pull_grants(body);
    case net::Route::kGrantsPeek:
      return repo.grants_peek(body);
    case net::Route::kGrantsAck:
      return repo.grants_ack(body);
    case net::Route::kPropose:
      return repo.propose(body, posture);
    case net::Route::kProposePosture:
      return repo.posture(body, posture);
    case net::Route::kProposeWithdraw:
      return repo.withdraw(body);
    case net::Route::kProposeDecline:
      return repo.decline(body);
    case net::Route::kProposeRead:
      return repo.read(body, posture);
    case net::Route::kProposeList:
      return repo.list(body, posture);
    default:
      break;
  }
  // The comment routes are written by other clients of a forge, in payloads of their own: this
  // double files comments through its control route instead.
  return text_reply(501,
                    fmt::format("this forge double does not serve {}", net::route_path(route)));
}

DoubleAnswer ForgeDouble::answer(std::string_view method, std::string_view path,
                                 const std::multimap<std::string, std::string>& query,
                                 std::string_view body) {
  // The server asks routed before reading a POST body; asking again here covers the other callers
  // and lets the code below dereference forge_target without a test.
  if (!routed(method, path)) return {text_reply(404, "Not Found"), false};
  if (path.starts_with(kControlPrefix)) return {control(path, query, body), false};
  if (const std::optional<net::Route> runner = net::route_for_path(path);
      runner && is_runner_route(*runner)) {
    // Keeping the body comes before a raw answer or a fault is taken, so a test can inspect what
    // was sent even when the reply was staged.
    if (auto kept = keep_body(*runner, body)) return {std::move(*kept), false};
    if (auto raw = take_raw(path)) return {std::move(*raw), false};
    // Calls repo, which locks mutex_, so that mutex must be free when the runner book is asked. A
    // namespace that cannot be opened and a missing bundle both come back as empty bytes.
    const JobBundleSource landed = [this](const std::string& ns) -> codec::Bytes {
      auto found = repo(ns);
      if (!found) return {};
      auto bundle = (*found)->landed_bundle();
      return bundle ? std::move(*bundle) : codec::Bytes{};
    };
    return {runners_.answer(*runner, codec::as_bytes(body), core::now_secs(), landed), false};
  }
  const ForgeTarget target = *forge_target(path);
  if (auto kept = keep_body(target.route, body)) return {std::move(*kept), false};
  // The repo is found before the fault is taken, so a request with a bad namespace gets its 404
  // and leaves the fault waiting for the next one.
  auto found = repo(target.ns);
  if (!found) return {std::move(found.error()), false};
  ForgeRepo& repo = **found;
  const codec::ByteView bytes = codec::as_bytes(body);
  const std::optional<std::string> fault = take_fault(net::route_path(target.route));
  if (!fault) return {dispatch(repo, target.route, bytes), false};
  // The request is carried out in full and only its answer is cut short, so a client that retries
  // meets a repo that has already acted.
  if (*fault == "drop") return {dispatch(repo, target.route, bytes), true};
  if (*fault == "409") {
    // As if another push had landed just before this request.
    if (auto moved = repo.move_generation(); !moved)
      return {text_reply(500, net::net_error_display(moved.error())), false};
    // An ingest is really run against the moved generation, so its answer comes from the repo.
    // Other routes get the plain 409 text below, though the generation has moved for them too.
    if (target.route == net::Route::kIngest) return {dispatch(repo, target.route, bytes), false};
  }
  // The dereference holds because parse_fault stored only "drop", handled above, or three digits
  // from 100 to 599.
  const int status = static_cast<int>(*decimal_u32(*fault));
  return {text_reply(status, fmt::format("the forge double answers {} once, as asked", status)),
          false};
}

Reply ForgeDouble::control(std::string_view path,
                           const std::multimap<std::string, std::string>& query,
                           std::string_view body) {
  const std::string_view what = path.substr(kControlPrefix.size());
  if (what == "next") {
    auto fault = parse_fault(body);
    if (!fault) return text_reply(400, fault.error());
    const std::lock_guard guard(mutex_);
    // One fault waits per route: a second one set before the first is taken replaces it.
    faults_[fault->first] = fault->second;
    return text_reply(200, "ok");
  }
  if (what == "posture") {
    std::string_view word = body;
    while (!word.empty() && (word.back() == '\n' || word.back() == '\r')) word.remove_suffix(1);
    Posture posture;
    if (word == "closed") {
      posture = Posture::kClosed;
    } else if (word == "private") {
      posture = Posture::kPrivate;
    } else if (word == "public") {
      posture = Posture::kPublic;
    } else {
      return text_reply(400, "a posture is \"closed\", \"private\" or \"public\"");
    }
    const std::lock_guard guard(mutex_);
    posture_ = posture;
    return text_reply(200, "ok");
  }
  if (what == "raw") {
    // The bytes to answer the next call of a runner route with, and the status (200 unless
    // given).
    const std::optional<std::string> route_path = query_value(query, "route");
    const std::optional<net::Route> route =
        route_path ? net::route_for_path(*route_path) : std::nullopt;
    if (!route || !is_runner_route(*route)) return text_reply(400, "route= names a runner route");
    // Optional so that a status that was given but does not parse turns the default 200 into none
    // and is refused below, rather than passing as 200.
    std::optional<std::uint32_t> status = 200;
    if (const std::optional<std::string> given = query_value(query, "status"))
      status = decimal_u32(*given);
    if (!status || *status < 100 || *status > 599)
      return text_reply(400, "status= is a number from 100 to 599");
    const std::lock_guard guard(mutex_);
    // Keyed by the route path as given, which take_raw compares with the request's path. The body
    // is sent back unchanged, and a later call replaces an answer not yet taken.
    raw_answers_[*route_path] =
        Reply{static_cast<int>(*status), std::string(net::kBytesContentType), std::string(body)};
    return text_reply(200, "ok");
  }
  // These go straight to the runner book without opening a repo, so the namespace's owner key is
  // not checked at this point.
  if (what == "runner" || what == "job") {
    const std::optional<std::string> ns = query_value(query, "ns");
    if (!ns || ns->empty()) return text_reply(400, "ns= names the repo's namespace");
    if (what == "job") return runners_.seed_job(*ns, body);
    return runners_.seed_runner(*ns, body, core::now_secs());
  }
  if (what != "comment" && what != "extent") return text_reply(404, "Not Found");
  const std::optional<std::string> ns = query_value(query, "ns");
  if (!ns || ns->empty()) return text_reply(400, "ns= names the repo's namespace");
  const std::optional<std::string> proposal_hex = query_value(query, "proposal");
  const auto proposal =
      proposal_hex ? fixed_from_hex<codec::ChangeId>(*proposal_hex) : std::nullopt;
  if (!proposal) return text_reply(400, "proposal= names a proposal's change id in 32 hex digits");
  // Opens the repo if it is new, so a comment or extent call can be the first use of a namespace.
  auto found = repo(*ns);
  if (!found) return std::move(found.error());
  if (what == "extent") return (*found)->set_extent_text(*proposal, std::string(body));
  // No author parameter leaves this empty and add_comment is told so; one that is given but
  // malformed is refused instead of being treated as absent.
  std::optional<codec::PublicKey> author;
  if (const std::optional<std::string> author_hex = query_value(query, "author")) {
    author = fixed_from_hex<codec::PublicKey>(*author_hex);
    if (!author) return text_reply(400, "author= names a key in 64 hex digits");
  }
  return (*found)->add_comment(*proposal, codec::as_bytes(body), author);
}

std::string listening_line(std::string_view host, int port) {
  return fmt::format("forge double listening on {}:{}\n", host, port);
}

}  // namespace varn::forge_double
