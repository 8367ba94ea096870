/*
 * Runs tables of small patches and byte strings through the strict hunk code. Bases are split,
 * patched and joined again, so the expected results are plain content, and refusals are compared
 * as whole messages. A helper builds hunks from patch-like text and is shared by the application
 * and added-file tests. The remaining tests cover the line model, the binary and CRLF checks, and
 * the builders of planned rows.
 */
#include "varn-work/patch/patch_apply.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn-work/patch/patch_model.hpp"

namespace varn::work {
namespace {

// A hunk from its header numbers and body lines written as in a patch (" ", "-", "+" and a
// "\" line marking the line before it as the last of its side).
PatchHunk apply_test_hunk(std::uint64_t old_start, std::uint64_t old_count, std::uint64_t new_count,
                          std::initializer_list<std::string_view> body) {
  // The header numbers are taken as given and not checked against the body, so each case must keep
  // them in step itself, or break them on purpose.
  PatchHunk hunk{
      .lines = {}, .old_start = old_start, .old_count = old_count, .new_count = new_count};
  for (std::string_view line : body) {
    if (line == "\\") {
      // The marker changes the line pushed before it, so a body must not begin with one.
      hunk.lines.back().no_newline_at_end = true;
      continue;
    }
    // Whatever does not start with a space or a minus becomes an added line. Each body line needs
    // at least that first character, since it is read without a length check.
    const HunkLineKind kind = line[0] == ' '   ? HunkLineKind::kContext
                              : line[0] == '-' ? HunkLineKind::kRemoved
                                               : HunkLineKind::kAdded;
    hunk.lines.push_back(
        HunkLine{.kind = kind, .no_newline_at_end = false, .text = std::string(line.substr(1))});
  }
  return hunk;
}

// The cursor explains the limits. With two base lines, an insertion at start 2 has anchor 2 and
// appends, while start 3 lies beyond the file. In the overlap case the first hunk leaves the
// cursor at 2, and the second one's anchor of 1 falls behind it.
TEST(StrictHunks, AppliesAtTheDeclaredLineOrSaysWhyNot) {
  const struct {
    const char* name;
    // Whole file content. A missing last line feed matters here, since several cases turn on
    // whether the base is terminated.
    std::string base;
    std::vector<PatchHunk> hunks;
    std::optional<std::string> result;  // none: refused with `message`
    // Read only when there is no result; successful cases leave it empty.
    std::string message;
  } cases[] = {
      {"two lines onto nothing", "", {apply_test_hunk(0, 0, 2, {"+a", "+b"})}, "a\nb\n", ""},
      {"last added line without a line feed",
       "",
       {apply_test_hunk(0, 0, 2, {"+a", "+b", "\\"})},
       "a\nb",
       ""},
      {"append after the last line", "x\ny\n", {apply_test_hunk(2, 0, 1, {"+z"})}, "x\ny\nz\n", ""},
      {"append past the last line",
       "x\ny\n",
       {apply_test_hunk(3, 0, 1, {"+z"})},
       std::nullopt,
       "hunk claims line 3 of a file that has 2 line(s)"},
      {"start 0 with lines to consume",
       "x\n",
       {apply_test_hunk(0, 1, 1, {"-x", "+y"})},
       std::nullopt,
       "hunk claims line 0 of a file that has 1 line(s)"},
      {"two hunks at one line",
       "a\nb\nc\n",
       {apply_test_hunk(2, 1, 1, {"-b", "+B"}), apply_test_hunk(2, 1, 1, {"-b", "+C"})},
       std::nullopt,
       "hunk at line 2 overlaps the one before it"},
      {"two hunks in order keep the lines between",
       "a\nb\nc\nd\ne\n",
       {apply_test_hunk(1, 1, 1, {"-a", "+A"}), apply_test_hunk(4, 1, 1, {"-d", "+D"})},
       "A\nb\nc\nD\ne\n",
       ""},
      {"a carriage return is part of the line",
       "a\r\nb\n",
       {apply_test_hunk(1, 1, 1, {"-a", "+x"})},
       std::nullopt,
       "line 1 is \"a\\r\" here, and the patch expects \"a\""},
      {"context that differs",
       "a\nb\n",
       {apply_test_hunk(1, 2, 2, {" a", " c", "+d"})},
       std::nullopt,
       "line 2 is \"b\" here, and the patch expects \"c\""},
      {"context past the end",
       "a\n",
       {apply_test_hunk(1, 2, 2, {" a", " b"})},
       std::nullopt,
       "line 2 is \"<past the end>\" here, and the patch expects \"b\""},
      {"never shifted to where the text is",
       "x\na\nb\n",
       {apply_test_hunk(1, 1, 1, {"-a", "+A"})},
       std::nullopt,
       "line 1 is \"x\" here, and the patch expects \"a\""},
      {"remove an unterminated last line with the marker",
       "a\nb",
       {apply_test_hunk(1, 2, 1, {" a", "-b", "\\"})},
       "a\n",
       ""},
      {"remove an unterminated last line without the marker",
       "a\nb",
       {apply_test_hunk(1, 2, 1, {" a", "-b"})},
       std::nullopt,
       "the patch's base ends with a newline and this file ends without one"},
      {"marker on a last line that has its line feed",
       "a\nb\n",
       {apply_test_hunk(1, 2, 2, {" a", " b", "\\"})},
       std::nullopt,
       "the patch's base ends without a newline and this file ends with one"},
      {"give an unterminated file its line feed",
       "a",
       {apply_test_hunk(1, 1, 1, {"-a", "\\", "+a"})},
       "a\n",
       ""},
      {"lines after the hunk keep the file's missing line feed",
       "a\nb\nc",
       {apply_test_hunk(1, 1, 1, {"-a", "+A"})},
       "A\nb\nc",
       ""},
      {"delete every line", "a\nb\n", {apply_test_hunk(1, 2, 0, {"-a", "-b"})}, "", ""},
      {"no hunks", "a\nb", {}, "a\nb", ""},
      {"a megabyte line is quoted cut",
       std::string(1 << 20, 'q') + "\n",
       {apply_test_hunk(1, 1, 1, {"-" + std::string(1 << 20, 'r'), "+s"})},
       std::nullopt,
       "line 1 is \"" + std::string(200, 'q') + "\"… here, and the patch expects \"" +
           std::string(200, 'r') + "\"…"},
  };
  // Each case starts from its own base, so the order of the table does not matter.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto applied = apply_hunks_strictly(split_patch_lines(c.base), c.hunks);
    if (c.result) {
      // ASSERT, because the next line dereferences the result. It leaves the whole test on
      // failure, so later cases do not run, whereas a failed EXPECT lets them go on.
      ASSERT_TRUE(applied.has_value()) << applied.error();
      EXPECT_EQ(join_patch_lines(*applied), *c.result);
    } else {
      // The streamed text is evaluated only when the assertion fails, which is exactly when there
      // is a value to dereference.
      ASSERT_FALSE(applied.has_value()) << join_patch_lines(*applied);
      EXPECT_EQ(applied.error(), c.message);
    }
  }
}

// Joining gives back the original bytes in each case but the last, where the invalid byte has
// become the three bytes of U+FFFD and the input can no longer be restored.
TEST(StrictHunks, LineModelSplitsAndJoinsBack) {
  const struct {
    std::string bytes;
    std::vector<std::string> lines;
    // True for empty content as well, although it has no line feed to end in.
    bool ends_with_newline;
    std::string joined;
  } cases[] = {
      {"", {}, true, ""},
      {"\n", {""}, true, "\n"},
      {"a\nb", {"a", "b"}, false, "a\nb"},
      {"a\r\nb\r\n", {"a\r", "b\r"}, true, "a\r\nb\r\n"},
      {"\n\n", {"", ""}, true, "\n\n"},
      {"bad\xff\n", {"bad\xef\xbf\xbd"}, true, "bad\xef\xbf\xbd\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const PatchLineText text = split_patch_lines(c.bytes);
    EXPECT_EQ(text.lines, c.lines);
    EXPECT_EQ(text.ends_with_newline, c.ends_with_newline);
    EXPECT_EQ(join_patch_lines(text), c.joined);
  }
  // Splitting never yields this pair, as empty content sets the flag. With either value of the
  // flag, no lines must join to nothing.
  EXPECT_EQ(join_patch_lines(PatchLineText{.lines = {}, .ends_with_newline = false}), "");
}

// The two checks are independent, so each input states both answers. The string with a zero byte
// is given its length of 3, because construction from a bare literal would stop at the zero. `cut
// \xc3` ends on the lead byte of a two-byte sequence, and `\n\r` shows that the order of the pair
// counts.
TEST(StrictHunks, ContentTests) {
  const struct {
    std::string bytes;
    bool binary;
    bool crlf;
  } cases[] = {
      {"plain text é\n", false, false}, {std::string("a\0b", 3), true, false},
      {"bad \xff byte", true, false},   {"cut \xc3", true, false},
      {"a\r\n", false, true},           {"\r\n", false, true},
      {"lone\r", false, false},         {"\n\r", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(looks_binary(c.bytes), c.binary);
    EXPECT_EQ(holds_crlf_pair(c.bytes), c.crlf);
  }
}

TEST(StrictHunks, AddedFileIsBuiltFromNothingAndNeverWritesOverOtherContent) {
  const std::vector<PatchHunk> two_lines = {apply_test_hunk(0, 0, 2, {"+a", "+b"})};
  // No hunks at all is a valid way to add an empty file.
  const std::vector<PatchHunk> none;
  const std::vector<PatchHunk> not_new = {apply_test_hunk(1, 1, 1, {"-x", "+y"})};
  const std::string exists_differs =
      "the stanza adds it, and it already exists here with content other than the stanza adds "
      "— refused rather than writing over it (#1997)";
  const struct {
    const char* name;
    // None means the path holds nothing; an empty view means an empty file is there. Only the
    // latter is compared with the planned content.
    std::optional<std::string_view> existing;
    // Points at the vectors declared above, so they must outlive the table.
    const std::vector<PatchHunk>* hunks;
    std::optional<std::string> content;
    // Compared only when no content is expected.
    std::string refusal;
  } cases[] = {
      {"new file", std::nullopt, &two_lines, "a\nb\n", ""},
      {"the same content already there", "a\nb\n", &two_lines, "a\nb\n", ""},
      {"other content there", "a\nb", &two_lines, std::nullopt, exists_differs},
      {"empty file from no hunks", std::nullopt, &none, "", ""},
      {"an empty file already there", "", &none, "", ""},
      {"a non-empty file where an empty one is added", "x", &none, std::nullopt, exists_differs},
      {"hunks that need an old side", std::nullopt, &not_new, std::nullopt,
       "the stanza adds it, and its hunks do not describe a new file (line 1 is \"<past the "
       "end>\" here, and the patch expects \"x\") — refused (#1997)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparison is by bytes: an existing `a\nb` is refused against a planned `a\nb\n`, though
    // only the last line feed differs.
    const auto built = plan_added_file(c.existing, *c.hunks);
    if (c.content) {
      ASSERT_TRUE(built.has_value()) << built.error();
      EXPECT_EQ(*built, *c.content);
    } else {
      // Guards the error() call below, which is valid only on a failed result.
      ASSERT_FALSE(built.has_value());
      EXPECT_EQ(built.error(), c.refusal);
    }
  }
}

TEST(StrictHunks, RowBuildersCopyWhatTheyAreHanded) {
  // The same builder takes either outcome of planning: content becomes a write, and an error
  // becomes a refusal with its text unchanged.
  EXPECT_EQ(planned_row_word(planned_add_row("a", std::string("x")).outcome), "clean");
  EXPECT_EQ(planned_add_row("a", std::unexpected(std::string("why"))).outcome,
            RowOutcome(RowRefused{.reason = "why"}));
  // A write without content stands for a deletion, and that is what separates the words `delete`
  // and `clean`.
  EXPECT_EQ(planned_row_word(RowWrite{.content = std::nullopt}), "delete");
  EXPECT_EQ(planned_row_word(RowMerged{.content = "m"}), "merged");
  // The new path goes first and the old one second, which the check of `renamed_from` below holds
  // in place.
  const PlannedRow conflict = planned_conflict_row("b", "a", "theirs", "detail", std::nullopt);
  EXPECT_EQ(planned_row_word(conflict.outcome), "conflict");
  EXPECT_EQ(conflict.renamed_from, "a");
  const PlannedRow refused = planned_refused_row("b", std::nullopt, "reason");
  EXPECT_EQ(planned_row_word(refused.outcome), "refused");
}

}  // namespace
}  // namespace varn::work
