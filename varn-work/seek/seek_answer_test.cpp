/*
 * Checks three text rules of seek with tables of cases: clipping hit lines to a byte budget,
 * splitting user@host:path spellings, and listing the heads of a remote that has several. The
 * expected values are written as raw bytes where characters take more than one, so that the cut
 * positions can be counted.
 */
#include "varn-work/seek/seek_answer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "varn-work/seek/seek_heads.hpp"
#include "varn-work/seek/seek_scp.hpp"

namespace varn::work {
namespace {

TEST(SeekClipHit, CutsAtACharacterBoundaryWithinTheBudget) {
  // "naïve text" is 11 bytes with "ï" at offsets 2 and 3. Budget 4 therefore keeps it, budget 3
  // drops it whole, and budget 11 clips nothing. The largest 64-bit budget checks that the
  // comparison with the text's size does not overflow.
  const struct {
    std::string text;
    std::optional<std::uint64_t> budget;
    std::string kept;
    bool clipped;
  } cases[] = {
      {"na\xc3\xafve text", std::nullopt, "na\xc3\xafve text", false},
      {"na\xc3\xafve text", 4, "na\xc3\xaf", true},
      {"na\xc3\xafve text", 3, "na", true},
      {"na\xc3\xafve text", 11, "na\xc3\xafve text", false},  // exactly the budget
      {"na\xc3\xafve text", 10, "na\xc3\xafve tex", true},
      {"abcd", 4, "abcd", false},
      {"abc\xc3\xa9z", 4, "abc", true},  // the fourth character takes bytes 4 and 5
      {"\xe2\x82\xacuro", 1, "", true},  // no character starts before the budget
      {"\xe2\x82\xacuro", 3, "\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80!", 2, "", true},
      {"", 1, "", false},
      {"a line longer than the budget", 6, "a line", true},
      {"a line longer than the budget", 18446744073709551615ULL, "a line longer than the budget",
       false},
  };
  for (const auto& c : cases) {
    const SeekHit hit = clip_hit(7, c.text, c.budget);
    EXPECT_EQ(hit.line, 7u);
    EXPECT_EQ(hit.text, c.kept) << c.text << " / " << c.budget.value_or(0);
    EXPECT_EQ(hit.clipped, c.clipped) << c.text << " / " << c.budget.value_or(0);
  }

  // The budget applies to each line separately: "short" is exactly 5 bytes and stays unclipped,
  // while "much longer" keeps "much " with its trailing space.
  const std::vector<NumberedLine> lines = {{2, "short"}, {5, "much longer"}};
  EXPECT_EQ(clip_hits(lines, 5), (std::vector<SeekHit>{{2, "short", false}, {5, "much ", true}}));
  EXPECT_EQ(clip_hits(lines, std::nullopt),
            (std::vector<SeekHit>{{2, "short", false}, {5, "much longer", false}}));
}

TEST(SeekScpLike, UserAtHostColonPathAndNothingElse) {
  // The host starts after the last "@" before the colon, and the path is everything after the
  // first colon, so "u@h:p:q" gives "p:q". Empty users, hosts and paths are accepted. A missing
  // "@", or a slash or backslash before the colon, means there is no split.
  const struct {
    std::string_view text;
    std::optional<ScpLike> split;
  } cases[] = {
      {"git@host.example:team/proj.git", ScpLike{"host.example", "team/proj.git"}},
      {"a@b@c:x", ScpLike{"c", "x"}},
      {"u@h:p:q", ScpLike{"h", "p:q"}},
      {"u@h:", ScpLike{"h", ""}},
      {"u@:path", ScpLike{"", "path"}},
      {"@h:path", ScpLike{"h", "path"}},
      {"host:path", std::nullopt},
      {":x", std::nullopt},
      {"", std::nullopt},
      {"u@host", std::nullopt},
      {"a/b@c:d", std::nullopt},
      {"a\\b@c:d", std::nullopt},
      {"https://u@h/x", std::nullopt},
      {"C:\\x", std::nullopt},
      {"./u@h:x", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_scp_like(c.text), c.split) << c.text;
  }
}

codec::Oid head_id(std::uint8_t first, std::uint8_t second) {
  codec::Oid id;
  id[0] = first;
  id[1] = second;
  // The last byte lies beyond the 12 hex digits of a listed id, so it must not show up in the
  // expected lines.
  id[31] = 0xff;
  return id;
}

TEST(SeekMultiHead, ListsHeadsByIdWithTheFirstLineOfEachDescription) {
  const std::vector<SeekHead> heads = {
      {head_id(0x2e, 0x49), "seal\r\nthe body"},
      {head_id(0x0f, 0x9b), "fork B\nmore"},
      {head_id(0x0f, 0x0a), ""},
      {head_id(0xa0, 0x00), "ends in CR\r"},
      {head_id(0x10, 0x00), "steer \x1b[2J here"},
  };
  // The two ids starting with 0f are ordered by their second byte. "\r\n" ends a first line
  // without a trace, but a lone "\r" stays part of it and appears as a visible symbol, as the
  // escape character does. An empty description leaves just the id and its two spaces.
  const std::string lines =
      "  0f0a00000000  \n"
      "  0f9b00000000  fork B\n"
      "  100000000000  steer \xe2\x90\x9b[2J here\n"
      "  2e4900000000  seal\n"
      "  a00000000000  ends in CR\xe2\x90\x8d";
  EXPECT_EQ(multi_head_lines(heads), lines);

  const CliError refused = multi_head_error("origin", heads);
  EXPECT_EQ(refused.code, "multi_head");
  EXPECT_EQ(refused.message,
            "origin holds 5 heads and this cache pins none; name one with --at <id>:\n" + lines);
  EXPECT_EQ(multi_head_lines({}), "");
}

}  // namespace
}  // namespace varn::work
