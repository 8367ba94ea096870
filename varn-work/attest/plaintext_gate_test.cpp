/*
 * Runs the gate on versions built in a sealed test repository and compares its refusals with the
 * expected text. One table covers trees that pass and trees that are refused; a separate test
 * covers an id the graph does not hold. narrower_refusal spells out the whole message, so a change
 * to the gate's wording has to be made here too.
 */
#include "varn-work/attest/plaintext_gate.hpp"

#include <gtest/gtest.h>

#include "varn-work/position/selectors.hpp"
#include "varn-work/testing/sealed_repo.hpp"

namespace varn::work {
namespace {

using codec::Visibility;

// counted brings its own noun, "1 path" or "2 paths", so the gate's plural is checked along with
// its number.
std::string narrower_refusal(const codec::Oid& subject, std::string_view counted,
                             std::string_view listed) {
  return "refusing to record text about " + short_version(subject) + ": it records " +
         std::string(counted) + " sealed narrower than Internal (" + std::string(listed) +
         "). Text on the attestation lane is PLAINTEXT — it carries no key and no grant list, and "
         "it travels to every holder of this change, including one holding no content key at "
         "all. So it may only be written where every recorded path is already readable to "
         "everyone who receives the change (ADR 0084). Write it on a change that is wholly "
         "Internal, or put the remark somewhere with a seal of its own.";
}

TEST(PlaintextGate, RefusesEveryPathSealedNarrowerThanInternal) {
  testing::SealedRepo repo;
  const codec::Oid open = repo.seal("open");
  const codec::Oid held = repo.seal("held", Visibility::restricted({"alice"}));
  // Being restricted to "public" still counts as narrower, because the gate asks only whether a
  // path is Internal.
  const codec::Oid published = repo.seal("pub", Visibility::restricted({"public"}));
  const codec::Oid later = repo.seal("later", Visibility::embargoed(4'000'000'000));
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, codec::Oid>> tree;
    std::string counted;  // empty: passes
    std::string listed;
  };
  // Some trees are given out of path order. z.txt stands before a/b.txt but is listed after it,
  // and p6 stands first yet is the one left to "1 more".
  const std::vector<Case> cases = {
      {"wholly internal", {{"a.txt", open}, {"d/b.txt", open}}, "", ""},
      {"empty tree", {}, "", ""},
      {"one restricted", {{"a.txt", open}, {"plan.txt", held}}, "1 path", "plan.txt"},
      {"published is a holder list", {{"site/index", published}}, "1 path", "site/index"},
      {"embargoed", {{"a.txt", open}, {"z/news", later}}, "1 path", "z/news"},
      {"two, in path order",
       {{"z.txt", held}, {"a/b.txt", later}, {"m.txt", open}},
       "2 paths",
       "a/b.txt, z.txt"},
      {"five named in full",
       {{"p1", held}, {"p2", held}, {"p3", held}, {"p4", held}, {"p5", held}},
       "5 paths",
       "p1, p2, p3, p4, p5"},
      {"six: the first five and one more",
       {{"p6", held}, {"p1", held}, {"p2", held}, {"p3", held}, {"p4", held}, {"p5", held}},
       "6 paths",
       "p1, p2, p3, p4, p5, and 1 more"},
      {"a control character in a path is caged",
       {{"bad\x1b[2Jname", held}},
       "1 path",
       "bad\xe2\x90\x9b[2Jname"},
  };
  for (const Case& c : cases) {
    const codec::Oid version = repo.version(c.tree, {}, {}, c.name);
    const auto gated = plaintext_gate(repo.handle, version);
    // An empty counted marks a tree that must pass. The tree without paths is one of these: it can
    // be read and holds nothing narrower.
    if (c.counted.empty()) {
      EXPECT_TRUE(gated.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(gated.has_value()) << c.name;
    EXPECT_EQ(gated.error().code, "error") << c.name;
    EXPECT_EQ(gated.error().message, narrower_refusal(version, c.counted, c.listed)) << c.name;
  }
}

TEST(PlaintextGate, AVersionTheGraphDoesNotHoldIsRefused) {
  testing::SealedRepo repo;
  codec::Oid unknown;
  // This fill gives the short form abababab that the message must begin with.
  unknown.bytes.fill(0xab);
  const auto gated = plaintext_gate(repo.handle, unknown);
  ASSERT_FALSE(gated.has_value());
  // Only the start and the end of the message are compared, so the reasoning in between can be
  // reworded without touching this test.
  EXPECT_TRUE(gated.error().message.starts_with(
      "refusing to record text about abababab: this position cannot read that change's recorded "
      "tree, so it cannot tell whether every path in it is Internal. An unreadable tree is a "
      "REFUSAL, not an empty one"))
      << gated.error().message;
  EXPECT_TRUE(gated.error().message.ends_with(
      "If this position is shallow, `varn fetch --deepen all` gives it the history to answer "
      "with."));
}

}  // namespace
}  // namespace varn::work
