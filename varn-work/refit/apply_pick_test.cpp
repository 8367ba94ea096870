#include "varn-work/refit/apply_pick.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-work/testing/signed_history.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {
namespace {

using codec::Oid;

// "first" records a; "add b" adds b; the working change then records c, unsigned.
struct ApplyPickBed : testing::SignedHistory {
  Oid first, add_b, wip;
  ApplyPickBed() {
    first = record({{"a", "a\n"}}, "first");
    add_b = record({{"b", "b\n"}}, "add b");
    wip = working({{"c", "c\n"}}, "wip");
  }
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
    ApplyPickBed bed;
    bed.edit({{c.edited, "edited\n"}});
    auto picked = apply_pick(bed.handle, bed.add_b, true, "revert: add b", nullptr);
    ASSERT_TRUE(picked.has_value()) << c.what << ": " << picked.error().message;
    EXPECT_EQ(picked->stopped, c.stops) << c.what;
    EXPECT_EQ(picked->applied, !c.stops) << c.what;
    EXPECT_EQ(bed.disk(c.edited), "edited\n") << c.what;
    ASSERT_EQ(bed.handle.working_slot.kind, WorkingSlot::Kind::kWorking) << c.what;
    const Oid now = bed.handle.working_slot.version;
    EXPECT_NE(now, bed.wip) << c.what;
    EXPECT_EQ(bed.recorded(now, c.edited), "edited\n") << c.what;
    if (c.stops) {
      EXPECT_TRUE(picked->stop_sides.contains("b")) << c.what;
      EXPECT_TRUE(bed.handle.engine.conflicts.contains("b")) << c.what;
    } else {
      EXPECT_EQ(picked->new_version, now) << c.what;
      EXPECT_FALSE(bed.disk("b").has_value()) << c.what;
      EXPECT_EQ(bed.recorded(now, "b"), std::nullopt) << c.what;
      EXPECT_EQ(bed.handle.engine.graph_description(now), "revert: add b") << c.what;
    }
  }
}

TEST(ApplyPick, AResultAlreadyHeldWritesAndCapturesNothing) {
  ApplyPickBed bed;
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
  bed.record({{"d/f", std::nullopt}}, "drop d/f");
  std::filesystem::remove_all(bed.dir.path() / "d");
  testing::ScratchDir outside;
  std::filesystem::create_directory_symlink(outside.path(), bed.dir.path() / "d");

  auto picked = apply_pick(bed.handle, add_df, false, "add d/f", nullptr);
  EXPECT_FALSE(std::filesystem::exists(outside.path() / "f"));
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  ASSERT_FALSE(picked.has_value());
  EXPECT_EQ(picked.error().message,
            "refusing to write d/f: d is a symbolic link, and nothing is written through a link\n"
            "  nothing was recorded, and the working tree is as the cherry-pick found it");
}

// A write refused part-way puts back what the pick had already written: nothing on disk shows
// a result that nothing records.
TEST(ApplyPick, AWriteThatFailsPartWayPutsTheTreeBack) {
  testing::SignedHistory bed;
  bed.record({{"a", "a\n"}}, "first");
  const codec::Oid both = bed.record({{"a", "a2\n"}, {"d/f", "f\n"}}, "a and d/f");
  bed.record({{"a", "a\n"}, {"d/f", std::nullopt}}, "back");
  std::filesystem::remove_all(bed.dir.path() / "d");
  testing::ScratchDir outside;
  std::filesystem::create_directory_symlink(outside.path(), bed.dir.path() / "d");

  auto picked = apply_pick(bed.handle, both, false, "a and d/f", nullptr);
  ASSERT_FALSE(picked.has_value());
  EXPECT_EQ(picked.error().message,
            "refusing to write d/f: d is a symbolic link, and nothing is written through a link\n"
            "  nothing was recorded, and the working tree is as the cherry-pick found it");
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  EXPECT_EQ(bed.disk("a"), "a\n");
}

// The names in the working tree's root, the store's aside.
std::vector<std::string> root_names(const std::filesystem::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    if (entry.path().filename() != ".varn") names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A pick whose record cannot be written (a full disk refuses the store's next file) puts the
// tree back as it found it: what it wrote, removed and added. Run again once the store takes
// writes, it applies; were its result left on disk, the run would take that in as the user's own
// edits and find nothing left to apply.
TEST(ApplyPick, ARecordThatFailsPutsTheTreeBackAndTheNextRunApplies) {
  const std::vector<std::filesystem::path (*)(const core::StoreLayout&)> refused = {
      core::working_change_path, core::heads_path};
  for (const auto refused_file : refused) {
    testing::SignedHistory bed;
    bed.record({{"a", "a\n"}, {"b", "b\n"}}, "first");
    const codec::Oid second =
        bed.record({{"a", "a2\n"}, {"b", std::nullopt}, {"c", "c\n"}}, "second");
    bed.record({{"a", "a\n"}, {"b", "b\n"}, {"c", std::nullopt}}, "back");
    const std::filesystem::path file = refused_file(bed.handle.layout);
    SCOPED_TRACE(file.filename().string());

    core::fail_atomic_write_for_testing(file, std::make_error_code(std::errc::no_space_on_device));
    auto picked = apply_pick(bed.handle, second, false, "second", nullptr);
    core::fail_atomic_write_for_testing(std::nullopt);
    ASSERT_FALSE(picked.has_value());
    EXPECT_TRUE(picked.error().message.ends_with(
        "\n  nothing was recorded, and the working tree is as the cherry-pick found it"))
        << picked.error().message;
    EXPECT_EQ(bed.disk("a"), "a\n");
    EXPECT_EQ(bed.disk("b"), "b\n");
    EXPECT_EQ(bed.disk("c"), std::nullopt);
    EXPECT_EQ(root_names(bed.dir.path()), (std::vector<std::string>{"a", "b"}));

    bed.reopen();
    auto again = apply_pick(bed.handle, second, false, "second", nullptr);
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_TRUE(again->applied);
    EXPECT_EQ(bed.disk("a"), "a2\n");
    EXPECT_EQ(bed.disk("b"), std::nullopt);
    EXPECT_EQ(bed.disk("c"), "c\n");
    EXPECT_EQ(root_names(bed.dir.path()), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(bed.handle.engine.graph_description(again->new_version), "second");
  }
}

}  // namespace
}  // namespace varn::work
