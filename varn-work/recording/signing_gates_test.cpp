/*
 * Drives the gate check against a throwaway sealed repository in its two modes. With the last
 * argument true, the tests set the working slot by hand and judge recorded versions. With it
 * false, they judge a capture of the files on disk, using a repository whose view leaves one
 * recorded file outside. The order of the gates is shown by breaking several rules at once and
 * then mending them one at a time, so each call gets one refusal further.
 */
#include "varn-work/recording/signing_gates.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/testing/sealed_repo.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

// The capture the verbs hand the gates: the stat cache consulted, not saved.
TreeCapture capture_gated_tree(const Workspace& workspace) {
  auto captured = capture_tree(workspace.root, workspace.layout, true);
  EXPECT_TRUE(captured) << captured.error().message;
  // A failed EXPECT does not end the function, so a failed capture has to answer an empty one here
  // rather than dereference the error.
  return captured ? std::move(*captured) : TreeCapture{};
}

TEST(CheckSigningGates, WithoutASnapshotNothingRecordedMeansNothingToJudge) {
  testing::SealedRepo repo;
  // With the slot empty the answer is an empty list although this file is on disk, which shows
  // that the mode without a snapshot does not judge the disk.
  repo.dir.write(".env", "would be refused if it were read");
  EXPECT_EQ(check_signing_gates(repo.handle, {}, {}, true), Paths{});
}

TEST(CheckSigningGates, WithoutASnapshotAWorkingVersionTheGraphLacksIsRefused) {
  testing::SealedRepo repo;
  codec::Oid unknown;
  unknown.bytes.fill(0xab);
  // Makes the short form in the message recognisable: the first four bytes ab ab ab 01 are printed
  // as ababab01.
  unknown.bytes[3] = 0x01;
  repo.handle.working_slot = WorkingSlot::working(unknown);
  auto refused = check_signing_gates(repo.handle, {}, {}, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "the signing gates cannot read change ababab01: this position does not hold it");
  EXPECT_EQ(refused.error().code, "error");
}

TEST(CheckSigningGates, WithoutASnapshotTheRecordedVersionIsJudged) {
  testing::SealedRepo repo;
  const codec::Oid base = repo.version({{"kept.txt", repo.seal("k")}});
  // The .env file exists only in this version and is not written to disk, so the refusal below can
  // come only from the recorded tree.
  const codec::Oid working =
      repo.version({{"kept.txt", repo.seal("k")}, {".env", repo.seal("s")}}, {base});
  repo.handle.working_slot = WorkingSlot::working(working);
  auto refused = check_signing_gates(repo.handle, {}, {}, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            cli_error_from_codec(codec::codec_errors::MisSeal{{".env"}}).message);
  // The answer lists consented publications, not reveals, so it stays empty even though the reveal
  // is what lets the call through.
  EXPECT_EQ(check_signing_gates(repo.handle, {}, {.reveal = {".env"}}, true), Paths{});
}

// A tree viewing only `docs/**` whose version records a file outside the view, with a
// `.varnattributes` that publishes `docs/*.pub`.
struct GatedTree : testing::SealedRepo {
  GatedTree() {
    dir.write(".varn/view", "docs/**\n");
    // The view file takes effect on the open handle through this reopening, so it has to come
    // before the handle is used for gating.
    EXPECT_TRUE(reopen_workspace(handle));
    dir.write(".varnattributes", "docs/*.pub published\n");
    dir.write("docs/a.md", "a");
    // These are the same bytes as in the version recorded below, so the file starts out as an
    // unedited leftover that pruning may pass over.
    dir.write("outside.txt", "recorded");
    version({{".varnattributes", seal("docs/*.pub published\n")},
             {"docs/a.md", seal("a")},
             {"outside.txt", seal("recorded")}});
  }
};

std::expected<Paths, CliError> check_gated_tree(GatedTree& tree, const Allowances& allowances) {
  const TreeCapture capture = capture_gated_tree(tree.handle);
  return check_signing_gates(tree.handle, &capture, allowances, false);
}

TEST(CheckSigningGates, TheMisSealGateRunsFirstThenPruningThenPublishing) {
  GatedTree tree;
  tree.dir.write("config/.env", "TOKEN=1");
  tree.dir.write("outside.txt", "an edit no change records");
  tree.dir.write("docs/notes.pub", "published notes");

  auto refused = check_gated_tree(tree, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "mis_seal") << refused.error().message;

  // Consent for the one mis-sealed path clears the first gate only; the edited file and the
  // unconsented publication are both still in place.
  const Allowances reveal{.reveal = {"config/.env"}};
  refused = check_gated_tree(tree, reveal);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("refusing to prune: 1 path outside the view"))
      << refused.error().message;
  // Only the refusal ran: the edited file is still there.
  EXPECT_TRUE(fs::exists(tree.dir.path() / "outside.txt"));

  // Putting the recorded bytes back satisfies the pruning check without any allowance, and the
  // publish gate is reached.
  tree.dir.write("outside.txt", "recorded");
  refused = check_gated_tree(tree, reveal);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "publish") << refused.error().message;

  const Allowances all{.reveal = {"config/.env"}, .publish = {"docs/notes.pub"}};
  EXPECT_EQ(check_gated_tree(tree, all), Paths{"docs/notes.pub"});
  // An unedited leftover outside the view is left on disk.
  EXPECT_TRUE(fs::exists(tree.dir.path() / "outside.txt"));
}

TEST(CheckSigningGates, NothingPublishedStillRunsThePruningCheck) {
  GatedTree tree;
  tree.dir.write("outside.txt", "an edit no change records");
  auto refused = check_gated_tree(tree, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("refusing to prune: "));
  // With no capture at all, still.
  refused = check_signing_gates(tree.handle, nullptr, {}, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("refusing to prune: "));
  tree.dir.write("outside.txt", "recorded");
  EXPECT_EQ(check_gated_tree(tree, {}), Paths{});
}

}  // namespace
}  // namespace varn::work
