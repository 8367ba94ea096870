/*
 * Pins the exact text and the status decisions of the report functions, using hand-built ids and
 * no repository. Most tests loop over a table of inputs with the expected result beside each one,
 * and whole lines are compared so that a change in padding, wording or line breaks shows up. The
 * two shared version ids serve as the left and right side throughout, which lets the parent lists
 * in the base-warning table refer to them directly.
 */
#include "varn-work/range_diff/report.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varn::work::range_diff {
namespace {

// Only the four leading bytes vary because the short form shows eight hex digits. The 0xee filler
// would become visible in the expected rows if more bytes were printed.
codec::Oid report_version(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  codec::Oid oid;
  oid.bytes.fill(0xee);
  oid[0] = a;
  oid[1] = b;
  oid[2] = c;
  oid[3] = d;
  return oid;
}

// In the expected text each half-byte becomes a letter counted from k, so 0 is k and 4 is o: bytes
// 01 02 03 04 read kl km kn ko. The 0xff filler would add z letters if the short form grew longer.
codec::ChangeId report_change() {
  codec::ChangeId id;
  id.bytes.fill(0xff);
  id[0] = 0x01;
  id[1] = 0x02;
  id[2] = 0x03;
  id[3] = 0x04;
  return id;  // "klkmknko"
}

const codec::Oid kLeft = report_version(0x0a, 0x0b, 0x0c, 0x0d);
const codec::Oid kRight = report_version(0x01, 0x02, 0x03, 0x04);

// Widths count characters, so the arrows and dashes (three bytes each) pad like any letter; a
// text longer than its column is never cut.
TEST(RangeRows, ColumnsArePaddedInCharacters) {
  // "3→2" is three characters and gets four spaces of padding plus the separator. "1234→5678" is
  // nine characters, two over its column, so it stays whole and everything after it moves two
  // places right. The unpaired rows show that a lone version still reserves the full versions
  // column.
  const struct {
    std::string row, expected;
  } cases[] = {
      {render_range_row({3, 2, report_change(), kLeft, kRight}, PairStatus::kSameVersion, "fix"),
       "  3→2     same version  klkmknko  0a0b0c0d → 01020304    fix\n"},
      {render_range_row({12, 10, report_change(), kLeft, kRight}, PairStatus::kDiffers, "fix"),
       "  12→10   differs       klkmknko  0a0b0c0d → 01020304    fix\n"},
      {render_range_row({1234, 5678, report_change(), kLeft, kRight}, PairStatus::kMessageOnly,
                        "fix"),
       "  1234→5678 message only  klkmknko  0a0b0c0d → 01020304    fix\n"},
      {render_unpaired_row(SeriesSide::kLeft, 4, kLeft, "dropped"),
       "  4→—     left only     —         0a0b0c0d               dropped\n"},
      {render_unpaired_row(SeriesSide::kRight, 1, kRight, "added"),
       "  —→1     right only    —         01020304               added\n"},
      // A subject is recorded text, possibly a peer's: it cannot reach the terminal raw.
      {render_unpaired_row(SeriesSide::kRight, 1, kRight, "evil\x1b[2J\x7f"),
       "  —→1     right only    —         01020304               evil␛[2J␡\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.row, c.expected);
}

TEST(RangeRows, StatusOfTwoDifferentVersions) {
  // The rows with a zero count reach the subject comparison, including one where a side has no
  // subject at all. The others have equal or different subjects, yet the delta alone decides them.
  const struct {
    std::size_t rows, unreadable;
    const char *left_subject, *right_subject;
    PairStatus expected;
  } cases[] = {
      // Nothing moved: only the first line of the description tells the two apart.
      {0, 0, "fix parser", "fix parser", PairStatus::kSameContent},
      {0, 0, "fix parser", "Fix the parser", PairStatus::kMessageOnly},
      {0, 0, "", "fix parser", PairStatus::kMessageOnly},
      {2, 2, "a", "a", PairStatus::kNotReadable},
      {2, 1, "a", "a", PairStatus::kDiffers},
      {1, 0, "a", "b", PairStatus::kDiffers},
  };
  for (const auto& c : cases) {
    // The inputs are streamed into the message because the loop sets no trace, and a failure would
    // otherwise not tell which case it came from.
    EXPECT_EQ(pair_status_of_delta(c.rows, c.unreadable, c.left_subject, c.right_subject),
              c.expected)
        << c.rows << " " << c.unreadable << " " << c.left_subject << "/" << c.right_subject;
  }
}

TEST(RangeRows, SubjectIsTheFirstLineOfTheDescription) {
  // A missing description and one that starts with a newline both give an empty subject; the
  // search does not move on to the next line with text. With CRLF line ends the carriage return is
  // not part of the subject.
  const struct {
    std::optional<std::string> description;
    const char* subject;
  } cases[] = {
      {std::nullopt, ""},
      {"one line", "one line"},
      {"subject\nbody\n", "subject"},
      {"subject\r\n\r\nbody", "subject"},
      {"\nbody", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summarize_version(c.description, {}).subject, c.subject);
  }
}

TEST(RangeRows, BaseWarningOnlyWhenNeitherSitsOnTheOther) {
  // Repeated digits make the short forms 11111111 and 22222222 easy to spot in the message, and
  // neither base equals kLeft or kRight, so they cannot trigger the exemption for a version
  // standing on the other.
  const codec::Oid base_one = report_version(0x11, 0x11, 0x11, 0x11);
  const codec::Oid base_two = report_version(0x22, 0x22, 0x22, 0x22);
  const std::string moved =
      "      ⚠ the two versions sit on different bases (11111111 vs 22222222), so what follows "
      "is the base move as well as the rework — `varn diff` between those two bases is the base "
      "move on its own\n";
  // A side without parents differs from a side with one, so the last case warns and prints a dash
  // for the missing base, while two empty lists are equal and stay silent.
  const struct {
    std::vector<codec::Oid> left_parents, right_parents;
    std::optional<std::string> expected;
  } cases[] = {
      {{base_one}, {base_one}, std::nullopt},
      {{}, {}, std::nullopt},
      {{base_one}, {kLeft}, std::nullopt},            // the right version sits on the left one
      {{kRight}, {base_two}, std::nullopt},           // the left version sits on the right one
      {{base_one}, {base_two, kLeft}, std::nullopt},  // a merge taking the left version in
      {{base_one}, {base_two}, moved},
      // The same parents in another order are another base.
      {{base_one, base_two},
       {base_two, base_one},
       "      ⚠ the two versions sit on different bases (11111111 vs 22222222), so what follows "
       "is the base move as well as the rework — `varn diff` between those two bases is the "
       "base move on its own\n"},
      {{base_one},
       {},
       "      ⚠ the two versions sit on different bases (11111111 vs —), so what follows is the "
       "base move as well as the rework — `varn diff` between those two bases is the base move "
       "on its own\n"},
  };
  for (const auto& c : cases) {
    // The compared versions are fixed, so only the parent lists decide each outcome.
    EXPECT_EQ(base_warning(kLeft, c.left_parents, kRight, c.right_parents), c.expected);
  }
}

TEST(RangeRows, UnpairedWarnings) {
  EXPECT_EQ(unpaired_warning(UnpairedReason::kNone), std::nullopt);
  // An optional compared with plain text is equal only if it holds that text, so an absent warning
  // fails the check without being dereferenced.
  EXPECT_EQ(unpaired_warning(UnpairedReason::kNoChangeId),
            "      ⚠ it records no durable change id (a legacy or git-bridge-ingested change, ADR "
            "0028/0029), so nothing can pair with it — not even the same work on the other "
            "side\n");
  EXPECT_EQ(unpaired_warning(UnpairedReason::kDivergentSurplus),
            "      ⚠ the handle is on both sides, but this side records more versions of it than "
            "the other — a divergent change, whose versions pair in order\n");
}

TEST(RangeReport, HeaderCountsAndSkippedNote) {
  EXPECT_EQ(report_header("ancestors(HEAD)", 2, "HEAD", 1),
            "left  ancestors(HEAD) — 2 changes\nright HEAD — 1 change\n");
  // Zero takes the plural like three does; only a count of one drops the "s".
  EXPECT_EQ(report_header("@", 0, "(abcd1234)", 3),
            "left  @ — 0 changes\nright (abcd1234) — 3 changes\n");
  EXPECT_EQ(count_line(1, 0, 2), "1 paired, 0 on the left only, 2 on the right only\n\n");

  // range_diff adds this note to every report, so no skipped pairs must mean no text at all.
  EXPECT_EQ(skipped_note({}), "");
  EXPECT_EQ(skipped_note({"klkmknko"}),
            "\n1 pair skipped — every path that moved in it is sealed, embargoed or burned for "
            "this identity, so there is nothing to compare: klkmknko\n");
  // A second id changes the noun, the pronoun "it" to "them", and brings in the comma separator.
  EXPECT_EQ(skipped_note({"klkmknko", "zzzzzzzz"}),
            "\n2 pairs skipped — every path that moved in them is sealed, embargoed or burned for "
            "this identity, so there is nothing to compare: klkmknko, zzzzzzzz\n");
}

}  // namespace
}  // namespace varn::work::range_diff
