/*
 * Receives sealed-key grants that other keys, or this identity's other machines, left in a
 * mailbox. A collection pulls the mailbox from a saved cursor and sorts each item as dealt with,
 * pending or never applicable. It then saves the workspace, acks what was dealt with and moves the
 * cursor, in that order, so a failure part way leads to a repeated pull and not to a lost grant.
 * Grants from unknown senders go to a quarantine on disk, which can be listed, or re-applied once
 * the sender is trusted. A separate path swaps this identity's own standing grants on a forge for
 * key-only copies.
 */
#include "varn-work/sync/grant_collection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "varn-codec/bundle.hpp"
#include "varn-codec/codec_error.hpp"
#include "varn-codec/signed_envelope.hpp"
#include "varn-core/engine/collect.hpp"
#include "varn-core/engine/grant_bundles.hpp"
#include "varn-core/engine/purge_intake.hpp"
#include "varn-core/store/burn_file.hpp"
#include "varn-core/store/grant_cursors.hpp"
#include "varn-core/store/quarantine_files.hpp"
#include "varn-identity/envelopes.hpp"
#include "varn-identity/identity_error.hpp"
#include "varn-identity/peers.hpp"
#include "varn-net/net_error.hpp"
#include "varn-net/pipeline_texts.hpp"
#include "varn-net/wire_codecs.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/base/std_streams.hpp"
#include "varn-work/render/grant_listings.hpp"
#include "varn-work/settings/peer_registry_update.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/persist.hpp"

namespace varn::work {

namespace {

// Turns a net result into one whose error is already display text, so the code above the client
// handles strings only. The void case needs its own branch because there is no value to move out
// of the answer.
template <class T>
std::expected<T, std::string> mailbox_net_text(net::NetResult<T> answer) {
  if (!answer) return std::unexpected(net::net_error_display(answer.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*answer);
  }
}

// Holds no state: each override forwards to the matching net call and passes the answer through
// mailbox_net_text. Callers take a MailboxClient reference, so another implementation can stand in
// for this one.
class SyncMailboxClient final : public MailboxClient {
 public:
  std::expected<net::PulledGrants, std::string> pull_grants(
      net::HostKind kind, std::string_view url, const codec::IdentityKeypair& identity,
      std::optional<codec::ByteView> cursor) override {
    return mailbox_net_text(net::client_pull_grants(kind, url, identity, cursor));
  }
  std::expected<net::PeekCounts, std::string> peek_grants(
      std::string_view url, const codec::IdentityKeypair& identity) override {
    return mailbox_net_text(net::client_grants_peek(url, identity));
  }
  std::expected<void, std::string> ack_grants(std::string_view url,
                                              const codec::IdentityKeypair& identity,
                                              std::span<const codec::Bytes> blobs) override {
    return mailbox_net_text(net::client_grants_ack(url, identity, blobs));
  }
};

constexpr std::string_view kMailboxNoKeypair =
    "no identity keypair — run `varn keygen` to generate one";
// In seconds: 86400 / 3600 gives the 24 hours that mailbox_apply_refusal prints in its note.
constexpr std::uint64_t kMailboxExpiryGrace = 86400;
// A format string with one placeholder for the count. Both the pull summary and the peek pass it
// through fmt::runtime, so a changed placeholder fails when it is formatted and not when it is
// compiled.
constexpr std::string_view kMailboxStandingLine =
    "  {} of them your own standing self-custody — kept there for your other machines, so they "
    "stay in the pending count (ADR 0057)\n";

// The first 4 bytes in hex and an ellipsis: how a key or grant is named in a note.
std::string mailbox_label(std::span<const std::uint8_t> bytes) {
  // Taking the smaller of 4 and the size matters because first() requires a count no larger than
  // the span.
  return codec::hex_encode(bytes.first(std::min<std::size_t>(4, bytes.size()))) + "…";
}

void mailbox_note(std::string_view text) {
  // Every note ends in a line feed of its own; the stream adds one.
  write_stderr_line(text.substr(0, text.size() - (text.ends_with('\n') ? 1 : 0)));
}

// The tallies overlap. The applied count includes both the already held and the standing items,
// and acknowledged holds the quarantined items plus the applied ones from other senders. Adding
// all the fields together therefore counts items twice.
struct MailboxCounts {
  std::size_t total = 0;
  std::size_t applied = 0;
  std::size_t already_held = 0;
  std::size_t standing = 0;
  std::size_t never = 0;
  std::size_t quarantined = 0;
  // Items judged kPending. One is enough to keep collect_grants from moving the cursor.
  std::size_t pending_skipped = 0;
  // Whole items as they were pulled, envelope included, because that is what ack_grants is given.
  std::vector<codec::Bytes> acknowledged;

  // What stays in the mailbox for a later pull: neither dealt with nor hopeless.
  std::size_t left_pending() const {
    // Standing items do stay in the mailbox, but they are subtracted here because the summary
    // reports them on a line of their own. With 6 pulled, 1 standing, 3 to acknowledge and 1
    // never, the result is 6 - 5 = 1. The comparison below keeps the unsigned subtraction from
    // wrapping.
    const std::size_t gone = standing + acknowledged.size() + never;
    return total > gone ? total - gone : 0;
  }
};

// What became of one mailbox item.
enum class MailboxFate : std::uint8_t { kDealt, kPending, kNever };

// The opened item, or its fate with the reason a never item is named for.
struct MailboxItem {
  // The key that signed the envelope, not a field of the grant inside it.
  codec::PublicKey sender;
  // The encoded bundle without its envelope, kept because apply_mailbox_grants takes bytes and
  // decodes them itself.
  codec::Bytes payload;
  // A decoded copy, so the burn, revocation and expiry checks can read its address and expiry
  // without decoding the payload again.
  codec::SealedKeyGrant grant;
};
// Who reports the refusal depends on the fate: a pending one has had its note written where it was
// decided, while a never one carries its reason up for collect_mailbox_item to print.
struct MailboxRefusal {
  MailboxFate fate;
  std::string reason;  // for a never item
};

// Works from the outside in: the envelope, then an exact bundle decode, then the kind of bundle.
// What looks newer than this build is pending, since an upgraded varn may read it later. Other
// failures are never, because the same bytes would fail again.
std::expected<MailboxItem, MailboxRefusal> open_mailbox_item(const codec::Bytes& item) {
  auto opened = identity::identity_open_envelope(item, {});
  if (!opened) {
    // Only a version above the supported one earns another try. A lower unsupported version falls
    // through to the never case below.
    if (opened.error().kind == identity::IdentityError::Kind::kBadEnvelopeVersion &&
        opened.error().number > codec::kSignedEnvelopeVersion) {
      mailbox_note(fmt::format(
          "varn: skipping grant (envelope version {} is newer than this build reads, so upgrade "
          "varn)\n",
          opened.error().number));
      return std::unexpected(MailboxRefusal{MailboxFate::kPending, {}});
    }
    return std::unexpected(MailboxRefusal{
        MailboxFate::kNever,
        fmt::format("bad envelope: {}", identity::identity_error_display(opened.error()))});
  }
  auto bundle = codec::decode_bundle_exact(opened->payload);
  if (!bundle) {
    // The bundle counterpart of the envelope check: only a format number above the supported one
    // is pending. Other decode errors go on to the frame tag check before they are given up.
    if (const auto* format = bundle.error().get_if<codec::codec_errors::UnsupportedFormat>();
        format != nullptr && format->found > format->supported) {
      mailbox_note(fmt::format(
          "varn: skipping grant (its format v{} is newer than this build reads, v{}, so upgrade "
          "varn)\n",
          format->found, format->supported));
      return std::unexpected(MailboxRefusal{MailboxFate::kPending, {}});
    }
    // Asked only once decoding has failed, to tell a frame kind from a later build apart from
    // plain damage. Without it such a grant would count as never, and the cursor would move past
    // it.
    if (codec::bundle_tag_is_newer(opened->payload)) {
      mailbox_note(fmt::format(
          "varn: skipping grant (its frame tag {} is newer than this build reads, so upgrade "
          "varn)\n",
          opened->payload[2]));
      return std::unexpected(MailboxRefusal{MailboxFate::kPending, {}});
    }
    return std::unexpected(
        MailboxRefusal{MailboxFate::kNever, codec::codec_error_display(bundle.error())});
  }
  const auto* grant = std::get_if<codec::SealedKeyGrant>(&bundle->fields);
  if (grant == nullptr) {
    return std::unexpected(
        MailboxRefusal{MailboxFate::kNever, "not a sealed-key grant bundle (tag 3)"});
  }
  // The grant is copied because the pointer leads into the local bundle, which is gone on return.
  // The payload can be moved, as the opened envelope is not used again.
  return MailboxItem{opened->signer, std::move(opened->payload), *grant};
}

// This identity's own key counts as trusted without being a registered peer. Otherwise its
// standing self-grants would be quarantined and acked, which would take them from its other
// machines.
bool mailbox_sender_trusted(const Workspace& workspace, const codec::PublicKey& sender) {
  if (workspace.keypair && workspace.keypair->public_key == sender) return true;
  return std::ranges::find(workspace.peer_keys, sender) != workspace.peer_keys.end();
}

// A refused apply, sorted by the code collection tells apart.
MailboxRefusal mailbox_apply_refusal(const Workspace& workspace, const CliError& error,
                                     const codec::SealedKeyGrant& grant) {
  if (error.code == "expired") {
    const std::uint64_t expiry = grant.expires_at.value_or(0);
    // The sum is capped because an expiry close to the 64-bit maximum would wrap round to a small
    // number and look long past.
    const std::uint64_t limit =
        expiry > std::numeric_limits<std::uint64_t>::max() - kMailboxExpiryGrace
            ? std::numeric_limits<std::uint64_t>::max()
            : expiry + kMailboxExpiryGrace;
    // With an expiry of 1000 the limit is 87400: at 87399 the grant is still pending, and from
    // 87400 on it is never. A missing expiry counts as 0.
    if (limit <= workspace.now) return {MailboxFate::kNever, error.message};
    // A clock that runs fast would drop for good a grant that is still live: a day of doubt.
    mailbox_note(fmt::format(
        "varn: skipping grant ({} by this machine's clock, less than {} hours ago, so a later "
        "pull tries it again in case this clock runs fast)\n",
        error.message, kMailboxExpiryGrace / 3600));
    return {MailboxFate::kPending, {}};
  }
  // This refusal and the next one depend on the grant's own bytes and on this identity, so pulling
  // the same item again would not change the outcome.
  if (error.code == "bad_signature") return {MailboxFate::kNever, error.message};
  if (error.code == "unauthorized") {
    return {MailboxFate::kNever, "a key not sealed to this identity"};
  }
  // A code not listed above is not known to be final, so the item stays pending. It will hold back
  // the cursor until it applies or is refused for good.
  mailbox_note(fmt::format("varn: skipping grant (could not apply): {}\n", error.message));
  return {MailboxFate::kPending, {}};
}

// Names the item by the start of its grant id. The reason is caged here, so callers can pass error
// text as it comes.
void note_never_applies(const codec::Bytes& item, std::string_view reason) {
  mailbox_note(fmt::format(
      "varn: grant {} can never apply here ({}), so it does not hold back the next pull\n",
      mailbox_label(net::grant_id(item)), cage_control_chars(reason)));
}

// Decides the fate of one item and records what it did in counts. It tallies the applied, held,
// standing and quarantined items itself, while the pending and never totals are left to
// collect_grants, which counts them from the returned fate.
MailboxFate collect_mailbox_item(Workspace& workspace, std::string_view url,
                                 const codec::Bytes& item, MailboxCounts& counts) {
  auto opened = open_mailbox_item(item);
  if (!opened) {
    if (opened.error().fate == MailboxFate::kNever) note_never_applies(item, opened.error().reason);
    return opened.error().fate;
  }
  const codec::PublicKey& sender = opened->sender;
  if (!mailbox_sender_trusted(workspace, sender)) {
    const std::string sender_hex = codec::hex_encode(sender);
    // The complete item is filed, not just its payload, because trust_quarantined_sender opens and
    // checks the envelope again before applying.
    auto filed = core::quarantine_grant(workspace.layout, sender_hex,
                                        codec::hex_encode(opened->grant.content_address),
                                        workspace.recorded_now, item);
    // With no copy on disk the item must not be acked, since the mailbox may hold the only one.
    // Pending leaves it there and keeps the cursor back.
    if (!filed) {
      mailbox_note(fmt::format("varn: could not quarantine grant from {}: {}\n",
                               mailbox_label(sender), codec::codec_error_display(filed.error())));
      return MailboxFate::kPending;
    }
    mailbox_note(fmt::format(
        "varn: quarantined grant from unknown key {} — run `varn grants --trust {}` to trust and "
        "re-apply\n",
        mailbox_label(sender), sender_hex));
    ++counts.quarantined;
    // Acked although it was not applied: the copy in quarantine now takes the place of the one in
    // the mailbox.
    counts.acknowledged.push_back(item);
    return MailboxFate::kDealt;
  }
  // Told apart before applying, which refuses both: neither can ever apply here, so neither holds
  // back the cursor.
  if (core::burn_log_contains(workspace.engine.burn, opened->grant.content_address)) {
    note_never_applies(item, "its content was burned here");
    return MailboxFate::kNever;
  }
  if (core::key_revoked_here(workspace.engine, opened->grant.content_address)) {
    note_never_applies(item, "a maroon revoked this identity's key of its content");
    return MailboxFate::kNever;
  }
  // The address is passed so that a successful apply also records which mailbox the grant came
  // through.
  auto applied = apply_mailbox_grants(workspace, opened->payload, sender, url);
  if (!applied) {
    MailboxRefusal refusal = mailbox_apply_refusal(workspace, applied.error(), opened->grant);
    if (refusal.fate == MailboxFate::kNever) note_never_applies(item, refusal.reason);
    return refusal.fate;
  }
  ++counts.applied;
  // A false value means success without a new key. Such an item still counts as applied and is
  // still acked when it came from another sender, otherwise it would stay in the mailbox for good.
  if (!*applied) ++counts.already_held;
  if (workspace.keypair && sender == workspace.keypair->public_key) {
    // Kept in the mailbox for this identity's other machines.
    ++counts.standing;
  } else {
    counts.acknowledged.push_back(item);
  }
  return MailboxFate::kDealt;
}

// The cursor is kept per address and public key, so two identities using one mailbox do not move
// each other's position. The keypair is dereferenced unchecked, so callers must have tested it. A
// failed save is only noted, because its cost is a repeated fetch.
void save_mailbox_cursor(const Workspace& workspace, std::string_view url,
                         const codec::Bytes& cursor) {
  auto saved =
      core::save_grant_cursors(workspace.layout, url, workspace.keypair->public_key, cursor);
  if (!saved) {
    mailbox_note(fmt::format(
        "varn: where this pull left off at {} was not kept ({}) — the next pull fetches its "
        "grants again\n",
        cage_control_chars(net::url_for_display(url)), codec::codec_error_display(saved.error())));
  }
}

// The first line is always written, and the others appear only when their count is above zero. The
// wording about new grants is left out after a full scan, which did not start from a saved
// position.
std::string mailbox_summary(const MailboxCounts& counts, std::string_view url, bool full_scan) {
  std::string text = fmt::format("applied {}/{} grant(s) from {}{}\n", counts.applied, counts.total,
                                 cage_control_chars(net::url_for_display(url)),
                                 full_scan ? "" : ", new since the last `varn pull-grants`");
  if (counts.already_held > 0) {
    text +=
        fmt::format("  {} of them already held here, so they filed no key\n", counts.already_held);
  }
  if (counts.standing > 0) text += fmt::format(fmt::runtime(kMailboxStandingLine), counts.standing);
  if (const std::size_t pending = counts.left_pending(); pending > 0) {
    text += fmt::format(
        "  {} left pending there — a later `varn pull-grants` will see them again\n", pending);
  }
  if (counts.never > 0) {
    text += fmt::format(
        "  {} can never apply here (named above) — left there un-acked, and they do not hold "
        "back the next pull\n",
        counts.never);
  }
  if (counts.quarantined > 0) {
    text += fmt::format(
        "  {} quarantined (unknown grantor) — register the sender as a peer to trust them\n",
        counts.quarantined);
  }
  // Holds only when at least one new key was filed. With 3 applied and all 3 already held there is
  // nothing new to surface, so the hint is left out.
  if (counts.applied > counts.already_held) {
    text += "run `varn surface` to materialize newly-accessible content\n";
  }
  return text;
}

// The last second of year 9999: a received time past it was never written by a clock.
constexpr std::uint64_t kLatestReceivedAt = 253402300799;

// Why a held file is not one collection filed, judged on its frame alone: a grant inside that
// does not apply is the re-apply's to report.
std::optional<std::string> quarantine_file_fault(const core::HeldGrant& held) {
  if (held.received_at > kLatestReceivedAt) {
    return fmt::format("its received time {} is past any date", held.received_at);
  }
  // 97 bytes: the version at index 0, the signer's key at 1 to 32, then a 64-byte signature. The
  // size test must come before the checks below, which index into that range without testing it
  // themselves.
  constexpr std::size_t kHeader = 1 + 32 + 64;
  if (held.grant.size() < kHeader) {
    return fmt::format("{} byte(s) after the received time, fewer than a signed envelope holds",
                       held.grant.size());
  }
  if (held.grant[0] != codec::kSignedEnvelopeVersion) {
    return fmt::format("its envelope version byte is {}", held.grant[0]);
  }
  // Ties the file to its directory. Without this, a file moved under another sender's name would
  // be offered for trust under the wrong key.
  if (codec::hex_encode(std::span(held.grant).subspan(1, 32)) != held.sender) {
    return "its envelope is signed by another key than the directory it lies in names";
  }
  return std::nullopt;
}

// The directory and file names were read from disk, so the joined path is caged before it reaches
// a terminal.
std::string quarantine_file_shown(const Workspace& workspace, const core::HeldGrant& held) {
  return cage_control_chars(
      (core::quarantine_path(workspace.layout) / held.sender / held.name).string());
}

}  // namespace

// The client is built on the first call and lives until the program ends, so the reference stays
// valid and the caller does not own it.
MailboxClient& sync_mailbox_client() {
  static SyncMailboxClient client;
  return client;
}

// Takes the bundle without its envelope and takes the sender on the caller's word, so the envelope
// must have been opened first. The result is true when a key was filed and false when it was
// already held. Nothing is saved here: callers run persist_position once after their whole batch.
std::expected<bool, CliError> apply_mailbox_grants(Workspace& workspace,
                                                   codec::ByteView bundle_bytes,
                                                   const codec::PublicKey& sender,
                                                   std::optional<std::string_view> url) {
  if (!workspace.keypair) {
    return std::unexpected(cli_error("this repo has no keypair (run `varn keygen`)"));
  }
  auto filed = core::apply_sealed_grant(workspace.engine, bundle_bytes, sender, workspace.now,
                                        *workspace.keypair);
  if (!filed) return std::unexpected(cli_error_from_codec(filed.error()));
  // Re-applying from quarantine passes no address, so no deposit is recorded. Should the second
  // decode fail, the grant stays applied and only this record is skipped.
  if (url) {
    // Applying it decoded it already; a deposit is only worth remembering for a sealed-key grant.
    if (auto bundle = codec::decode_bundle(bundle_bytes); bundle) {
      if (const auto* grant = std::get_if<codec::SealedKeyGrant>(&bundle->fields)) {
        core::deposit_record_new(workspace.engine, *url, grant->content_address, sender);
      }
    }
  }
  return *filed;
}

std::expected<std::string, CliError> collect_grants(Workspace& workspace, MailboxClient& client,
                                                    std::string_view url, bool acknowledge) {
  if (!workspace.keypair) return std::unexpected(cli_error(std::string(kMailboxNoKeypair)));
  // A registry that did not read cleanly would make every peer in it a stranger: their grants
  // would be quarantined and acked off the relay, and trusting them needs that file rewritten.
  if (auto peers = load_peers_for_listing(workspace.store_dir); !peers) {
    return std::unexpected(std::move(peers.error()));
  }
  const codec::IdentityKeypair& identity = *workspace.keypair;
  // Must outlive the pull, because the cursor passed to the client is only a view of these bytes.
  const std::optional<codec::Bytes> saved_cursor =
      core::lookup_grant_cursor(workspace.layout, url, identity.public_key);
  std::optional<codec::ByteView> cursor;
  if (saved_cursor) cursor = codec::ByteView(*saved_cursor);
  auto pulled = client.pull_grants(net::HostKind::kRelay, url, identity, cursor);
  if (!pulled) return std::unexpected(cli_error(std::move(pulled.error())));

  if (pulled->blobs.empty()) {
    // An empty answer leaves nothing undecided, so the position can move at once.
    if (pulled->cursor) save_mailbox_cursor(workspace, url, *pulled->cursor);
    if (pulled->full_scan)
      return fmt::format("no pending grants at {}\n",
                         cage_control_chars(net::url_for_display(url)));
    return fmt::format("no new grants at {} since the last `varn pull-grants`\n",
                       cage_control_chars(net::url_for_display(url)));
  }

  MailboxCounts counts;
  counts.total = pulled->blobs.size();
  for (const codec::Bytes& item : pulled->blobs) {
    switch (collect_mailbox_item(workspace, url, item, counts)) {
      case MailboxFate::kDealt:
        break;
      case MailboxFate::kPending:
        ++counts.pending_skipped;
        break;
      case MailboxFate::kNever:
        ++counts.never;
        break;
    }
  }

  // Saving comes before acking. If it fails, the function returns with the mailbox and cursor
  // untouched, and the next pull brings the same grants again.
  if (counts.applied > 0) {
    if (auto persisted = persist_position(workspace); !persisted) {
      return std::unexpected(std::move(persisted.error()));
    }
  }
  // Stays true when the caller asked for no acknowledgement, so in that case the cursor can still
  // move. Only an ack that was tried and failed holds it back.
  bool acked = true;
  if (acknowledge) {
    if (auto sent = client.ack_grants(url, identity, counts.acknowledged); !sent) {
      acked = false;
      mailbox_note(fmt::format(
          "varn: grants applied, but {} was not acked ({}) — the next `varn pull-grants` fetches "
          "them again to ack them\n",
          cage_control_chars(net::url_for_display(url)), cage_control_chars(sent.error())));
    }
  }
  // One pending item among five keeps the old cursor, since moving on would hide that item from
  // later pulls that start there. Never items do not block it, or one bad item would make each
  // pull fetch the same grants again.
  if (acked && pulled->cursor && counts.pending_skipped == 0) {
    save_mailbox_cursor(workspace, url, *pulled->cursor);
  }

  std::string text = mailbox_summary(counts, url, pulled->full_scan);
  // A replay of grants already held changed nothing here, so it is no point to undo to.
  if (const std::size_t filed = counts.applied - counts.already_held; filed > 0) {
    record_workspace_op_said(workspace, "pull-grants",
                             fmt::format("pull-grants ({} applied)", filed), true);
  }
  return text;
}

// Asks for counts only: no grant is fetched, applied or acked, and the saved cursor is neither
// read nor moved.
std::expected<std::string, CliError> peek_pending_grants(const Workspace& workspace,
                                                         MailboxClient& client,
                                                         std::string_view url) {
  if (!workspace.keypair) return std::unexpected(cli_error(std::string(kMailboxNoKeypair)));
  auto counts = client.peek_grants(url, *workspace.keypair);
  if (!counts) return std::unexpected(cli_error(std::move(counts.error())));
  if (counts->total == 0)
    return fmt::format("no pending grants at {}\n", cage_control_chars(net::url_for_display(url)));
  std::string text = fmt::format("{} grant(s) pending at {} — run `varn pull-grants` to receive\n",
                                 counts->total, cage_control_chars(net::url_for_display(url)));
  // The host may leave this count out, which is treated as zero and drops the line.
  if (counts->self_grants.value_or(0) > 0) {
    text += fmt::format(fmt::runtime(kMailboxStandingLine), *counts->self_grants);
  }
  return text;
}

// Damaged files do not fail the listing. Their lines are gathered apart and put after the table,
// so the sound entries remain readable together.
std::string list_quarantined_grants(const Workspace& workspace) {
  std::vector<QuarantinedGrantRow> rows;
  std::string damaged;
  for (core::HeldGrant& held : core::load_all_quarantine(workspace.layout)) {
    // Has to run before the row is built, because building it moves the sender and name out of the
    // held entry, and the damage line needs both.
    if (auto fault = quarantine_file_fault(held)) {
      damaged += fmt::format(
          "damaged quarantine file {} ({}) — it holds no grant that can be listed or trusted; "
          "move it aside\n",
          quarantine_file_shown(workspace, held), *fault);
      continue;
    }
    rows.push_back({std::move(held.sender), std::move(held.name), held.received_at});
  }
  return render_quarantined_grants(rows) + damaged;
}

// Checks the key text and each held file before it touches the registry, so a refusal there leaves
// nothing registered. Then it registers the sender, re-applies the grants, saves the workspace and
// only after that deletes the applied files.
std::expected<std::string, CliError> trust_quarantined_sender(Workspace& workspace,
                                                              std::string_view key_text) {
  // Only this checked form ever names the sender's quarantine directory.
  const std::optional<std::string> hex = core::quarantine_key_name(key_text);
  if (!hex) {
    return std::unexpected(cli_error(fmt::format(
        "--trust requires a 64-character hex pubkey, got '{}'", cage_control_chars(key_text))));
  }
  const std::vector<core::HeldGrant> held = core::load_quarantine(workspace.layout, *hex);
  if (held.empty()) {
    return std::unexpected(cli_error(fmt::format("no quarantined grants from {}", *hex)));
  }
  // Unlike the listing, one damaged file stops the whole command, even if the sender's other files
  // are sound.
  for (const core::HeldGrant& grant : held) {
    if (auto fault = quarantine_file_fault(grant)) {
      return std::unexpected(cli_error(fmt::format(
          "cannot trust {0}: its quarantine file {1} is damaged ({2}) — nothing was registered; "
          "move the file aside, then run `varn grants --trust {0}` again",
          *hex, quarantine_file_shown(workspace, grant), *fault)));
    }
  }
  // value() would throw on text that does not parse. It relies on quarantine_key_name having
  // accepted the key above.
  const codec::PublicKey sender = codec::parse_hex_id<codec::PublicKey>(*hex).value();
  auto line = identity::ed25519_to_openssh_line(sender);
  if (!line) return std::unexpected(cli_error(identity::identity_error_display(line.error())));
  // The peer is registered under its own hex key as its name, since the command is given no other.
  if (auto registered = update_peer_registry(workspace.layout,
                                             [&](identity::PeerRegistry& registry) {
                                               identity::registry_insert(registry, *hex, *line);
                                             });
      !registered) {
    return std::unexpected(std::move(registered.error()));
  }
  std::string text = fmt::format("registered peer '{}'\n", *hex);
  // Applying a grant reads no trust policy: the handle only learns the new peer.
  workspace.peer_keys.push_back(sender);

  // Points into held, which is const and outlives this list, so the pointers are still good when
  // the files are dropped.
  std::vector<const core::HeldGrant*> applied;
  for (const core::HeldGrant& grant : held) {
    // The quarantine holds the item as it arrived: the sender's envelope around the bundle.
    auto opened = identity::identity_open_envelope(grant.grant, {});
    // The file check only compared the key bytes in the frame. Here the envelope is really opened,
    // and its signer is compared again before the payload is applied in the sender's name.
    std::expected<bool, CliError> filed =
        !opened ? std::unexpected(cli_error(fmt::format(
                      "bad envelope: {}", identity::identity_error_display(opened.error()))))
        : opened->signer != sender
            ? std::unexpected(cli_error("the envelope is signed by another key"))
            : apply_mailbox_grants(workspace, opened->payload, sender, std::nullopt);
    // One failure does not stop the rest: the grant is noted, keeps its file in quarantine and
    // counts as still quarantined in the final text.
    if (!filed) {
      mailbox_note(fmt::format("varn: failed to re-apply quarantined grant {}: {}\n", grant.name,
                               cage_control_chars(filed.error().message)));
      continue;
    }
    // The returned bool is not looked at, so a grant already held counts as re-applied and its
    // file is dropped too.
    applied.push_back(&grant);
  }
  if (!applied.empty()) {
    // The files go only after this succeeds, because they are the copies a rerun would need. On
    // failure the peer stays registered, and the message says so.
    if (auto persisted = persist_position(workspace); !persisted) {
      return std::unexpected(cli_error(fmt::format(
          "registered peer '{0}', but saving the {1} grant(s) it re-applied failed ({2}), so they "
          "are still quarantined; run `varn grants --trust {0}` again",
          *hex, applied.size(), persisted.error().message)));
    }
    for (const core::HeldGrant* grant : applied) {
      core::drop_quarantined_grant(workspace.layout, *hex, grant->name);
    }
  }
  text += fmt::format("re-applied {}/{} quarantined grant(s) from {}\n", applied.size(),
                      held.size(), *hex);
  if (applied.size() < held.size()) {
    text += fmt::format("  {} still quarantined (re-apply failed) — see the error(s) above\n",
                        held.size() - applied.size());
  }
  if (!applied.empty()) {
    text += "run `varn surface` to materialize newly-accessible content\n";
    record_workspace_op_said(workspace, "grants",
                             fmt::format("grants --trust {} ({} applied)", *hex, applied.size()),
                             true);
  }
  return text;
}

namespace {

// A standing self-grant found in this identity's mailbox: the object it opens, and the grant
// rebuilt key-only (signed again) when it carried its object's ciphertext, none when it was
// key-only already.
struct StandingGrant {
  // The object the grant opens. It is also the key by which replace_standing_grants recognises
  // repeated deposits.
  codec::Oid address;
  std::optional<codec::Bytes> key_only;
};

// The item when it opens, is signed by this identity and is a sealed-key grant without an expiry
// from and to it; anything else is not a standing self-grant and is passed over.
std::optional<StandingGrant> standing_self_grant(const codec::IdentityKeypair& identity,
                                                 const codec::Bytes& item) {
  auto opened = identity::identity_open_envelope(item, {});
  if (!opened || opened->signer != identity.public_key) return std::nullopt;
  auto bundle = codec::decode_bundle_exact(opened->payload);
  if (!bundle) return std::nullopt;
  const auto* grant = std::get_if<codec::SealedKeyGrant>(&bundle->fields);
  if (grant == nullptr || grant->expires_at || grant->grantee_key != identity.public_key) {
    return std::nullopt;
  }
  const codec::Oid address = grant->content_address;
  // With no objects in the body the grant carries no ciphertext, so there is nothing to strip and
  // no need to sign again.
  if (bundle->body.objects.empty()) return StandingGrant{address, std::nullopt};
  // Removing the objects changes the encoded bytes, so the old signature no longer fits. The
  // bundle is encoded again and a new envelope is built over exactly those bytes.
  bundle->body.objects.clear();
  auto encoded = codec::encode_bundle(*bundle);
  if (!encoded) return std::nullopt;
  return StandingGrant{
      address, codec::build_envelope(identity.public_key, identity.sign(*encoded), *encoded)};
}

}  // namespace

// Asks the host first whether it supports replacement, then reads the mailbox, builds the key-only
// copies and deposits them in batches. It leaves the workspace and the saved cursor alone, so it
// does not affect what a later collection sees.
std::expected<std::string, CliError> replace_standing_grants(const Workspace& workspace,
                                                             MailboxClient& mailbox,
                                                             GrantClient& client,
                                                             std::string_view url) {
  if (!workspace.keypair) return std::unexpected(cli_error(std::string(kMailboxNoKeypair)));
  auto info = client.client_info(url);
  if (!info) {
    // The client's text cages what the host said already; its own line feeds carry the advice.
    return std::unexpected(
        cli_error(fmt::format("{} did not answer /info: {}",
                              cage_control_chars(net::url_for_display(url)), info.error())));
  }
  if (!info->forge || !info->standing_supersede) {
    return std::unexpected(cli_error(fmt::format(
        "{} does not say it replaces a standing self-grant with a key-only one "
        "(`standing_supersede` in its /info), so nothing was sent: there, a replacement would be "
        "filed beside the grant it replaces",
        cage_control_chars(net::url_for_display(url)))));
  }
  const codec::IdentityKeypair& identity = *workspace.keypair;
  // No cursor is passed, because a standing grant carrying ciphertext may be older than the last
  // collection and would otherwise not be returned.
  auto pulled = mailbox.pull_grants(net::HostKind::kForge, url, identity, std::nullopt);
  // The client's texts cage what the host said already; their own line feeds carry the advice.
  if (!pulled) return std::unexpected(cli_error(std::move(pulled.error())));

  // A mailbox may hold one object's standing self-grant more than once (a deposit sent again):
  // each object is replaced, and counted, once.
  std::vector<codec::Bytes> replacements;
  std::set<codec::Oid> replaced;
  std::set<codec::Oid> key_only;
  for (const codec::Bytes& item : pulled->blobs) {
    auto standing = standing_self_grant(identity, item);
    if (!standing) continue;
    if (!standing->key_only) {
      key_only.insert(standing->address);
    } else if (replaced.insert(standing->address).second) {
      replacements.push_back(std::move(*standing->key_only));
    }
  }
  const std::size_t key_only_already = key_only.size();

  // The forge files each replacement in place of the grant it replaces, so what a failed call
  // leaves undone is exactly what a rerun finds still carrying ciphertext.
  const GrantHost host{std::string(url), workspace.keypair, true};
  std::size_t deposited = 0;
  // Sends at most kGrantBatchMaxGrants at a time. If that limit were 100, 250 replacements would
  // go as 100, 100 and 50. The total grows only after a batch is accepted, so the error text
  // counts confirmed deposits alone. With no replacements the loop sends nothing.
  while (deposited < replacements.size()) {
    const std::size_t count = std::min(kGrantBatchMaxGrants, replacements.size() - deposited);
    const std::span<const codec::Bytes> batch(replacements.data() + deposited, count);
    if (auto sent = client.client_grants_deposit(host, batch); !sent) {
      // The door's refusal says the same grants are refused again, so a rerun is no advice.
      const std::string_view advice =
          net::is_door_refusal(sent.error())
              ? "the rest stay as they are: running `varn grants --replace-standing` again would "
                "send the same grants and meet the same refusal"
              : "run `varn grants --replace-standing` again to replace the rest";
      return std::unexpected(cli_error(
          fmt::format("replaced {} of {} standing self-grant(s) at {}, then a deposit failed ({}); "
                      "{}",
                      deposited, replacements.size(), cage_control_chars(net::url_for_display(url)),
                      sent.error(), advice)));
    }
    deposited += count;
  }
  // Reached only when all batches were accepted, so the size of the list is also the number
  // replaced, and it may be 0.
  std::string text = fmt::format(
      "replaced {} standing self-grant(s) at {} with key-only ones — each carried a copy of its "
      "object's ciphertext (ADR 0057)\n",
      replacements.size(), cage_control_chars(net::url_for_display(url)));
  if (key_only_already > 0) text += fmt::format("  {} were key-only already\n", key_only_already);
  return text;
}

}  // namespace varn::work
