// A relay's request handling without the socket: a route, a method, the framing, which lists the
// relay runs with and who signed, then the body, answered over a small relay store (two lines of
// history, three versions) as the server answers them. Whatever arrives, the answer's status is
// one the relay gives to a request on a healthy store (never 500: nothing here fails the disk),
// its body stays small and typed as its status says, a read leaves the store as it was, a refused
// push stores nothing, and an accepted one is on disk as the relay declares it.
//
// Input: byte 0 picks the path (a route of the table, or a near miss), byte 1 the method, byte 2
// the flags below; the rest is the body. Within the body, 32 bytes of one value 0xf1 to 0xf6
// stand for the fixture's version ids and object addresses, so an input can name what the relay
// holds although the fixture is sealed afresh in every process.

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz.hpp"
#include "fuzz/scratch.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-codec/signed_envelope.hpp"
#include "varn-net/relay_server.hpp"
#include "varn-net/relay_store.hpp"
#include "varn-net/relay_store_testing.hpp"
#include "varn-net/wire_codecs.hpp"

using namespace varn;

namespace {

namespace fs = std::filesystem;

enum Flag : std::uint8_t {
  kFramed = 1,        // a length or chunks: otherwise the request carries no body
  kAllowlisted = 2,   // the push list holds the listed key (else an open relay)
  kSignListed = 4,    // the body is wrapped in an envelope the listed key signs
  kSignStranger = 8,  // ... or, without kSignListed, one a key on no list signs
  kGrantList = 16,    // a grant list of its own, the stranger's key
};
// Bits 5 to 7: the body arrives in pieces of 2^n bytes (n = 7: whole).

constexpr std::array<std::string_view, 4> kNearMisses = {"/", "/stow/", "/STOW", "/info/x"};
constexpr std::array<std::string_view, 7> kMethods = {"GET",    "POST",  "HEAD",   "PUT",
                                                      "DELETE", "PATCH", "OPTIONS"};
// The longest refusal text (the read gate's, naming the envelope's failure) is under 600 bytes.
constexpr std::size_t kRefusalBound = 2048;
// The fixture's whole history as one bundle is a few KiB; an answer may also list addresses the
// request offered.
constexpr std::size_t kAnswerBound = 64 * 1024;

codec::IdentityKeypair key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return codec::IdentityKeypair::from_seed(codec::crypto::Ed25519Seed(seed));
}

struct Fixture {
  codec::IdentityKeypair listed = key_of(0x11);
  codec::IdentityKeypair stranger = key_of(0x22);
  fs::path template_dir;
  fs::path stow_dir;
  // The store the reads go to, opened once: reads never change it.
  std::optional<net::RelayState> reads;
  std::vector<codec::Oid> heads;
  // What 0xf1 ... 0xf6 stand for.
  std::array<codec::Oid, 6> named{};
};

[[noreturn]] void setup_failed(const char* what, const std::string& why) {
  std::fprintf(stderr, "relay_router: %s: %s\n", what, why.c_str());
  std::abort();
}

Fixture build_fixture() {
  Fixture f;
  f.template_dir = fuzz::scratch_root() / "relay-template";
  f.stow_dir = fuzz::scratch_root() / "relay-stow";
  std::error_code ec;
  fs::remove_all(f.template_dir, ec);
  // A line of two versions by the listed key and a root of its own by the stranger: two heads.
  std::vector<net::testing::SignedChange> changes;
  changes.push_back(net::testing::signed_change(f.listed, "first", {}));
  changes.push_back(net::testing::signed_change(f.listed, "second", {changes[0].id()}, "b.txt"));
  changes.push_back(net::testing::signed_change(f.stranger, "other", {}, "c.txt"));
  {
    auto store = net::open_relay_store(f.template_dir);
    if (!store) setup_failed("open", net::net_error_display(store.error()));
    auto stowed = store->relay_stow(net::testing::sync_bundle_bytes(changes), f.listed.public_key);
    if (!stowed) setup_failed("stow", net::net_error_display(stowed.error()));
  }
  auto store = net::open_relay_store(f.template_dir);
  if (!store) setup_failed("reopen", net::net_error_display(store.error()));
  auto heads = store->relay_heads();
  if (!heads || heads->size() != 2) setup_failed("heads", "not the two the fixture made");
  f.heads = *heads;
  for (std::size_t i = 0; i < 3; ++i) {
    f.named[i] = changes[i].id();
    f.named[3 + i] = changes[i].address;
  }
  f.reads.emplace(net::RelayState{std::move(*store), {}, "0.4.26"});
  return f;
}

Fixture& fixture() {
  static Fixture* made = new Fixture(build_fixture());
  return *made;
}

std::string substituted(const Fixture& f, codec::ByteView body) {
  std::string out(body.begin(), body.end());
  for (std::size_t at = 0; at + 32 <= out.size();) {
    const auto byte = static_cast<std::uint8_t>(out[at]);
    if (byte >= 0xf1 && byte <= 0xf6 &&
        std::all_of(out.begin() + at, out.begin() + at + 32,
                    [&](char c) { return static_cast<std::uint8_t>(c) == byte; })) {
      const codec::Oid& id = f.named[byte - 0xf1];
      std::copy(id.begin(), id.end(), out.begin() + at);
      at += 32;
    } else {
      ++at;
    }
  }
  return out;
}

std::string signed_by(const codec::IdentityKeypair& key, const std::string& payload) {
  const codec::Bytes envelope = codec::build_envelope(
      key.public_key, key.sign(codec::as_bytes(payload)), codec::as_bytes(payload));
  return std::string(envelope.begin(), envelope.end());
}

net::Allowlists lists_for(const Fixture& f, std::uint8_t flags) {
  net::Allowlists lists;
  if ((flags & kAllowlisted) != 0) lists.push = {f.listed.public_key};
  if ((flags & kGrantList) != 0) lists.grant = std::vector{f.stranger.public_key};
  return lists;
}

// A fresh copy of the fixture's store, for a push to change.
std::optional<net::RelayState> stow_state(const Fixture& f, const net::Allowlists& lists) {
  std::error_code ec;
  fs::remove_all(f.stow_dir, ec);
  fs::copy(f.template_dir, f.stow_dir, fs::copy_options::recursive, ec);
  if (ec) setup_failed("copy", ec.message());
  auto store = net::open_relay_store(f.stow_dir);
  if (!store) setup_failed("open the copy", net::net_error_display(store.error()));
  store->install_push_allowlist(lists.push);
  return net::RelayState{std::move(*store), lists, "0.4.26"};
}

std::vector<codec::Oid> heads_of(const net::RelayStore& store) {
  auto heads = store.relay_heads();
  VARN_FUZZ_EXPECT(heads.has_value());
  std::vector<codec::Oid> sorted = *heads;
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

bool known_status(int status) {
  switch (status) {
    case 200:
    case 400:
    case 401:
    case 403:
    case 404:
    case 405:
    case 413:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  Fixture& f = fixture();
  const std::uint8_t path_byte = data[0] % (net::kRouteCount + kNearMisses.size());
  const std::string_view path = path_byte < net::kRouteCount
                                    ? net::route_path(*net::route_from_id(path_byte))
                                    : kNearMisses[path_byte - net::kRouteCount];
  const std::string_view method = kMethods[data[1] % kMethods.size()];
  const std::uint8_t flags = data[2];
  const bool framed = (flags & kFramed) != 0;
  const unsigned shift = flags >> 5;
  const std::size_t piece = std::size_t{1} << shift;

  std::string body = substituted(f, fuzz::input(data + 3, size - 3));
  if ((flags & kSignListed) != 0)
    body = signed_by(f.listed, body);
  else if ((flags & kSignStranger) != 0)
    body = signed_by(f.stranger, body);
  std::vector<std::string_view> pieces;
  if (shift == 7) {
    pieces.push_back(body);
  } else {
    for (std::size_t at = 0; at < body.size(); at += piece)
      pieces.push_back(std::string_view(body).substr(at, piece));
  }

  const net::Allowlists lists = lists_for(f, flags);
  auto route = net::relay_route(method, path);
  const bool stow = route && *route == net::Route::kStow;
  std::optional<net::RelayState> pushed;
  if (stow) pushed = stow_state(f, lists);
  net::RelayState& state = stow ? *pushed : *f.reads;
  state.lists = lists;

  const net::RoutedAnswer routed = net::answer_relay_request(state, method, path, framed, pieces);
  const net::RelayAnswer& answer = routed.answer;
  VARN_FUZZ_EXPECT(known_status(answer.status));
  VARN_FUZZ_EXPECT((answer.status == 405) == !routed.allow.empty());
  if (answer.status != 200) {
    VARN_FUZZ_EXPECT(answer.body.size() <= kRefusalBound);
    VARN_FUZZ_EXPECT(answer.body.empty() || answer.content_type == net::kRelayErrorContentType);
  } else {
    VARN_FUZZ_EXPECT(answer.body.size() <= kAnswerBound + 2 * body.size());
    const bool json = *route == net::Route::kInfo || *route == net::Route::kStow;
    const bool text = *route == net::Route::kGrant || *route == net::Route::kGrantsAck;
    VARN_FUZZ_EXPECT(answer.content_type == (json   ? net::kJsonContentType
                                             : text ? net::kRelayErrorContentType
                                                    : net::kBytesContentType));
  }

  if (!stow) {
    // A read leaves the heads as they were; /haves answers them.
    const std::vector<codec::Oid> heads = heads_of(state.store);
    std::vector<codec::Oid> fixture_heads = f.heads;
    std::sort(fixture_heads.begin(), fixture_heads.end());
    VARN_FUZZ_EXPECT(heads == fixture_heads);
    if (route && *route == net::Route::kHaves && answer.status == 200) {
      auto listed = net::decode_address_list(codec::as_bytes(answer.body));
      VARN_FUZZ_EXPECT(listed.has_value());
      std::sort(listed->begin(), listed->end());
      VARN_FUZZ_EXPECT(*listed == fixture_heads);
    }
    return 0;
  }

  // What the relay declares after a push is what its directory holds: a refused push leaves the
  // fixture's heads, an accepted one heads a reload reads the same.
  const std::vector<codec::Oid> declared = heads_of(state.store);
  pushed.reset();
  auto reloaded = net::load_relay_store(f.stow_dir);
  VARN_FUZZ_EXPECT(reloaded.has_value());
  VARN_FUZZ_EXPECT(heads_of(*reloaded) == declared);
  if (answer.status != 200) {
    std::vector<codec::Oid> fixture_heads = f.heads;
    std::sort(fixture_heads.begin(), fixture_heads.end());
    VARN_FUZZ_EXPECT(declared == fixture_heads);
  }
  return 0;
}
