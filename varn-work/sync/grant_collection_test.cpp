/*
 * Runs the recipient's grant calls against a fake mailbox and a fake forge, while the workspaces
 * behind them are real ones in scratch directories. A Granter seals a text and produces signed
 * envelopes, a FakeMailbox hands them to the call under test, and a MailboxOwner supplies the
 * identity that receives them. Tests then compare the returned text and standard error with exact
 * wording, and read the keyring, saved cursor, quarantine, peers file and operation log back from
 * disk. Fakes record a request before they answer or fail, so a test can tell a call that was
 * refused from one that was not made.
 */
#include "varn-work/sync/grant_collection.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "varn-codec/bundle.hpp"
#include "varn-codec/signed_envelope.hpp"
#include "varn-core/engine/grant_bundles.hpp"
#include "varn-core/oplog.hpp"
#include "varn-core/store/grant_cursors.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/quarantine_files.hpp"
#include "varn-identity/envelopes.hpp"
#include "varn-identity/key_files.hpp"
#include "varn-identity/peers.hpp"
#include "varn-net/wire_codecs.hpp"
#include "varn-work/testing/sealed_repo.hpp"

namespace varn::work {
namespace {

using testing::ScopedEnv;
using testing::ScratchDir;

// Saved cursors are looked up by URL as well as by key, so a test that stores one and a test that
// reads it back must both use this text.
constexpr std::string_view kUrl = "https://relay.example";
// The recipient's clock: far enough from zero for expiries a day back.
constexpr std::uint64_t kNow = 10'000'000;

// A mailbox that answers as told and remembers what it was asked.
class FakeMailbox final : public MailboxClient {
 public:
  // Returned whole whatever cursor is sent: the fake does no filtering and drops nothing after an
  // acknowledgement, so pulling twice delivers the same items twice.
  net::PulledGrants answer;
  // Fails both the pull and the peek when set.
  std::optional<std::string> pull_error;
  // The acknowledgement is still recorded in `acks` when this makes it fail, so a test can see
  // that it was attempted.
  std::optional<std::string> ack_error;
  net::PeekCounts counts;
  // One entry per pull, in order; an entry of nullopt means the caller asked to read from the
  // start, while an empty vector means that no pull happened.
  std::vector<std::optional<codec::Bytes>> cursors_sent;
  std::vector<net::HostKind> kinds_asked;
  // One entry per acknowledgement call that carried blobs, so the outer size counts calls and the
  // inner size counts grants.
  std::vector<std::vector<codec::Bytes>> acks;

  std::expected<net::PulledGrants, std::string> pull_grants(
      net::HostKind kind, std::string_view, const codec::IdentityKeypair&,
      std::optional<codec::ByteView> cursor) override {
    // Recording comes before the error check, so a failing pull leaves a trace too. Tests of early
    // refusals depend on this: no trace means that the mailbox was not contacted.
    kinds_asked.push_back(kind);
    // The bytes are copied because the argument is only a view, which need not outlive the call.
    cursors_sent.push_back(cursor ? std::optional(codec::Bytes(cursor->begin(), cursor->end()))
                                  : std::nullopt);
    if (pull_error) return std::unexpected(*pull_error);
    return answer;
  }
  std::expected<net::PeekCounts, std::string> peek_grants(std::string_view,
                                                          const codec::IdentityKeypair&) override {
    // Peeks leave no record; tests of them judge the returned text alone.
    if (pull_error) return std::unexpected(*pull_error);
    return counts;
  }
  std::expected<void, std::string> ack_grants(std::string_view, const codec::IdentityKeypair&,
                                              std::span<const codec::Bytes> blobs) override {
    // An empty list sends nothing, as the real call does.
    if (blobs.empty()) return {};
    // Recorded before the error is returned, so a failed acknowledgement counts as a call: the
    // failed-ack case expects one call and an unsaved cursor together.
    acks.emplace_back(blobs.begin(), blobs.end());
    if (ack_error) return std::unexpected(*ack_error);
    return {};
  }
};

using Keypair = std::shared_ptr<const codec::IdentityKeypair>;

Keypair new_keypair() {
  // Generated anew for each call, so key text in expected messages has to be computed from the
  // keypair and cannot be written out in a case.
  return std::make_shared<const codec::IdentityKeypair>(codec::IdentityKeypair::generate());
}

// A repository that holds one sealed text and grants its key, sealed to a recipient and signed
// by whichever keypair the case says.
struct Granter : testing::SealedRepo {
  // The object that bundle_for and envelope_for grant. It can be reassigned to a newly sealed
  // object, which is how the batch test gets many distinct grants out of one repository.
  codec::Oid address;
  explicit Granter(std::string_view text) { address = seal(text); }

  // Without `expires_at` the grant is untimed, which is what lets a grant to oneself count as
  // standing. Calling value() throws if a step fails, so a broken setup ends the test there and
  // does not pass on an empty bundle.
  codec::Bytes bundle_for(const codec::PublicKey& recipient,
                          std::optional<std::uint64_t> expires_at = std::nullopt) {
    // The sealing key is derived from the recipient's public key alone, so a Granter can address
    // an identity whose private half it does not hold.
    const auto x25519 = identity::peer_x25519_public(recipient).value();
    return core::make_sealed_grant_bundle(handle.engine, address, "me", recipient, recipient,
                                          x25519, 0, expires_at, 1000)
        .value();
  }
  // Signer and recipient are chosen separately, which gives the cases their variety: a peer to me,
  // me to me, a stranger to me, or a peer to somebody else.
  codec::Bytes envelope_for(const codec::IdentityKeypair& signer, const codec::PublicKey& recipient,
                            std::optional<std::uint64_t> expires_at = std::nullopt) {
    const codec::Bytes bundle = bundle_for(recipient, expires_at);
    // The signature covers the bundle bytes and not the envelope's version byte, so a test can
    // alter that byte without touching what was signed.
    return codec::build_envelope(signer.public_key, signer.sign(bundle), bundle);
  }
};

// "me" with a keypair on disk and bob registered as a peer, open at kNow.
struct MailboxOwner {
  // Members are initialized in declaration order, so this directory and the two environment
  // overrides are in place before `repo` is built, and they outlast it on destruction. Moving them
  // below `repo` would let its setup see the real user's configuration.
  ScratchDir config_dir;
  ScopedEnv home{"HOME", std::nullopt};
  ScopedEnv config{"XDG_CONFIG_HOME", config_dir.path().string()};
  testing::SealedRepo repo;
  // Refers into `repo`, as `handle` does, so both must stay declared after it. When the
  // constructor assigns a reopened workspace to `handle`, it is the one inside `repo` that
  // changes.
  ScratchDir& dir = repo.dir;
  Workspace& handle = repo.handle;
  Keypair me = new_keypair();
  Keypair bob = new_keypair();
  // Deliberately left out of the peers file, so grants signed by this key end up in quarantine.
  Keypair stranger = new_keypair();

  MailboxOwner() {
    // The key and the peers file must be written before the workspace is opened below, since that
    // open is what gives the handle its keypair.
    EXPECT_TRUE(identity::save_keypair_plain(*me, dir.path() / ".varn", identity::key_comment("me"))
                    .has_value());
    // Only bob is registered. The same line format is used again by the unreadable registry test,
    // which appends bytes that are not valid UTF-8 to it.
    dir.write(".varn/peers", "bob = " + *identity::ed25519_to_openssh_line(bob->public_key) + "\n");
    auto opened = open_workspace(dir.path(), kNow, true, true);
    EXPECT_TRUE(opened.has_value()) << opened.error();
    // Replaces the handle that SealedRepo opened, which had neither this keypair on disk nor this
    // clock. The check on the next line catches a setup in which the key was not picked up, which
    // would turn later tests into refusals for lack of a keypair.
    if (opened) handle = std::move(*opened);
    EXPECT_TRUE(handle.keypair != nullptr);
  }
  // Reads what is on disk for this URL and identity; nullopt means that no cursor was saved, which
  // differs from a saved older one.
  std::optional<codec::Bytes> saved_cursor() const {
    return core::lookup_grant_cursor(handle.layout, kUrl, me->public_key);
  }
  // A directory where the keyring belongs: the next save cannot replace it.
  void block_keyring() const { block(core::keyring_path(handle.layout)); }
  // A file cannot be renamed over a directory that has something in it, so the stray entry is what
  // makes the block hold. The path is made relative because the scratch directory's write takes
  // paths below its root.
  void block(const std::filesystem::path& file) const {
    std::filesystem::remove(file);
    dir.write(std::filesystem::relative(file, dir.path()) / "stray", "x");
  }
  std::vector<core::OpRecord> ops() const { return core::load_op_log(handle.layout).value(); }
  // Whether a fresh handle can open what the grant sealed.
  bool holds_key_of(const codec::Oid& address) const {
    // Opening again from disk proves that the key was saved and not merely added to the handle in
    // memory. A failed open also answers false, so a negative result is only telling where the
    // repository is otherwise sound.
    auto fresh = open_workspace(dir.path(), kNow, true, true);
    return fresh && fresh->engine.keyring.contains(address);
  }
};

// An envelope whose version byte is one past what this build reads.
codec::Bytes newer_envelope(codec::Bytes envelope) {
  // Byte 0 is the version. With the current version at 1 this writes 2, the number that the
  // expected note names.
  envelope[0] = codec::kSignedEnvelopeVersion + 1;
  return envelope;
}

// Differs from kOldCursor in its bytes, so a comparison shows whether the saved cursor moved on or
// was kept.
const codec::Bytes kCursor = {1, 2, 3};
const codec::Bytes kOldCursor = {1, 9, 9};

struct CollectCase {
  // Used as the trace text, so a failure names its case.
  const char* name;
  // Builds the mailbox's items for the owner.
  std::function<std::vector<codec::Bytes>(MailboxOwner&)> items;
  // Compared in full, so line order and wording are part of what is checked.
  std::string summary;
  std::vector<std::size_t> acked;  // indexes of the items acknowledged
  bool cursor_saved;
  // The expected standard error, with marks in braces for keys and grant ids known only at run
  // time. An empty string means that standard error is not compared, not that it must be empty.
  std::string notes;
};

// Each case ends in one of three ways for the cursor: dealt with and moved on, left pending and
// held back, or never applicable and moved on. The difference between the last two matters,
// because holding the cursor for a grant that can never apply would fetch it again on each pull.
TEST(CollectGrants, CountsEachItemAndSavesTheCursorOnlyWhenNothingWasLeftPending) {
  const std::vector<CollectCase> cases = {
      {"a peer's grant, a standing self-grant and one from an unregistered key",
       [](MailboxOwner& o) {
         // Three repositories with different texts give three objects, so no grant here is a
         // repeat of another. The self-grant at index 1 counts as applied but is missing from the
         // acknowledged indexes 0 and 2: acknowledging it would let the mailbox drop what the
         // owner's other machines still need.
         Granter peer("peer"), self("self"), other("other");
         return std::vector<codec::Bytes>{peer.envelope_for(*o.bob, o.me->public_key),
                                          self.envelope_for(*o.me, o.me->public_key),
                                          other.envelope_for(*o.stranger, o.me->public_key)};
       },
       "applied 2/3 grant(s) from https://relay.example, new since the last `varn pull-grants`\n"
       "  1 of them your own standing self-custody — kept there for your other machines, so "
       "they stay in the pending count (ADR 0057)\n"
       "  1 quarantined (unknown grantor) — register the sender as a peer to trust them\n"
       "run `varn surface` to materialize newly-accessible content\n",
       {0, 2},
       true,
       "varn: quarantined grant from unknown key {stranger8}… — run `varn grants --trust "
       "{stranger}` to trust and re-apply\n"},
      {"an envelope of a newer version is left pending and holds the cursor back",
       [](MailboxOwner& o) {
         // The version is read before the grant can be applied, and an upgrade could make this one
         // readable, so it counts as pending and the old cursor stays.
         Granter peer("peer");
         return std::vector<codec::Bytes>{
             newer_envelope(peer.envelope_for(*o.bob, o.me->public_key))};
       },
       "applied 0/1 grant(s) from https://relay.example, new since the last `varn pull-grants`\n"
       "  1 left pending there — a later `varn pull-grants` will see them again\n",
       {},
       false,
       "varn: skipping grant (envelope version 2 is newer than this build reads, so upgrade "
       "varn)\n"},
      {"expired 23 hours ago by this clock: left pending in case the clock runs fast",
       [](MailboxOwner& o) {
         // 23 hours are 82,800 seconds, so the expiry is 10,000,000 - 82,800 = 9,917,200, the
         // number in the note. That is inside the 24-hour allowance, so the grant is kept for
         // another try.
         Granter peer("peer");
         return std::vector<codec::Bytes>{
             peer.envelope_for(*o.bob, o.me->public_key, kNow - 23 * 3600)};
       },
       "applied 0/1 grant(s) from https://relay.example, new since the last `varn pull-grants`\n"
       "  1 left pending there — a later `varn pull-grants` will see them again\n",
       {},
       false,
       "varn: skipping grant (grant expired at 9917200 by this machine's clock, less than 24 "
       "hours ago, so a later pull tries it again in case this clock runs fast)\n"},
      {"expired 25 hours ago: it can never apply and does not hold the cursor back",
       [](MailboxOwner& o) {
         // 25 hours are 90,000 seconds, giving 10,000,000 - 90,000 = 9,910,000. Past the 24-hour
         // allowance a fast clock is no longer considered, so the cursor moves on, though the
         // grant is still not acknowledged.
         Granter peer("peer");
         return std::vector<codec::Bytes>{
             peer.envelope_for(*o.bob, o.me->public_key, kNow - 25 * 3600)};
       },
       "applied 0/1 grant(s) from https://relay.example, new since the last `varn pull-grants`\n"
       "  1 can never apply here (named above) — left there un-acked, and they do not hold back "
       "the next pull\n",
       {},
       true,
       "varn: grant {grant0} can never apply here (grant expired at 9910000), so it does not "
       "hold back the next pull\n"},
      {"a grant sealed to another identity can never apply here",
       [](MailboxOwner& o) {
         // The signer is a known peer and the signature is good; only the recipient is wrong, so
         // the refusal comes from the sealed key and not from the envelope.
         Granter peer("peer");
         return std::vector<codec::Bytes>{peer.envelope_for(*o.bob, o.bob->public_key)};
       },
       "applied 0/1 grant(s) from https://relay.example, new since the last `varn pull-grants`\n"
       "  1 can never apply here (named above) — left there un-acked, and they do not hold back "
       "the next pull\n",
       {},
       true,
       "varn: grant {grant0} can never apply here (a key not sealed to this identity), so it "
       "does not hold back the next pull\n"},
      {"a grant with bytes after its end, signed whole by a peer",
       [](MailboxOwner& o) {
         Granter peer("peer");
         // The extra bytes are added before signing, so the signature holds over the whole and the
         // refusal has to come from decoding the bundle to its exact end. Adding them to a
         // finished envelope would test the signature check instead.
         codec::Bytes bundle = peer.bundle_for(o.me->public_key);
         bundle.insert(bundle.end(), {0xde, 0xad});
         return std::vector<codec::Bytes>{
             codec::build_envelope(o.bob->public_key, o.bob->sign(bundle), bundle)};
       },
       "applied 0/1 grant(s) from https://relay.example, new since the last `varn pull-grants`\n"
       "  1 can never apply here (named above) — left there un-acked, and they do not hold back "
       "the next pull\n",
       {},
       true,
       "varn: grant {grant0} can never apply here (backend error: bundle has 2 trailing byte(s) "
       "after its end), so it does not hold back the next pull\n"},
      {"bytes that are no envelope, and a signed payload that is no grant",
       [](MailboxOwner& o) {
         // The first byte is 1, the current version, so this is not mistaken for a newer envelope
         // that should stay pending; three bytes are simply too few. The second item opens and
         // verifies, but its payload does not decode as a grant.
         const codec::Bytes junk = {1, 2, 3};
         const codec::Bytes payload = {9, 9};
         return std::vector<codec::Bytes>{
             junk, codec::build_envelope(o.bob->public_key, o.bob->sign(payload), payload)};
       },
       "applied 0/2 grant(s) from https://relay.example, new since the last `varn pull-grants`\n"
       "  2 can never apply here (named above) — left there un-acked, and they do not hold back "
       "the next pull\n",
       {},
       true,
       ""},
  };
  for (const CollectCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new owner per case keeps keys, quarantine and cursor from carrying over into the next one.
    MailboxOwner owner;
    // An older cursor is stored first for two reasons: the pull must send it, and a run that
    // leaves something pending must leave exactly it behind.
    ASSERT_TRUE(
        core::save_grant_cursors(owner.handle.layout, kUrl, owner.me->public_key, kOldCursor)
            .has_value());
    FakeMailbox mailbox;
    mailbox.answer.blobs = c.items(owner);
    mailbox.answer.cursor = kCursor;
    ::testing::internal::CaptureStderr();
    auto text = collect_grants(owner.handle, mailbox, kUrl, true);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(text.has_value()) << text.error().message;
    EXPECT_EQ(*text, c.summary);
    ASSERT_EQ(mailbox.cursors_sent.size(), 1u);
    // The cursor stored above must reach the mailbox unchanged, which is what makes the pull
    // continue from where the last one ended.
    EXPECT_EQ(mailbox.cursors_sent[0], kOldCursor);

    // The acknowledged blobs must be the pulled bytes themselves, in pull order and in a single
    // call. With nothing to acknowledge the fake records no call, so the expected list is then
    // empty and does not hold one empty call.
    std::vector<codec::Bytes> expected_acks;
    for (std::size_t i : c.acked) expected_acks.push_back(mailbox.answer.blobs[i]);
    std::vector<std::vector<codec::Bytes>> expected_calls;
    if (!expected_acks.empty()) expected_calls.push_back(expected_acks);
    EXPECT_EQ(mailbox.acks, expected_calls);
    EXPECT_EQ(owner.saved_cursor(), c.cursor_saved ? kCursor : kOldCursor);
    if (!c.notes.empty()) {
      std::string notes = c.notes;
      // Replaces the first occurrence of a mark and does nothing when it is absent, so the same
      // fills run for each case.
      const auto fill = [&](std::string_view mark, const std::string& value) {
        if (auto at = notes.find(mark); at != std::string::npos) {
          notes.replace(at, mark.size(), value);
        }
      };
      const std::string stranger = codec::hex_encode(owner.stranger->public_key);
      fill("{stranger8}…", stranger.substr(0, 8) + "…");
      fill("{stranger}", stranger);
      // The note names a grant by the first 8 hex digits of its id, and the id is computed from
      // the pulled envelope, not from the object's address.
      fill("{grant0}",
           codec::hex_encode(net::grant_id(mailbox.answer.blobs[0])).substr(0, 8) + "…");
      EXPECT_EQ(err, notes);
    }
  }
}

// Follows one applied and one quarantined grant to where each is stored: the first reaches the
// saved keyring, the second only the quarantine, and the operation log counts just the applied
// one.
TEST(CollectGrants, AppliesQuarantinesAndRecordsWhatItDid) {
  MailboxOwner owner;
  Granter peer("peer"), other("other");
  FakeMailbox mailbox;
  mailbox.answer.blobs = {peer.envelope_for(*owner.bob, owner.me->public_key),
                          other.envelope_for(*owner.stranger, owner.me->public_key)};
  mailbox.answer.full_scan = true;
  ::testing::internal::CaptureStderr();
  auto text = collect_grants(owner.handle, mailbox, kUrl, true);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(text.has_value()) << text.error().message;
  // A full scan carries no "new since" suffix, and an answer without a cursor saves none.
  EXPECT_TRUE(text->starts_with("applied 1/2 grant(s) from https://relay.example\n")) << *text;
  // No cursor was stored beforehand, so an empty lookup shows that nothing was written for an
  // answer that carried none.
  EXPECT_FALSE(owner.saved_cursor().has_value());
  EXPECT_TRUE(owner.holds_key_of(peer.address));
  EXPECT_FALSE(owner.holds_key_of(other.address));

  const auto held = core::load_all_quarantine(owner.handle.layout);
  ASSERT_EQ(held.size(), 1u);
  // The quarantine files a grant under its sender's hex key and names it by the hex content
  // address, with the collecting clock as its received time.
  EXPECT_EQ(held[0].sender, codec::hex_encode(owner.stranger->public_key));
  EXPECT_EQ(held[0].name, codec::hex_encode(other.address));
  EXPECT_EQ(held[0].received_at, kNow);
  // The whole envelope is kept, signature included, so that the grant can be verified again when
  // its sender is trusted later.
  EXPECT_EQ(held[0].grant, mailbox.answer.blobs[1]);

  const auto ops = owner.ops();
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(ops.back().kind, "pull-grants");
  EXPECT_EQ(ops.back().description, "pull-grants (1 applied)");
}

// Grants whose keys are already here change nothing, so a replay is no step to undo to.
TEST(CollectGrants, AReplayOfHeldGrantsRecordsNoStep) {
  MailboxOwner owner;
  Granter peer("peer");
  FakeMailbox mailbox;
  mailbox.answer.blobs = {peer.envelope_for(*owner.bob, owner.me->public_key)};
  mailbox.answer.full_scan = true;
  ASSERT_TRUE(collect_grants(owner.handle, mailbox, kUrl, true).has_value());
  // Counted after the first collection, which did record a step, so the comparison below isolates
  // the replay.
  const std::size_t steps = owner.ops().size();
  auto again = collect_grants(owner.handle, mailbox, kUrl, true);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  // A grant whose key is already held still counts as applied, hence 1/1, but the hint to run
  // `varn surface` is absent because no new content became accessible.
  EXPECT_EQ(*again,
            "applied 1/1 grant(s) from https://relay.example\n"
            "  1 of them already held here, so they filed no key\n");
  EXPECT_EQ(owner.ops().size(), steps);
  // Dealt with all the same: the relay may drop it.
  EXPECT_EQ(mailbox.acks.size(), 2u);
}

// A registry that did not read would make every peer a stranger: nothing is fetched, filed in
// the quarantine or acked until it is repaired.
TEST(CollectGrants, AnUnreadablePeerRegistryStopsBeforeTheMailbox) {
  MailboxOwner owner;
  Granter peer("peer");
  // The line for bob stays valid and comes first, and the two bytes after it are not valid UTF-8.
  // One bad line must still refuse the whole registry, since a partial reading could send a real
  // peer's grant to quarantine.
  owner.dir.write(
      ".varn/peers",
      "bob = " + *identity::ed25519_to_openssh_line(owner.bob->public_key) + "\n\xff\xfe\n");
  FakeMailbox mailbox;
  mailbox.answer.blobs = {peer.envelope_for(*owner.bob, owner.me->public_key)};
  auto refused = collect_grants(owner.handle, mailbox, kUrl, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message.starts_with("cannot list the peers: "))
      << refused.error().message;
  EXPECT_TRUE(refused.error().message.ends_with(
      " — until it is repaired or moved, no peer in it is known to this repository"));
  // The fake records each pull, so an empty list proves that the refusal came before the mailbox
  // was contacted.
  EXPECT_TRUE(mailbox.cursors_sent.empty());
  EXPECT_TRUE(mailbox.acks.empty());
  EXPECT_TRUE(core::load_all_quarantine(owner.handle.layout).empty());
}

// An empty pull records no operation and acknowledges nothing, but a cursor that came with it is
// still saved, so the next pull starts later.
TEST(CollectGrants, EmptyMailboxes) {
  struct Case {
    const char* name;
    bool full_scan;
    std::optional<codec::Bytes> cursor;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a full scan", true, std::nullopt, "no pending grants at https://relay.example\n"},
      {"since the saved cursor, which moves on", false, kCursor,
       "no new grants at https://relay.example since the last `varn pull-grants`\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MailboxOwner owner;
    FakeMailbox mailbox;
    mailbox.answer.full_scan = c.full_scan;
    mailbox.answer.cursor = c.cursor;
    auto text = collect_grants(owner.handle, mailbox, kUrl, true);
    ASSERT_TRUE(text.has_value()) << text.error().message;
    EXPECT_EQ(*text, c.text);
    // Covers both directions: the full scan gives no cursor and none may be stored, while the
    // other case must store the one it was given.
    EXPECT_EQ(owner.saved_cursor(), c.cursor);
    EXPECT_TRUE(mailbox.acks.empty());
    EXPECT_TRUE(owner.ops().empty());
  }
}

// One peer's grant with a cursor, when the acknowledgement fails, when saving what was applied
// fails, and when no acknowledgement is asked for.
TEST(CollectGrants, AFailedAckOrSaveAndARunWithoutAcknowledgement) {
  struct Case {
    const char* name;
    bool acknowledge;
    std::optional<std::string> ack_error;
    bool keyring_blocked;
    // Whether the collection answers with its summary (and records its operation).
    bool collected;
    std::string notes;
    // A failed acknowledgement counts as 1, since the fake records the attempt; after a failed
    // save the count must be 0.
    std::size_t ack_calls;
    bool key_held;
    bool cursor_saved;
  };
  const std::vector<Case> cases = {
      {"a failed ack keeps what was applied and the old cursor", true, "http: connection refused",
       false, true,
       "varn: grants applied, but https://relay.example was not acked (http: connection "
       "refused) — the next `varn pull-grants` fetches them again to ack them\n",
       1, true, false},
      {"a failed save acknowledges nothing", true, std::nullopt, true, false, "", 0, false, false},
      {"without acknowledgement nothing is acked", false, std::nullopt, false, true, "", 0, true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MailboxOwner owner;
    Granter peer("peer");
    FakeMailbox mailbox;
    mailbox.answer.blobs = {peer.envelope_for(*owner.bob, owner.me->public_key)};
    mailbox.answer.cursor = kCursor;
    mailbox.ack_error = c.ack_error;
    // Done after the setup has saved what it needs, so the save inside the collection is the one
    // that fails.
    if (c.keyring_blocked) owner.block_keyring();
    ::testing::internal::CaptureStderr();
    auto text = collect_grants(owner.handle, mailbox, kUrl, c.acknowledge);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.collected) {
      ASSERT_TRUE(text.has_value()) << text.error().message;
      EXPECT_TRUE(text->starts_with("applied 1/1 grant(s)")) << *text;
    } else {
      ASSERT_FALSE(text.has_value());
    }
    EXPECT_EQ(err, c.notes);
    EXPECT_EQ(mailbox.acks.size(), c.ack_calls);
    EXPECT_EQ(owner.holds_key_of(peer.address), c.key_held);
    // No cursor was stored beforehand, so "not saved" shows up here as nullopt.
    EXPECT_EQ(owner.saved_cursor(), c.cursor_saved ? std::optional(kCursor) : std::nullopt);
    // An operation is recorded exactly when the collection answers with its summary; a failed
    // acknowledgement does not take the step back, because the keys were saved.
    EXPECT_EQ(owner.ops().empty(), !c.collected);
  }
}

TEST(CollectGrants, RefusalsBeforeTheMailboxIsRead) {
  MailboxOwner owner;
  FakeMailbox mailbox;
  // A failed pull is passed on word for word, with the general code "error".
  mailbox.pull_error = "http: connection refused";
  auto failed = collect_grants(owner.handle, mailbox, kUrl, true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "http: connection refused");
  EXPECT_EQ(failed.error().code, "error");

  owner.handle.keypair = nullptr;
  // The failed pull above was recorded, so the list must be emptied before it can show that the
  // keyless run made no pull.
  mailbox.cursors_sent.clear();
  auto keyless = collect_grants(owner.handle, mailbox, kUrl, true);
  ASSERT_FALSE(keyless.has_value());
  EXPECT_EQ(keyless.error().message, "no identity keypair — run `varn keygen` to generate one");
  EXPECT_TRUE(mailbox.cursors_sent.empty());
}

// The first count is what waits and the second how much of it is standing. A host that gives no
// standing count and one that gives 0 lead to the same text, so the extra line appears only for a
// positive number.
TEST(PeekPendingGrants, CountsAndTheStandingLine) {
  struct Case {
    net::PeekCounts counts;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{0, 0}, "no pending grants at https://relay.example\n"},
      {{2, std::nullopt},
       "2 grant(s) pending at https://relay.example — run `varn pull-grants` to receive\n"},
      {{2, 0}, "2 grant(s) pending at https://relay.example — run `varn pull-grants` to receive\n"},
      {{3, 1},
       "3 grant(s) pending at https://relay.example — run `varn pull-grants` to receive\n"
       "  1 of them your own standing self-custody — kept there for your other machines, so "
       "they stay in the pending count (ADR 0057)\n"},
  };
  // One owner serves the whole table, as a peek takes the workspace as const and leaves nothing
  // behind for the next case.
  MailboxOwner owner;
  for (const Case& c : cases) {
    FakeMailbox mailbox;
    mailbox.counts = c.counts;
    auto text = peek_pending_grants(owner.handle, mailbox, kUrl);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.text);
  }
}

// Two grants of the stranger quarantined by a collection.
struct QuarantinedOwner : MailboxOwner {
  // Both are built after the MailboxOwner base and before the constructor body, so its identity
  // exists and the grants are ready when the collection runs.
  Granter first{"first"};
  Granter second{"second"};
  QuarantinedOwner() {
    FakeMailbox mailbox;
    mailbox.answer.blobs = {first.envelope_for(*stranger, me->public_key),
                            second.envelope_for(*stranger, me->public_key)};
    ::testing::internal::CaptureStderr();
    // The quarantine is filled by a real collection, so these tests work on files in the form that
    // collecting writes. The notes it prints are captured only to keep the test output quiet.
    EXPECT_TRUE(collect_grants(handle, mailbox, kUrl, true).has_value());
    ::testing::internal::GetCapturedStderr();
  }
  std::string stranger_hex() const { return codec::hex_encode(stranger->public_key); }
  // Read as raw bytes, so comparing before and after catches even a rewrite that means the same.
  std::string peers_file() const {
    std::ifstream in(dir.path() / ".varn/peers", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST(TrustQuarantinedSender, RegistersThePeerAndReappliesItsGrants) {
  QuarantinedOwner owner;
  std::string upper = owner.stranger_hex();
  // Passing a negative char to toupper is undefined, hence the cast through unsigned char. The
  // upper-case key must match the quarantine directory, which is named in lower case.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto text = trust_quarantined_sender(owner.handle, upper);
  ASSERT_TRUE(text.has_value()) << text.error().message;
  const std::string hex = owner.stranger_hex();
  // The new peer's name is its own lower-case key, as no other name is known for it.
  EXPECT_EQ(*text, "registered peer '" + hex + "'\nre-applied 2/2 quarantined grant(s) from " +
                       hex + "\nrun `varn surface` to materialize newly-accessible content\n");
  EXPECT_TRUE(owner.holds_key_of(owner.first.address));
  EXPECT_TRUE(owner.holds_key_of(owner.second.address));
  // The quarantine is emptied only for grants whose keys were saved, so this check belongs
  // together with the two key checks above it.
  EXPECT_TRUE(core::load_all_quarantine(owner.handle.layout).empty());
  EXPECT_NE(owner.peers_file().find(hex + " = ssh-ed25519 "), std::string::npos);
  EXPECT_EQ(owner.ops().back().description, "grants --trust " + hex + " (2 applied)");
}

TEST(TrustQuarantinedSender, AFailedReapplyStaysQuarantined) {
  QuarantinedOwner owner;
  // The second grant's held bytes are damaged after it was filed.
  auto held = core::load_quarantine(owner.handle.layout, owner.stranger_hex());
  ASSERT_EQ(held.size(), 2u);
  const core::HeldGrant& damaged = held[1];
  codec::Bytes bytes = damaged.grant;
  // One bit in the last byte leaves the version and signer at the front intact. The file therefore
  // still passes as a held grant, the sender can be registered, and the damage shows only when the
  // signature is verified.
  bytes.back() ^= 1;
  // Writing under the same sender and name replaces the file, so two grants are still held
  // afterwards and not three.
  ASSERT_TRUE(core::quarantine_grant(owner.handle.layout, damaged.sender, damaged.name,
                                     damaged.received_at, bytes)
                  .has_value());

  ::testing::internal::CaptureStderr();
  auto text = trust_quarantined_sender(owner.handle, owner.stranger_hex());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(text.has_value()) << text.error().message;
  const std::string hex = owner.stranger_hex();
  // A partial success is a success: the peer stays registered, the good grant is applied, and the
  // failure is told both in the summary and on standard error.
  EXPECT_EQ(*text, "registered peer '" + hex + "'\nre-applied 1/2 quarantined grant(s) from " +
                       hex +
                       "\n  1 still quarantined (re-apply failed) — see the error(s) above\n"
                       "run `varn surface` to materialize newly-accessible content\n");
  EXPECT_EQ(err, "varn: failed to re-apply quarantined grant " + damaged.name +
                     ": bad envelope: signature verification failed\n");
  // The applied grant has left the quarantine while the failed one remains under its name, so it
  // can be examined or tried again.
  const auto left = core::load_all_quarantine(owner.handle.layout);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].name, damaged.name);
}

TEST(TrustQuarantinedSender, AFailedSaveKeepsThePeerAndTheQuarantine) {
  QuarantinedOwner owner;
  // Blocked after the collection in the constructor, so only the save that follows the re-apply
  // fails. By then the peer has been registered, which is why the message reports both facts.
  owner.block(core::manifest_path(owner.handle.layout));
  auto text = trust_quarantined_sender(owner.handle, owner.stranger_hex());
  ASSERT_FALSE(text.has_value());
  const std::string hex = owner.stranger_hex();
  EXPECT_TRUE(text.error().message.starts_with("registered peer '" + hex +
                                               "', but saving the 2 grant(s) it re-applied "
                                               "failed ("))
      << text.error().message;
  EXPECT_TRUE(text.error().message.ends_with(
      "), so they are still quarantined; run `varn grants --trust " + hex + "` again"));
  // Both grants must remain, because their keys did not reach the disk; removing them before a
  // save had succeeded would lose them.
  EXPECT_EQ(core::load_all_quarantine(owner.handle.layout).size(), 2u);
  EXPECT_NE(owner.peers_file().find(hex + " = "), std::string::npos);
}

// A held file whose frame is not what collection wrote is named, never shown as a grant with a
// made-up time, and trusting its sender fails before anything is registered.
TEST(TrustQuarantinedSender, ADamagedFileIsNamedAndRefused) {
  struct Case {
    const char* name;
    // Changes the envelope in place; a case that leaves it alone is damaged through its received
    // time instead.
    std::function<void(codec::Bytes&)> damage;  // the file's bytes after the received time
    std::uint64_t received_at;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a received time past any date", [](codec::Bytes&) {}, 0xFFFF'0000'0000'0000ULL,
       "its received time 18446462598732840960 is past any date"},
      {"another envelope version", [](codec::Bytes& b) { b[0] = 0x7f; }, kNow,
       "its envelope version byte is 127"},
      {"a signer other than the sender", [](codec::Bytes& b) { b[1] ^= 1; }, kNow,
       "its envelope is signed by another key than the directory it lies in names"},
      {"cut short", [](codec::Bytes& b) { b.resize(40); }, kNow,
       "40 byte(s) after the received time, fewer than a signed envelope holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuarantinedOwner owner;
    auto held = core::load_quarantine(owner.handle.layout, owner.stranger_hex());
    ASSERT_EQ(held.size(), 2u);
    codec::Bytes bytes = held[1].grant;
    c.damage(bytes);
    // Storing does not check the frame, so damaged bytes can be put in place through the ordinary
    // call; the checks happen on listing and trusting.
    ASSERT_TRUE(core::quarantine_grant(owner.handle.layout, held[1].sender, held[1].name,
                                       c.received_at, bytes)
                    .has_value());
    const std::string path =
        (core::quarantine_path(owner.handle.layout) / held[1].sender / held[1].name).string();

    // The intact grant is still listed and counted, so one damaged file does not hide the others;
    // the damaged one is named after the table and left out of the count.
    const std::string listed = list_quarantined_grants(owner.handle);
    EXPECT_TRUE(listed.starts_with("1 quarantined grant(s):\n")) << listed;
    EXPECT_TRUE(listed.ends_with("damaged quarantine file " + path + " (" + c.reason +
                                 ") — it holds no grant that can be listed or trusted; move it "
                                 "aside\n"))
        << listed;

    // Compared after the attempt, since the refusal has to come before the peer is registered,
    // even though the sender's other grant is intact.
    const std::string before = owner.peers_file();
    auto trusted = trust_quarantined_sender(owner.handle, owner.stranger_hex());
    ASSERT_FALSE(trusted.has_value());
    const std::string hex = owner.stranger_hex();
    EXPECT_EQ(trusted.error().message,
              "cannot trust " + hex + ": its quarantine file " + path + " is damaged (" + c.reason +
                  ") — nothing was registered; move the file aside, then run `varn "
                  "grants --trust " +
                  hex + "` again");
    EXPECT_EQ(owner.peers_file(), before);
    // Two entries show that the intact grant was not applied on its own and that the damaged file
    // was left for the user to move.
    EXPECT_EQ(core::load_all_quarantine(owner.handle.layout).size(), 2u);
  }
}

TEST(TrustQuarantinedSender, RefusalsLeaveTheRegistryAlone) {
  QuarantinedOwner owner;
  const std::string before = owner.peers_file();
  const std::string nobody(64, 'a');
  struct Case {
    std::string value;
    std::string message;
  };
  // The first value has 63 digits, the second has the right length but is not hexadecimal, and the
  // third is well formed but has nothing in quarantine. The third must be refused too, or a
  // mistyped key would become a peer.
  const std::vector<Case> cases = {
      {owner.stranger_hex().substr(1),
       "--trust requires a 64-character hex pubkey, got '" + owner.stranger_hex().substr(1) + "'"},
      {std::string(64, 'g'),
       "--trust requires a 64-character hex pubkey, got '" + std::string(64, 'g') + "'"},
      {nobody, "no quarantined grants from " + nobody},
  };
  for (const Case& c : cases) {
    auto text = trust_quarantined_sender(owner.handle, c.value);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message, c.message);
    EXPECT_EQ(text.error().code, "error");
  }
  EXPECT_EQ(owner.peers_file(), before);
}

// A host that answers `/info` as told and takes every grant batch but the one whose call is
// numbered `refuse_at` (from 1).
class FakeForge final : public GrantClient {
 public:
  // Left empty, the host fails `/info` with `info_error`; a test that wants to get further has to
  // set it.
  std::optional<RelayInfo> info;
  std::string info_error = "io: connection refused";
  // Zero refuses nothing, because the call count is at least 1 by the time it is compared.
  std::size_t refuse_at = 0;
  std::string refusal = "http: forge said 500";
  std::vector<std::vector<codec::Bytes>> batches;

  std::expected<RelayInfo, std::string> client_info(std::string_view) override {
    if (!info) return std::unexpected(info_error);
    return *info;
  }
  std::expected<RelayInfo, std::string> client_info_within(std::string_view url,
                                                           std::uint32_t) override {
    // Ignores the extra number, so both ways of asking for the host's info give the same answer.
    return client_info(url);
  }
  std::expected<void, std::string> client_grant(const GrantHost&, const codec::PublicKey&,
                                                codec::ByteView) override {
    // Fails the test by itself, so sending a replacement through the single-grant call is noticed
    // even if its error were swallowed.
    ADD_FAILURE() << "replacements go in batches";
    return std::unexpected(std::string("no"));
  }
  std::expected<void, std::string> client_grants_deposit(
      const GrantHost& host, std::span<const codec::Bytes> grants) override {
    EXPECT_TRUE(host.is_forge());
    // The batch is stored before it may be refused, so `batches` counts attempts and not accepted
    // deposits.
    batches.emplace_back(grants.begin(), grants.end());
    if (batches.size() == refuse_at) return std::unexpected(refusal);
    return {};
  }
};

// The two flags are set independently, so a relay that claims to supersede and a forge that does
// not can each be shown to be refused.
RelayInfo forge_info(bool forge, bool standing_supersede) {
  RelayInfo info;
  info.forge = forge;
  info.standing_supersede = standing_supersede;
  return info;
}

constexpr std::string_view kForgeUrl = "https://forge.example/k/o/r";

// Only this identity's untimed grants to itself are standing: each carrying its object's
// ciphertext comes back key-only and signed again, the key-only one stays, the rest are passed
// over without a word.
TEST(ReplaceStandingGrants, RebuildsEachStandingSelfGrantThatCarriesCiphertext) {
  MailboxOwner owner;
  Granter first{"first"};
  Granter second{"second"};
  const codec::PublicKey me = owner.me->public_key;
  const auto x25519 = identity::peer_x25519_public(me).value();
  // Granted for the second object, whose ciphertext-carrying grant also waits in the mailbox. A
  // key-only grant of an object does not excuse the other one, so both show in the counts: two
  // replaced and one key-only already.
  const codec::Bytes key_only =
      core::make_key_only_bundle(second.handle.engine, second.address, me, x25519).value();
  FakeMailbox mailbox;
  // Of the seven items only the first and the last are replaced. The others each fail one
  // condition of a standing self-grant with ciphertext: already key-only, timed, wrong signer,
  // wrong recipient, or an envelope that does not open.
  mailbox.answer.blobs = {
      first.envelope_for(*owner.me, me),
      codec::build_envelope(me, owner.me->sign(key_only), key_only),
      first.envelope_for(*owner.me, me, kNow + 100),         // expires
      first.envelope_for(*owner.bob, me),                    // from another identity
      first.envelope_for(*owner.me, owner.bob->public_key),  // to another identity
      newer_envelope(first.envelope_for(*owner.me, me)),     // does not open
      second.envelope_for(*owner.me, me),
  };
  FakeForge forge;
  forge.info = forge_info(true, true);
  auto text = replace_standing_grants(owner.handle, mailbox, forge, kForgeUrl);
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(*text,
            "replaced 2 standing self-grant(s) at https://forge.example/k/o/r with key-only ones — "
            "each carried a copy of its object's ciphertext (ADR 0057)\n"
            "  1 were key-only already\n");
  // Read from the start.
  EXPECT_EQ(mailbox.cursors_sent, std::vector<std::optional<codec::Bytes>>{std::nullopt});
  ASSERT_EQ(forge.batches.size(), 1U);
  ASSERT_EQ(forge.batches[0].size(), 2U);
  // Replacements are expected in the order in which the originals were pulled.
  const std::vector<codec::Oid> addresses = {first.address, second.address};
  for (std::size_t i = 0; i < 2; ++i) {
    auto opened = codec::open_envelope(forge.batches[0][i], {});
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->signer, me);
    // Decoding must use up the payload to its last byte, so a replacement with anything after its
    // end would fail here.
    auto bundle = codec::decode_bundle_exact(opened->payload);
    ASSERT_TRUE(bundle.has_value());
    const auto* grant = std::get_if<codec::SealedKeyGrant>(&bundle->fields);
    ASSERT_NE(grant, nullptr);
    EXPECT_EQ(grant->content_address, addresses[i]);
    EXPECT_EQ(grant->grantee_key, me);
    // No objects in the body is what makes a grant key-only; the checks before it show that it
    // still grants the same object to the same identity.
    EXPECT_TRUE(bundle->body.objects.empty());
  }
}

TEST(ReplaceStandingGrants, BatchesOfAtMost1024AndAFailedCallCountsWhatWent) {
  MailboxOwner owner;
  Granter first{"first"};
  FakeMailbox mailbox;
  // One object per grant: copies of one object's grant are replaced once.
  for (std::size_t i = 0; i <= kGrantBatchMaxGrants; ++i) {
    // Sealing a new text and pointing `address` at it makes the next envelope grant a different
    // object. The loop runs from 0 through the limit, so it yields one grant more than a batch
    // holds, 1025 with the limit of 1024.
    first.address = first.seal("object " + std::to_string(i));
    mailbox.answer.blobs.push_back(first.envelope_for(*owner.me, owner.me->public_key));
  }
  FakeForge forge;
  forge.info = forge_info(true, true);
  ASSERT_TRUE(replace_standing_grants(owner.handle, mailbox, forge, kForgeUrl).has_value());
  ASSERT_EQ(forge.batches.size(), 2U);
  // The 1025 grants must split into a full batch and a batch of one, the smallest overflow, which
  // would show a limit that is off by one.
  EXPECT_EQ(forge.batches[0].size(), kGrantBatchMaxGrants);
  EXPECT_EQ(forge.batches[1].size(), 1U);

  FakeForge refusing;
  refusing.info = forge_info(true, true);
  // The second call is refused after the first took 1024, so the message must count the accepted
  // batch and not the one that failed. Running the command again is then useful, as that batch is
  // already replaced.
  refusing.refuse_at = 2;
  auto failed = replace_standing_grants(owner.handle, mailbox, refusing, kForgeUrl);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message,
            "replaced 1024 of 1025 standing self-grant(s) at https://forge.example/k/o/r, then a "
            "deposit failed (http: forge said 500); run `varn grants --replace-standing` again "
            "to replace the rest");
  EXPECT_EQ(failed.error().code, "error");
}

TEST(ReplaceStandingGrants, RefusalsBeforeOrWhilePulling) {
  // Used for both the relay and the forge without the flag. Such a host would keep old and new
  // side by side, so a replacement would add a grant and remove nothing.
  const std::string not_superseding =
      "https://forge.example/k/o/r does not say it replaces a standing self-grant with a key-only "
      "one (`standing_supersede` in its /info), so nothing was sent: there, a replacement would "
      "be filed beside the grant it replaces";
  struct Case {
    const char* name;
    std::optional<RelayInfo> info;
    std::optional<std::string> pull_error;
    bool keyless;
    std::string message;
    // Only the case whose pull itself fails gets as far as the mailbox; the checks of the host and
    // the keypair come first.
    bool pulled;
  };
  const std::vector<Case> cases = {
      {"relay", forge_info(false, true), std::nullopt, false, not_superseding, false},
      {"forge without supersede", forge_info(true, false), std::nullopt, false, not_superseding,
       false},
      {"no /info", std::nullopt, std::nullopt, false,
       "https://forge.example/k/o/r did not answer /info: io: connection refused", false},
      {"no keypair", forge_info(true, true), std::nullopt, true,
       "no identity keypair — run `varn keygen` to generate one", false},
      {"pull fails", forge_info(true, true), "http: forge said 503", false, "http: forge said 503",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MailboxOwner owner;
    if (c.keyless) owner.handle.keypair = nullptr;
    FakeMailbox mailbox;
    mailbox.pull_error = c.pull_error;
    FakeForge forge;
    forge.info = c.info;
    auto failed = replace_standing_grants(owner.handle, mailbox, forge, kForgeUrl);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, c.message);
    // An inverted check: an empty record means that no pull was made, and a failing pull still
    // leaves one.
    EXPECT_EQ(mailbox.cursors_sent.empty(), !c.pulled);
    EXPECT_TRUE(forge.batches.empty());
  }
}

// One object's standing grant delivered twice is one grant to replace, and one key-only grant
// delivered twice is one key-only grant: the counts say how many objects, not how many copies.
TEST(ReplaceStandingGrants, ACopyDeliveredTwiceCountsOnce) {
  MailboxOwner owner;
  Granter first{"first"};
  Granter second{"second"};
  const codec::PublicKey me = owner.me->public_key;
  const auto x25519 = identity::peer_x25519_public(me).value();
  const codec::Bytes key_only =
      core::make_key_only_bundle(second.handle.engine, second.address, me, x25519).value();
  const codec::Bytes key_only_item = codec::build_envelope(me, owner.me->sign(key_only), key_only);
  FakeMailbox mailbox;
  // The two copies of the first grant come from separate calls that build the envelope each time,
  // while the key-only item is the same bytes twice. Both kinds of repeat must count once.
  mailbox.answer.blobs = {first.envelope_for(*owner.me, me), key_only_item,
                          first.envelope_for(*owner.me, me), key_only_item};
  FakeForge forge;
  forge.info = forge_info(true, true);
  auto text = replace_standing_grants(owner.handle, mailbox, forge, kForgeUrl);
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(*text,
            "replaced 1 standing self-grant(s) at https://forge.example/k/o/r with key-only ones — "
            "each carried a copy of its object's ciphertext (ADR 0057)\n"
            "  1 were key-only already\n");
  ASSERT_EQ(forge.batches.size(), 1U);
  // Sending both copies would have the second replacement supersede the first, so one object leads
  // to one deposit.
  EXPECT_EQ(forge.batches[0].size(), 1U);
  // The host said it is a forge, so the pull's failures are worded as a forge's.
  EXPECT_EQ(mailbox.kinds_asked, std::vector<net::HostKind>{net::HostKind::kForge});
}

// The host's texts arrive caged by the client, with the client's own line feeds before its
// advice: they are shown as they are, and the advice after a failed deposit never contradicts
// the failure it follows.
TEST(ReplaceStandingGrants, FailuresKeepTheirLinesAndOneAdvice) {
  // Spans two lines and ends by saying that the same grant would be refused again, so the usual
  // advice to run the command again would contradict it.
  const std::string door =
      "http: the forge's door at https://forge.example/k/o/r/grants/deposit refused the grant "
      "deposit (400 Bad Request), its reason: no\n  the door refuses a request before it files "
      "any grant in it, so nothing of this one was filed, and this forge refuses the same grant "
      "sent again";
  struct Case {
    const char* name;
    bool answers_info;
    std::string error;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/info with its advice", false,
       "http: info failed against https://forge.example/k/o/r/info: could not reach it (x).\n  "
       "check the URL",
       "https://forge.example/k/o/r did not answer /info: http: info failed against "
       "https://forge.example/k/o/r/info: could not reach it (x).\n  check the URL"},
      {"the door refuses", true, door,
       "replaced 0 of 1 standing self-grant(s) at https://forge.example/k/o/r, then a deposit "
       "failed (" +
           door +
           "); the rest stay as they are: running `varn grants --replace-standing` again would "
           "send the same grants and meet the same refusal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MailboxOwner owner;
    Granter first{"first"};
    FakeMailbox mailbox;
    mailbox.answer.blobs = {first.envelope_for(*owner.me, owner.me->public_key)};
    FakeForge forge;
    // When `info` is left empty the call ends at `/info`, so of the two error texts set below only
    // one can be reached in a given case.
    if (c.answers_info) forge.info = forge_info(true, true);
    forge.info_error = c.error;
    forge.refuse_at = 1;
    forge.refusal = c.error;
    auto failed = replace_standing_grants(owner.handle, mailbox, forge, kForgeUrl);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, c.message);
  }
}

}  // namespace
}  // namespace varn::work
