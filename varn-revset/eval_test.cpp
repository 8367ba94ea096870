#include "varn-revset/eval.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "varn-codec/visibility.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/testing/fixtures.hpp"
#include "varn-revset/parser.hpp"

namespace varn::revset {
namespace {

using codec::Oid;
using codec::Visibility;
using core::testing::node;
using core::testing::oid;

constexpr std::uint64_t kBeforeReveal = 1000;
constexpr std::uint64_t kReveal = 5000;

codec::PublicKey key_filled(std::uint8_t fill) {
  codec::PublicKey key;
  key.bytes.fill(fill);
  return key;
}

// A small history with a fork and a merge, named by letters:
//
//   R - A - B - M - H        heads: H, D
//        \     /
//         C --+-- D
//
// Ids begin with the byte in the comment, so hex prefixes pick them. Authors: R, A and H by the
// key aa.., B and M by ab..; C and D have none. B and H are authored but unsigned (the `@` test).
// Manifests: every version but R and D holds a readable file; B also holds a file sealed for
// someone else, M one under embargo until kReveal.
struct ForkAndMerge {
  core::Engine engine = core::engine_for_new_store("/r", "me");
  std::map<Oid, std::string> names;
  Oid readme, sealed, embargoed;

  ForkAndMerge() {
    readme = *core::seal_and_store(engine, codec::as_bytes("hello"), Visibility::internal());
    sealed =
        *core::seal_and_store(engine, codec::as_bytes("bob's"), Visibility::restricted({"bob"}));
    embargoed =
        *core::seal_and_store(engine, codec::as_bytes("later"), Visibility::embargoed(kReveal));
    const auto aa = key_filled(0xaa);
    const auto ab = key_filled(0xab);
    add("R", oid(0x10), {}, "root", {}, aa, true);
    add("A", oid(0x20), {"R"}, "add parser", {{"readme", readme}}, aa, true);
    add("B", oid(0x30), {"A"}, "Fix lexer", {{"readme", readme}, {"secret", sealed}}, ab, false);
    add("C", oid(0x31), {"A"}, "fix typo", {{"readme", readme}}, std::nullopt, false);
    add("M", oid(0x40), {"B", "C"}, "merge", {{"later", embargoed}, {"readme", readme}}, ab, true);
    add("H", oid(0x5c), {"M"}, "tip\nbody", {{"readme", readme}}, aa, false);
    add("D", oid(0x6d), {"C"}, "side", {}, std::nullopt, false);
  }

  void add(const std::string& name, Oid id, std::vector<std::string> parents, std::string message,
           std::vector<std::pair<std::string, Oid>> entries, std::optional<codec::PublicKey> author,
           bool signed_) {
    std::vector<Oid> parent_ids;
    for (const std::string& p : parents) parent_ids.push_back(by_name(p));
    codec::ChangeNode n = node(id, parent_ids, std::move(message), std::move(entries));
    n.author_key = author;
    if (signed_) n.signature.emplace();
    engine.insert_version(std::move(n));
    names[id] = name;
  }

  Oid by_name(const std::string& name) const {
    for (const auto& [id, n] : names) {
      if (n == name) return id;
    }
    return {};
  }

  std::string answer(std::string_view text, std::uint64_t now = kBeforeReveal) const {
    auto expr = parse_revset(text);
    if (!expr) return "error: " + revset_error_display(expr.error());
    return spell(run_revset(*expr, engine, core::EngineContentReader(engine), now));
  }

  std::string spell(const std::vector<Oid>& ids) const {
    std::string out;
    for (const Oid& id : ids) {
      auto found = names.find(id);
      out += found != names.end() ? found->second : "?";
    }
    return out;
  }
};

TEST(RevsetEval, EachNodeOnAForkAndAMerge) {
  ForkAndMerge graph;
  ASSERT_EQ(graph.engine.graph_heads(), (std::vector<Oid>{oid(0x5c), oid(0x6d)}));
  struct Case {
    std::string text;
    std::string answer;  // the versions' names in topological order
  };
  const Case cases[] = {
      // The universe in topological order.
      {"all()", "RABCMHD"},
      {"~all()", ""},
      // Authored and unsigned.
      {"@", "BH"},
      {"HEAD", "HD"},
      {"HEAD~0", "HD"},
      {"HEAD~1", "CM"},
      // First parents only: from H through M to B; from D through C to A.
      {"HEAD~2", "AB"},
      {"HEAD~4", "R"},
      {"HEAD~5", ""},
      {"HEAD~4294967295", ""},
      // Prefixes match every version they begin, in either case.
      {"3", "BC"},
      {"31", "C"},
      {"5C", "H"},
      {"5c", "H"},
      {"4000000000000000000000000000000000000000000000000000000000000000", "M"},
      {"40000000000000000000000000000000000000000000000000000000000000000", ""},
      {"ff", ""},
      {"ancestors(40)", "RABCM"},
      {"ancestors(31)", "RAC"},
      {"ancestors(HEAD)", "RABCMHD"},
      {"descendants(31)", "CMHD"},
      {"descendants(30 | 6d)", "BMHD"},
      {"30..5c", "CMH"},
      {"5c..30", ""},
      {"30..30", ""},
      {"20..HEAD", "BCMHD"},
      {"20..", "BCMHD"},
      {"31..", "BMHD"},
      {"10..(31 | 30)", "ABC"},
      {"author(AA)", "RAH"},
      {"author(ab)", "BM"},
      {"author(a)", "RABMH"},
      {"author('')", "RABMH"},
      {"author(x)", ""},
      {"author(aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa)", "RAH"},
      {"author(aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa)", ""},
      {"description(Fix)", "B"},
      {"description(fix)", "C"},
      {"description(x)", "BC"},
      {"description('')", "RABCMHD"},
      {"description('p\nb')", "H"},
      {"description('tip body')", ""},
      // Union keeps the universe order whatever the order written.
      {"6d | 10", "RD"},
      {"31 & descendants(20)", "C"},
      {"all() ~ 3", "RAMHD"},
      {"~3", "RAMHD"},
      {"~ancestors(30)", "CMHD"},
      {"~~3", "BC"},
      {"(@ | HEAD) & author(a)", "BH"},
      // The embargo has not passed, and B holds content sealed for someone else.
      {"visible()", "RACHD"},
      {"all() ~ visible()", "BM"},
      {"visible() & visible()", "RACHD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(graph.answer(c.text), c.answer) << c.text;
  }
}

TEST(RevsetEval, VisibleFollowsTheReadersKeysAndTime) {
  ForkAndMerge graph;
  // Due at kReveal but not released: the key is still in escrow.
  EXPECT_EQ(graph.answer("visible()", kReveal), "RACHD");
  core::flush_escrow(graph.engine, kReveal);
  EXPECT_EQ(graph.answer("visible()", kReveal), "RACMHD");
  // The key is held, but the embargo is judged at the evaluation's time.
  EXPECT_EQ(graph.answer("visible()", kBeforeReveal), "RACHD");
  // An entry whose object the store lacks is not visible either.
  graph.add("E", oid(0x70), {"D"}, "gone", {{"x", oid(0xee)}}, std::nullopt, false);
  EXPECT_EQ(graph.answer("visible() & descendants(6d)", kReveal), "D");
}

TEST(RevsetEval, LoneHeadNodes) {
  ForkAndMerge graph;
  const core::EngineContentReader reader(graph.engine);
  EXPECT_EQ(graph.spell(run_revset(RevsetExpr::head(), graph.engine, reader, 0)), "HD");
  EXPECT_EQ(graph.spell(run_revset(RevsetExpr::head_steps(3), graph.engine, reader, 0)), "RA");
}

// A shallow history: X and Y name a parent P that the graph does not hold. P is reached by walks
// and reaches its children, but is never part of an answer.
TEST(RevsetEval, ParentsTheGraphDoesNotHold) {
  const Oid p = oid(0x99);
  core::ChangeGraph g;
  g.nodes.emplace(oid(0x10), node(oid(0x10), {p}, "x"));
  g.nodes.emplace(oid(0x20), node(oid(0x20), {p}, "y"));
  g.nodes.emplace(oid(0x30), node(oid(0x30), {oid(0x10)}, "z"));
  // A recorded head the graph does not hold is dropped from HEAD.
  g.heads = {oid(0x20), oid(0x30), oid(0xaa)};
  core::Engine engine = core::engine_for_new_store("/r", "me");
  engine.replace_graph(std::move(g));
  const core::EngineContentReader reader(engine);
  auto answer = [&](std::string_view text) {
    std::string out;
    for (const Oid& id : run_revset(*parse_revset(text), engine, reader, 0)) {
      out += id == oid(0x10) ? "X" : id == oid(0x20) ? "Y" : id == oid(0x30) ? "Z" : "?";
    }
    return out;
  };
  EXPECT_EQ(answer("all()"), "XYZ");
  EXPECT_EQ(answer("HEAD"), "YZ");
  EXPECT_EQ(answer("ancestors(10)"), "X");
  EXPECT_EQ(answer("descendants(ancestors(10))"), "XYZ");
  EXPECT_EQ(answer("descendants(ancestors(10) ~ 10)"), "XYZ");
  // From Y the first step lands on P: it counts for walks from it, not in the answer.
  EXPECT_EQ(answer("HEAD~1"), "X");
  EXPECT_EQ(answer("descendants(HEAD~1)"), "XYZ");
  EXPECT_EQ(answer("HEAD~2"), "");
  EXPECT_EQ(answer("~ancestors(30)"), "Y");
  EXPECT_EQ(answer("99"), "");
  EXPECT_EQ(answer("aa"), "");
}

TEST(RevsetEval, DeepNestingEvaluatesWithoutRecursion) {
  ForkAndMerge graph;
  constexpr std::size_t kDepth = 100000;
  const std::string close(kDepth, ')');
  std::string calls;
  std::string unions;
  for (std::size_t i = 0; i < kDepth; ++i) {
    calls += "ancestors(";
    unions += "@|(";
  }
  EXPECT_EQ(graph.answer(std::string(kDepth, '(') + "31" + close), "C");
  EXPECT_EQ(graph.answer(std::string(kDepth, '~') + "31"), "C");
  EXPECT_EQ(graph.answer(std::string(kDepth + 1, '~') + "31"), "RABMHD");
  EXPECT_EQ(graph.answer(calls + "31" + close), "RAC");
  EXPECT_EQ(graph.answer(unions + "31" + close), "BCH");
  std::string differences = "all()";
  for (std::size_t i = 0; i < kDepth; ++i) differences += "~10";
  EXPECT_EQ(graph.answer(differences), "ABCMHD");
}

TEST(RevsetEvalDeathTest, AWithheldGraphStopsTheProgram) {
  ForkAndMerge graph;
  graph.engine.set_graph_withheld(true);
  EXPECT_DEATH(graph.answer("all()"), "without `graph`");
}

TEST(RevsetEvalDeathTest, VisibleWithWithheldObjectsStopsTheProgram) {
  ForkAndMerge graph;
  graph.engine.objects().set_withheld(true);
  EXPECT_EQ(graph.answer("all()"), "RABCMHD");
  EXPECT_DEATH(graph.answer("visible()"), "without `objects`");
}

}  // namespace
}  // namespace varn::revset
