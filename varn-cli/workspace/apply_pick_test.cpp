/*
 * Runs apply_pick against small histories built in scratch repositories and compares its result
 * with the disk, the working slot and the store. The cases follow the pick's order: refuse when
 * there is no base, capture disk edits, merge, then write file by file. They cover a pick that
 * lands, one that stops on a clash, one with nothing to do, and writes refused at a symbolic link,
 * alone or after another path was written.
 */
#include "varn-cli/workspace/apply_pick.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "varn-cli/testing/signed_history.hpp"
#include "varn-cli/workspace/workspace.hpp"
#include "varn-codec/ids.hpp"

namespace varn::cli {
namespace {

using codec::Oid;

// "first" records a; "add b" adds b; the working change then records c, unsigned.
struct ApplyPickBed : testing::SignedHistory {
  Oid first, add_b, wip;
  // The order matters: the working change sits on top of both recorded versions, so its tree
  // already holds a, b and c. Picking add_b again therefore has nothing to add, while reverting it
  // has b to remove.
  ApplyPickBed() {
    first = record({{"a", "a\n"}}, "first");
    add_b = record({{"b", "b\n"}}, "add b");
    wip = working({{"c", "c\n"}}, "wip");
  }
  // Reads a path's content out of a version, not off the disk. Nullopt stands both for a path
  // missing from the tree and for content that does not open.
  std::optional<std::string> recorded(const Oid& version, const std::string& path) {
    const codec::ManifestMap tree = handle.engine.graph_manifest_or_empty(version);
    auto entry = tree.find(path);
    if (entry == tree.end()) return std::nullopt;
    const core::ReadView view = core::flush_escrow(handle.engine, handle.now);
    auto bytes = core::read_content(view, entry->second.address, handle.engine.identity_text());
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }
};

// An edit the working change does not record yet is taken into it before the pick lands, so the
// pick merges with it instead of writing over it.
TEST(ApplyPick, AnUncapturedEditIsCapturedNotOverwritten) {
  struct Case {
    const char* what;
    std::string edited;
    bool stops;
  };
  const std::vector<Case> cases = {
      {"the edit is elsewhere: the revert lands beside it", "c", false},
      {"the edit is on the path the revert removes: a clash, not a loss", "b", true},
  };
  for (const Case& c : cases) {
    // A fresh bed for each case, since the pick moves the working slot and may leave a conflict in
    // the engine.
    ApplyPickBed bed;
    bed.edit({{c.edited, "edited\n"}});
    auto picked = apply_pick(bed.handle, bed.add_b, true, "revert: add b", nullptr);
    ASSERT_TRUE(picked.has_value()) << c.what << ": " << picked.error().message;
    EXPECT_EQ(picked->stopped, c.stops) << c.what;
    EXPECT_EQ(picked->applied, !c.stops) << c.what;
    EXPECT_EQ(bed.disk(c.edited), "edited\n") << c.what;
    ASSERT_EQ(bed.handle.working_slot.kind, WorkingSlot::Kind::kWorking) << c.what;
    // Read after the pick, because the slot moves even when the pick stops: the edit is captured
    // first, so the version differs from wip in both cases.
    const Oid now = bed.handle.working_slot.version;
    EXPECT_NE(now, bed.wip) << c.what;
    EXPECT_EQ(bed.recorded(now, c.edited), "edited\n") << c.what;
    if (c.stops) {
      EXPECT_TRUE(picked->stop_sides.contains("b")) << c.what;
      // The clash is both handed back in the result and held by the engine.
      EXPECT_TRUE(bed.handle.engine.conflicts.contains("b")) << c.what;
    } else {
      EXPECT_EQ(picked->new_version, now) << c.what;
      EXPECT_FALSE(bed.disk("b").has_value()) << c.what;
      EXPECT_EQ(bed.recorded(now, "b"), std::nullopt) << c.what;
      // The landed result is recorded under the message given to apply_pick.
      EXPECT_EQ(bed.handle.engine.graph_description(now), "revert: add b") << c.what;
    }
  }
}

TEST(ApplyPick, AResultAlreadyHeldWritesAndCapturesNothing) {
  ApplyPickBed bed;
  // Taken once the bed is complete, so a difference later can only come from the pick.
  const auto before = bed.store_files();
  auto picked = apply_pick(bed.handle, bed.add_b, false, "add b", nullptr);
  ASSERT_TRUE(picked.has_value()) << picked.error().message;
  EXPECT_FALSE(picked->applied);
  EXPECT_FALSE(picked->stopped);
  EXPECT_EQ(bed.handle.working_slot.version, bed.wip);
  EXPECT_EQ(bed.store_files(), before);
}

TEST(ApplyPick, NothingRecordedToApplyOnto) {
  testing::SignedHistory bed;
  bed.edit({{"a", "a\n"}});
  // The empty Oid names no recorded version, which does not matter here: the check for a base
  // comes before the version is used. It also comes before the snapshot, so the edit to a stays
  // unrecorded.
  auto refused = apply_pick(bed.handle, Oid{}, false, "m", nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, kNothingToApplyOnto);
  EXPECT_NE(bed.handle.working_slot.kind, WorkingSlot::Kind::kWorking);
}

// A directory of the tree replaced by a link to a place outside it: the pick's write into that
// directory is refused, and nothing lands outside.
TEST(ApplyPick, NeverWritesThroughALink) {
  testing::SignedHistory bed;
  bed.record({{"a", "a\n"}}, "first");
  const codec::Oid add_df = bed.record({{"d/f", "f\n"}}, "add d/f");
  // With d/f gone from the base again, the pick has a file to write; had the base still held it,
  // the path would be skipped and the link never met.
  bed.record({{"d/f", std::nullopt}}, "drop d/f");
  // Clears whatever is left at d, because a link cannot be created over an existing directory.
  std::filesystem::remove_all(bed.dir.path() / "d");
  testing::ScratchDir outside;
  std::filesystem::create_directory_symlink(outside.path(), bed.dir.path() / "d");

  auto picked = apply_pick(bed.handle, add_df, false, "add d/f", nullptr);
  // Checked before the result is asserted, so a write that landed outside is reported even if the
  // pick claims success.
  EXPECT_FALSE(std::filesystem::exists(outside.path() / "f"));
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  ASSERT_FALSE(picked.has_value());
  // The message stands alone, without the part-way note, because no path had been written when the
  // refusal came.
  EXPECT_EQ(picked.error().message,
            "refusing to write d/f: d is a symbolic link, and nothing is written through a link");
}

TEST(ApplyPick, AWriteThatFailsPartWaySaysSo) {
  testing::SignedHistory bed;
  bed.record({{"a", "a\n"}}, "first");
  // Two paths on purpose: a is written first and succeeds, then d/f is refused at the link, which
  // gives the count of 1 in the message.
  const codec::Oid both = bed.record({{"a", "a2\n"}, {"d/f", "f\n"}}, "a and d/f");
  bed.record({{"a", "a\n"}, {"d/f", std::nullopt}}, "back");
  std::filesystem::remove_all(bed.dir.path() / "d");
  testing::ScratchDir outside;
  std::filesystem::create_directory_symlink(outside.path(), bed.dir.path() / "d");

  auto picked = apply_pick(bed.handle, both, false, "a and d/f", nullptr);
  ASSERT_FALSE(picked.has_value());
  EXPECT_EQ(picked.error().message,
            "refusing to write d/f: d is a symbolic link, and nothing is written through a link\n"
            "  the pick stopped part-way: 1 path(s) on disk already hold its result and nothing "
            "was recorded — `varn status` lists them, and `varn restore <path>...` puts back what "
            "the working change records");
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
}

}  // namespace
}  // namespace varn::cli
