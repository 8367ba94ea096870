/*
 * Checks which absent parents of a shallow history stay unexplained by the heads a host declares,
 * and the wording of the push refusals that report their count. The first test feeds one engine
 * and one boundary set to shallow_parents_unreached with different declared heads. The second
 * calls the text builders directly, with no engine.
 */
#include "varn-work/sync/push.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "varn-core/testing/fixtures.hpp"

namespace varn::work {
namespace {

using codec::Oid;
using core::testing::node;
using core::testing::oid;

// A shallow position: 2 and 5 name parents (1 and 4) this graph does not hold; 3 follows 2, and
// 6 follows 5.
core::Engine shallow_history() {
  core::Engine engine = core::engine_for_new_store("/r", "me");
  engine.insert_version(node(oid(2), {oid(1)}));
  engine.insert_version(node(oid(3), {oid(2)}));
  engine.insert_version(node(oid(5), {oid(4)}));
  engine.insert_version(node(oid(6), {oid(5)}));
  return engine;
}

TEST(PushShallow, TheBoundaryParentsNoDeclaredHeadReaches) {
  const core::Engine engine = shallow_history();
  const std::set<Oid> boundary = engine.graph_absent_parents();
  // Each row below expects a subset of this set, so a wrong boundary ends the test here instead of
  // failing row after row.
  ASSERT_EQ(boundary, (std::set<Oid>{oid(1), oid(4)}));
  struct Case {
    std::string name;
    std::vector<Oid> declared;
    std::vector<Oid> left;
  };
  // A declared head clears the boundary parents met by walking back from it: 3 leads to 2 and then
  // to 1, so only 4 is left. Declaring 5 clears 4 as its child 6 would. In the last row 1 clears
  // itself, while 9 matches nothing and leaves 4.
  const std::vector<Case> cases = {
      {"an empty host", {}, {oid(1), oid(4)}},
      {"one line's head", {oid(3)}, {oid(4)}},
      {"a version inside a line", {oid(5)}, {oid(1)}},
      {"both heads", {oid(3), oid(6)}, {}},
      // A head this graph does not know reaches only itself: it may be the missing parent.
      {"the missing parent itself", {oid(1), oid(9)}, {oid(4)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shallow_parents_unreached(engine, boundary, c.declared), c.left);
  }
}

TEST(PushShallow, TheRefusalsCountWhatIsMissing) {
  EXPECT_EQ(shallow_counted_text(1),
            "1 parent named by changes this position holds is not held here");
  EXPECT_EQ(shallow_counted_text(3),
            "3 parents named by changes this position holds are not held here");
  // The last argument picks the closing advice: true goes straight to deepening, false suggests a
  // pull first because the relay declares a head not held here.
  const std::string unreached = shallow_unreached_refusal(2, "relay", "http://h", true);
  EXPECT_TRUE(unreached.starts_with(
      "refusing to push from a shallow position: 2 parents named by changes this position holds "
      "are not held here and not reachable from any head the relay at http://h declares, so the "
      "relay cannot be shown to hold the history behind the cut.\n"))
      << unreached;
  EXPECT_TRUE(unreached.ends_with(
      "\nRun `varn fetch --deepen all` to complete this position, then push again. Nothing was "
      "sent."))
      << unreached;
  EXPECT_TRUE(shallow_unreached_refusal(1, "relay", "http://h", false)
                  .ends_with("\nThe relay declares a head this position does not hold, so it may "
                             "have moved on since this position was cloned: run `varn pull` from "
                             "it, then push again. If it still refuses, this history did not come "
                             "from that relay — `varn fetch --deepen all` completes this position "
                             "first. Nothing was sent."));
  // The fourth argument is quoted in parentheses as the reason the relay gave no answer.
  EXPECT_TRUE(shallow_unasked_refusal(1, "relay", "http://h", "could not reach it")
                  .starts_with("refusing to push from a shallow position: 1 parent named by "
                               "changes this position holds is not held here, and the relay at "
                               "http://h did not declare what it holds (could not reach it), so "));
}

}  // namespace
}  // namespace varn::work
