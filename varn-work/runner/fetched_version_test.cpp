/*
 * Exercises check_fetched_version with bundles built in memory by RunnerJobVersion. The tests
 * cover which paths open with which keys, the refusal text of each check, the choice among nodes
 * with the same id, and the second at which an embargo ends. The clock is a plain argument, so
 * time is set by the number passed in. Several tests first build a good version and then change
 * one part of it, so that just the check under test can fail.
 */
#include "varn-work/runner/fetched_version.hpp"

#include <gtest/gtest.h>

#include "varn-work/testing/runner_job.hpp"

namespace varn::work {
namespace {

using testing::RunnerJobVersion;

std::string fetched_text(const codec::Bytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

// Each call gives a version with its own id: a refusal case below relies on this when it expects a
// second call's bundle to hold no node for the first call's version.
RunnerJobVersion fetched_two_files() {
  return RunnerJobVersion({{"a.txt", {"alpha", codec::Visibility::internal()}},
                           {"src/b.txt", {"beta", codec::Visibility::restricted({"alice"})}}});
}

TEST(FetchedVersion, OpensWhatTheDepositsAndTheBundleKeysOpen) {
  const auto runner = codec::IdentityKeypair::generate();
  RunnerJobVersion version = fetched_two_files();
  // The internal file's key travels in the bundle; the restricted one only through a deposit.
  version.bundle.body.keys.emplace(version.sealed.at("a.txt").first,
                                   version.sealed.at("a.txt").second);
  auto checked =
      check_fetched_version(version.fetched({version.deposit("src/b.txt", runner.public_key)}),
                            version.node.version_id, runner, 0);
  ASSERT_TRUE(checked) << checked.error();
  // Stops the test here on a wrong size, since the lines below index into the vector.
  ASSERT_EQ(checked->opened.size(), 2u);
  EXPECT_EQ(checked->opened[0].first, "a.txt");
  EXPECT_EQ(fetched_text(checked->opened[1].second), "beta");
  EXPECT_TRUE(checked->unopened.empty());

  // Nothing the runner holds: every path unopened, and the check still passes.
  const RunnerJobVersion bare = fetched_two_files();
  auto closed = check_fetched_version(bare.fetched(), bare.node.version_id, runner, 0);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->opened.empty());
  EXPECT_EQ(closed->unopened, (std::vector<std::string>{"a.txt", "src/b.txt"}));
}

TEST(FetchedVersion, RefusesWhatIsNotThatVersion) {
  const auto runner = codec::IdentityKeypair::generate();
  const RunnerJobVersion version = fetched_two_files();
  const std::string short_id = codec::oid_short_hex(version.node.version_id);

  // The recorded id still matches the job and the signature covers that id, so only deriving
  // the id from the content catches the altered message.
  RunnerJobVersion altered = fetched_two_files();
  // The job's own node replaces the one in this bundle. Without that the search by id would
  // already fail, and the derivation check would not be reached.
  altered.bundle.body.changes[0] = version.node;
  altered.bundle.body.changes[0].message = "altered";

  RunnerJobVersion forged = fetched_two_files();
  forged.bundle.body.changes[0] = version.node;
  // A default-made signature is present but wrong, which is refused; a node with no signature at
  // all passes, as a later test shows.
  forged.bundle.body.changes[0].signature = codec::Signature{};

  // Only the fields change, so the bundle still encodes and decodes and is refused for its kind
  // alone.
  codec::Bundle grant_kind = version.bundle;
  grant_kind.fields = codec::TargetedGrant{"bob"};

  // Each row gets one check further than the row before it: decoding, kind, node lookup,
  // signature, derived id.
  const struct {
    codec::Bytes bundle;
    std::string message;
  } cases[] = {
      {codec::Bytes{1, 2, 3}, "the fetch is not a bundle: "},
      {*codec::encode_bundle(grant_kind), "the fetch is not a sync bundle"},
      {fetched_two_files().bundle_bytes(), "the forge's answer holds no node for " + short_id},
      {forged.bundle_bytes(),
       "the node for " + short_id + " carries a signature that does not verify"},
      {altered.bundle_bytes(),
       "the tree the forge sent does not derive " + short_id + ", so it is not that version"},
  };
  for (const auto& c : cases) {
    auto checked = check_fetched_version({.bundle = c.bundle, .grants = {}},
                                         version.node.version_id, runner, 0);
    ASSERT_FALSE(checked) << c.message;
    // Only the start is compared, because the decoding error goes on with the codec's own text
    // after the colon.
    EXPECT_TRUE(checked.error().starts_with(c.message)) << checked.error();
  }
}

TEST(FetchedVersion, TheFirstMatchingNodeIsCheckedAndAnUnsignedOnePasses) {
  const auto runner = codec::IdentityKeypair::generate();
  RunnerJobVersion version = fetched_two_files();
  codec::ChangeNode unsigned_node = version.node;
  unsigned_node.author_key.reset();
  unsigned_node.signature.reset();
  // Derived again once the author key and signature are gone, so the id fits the node as it now
  // stands.
  unsigned_node.version_id = *codec::compute_node_version_id(unsigned_node);
  RunnerJobVersion twice = fetched_two_files();
  twice.bundle.body.changes = {unsigned_node, unsigned_node};
  // The search stops at the first node with the id, so a changed second copy goes unnoticed; the
  // same kind of change to the first copy, below, makes the derivation fail.
  twice.bundle.body.changes[1].message = "second copy, not checked";
  EXPECT_TRUE(check_fetched_version(twice.fetched(), unsigned_node.version_id, runner, 0));
  twice.bundle.body.changes[0].message = "first copy altered";
  EXPECT_FALSE(check_fetched_version(twice.fetched(), unsigned_node.version_id, runner, 0));
}

TEST(FetchedVersion, DepositsOpenOnlyForThisRunnerAndEveryKeyIsTried) {
  const auto runner = codec::IdentityKeypair::generate();
  const auto other = codec::IdentityKeypair::generate();
  const RunnerJobVersion version = fetched_two_files();
  const codec::crypto::ContentKey wrong = codec::crypto::ContentKey::random();
  // Wrong and good keys come in both orders, because code that kept only the first key or only the
  // last would still pass one of the two.
  const struct {
    std::string what;
    std::vector<codec::Bytes> deposits;
    bool opened;
  } cases[] = {
      {"another runner's deposit", {version.deposit("src/b.txt", other.public_key)}, false},
      {"a wrong key after a good one",
       {version.deposit("src/b.txt", runner.public_key),
        version.deposit("src/b.txt", runner.public_key, &wrong)},
       true},
      {"a wrong key before a good one",
       {version.deposit("src/b.txt", runner.public_key, &wrong),
        version.deposit("src/b.txt", runner.public_key)},
       true},
      {"garbage, then the good one",
       {codec::Bytes{9, 9}, version.deposit("src/b.txt", runner.public_key)},
       true},
  };
  for (const auto& c : cases) {
    auto checked =
        check_fetched_version(version.fetched(c.deposits), version.node.version_id, runner, 0);
    // The check passes in every row, even when the path stays closed: deposits decide which paths
    // open, not whether the version is accepted.
    ASSERT_TRUE(checked) << c.what;
    const bool opened = std::ranges::any_of(
        checked->opened, [](const auto& row) { return row.first == "src/b.txt"; });
    EXPECT_EQ(opened, c.opened) << c.what;
  }
}

TEST(FetchedVersion, AnEmbargoOpensFromItsRevealSecond) {
  const auto runner = codec::IdentityKeypair::generate();
  const RunnerJobVersion version({{"news.txt", {"soon", codec::Visibility::embargoed(1000)}}});
  const auto fetched = version.fetched({version.deposit("news.txt", runner.public_key)});
  // The reveal second is 1000. At 999 the runner already holds the right key and the path still
  // counts as unopened; at 1000 the same fetch opens it.
  auto before = check_fetched_version(fetched, version.node.version_id, runner, 999);
  auto at = check_fetched_version(fetched, version.node.version_id, runner, 1000);
  ASSERT_TRUE(before && at);
  EXPECT_EQ(before->unopened, std::vector<std::string>{"news.txt"});
  ASSERT_EQ(at->opened.size(), 1u);
  EXPECT_EQ(fetched_text(at->opened[0].second), "soon");
}

}  // namespace
}  // namespace varn::work
