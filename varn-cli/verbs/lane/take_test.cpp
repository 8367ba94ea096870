/*
 * Checks the lane write and the report text against a real scratch directory. Each write test lays
 * out a lane, states in a `TakeLaneFiles` map what the take is supposed to have read there, calls
 * `take_write_into_lane`, and then compares both the returned outcome and the files left on disk.
 * The gap between that map and the disk is how a test stands in for lane edits made after the
 * read. A second directory beside the lane shows whether a write escaped through a link. The
 * report test needs no disk and compares whole strings.
 */
#include "varn-cli/verbs/lane/take.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "varn-work/testing/scratch_dir.hpp"

namespace varn::cli::verbs {
namespace {

namespace fs = std::filesystem;

codec::Bytes take_test_bytes(std::string_view text) {
  return codec::Bytes(text.begin(), text.end());
}

// Looks at the path itself with `symlink_status`, so a final symlink reads as nullopt rather than
// as its target's content. A missing file gives nullopt too, since the error-code overload does
// not throw for it. Links in parent directories are still followed.
std::optional<std::string> take_test_read(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A lane directory and, beside it, a directory outside the lane that no take may touch.
struct TakeWriteFixture {
  // Must stay declared first: `lane` and `outside` are initialised from `dir.path()`, and members
  // initialise in declaration order.
  testing::ScratchDir dir;
  fs::path lane = dir.path() / "lane";
  fs::path outside = dir.path() / "outside";
  TakeWriteFixture() {
    dir.mkdir("lane");
    dir.write("outside/kept.txt", "outside\n");
  }
};

TEST(TakeWriteIntoLane, WritesOnlyOverWhatItRead) {
  // Nullopt means no such file throughout: absent from the read map, from the lane's disk, from
  // the primary, or from the lane afterwards. The write goes ahead only where `read` and `on_disk`
  // agree, including when both are absent. A file the lane deleted since the read counts as lane
  // work as well, so it is not brought back.
  struct Case {
    std::string name;
    std::optional<std::string> read;     // the lane's file as the take read it
    std::optional<std::string> on_disk;  // the lane's file just before the write
    std::optional<std::string> primary;
    TakeOutcome outcome;
    std::optional<std::string> after;
  };
  for (const Case& c : std::vector<Case>{
           {"replaced", "old\n", "old\n", "new\n", TakeOutcome::kTaken, "new\n"},
           {"created", std::nullopt, std::nullopt, "new\n", TakeOutcome::kTaken, "new\n"},
           {"removed", "old\n", "old\n", std::nullopt, TakeOutcome::kTakenDeletion, std::nullopt},
           {"edited since the read", "old\n", "edited meanwhile\n", "new\n",
            TakeOutcome::kRefusedLaneWork, "edited meanwhile\n"},
           {"created since the read", std::nullopt, "lane's own\n", "new\n",
            TakeOutcome::kRefusedLaneWork, "lane's own\n"},
           {"edited since the read, then removal asked", "old\n", "edited meanwhile\n",
            std::nullopt, TakeOutcome::kRefusedLaneWork, "edited meanwhile\n"},
           {"removed since the read", "old\n", std::nullopt, "new\n", TakeOutcome::kRefusedLaneWork,
            std::nullopt},
       }) {
    // A fresh fixture per case keeps one case's file from becoming the next one's starting state.
    // It creates no `sub`, so the "created" case also requires the take to make the parent
    // directory.
    TakeWriteFixture f;
    const std::string path = "sub/file.txt";
    if (c.on_disk) f.dir.write(fs::path("lane") / path, *c.on_disk);
    TakeLaneFiles as_read;
    if (c.read) as_read.emplace(path, take_test_bytes(*c.read));
    std::optional<codec::Bytes> primary;
    if (c.primary) primary = take_test_bytes(*c.primary);
    auto outcome =
        take_write_into_lane(f.lane, path, as_read, primary, core::TreeFileAccess::kShared);
    ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error().message;
    EXPECT_EQ(*outcome, c.outcome) << c.name;
    EXPECT_EQ(take_test_read(f.lane / path), c.after) << c.name;
  }
}

TEST(TakeWriteIntoLane, NothingIsWrittenThroughALink) {
  // A link at the path, or in a directory above it: the read never saw a lane file there, so
  // the take stops before anything reaches the link's target.
  for (const bool parent_link : {false, true}) {
    TakeWriteFixture f;
    std::string path = "kept.txt";
    if (parent_link) {
      fs::create_directory_symlink(f.outside, f.lane / "sub");
      path = "sub/kept.txt";
    } else {
      fs::create_symlink(f.outside / "kept.txt", f.lane / "kept.txt");
    }
    // Both primaries, a copy and a removal, can share one fixture because a refusal must leave
    // everything as it was.
    for (const auto& primary :
         {std::optional(take_test_bytes("taken\n")), std::optional<codec::Bytes>()}) {
      auto outcome = take_write_into_lane(f.lane, path, {}, primary, core::TreeFileAccess::kShared);
      ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
      EXPECT_EQ(*outcome, TakeOutcome::kRefusedLaneWork) << parent_link;
      EXPECT_EQ(take_test_read(f.outside / "kept.txt"), "outside\n") << parent_link;
      // The link itself must survive as well, so a removal may not simply unlink it.
      EXPECT_TRUE(fs::is_symlink(f.lane / (parent_link ? "sub" : "kept.txt")));
    }
  }
}

TEST(TakeWriteIntoLane, AFileHardLinkedOutsideTheLaneIsReplacedNotWrittenInto) {
  TakeWriteFixture f;
  // Both names now share one inode, so writing in place would change the outside file too. Only a
  // new file renamed over the lane's name separates them.
  fs::create_hard_link(f.outside / "kept.txt", f.lane / "kept.txt");
  TakeLaneFiles as_read;
  // Matches the bytes on disk, so the call gets past the lane-work check and reaches the
  // replacement.
  as_read.emplace("kept.txt", take_test_bytes("outside\n"));
  auto outcome = take_write_into_lane(f.lane, "kept.txt", as_read, take_test_bytes("taken\n"),
                                      core::TreeFileAccess::kShared);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(*outcome, TakeOutcome::kTaken);
  EXPECT_EQ(take_test_read(f.lane / "kept.txt"), "taken\n");
  EXPECT_EQ(take_test_read(f.outside / "kept.txt"), "outside\n");
}

TEST(TakeWriteIntoLane, AFailedWriteIsTheError) {
  TakeWriteFixture f;
  // A file where the path needs a directory: the read saw nothing at the path itself.
  f.dir.write("lane/sub", "a file, not a directory\n");
  // The empty map agrees with the disk, as `sub/new.txt` does not exist, so this is no lane-work
  // refusal: the failure comes from `sub` being a regular file.
  auto outcome = take_write_into_lane(f.lane, "sub/new.txt", {}, take_test_bytes("taken\n"),
                                      core::TreeFileAccess::kShared);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_NE(outcome.error().message.find("sub"), std::string::npos) << outcome.error().message;
  // The blocking file must not be cleared away to make room for the directory.
  EXPECT_EQ(take_test_read(f.lane / "sub"), "a file, not a directory\n");
}

TEST(TakeReportText, ListsEveryPathAndAddsTheFollowUpOnlyWhenSomethingWasTaken) {
  const std::vector<TakeRow> refused = {{"a.txt", TakeOutcome::kNothingToTake},
                                        {"d/b.txt", TakeOutcome::kRefusedRestricted}};
  // Neither row put anything in the lane, so the text ends after the last path.
  EXPECT_EQ(take_report_text("t232", "/l/t232", refused),
            "take into lane 't232' (/l/t232):\n"
            "  a.txt  nothing to take (content already landed or anchored — not uncaptured "
            "work)\n"
            "  d/b.txt  REFUSED — restricted path, and this lane is sealed (its hold carries no "
            "Restricted key, ADR 0047)\n");
  const std::vector<TakeRow> taken = {{"a.txt", TakeOutcome::kAlreadyTaken},
                                      {"b.txt", TakeOutcome::kTakenDeletion}};
  // One removal is enough to bring the follow-up lines, even beside a row that changed nothing.
  // The lane directory then appears twice, in the heading and in the `cd` command.
  EXPECT_EQ(take_report_text("t232", "/l/t232", taken),
            "take into lane 't232' (/l/t232):\n"
            "  a.txt  already taken (lane and primary agree — no-op)\n"
            "  b.txt  taken (deletion — the lane's copy was removed to match)\n"
            "the primary keeps its bytes — once the taken change lands unamended they read as "
            "covered and its next catch-up clears them without a signature (ADR 0058)\n"
            "name the work in the lane:  cd /l/t232 && varn describe -m \"<subject>\"\n");
}

}  // namespace
}  // namespace varn::cli::verbs
