/*
 * Pins the exact text of the patch header. One test compares a full header as a whole, so row
 * order and spacing count; a second runs sparse or awkward changes through the writer and checks
 * chosen rows plus the ending; a third covers the message splitter alone. The helpers at the top
 * build ids from one repeated byte and pick a single row out of the finished text.
 */
#include "varn-cli/verbs/patch/patch_header.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn-codec/ids.hpp"

namespace varn::cli {
namespace {

// Works for every id type with a `bytes` array, so version, change and key ids come from one
// helper, and different fill bytes keep them apart in a failure message.
template <class Id>
Id header_test_id(std::uint8_t fill) {
  Id id;
  id.bytes.fill(fill);
  return id;
}

std::string header_test_hex(std::uint8_t fill) {
  return codec::hex_encode(header_test_id<codec::Oid>(fill).span());
}

// The header rows of the text keyed by their key (continuation lines left out).
std::string header_test_row(const std::string& text, const std::string& key) {
  // The separator is part of the prefix, so asking for "author" does not match the "author-key"
  // row; a continuation line begins with a blank and cannot match either.
  const std::string prefix = key + ": ";
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    if (line.starts_with(prefix)) return line.substr(prefix.size());
    // A last line without a line feed must end the loop here, because npos + 1 wraps to 0 and the
    // scan would start over for ever.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "<absent>";
}

// Only the version is set, so each test adds just the fields it is about and the others show their
// absent form.
ChangeHeader header_test_bare() {
  ChangeHeader h;
  h.version = header_test_id<codec::Oid>(0xab);
  return h;
}

TEST(PatchHeader, WholeHeaderOfAnOrdinaryChange) {
  ChangeHeader h = header_test_bare();
  h.change = header_test_id<codec::ChangeId>(0x01);
  h.parents = {header_test_id<codec::Oid>(0x22)};
  h.author_key = header_test_id<codec::PublicKey>(0xcd);
  h.author = "alice";
  h.authored_at = 1700000000;
  // Two paragraphs with CRLF endings: the blank line becomes a line holding one blank.
  h.description = "Fix: the parser\r\n\r\nIt skipped a token.\r\nTwice.\n";
  PatchFidelity f;
  // The writer prints the total and the counts separately without adding them up, so `omitted` has
  // to be set to 1 + 2 + 1 = 4 by hand.
  f.omitted_by_kind = {{"missing", 1}, {"sealed", 2}, {"binary", 1}};
  f.omitted = 4;
  f.unchanged = 1;
  f.lossy = {"crlf-normalized"};

  // Comparing the whole text also catches an extra row: with a single parent there must be no
  // merge-parents row between parent and omitted.
  EXPECT_EQ(write_patch_header(h, f, 2, 3),
            "varn-patch 1 " + header_test_hex(0xab) +
                "\n"
                "patch: 2/3\n"
                "change: " +
                std::string("klklklklklklklklklklklklklklklkl") +
                "\n"
                "version: " +
                header_test_hex(0xab) + "\nparent: " + header_test_hex(0x22) +
                "\n"
                "omitted: 4\n"
                "omitted-reasons: missing=1 sealed=2 binary=1\n"
                "unchanged: 1\n"
                "lossy: crlf-normalized\n"
                "author: alice\n"
                "author-key: " +
                codec::hex_encode(header_test_id<codec::PublicKey>(0xcd).span()) +
                "\n"
                "authored-at: 1700000000\n"
                "date: 2023-11-14 22:13:20 UTC\n"
                "subject: Fix: the parser\n"
                "message: Fix: the parser\n"
                " \n"
                " It skipped a token.\n"
                " Twice.\n"
                "\n");
  // The `---` line is put between the two parts unchanged; the "--" inside the diff part is left
  // alone.
  EXPECT_EQ(join_patch_text("head\n\n", "diff\n--\n"), "head\n\n---\ndiff\n--\n");
}

TEST(PatchHeader, RowsWithNothingToSay) {
  struct Case {
    std::string name;
    ChangeHeader header;
    std::vector<std::pair<std::string, std::string>> rows;  // key, value ("<absent>": no row)
    std::string tail;                                       // how the header ends
  };
  ChangeHeader root = header_test_bare();
  ChangeHeader merge = header_test_bare();
  // Ids 1, 2 and 3 show the split: 1 goes to the parent row, 2 and 3 to merge-parents in the same
  // order.
  merge.parents = {header_test_id<codec::Oid>(1), header_test_id<codec::Oid>(2),
                   header_test_id<codec::Oid>(3)};
  merge.description = "merge";
  ChangeHeader negative = header_test_bare();
  // A time before 1970 is still recorded as a number but has no date.
  negative.authored_at = -5;
  negative.author_key = header_test_id<codec::PublicKey>(7);  // a key whose name is empty
  ChangeHeader empty_first = header_test_bare();
  // With an empty first line the subject reads none, the message row is empty, and the body
  // follows as a continuation line.
  empty_first.description = "\nbody only";
  ChangeHeader hostile = header_test_bare();
  hostile.author_key = header_test_id<codec::PublicKey>(7);
  // The line feed would start a second version row if written raw; the name must come out quoted
  // on one row instead.
  hostile.author = "eve\nversion: 00";
  hostile.description = "ok\tthen\nversion: 11";
  ChangeHeader c1 = header_test_bare();
  // C2 9B is a control that would get an author name quoted, but message text does not go through
  // that check, so the bytes must come out unchanged.
  c1.description = "csi \xC2\x9B here";
  ChangeHeader none_word = header_test_bare();
  // One empty line is not an empty message: the row's value is empty here, where the root case has
  // the none word.
  none_word.description = "\n";

  const std::vector<Case> cases = {
      {"root",
       root,
       {{"change", "none"},
        {"parent", "none"},
        {"merge-parents", "<absent>"},
        {"author", "none"},
        {"author-key", "none"},
        {"authored-at", "none"},
        {"date", "—"},
        {"subject", "none"}},
       "message: none\n\n"},
      {"three parents",
       merge,
       {{"parent", header_test_hex(1)},
        {"merge-parents", header_test_hex(2) + " " + header_test_hex(3)}},
       "subject: merge\nmessage: merge\n\n"},
      {"negative time, nameless key",
       negative,
       {{"authored-at", "-5"}, {"date", "—"}, {"author", "none"}},
       "message: none\n\n"},
      {"empty first line",
       empty_first,
       {{"subject", "none"}},
       "subject: none\nmessage: \n body only\n\n"},
      {"one empty line", none_word, {{"subject", "none"}}, "message: \n\n"},
      // A received name cannot end its row and forge another; the message is folded instead, and
      // the subject, one line of it, stays as written.
      {"control characters",
       hostile,
       {{"author", "\"eve\\nversion: 00\""},
        {"subject", "ok\tthen"},
        {"version", header_test_hex(0xab)}},
       "message: ok\tthen\n version: 11\n\n"},
      {"C1 control", c1, {{"subject", "csi \xC2\x9B here"}}, "message: csi \xC2\x9B here\n\n"},
  };
  for (const Case& c : cases) {
    // A default fidelity has no omitted kinds and no lossy words, which is why both of those rows
    // must read none in each case below.
    const std::string text = write_patch_header(c.header, PatchFidelity{}, 1, 1);
    for (const auto& [key, value] : c.rows) {
      EXPECT_EQ(header_test_row(text, key), value) << c.name << ": " << key << "\n" << text;
    }
    // Checking the ending proves that the folded message is the last row and that exactly the
    // closing empty line follows it.
    EXPECT_TRUE(text.ends_with(c.tail)) << c.name << "\n" << text;
    EXPECT_EQ(header_test_row(text, "omitted-reasons"), "none") << c.name;
    EXPECT_EQ(header_test_row(text, "lossy"), "none") << c.name;
  }
}

// The splitter has to tell no line from one empty line, and to drop one carriage return per line
// feed: "a\r\r\nb" keeps the first and gives "a\r" and "b".
TEST(PatchHeader, MessageLines) {
  const struct {
    std::string message;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"\n", {""}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r", {"a\r"}},  // only a carriage return before a line feed is dropped
      {"a\r\r\nb", {"a\r", "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(patch_message_lines(c.message), c.lines) << c.message;
  }
}

}  // namespace
}  // namespace varn::cli
