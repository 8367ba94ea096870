#include "varn-work/compare/tree_comparison.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "varn-codec/crypto.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/engine/working_version.hpp"
#include "varn-work/policy/gates.hpp"
#include "varn-work/render/policy_text.hpp"
#include "varn-work/testing/sealed_repo.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {
namespace {

using codec::Oid;
using codec::Visibility;

// A sealed repository with the comparisons these tests make of it.
struct ComparedRepo : testing::SealedRepo {
  std::expected<TreeComparison, CliError> compare(SideSpec left, SideSpec right,
                                                  const std::vector<capture::WorkingEntry>& disk,
                                                  std::vector<std::string> pathspec = {}) {
    const ComparisonRequest request{parse_pathspec(pathspec), left, right};
    return capture_working_tree(handle, request, WorkingSource::entries(disk));
  }
  std::vector<DiffRow> rows(SideSpec left, SideSpec right,
                            const std::vector<capture::WorkingEntry>& disk = {}) {
    auto comparison = compare(left, right, disk);
    EXPECT_TRUE(comparison.has_value()) << comparison.error().message;
    if (!comparison) return {};
    return tree_diff_paths(handle, *comparison);
  }
};

capture::WorkingEntry file(std::string path, std::string_view text,
                           Visibility visibility = Visibility::internal()) {
  return {std::move(path), codec::bytes_of_text(text), std::move(visibility)};
}

// A row as "<mark> <path>[ <- <source>]", with " [sealed]" and " [was <tier>]" when set.
std::string describe(const DiffRow& row) {
  static constexpr const char* kMarks[] = {"R", "R*", "+", "M", "-"};
  std::string text = std::string(kMarks[static_cast<int>(row.delta_class)]) + " " + row.path;
  if (row.old_path) text += " <- " + *row.old_path;
  if (row.sealed) text += " [sealed]";
  if (row.old_visibility) text += " [was " + policy_display(*row.old_visibility) + "]";
  if (row.published) text += " [published]";
  return text;
}

std::vector<std::string> describe(const std::vector<DiffRow>& rows) {
  std::vector<std::string> out;
  for (const DiffRow& row : rows) out.push_back(describe(row));
  return out;
}

// The base version against the working copy, each case changing one thing about the disk or the
// position's records.
TEST(TreeComparison, TheWorkingCopyAgainstItsBase) {
  struct Case {
    const char* what;
    std::vector<capture::WorkingEntry> disk;
    void (*adjust)(ComparedRepo&);
    std::vector<std::string> rows;
  };
  const auto none = [](ComparedRepo&) {};
  const std::vector<capture::WorkingEntry> same{file("keep", "k"), file("open", "o")};
  const Case cases[] = {
      // Sealed to another identity, so never written: its absence is no deletion.
      {"a restricted file this identity cannot open is absent", same, none, {}},
      {"a readable file is absent", {file("keep", "k")}, none, {"- open"}},
      {"a readable file outside the view is absent",
       {file("keep", "k")},
       [](ComparedRepo& repo) {
         repo.handle.engine.view_matcher = std::make_shared<const core::ViewMatcher>(
             [](std::string_view path) { return path != "open"; });
       },
       {}},
      {"a readable file never written is absent",
       {file("keep", "k")},
       [](ComparedRepo& repo) { repo.handle.engine.never_materialized_paths.insert("open"); },
       {}},
      {"the disk shows the stale pre-pull copy",
       {file("keep", "k"), file("open", "before the pull")},
       [](ComparedRepo& repo) {
         repo.handle.engine.stale_disk_paths["open"] = {
             codec::crypto::blake3(codec::bytes_of_text("before the pull")), Oid{}};
       },
       {}},
      {"a stale record for other bytes",
       {file("keep", "k"), file("open", "edited")},
       [](ComparedRepo& repo) {
         repo.handle.engine.stale_disk_paths["open"] = {
             codec::crypto::blake3(codec::bytes_of_text("before the pull")), Oid{}};
       },
       {"M open"}},
      {"an edit, a new file",
       {file("keep", "k"), file("new", "n"), file("open", "2")},
       none,
       {"+ new", "M open"}},
      // The tier is part of what is recorded, so it changes the path; a previous tier is shown
      // only between two versions.
      {"only the tier changed",
       {file("keep", "k"), file("open", "o", Visibility::restricted({"me"}))},
       none,
       {"M open"}},
  };
  for (const Case& c : cases) {
    ComparedRepo repo;
    const Oid base = repo.version({{"keep", repo.seal("k")},
                                   {"open", repo.seal("o")},
                                   {"theirs", repo.seal("t", Visibility::restricted({"bob"}))}});
    c.adjust(repo);
    EXPECT_EQ(describe(repo.rows(SideSpec::at(base), SideSpec::working_copy(), c.disk)), c.rows)
        << c.what;
  }
}

TEST(TreeComparison, UnchangedPathsAreConfirmedForTheVersionRead) {
  ComparedRepo repo;
  const Oid base = repo.version({{"keep", repo.seal("k")}, {"edit", repo.seal("1")}});
  auto comparison = repo.compare(SideSpec::at(base), SideSpec::working_copy(),
                                 {file("edit", "2"), file("keep", "k")});
  ASSERT_TRUE(comparison.has_value());
  EXPECT_EQ(comparison->paths, (std::vector<std::string>{"edit", "keep"}));
  EXPECT_EQ(comparison->unchanged, core::PathSet{"keep"});
  ASSERT_TRUE(comparison->reader.memo);
  EXPECT_EQ(comparison->reader.memo->version, base);
  EXPECT_EQ(comparison->reader.memo->verified, (std::set<std::string, codec::PathLess>{"keep"}));
  // Two versions need no reader.
  auto versions = repo.compare(SideSpec::at(base), SideSpec::at(base), {});
  ASSERT_TRUE(versions.has_value());
  EXPECT_FALSE(versions->reader.memo);
  EXPECT_TRUE(versions->neither_working);
}

TEST(TreeComparison, BetweenTwoVersionsATierChangeShowsThePreviousTier) {
  ComparedRepo repo;
  const Oid open = repo.seal("same");
  const Oid mine = repo.seal("same", Visibility::restricted({"me"}));
  const Oid theirs = repo.seal("t", Visibility::restricted({"bob"}));
  const Oid before = repo.version({{"f", open}, {"gone", theirs}, {"same", open}});
  const Oid after = repo.version({{"f", mine}, {"same", repo.seal("same")}}, {before});
  // "same" holds equal plaintext under another address; "gone" is reported by its own side,
  // which cannot open it.
  EXPECT_EQ(describe(repo.rows(SideSpec::at(before), SideSpec::at(after))),
            (std::vector<std::string>{"M f [was internal]", "- gone [sealed]"}));
  EXPECT_EQ(describe(repo.rows(SideSpec::none(), SideSpec::at(after))),
            (std::vector<std::string>{"+ f", "+ same"}));
}

// The objects of this version are not in the store, so a comparison that opened any of them
// could not call a path unchanged.
TEST(TreeComparison, AVersionAgainstItselfOpensNoObject) {
  ComparedRepo repo;
  const Oid missing = codec::crypto::blake3(codec::bytes_of_text("not stored"));
  codec::ManifestMap tree{{"a", {missing, Visibility::internal()}},
                          {"b", {missing, Visibility::restricted({"me"})}}};
  const Oid version = core::add_version_default(repo.handle.engine, {{}, "v", tree}).value();
  auto comparison = repo.compare(SideSpec::at(version), SideSpec::at(version), {});
  ASSERT_TRUE(comparison.has_value());
  EXPECT_EQ(comparison->unchanged, (core::PathSet{"a", "b"}));
  EXPECT_TRUE(comparison_changes(*comparison).empty());
}

TEST(TreeComparison, MovesFoldAcrossVersionsIntoOneRow) {
  ComparedRepo repo;
  const Oid text = repo.seal("text");
  const Oid v1 = repo.version({{"a", text}, {"x", text}});
  const Oid v2 = repo.version({{"b", text}, {"x", text}}, {v1}, {{"a", "b"}});
  const Oid v3 = repo.version({{"c", text}, {"x", text}}, {v2}, {{"b", "c"}});
  const Oid v4 = repo.version({{"c", repo.seal("edited")}, {"x", text}}, {v3});
  EXPECT_EQ(describe(repo.rows(SideSpec::at(v1), SideSpec::at(v3))),
            (std::vector<std::string>{"R c <- a"}));
  EXPECT_EQ(describe(repo.rows(SideSpec::at(v1), SideSpec::at(v4))),
            (std::vector<std::string>{"R* c <- a"}));
  // Moves the base already holds are not moves between the sides.
  EXPECT_EQ(describe(repo.rows(SideSpec::at(v2), SideSpec::at(v3))),
            (std::vector<std::string>{"R c <- b"}));
  // Against the working copy the target is the version it shows: here the first head, v4.
  EXPECT_EQ(describe(repo.rows(SideSpec::at(v1), SideSpec::working_copy(),
                               {file("c", "text"), file("x", "text")})),
            (std::vector<std::string>{"R c <- a"}));
  // Without a target version there are no moves.
  EXPECT_EQ(describe(repo.rows(SideSpec::at(v1), SideSpec::none())),
            (std::vector<std::string>{"- a", "- x"}));
}

TEST(TreeComparison, APathspecLimitsThePathsAndOneThatMatchesNothingIsRefused) {
  ComparedRepo repo;
  const Oid base = repo.version({{"docs/a", repo.seal("a")}, {"src/b", repo.seal("b")}});
  auto limited = repo.compare(SideSpec::at(base), SideSpec::working_copy(),
                              {file("docs/a", "A"), file("src/b", "B")}, {"docs"});
  ASSERT_TRUE(limited.has_value());
  EXPECT_EQ(limited->paths, std::vector<std::string>{"docs/a"});

  // Refused even where the path matched would have been unchanged rows or none at all.
  auto refused =
      repo.compare(SideSpec::at(base), SideSpec::working_copy(), {}, {"nowhere", "*.txt"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "pathspec 'nowhere', '*.txt' matched no path — an empty answer here would read exactly "
            "like a clean one, so it is refused rather than printed");
  EXPECT_EQ(refused.error().code, "error");
}

TEST(TreeComparison, PublishedComesFromTheReportedSide) {
  ComparedRepo repo;
  repo.dir.write(".varnattributes", "site/** published\n");
  const Oid world =
      core::file_sealed_content(repo.handle.engine, codec::as_bytes(std::string_view("w"))).value();
  const Oid base = repo.version({{"gone", world}, {"kept", repo.seal("k")}});
  auto comparison = repo.compare(SideSpec::at(base), SideSpec::working_copy(),
                                 {file("kept", "k2"), file("site/index", "i")});
  ASSERT_TRUE(comparison.has_value());
  EXPECT_EQ(describe(tree_diff_paths(repo.handle, *comparison)),
            (std::vector<std::string>{"- gone [published]", "M kept", "+ site/index [published]"}));
}

TEST(TreeComparison, ReadingOnePathOfASide) {
  ComparedRepo repo;
  const Oid open = repo.seal("open");
  const Oid theirs = repo.seal("t", Visibility::restricted({"bob"}));
  const Oid burned = repo.seal("b");
  const Oid version = repo.version({{"burned", burned}, {"open", open}, {"theirs", theirs}});
  const TreeSide side = build_tree_side(repo.handle, SideSpec::at(version), std::nullopt);
  const std::set<Oid> excluded{burned};
  const auto read = [&](const TreeSide& from, std::string_view path) {
    auto result = read_side_path(repo.handle, from, &excluded, path);
    EXPECT_TRUE(result.has_value()) << path;
    return result.value_or(DeltaSide::absent());
  };
  EXPECT_EQ(read(side, "open").kind, DeltaSide::Kind::kReadable);
  EXPECT_EQ(read(side, "open").bytes, codec::bytes_of_text("open"));
  EXPECT_EQ(read(side, "open").address, open);
  EXPECT_EQ(read(side, "burned").kind, DeltaSide::Kind::kBurned);
  EXPECT_EQ(read(side, "theirs").kind, DeltaSide::Kind::kSealed);
  EXPECT_EQ(read(side, "theirs").address, theirs);
  EXPECT_EQ(read(side, "nowhere").kind, DeltaSide::Kind::kAbsent);

  const TreeSide disk = working_copy_from_entries(std::vector{file("f", "1"), file("f", "2")});
  EXPECT_EQ(read(disk, "f").bytes, codec::bytes_of_text("2"));
  EXPECT_EQ(read(disk, "f").address, codec::crypto::blake3(codec::bytes_of_text("2")));
}

// What gates are told: the description of the recorded working change, and the paths the
// working tree on disk touches against its base (a move names its source too), sorted by bytes.
TEST(TreeComparison, GateInputNamesTheTouchedPathsAndTheDescription) {
  ComparedRepo repo;
  const Oid one = repo.seal("1");
  const Oid base = repo.version({{"a", one}, {"keep", repo.seal("k")}, {"old", one}});
  const Oid working =
      repo.version({{"keep", repo.seal("k")}, {"moved", one}}, {base}, {{"a", "moved"}}, "fix it");
  repo.handle.working_slot = WorkingSlot::working(working);
  repo.dir.write("keep", "k");
  repo.dir.write("moved", "1");
  repo.dir.write("a-new", "n");
  repo.dir.write("a/inner", "n");

  auto subject = gate_input_tree(repo.handle);
  ASSERT_TRUE(subject.has_value()) << subject.error().message;
  EXPECT_EQ(subject->message, "fix it");
  EXPECT_EQ(subject->paths, (std::vector<std::string>{"a", "a-new", "a/inner", "moved", "old"}));

  // Without a recorded working change there is no message; the base is the first head.
  repo.handle.working_slot = WorkingSlot::none();
  subject = gate_input_tree(repo.handle);
  ASSERT_TRUE(subject.has_value());
  EXPECT_EQ(subject->message, std::nullopt);
  EXPECT_EQ(subject->paths, (std::vector<std::string>{"a-new", "a/inner"}));
}

}  // namespace
}  // namespace varn::work

namespace varn::work {
namespace {

// A capture's digests settle the paths its files still match without reading them again: here
// the files are not on disk at all, so only the digests can tell. A match is noted in the
// materialized record for the rest of the verb.
TEST(TreeComparison, ACaptureIsComparedByItsDigests) {
  ComparedRepo repo;
  const Oid keep = repo.seal("k");
  const Oid base = repo.version({{"edit", repo.seal("1")}, {"keep", keep}});
  TreeCapture capture;
  capture.root = repo.handle.root / "no-such-directory";
  capture.entries = {
      core::CapturedEntry{"edit", codec::crypto::blake3(codec::bytes_of_text("2")),
                          Visibility::internal()},
      core::CapturedEntry{"keep", codec::crypto::blake3(codec::bytes_of_text("k")),
                          Visibility::internal()},
  };
  const ComparisonRequest request{{}, SideSpec::at(base), SideSpec::working_copy()};
  auto comparison = capture_working_tree(repo.handle, request, WorkingSource::capture(capture));
  ASSERT_TRUE(comparison.has_value()) << comparison.error().message;
  EXPECT_EQ(comparison->unchanged, core::PathSet{"keep"});
  EXPECT_EQ(describe(tree_diff_paths(repo.handle, *comparison)),
            std::vector<std::string>{"M edit"});
  const auto noted = repo.handle.engine.materialized.find("keep");
  ASSERT_NE(noted, repo.handle.engine.materialized.end());
  EXPECT_EQ(core::materialized_address(noted->second), keep);
  EXPECT_FALSE(repo.handle.engine.materialized.contains("edit"));
}

}  // namespace

namespace {

using Tag = SideSpec::Tag;

TEST(MarkRenameChanges, AMoveIsEditedUnlessBothEntriesHoldTheSameContent) {
  testing::SealedRepo repo;
  TreeSide old_side;
  old_side.entries = {{"a", {repo.seal("same"), {}}}, {"b", {repo.seal("one"), {}}}};
  TreeSide new_side;
  // Another address for the same plaintext is no edit.
  new_side.entries = {{"a2", {repo.seal("same"), {}}}, {"b2", {repo.seal("two"), {}}}};

  const codec::LiveRenames renames{{"a2", "a"}, {"b2", "b"}, {"c2", "c"}, {"nowhere", "a"}};
  const MoveMap moves =
      mark_rename_changes(renames, repo.handle, Tag::kVersion, Tag::kVersion, old_side, new_side);
  std::vector<std::tuple<std::string, std::string, bool>> got;
  for (const auto& [target, move] : moves) got.emplace_back(target, move.source, move.edited);
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, bool>>{
                     {"a2", "a", false},
                     {"b2", "b", true},
                     // A source the old side lacks, a target the new side lacks: changed.
                     {"c2", "c", true},
                     {"nowhere", "a", true}}));
  EXPECT_TRUE(mark_rename_changes({}, repo.handle, Tag::kVersion, Tag::kVersion, old_side, new_side)
                  .empty());
}

}  // namespace
}  // namespace varn::work
