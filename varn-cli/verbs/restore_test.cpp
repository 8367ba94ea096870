/*
 * Runs restore_paths against files on disk and checks two things after the call: the report or
 * refusal it returns, and the bytes left in the working tree. A test seals a base version, writes
 * edits over it, passes a picker or none, and compares. The picker tests pin which hunks go back,
 * and that a quit, a late edit or a refused path leaves the edits in place. The others pin the
 * account of a write that fails part-way and the dry-run wording.
 */
#include "varn-cli/verbs/restore.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "varn-work/history/hunkpick.hpp"
#include "varn-work/position/selectors.hpp"
#include "varn-work/testing/sealed_repo.hpp"

namespace varn::cli {
namespace {

namespace fs = std::filesystem;
using codec::Oid;
using codec::Visibility;

// Lines "1" to "n", each with its line feed, with the listed lines replaced.
std::string restore_lines(int n, const std::vector<std::pair<int, std::string>>& edits = {}) {
  std::string text;
  for (int i = 1; i <= n; ++i) {
    std::string line = std::to_string(i);
    // The scan does not stop at a match, so the last entry for a line wins, and an entry outside 1
    // to n changes nothing. With n = 3 and {2, "two"} the lines are 1, two, 3.
    for (const auto& [at, with] : edits) {
      if (at == i) line = with;
    }
    text += line + "\n";
  }
  return text;
}

struct RestoreRepo : testing::SealedRepo {
  Oid base;
  // Binary mode keeps line feeds as stored, so comparisons are byte for byte. A file that cannot
  // be opened reads as empty, the same as an empty one.
  std::string text(std::string_view path) const {
    std::ifstream in(dir.path() / path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(std::string_view path) const {
    return fs::exists(fs::symlink_status(dir.path() / path));
  }
};

// Answers the questions in order and counts them; past the script it answers quit.
struct ScriptedKeys {
  std::vector<HunkAnswer> answers;
  std::size_t asked = 0;
  // The returned callable holds a pointer to this object, so the script must outlive the call it
  // is passed to. The count also rises past the end of the script, which lets a test see surplus
  // questions: with one answer, a second question gets kQuit and leaves asked at 2.
  HunkQuestion question() {
    return [this](const HunkOffer&, std::size_t, std::size_t) {
      return asked < answers.size() ? answers[asked++] : (++asked, HunkAnswer::kQuit);
    };
  }
};

TEST(RestorePatch, DiscardsTheChosenHunksAndReportsEachPath) {
  RestoreRepo repo;
  repo.base = repo.version({{"a.txt", repo.seal(restore_lines(30))},
                            {"b.txt", repo.seal(restore_lines(20))},
                            {"gone.txt", repo.seal("gone\n")}});
  // The edits sit 13 lines apart here and 14 apart in b.txt, far enough for each to be its own
  // hunk: three in a.txt and two in b.txt.
  const std::string edited_a = restore_lines(30, {{2, "two"}, {15, "fifteen"}, {28, "x"}});
  const std::string edited_b = restore_lines(20, {{3, "three"}, {17, "seventeen"}});
  repo.dir.write("a.txt", edited_a);
  repo.dir.write("b.txt", edited_b);

  using A = HunkAnswer;
  // a.txt: y, n, y; b.txt: none in path; gone.txt (deleted, one whole-path offer): y.
  ScriptedKeys keys{{A::kYes, A::kNo, A::kYes, A::kNoneInPath, A::kYes}};
  // b.txt is named first, yet the questions and the report take a.txt first, so the script above
  // follows path order and not this list.
  const std::vector<std::string> paths = {"b.txt", "a.txt", "gone.txt"};
  auto report = restore_paths(repo.handle, paths, {}, keys.question());
  ASSERT_TRUE(report.has_value()) << report.error().message;
  // Three questions for a.txt, one for b.txt since kNoneInPath also settles its second hunk, and
  // one for gone.txt.
  EXPECT_EQ(keys.asked, 5u);
  EXPECT_EQ(repo.text("a.txt"), restore_lines(30, {{15, "fifteen"}}));
  EXPECT_EQ(repo.text("b.txt"), edited_b);
  EXPECT_EQ(repo.text("gone.txt"), "gone\n");
  // A path counts as discarded when at least one of its hunks was chosen, so b.txt makes it 2 of
  // 3.
  EXPECT_EQ(*report,
            "varn restore -p: discarded selected hunks at 2 of 3 paths, returning them to their "
            "content at " +
                short_version(repo.base) +
                "\n"
                "  a.txt   2 of 3 hunks discarded\n"
                "  b.txt   left alone (no hunk chosen of 2)\n"
                "  gone.txt   1 of 1 hunk discarded\n"
                "\nNothing ever recorded them, so neither `varn undo` nor `varn op restore` can "
                "bring them back — an uncaptured edit is not in the operation log, in a change, "
                "or in an object, which is what makes it uncaptured.\n");
}

TEST(RestorePatch, AQuitWritesNothing) {
  RestoreRepo repo;
  repo.base = repo.version({{"a.txt", repo.seal(restore_lines(30))}});
  const std::string edited = restore_lines(30, {{2, "two"}, {28, "x"}});
  repo.dir.write("a.txt", edited);
  // Two hunks but one answer: the second question gets the quit, and the yes already given for the
  // first must come to nothing as well.
  ScriptedKeys keys{{HunkAnswer::kYes}};  // then quit
  auto report = restore_paths(repo.handle, std::vector<std::string>{"a.txt"}, {}, keys.question());
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().message,
            "varn restore -p abandoned — you quit the picker, so nothing was selected. Nothing "
            "was captured, nothing was recorded, and your working tree is exactly as it was.");
  EXPECT_EQ(repo.text("a.txt"), edited);
}

// An edit made while the picker waits is never discarded unseen: nothing is written.
TEST(RestorePatch, AFileEditedWhileThePickerWaitsWritesNothing) {
  RestoreRepo repo;
  repo.base = repo.version(
      {{"a.txt", repo.seal(restore_lines(30))}, {"b.txt", repo.seal(restore_lines(20))}});
  const std::string edited_b = restore_lines(20, {{3, "three"}});
  repo.dir.write("a.txt", restore_lines(30, {{2, "two"}}));
  repo.dir.write("b.txt", edited_b);
  const std::string late = restore_lines(30, {{2, "two"}, {20, "late"}});
  const HunkQuestion ask = [&](const HunkOffer&, std::size_t, std::size_t) {
    repo.dir.write("a.txt", late);
    return HunkAnswer::kYes;
  };
  auto report = restore_paths(repo.handle, std::vector<std::string>{"a.txt", "b.txt"}, {}, ask);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().message,
            "varn restore wrote nothing: a.txt changed on disk while its hunks were being chosen, "
            "and writing now would discard that change unseen. Re-run `varn restore -p`.");
  EXPECT_EQ(repo.text("a.txt"), late);
  // b.txt did not change under the picker and its hunk would be accepted, yet it keeps its edit:
  // one stale path holds back the whole run.
  EXPECT_EQ(repo.text("b.txt"), edited_b);
}

// A write that fails part-way (a full disk) says what was discarded, what failed and what the run
// never reached.
TEST(RestoreWrite, AFailedWriteSaysWhatWasDoneWhatFailedAndWhatWasNotReached) {
  RestoreRepo repo;
  repo.base = repo.version(
      {{"a.txt", repo.seal("a\n")}, {"b.txt", repo.seal("b\n")}, {"c.txt", repo.seal("c\n")}});
  for (const char* path : {"a.txt", "b.txt", "c.txt"}) repo.dir.write(path, "scribbled\n");
  fail_restore_write_for_testing("b.txt");
  auto report =
      restore_paths(repo.handle, std::vector<std::string>{"a.txt", "b.txt", "c.txt"}, {}, {});
  // Cleared before the first assertion: a failing ASSERT returns from the test at once and would
  // leave the failure armed for later tests in the same process.
  fail_restore_write_for_testing(std::nullopt);
  ASSERT_FALSE(report.has_value());
  const std::string& text = report.error().message;
  EXPECT_TRUE(text.starts_with("varn restore stopped part-way through: write "));
  EXPECT_NE(text.find("b.txt: No space left on device\n\nALREADY DISCARDED — 1 path whose "
                      "uncaptured edit was destroyed before the failure:\n  a.txt\n\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nNOT WRITTEN — b.txt failed:\n  its uncaptured edit is still on disk"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nNOT REACHED — 1 path the run never got to, each still holding its own "
                      "uncaptured edit:\n  c.txt\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(repo.text("a.txt"), "a\n");
  EXPECT_EQ(repo.text("b.txt"), "scribbled\n");
  EXPECT_EQ(repo.text("c.txt"), "scribbled\n");
}

TEST(RestorePatch, ARefusedPathIsRefusedBeforeAnyQuestion) {
  RestoreRepo repo;
  repo.base = repo.version({{"a.txt", repo.seal(restore_lines(10))},
                            {"held.txt", repo.seal("theirs\n", Visibility::restricted({"bob"}))}});
  // a.txt has a hunk to offer, so a count of zero questions shows that the refusal of held.txt
  // came first, and not that there was nothing to ask.
  repo.dir.write("a.txt", restore_lines(10, {{2, "two"}}));
  repo.dir.write("held.txt", "mine now\n");
  ScriptedKeys keys{{HunkAnswer::kYes}};
  auto report = restore_paths(repo.handle, std::vector<std::string>{"a.txt", "held.txt"}, {},
                              keys.question());
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(keys.asked, 0u);
  // rfind from position 0 can match only at the very start, so this is a prefix test; the text
  // after the last `at ` is left open.
  EXPECT_EQ(report.error().message.rfind(
                "varn restore wrote nothing: 1 of the 2 named paths cannot be restored.\n"
                "  held.txt\n    held.txt is sealed to me at ",
                0),
            0u)
      << report.error().message;
  EXPECT_EQ(repo.text("a.txt"), restore_lines(10, {{2, "two"}}));
}

TEST(RestoreSource, TiersAreTheStandingPolicyWithTheRecordedOneWhenItDiffers) {
  RestoreRepo repo;
  // Only s.txt was recorded with a tier other than the one today's policy gives, so only its line
  // carries the bracketed note.
  repo.base = repo.version(
      {{"a.txt", repo.seal("a\n")}, {"s.txt", repo.seal("s\n", Visibility::restricted({"me"}))}});
  repo.dir.write("a.txt", "edited\n");
  repo.dir.write("s.txt", "edited\n");
  RestoreFlags flags;
  flags.source = short_version(repo.base);
  flags.dry_run = true;
  // A path named twice is planned twice; a dry run writes nothing.
  auto report = restore_paths(repo.handle, std::vector<std::string>{"a.txt", "s.txt", "a.txt"},
                              flags, std::nullopt);
  ASSERT_TRUE(report.has_value()) << report.error().message;
  const std::string base = short_version(repo.base);
  const std::string head = "varn restore --source --dry-run: 3 paths would be written from what " +
                           base +
                           " records:\n"
                           "  would overwrite a.txt — re-sealed internal under today's "
                           ".varnattributes\n"
                           "  would overwrite s.txt — re-sealed internal under today's "
                           ".varnattributes (" +
                           base +
                           " recorded it restricted=me)\n"
                           "  would overwrite a.txt — re-sealed internal under today's "
                           ".varnattributes\n\n";
  EXPECT_EQ(report->substr(0, head.size()), head) << *report;
  EXPECT_EQ(repo.text("a.txt"), "edited\n");
  EXPECT_EQ(repo.text("s.txt"), "edited\n");
}

}  // namespace
}  // namespace varn::cli
