/*
 * Checks the two halves of blame's display apart from each other. The first test builds rows from
 * small version graphs and compares whole `BlameRow` values, so a field that changes unnoticed
 * fails it. The rendering tests fill a `BlameOutcome` by hand, without any graph, and compare the
 * exact bytes of each shape, which pins the machine formats.
 */
#include "varn-cli/verbs/blame/blame_rows.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "varn-cli/outcome.hpp"
#include "varn-codec/ids.hpp"
#include "varn-core/testing/version_graph.hpp"
#include "varn-work/position/author.hpp"
#include "varn-work/position/selectors.hpp"

namespace varn::cli {
namespace {

TEST(BuildBlameRows, LabelsEachOriginAndLooksUpChangeAndAuthor) {
  core::testing::VersionGraph g;
  const codec::Oid mine = g.version({}, "mine", g.tree({{"f", "a\n"}}));
  // The second graph supplies a version that has neither change id nor author key, so the
  // fallbacks in the row builder are reached.
  core::testing::VersionGraph anonymous(false);
  const codec::Oid bare = anonymous.version({}, "bare", anonymous.tree({{"f", "a\n"}}));
  const codec::ChangeId change = g.engine.graph_change_id(mine).value();
  AuthorNames names;
  // Ties the graph's own key to a name, so rows authored by `g.me` must come back as `alice`.
  names.identity_name = "alice";
  names.identity_key = g.me;

  // The texts differ from the file content in the graph on purpose of the comparison: a row's text
  // must come from this list, by line number, and not from the version.
  const std::vector<std::string> lines = {"one", "two", "three"};
  const std::vector<LineAttribution> attributions = {
      {BlameOrigin::kOrigin, mine}, {BlameOrigin::kBoundary, mine}, {BlameOrigin::kSealed, {}}};
  const std::vector<NumberedAttribution> numbered = number_blame_lines(attributions, 0, 3);
  const std::vector<BlameRow> rows = build_blame_rows(numbered, lines, g.engine, names);
  const std::string letters = short_change(change);
  EXPECT_EQ(rows[0], (BlameRow{1, "one", change, mine, g.me, "alice", letters, {}}));
  EXPECT_EQ(rows[1],
            (BlameRow{2, "two", change, mine, g.me, "alice", "^" + letters, {"boundary"}}));
  EXPECT_EQ(
      rows[2],
      (BlameRow{3, "three", std::nullopt, std::nullopt, std::nullopt, "", "<sealed>", {"sealed"}}));

  // A version with neither change id nor author: 8 hex digits of the version, no name.
  const std::vector<LineAttribution> displaced = {{BlameOrigin::kDisplaced, bare}};
  // The range covers one attribution while `lines` still holds three texts, so the row must take
  // the first of them.
  const std::vector<BlameRow> bare_rows =
      build_blame_rows(number_blame_lines(displaced, 0, 1), lines, anonymous.engine, names);
  EXPECT_EQ(bare_rows[0], (BlameRow{1,
                                    "one",
                                    std::nullopt,
                                    bare,
                                    std::nullopt,
                                    "",
                                    "~" + codec::hex_encode(std::span(bare.bytes).first(4)),
                                    {"displaced"}}));
}

// Fills every byte with `n`, so the hex form is easy to write out: 0x22 prints as 64 times the
// digit 2.
codec::Oid br_id(std::uint8_t n) {
  codec::Oid id;
  id.bytes.fill(n);
  return id;
}

TEST(RenderBlame, PrintsTheThreeShapes) {
  codec::ChangeId change;
  change.bytes.fill(0x01);
  codec::PublicKey key;
  key.bytes.fill(0xab);
  BlameOutcome outcome;
  outcome.path = "dir/f.txt";
  outcome.change = change;
  outcome.version = br_id(0x22);
  // The second row carries a tab and an escape character to show how each shape treats them, and
  // the third has a five-digit number and no ids, to show a widened column and the absent values.
  outcome.rows = {
      {1, "plain", change, br_id(0x22), key, "alice", "klklklkl", {}},
      {2,
       "a\ttab and an \x1b[31mescape",
       change,
       br_id(0x22),
       key,
       "alice",
       "^klklklkl",
       {"boundary"}},
      {12345, "", std::nullopt, std::nullopt, std::nullopt, "", "<sealed>", {"sealed"}},
  };
  // The tab stays and the escape character is replaced by the visible symbol U+241B, so the
  // sequence after it is plain text.
  EXPECT_EQ(render_blame(outcome, OutputMode::kHuman),
            "klklklkl alice             1) plain\n"
            "^klklklkl alice             2) a\ttab and an \u241b[31mescape\n"
            "<sealed>                12345) \n");

  // A change id has 16 bytes and so 32 hex digits, half the length of a version or a key.
  std::string change_hex;
  for (int i = 0; i < 16; ++i) change_hex += "01";
  const std::string v64(64, '2');
  const std::string k64 = [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "ab";
    return s;
  }();
  // Here the escape character passes through unchanged, and the tab inside the text adds no field
  // because the text is the last one.
  EXPECT_EQ(render_blame(outcome, OutputMode::kPorcelain),
            "B\tdir/f.txt\t" + change_hex + "\t" + v64 + "\t-\n" + "L\t1\t" + change_hex + "\t" +
                v64 + "\t" + k64 + "\t-\tplain\n" + "L\t2\t" + change_hex + "\t" + v64 + "\t" +
                k64 + "\tboundary\ta\ttab and an \x1b[31mescape\n" +
                "L\t12345\t-\t-\t-\tsealed\t\n");
  EXPECT_EQ(
      render_blame(outcome, OutputMode::kJson),
      "{\"contract\":14,\"path\":\"dir/f.txt\",\"change\":\"" + change_hex + "\",\"version\":\"" +
          v64 + "\",\"flags\":[],\"lines\":[" + "{\"line\":1,\"change\":\"" + change_hex +
          "\",\"version\":\"" + v64 + "\",\"author\":\"" + k64 +
          "\",\"name\":\"alice\",\"flags\":[],\"text\":\"plain\"}," + "{\"line\":2,\"change\":\"" +
          change_hex + "\",\"version\":\"" + v64 + "\",\"author\":\"" + k64 +
          "\",\"name\":\"alice\",\"flags\":[\"boundary\"],\"text\":\"a\\ttab and an "
          "\\u001b[31mescape\"}," +
          "{\"line\":12345,\"change\":null,\"version\":null,\"author\":null,\"name\":null,"
          "\"flags\":[\"sealed\"],\"text\":\"\"}]}\n");
}

// The ready text replaces the human rows only. The machine shapes ignore it and print the header
// with the `empty` flag and no lines, so a script never has to parse the sentence.
TEST(RenderBlame, ASealedOrEmptyFileHasItsTextAndAHeaderAlone) {
  BlameOutcome outcome;
  outcome.path = "f.txt";
  outcome.version = br_id(0x33);
  outcome.flags = {"empty"};
  outcome.human_text = "f.txt is empty at the blamed change\n";
  const std::string v64(64, '3');
  EXPECT_EQ(render_blame(outcome, OutputMode::kHuman), "f.txt is empty at the blamed change\n");
  EXPECT_EQ(render_blame(outcome, OutputMode::kPorcelain), "B\tf.txt\t-\t" + v64 + "\tempty\n");
  EXPECT_EQ(render_blame(outcome, OutputMode::kJson),
            "{\"contract\":14,\"path\":\"f.txt\",\"change\":null,\"version\":\"" + v64 +
                "\",\"flags\":[\"empty\"],\"lines\":[]}\n");
}

}  // namespace
}  // namespace varn::cli
