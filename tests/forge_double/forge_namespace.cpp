/*
 * Keeps one repo's state and answers its sync and grant routes. Most sync routes open the signed
 * body, pass the payload to a relay handler over the pool or the landed store, and turn the answer
 * into a Reply. An ingest does more: it stows its bundle in the pool, checks the declared heads
 * there, copies what they reach into the landed store, writes the tip file and then changes the
 * tip in memory. Ingests and grant filings hold the mutex for their whole update. A repo comes
 * from open, which builds both stores and reads the saved tip.
 */
#include "tests/forge_double/forge_namespace.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "varn-codec/bundle.hpp"
#include "varn-codec/forge_payloads.hpp"
#include "varn-codec/signed_envelope.hpp"
#include "varn-core/clock.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/sync/closure.hpp"
#include "varn-core/sync/sync_bundle.hpp"
#include "varn-net/gates.hpp"
#include "varn-net/grant_routes.hpp"
#include "varn-net/relay_store.hpp"

namespace varn::forge_double {

namespace fs = std::filesystem;

namespace {

// open reads this name and save_tip writes it, both inside the repo's directory, so a changed name
// would make an existing repo start again from a default tip.
constexpr std::string_view kTipFile = "tip";

Reply bad_request(std::string text) {
  return text_reply(400, std::move(text));
}

// For errors of the stores and files behind a route; what the request itself got wrong goes
// through bad_request.
Reply fault(const net::NetError& error) {
  return text_reply(500, net::net_error_display(error));
}

// Both of a repo's states are made with the same mailbox_dir, so each has its own DirMailboxStore
// over one directory. The grant routes here go through the landed state's one.
std::unique_ptr<net::RelayState> relay_state(net::RelayStore store, const std::string& version,
                                             const fs::path& mailbox_dir) {
  auto state = std::make_unique<net::RelayState>(
      net::RelayState{std::move(store), net::Allowlists{}, version});
  state->mailbox = std::make_shared<net::DirMailboxStore>(mailbox_dir);
  return state;
}

// A sealed grant as a forge takes it: the grant's own envelope, whose payload is a sealed-grant
// bundle; the recipient is the key the bundle seals for.
struct GrantToFile {
  // The whole envelope as it came: these bytes are deposited, and compared to tell a grant filed
  // again from a new one.
  codec::Bytes blob;
  // The grantee key in hex, which is also the key under which the mailbox index lists the
  // recipient's entries.
  std::string recipient;
  std::uint64_t reveal_at = 0;
  codec::Oid address;
  // Granted by its recipient to itself, without an expiry: one its owner keeps for good.
  bool standing = false;
};

// The kind is checked before std::get, which throws on a bundle of another kind. The reveal time
// is the bundle's granted_at. A grant counts as standing when the envelope's signer equals the
// grantee key and no expiry is set; either condition alone is not enough.
std::expected<GrantToFile, std::string> read_grant(codec::ByteView blob) {
  auto opened = codec::open_envelope(blob, {});
  if (!opened)
    return std::unexpected(
        std::string("a grant is a signed envelope, and this one does not verify"));
  auto bundle = codec::decode_bundle(opened->payload);
  if (!bundle || bundle->kind() != codec::BundleKind::SealedKeyGrant)
    return std::unexpected(std::string("not a sealed-grant frame (tag 3)"));
  const auto& sealed = std::get<codec::SealedKeyGrant>(bundle->fields);
  return GrantToFile{codec::Bytes(blob.begin(), blob.end()), codec::hex_encode(sealed.grantee_key),
                     sealed.granted_at, sealed.content_address,
                     opened->signer == sealed.grantee_key && !sealed.expires_at};
}

}  // namespace

// The error side is a finished Reply, which a route returns as it is. Past this call, payload is
// the inner request and signer the key that signed it.
std::expected<net::SignedBody, Reply> open_signed(codec::ByteView body) {
  auto opened = net::verify_signed_body(body, {}, {});
  if (!opened) return std::unexpected(from_relay(net::relay_error_answer(opened.error())));
  return *opened;
}

// The status is 200 here; a route that needs these bytes under another status overwrites it
// afterwards, as ingest does for its 409.
Reply bytes_reply(codec::ByteView bytes) {
  return {200, std::string(net::kBytesContentType), std::string(bytes.begin(), bytes.end())};
}

Reply text_reply(int status, std::string text) {
  return {status, std::string(net::kTextContentType), std::move(text)};
}

// A Reply carries its body as one string, so the answer goes through net::gathered before the body
// is moved out.
Reply from_relay(net::RelayAnswer answer) {
  answer = net::gathered(std::move(answer));
  return {answer.status, std::move(answer.content_type), std::move(answer.body)};
}

codec::Bytes encode_tip(const codec::ForgeTip& tip) {
  // The size adds up the format header (2), the generation (8), the count of the id list (4) and
  // the ids: no heads give 14 bytes, three give 14 + 3 * Oid::kSize. open reads this layout back
  // with decode_forge_tip, so the two must change together.
  codec::ByteWriter out(2 + 8 + 4 + codec::Oid::kSize * tip.heads.size());
  out.write_format_header();
  out.write_u64(tip.generation);
  codec::write_id_list(out, tip.heads);
  return *std::move(out).finish();
}

std::string undescended_text(const std::vector<codec::Oid>& heads) {
  std::string text;
  for (const codec::Oid& head : heads)
    text += fmt::format("undescended head {}\n", codec::hex_encode(head));
  return text;
}

ForgeRepo::ForgeRepo(fs::path dir, std::string name, codec::PublicKey owner,
                     std::unique_ptr<net::RelayState> pool, std::unique_ptr<net::RelayState> landed,
                     codec::ForgeTip tip, bool standing_supersede)
    : dir_(std::move(dir)),
      name_(std::move(name)),
      owner_(owner),
      pool_(std::move(pool)),
      landed_(std::move(landed)),
      standing_supersede_(standing_supersede),
      tip_(std::move(tip)) {}

net::NetResult<std::unique_ptr<ForgeRepo>> ForgeRepo::open(const fs::path& dir, std::string name,
                                                           codec::PublicKey owner,
                                                           std::string version,
                                                           bool standing_supersede) {
  std::error_code error;
  // The directory has to exist before the namespace file and the two stores are put into it. The
  // error_code overload makes a failure come back as a NetError instead of an exception.
  fs::create_directories(dir, error);
  if (error) return std::unexpected(net::NetError::io(dir.string() + ": " + error.message()));
  // For whoever looks into the double's directory: which repo this is.
  if (auto written = core::write_atomic(dir / "namespace", name + "\n"); !written)
    return std::unexpected(net::NetError::io(written.error().message()));
  auto pool = net::open_relay_store(dir / "pool");
  if (!pool) return std::unexpected(std::move(pool.error()));
  auto landed = net::open_relay_store(dir / "landed");
  if (!landed) return std::unexpected(std::move(landed.error()));
  codec::ForgeTip tip;
  // A missing tip file means a repo opened for the first time, which starts from a default
  // ForgeTip. A file that is there but does not decode stops the open.
  if (auto bytes = core::read_file_once(dir / kTipFile)) {
    auto read = codec::decode_forge_tip(*bytes);
    if (!read) {
      return std::unexpected(net::NetError::io(fmt::format(
          "{}: {}", (dir / kTipFile).string(), codec::codec_error_display(read.error()))));
    }
    tip = std::move(*read);
  } else if (bytes.error() != std::errc::no_such_file_or_directory) {
    // An unreadable file is not treated as a missing one: going on with a default tip would forget
    // the heads already declared.
    return std::unexpected(net::NetError::io(
        fmt::format("{}: {}", (dir / kTipFile).string(), bytes.error().message())));
  }
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<ForgeRepo>(new ForgeRepo(
      dir, std::move(name), owner, relay_state(std::move(*pool), version, dir),
      relay_state(std::move(*landed), version, dir), std::move(tip), standing_supersede));
}

codec::ForgeTip ForgeRepo::tip() const {
  // The mutex is not recursive, so code that already holds it, such as ingest, reads tip_ directly
  // and must not call this method.
  const std::lock_guard guard(mutex_);
  return tip_;
}

// Writes the file only. Callers hold the mutex and assign tip_ after this succeeds, so a failed
// write leaves the tip in memory as it was.
net::NetResult<void> ForgeRepo::save_tip(const codec::ForgeTip& tip) {
  if (auto written = core::write_atomic(dir_ / kTipFile, encode_tip(tip)); !written)
    return std::unexpected(net::NetError::io(written.error().message()));
  return {};
}

// The heads stay and only the number moves: at generation 4 this makes it 5, and an ingest
// prepared on base 4 is then answered with 409.
net::NetResult<void> ForgeRepo::move_generation() {
  const std::lock_guard guard(mutex_);
  codec::ForgeTip moved = tip_;
  ++moved.generation;
  if (auto saved = save_tip(moved); !saved) return saved;
  tip_ = std::move(moved);
  return {};
}

// The body goes to the relay handler whole, with no open_signed before it. Only the pool is
// written: the tip and the landed store change when an ingest declares heads.
Reply ForgeRepo::stow(codec::ByteView body) {
  return from_relay(net::handle_stow(*pool_, body));
}

// The reads of a forge are always signed; past the signature, the landed store answers them as
// an open relay answers its own.
Reply ForgeRepo::offer(codec::ByteView body) {
  auto gated = open_signed(body);
  if (!gated) return std::move(gated.error());
  return from_relay(net::handle_offer(*landed_, gated->payload));
}

net::NetResult<codec::Bytes> ForgeRepo::landed_bundle() const {
  // What the landed store offers to an empty request is passed on in full as the list to fetch.
  auto offered = landed_->store.relay_offer({});
  if (!offered) return std::unexpected(std::move(offered.error()));
  return landed_->store.relay_fetch({}, *offered, 0);
}

Reply ForgeRepo::fetch(codec::ByteView body) {
  auto gated = open_signed(body);
  if (!gated) return std::move(gated.error());
  return from_relay(net::handle_fetch(*landed_, gated->payload));
}

// What a pusher must still send: everything the forge holds counts, a proposal's objects too.
Reply ForgeRepo::wants(codec::ByteView body) {
  auto gated = open_signed(body);
  if (!gated) return std::move(gated.error());
  return from_relay(net::handle_wants(*pool_, gated->payload));
}

// The payload is not looked at: a body that opens as a signed envelope is enough to be told the
// tip.
Reply ForgeRepo::ref(codec::ByteView body) {
  auto gated = open_signed(body);
  if (!gated) return std::move(gated.error());
  return bytes_reply(encode_tip(tip()));
}

// Called by ingest with the mutex held, once the heads are known to be in the pool. The bundle is
// built from the pool's engine against the landed store's present heads, then stowed there under
// the pusher's key.
net::NetResult<void> ForgeRepo::land(const std::vector<codec::Oid>& heads,
                                     const std::vector<codec::Oid>& retired,
                                     const codec::PublicKey& pusher) {
  auto landed_heads = landed_->store.relay_heads();
  if (!landed_heads) return std::unexpected(std::move(landed_heads.error()));
  // Declared outside the callback so that two failures stay apart: read tells whether the pool's
  // engine could be used, built whether the bundle could be made.
  codec::CodecResult<codec::Bytes> built = codec::Bytes{};
  auto read = pool_->store.with_engine([&](const core::Engine& engine) {
    // What the pool holds beyond the heads' reach (a proposal's stack above all) stays behind.
    const std::set<codec::Oid> reach = core::ancestor_closure(engine, heads);
    std::set<codec::Oid> behind;
    for (const core::ChangeNode* node : core::versions_outside(engine, reach))
      behind.insert(node->version_id);
    built = core::build_sync_bundle(engine, *landed_heads, std::nullopt, 0, {}, behind);
  });
  if (!read) return std::unexpected(std::move(read.error()));
  if (!built)
    return std::unexpected(net::NetError::engine(codec::codec_error_display(built.error())));
  if (auto stowed = landed_->store.relay_stow(*built, pusher); !stowed) return stowed;
  // The heads are read again because the stow above may have changed the list that the retired
  // ones are looked up in.
  auto now_heads = landed_->store.relay_heads();
  if (!now_heads) return std::unexpected(std::move(now_heads.error()));
  for (const codec::Oid& head : retired) {
    // A retired id that is not a landed head now, such as one that was only ever in the pool, has
    // nothing to drop.
    if (std::ranges::find(*now_heads, head) == now_heads->end()) continue;
    if (auto dropped = landed_->store.abandon_relay_head(head, true); !dropped)
      return std::unexpected(std::move(dropped.error()));
  }
  return {};
}

// With the tip at generation 7 and head A, a request on base 7 declaring B moves the tip to
// generation 8 with head B if A is among B's ancestors. If it is not, the answer is 412 naming A,
// unless the request also retires A.
Reply ForgeRepo::ingest(codec::ByteView body) {
  auto gated = open_signed(body);
  if (!gated) return std::move(gated.error());
  auto request = codec::decode_ingest_request(gated->payload);
  if (!request) return bad_request(codec::codec_error_display(request.error()));
  // Held to the end, so that the generation compared below is still the one being replaced when
  // the new tip is saved.
  const std::lock_guard guard(mutex_);
  // Declaring nothing over a forge that holds heads is the same fault as declaring a head that
  // does not descend from them: the heads it would drop are named below.
  if (request->heads.empty() && tip_.heads.empty())
    return bad_request("an ingest declares at least one head");
  // Checked before the bundle is stowed, so a push made on an old generation adds nothing to the
  // pool. The 409 carries the current tip in the layout of /ref, which spares the pusher a second
  // request.
  if (request->base_generation != tip_.generation) {
    Reply moved = bytes_reply(encode_tip(tip_));
    moved.status = 409;
    return moved;
  }
  // The bundle may be empty when the changes came earlier by /stow. One that is stowed stays in
  // the pool even if the heads are refused further down.
  if (!request->bundle.empty()) {
    if (auto stowed = pool_->store.relay_stow(request->bundle, gated->signer); !stowed) {
      // An engine error is put down to the bundle that was sent and answered with 400; other kinds
      // are the store's own and give 500.
      if (stowed.error().kind == net::NetError::Kind::kEngine)
        return bad_request(net::net_error_display(stowed.error()));
      return fault(stowed.error());
    }
  }
  std::vector<codec::Oid> missing;
  std::vector<codec::Oid> undescended;
  auto read = pool_->store.with_engine([&](const core::Engine& engine) {
    for (const codec::Oid& head : request->heads)
      if (!core::graph_contains(engine, head)) missing.push_back(head);
    const std::set<codec::Oid> reach = core::ancestor_closure(engine, request->heads);
    for (const codec::Oid& head : tip_.heads) {
      if (!reach.contains(head) &&
          std::ranges::find(request->retire, head) == request->retire.end())
        undescended.push_back(head);
    }
  });
  if (!read) return fault(read.error());
  // Answered before the undescended heads, because the reach of a head that is not held says
  // nothing reliable about what descends from what. Only the first missing head is named.
  if (!missing.empty()) {
    return bad_request(fmt::format(
        "the ingest declares head {}, which this forge does not hold: send its changes by /stow "
        "or in the ingest's bundle first",
        codec::hex_encode(missing.front())));
  }
  if (!undescended.empty()) return text_reply(412, undescended_text(undescended));
  // A head both declared and retired is left out, so the new tip can be empty: over head A,
  // declaring A and retiring A gives the next generation with no heads. Declaring nothing and
  // retiring A comes out the same.
  codec::ForgeTip moved{tip_.generation + 1, {}};
  for (const codec::Oid& head : request->heads)
    if (std::ranges::find(request->retire, head) == request->retire.end())
      moved.heads.push_back(head);
  // The landed store is filled before the tip is saved, so that the tip does not name heads whose
  // changes have yet to be copied.
  if (auto landed = land(moved.heads, request->retire, gated->signer); !landed)
    return fault(landed.error());
  if (auto saved = save_tip(moved); !saved) return fault(saved.error());
  tip_ = std::move(moved);
  // Has to follow the assignment of tip_, since it works out what has landed from tip_.heads.
  mark_landed(core::now_secs());
  return bytes_reply(encode_tip(tip_));
}

Reply ForgeRepo::grants_deposit(codec::ByteView body) {
  auto gated = open_signed(body);
  if (!gated) return std::move(gated.error());
  auto grants = codec::decode_grant_deposit(gated->payload);
  if (!grants) return bad_request(codec::codec_error_display(grants.error()));
  // Every grant is read before any is filed: a refused batch files none.
  for (std::size_t i = 0; i < grants->size(); ++i) {
    // The message counts from 1, so a fault in the first grant is reported as grant 1.
    if (auto grant = read_grant((*grants)[i]); !grant)
      return bad_request(fmt::format("grant {} of the batch: {}", i + 1, grant.error()));
  }
  const std::lock_guard guard(mutex_);
  // A store error ends the loop with a 500, and the grants filed before it stay filed.
  for (const codec::Bytes& blob : *grants)
    if (auto filed = file_grant(blob); !filed) return fault(filed.error());
  return text_reply(200, fmt::format("deposited {}", grants->size()));
}

// Reads the blob again because it needs the parsed fields; both callers have already refused one
// that does not parse. The mutex keeps another filing from changing the mailbox between the lookup
// of replaced grants and the deposit.
net::NetResult<void> ForgeRepo::file_grant(const codec::ByteView blob) {
  auto grant = read_grant(blob);
  if (!grant) return std::unexpected(net::NetError::http(std::move(grant.error())));
  net::MailboxStore& mailbox = *landed_->mailbox;
  if (standing_supersede_ && grant->standing) {
    // The standing self-grants of the same object this one replaces leave the mailbox.
    auto index = mailbox.load_mailbox_index();
    if (!index) return std::unexpected(std::move(index.error()));
    std::vector<std::string> names;
    if (auto found = index->find(grant->recipient); found != index->end())
      for (const net::MailboxEntry& entry : found->second) names.push_back(entry.name);
    const std::vector<std::optional<codec::Bytes>> blobs = mailbox.get_grant_blobs(names);
    std::vector<std::string> replaced;
    // names and blobs are matched by position, so the loop stops at the shorter of the two.
    for (std::size_t i = 0; i < names.size() && i < blobs.size(); ++i) {
      // A name without a blob is passed over, and so is a byte-for-byte copy of the new grant:
      // filing the same grant twice does not count as replacing it.
      if (!blobs[i] || *blobs[i] == grant->blob) continue;
      auto held = read_grant(*blobs[i]);
      // If standing grants for objects X and Y and an expiring one for X are waiting, a new
      // standing grant for X replaces only the first. A held blob that does not parse is left
      // alone.
      if (held && held->standing && held->address == grant->address) replaced.push_back(names[i]);
    }
    if (!replaced.empty()) {
      if (auto dropped = net::ack_grants(mailbox, grant->recipient, replaced); !dropped)
        return std::unexpected(std::move(dropped.error()));
    }
  }
  auto deposited = net::deposit_grant(mailbox, grant->recipient, grant->blob, grant->reveal_at);
  if (!deposited) return std::unexpected(std::move(deposited.error()));
  return {};
}

Reply ForgeRepo::grant(codec::ByteView body) {
  auto gated = open_signed(body);
  if (!gated) return std::move(gated.error());
  // There are two envelopes here: the request's, opened above, and the grant's own inside its
  // payload. Reading the grant now gives a bad one a 400, where the same error out of file_grant
  // would become a 500.
  if (auto grant = read_grant(gated->payload); !grant) return bad_request(std::move(grant.error()));
  const std::lock_guard guard(mutex_);
  if (auto filed = file_grant(gated->payload); !filed) return fault(filed.error());
  return text_reply(200, "deposited");
}

// The mailbox routes hand the signed body to the relay handler unopened, on the landed state,
// because file_grant deposits into that state's mailbox.
Reply ForgeRepo::pull_grants(codec::ByteView body) {
  return from_relay(net::handle_pull_grants(*landed_, body));
}

Reply ForgeRepo::grants_peek(codec::ByteView body) {
  return from_relay(net::handle_grants_peek(*landed_, body));
}

Reply ForgeRepo::grants_ack(codec::ByteView body) {
  return from_relay(net::handle_grants_ack(*landed_, body));
}

}  // namespace varn::forge_double
