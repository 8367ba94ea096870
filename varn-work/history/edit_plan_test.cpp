// The edit and duplicate planners over hand-made inputs: which refusal comes first, what it
// carries, and what the Reopen and Duplicate plans hold.

#include "varn-work/history/edit_plan.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/oplog.hpp"
#include "varn-work/recording/refit_refusal.hpp"
#include "varn-work/refit/refit.hpp"
#include "varn-work/refit/refit_primitives.hpp"
#include "varn-work/testing/refit_kinds_repo.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {
namespace {

// One repeated byte makes ids that are easy to tell apart and whose short form is predictable:
// 0x5c gives 5c5c5c5c.
codec::Oid edit_test_oid(std::uint8_t fill) {
  codec::Oid id;
  id.bytes.fill(fill);
  return id;
}

// The bytes count up from the first one, so 0x10 gives 0x10, 0x11, 0x12 and on. Neighbouring bytes
// differ, which lets a test notice a short form taken from the wrong place or in the wrong order.
codec::ChangeId edit_test_change(std::uint8_t first) {
  codec::ChangeId id;
  for (std::size_t i = 0; i < id.bytes.size(); ++i)
    id.bytes[i] = static_cast<std::uint8_t>(first + i);
  return id;
}

// Two different parents, so that a plan which dropped one or swapped them would fail the
// comparison.
EditLiveVersion edit_test_live(bool finalized, bool has_descendants) {
  return EditLiveVersion{
      {edit_test_oid(0xa0), edit_test_oid(0xa1)}, edit_test_oid(0xb0), finalized, has_descendants};
}

// One matching change with one signed, childless version: a reopen goes through.
EditInput edit_test_input() {
  EditInput input;
  // This is not a prefix of the change's letters, and need not be: plan_edit trusts the matches it
  // is given and uses the prefix only in refusals, where it must appear as typed, capital and
  // question mark included.
  input.prefix = "Kl?";
  input.matches = {edit_test_change(0x10)};
  input.live = {edit_test_live(true, false)};
  return input;
}

// Each case spoils the good input and names the one refusal expected. Cases that break several
// conditions at once pin the order of the checks.
TEST(EditPlanner, RefusesInCheckOrder) {
  using Kind = RefitRefusal::Kind;
  const std::string letters = codec::change_id_text(edit_test_change(0x10));
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*shape)(EditInput&);
    Kind kind;
    std::string first;
    // Only the ambiguous refusal carries a count; the others leave it at 0.
    std::uint64_t count;
  };
  // The case with two matches also clears the live versions: testing those first would give
  // kEditNoLiveVersion instead of kEditAmbiguous. Likewise the unsigned version with children
  // would give kEditHasDescendants if children were tested before the signature.
  const std::vector<Case> cases = {
      {"work in progress beats uncaptured edits and a bad prefix",
       [](EditInput& in) {
         in.in_progress = true;
         in.clean = false;
         in.matches.clear();
       },
       Kind::kEditWorkInProgress, "", 0},
      {"uncaptured edits beat a missing match",
       [](EditInput& in) {
         in.clean = false;
         in.matches.clear();
       },
       Kind::kEditUncapturedEdits, "", 0},
      {"no change matches", [](EditInput& in) { in.matches.clear(); }, Kind::kEditNoMatch, "Kl?",
       0},
      {"two changes match, one without a live version",
       [](EditInput& in) {
         in.matches.push_back(edit_test_change(0x20));
         in.live.clear();
       },
       Kind::kEditAmbiguous, "Kl?", 2},
      {"no live version", [](EditInput& in) { in.live.clear(); }, Kind::kEditNoLiveVersion, letters,
       0},
      {"divergent", [](EditInput& in) { in.live.push_back(edit_test_live(true, false)); },
       Kind::kEditDivergent, letters, 0},
      {"unsigned with children is reported as unsigned",
       [](EditInput& in) { in.live = {edit_test_live(false, true)}; }, Kind::kEditNotFinalized,
       letters, 0},
      {"signed with children", [](EditInput& in) { in.live = {edit_test_live(true, true)}; },
       Kind::kEditHasDescendants, letters, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one case's changes do not reach the next.
    EditInput input = edit_test_input();
    c.shape(input);
    const auto planned = plan_edit(input);
    ASSERT_FALSE(planned.has_value());
    EXPECT_EQ(planned.error().kind, c.kind);
    EXPECT_EQ(planned.error().first, c.first);
    EXPECT_EQ(planned.error().count, c.count);
  }
}

// Three matches rather than two, so a fixed "2" in the message would not pass.
TEST(EditPlanner, AmbiguousTextCountsEveryMatch) {
  EditInput input = edit_test_input();
  input.matches = {edit_test_change(1), edit_test_change(2), edit_test_change(3)};
  const auto planned = plan_edit(input);
  ASSERT_FALSE(planned.has_value());
  EXPECT_EQ(refit_refusal_text(planned.error()),
            "ambiguous change id 'Kl?' (3 matches) — give more letters");
}

TEST(EditPlanner, ReopensTheOneSignedTipVersion) {
  const EditInput input = edit_test_input();
  const auto planned = plan_edit(input);
  ASSERT_TRUE(planned.has_value());
  const auto* reopen = std::get_if<ReopenPlan>(&*planned);
  ASSERT_NE(reopen, nullptr);
  // The short form is the change's first four bytes as letters: 0x10 0x11 0x12 0x13.
  EXPECT_EQ(reopen->short_form, "lklllmln");
  // Four bytes make eight letters, two for each byte, so the short form has to equal the start of
  // the full change id text.
  EXPECT_EQ(reopen->short_form, codec::change_id_text(input.matches[0]).substr(0, 8));
  EXPECT_EQ(reopen->parents, input.live[0].parents);
  EXPECT_EQ(reopen->change, input.matches[0]);
  // The plan names the version that is live now, the one being reopened, and not a new id.
  EXPECT_EQ(reopen->version, edit_test_oid(0xb0));
  // Seen as graph nodes, a reopen is a single rewrite of that version on the parents it already
  // had.
  EXPECT_EQ(refit_nodes(*planned),
            (std::vector<RefitNode>{
                {RefitNode::Kind::kRewrite, edit_test_oid(0xb0), input.live[0].parents}}));
}

// A known, signed source with one file. Neither `--after` nor a default parent is set, so a plan
// made from it unchanged would start a new root.
DuplicateInput duplicate_test_input() {
  DuplicateInput input;
  input.source_known = true;
  input.source_manifest = {
      {"a", codec::ManifestEntry{edit_test_oid(1), codec::Visibility::internal()}}};
  input.source_description = "copied subject";
  input.source = edit_test_oid(0x5c);
  return input;
}

TEST(DuplicatePlanner, UnknownSourceIsRefusedByItsShortId) {
  DuplicateInput input = duplicate_test_input();
  input.source_known = false;
  // Only the first two bytes change; the rest keep 0x5c. The refusal shows the first four bytes in
  // hex, hence dead5c5c.
  input.source.bytes[0] = 0xde;
  input.source.bytes[1] = 0xad;
  const auto planned = plan_duplicate(input);
  ASSERT_FALSE(planned.has_value());
  EXPECT_EQ(refit_refusal_text(planned.error()), "cannot duplicate unknown change dead5c5c");
}

// Both candidates are set in the first case to show which wins. With neither, an empty parent list
// is a valid plan and not a refusal.
TEST(DuplicatePlanner, PlacesTheCopyAfterTheNamedVersionElseTheDefaultElseAsARoot) {
  struct Case {
    const char* name;
    std::optional<codec::Oid> after;
    std::optional<codec::Oid> default_parent;
    std::vector<codec::Oid> parents;
  };
  const std::vector<Case> cases = {
      {"--after wins over the default",
       edit_test_oid(0x11),
       edit_test_oid(0x22),
       {edit_test_oid(0x11)}},
      {"the default without --after", std::nullopt, edit_test_oid(0x22), {edit_test_oid(0x22)}},
      {"neither: a new root", std::nullopt, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DuplicateInput input = duplicate_test_input();
    input.after = c.after;
    input.default_parent = c.default_parent;
    const auto planned = plan_duplicate(input);
    ASSERT_TRUE(planned.has_value());
    const auto* copy = std::get_if<DuplicatePlan>(&*planned);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->parents, c.parents);
    EXPECT_EQ(copy->message, "copied subject");
    EXPECT_EQ(copy->source, input.source);
    EXPECT_EQ(copy->manifest, input.source_manifest);
    EXPECT_FALSE(copy->gate);
    // Without the gate flag the plan offers no paths to check, which is an empty optional and not
    // an empty manifest.
    EXPECT_FALSE(plan_gate_paths(*planned).has_value());
    // A copy is one node that names the source and the new parents; the source's own parents play
    // no part.
    EXPECT_EQ(refit_nodes(*planned),
              (std::vector<RefitNode>{{RefitNode::Kind::kCopy, input.source, c.parents}}));
  }
}

TEST(DuplicatePlanner, ADraftSourceIsGatedWithItsOwnTree) {
  DuplicateInput input = duplicate_test_input();
  input.source_is_draft = true;
  // An empty description has to pass through as an empty message without causing a refusal.
  input.source_description.clear();
  const auto planned = plan_duplicate(input);
  ASSERT_TRUE(planned.has_value());
  const auto& copy = std::get<DuplicatePlan>(*planned);
  EXPECT_TRUE(copy.gate);
  EXPECT_EQ(copy.message, "");
  // The whole manifest of the source goes to the gate, not just what differs from the parent of
  // the copy.
  EXPECT_EQ(plan_gate_paths(*planned), std::optional<codec::ManifestMap>(input.source_manifest));
}

// Both plans, filled from a real graph as the wrappers would, carry out through the executor: the
// reopened tip becomes the working change under the operation text that names the change by its
// short letters, and a copy with nowhere to go becomes a new root.
TEST(EditPlanner, PlansFromARealGraphCarryOut) {
  for (const testing::RefitKindsSetting& setting : testing::kRefitKindsSettings) {
    if (!setting.keyed) continue;  // only a keyed repository mints change ids to match
    SCOPED_TRACE(testing::refit_kinds_setting_name(setting));
    testing::RefitKindsRepo repo(setting);
    const codec::Oid root = repo.finalized({}, {{"a", "a0\n"}}, "root");
    const codec::Oid tip = repo.finalized({root}, {{"a", "a1\n"}}, "tip");
    repo.stand(tip);
    // Reading the optional directly relies on the keyed check above: a version without a change id
    // would have nothing here.
    const codec::ChangeId change = *repo.ws.engine.graph_change_id(tip);

    // The copy is planned with no parent given, so it becomes a root. That also keeps tip free of
    // children, which the edit further down depends on.
    DuplicateInput copy_input;
    copy_input.source_known = true;
    copy_input.source = tip;
    copy_input.source_manifest = repo.ws.engine.graph_manifest_or_empty(tip);
    copy_input.source_description = "tip";
    auto copy_plan = plan_duplicate(copy_input);
    ASSERT_TRUE(copy_plan.has_value());
    auto copied = refit_execute(repo.ws, std::move(*copy_plan), {});
    ASSERT_TRUE(copied.has_value()) << copied.error().message;
    const auto& copy = std::get<DuplicateOutcome>(*copied);
    EXPECT_EQ(copy.parent, std::nullopt);
    EXPECT_TRUE(repo.ws.engine.graph_parents(copy.copy).empty());
    EXPECT_EQ(repo.files_of(repo.ws, copy.copy), (testing::RefitFiles{{"a", "a1\n"}}));
    repo.reopen();

    EditInput input;
    // Six letters, while the operation text below shows eight: the short form is taken from the
    // change and not from what was typed.
    input.prefix = codec::change_id_text(change).substr(0, 6);
    input.matches = {change};
    // Parents and signature are read from the graph, but the absence of children is stated by
    // hand. It holds because the copy was not placed on tip.
    input.live = {EditLiveVersion{repo.ws.engine.graph_parents(tip), tip,
                                  repo.ws.engine.graph_signature(tip).has_value(), false}};
    auto planned = plan_edit(input);
    ASSERT_TRUE(planned.has_value()) << refit_refusal_text(planned.error());
    auto outcome = refit_execute(repo.ws, std::move(*planned), {});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    // Reopening hands back the same version; no new one is written until the change is amended.
    EXPECT_EQ(std::get<ReopenOutcome>(*outcome).version, tip);
    const std::vector<core::OpRecord> ops = repo.ops();
    ASSERT_FALSE(ops.empty());
    // The last operation must be the edit, recorded after the copy, and it names both the change
    // in letters and the version in hex.
    EXPECT_EQ(ops.back().description,
              fmt::format("edit change {} (reopen {} for amend)",
                          codec::change_id_text(change).substr(0, 8), oid_hex8(tip)));
  }
}

}  // namespace
}  // namespace varn::work
