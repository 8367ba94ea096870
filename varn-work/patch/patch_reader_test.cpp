/*
 * Unit tests that pin how patch text becomes a PatchRecord, how paths are checked and located, and
 * how a patch file is read from disk. Table cases run a text through parse_patch and compare
 * either the resulting fields or the exact refusal message, so wording, quoting and the order of
 * checks are all part of what is held fixed. Reading, parsing and path checking are exercised as
 * separate steps: parsing accepts a path that check_stanza_paths later refuses, and reading
 * accepts text that is not a patch. Small helpers wrap a diff in a minimal header and turn a parse
 * into one comparable string. Only the file and path location tests touch the disk, each inside
 * its own temporary directory.
 */
#include "varn-work/patch/patch_reader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-core/testing/temp_dir.hpp"
#include "varn-work/patch/patch_model.hpp"

namespace varn::work {
namespace {

// A patch with a minimal header around the given diff section.
std::string reader_test_patch(std::string_view diff) {
  return "varn-patch 1 abc\nversion: abc\nmessage: m\n\n---\n" + std::string(diff);
}

// Folds success and refusal into one string, so a table can compare both outcomes with a single
// check. A text that parses gives "(parsed)", which no expected refusal in the tables equals. The
// code check is non-fatal, so the message is still returned and compared when the code differs.
std::string reader_test_error(std::string_view text) {
  const auto parsed = parse_patch(text);
  if (parsed) return "(parsed)";
  EXPECT_EQ(parsed.error().code, "error");
  return parsed.error().message;
}

HunkLine reader_test_line(HunkLineKind kind, std::string text, bool no_newline = false) {
  return HunkLine{.kind = kind, .no_newline_at_end = no_newline, .text = std::move(text)};
}

// Shared by the rows whose marker word is right but whose number is missing, signed wrongly, not
// whole or too large. A number that reads well but is not 1 gets a different refusal, as the
// "varn-patch 2 x" row shows.
const std::string kNoFormat = "malformed varn patch: the first line carries no format number";

// The marker word is matched exactly, including letter case, while leading blanks and a missing
// version word are accepted. The number is read by value, so "01" and "+1" both mean 1. It has to
// fit 32 bits: 4294967296 is 2^32, one past the largest such value, and is reported as no format
// number at all rather than as a newer format.
TEST(PatchReader, MarkerLine) {
  const struct {
    std::string first_line;
    std::string error;  // empty: read as format 1
  } cases[] = {
      {"varn-patch 1 " + std::string(64, 'a'), ""},
      {"  varn-patch 1", ""},
      {"varn-patch 01 x", ""},
      {"varn-patch +1 x", ""},
      {"varn-patch\xc2\xa0\t1", ""},  // any Unicode white space separates the words
      {"varn-patch 1.0 x", kNoFormat},
      {"varn-patch ++1 x", kNoFormat},
      {"varn-patch -1 x", kNoFormat},
      {"varn-patch 4294967296 x", kNoFormat},
      {"varn-patch", kNoFormat},
      {"varn-patch 2 x",
       "this patch is format 2 and this varn reads 1 — the number is the patch header's own "
       "(never FORMAT_MAJOR), so a newer varn wrote it and refusing is the only honest answer"},
      {"hello",
       "not a varn patch: the first line must be `varn-patch <format> <version>` and this file "
       "opens with \"hello\" — `varn apply` is the verb for a ciphertext bundle"},
      {"diff --git a/c.txt b/c.txt",
       "not a varn patch: the first line must be `varn-patch <format> <version>` and this file "
       "opens with \"diff --git a/c.txt b/c.txt\" — `varn apply` is the verb for a ciphertext "
       "bundle"},
      {"VARN-PATCH 1 x",
       "not a varn patch: the first line must be `varn-patch <format> <version>` and this file "
       "opens with \"VARN-PATCH 1 x\" — `varn apply` is the verb for a ciphertext bundle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_line);
    // The version row and separator make the rest of the text acceptable, so whatever is refused
    // here is refused because of the first line alone.
    const std::string text = c.first_line + "\nversion: v\n---\n";
    if (c.error.empty()) {
      const auto parsed = parse_patch(text);
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
      EXPECT_EQ(parsed->format, 1u);
    } else {
      EXPECT_EQ(reader_test_error(text), c.error);
    }
  }
  // The loop above puts text after each first line, so it cannot produce an input with no lines at
  // all. That input must be refused as opening with an empty string instead of failing on a
  // missing first line.
  EXPECT_EQ(reader_test_error(""),
            "not a varn patch: the first line must be `varn-patch <format> <version>` and this "
            "file opens with \"\" — `varn apply` is the verb for a ciphertext bundle");
}

// Each text with more than one fault pins which fault is reported. "bad row" is met while the rows
// are read, so it wins over the missing version, which is only known once the separator is
// reached. In the last case both the version row is missing and a copy row follows the separator;
// the version refusal must win because the stanzas are not read yet. A `version:` row below the
// separator does not count as a header row.
TEST(PatchReader, HeaderRefusalsInFileOrder) {
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"no separator", "varn-patch 1\nversion: v\nmessage: m\n",
       "malformed varn patch: no `---` between the header block and the diff"},
      {"no version row", "varn-patch 1\nmessage: m\n---\n",
       "malformed varn patch: no `version:` row"},
      {"version row after the separator only", "varn-patch 1\n---\nversion: v\n",
       "malformed varn patch: no `version:` row"},
      {"continuation first", "varn-patch 1\n folded\nversion: v\n---\n",
       "malformed varn patch: a folded continuation line before any header row"},
      {"row without the blank", "varn-patch 1\nversion: v\nmessage:\n---\n",
       "malformed varn patch header row: \"message:\""},
      {"row error before the missing version", "varn-patch 1\nbad row\n---\n",
       "malformed varn patch header row: \"bad row\""},
      {"version checked before the stanzas", "varn-patch 1\n---\ncopy from x\n",
       "malformed varn patch: no `version:` row"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reader_test_error(c.text), c.error);
  }
}

// One header exercises the row rules together: a repeated key keeps its last value, an unknown key
// is ignored, "none" becomes an absent value, and "+3" counts as 3. The message folds by dropping
// one leading blank from each continuation, so "  second" keeps one of its two blanks.
TEST(PatchReader, HeaderRowsAsApplyingNeedsThem) {
  const auto parsed = parse_patch(
      "varn-patch 1 x\n"
      "patch: 1/1\n"
      "version: 0123abcd\n"
      "parent: none\n"
      "subject: first\n"
      "subject: second\n"
      "two words: kept and ignored\n"
      "author: Ann\n"
      "author-key: none\n"
      "omitted: +3\n"
      "lossy: crlf-normalized\n"
      "message: word\n"
      " \n"
      "\n"
      "  second\n"
      "\n"
      "---\n"
      "--\n"
      "0 paths rendered in the clear\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ(parsed->version, "0123abcd");
  EXPECT_EQ(parsed->parent, std::nullopt);
  EXPECT_EQ(parsed->subject, "second");
  EXPECT_EQ(parsed->author, "Ann");
  EXPECT_EQ(parsed->author_key, std::nullopt);
  EXPECT_EQ(parsed->omitted, 3u);
  EXPECT_EQ(parsed->lossy, "crlf-normalized");
  // A blank-only line continues with an empty line; an empty line does not break the fold.
  EXPECT_EQ(parsed->message, "word\n\n second");
  // The `--` line ends the diff, so the closing text below it is neither a stanza nor an error.
  EXPECT_TRUE(parsed->stanzas.empty());

  // Values for missing or unusable rows. A count that does not parse is not a refusal: "3 " with
  // its trailing blank, "-1" and "none" all leave omitted at 0. A version row with an empty value
  // still satisfies the demand for a version row. An empty first message line is kept, so
  // "message: " followed by " body" gives a line feed and then "body".
  const struct {
    std::string rows;
    std::uint64_t omitted;
    std::string lossy;
    std::string message;
    std::string version;
  } rows_cases[] = {
      {"version: v\n", 0, "none", "", "v"},
      {"version: \nmessage: none\n", 0, "none", "", ""},
      {"version: v\nomitted: 3 \nmessage: \n", 0, "none", "", "v"},
      {"version: v\nomitted: -1\n", 0, "none", "", "v"},
      {"version: v\nomitted: none\nlossy: none\n", 0, "none", "", "v"},
      {"version: v\nmessage: \n body\n", 0, "none", "\nbody", "v"},
  };
  for (const auto& c : rows_cases) {
    SCOPED_TRACE(c.rows);
    const auto record = parse_patch("varn-patch 1\n" + c.rows + "---\n");
    ASSERT_TRUE(record.has_value()) << record.error().message;
    EXPECT_EQ(record->omitted, c.omitted);
    EXPECT_EQ(record->lossy, c.lossy);
    EXPECT_EQ(record->message, c.message);
    EXPECT_EQ(record->version, c.version);
  }
}

// Compares whole records, so a carriage return left in any compared path, hunk line or header
// value would show up as a difference between the two forms.
TEST(PatchReader, CrlfPatchReadsLikeItsLineFeedForm) {
  const std::string lf = reader_test_patch(
      "diff --git a/c.txt b/c.txt\n--- a/c.txt\n+++ b/c.txt\n@@ -1 +1 @@\n-hello\n+world\n--\n");
  std::string crlf;
  for (char c : lf) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  const auto a = parse_patch(lf);
  const auto b = parse_patch(crlf);
  // Both results must hold a record before they are dereferenced below; reading the value of a
  // failed std::expected is undefined behaviour.
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b);
  // Line endings taken off by the line cut are not recorded as a loss: lossy reflects the header
  // row alone, and this header has none.
  EXPECT_EQ(b->lossy, "none");
}

// A patch's line space is LF-only and it never carries binary content, so an added line that
// ends in a carriage return (dropped by the line cut, or written before a line feed) or holds a
// zero byte is refused, naming the line; a carriage return inside a line, and a patch whose every
// line ends in CRLF, read as before.
TEST(PatchReader, AddedBytesALineCannotCarryAreRefusedNamingTheLine) {
  // Turns a whole text into its CRLF form. The distinction matters to the cases: a carriage return
  // at one line's end in an otherwise LF patch is refused, but the same byte is accepted when
  // every line has it.
  const auto crlf = [](std::string_view lf) {
    std::string out;
    for (char c : lf) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return out;
  };
  const std::string hunk = "diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1 +1,2 @@\n a\n";
  const std::string cr =
      " — a patch's line space is LF-only and CRLF is refused on both sides, so that byte can be "
      "neither dropped nor written before a line feed: refused rather than applied with content "
      "the patch does not show. Move such a change as a bundle (`varn bundle` / `varn apply`), "
      "which carries content verbatim (#1513)";
  const std::string zero =
      " — that is binary content, which a patch never carries and apply-patch refuses as the "
      "export side does: refused rather than written. Move such a change as a bundle (`varn "
      "bundle` / `varn apply`), which carries content verbatim";
  // In the CRLF case the line is written with two carriage returns; the line cut takes one, and
  // the one left over is what gets refused. The zero byte cases build their strings with an
  // explicit length, because constructing from the literal alone would stop at the zero byte and
  // lose the rest of the line.
  const struct {
    const char* name;
    std::string text;
    std::string error;  // empty: parsed
  } cases[] = {
      {"a carriage return before the line feed", reader_test_patch(hunk + "+b\r\n--\n"),
       "line 11 of the patch adds a line ending in a carriage return (\"+b\\r\")" + cr},
      {"a lone carriage return ending the file's last line",
       reader_test_patch(hunk + "+b\r\n\\ No newline at end of file\n--\n"),
       "line 11 of the patch adds a line ending in a carriage return (\"+b\\r\")" + cr},
      {"a CRLF patch whose line keeps a carriage return",
       crlf(reader_test_patch(hunk)) + "+b\r\r\n--\r\n",
       "line 11 of the patch adds a line ending in a carriage return (\"+b\\r\")" + cr},
      {"a zero byte", reader_test_patch(hunk + std::string("+b\0c\n--\n", 7)),
       "line 11 of the patch adds a line holding a zero byte (\"+b\\0c\")" + zero},
      {"a zero byte in a CRLF patch", crlf(reader_test_patch(hunk + std::string("+\0\n--\n", 6))),
       "line 11 of the patch adds a line holding a zero byte (\"+\\0\")" + zero},
      {"a carriage return inside the line", reader_test_patch(hunk + "+b\rc\n--\n"), ""},
      {"a CRLF patch", crlf(reader_test_patch(hunk + "+b\n--\n")), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reader_test_error(c.text), c.error.empty() ? "(parsed)" : c.error);
  }
}

// What a patch would record as a change's subject and message is bounded: a subject over 4 KiB
// (the subject row, or the message's first line, which the recorded change shows as its subject)
// and a message over 1 MiB are refused, naming the cap, before the diff is read.
TEST(PatchReader, SubjectAndMessageAreCapped) {
  const std::string subject_cap =
      " bytes, over the 4 KiB a patch's subject may hold — every later read of the history would "
      "carry it, so the patch is refused and nothing was written";
  const std::string message_cap =
      " bytes, over the 1 MiB a patch's message may hold — every later read of the history would "
      "carry it, so the patch is refused and nothing was written";
  // 4 KiB is 4096 bytes, so these two strings sit one byte over the cap and exactly on it. The
  // first accepted case uses the exact length for both the subject row and the message's only
  // line, showing that the limit itself is allowed in both places.
  const std::string long_subject(4097, 's');
  const std::string most_subject(4096, 's');
  // The folded cases start with "a" and a line feed, two bytes that count towards the message.
  // Dropping two characters gives 2 + 1048574 = 1048576, exactly the cap; dropping one gives
  // 1048577, and dropping none gives 1048578. The short first line "a" keeps the subject cap out
  // of play, so only the message cap can refuse them.
  const std::string long_message(std::size_t{1} << 20, 'm');
  const struct {
    const char* name;
    std::string rows;
    std::string error;  // empty: parsed
  } cases[] = {
      {"a subject of 4 KiB", "subject: " + most_subject + "\nmessage: " + most_subject + "\n", ""},
      {"a subject row over 4 KiB", "subject: " + long_subject + "\n",
       "the patch's subject holds 4097" + subject_cap},
      {"a message whose first line is over 4 KiB", "message: " + long_subject + "\n body\n",
       "the first line of the patch's message, the recorded change's subject, holds 4097" +
           subject_cap},
      {"a message of 1 MiB", "message: a\n " + long_message.substr(2) + "\n", ""},
      {"a message over 1 MiB", "message: a\n " + long_message.substr(1) + "\n",
       "the patch's message holds 1048577" + message_cap},
      // The caps are met before a stanza is read, so no stanza error hides them.
      {"a message over 1 MiB above a malformed stanza",
       "message: a\n " + long_message + "\n---\ndiff --git a/x b/x\n@@ -x +1 @@\n",
       "the patch's message holds 1048578" + message_cap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "varn-patch 1\nversion: v\n" + c.rows;
    // The last case brings its own separator because it needs a malformed diff below it. The other
    // cases contain only header rows and need one added, or they would be refused for having no
    // separator.
    if (!c.rows.contains("---\n")) text += "---\n";
    EXPECT_EQ(reader_test_error(text), c.error.empty() ? "(parsed)" : c.error);
  }
}

// Covers what a stanza ends up holding: its kind, the paths that survive and the hunk bodies. File
// lines and rename rows settle a path that the diff line leaves ambiguous, as with "a/x b/y b/x
// b/y", where splitting at " b/" has more than one answer. An added file keeps no old path and a
// deleted one no new path, whatever its `---` and `+++` lines say.
TEST(PatchReader, Stanzas) {
  using K = HunkLineKind;
  // How a line is read depends on whether the current hunk is full. Under "@@ -1,2 +0,0 @@" the
  // second line `--` is still owed, so it becomes a removed line with text "-". Outside a hunk the
  // same `--` ends reading, and the hunk header after it in the mode row case is ignored. A mail
  // signature line "-- " with its trailing blank does not end reading, so the stanza for "d" after
  // it is still found.
  const struct {
    const char* name;
    std::string diff;
    // An expected hunk lists its lines and then the old start, old count and new count. The new
    // start appears in no expected value: "@@ -5,0 +6,2 @@" gives 5, 0, 2. A range without a count
    // means one line, so "@@ -3 +3" gives 3, 1, 1.
    std::vector<PatchStanza> stanzas;
  } cases[] = {
      {"modify with a missing final line feed",
       "diff --git a/c.txt b/c.txt\n--- a/c.txt\n+++ b/c.txt\n@@ -1,2 +1,2 @@\n a\n-b\n"
       "\\ No newline at end of file\n+c\n\\ No newline at end of file\n--\n1 path rendered\n",
       {{StanzaKind::kModify,
         "c.txt",
         "c.txt",
         {{{reader_test_line(K::kContext, "a"), reader_test_line(K::kRemoved, "b", true),
            reader_test_line(K::kAdded, "c", true)},
           1,
           2,
           2}}}}},
      {"add keeps only the new path; delete only the old",
       "diff --git a/n.txt b/n.txt\nnew file mode 100644\n--- a/x\n+++ b/n.txt\n@@ -0,0 +1 @@\n"
       "+n\ndiff --git a/d.txt b/d.txt\ndeleted file mode 100644\n--- a/d.txt\n+++ b/y\n"
       "@@ -1 +0,0 @@\n-d\n--\n",
       {{StanzaKind::kAdd, std::nullopt, "n.txt", {{{reader_test_line(K::kAdded, "n")}, 0, 0, 1}}},
        {StanzaKind::kDelete,
         "d.txt",
         std::nullopt,
         {{{reader_test_line(K::kRemoved, "d")}, 1, 1, 0}}}}},
      {"empty files added and deleted keep the diff line's split",
       "diff --git a/e b/f\nnew file mode 100644\ndiff --git a/g b/h\ndeleted file mode 100644\n",
       {{StanzaKind::kAdd, std::nullopt, "f", {}}, {StanzaKind::kDelete, "g", std::nullopt, {}}}},
      {"rename with git's index lines",
       "diff --git a/old b/new\nsimilarity index 90%\nrename from old\nrename to new\n"
       "index 1234..5678 100644\n--- a/old\n+++ b/new\n@@ -1 +1 @@\n-x\n+y\n",
       {{StanzaKind::kRename,
         "old",
         "new",
         {{{reader_test_line(K::kRemoved, "x"), reader_test_line(K::kAdded, "y")}, 1, 1, 1}}}}},
      {"a path under a/ keeps its own a/",
       "diff --git a/a/b.txt b/a/b.txt\n--- a/a/b.txt\n+++ b/a/b.txt\n@@ -1 +1 @@\n-x\n+y\n",
       {{StanzaKind::kModify,
         "a/b.txt",
         "a/b.txt",
         {{{reader_test_line(K::kRemoved, "x"), reader_test_line(K::kAdded, "y")}, 1, 1, 1}}}}},
      {"a name holding \" b/\" is named again on the file lines",
       "diff --git a/x b/y b/x b/y\n--- a/x b/y\n+++ b/x b/y\n@@ -1 +1 @@\n-x\n+y\n",
       {{StanzaKind::kModify,
         "x b/y",
         "x b/y",
         {{{reader_test_line(K::kRemoved, "x"), reader_test_line(K::kAdded, "y")}, 1, 1, 1}}}}},
      {"git's quoted names and the tab after a name with a blank",
       "diff --git \"a/tab\\there\" \"b/q\\\"uote\"\nrename from \"tab\\there\"\n"
       "rename to \"q\\\"uote\"\n"
       "diff --git a/with blank b/with blank\n--- a/with blank\t\n+++ b/with blank\t\n"
       "@@ -1 +1 @@\n-x\n+y\n"
       "diff --git a/plain \"b/new\\nline\"\n",
       {{StanzaKind::kRename, "tab\there", "q\"uote", {}},
        {StanzaKind::kModify,
         "with blank",
         "with blank",
         {{{reader_test_line(K::kRemoved, "x"), reader_test_line(K::kAdded, "y")}, 1, 1, 1}}},
        {StanzaKind::kModify, "plain", "new\nline", {}}}},
      {"single numbers, no closing @@, empty context, extra body lines",
       "diff --git a/c b/c\n@@ -3 +3\n\n@@ -5,0 +6,2 @@ fn\n+a\n+b\n",
       {{StanzaKind::kModify,
         "c",
         "c",
         {{{reader_test_line(K::kContext, "")}, 3, 1, 1},
          {{reader_test_line(K::kAdded, "a"), reader_test_line(K::kAdded, "b")}, 5, 0, 2}}}}},
      {"the end line inside a hunk is a removed line",
       "diff --git a/c b/c\n@@ -1,2 +0,0 @@\n-a\n--\n",
       {{StanzaKind::kModify,
         "c",
         "c",
         {{{reader_test_line(K::kRemoved, "a"), reader_test_line(K::kRemoved, "-")}, 1, 2, 0}}}}},
      {"an unknown row in a stanza without hunks is passed over",
       "diff --git a/c b/c\nold mode 100755\nnew mode 100644\ndiff --git a/d b/d\n--\n@@ -1 +1 "
       "@@\n",
       {{StanzaKind::kModify, "c", "c", {}}, {StanzaKind::kModify, "d", "d", {}}}},
      {"blocks and mail lines around the stanzas are passed over",
       "omitted from the diff below — named here:\nsecret.txt   — sealed\n\n"
       " c | 2 +-\n 1 file changed\n\n"
       "diff --git a/c b/c\n@@ -1 +1 @@\n-a\n+b\n-- \n2.43.0\n\n"
       "diff --git a/d b/d\n@@ -1 +1 @@\n-a\n+b\n",
       {{StanzaKind::kModify,
         "c",
         "c",
         {{{reader_test_line(K::kRemoved, "a"), reader_test_line(K::kAdded, "b")}, 1, 1, 1}}},
        {StanzaKind::kModify,
         "d",
         "d",
         {{{reader_test_line(K::kRemoved, "a"), reader_test_line(K::kAdded, "b")}, 1, 1, 1}}}}},
      {"without \" b/\" the paths stay absent",
       "diff --git onlyone\n",
       {{StanzaKind::kModify, std::nullopt, std::nullopt, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_patch(reader_test_patch(c.diff));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(parsed->stanzas, c.stanzas);
  }
}

TEST(PatchReader, StanzaRefusals) {
  // These shared tails start at the closing bracket because each case puts its own offending row,
  // quoted, before them.
  const std::string copy =
      "), and a varn patch has no copy stanza — format-patch never writes one, and apply-patch "
      "refuses it rather than write the copy's path from nothing (#1995)";
  const std::string unknown =
      ") above a stanza's hunks, so those hunks would be skipped — refused rather than applied "
      "without them (#1997)";
  // Content that would otherwise be skipped silently is refused. A mode row is harmless in a
  // stanza without hunks, yet refused once a hunk follows it. Inside an unfilled hunk the body
  // rule comes first, so a copy row there gets the hunk body refusal, not the copy one. A "\"
  // marker needs a body line before it that has no marker yet, which rules out one at the start of
  // a hunk and two in a row.
  const struct {
    const char* name;
    std::string diff;
    std::string error;
  } cases[] = {
      {"copy before the first stanza", "named\ncopy to x\ndiff --git a/x b/x\n",
       "the patch carries a copy (\"copy to x\"" + copy},
      {"copy in a stanza's header", "diff --git a/x b/y\ncopy from x\ncopy to y\n",
       "the patch carries a copy (\"copy from x\"" + copy},
      {"copy inside a hunk body", "diff --git a/x b/x\n@@ -1 +1 @@\ncopy to x\n",
       "a hunk body holds only ' ', '-', '+' and '\\' lines — \"@@ -1 +1 @@\" holds \"copy to "
       "x\""},
      {"mode row above hunks",
       "diff --git a/x b/x\nold mode 100755\n--- a/x\n@@ -1 +1 @@\n-a\n+b\n",
       "the patch carries a row apply-patch does not read (\"old mode 100755\"" + unknown},
      {"empty line above hunks", "diff --git a/x b/x\n\n@@ -1 +1 @@\n-a\n+b\n",
       "the patch carries a row apply-patch does not read (\"\"" + unknown},
      {"body lines past the declared lengths",
       "diff --git a/x b/x\n@@ -1,1 +1,1 @@\n-a\n+b\n+hidden\n-gone\n",
       "the patch carries a body line past the lengths its hunk declares (\"+hidden\"), so it "
       "would be skipped — refused rather than applied without it"},
      {"a stray line between hunks",
       "diff --git a/x b/x\n@@ -1 +1 @@\n-a\n+b\nnoise\n@@ -5 +5 @@\n-c\n+d\n",
       "the patch carries a line apply-patch does not read (\"noise\") between a stanza's hunks, "
       "so the hunks after it would be skipped — refused rather than applied without them"},
      {"no \" +\" in the header", "diff --git a/x b/x\n@@ -1 @@\n",
       "malformed hunk header: \"@@ -1 @@\""},
      {"header without the old range mark", "diff --git a/x b/x\n@@ 1 +1 @@\n",
       "malformed hunk header: \"@@ 1 +1 @@\""},
      {"range that is not a number", "diff --git a/x b/x\n@@ -x +1 @@\n",
       "malformed hunk range: \"x\""},
      {"negative count", "diff --git a/x b/x\n@@ -1,-1 +1 @@\n", "malformed hunk range: \"1,-1\""},
      {"count past 64 bits", "diff --git a/x b/x\n@@ -1 +1,18446744073709551616 @@\n",
       "malformed hunk range: \"1,18446744073709551616\""},
      {"body shorter than declared", "diff --git a/x b/x\n@@ -1,3 +1,3 @@\n a\n b\n",
       "hunk \"@@ -1,3 +1,3 @@\" ends before its declared lengths do"},
      {"end line read into a short body, then a closing line",
       "diff --git a/x b/x\n@@ -1,3 +1,3 @@\n a\n b\n--\n1 path rendered in the clear\n",
       "a hunk body holds only ' ', '-', '+' and '\\' lines — \"@@ -1,3 +1,3 @@\" holds \"1 path "
       "rendered in the clear\""},
      {"marker first in a hunk", "diff --git a/x b/x\n@@ -1 +1 @@\n\\ No newline\n",
       "a hunk body holds only ' ', '-', '+' and '\\' lines — \"@@ -1 +1 @@\" holds \"\\\\ No "
       "newline\""},
      {"second marker in a row", "diff --git a/x b/x\n@@ -1,2 +1,2 @@\n-a\n\\ x\n\\ y\n",
       "a hunk body holds only ' ', '-', '+' and '\\' lines — \"@@ -1,2 +1,2 @@\" holds \"\\\\ "
       "y\""},
      {"unclosed quoted name", "diff --git a/x b/x\n--- \"a/x\n",
       "malformed varn patch: \"--- \\\"a/x\" names a quoted path that is not one complete quoted "
       "name with valid escapes — refused rather than guessing which path it means"},
      {"bad escape in a rename", "diff --git a/x b/y\nrename from \"x\\q\"\n",
       "malformed varn patch: \"rename from \\\"x\\\\q\\\"\" names a quoted path that is not one "
       "complete quoted name with valid escapes — refused rather than guessing which path it "
       "means"},
      {"quoted diff line without a second name", "diff --git \"a/x\"\n",
       "malformed varn patch: \"diff --git \\\"a/x\\\"\" names a quoted path that is not one "
       "complete quoted name with valid escapes — refused rather than guessing which path it "
       "means"},
  };
  // Worth tracing is the short body under "@@ -1,3 +1,3 @@": " a" and " b" bring both sides to 2,
  // then `--` is taken as a removed line and brings the old side to 3. The new side still lacks a
  // line, so the closing text is read as hunk body and refused for its first character.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reader_test_error(reader_test_patch(c.diff)), c.error);
  }
}

// White space is trimmed around each number, including the no-break space written as \xc2\xa0, but
// not accepted inside one, so "1 2" is refused. The comma promises a count, so "1," is refused
// instead of falling back to 1. Zero is a valid start and a valid count, which hunks of added and
// deleted files need.
TEST(PatchReader, HunkRanges) {
  const struct {
    std::string text;
    std::optional<PatchHunkRange> range;
  } cases[] = {
      {"7", PatchHunkRange{.start = 7, .count = 1}},
      {" 2 ,\t3\xc2\xa0", PatchHunkRange{.start = 2, .count = 3}},
      {"+4,+0", PatchHunkRange{.start = 4, .count = 0}},
      {"0,0", PatchHunkRange{.start = 0, .count = 0}},
      {"18446744073709551615", PatchHunkRange{.start = UINT64_MAX, .count = 1}},
      {"", std::nullopt},
      {"1,", std::nullopt},
      {"+", std::nullopt},
      {"1,2,3", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_hunk_range(c.text);
    if (c.range) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
      EXPECT_EQ(*parsed, *c.range);
    } else {
      ASSERT_FALSE(parsed.has_value());
      // The refusal quotes the entire range, not just the bad half, so the expected text is built
      // from the case's own input.
      EXPECT_EQ(parsed.error().message, "malformed hunk range: " + codec::debug_quote(c.text));
    }
  }
}

// The refusals have an order. "a/../../x" climbs one level above the root and is reported as
// outside the repository, although its ".." components would also break the component rule. The
// ".varn" and ".git" names are matched without regard to letter case and at any depth. In
// messages, the byte \xff is shown as the replacement character and the escape byte as a visible
// symbol, so the echo differs from the path itself.
TEST(PatchReader, PathChecks) {
  const struct {
    std::string path;
    std::string error;  // empty: accepted
  } cases[] = {
      {"c.txt", ""},
      {"dir/sub/c.txt", ""},
      {"a/../../x", "the patch names a path outside the repo (a/../../x) — refused"},
      {"../evil", "the patch names a path outside the repo (../evil) — refused"},
      {"a:b", "the patch names an absolute path (a:b) — refused"},
      {"/etc/passwd", "the patch names an absolute path (/etc/passwd) — refused"},
      {"a/./b",
       "the patch names a path apply-patch will not write (a/./b): unsafe repository path "
       "\"a/./b\": it has a \".\" or \"..\" component — refused"},
      {".varn/gates",
       "the patch names a path apply-patch will not write (.varn/gates): unsafe repository path "
       "\".varn/gates\": it names a \".varn\" or \".git\" directory — refused"},
      {".VARN/gates",
       "the patch names a path apply-patch will not write (.VARN/gates): unsafe repository path "
       "\".VARN/gates\": it names a \".varn\" or \".git\" directory — refused"},
      {"sub/.git/hooks/pre-commit",
       "the patch names a path apply-patch will not write (sub/.git/hooks/pre-commit): unsafe "
       "repository path \"sub/.git/hooks/pre-commit\": it names a \".varn\" or \".git\" "
       "directory — refused"},
      {"",
       "the patch names a path apply-patch will not write (): unsafe repository path \"\": "
       "the path is empty — refused"},
      {"a\\b",
       "the patch names a path apply-patch will not write (a\\b): unsafe repository path "
       "\"a\\b\": it holds a backslash — refused"},
      // A quoted name can spell a byte no change could record under that name.
      {"f\xff",
       "the patch names a path apply-patch will not write (f\xef\xbf\xbd): it is not valid "
       "UTF-8, so no change could record it — refused"},
      // Echoed names are caged so a path cannot drive the terminal showing the refusal.
      {"../\x1b[2J", "the patch names a path outside the repo (../\xe2\x90\x9b[2J) — refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto checked = check_patch_path(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(checked.has_value()) << checked.error().message;
      // An accepted path comes back as it was written, with no normalisation and no root joined to
      // it.
      EXPECT_EQ(*checked, std::filesystem::path(c.path));
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().message, c.error);
    }
  }
}

// The bad path is only the rename's source; its target "moved" is acceptable. Checking just the
// path to be written would let this stanza through. That the parse succeeds also shows that a
// caller has to run check_stanza_paths itself before using a record's paths.
TEST(PatchReader, RecordPathsAreCheckedStanzaByStanzaWithRenameSources) {
  const auto record = parse_patch(reader_test_patch(
      "diff --git a/ok b/ok\n@@ -1 +1 @@\n-a\n+b\n"
      "diff --git a/.git/config b/moved\nrename from .git/config\nrename to moved\n"));
  ASSERT_TRUE(record.has_value()) << record.error().message;
  // A default std::expected<void, ...> holds success, so if the record had no stanzas the
  // assertion after the loop would fail instead of passing by accident.
  std::expected<void, CliError> checked;
  for (const PatchStanza& stanza : record->stanzas) {
    checked = check_stanza_paths(stanza);
    // Stops at the first refusal; going on would let a later acceptable stanza overwrite the
    // error.
    if (!checked) break;
  }
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message,
            "the patch names a path apply-patch will not write (.git/config): unsafe repository "
            "path \".git/config\": it names a \".varn\" or \".git\" directory — refused");
  const auto fine =
      parse_patch(reader_test_patch("diff --git a/x b/y\nrename from x\nrename to y\n"));
  ASSERT_TRUE(fine.has_value());
  for (const PatchStanza& stanza : fine->stanzas)
    EXPECT_TRUE(check_stanza_paths(stanza).has_value());
}

TEST(PatchReader, FileKeysMeetWhereTheFileSystemSeesOneFile) {
  core::testing::TempDir dir;
  // A file that exists is located by its canonical path. The root must be canonical too, because a
  // temporary directory reached through a link would make the expected keys below differ from the
  // real ones.
  const std::filesystem::path root = std::filesystem::canonical(dir.path());
  core::testing::write_bytes(root / "Real.txt", "x");
  std::filesystem::create_symlink("Real.txt", root / "link.txt");
  // Case folding is taken from the context and not probed from the disk, so both behaviours can be
  // tested on one machine.
  const PatchPathContext exact{.root = root, .folds_case = false};
  const PatchPathContext folding{.root = root, .folds_case = true};

  const PatchFileKey real = locate_patch_path(exact, "Real.txt");
  EXPECT_EQ(real, (PatchFileKey{.key = root / "Real.txt", .found = true}));
  EXPECT_EQ(locate_patch_path(exact, "link.txt"), real);  // a link lands on its target
  EXPECT_EQ(locate_patch_path(exact, "New/A.txt"),
            (PatchFileKey{.key = root / "New/A.txt", .found = false}));
  // Neither spelling exists on disk, so the keys come from joining the root with the path. They
  // differ when case counts and meet when it is folded, which is how two stanzas adding the same
  // file under different spellings can be noticed.
  EXPECT_NE(locate_patch_path(exact, "New/A.txt"), locate_patch_path(exact, "new/a.txt"));
  EXPECT_EQ(locate_patch_path(folding, "New/A.txt"), locate_patch_path(folding, "new/a.txt"));
  EXPECT_FALSE(locate_patch_path(folding, "New/A.txt").found);
}

// The limit is eight bytes, not eight characters, and a cut may not split a UTF-8 sequence. In the
// last row each € takes three bytes: two fill six, and the third would cover bytes seven to nine,
// so it is dropped whole and six bytes remain.
TEST(PatchReader, ShortVersionCutsAtACharacterBoundary) {
  const struct {
    std::string text;
    std::string short_form;
  } cases[] = {
      {"0123456789abcdef", "01234567"},
      {"abc", "abc"},
      {"", ""},
      {"1234567\xc3\xa9xyz", "1234567"},  // é would straddle the eighth byte
      {"12345678\xc3\xa9", "12345678"},
      {"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", "\xe2\x82\xac\xe2\x82\xac"},  // 9 bytes of €
  };
  for (const auto& c : cases) EXPECT_EQ(short_version(c.text), c.short_form) << c.text;
}

TEST(PatchReader, EchoedValuesAreCutAtACharacterBoundary) {
  const std::string long_ascii(kPatchEchoLimit + 1, 'x');
  // A two-byte character straddling the limit is dropped whole.
  const std::string straddling = std::string(kPatchEchoLimit - 1, 'x') + "\xc3\xa9tail";
  const struct {
    const char* name;
    std::string text;
    std::string echo;
  } cases[] = {
      {"short", "0123abcd", "0123abcd"},
      {"exactly the limit", std::string(kPatchEchoLimit, 'x'), std::string(kPatchEchoLimit, 'x')},
      {"one byte over", long_ascii, std::string(kPatchEchoLimit, 'x') + "…"},
      {"a character across the limit", straddling, std::string(kPatchEchoLimit - 1, 'x') + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(patch_echo(c.text), c.echo);
  }
  // A line the reader quotes back is cut before it is quoted: a megabyte row is not a megabyte
  // message.
  const std::string row(std::size_t{1} << 20, 'r');
  // The ellipsis stands after the closing quote, which keeps it apart from the quoted content. The
  // path refusal further down has no quotes, so there it follows the text directly, and the
  // leading "/" uses one byte of the limit, leaving room for one fewer "r".
  EXPECT_EQ(reader_test_error("varn-patch 1\n" + row + "\n---\n"),
            "malformed varn patch header row: \"" + std::string(kPatchEchoLimit, 'r') + "\"…");
  EXPECT_EQ(reader_test_error(row + "\n"),
            "not a varn patch: the first line must be `varn-patch <format> <version>` and this "
            "file opens with \"" +
                std::string(kPatchEchoLimit, 'r') +
                "\"… — `varn apply` is the verb for a ciphertext bundle");
  EXPECT_EQ(check_patch_path("/" + row).error().message, "the patch names an absolute path (/" +
                                                             std::string(kPatchEchoLimit - 1, 'r') +
                                                             "…) — refused");
}

// The type test applies to what the name resolves to: a link to a regular file is read, while a
// link to a FIFO is refused like the FIFO itself. Should the check come after a blocking open,
// this test would hang instead of failing. A device such as /dev/zero has no end, so reading it
// whole would not finish either.
TEST(PatchReader, OnlyARegularFileIsReadAsAPatch) {
  core::testing::TempDir dir;
  core::testing::write_bytes(dir / "real.patch", "varn-patch 1\n");
  // Opening a FIFO for a plain read would wait for a writer that never comes.
  ASSERT_EQ(::mkfifo((dir / "pipe.patch").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "real.patch", dir / "link.patch");
  std::filesystem::create_symlink(dir / "pipe.patch", dir / "link-to-pipe.patch");
  const struct {
    const char* name;
    std::string file;
    std::optional<std::string> error;  // none: read
  } cases[] = {
      {"a FIFO", "pipe.patch",
       "read pipe.patch: not a regular file — a patch is read from a file, not from a pipe, a "
       "socket or a device"},
      {"a link the user names, to a FIFO", "link-to-pipe.patch",
       "read link-to-pipe.patch: not a regular file — a patch is read from a file, not from a "
       "pipe, a socket or a device"},
      {"a device", "/dev/zero",
       "read /dev/zero: not a regular file — a patch is read from a file, not from a pipe, a "
       "socket or a device"},
      {"a directory", ".", "read .: Is a directory"},
      {"a link the user names, to a patch file", "link.patch", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A name starting with "/" is used as it stands and the others are placed in the temporary
    // directory. The name as typed is passed separately, so the refusals show it and not the
    // temporary path; "." becomes the directory itself.
    const std::filesystem::path file =
        c.file.starts_with('/') ? std::filesystem::path(c.file) : dir / c.file;
    const auto read = read_patch_file(file, c.file);
    if (!c.error) {
      ASSERT_TRUE(read.has_value()) << read.error().message;
      EXPECT_EQ(*read, "varn-patch 1\n");
      continue;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, *c.error);
  }
}

// The size limit is checked on both sides: one byte over is refused and the exact limit is
// accepted. The oversized file is made by writing one byte first, since resizing needs an existing
// file, and then extending it to 64 MiB plus one.
TEST(PatchReader, PatchFileIsBoundedBeforeItIsRead) {
  core::testing::TempDir dir;
  core::testing::write_bytes(dir / "ok.patch", "varn-patch 1\n");
  const auto ok = read_patch_file(dir / "ok.patch", "ok.patch");
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(*ok, "varn-patch 1\n");

  // Sparse, so the test writes nothing near that size.
  std::filesystem::resize_file(
      (core::testing::write_bytes(dir / "big.patch", "x"), dir / "big.patch"), kPatchFileLimit + 1);
  const auto big = read_patch_file(dir / "big.patch", "big.patch");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message,
            "big.patch is larger than the 64 MiB a patch file may hold — refused before reading "
            "it");
  // The file is now "x" followed by zero bytes. Zero is valid UTF-8 and reading does not look for
  // a marker line, so the size is the only thing under test. This call does read the full 64 MiB.
  std::filesystem::resize_file(dir / "big.patch", kPatchFileLimit);
  EXPECT_TRUE(read_patch_file(dir / "big.patch", "big.patch").has_value());

  const auto missing = read_patch_file(dir / "none.patch", "none.patch");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "read none.patch: No such file or directory");

  // The marker line takes 13 bytes with its line feed, so the bad byte sits at index 13 counted
  // from zero, the position the message must report.
  core::testing::write_bytes(dir / "bin.patch", "varn-patch 1\n\xff\n");
  const auto binary = read_patch_file(dir / "bin.patch", "bin.patch");
  ASSERT_FALSE(binary.has_value());
  EXPECT_EQ(binary.error().message,
            "read bin.patch: the file is not UTF-8 text (invalid utf-8 sequence of 1 bytes from "
            "index 13)");
}

}  // namespace
}  // namespace varn::work
