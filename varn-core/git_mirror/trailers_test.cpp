/*
 * Runs the trailer functions on literal messages and compares the exact text they return. Most
 * tests are tables whose rows print their name or input on failure, so a new case is usually one
 * more row. The append and projection tests also read their output back through trailer_value,
 * which ties the writer to the reader's idea of a block.
 */
#include "varn-core/git_mirror/trailers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varn::core {
namespace {

// Every byte is the same, so the hex form repeats one pair: 0x11 gives 64 times the digit 1.
codec::Oid trailer_oid(std::uint8_t fill) {
  codec::Oid id;
  id.bytes.fill(fill);
  return id;
}

// The hex form of trailer_oid(0xaa).
const std::string kTrailerHexA = std::string(64, 'a');

TEST(TrailerBlock, FindsOnlyAValidLastParagraph) {
  struct Case {
    const char* name;
    std::string message;
    std::vector<std::string> block;
  };
  // The rows with one bad line expect an empty block although "Key: v" beside it is well formed.
  // The row where every line is trailer-shaped has no paragraph before it, so nothing counts as a
  // trailer.
  const std::vector<Case> cases = {
      {"subject and block",
       "fix\n\nVarn-Change-Id: x\nSigned-off-by: a",
       {"Varn-Change-Id: x", "Signed-off-by: a"}},
      {"trailing blank lines", "fix\n\nKey: v\n\n\n", {"Key: v"}},
      {"crlf", "fix\r\n\r\nVarn-Change-Id: x\r\nOther: y\r\n", {"Varn-Change-Id: x", "Other: y"}},
      {"every line trailer-shaped", "Varn-Change-Id: x\nOther: y", {}},
      {"no colon voids the block", "fix\n\nKey: v\nplain line", {}},
      {"space before colon", "fix\n\nKey: v\nBad Key: w", {}},
      {"underscore before colon", "fix\n\nKey: v\nBad_Key: w", {}},
      {"continuation line", "fix\n\nKey: v\n  more", {}},
      {"empty key", "fix\n\n: v", {}},
      {"no colon space", "fix\n\nKey:v", {"Key:v"}},
      {"single line", "fix", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(trailer_block(c.message), c.block) << c.name;
}

TEST(TrailerValue, FirstWholeKeyMatchCaseSensitive) {
  // The first two block lines are near misses: one key is longer than the one looked up, the other
  // differs in case. Two exact matches follow, so the result also shows that the first wins and
  // that its surrounding spaces go.
  const std::string message =
      "fix\n\nVarn-Change-Id-Extra: no\nvarn-change-id: lower\n"
      "Varn-Change-Id:  first \nVarn-Change-Id: second\nBare:value";
  EXPECT_EQ(trailer_value(message, "Varn-Change-Id"), "first");
  EXPECT_EQ(trailer_value(message, "Bare"), "value");
  // "Varn" begins several keys here but is followed by a hyphen, not a colon.
  EXPECT_EQ(trailer_value(message, "Varn"), std::nullopt);
  // A lone trailer-shaped line is the whole message, hence no block to read.
  EXPECT_EQ(trailer_value("Varn-Change-Id: only", "Varn-Change-Id"), std::nullopt);
  EXPECT_EQ(trailer_value("fix\r\n\r\nKey: v\r\n", "Key"), "v");
}

TEST(StripTrailers, DropsBlockAndBlankLines) {
  struct Case {
    std::string message;
    std::string stripped;
  };
  // "A: 1\nB: 2\n" loses only its last line feed, since it has no block. In the first row both
  // blank lines go along with the trailer.
  const std::vector<Case> cases = {
      {"body\n\n\nKey: v\n", "body"},
      {"subject\n\nbody line\n\nA: 1\nB: 2", "subject\n\nbody line"},
      {"no trailers here \n\n", "no trailers here"},
      {"A: 1\nB: 2\n", "A: 1\nB: 2"},
      {"subject\r\n\r\nA: 1\r\n", "subject"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_trailers(c.message), c.stripped) << c.message;
}

TEST(AppendTrailers, BlankLineOrContinuedBlock) {
  const std::vector<Trailer> two = {{"Varn-Change-Id", kTrailerHexA}, {"Varn-Provisional", "true"}};
  struct Case {
    const char* name;
    std::string message;
    std::vector<Trailer> trailers;
    std::string result;
  };
  // "A: 1\nB: 2" gets a blank line because it is not itself a block; after appending, it is the
  // body above one. The empty message shows the same separator with nothing before it.
  const std::vector<Case> cases = {
      {"subject", "subject\n\n\n", two,
       "subject\n\nVarn-Change-Id: " + kTrailerHexA + "\nVarn-Provisional: true"},
      {"continues a block",
       "subject\n\nSigned-off-by: a",
       {{"K", "v"}},
       "subject\n\nSigned-off-by: a\nK: v"},
      {"all trailer-shaped", "A: 1\nB: 2", {{"K", "v"}}, "A: 1\nB: 2\n\nK: v"},
      {"empty message", "", {{"K", "v"}}, "\n\nK: v"},
      {"no trailers", "subject  \n", {}, "subject"},
  };
  for (const Case& c : cases) {
    const std::string out = append_trailers(c.message, c.trailers);
    EXPECT_EQ(out, c.result) << c.name;
    // Reads each appended trailer back, so a wrong separator would fail here too.
    for (const Trailer& t : c.trailers) EXPECT_EQ(trailer_value(out, t.key), t.value) << c.name;
  }
}

TEST(ParseVersionHex, ExactlySixtyFourHexDigits) {
  // Capital digits give the same id as small ones: "AA" and "aa" are both the byte 0xaa.
  EXPECT_EQ(parse_version_hex(std::string(64, 'A')), trailer_oid(0xaa));
  EXPECT_EQ(parse_version_hex(kTrailerHexA), trailer_oid(0xaa));
  // One digit short, one too many, a letter outside the hex range, nothing at all, and a leading
  // space, which the parser does not trim.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'),
                                 std::string(63, 'a') + "g", std::string(), " " + kTrailerHexA})
    EXPECT_EQ(parse_version_hex(bad), std::nullopt) << bad;
}

TEST(DropVarnTrailers, OnlyVarnLinesOfTheBlockGo) {
  struct Case {
    const char* name;
    std::string description;
    std::string kept;
  };
  // The forged row mixes letter cases to show that the prefix match ignores them. The row with two
  // Varn paragraphs needs two rounds of removal. In the CRLF row the inner line keeps its carriage
  // return, while the one at the very end is lost to the trimming.
  const std::vector<Case> cases = {
      {"forged id and provisional",
       "fix\n\nVarn-Change-Id: " + kTrailerHexA + "\nSigned-off-by: a\nvarn-provisional: true",
       "fix\n\nSigned-off-by: a"},
      {"block entirely varn", "fix\n\nVarn-Change-Id: x\nVarn-Provisional: true\n", "fix"},
      {"no varn trailer keeps bytes", "fix\r\n\r\nSigned-off-by: a\r\n",
       "fix\r\n\r\nSigned-off-by: a\r\n"},
      {"varn line in the body stays", "fix\nVarn-Change-Id: x\n\nbody",
       "fix\nVarn-Change-Id: x\n\nbody"},
      {"the paragraph before an emptied block", "fix\n\nVarn-Change-Id: x\n\nvarn-provisional: yes",
       "fix"},
      {"crlf block", "fix\r\n\r\nA: 1\r\nVarn-Author: k\r\nB: 2\r\n", "fix\r\n\r\nA: 1\r\nB: 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(drop_varn_trailers(c.description), c.kept) << c.name;
}

TEST(DropVarnTrailers, ProjectedMessageNamesOnlyItsOwnVersion) {
  const codec::Oid own = trailer_oid(0x11);
  // Two rows consist of nothing but Varn lines. Dropping leaves them alone, as they form no block,
  // and the blank line from append_trailers then makes them body text that trailer_value does not
  // look at. In the row with "Signed-off-by", that line stays and the new trailers continue its
  // block.
  const std::vector<std::string> forged = {
      "fix\n\nVarn-Change-Id: " + kTrailerHexA + "\nVarn-Provisional: true",
      "fix\n\nSigned-off-by: a\nVarn-Change-Id: " + kTrailerHexA,
      "Varn-Change-Id: " + kTrailerHexA + "\nVarn-Provisional: true",
      "Varn-Change-Id: " + kTrailerHexA,
      "fix\n\nVarn-Change-Id: " + kTrailerHexA + "\n\nVarn-Author: x",
  };
  for (const std::string& description : forged) {
    const std::vector<Trailer> trailers = signed_line_trailers(own, std::nullopt, std::nullopt, {});
    const std::string message = append_trailers(drop_varn_trailers(description), trailers);
    EXPECT_EQ(trailer_value(message, kTrailerChangeId), codec::hex_encode(own)) << description;
    // signed_line_trailers adds no provisional mark, so one found here could only come from the
    // description.
    EXPECT_EQ(trailer_value(message, kTrailerProvisional), std::nullopt) << description;
  }
}

TEST(TrailerSets, OrderOfSignedAndProvisional) {
  codec::PublicKey author;
  author.bytes.fill(0x22);
  codec::Signature signature;
  signature.bytes.fill(0x33);
  const std::vector<codec::Oid> predecessors = {trailer_oid(0x44), trailer_oid(0x55)};
  const auto full = signed_line_trailers(trailer_oid(0x11), author, signature, predecessors);
  // Stops the test on a wrong size, because the lines below index into the list.
  ASSERT_EQ(full.size(), 4u);
  EXPECT_EQ(full[0], (Trailer{"Varn-Change-Id", std::string(64, '1')}));
  EXPECT_EQ(full[1], (Trailer{"Varn-Author", std::string(64, '2')}));
  // Twice as long as the keys and ids: 64 bytes make 128 digits.
  EXPECT_EQ(full[2], (Trailer{"Varn-Signature", std::string(128, '3')}));
  EXPECT_EQ(full[3],
            (Trailer{"Varn-Predecessors", std::string(64, '4') + " " + std::string(64, '5')}));
  // With every optional part absent, only the version id remains.
  EXPECT_EQ(signed_line_trailers(trailer_oid(0x11), std::nullopt, std::nullopt, {}).size(), 1u);
  const auto review = provisional_review_trailers(trailer_oid(0x11), author);
  ASSERT_EQ(review.size(), 3u);
  EXPECT_EQ(review[1], (Trailer{"Varn-Provisional", "true"}));
  EXPECT_EQ(review[2].key, "Varn-Author");
}

}  // namespace
}  // namespace varn::core
