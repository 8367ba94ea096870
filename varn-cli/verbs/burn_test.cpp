/*
 * Runs burn_verb against a freshly built repository and compares the rendered report with what the
 * burn leaves on disk: tombstones, waiting purge requests and the operation log. Each test seeds
 * what the burn reads before calling it: push and propose operations stand for disclosures, a
 * marks file for a git mirror, and a FakeInfoClient for the hosts' answers. The order matters,
 * because the report is derived from the state at the moment of the burn. Where the whole text is
 * compared, a change of wording in the report must be repeated here.
 */
#include "varn-cli/verbs/burn.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "varn-codec/purge_record.hpp"
#include "varn-core/engine/purge_intake.hpp"
#include "varn-core/oplog.hpp"
#include "varn-core/store/burn_file.hpp"
#include "varn-core/store/grant_files.hpp"
#include "varn-work/testing/fake_info_client.hpp"
#include "varn-work/testing/sealed_repo.hpp"

namespace varn::cli {
namespace {

// What a host says at `/info`, as far as the retention and the delivery read it.
RelayInfo host_info(bool forge, std::optional<std::uint32_t> retention_days = std::nullopt) {
  RelayInfo info;
  info.forge = forge;
  // Left empty when no days are given, which is how a host that states no backup window answers.
  info.backup_retention_days = retention_days;
  return info;
}

// Ends the reports that are compared whole. With a git mirror the mirror advice comes last
// instead, so that test checks its own ending.
constexpr std::string_view kBurnTail =
    "  forward fix: re-seal the path restricted (`varn migrate a.txt restricted=<you>`) or delete "
    "it at tip, then finalize.\n"
    "  ROTATE THE LEAKED SECRET — burning bytes cannot recall what was already read.\n";

// a.txt recorded twice (two contents), b.txt once; a keypair unless told otherwise.
struct BurnRepo : testing::SealedRepo {
  codec::Oid first;
  codec::Oid second;
  codec::Oid v1;
  codec::Oid v2;
  // The public key and the keypair are set together because the tests compare a tombstone's signer
  // with the keypair's public key. Without a key both stay as SealedRepo left them.
  explicit BurnRepo(bool with_key = true) {
    if (with_key) {
      auto me = std::make_shared<const codec::IdentityKeypair>(codec::IdentityKeypair::generate());
      handle.own_public_key = me->public_key;
      handle.keypair = me;
    }
    // Two different texts give a.txt two addresses, so a burn of the path has two targets.
    first = seal("secret one");
    second = seal("secret two");
    // b.txt stands in both versions as a bystander: the reports count 2 objects, which shows that
    // the burn keeps to a.txt.
    v1 = version({{"a.txt", first}, {"b.txt", seal("b")}});
    v2 = version({{"a.txt", second}, {"b.txt", seal("b")}}, {v1});
  }
  // ASSERT_TRUE returns only from this helper, so after a failed record the calling test is marked
  // failed but still runs on.
  void op(std::string_view kind, std::string_view description) const {
    ASSERT_TRUE(core::record_op(handle.layout, kind, "main", description, true, 900).has_value());
  }
  // Burns without an address, so both contents of a.txt are targets. The error message is read
  // only when the expectation fails, and a failed burn then gives an empty string, which the text
  // comparisons report as well.
  std::string burn(GrantClient& client) {
    auto outcome = burn_verb(handle, "a.txt", std::nullopt, client);
    EXPECT_TRUE(outcome.has_value()) << outcome.error().message;
    return outcome ? (*outcome)->render(OutputMode::kHuman) : std::string();
  }
  // The first four bytes of the address as eight hex digits, the form in which the report names a
  // target.
  std::string hex8(const codec::Oid& address) const {
    return codec::hex_encode(address.span()).substr(0, 8);
  }
  // The destroyed lines, in address order.
  std::string destroyed_lines() const {
    // Which address sorts lower does not follow from the order of sealing, so it is worked out at
    // run time. minmax returns references, which stay valid here because both refer to members of
    // the repo.
    const auto& [low, high] = std::minmax(first, second);
    return "  destroyed " + hex8(low) + "\n  destroyed " + hex8(high) + "\n";
  }
  // Read back from the repository's files, so the checks see what the burn persisted and not what
  // the engine holds in memory.
  core::BurnLog tombstones() const { return core::load_burn(handle.layout).value(); }
};

TEST(BurnVerb, AForgeAmongTheHostsMakesTheTierPushedToForgeEachHostAskedOnce) {
  BurnRepo repo;
  repo.op("push", "push → https://forge.example");
  // Differs from the first push only in the spaces around the host. The report must still count
  // one host.
  repo.op("push", "push →  https://forge.example ");
  // Names no host after the arrow, which produces the report's warning about 1 push without a
  // host.
  repo.op("propose", "propose →");
  testing::FakeInfoClient client;
  client.answer = host_info(true, 30);
  EXPECT_EQ(
      repo.burn(client),
      "burned 2 object(s) at a.txt — tier: pushed-to-forge\n" + repo.destroyed_lines() +
          "  already disclosed by a push or a proposal — a SIGNED purge request was deposited; "
          "relays and peers who cooperate with your key will destroy their copy on next sync. A "
          "receiver that does not know your key holds the request for review instead "
          "(best-effort, like hard maroon).\n"
          "  disclosed to 1 host(s) — each bounds the destruction differently:\n"
          "    https://forge.example — FORGE — when a signed purge reaches this forge on a sync "
          "and the forge honors it, it deletes its copy of the bytes; the operator's backups "
          "retain the rows naming the object, its content key among them if it was published, "
          "for up to 30 days. A restore replays the revocation journal, so those rows cannot "
          "re-enter a running forge.\n"
          "  ⚠ 1 recorded push(es) do not name their host, so no retention window could be "
          "checked for them. If any went to a forge, its operator's media may still hold a "
          "copy.\n" +
          std::string(kBurnTail));
  // Comparing the whole list proves both that the host was asked once for its two pushes and that
  // the spaces were trimmed from its name.
  EXPECT_EQ(client.asked,
            (std::vector<std::pair<std::string, std::uint32_t>>{{"https://forge.example", 5}}));
  // Signed, tier 1, and waiting to travel.
  const core::BurnLog log = repo.tombstones();
  ASSERT_EQ(log.size(), 2u);
  for (const auto& [address, tombstone] : log) {
    EXPECT_EQ(tombstone.tier, 1);
    EXPECT_EQ(tombstone.signer, repo.handle.keypair->public_key);
    EXPECT_EQ(tombstone.path, "a.txt");
    EXPECT_EQ(tombstone.issued_at, 1000u);
  }
  // One waiting request for each of the two tombstones.
  EXPECT_EQ(core::load_purges(repo.handle.layout).value().size(), 2u);
  const auto ops = core::load_op_log(repo.handle.layout).value();
  EXPECT_EQ(ops.back().kind, "burn");
  EXPECT_EQ(ops.back().description, "burn a.txt");
  // A destruction cannot be undone, so its operation has to be a barrier.
  EXPECT_TRUE(ops.back().barrier);
}

// One push gives "pushed", and only an answer that says forge raises the tier. A host that cannot
// be asked leaves it at "pushed", and a forge needs no stated window to count.
TEST(BurnVerb, TheTierWordFollowsTheHostsAnswers) {
  struct Case {
    const char* name;
    std::expected<RelayInfo, std::string> answer;
    const char* tier;
  };
  const std::vector<Case> cases = {
      {"a relay", host_info(false), "pushed"},
      {"a forge without a window", host_info(true), "pushed-to-forge"},
      {"no answer", std::unexpected(std::string("refused")), "pushed"},
  };
  for (const Case& c : cases) {
    // Each case needs its own repository, since a burn destroys the contents the next case would
    // have to burn.
    BurnRepo repo;
    repo.op("push", "push → r");
    testing::FakeInfoClient client;
    client.answer = c.answer;
    const std::string text = repo.burn(client);
    // Only the first line is compared, because the text below it differs with each answer.
    EXPECT_EQ(text.substr(0, text.find('\n')),
              std::string("burned 2 object(s) at a.txt — tier: ") + c.tier)
        << c.name;
  }
}

TEST(BurnVerb, WithoutAKeyADisclosedBurnIsDestroyedHereOnly) {
  BurnRepo repo(false);
  repo.op("push", "push → https://relay.example");
  // Without an answer set the client fails with "down", the word the report repeats after COULD
  // NOT ASK.
  testing::FakeInfoClient down;
  const std::string text = repo.burn(down);
  const auto& [low, high] = std::minmax(repo.first, repo.second);
  EXPECT_EQ(text,
            "burned 2 object(s) at a.txt — tier: pushed\n" + repo.destroyed_lines() +
                "  ⚠ REFUSED TO PROPAGATE — this repo has no identity key, so it cannot sign the "
                "purge request that asks other machines to destroy their copy, and an unsigned "
                "request is refused by every receiver. 2 address(es) were destroyed HERE ONLY:\n"
                "      " +
                repo.hex8(low) + " — still held by any peer or relay that has it\n      " +
                repo.hex8(high) +
                " — still held by any peer or relay that has it\n"
                "    Run `varn keygen` to mint a key, then re-run this burn to ask peers to "
                "destroy their copies. Treat the secret as disclosed until then.\n"
                "  disclosed to 1 host(s) — each bounds the destruction differently:\n"
                "    https://relay.example — COULD NOT ASK (down) — "
                "if this host is a forge, its operator's media may keep a copy for a window this "
                "burn could not learn. Re-check with `varn remote info`.\n" +
                std::string(kBurnTail));
  for (const auto& [address, tombstone] : repo.tombstones()) {
    // The tombstones are written even without a key, with signer and signature left unset.
    EXPECT_TRUE(tombstone.signer.is_zero());
    EXPECT_EQ(tombstone.signature, codec::Signature{});
  }
  // No request waits, because receivers refuse an unsigned one.
  EXPECT_TRUE(core::load_purges(repo.handle.layout).value().empty());
}

TEST(BurnVerb, AFullOutgoingPurgeSetKeepsNoRequestAndSaysWhy) {
  BurnRepo repo;
  repo.op("push", "push → r");
  // 1024 signed maroon records already wait for the next sync.
  const auto signer = codec::IdentityKeypair::generate();
  for (std::uint32_t i = 0; i < core::kPurgeSetCapacity; ++i) {
    codec::MaroonRecord record{{}, signer.public_key, signer.public_key, i, {}};
    // Spreads i over two bytes so that the targets all differ: 258 gives 2 and 1, and the last,
    // 1023, gives 255 and 3.
    record.target.bytes[0] = static_cast<std::uint8_t>(i);
    record.target.bytes[1] = static_cast<std::uint8_t>(i >> 8);
    ASSERT_TRUE(core::offer_purge(repo.handle.engine, record));
  }
  testing::FakeInfoClient client;
  client.answer = host_info(false);
  const std::string text = repo.burn(client);
  const auto& [low, high] = std::minmax(repo.first, repo.second);
  // The 1024 is spelled out here while the loop above uses kPurgeSetCapacity, so a new capacity
  // needs this text changed too.
  const std::string paragraph =
      "  ⚠ NOT PROPAGATED — the outgoing purge set already holds 1024 records waiting for the "
      "next sync, so no purge request was kept for 2 address(es); they were destroyed HERE "
      "ONLY:\n      " +
      repo.hex8(low) +
      " — still held by any peer or relay that has it (the outgoing purge set is full)\n      " +
      repo.hex8(high) +
      " — still held by any peer or relay that has it (the outgoing purge set is full)\n"
      "    Sync to send the waiting records on, then re-run this burn to ask peers to destroy "
      "their copies. Treat the secret as disclosed until then.\n";
  EXPECT_EQ(text, "burned 2 object(s) at a.txt — tier: pushed\n" + repo.destroyed_lines() +
                      paragraph +
                      "  disclosed to 1 host(s) — each bounds the destruction differently:\n"
                      "    r — relay — bounded by cooperation only (above); it holds no backups "
                      "to advertise.\n" +
                      std::string(kBurnTail));
  // The tombstones stand even so.
  EXPECT_EQ(repo.tombstones().size(), 2u);
  // The two refused requests would have made it 1026.
  EXPECT_EQ(core::load_purges(repo.handle.layout).value().size(), core::kPurgeSetCapacity);
}

TEST(BurnVerb, MirrorCommitsOfTheBurnedVersionsAreNamed) {
  BurnRepo repo;
  // v1 projected as a full commit id, v2 under a short one that is printed whole.
  repo.dir.write(".varn/git-mirror/marks", "0123456789abcdef0123456789abcdef01234567 " +
                                               codec::hex_encode(repo.v1.span()) + " varn\nabc " +
                                               codec::hex_encode(repo.v2.span()) + " git\n");
  testing::FakeInfoClient client;
  const std::string text = repo.burn(client);
  const std::string git_section =
      "  ⚠ this content was projected into the git mirror (2 commit(s)):\n";
  const auto at = text.find(git_section);
  // Must stop the test here, since the offset below would be meaningless if the heading were not
  // found.
  ASSERT_NE(at, std::string::npos) << text;
  // In address order of the targets: each target's versions in turn.
  const bool v1_first = repo.first < repo.second;
  // The 40-digit commit id is cut to 12 digits, while "abc" is shorter than that and stays whole.
  const std::string lines = v1_first ? "      git 0123456789ab\n      git abc\n"
                                     : "      git abc\n      git 0123456789ab\n";
  EXPECT_EQ(text.substr(at + git_section.size(), lines.size()), lines);
  EXPECT_TRUE(text.ends_with(
      "    varn never rewrites git history. FIX THE GIT TIP FIRST (remove/re-seal the path at "
      "HEAD, then ferry) — otherwise ferry re-ingests the tip's bytes under a fresh oid the burn "
      "log cannot match. Then rewrite the mirror + any git remote with git-filter-repo/BFG, or "
      "accept-and-rotate.\n"));

  // A malformed marks file names no commit and fails nothing.
  BurnRepo other;
  other.dir.write(".varn/git-mirror/marks", "not marks\n");
  EXPECT_EQ(other.burn(client).find("git mirror"), std::string::npos);
}

}  // namespace
}  // namespace varn::cli
