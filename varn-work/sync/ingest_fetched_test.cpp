/*
 * Exercises the ingest of sync bundles between two signed histories, mostly one that sends and one
 * that receives. The sender's versions are packed into bytes, applied to the receiver, and the
 * results read back from the store's files, the engine's copies of the same records and the
 * process-wide count of missing parents. SharedBase supplies the common start: ingesting the
 * sender's change straight away is a fast-forward, while recording in the receiver first makes the
 * two lines diverge.
 */
#include "varn-work/sync/ingest_fetched.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-core/process_state.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-core/store/state_files.hpp"
#include "varn-core/sync/sync_bundle.hpp"
#include "varn-work/testing/signed_history.hpp"
#include "varn-work/workspace/disk_record.hpp"

namespace varn::work {
namespace {

using codec::Oid;
using testing::SignedHistory;

// Everything `from` holds past `have`, as one sync bundle.
codec::Bytes bundle_of(const SignedHistory& from, const std::vector<Oid>& have = {}) {
  auto bytes = core::build_sync_bundle_wrapper(from.handle.engine, have);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? *bytes : codec::Bytes{};
}

// The message is streamed only when the expectation fails, so error() is not read from a
// successful result. A failed ingest yields an empty report and the test runs on.
IngestReport ingest(SignedHistory& into, const codec::Bytes& bytes, DepthBound bound = {}) {
  auto report = ingest_fetched(into.handle, bytes, bound);
  EXPECT_TRUE(report.has_value()) << report.error().message;
  return report ? *report : IngestReport{};
}

// `receiver` recorded a.txt "one" as its base; `sender` took that base in, then recorded
// a.txt "two" on it.
struct SharedBase {
  SignedHistory receiver;
  SignedHistory sender;
  Oid base;
  Oid next;
  SharedBase() {
    base = receiver.record({{"a.txt", "one\n"}}, "base");
    // Must come before the sender records: with base already taken in, "next" gets it as its
    // parent. Recorded earlier, it would start a history of its own and no test here would see a
    // fast-forward.
    ingest(sender, bundle_of(receiver));
    next = sender.record({{"a.txt", "two\n"}}, "next");
  }
};

TEST(IngestFetched, AFastForwardRecordsThePathsTheDiskStillShowsFromBefore) {
  SharedBase s;
  // Naming base as held leaves only "next" to travel. The receiver goes from the single head base
  // to the single head next, the one case in which the ingest compares old and new versions for
  // stale disk paths.
  const IngestReport report = ingest(s.receiver, bundle_of(s.sender, {s.base}));
  ASSERT_EQ(report.verdicts.size(), 1u);
  EXPECT_EQ(report.verdicts.begin()->first, "a.txt");
  // The head now says "two" but the ingest writes no working files, which is why the path needs a
  // stale record.
  EXPECT_EQ(s.receiver.disk("a.txt"), "one\n");
  auto stale = read_stale_disk(s.receiver.handle);
  ASSERT_TRUE(stale.has_value());
  EXPECT_TRUE(stale->contains("a.txt"));
  EXPECT_TRUE(s.receiver.handle.engine.stale_disk_paths.contains("a.txt"));
}

TEST(IngestFetched, AFileTheUserEditedIsNotRecordedStale) {
  SharedBase s;
  // These bytes match neither "one" nor "two", so they are the user's own work and must not pass
  // for a leftover of base.
  s.receiver.edit({{"a.txt", "mine\n"}});
  ingest(s.receiver, bundle_of(s.sender, {s.base}));
  auto stale = read_stale_disk(s.receiver.handle);
  ASSERT_TRUE(stale.has_value());
  EXPECT_TRUE(stale->empty());
  auto unverified = read_stale_disk_unverified(s.receiver.handle);
  ASSERT_TRUE(unverified.has_value());
  EXPECT_TRUE(unverified->empty());
}

TEST(IngestFetched, AnOldVersionThatCannotBeOpenedIsUnverifiedOnlyWhileCustodyIsLocked) {
  for (const bool locked : {true, false}) {
    SCOPED_TRACE(locked);
    SharedBase s;
    // The key of what the disk shows is not at hand, as while a passphrase keeps it shut, and
    // nothing noted what it opens to.
    const auto old_entry = s.receiver.handle.engine.graph_path_entry(s.base, "a.txt");
    ASSERT_TRUE(old_entry.has_value());
    s.receiver.handle.engine.keyring.erase(old_entry->address);
    // Key and digest both have to go: either one alone would still tell what base's a.txt held.
    s.receiver.handle.engine.object_digests.forget(old_entry->address);
    if (locked) s.receiver.handle.custody_lock = CustodyLockFacts{};
    ingest(s.receiver, bundle_of(s.sender, {s.base}));
    auto unverified = read_stale_disk_unverified(s.receiver.handle);
    ASSERT_TRUE(unverified.has_value());
    // The expected value flips with the loop: recorded when locked, absent when not.
    EXPECT_EQ(unverified->contains("a.txt"), locked);
    auto stale = read_stale_disk(s.receiver.handle);
    ASSERT_TRUE(stale.has_value());
    // A path whose old bytes could not be compared is not claimed as stale, under either lock
    // state.
    EXPECT_TRUE(stale->empty());
  }
}

TEST(IngestFetched, AKeyLostSinceTheDiskWasWrittenStillTellsTheOldCopy) {
  for (const bool locked : {true, false}) {
    SCOPED_TRACE(locked);
    SharedBase s;
    // The key went (a maroon's revocation takes it), but the digest of what it opened was noted.
    const auto old_entry = s.receiver.handle.engine.graph_path_entry(s.base, "a.txt");
    ASSERT_TRUE(old_entry.has_value());
    // Checks the setup: once the key is erased, this digest is all that is left to compare the
    // disk with.
    ASSERT_TRUE(s.receiver.handle.engine.object_digests.find(old_entry->address).has_value());
    s.receiver.handle.engine.keyring.erase(old_entry->address);
    if (locked) s.receiver.handle.custody_lock = CustodyLockFacts{};
    ingest(s.receiver, bundle_of(s.sender, {s.base}));
    auto stale = read_stale_disk(s.receiver.handle);
    ASSERT_TRUE(stale.has_value());
    // The digest settles the comparison, so the lock makes no difference and nothing is left
    // unverified.
    EXPECT_TRUE(stale->contains("a.txt"));
    auto unverified = read_stale_disk_unverified(s.receiver.handle);
    ASSERT_TRUE(unverified.has_value());
    EXPECT_TRUE(unverified->empty());
  }
}

TEST(IngestFetched, PathsThatArriveAndAreNotOnDiskAreNeverMaterialized) {
  SignedHistory sender;
  sender.record({{"a.txt", "one\n"}, {"b.txt", "b\n"}}, "base");
  SignedHistory receiver;
  // Only the presence of something at the path counts, not its bytes: b.txt differs from the
  // sender's copy yet is left out of the record, while a.txt, absent from disk, goes in.
  receiver.edit({{"b.txt", "already here\n"}});
  ingest(receiver, bundle_of(sender));
  auto never = read_never_materialized(receiver.handle);
  ASSERT_TRUE(never.has_value());
  EXPECT_EQ(*never, core::PathSet({"a.txt"}));
  EXPECT_EQ(receiver.handle.engine.never_materialized_paths, core::PathSet({"a.txt"}));
}

TEST(IngestFetched, ADivergentHeadPinsTheTipTheMainPositionStoodOn) {
  SharedBase s;
  const Oid own = s.receiver.record({{"a.txt", "three\n"}}, "own");
  // A pin is taken only when no tip is set yet, so the one found below must come from this ingest.
  ASSERT_FALSE(core::load_tip(s.receiver.handle.layout).has_value());
  ingest(s.receiver, bundle_of(s.sender, {s.base}));
  EXPECT_EQ(repo_heads(s.receiver.handle).size(), 2u);
  EXPECT_EQ(core::load_tip(s.receiver.handle.layout), own);
  EXPECT_EQ(s.receiver.handle.tip, own);
}

TEST(IngestFetched, ATipThatCannotBePinnedIsAnError) {
  SharedBase s;
  s.receiver.record({{"a.txt", "three\n"}}, "own");
  // A directory where the tip file goes: the save cannot replace it.
  const std::filesystem::path tip = core::tip_path(s.receiver.handle.layout);
  // Creating the child also creates a directory at the tip path itself, and keeps it from being
  // empty.
  std::filesystem::create_directories(tip / "in-the-way");
  auto refused = ingest_fetched(s.receiver.handle, bundle_of(s.sender, {s.base}), {});
  ASSERT_FALSE(refused.has_value());
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the system's own wording open.
  EXPECT_EQ(refused.error().message.rfind("pin the position's tip: ", 0), 0u)
      << refused.error().message;
  // The in-memory tip is set only after its save succeeds.
  EXPECT_FALSE(s.receiver.handle.tip.has_value());
  // What arrived stays: the position was persisted before the pin.
  EXPECT_EQ(repo_heads(s.receiver.handle).size(), 2u);
}

TEST(IngestFetched, TheShallowRecordFollowsTheGraph) {
  SignedHistory sender;
  sender.record({{"a.txt", "one\n"}}, "base");
  sender.record({{"a.txt", "two\n"}}, "next");
  SignedHistory receiver;
  const core::StoreLayout& layout = receiver.handle.layout;

  // A depth of one keeps the tip alone: its parent is the cut.
  const IngestReport cut = ingest(receiver, bundle_of(sender), DepthBound{DepthBound::kDepth, 1});
  // Of the sender's two versions, depth 1 takes "next" and leaves out base: one version beyond the
  // horizon, and one missing parent in the record below.
  EXPECT_EQ(cut.beyond_horizon, 1u);
  EXPECT_EQ(core::load_shallow(layout), (core::ShallowState{1, "clone --depth"}));
  EXPECT_EQ(core::shallow_missing_parents(), 1u);

  // An unbounded pass that completes nothing keeps the label; with the record gone it says the
  // bound is no longer known.
  ingest(receiver, bundle_of(sender, repo_heads(sender.handle)));
  // The bundle names the sender's own heads as held, so it brings no version. The width is counted
  // again as 1 and the label is read back from the existing record.
  EXPECT_EQ(core::load_shallow(layout), (core::ShallowState{1, "clone --depth"}));
  std::filesystem::remove(core::shallow_path(layout));
  ingest(receiver, bundle_of(sender, repo_heads(sender.handle)));
  EXPECT_EQ(core::load_shallow(layout),
            (core::ShallowState{1, std::string(kShallowLabelForgotten)}));

  // Deepening relabels; the pass that brings the last missing parent removes the record.
  ingest(receiver, bundle_of(sender), DepthBound{DepthBound::kDeepen, kDeepenAll});
  EXPECT_FALSE(core::load_shallow(layout).has_value());
  EXPECT_EQ(core::shallow_missing_parents(), 0u);
}

TEST(IngestFetched, ARootFromAnotherHistoryIsNoCut) {
  SharedBase s;
  SignedHistory stranger;
  stranger.record({{"b.txt", "elsewhere\n"}}, "root");
  // The stranger's root has no parent, so no bound can cut anything off it and the width stays 0,
  // even on the later passes that bring the same root again.
  for (const DepthBound bound : {DepthBound{}, DepthBound{DepthBound::kDeepen, kDeepenAll},
                                 DepthBound{DepthBound::kDepth, 5}}) {
    SCOPED_TRACE(bound.kind);
    ingest(s.receiver, bundle_of(stranger), bound);
    EXPECT_FALSE(core::load_shallow(s.receiver.handle.layout).has_value());
    EXPECT_EQ(core::shallow_missing_parents(), 0u);
  }
  // Checks that the zero also holds for the position as reopened, not only as the last ingest left
  // it.
  s.receiver.reopen();
  EXPECT_EQ(core::shallow_missing_parents(), 0u);
  EXPECT_TRUE(s.receiver.handle.engine.graph_absent_parents().empty());
}

TEST(IngestFetched, ARefusedBundleChangesNothingOnDisk) {
  SharedBase s;
  // Taken after the shared setup, so the comparison at the end covers the refused ingest alone.
  const auto before = s.receiver.store_files();
  codec::Bytes truncated = bundle_of(s.sender, {s.base});
  truncated.resize(truncated.size() / 2);
  auto refused = ingest_fetched(s.receiver.handle, truncated, {});
  ASSERT_FALSE(refused.has_value());
  // The apply fails before the first save, so its error comes back alone, without the prefix a
  // failed save would add.
  EXPECT_EQ(refused.error().message, "backend error: bundle truncated");
  EXPECT_EQ(refused.error().code, "error");
  EXPECT_EQ(s.receiver.store_files(), before);
}

}  // namespace
}  // namespace varn::work
