/*
 * Checks how a file is read at a recorded version, which version is picked when none is named, and
 * how two versions are compared path by path. Each test but the last builds its own sealed repo:
 * it seals contents to addresses, records versions over those addresses, then alters engine state
 * directly (a burn mark, the tip, the working slot) before reading. Reads are flattened to a plain
 * shape and diff rows to short strings, so one equality covers a whole outcome. The last test uses
 * a bare workspace and expects the process to die.
 */
#include "varn-work/compare/recorded_reads.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn-work/compare/tree_comparison.hpp"
#include "varn-work/testing/sealed_repo.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {
namespace {

using codec::Oid;
using codec::Visibility;

// A read as "<kind>[ <bytes>]", its address when it has one, and its visibility's tier.
struct ReadShape {
  DeltaSide::Kind kind;
  std::string bytes;
  std::optional<Oid> address;
  std::optional<Visibility::Tier> tier;
  bool operator==(const ReadShape&) const = default;
};

ReadShape shape_of(const RecordedRead& read) {
  ReadShape shape{read.side.kind, std::string(read.side.bytes.begin(), read.side.bytes.end()),
                  std::nullopt, std::nullopt};
  // An absent side comes from a path with no entry, so it has no address to compare; burned and
  // sealed sides still carry theirs.
  if (read.side.kind != DeltaSide::Kind::kAbsent) shape.address = read.side.address;
  if (read.visibility) shape.tier = read.visibility->tier();
  return shape;
}

// Marks the object as burned only in the engine's burn map; versions naming the address keep their
// entries. An address already in the map keeps its first mark, since emplace does not overwrite.
void burn_object(testing::SealedRepo& repo, const Oid& address) {
  core::Tombstone mark;
  mark.target = address;
  repo.handle.engine.burn.emplace(address, mark);
}

TEST(RecordedReads, EachPathReadsAsItsOutcome) {
  testing::SealedRepo repo;
  const Oid open = repo.seal("open\n");
  const Oid theirs = repo.seal("t", Visibility::restricted({"bob"}));
  const Oid burnt = repo.seal("b");
  const Oid later = repo.seal("l", Visibility::embargoed(5000));
  const Oid empty = repo.seal("");
  const Oid version = repo.version(
      {{"burnt", burnt}, {"empty", empty}, {"later", later}, {"open", open}, {"theirs", theirs}});
  burn_object(repo, burnt);
  using Kind = DeltaSide::Kind;
  using Tier = Visibility::Tier;
  struct Case {
    std::string_view path;
    ReadShape shape;
  };
  // "empty" and "nowhere" both give no bytes; only kind, address and tier tell a recorded empty
  // file from a path the version lacks. Burned and sealed reads keep address and tier but expose
  // no bytes.
  for (const Case& c : std::vector<Case>{
           {"open", {Kind::kReadable, "open\n", open, Tier::Internal}},
           {"empty", {Kind::kReadable, "", empty, Tier::Internal}},
           {"nowhere", {Kind::kAbsent, "", std::nullopt, std::nullopt}},
           {"burnt", {Kind::kBurned, "", burnt, Tier::Internal}},
           {"theirs", {Kind::kSealed, "", theirs, Tier::Restricted}},
           {"later", {Kind::kSealed, "", later, Tier::Embargoed}},
       }) {
    auto read = read_file_at_version(repo.handle, version, c.path);
    // Absent, burned and sealed are outcomes carried in the value, so even those paths must not
    // come back as errors.
    ASSERT_TRUE(read.has_value()) << c.path;
    EXPECT_EQ(read->version, version) << c.path;
    EXPECT_EQ(shape_of(*read), c.shape) << c.path;
  }
  EXPECT_EQ(burned_addresses(repo.handle, version), std::set<Oid>{burnt});
}

TEST(RecordedReads, WithoutAVersionTheReadTakesTheWorkingChangeElseTheTipElseTheFirstHead) {
  testing::SealedRepo repo;
  auto none = read_file_at_version(repo.handle, std::nullopt, "f");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "nothing to read yet (no changes recorded)");

  const Oid first = repo.version({{"f", repo.seal("1")}});
  const Oid second = repo.version({{"f", repo.seal("2")}});
  const Oid third = repo.version({{"f", repo.seal("3")}});
  // The lambda returns a string, so it cannot use ASSERT, which returns void; a failed read yields
  // an empty string, which matches none of the expected contents.
  const auto read_f = [&repo] {
    auto read = read_file_at_version(repo.handle, std::nullopt, "f");
    EXPECT_TRUE(read.has_value());
    return read ? std::string(read->side.bytes.begin(), read->side.bytes.end()) : std::string();
  };
  EXPECT_EQ(readable_version(repo.handle).value(), first);
  EXPECT_EQ(read_f(), "1");
  // Earlier state stays in place at each step, so "2" shows the tip beating the first head, and
  // "3" below shows the working change beating the tip.
  repo.handle.tip = second;
  EXPECT_EQ(read_f(), "2");
  repo.handle.working_slot = WorkingSlot::working(third);
  EXPECT_EQ(read_f(), "3");
  // A read verb without a selector takes the same version; a named one wins.
  EXPECT_EQ(version_or_working(repo.handle, std::nullopt).value(), third);
  EXPECT_EQ(version_or_working(repo.handle, first).value(), first);
  // A change minted but not recorded is no version to read.
  repo.handle.working_slot = WorkingSlot::next(codec::ChangeId{});
  // The tip is still the second version, so the read falls back to "2" and not to the first head's
  // "1".
  EXPECT_EQ(read_f(), "2");
}

TEST(RecordedReads, VersionDiffReadsBothSidesOfEveryChangedPath) {
  testing::SealedRepo repo;
  const Oid moved = repo.seal("m\n");
  const Oid burnt = repo.seal("b\n");
  const Oid before = repo.version({{"a", repo.seal("1\n")},
                                   {"burnt", burnt},
                                   {"old", moved},
                                   {"sec", repo.seal("s1", Visibility::restricted({"bob"}))},
                                   {"same", repo.seal("x\n")}});
  // Naming the first version as parent puts the move in the range that counts: recorded by a
  // version the right side reaches and the left does not. The pair holds because "old" is gone on
  // the right and "new" is there.
  const Oid after = repo.version({{"a", repo.seal("2\n")},
                                  {"new", moved},
                                  {"sec", repo.seal("s2", Visibility::restricted({"bob"}))},
                                  {"same", repo.seal("x\n")}},
                                 {before}, {{"old", "new"}});
  burn_object(repo, burnt);
  // Neither side is the working copy, so the working source passed along is never taken.
  const ComparisonRequest request{{}, SideSpec::at(before), SideSpec::at(after)};
  auto comparison = capture_working_tree(repo.handle, request, WorkingSource::from_disk());
  ASSERT_TRUE(comparison.has_value()) << comparison.error().message;
  auto delta = version_diff(repo.handle, *comparison);
  ASSERT_TRUE(delta.has_value()) << delta.error().message;

  std::vector<std::string> seen;
  for (const DeltaRow& row : delta->rows) {
    std::string text = row.change.path;
    if (row.change.old_path) text += " <- " + *row.change.old_path;
    // A rung matching no branch adds no suffix, so an unexpected kind shows up as a bare path in
    // the comparison below.
    if (const auto* u = std::get_if<UnreadableRung>(&row.rung)) {
      text += u->reason == UnreadableRung::Reason::kBurned ? " burned" : " sealed";
    } else if (std::holds_alternative<IdenticalRung>(row.rung)) {
      text += " identical";
    } else if (has_hunks(row.rung)) {
      text += " lines";
    }
    seen.push_back(text);
  }
  // The moved path was read at its old name on the left, so its bytes compare equal.
  EXPECT_EQ(seen, (std::vector<std::string>{"a lines", "burnt burned", "new <- old identical",
                                            "sec sealed"}));
  EXPECT_EQ(delta->tally, (DisclosureTally{1, 0, 0, 2}));
  // Row 3 is "sec": "old" is folded into "new" and "same" is unchanged, leaving a, burnt, new,
  // sec. Its visibility is reported though its content is sealed.
  ASSERT_EQ(delta->rows[3].from_visibility->tier(), Visibility::Tier::Restricted);

  // The same version on both sides lists nothing.
  const ComparisonRequest same{{}, SideSpec::at(after), SideSpec::at(after)};
  // Every path is still compared but drops out as unchanged, and the recorded move does not count
  // because the left side already reaches the version holding it.
  auto nothing = version_diff(repo.handle, *capture_working_tree(repo.handle, same, {}));
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->rows.empty());
}

TEST(RepoNeedGuard, ChoosingTheVersionOfAWithheldGraphStopsTheProgram) {
  Workspace none;
  // The flag alone must trigger the stop, as this workspace has no versions; EXPECT_DEATH runs the
  // call in a child process, so the other tests go on.
  none.engine.set_graph_withheld(true);
  EXPECT_DEATH(version_or_working(none, std::nullopt),
               "this verb declared `RepoNeed` without `graph` in `COMMANDS`");
}

}  // namespace
}  // namespace varn::work
