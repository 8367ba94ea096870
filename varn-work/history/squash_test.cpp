/*
 * Checks two pieces of history work: the walk along first parents, and the folding of a working
 * change into the version below it. The chain tests build small graphs by hand, call
 * first_parent_chain from a chosen start and compare the links one by one, parents included. The
 * squash test records and edits a history, gets two refusals and then folds with a real message on
 * the same handle, so it also shows that a refusal leaves the change there to be folded.
 */
#include "varn-work/history/squash.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-work/policy/allowances.hpp"
#include "varn-work/recording/refit_refusal.hpp"
#include "varn-work/testing/history_graph.hpp"
#include "varn-work/testing/signed_history.hpp"

namespace varn::work {
namespace {

using codec::Oid;
using testing::vid;

struct SquashChainWant {
  Oid version;
  std::vector<Oid> parents;
};

void squash_expect_chain(const std::vector<SquashChainLink>& chain,
                         const std::vector<SquashChainWant>& want) {
  // The sizes must match before the loop indexes the chain by want's length. A fatal failure here
  // leaves only this helper, so the calling test goes on to its next check.
  ASSERT_EQ(chain.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(chain[i].version, want[i].version) << "link " << i;
    EXPECT_EQ(chain[i].parents, want[i].parents) << "link " << i;
  }
}

TEST(FirstParentChain, StopsBeforeAVersionItHasAlreadyMet) {
  testing::HistoryGraph g;
  // w -> c -> b -> c: b's first parent leads back to c. c names a second parent, kept in its
  // link but never walked.
  const Oid w = vid(0x10), c = vid(0x20), b = vid(0x30), x = vid(0x40);
  g.node(w, {.parents = {c}});
  g.node(c, {.parents = {b, x}});
  g.node(b, {.parents = {c}});
  g.node(x, {});
  squash_expect_chain(first_parent_chain(g.handle.engine, w), {{w, {c}}, {c, {b, x}}, {b, {c}}});

  // A version that names itself.
  const Oid s = vid(0x50);
  g.node(s, {.parents = {s}});
  squash_expect_chain(first_parent_chain(g.handle.engine, s), {{s, {s}}});
}

TEST(FirstParentChain, EndsAfterARootOrAVersionTheGraphDoesNotHold) {
  testing::HistoryGraph g;
  const Oid root = vid(0x10), a = vid(0x20), d = vid(0x30), missing = vid(0x99);
  g.node(root, {});
  g.node(a, {.parents = {root}});
  g.node(d, {.parents = {missing}});
  squash_expect_chain(first_parent_chain(g.handle.engine, a), {{a, {root}}, {root, {}}});
  // A version the graph lacks still gets a link of its own, with no parents, so the last link
  // looks the same as a root's.
  squash_expect_chain(first_parent_chain(g.handle.engine, d), {{d, {missing}}, {missing, {}}});
}

TEST(SquashWorkingChange, ATargetWithoutASubjectIsNamedWithMessage) {
  const std::string no_subject =
      refit_refusal_text(RefitRefusal{RefitRefusal::Kind::kSquashTargetUnnamed, {}, {}, 0});
  // The placeholder counts as no subject even with white space around it, as does white space
  // alone.
  for (const std::string described : {"(working change)", " \t", " (working change)\n"}) {
    SCOPED_TRACE(described);
    testing::SignedHistory h;
    const Oid target = h.record({{"a.txt", "a\n"}}, described);
    h.edit({{"a.txt", "A\n"}});
    auto refused = squash_working_change(h.handle, std::nullopt, std::nullopt, Allowances{});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, no_subject);
    // A blank message is refused just as an absent one is.
    auto blank = squash_working_change(h.handle, std::nullopt, std::string("  "), Allowances{});
    ASSERT_FALSE(blank.has_value());
    EXPECT_EQ(blank.error().message, no_subject);

    auto folded =
        squash_working_change(h.handle, std::nullopt, std::string("named at last"), Allowances{});
    ASSERT_TRUE(folded.has_value()) << folded.error().message;
    ASSERT_TRUE(folded->target.has_value());
    EXPECT_EQ(h.handle.engine.graph_description(*folded->target), "named at last");
    // The fold makes a new version whose one predecessor is the old target.
    EXPECT_EQ(h.handle.engine.graph_predecessors(*folded->target), std::vector<Oid>{target});
    ASSERT_EQ(folded->reanchored.size(), 1u);
    EXPECT_FALSE(folded->reanchored[0].re_anchored);
    EXPECT_TRUE(folded->conflicts.empty());
  }
}

}  // namespace
}  // namespace varn::work
