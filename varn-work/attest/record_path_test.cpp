/*
 * Checks the record path from role text to reopened workspace. The fixtures build small signed
 * histories, and the tests compare the attestations held by the engine before and after a request.
 * Between them they cover the rendered texts, which roles the gate stops, replacement of a
 * repeated role, the order of the refusals, and the working change as a subject.
 */
#include "varn-work/attest/record_path.hpp"

#include <gtest/gtest.h>

#include "varn-codec/attestation.hpp"
#include "varn-work/testing/signed_history.hpp"

namespace varn::work {
namespace {

// Kept as a string of its own because a hex escape takes in every hex digit after it: "\x01b"
// would be the single character 0x1B, not U+0001 followed by b.
const std::string S(1, '\x01');

// Pairs come out in the iteration order of the engine's container, and the exact comparisons below
// depend on that order.
std::vector<std::pair<std::string, codec::Oid>> held_roles(const Workspace& handle) {
  std::vector<std::pair<std::string, codec::Oid>> out;
  for (const auto& [key, a] : handle.engine.attestations) out.emplace_back(a.body, a.subject);
  return out;
}

// Members initialise in declaration order, so c1 is the parent and c2 the head. Only c2 carries
// the restricted plan.txt, which makes c1 the subject where prose passes and c2 the one where it
// is refused.
struct TwoChanges : testing::SignedHistory {
  codec::Oid c1 = record({{"a.txt", "a\n"}}, "first");
  codec::Oid c2 =
      record({{".varnattributes", "plan.txt restricted=me\n"}, {"plan.txt", "p\n"}}, "second");
};

TEST(RecordPath, RoleTexts) {
  struct Case {
    RecordRole role;
    std::string text;  // empty: refused as reserved
  };
  // U+0001 inside a role is allowed, as the second row shows; only a role that begins with it is
  // refused.
  const Case cases[] = {
      {PlainRole{"reviewed"}, "reviewed"},
      {PlainRole{"a" + S + "b"}, "a" + S + "b"},
      {PlainRole{S + "note" + S + "1" + S + "x"}, ""},
      {PlainRole{S}, ""},
      {LandmarkNoteRole{"v1", "first cut"},
       S + "landmark" + S + "note" + S + "v1" + S + "first cut"},
      {LandmarkRetireRole{"v1", std::nullopt}, S + "landmark" + S + "retire" + S + "v1" + S},
      {LandmarkRetireRole{"v1", "old"}, S + "landmark" + S + "retire" + S + "v1" + S + "old"},
      {NoteRole{{3, "text"}}, codec::format_note_role(3, "text")},
  };
  for (const Case& c : cases) {
    const auto text = render_role_text(c.role);
    // An empty expected text marks a refusal, so no row can use it to expect an empty rendering.
    if (c.text.empty()) {
      ASSERT_FALSE(text.has_value());
      EXPECT_TRUE(text.error().message.starts_with(
          "refusing this role: it begins with U+0001, which is the RESERVED namespace"));
      EXPECT_TRUE(text.error().message.ends_with("choose a role outside the reserved namespace."));
    } else {
      EXPECT_EQ(text, c.text);
    }
  }
}

TEST(RecordPath, ProseIsGatedAndAFreeRoleNever) {
  TwoChanges h;
  struct Case {
    std::string name;
    RecordRole role;
    bool gated;
  };
  const Case cases[] = {
      {"free role", PlainRole{"reviewed"}, false},
      {"landmark name", PlainRole{"v2"}, false},
      {"retirement without a reason", LandmarkRetireRole{"v2", std::nullopt}, false},
      {"retirement with an empty reason", LandmarkRetireRole{"v2", ""}, true},
      {"retirement with a reason", LandmarkRetireRole{"v2", "why"}, true},
      {"landmark message", LandmarkNoteRole{"v2", "x"}, true},
      {"note", NoteRole{{1, "x"}}, true},
  };
  for (const Case& c : cases) {
    // Taken afresh for each case, because the accepted free roles stay in the workspace and would
    // otherwise show up as a difference.
    const auto before = held_roles(h.handle);
    const auto recorded = record_attestations(h.handle, h.c2, {c.role});
    EXPECT_EQ(recorded.has_value(), !c.gated) << c.name;
    if (!c.gated) continue;
    EXPECT_TRUE(recorded.error().message.starts_with(
        "refusing to record text about " + short_version(h.c2) +
        ": it records 1 path sealed narrower than Internal (plan.txt)."))
        << recorded.error().message;
    EXPECT_EQ(held_roles(h.handle), before) << c.name;
  }
  // A gated record after a free one in the same request writes neither.
  const auto before = held_roles(h.handle);
  // "v3" would pass alone and is rendered before the message after it meets the gate, so this
  // shows that an accepted role is held back with a refused one.
  EXPECT_FALSE(
      record_attestations(h.handle, h.c2, {PlainRole{"v3"}, LandmarkNoteRole{"v3", "msg"}}));
  EXPECT_EQ(held_roles(h.handle), before);
  // Reopening repeats the comparison against what was stored, not just what the engine had in
  // memory.
  h.reopen();
  EXPECT_EQ(held_roles(h.handle), before);
}

// Four records are requested and three remain: the second "reviewed" takes the place of the first,
// while "v1" and its message stand side by side because their bodies differ.
TEST(RecordPath, EveryRoleOfOneSignerIsKeptAndARepeatReplaces) {
  TwoChanges h;
  ASSERT_TRUE(record_attestations(h.handle, h.c1, {PlainRole{"reviewed"}}));
  ASSERT_TRUE(
      record_attestations(h.handle, h.c1, {PlainRole{"v1"}, LandmarkNoteRole{"v1", "first cut"}}));
  ASSERT_TRUE(record_attestations(h.handle, h.c1, {PlainRole{"reviewed"}}));
  h.reopen();
  const std::string message = S + "landmark" + S + "note" + S + "v1" + S + "first cut";
  // The message comes first because its body starts with U+0001, which sorts below any letter;
  // "reviewed" then precedes "v1".
  EXPECT_EQ(held_roles(h.handle), (std::vector<std::pair<std::string, codec::Oid>>{
                                      {message, h.c1}, {"reviewed", h.c1}, {"v1", h.c1}}));
  for (const auto& [key, a] : h.handle.engine.attestations) {
    EXPECT_EQ(a.signer, h.handle.keypair->public_key);
    EXPECT_TRUE(codec::verify_attestation(a));
  }
}

TEST(RecordPath, WithoutAKeypairTheRoleIsCheckedFirst) {
  testing::SignedHistory h(/*keypair=*/false);
  const codec::Oid c1 = h.record({{"a.txt", "a\n"}}, "first");
  // Both faults are present, a reserved role and no keypair, and the role's refusal must be the
  // one reported.
  const auto reserved = record_attestations(h.handle, c1, {PlainRole{S + "x"}});
  ASSERT_FALSE(reserved);
  EXPECT_TRUE(reserved.error().message.starts_with("refusing this role"));
  const auto keyless = record_attestations(h.handle, c1, {PlainRole{"reviewed"}});
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().message, "no identity keypair — run `varn keygen` to generate one");
  EXPECT_TRUE(h.handle.engine.attestations.empty());
}

TEST(RecordPath, TheWorkingChangeIsNoSubject) {
  TwoChanges h;
  EXPECT_EQ(resolve_attestation_subject(h.handle, "HEAD"), h.c2);
  EXPECT_EQ(resolve_attestation_subject(h.handle, "HEAD~1"), h.c1);
  const codec::Oid working = h.working({{"b.txt", "b\n"}}, "in progress");
  const std::string refusal =
      "cannot attest the working change — its id is still changing; finalize it with `varn new` "
      "first";
  const std::string letters = short_change(*h.handle.engine.graph_change_id(working));
  // "@" and the change's letters name the same version, so the refusal must follow from the
  // resolved version and not from how the selector is spelled.
  for (const std::string& selector : {std::string("@"), letters}) {
    const auto subject = resolve_attestation_subject(h.handle, selector);
    ASSERT_FALSE(subject) << selector;
    EXPECT_EQ(subject.error().message, refusal);
  }
  // Nine steps back runs past this short history, so the selector's own failure must come through
  // as an error.
  EXPECT_FALSE(resolve_attestation_subject(h.handle, "HEAD~9"));
}

}  // namespace
}  // namespace varn::work
