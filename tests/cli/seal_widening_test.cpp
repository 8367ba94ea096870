// A `.varnattributes` edit that lets more readers at recorded content, judged by who can read it
// now: an embargo whose time has come, a holder list naming everyone or the world, one more
// holder. The user's own edit needs the consent flag; a history edit, which takes none, and a
// stranger's patch, which cannot carry one, are refused. Every recording names the paths whose
// seal moved.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

constexpr std::string_view kBaseRule = "plan.txt restricted=bob\n";

// Bob's repository: plan.txt recorded under `rule`, with c.txt beside it.
void widening_repo(Session& b, std::string_view rule) {
  ASSERT_EQ(b.run({"init", "--identity", "bob"}).status, 0);
  b.write_file(".varnattributes", rule);
  b.write_file("plan.txt", "only bob\n");
  b.write_file("c.txt", "hello\n");
  const Result base = b.run({"new", "-m", "base"});
  ASSERT_EQ(base.status, 0) << base.err;
}

// A stranger's patch that changes only `.varnattributes`, from `from` to `to`: its author holds
// none of the content the rule seals.
std::string widening_patch(std::string_view from, std::string_view to) {
  Session a;
  EXPECT_EQ(a.run({"init", "--identity", "mallory"}).status, 0);
  a.write_file(".varnattributes", from);
  a.write_file("c.txt", "hello\n");
  EXPECT_EQ(a.run({"new", "-m", "base"}).status, 0);
  a.write_file(".varnattributes", to);
  const Result edited = a.run({"new", "-m", "widen"});
  EXPECT_EQ(edited.status, 0) << edited.err;
  const Result exported = a.run({"format-patch", "HEAD", "--stdout"});
  EXPECT_EQ(exported.status, 0) << exported.err;
  return exported.out;
}

std::string demotion_refusal() {
  return "varn: refusing to demote visibility of plan.txt: an attributes change would re-seal "
         "private content more readably; restore the .varnattributes rule, or re-run with "
         "`--allow-demote <path>` to demote deliberately";
}

std::string publish_refusal() {
  return "varn: refusing to publish plan.txt to the anonymous world (its `.varnattributes` "
         "`published` rule reveals it to `@world`). Re-run with `--allow-publish <path>` to "
         "publish deliberately (a secret-shaped name needs `--allow-reveal <path>` too)";
}

struct Widening {
  const char* what;
  std::string rule;     // what plan.txt's rule becomes
  const char* flag;     // the consent `new` and `describe` take
  std::string refusal;  // theirs without it
  std::string now;      // the seal plan.txt moves to, as the report shows it
};

std::vector<Widening> widenings() {
  return {
      {"an embargo whose time has come", "plan.txt embargoed=1\n", "--allow-demote",
       demotion_refusal(), "embargoed until 1970-01-01"},
      {"a holder list naming everyone", "plan.txt restricted=*\n", "--allow-demote",
       demotion_refusal(), "restricted=*"},
      {"a holder list naming the world", "plan.txt restricted=bob,@world\n", "--allow-publish",
       publish_refusal(), "restricted=bob,@world"},
      {"one more holder", "plan.txt restricted=bob,carol\n", "--allow-demote", demotion_refusal(),
       "restricted=bob,carol"},
  };
}

TEST(SealWidening, NewAndDescribeNeedTheConsentFlag) {
  for (const Widening& w : widenings()) {
    Session b;
    widening_repo(b, kBaseRule);
    b.write_file(".varnattributes", w.rule);
    for (const char* verb : {"describe", "new"}) {
      const Result refused = b.run({verb, "-m", "open it"});
      EXPECT_EQ(refused.status, 1) << w.what << ", " << verb;
      EXPECT_EQ(refused.err, w.refusal + "\n") << w.what << ", " << verb;
    }
    const std::string moved = "seal moved (1 path):\n  restricted=bob → " + w.now + "  plan.txt\n";
    const Result described = b.run({"describe", "-m", "open it", w.flag, "plan.txt"});
    ASSERT_EQ(described.status, 0) << w.what << ": " << described.err;
    EXPECT_TRUE(described.out.ends_with(moved)) << w.what << ": " << described.out;
    const Result signed_it = b.run({"new", w.flag, "plan.txt"});
    ASSERT_EQ(signed_it.status, 0) << w.what << ": " << signed_it.err;
    EXPECT_TRUE(signed_it.out.ends_with(moved)) << w.what << ": " << signed_it.out;
  }
}

// Content moved or copied from plan.txt to a path its own rule seals for more readers carries
// plan.txt's seal with it: the same refusal, naming the new path, and the same consent.
TEST(SealWidening, SealedBytesArrivingAtAWiderPathNeedTheConsentFlag) {
  struct Case {
    const char* what;
    std::function<void(Session&)> make;
    std::string path;
  };
  const std::string content = "only bob\n";
  const Case cases[] = {
      {"a move",
       [](Session& b) { std::filesystem::rename(b.work() / "plan.txt", b.work() / "moved.txt"); },
       "moved.txt"},
      {"a copy", [&](Session& b) { b.write_file("copy.txt", content); }, "copy.txt"},
      {"an internal file overwritten with it", [&](Session& b) { b.write_file("c.txt", content); },
       "c.txt"},
  };
  for (const Case& c : cases) {
    Session b;
    widening_repo(b, kBaseRule);
    c.make(b);
    for (const char* verb : {"describe", "new"}) {
      const Result refused = b.run({verb, "-m", "carry it"});
      EXPECT_EQ(refused.status, 1) << c.what << ", " << verb;
      EXPECT_EQ(refused.err, "varn: refusing to demote visibility of " + c.path +
                                 ": an attributes change would re-seal private content more "
                                 "readably; restore the .varnattributes rule, or re-run with "
                                 "`--allow-demote <path>` to demote deliberately\ntheir bytes "
                                 "are recorded under a stricter seal at another path, and a move "
                                 "or a copy carries that seal with them (" +
                                 c.path +
                                 " holds the bytes of plan.txt); to record them where "
                                 "they are now, re-run with `--allow-demote " +
                                 c.path +
                                 "`, or move them back — this refusal comes from that move or "
                                 "copy, not from a .varnattributes change\n")
          << c.what << ", " << verb;
    }
    const Result allowed = b.run({"new", "-m", "carry it", "--allow-demote", c.path});
    EXPECT_EQ(allowed.status, 0) << c.what << ": " << allowed.err;
    // Consent given once stands: the next capture records the path as it is.
    EXPECT_EQ(b.run({"new", "-m", "after"}).status, 0) << c.what;
  }
  // Other bytes at a wider path, and plan.txt's bytes kept at a path as strict, ask nothing.
  Session b;
  widening_repo(b, "plan*.txt restricted=bob\n");
  b.write_file("plan-copy.txt", content);
  b.write_file("other.txt", "only bob, and then some\n");
  const Result recorded = b.run({"new", "-m", "unrelated"});
  EXPECT_EQ(recorded.status, 0) << recorded.err;
}

// Run from a subdirectory, the refusal names the flag as `--allow-demote` reads it there: the
// command it suggests, pasted where the user stands, records the move.
TEST(SealWidening, TheSuggestedConsentWorksFromWhereTheUserStands) {
  Session b;
  widening_repo(b, kBaseRule);
  b.make_dir("docs");
  b.make_dir("other");
  std::filesystem::rename(b.work() / "plan.txt", b.work() / "docs" / "moved.txt");
  // From a sibling directory the path climbs out of it first.
  const Result sibling = b.run({"new", "-m", "carry it"}, {}, "other");
  EXPECT_EQ(sibling.status, 1);
  EXPECT_NE(sibling.err.find("re-run with `--allow-demote ../docs/moved.txt`"), std::string::npos)
      << sibling.err;
  const Result refused = b.run({"new", "-m", "carry it"}, {}, "docs");
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.ends_with(
      "(docs/moved.txt holds the bytes of plan.txt); to record them where they are now, re-run "
      "with `--allow-demote moved.txt`, or move them back — this refusal comes from that move or "
      "copy, not from a .varnattributes change\n"))
      << refused.err;
  const Result allowed =
      b.run({"new", "-m", "carry it", "--allow-demote", "moved.txt"}, {}, "docs");
  EXPECT_EQ(allowed.status, 0) << allowed.err;
}

// History edits take no `--allow-demote`: the working change they capture first is judged as
// `new` judges it, without consent.
TEST(SealWidening, AHistoryEditRefusesIt) {
  for (const Widening& w : widenings()) {
    Session b;
    widening_repo(b, kBaseRule);
    b.write_file("c.txt", "hello again\n");
    ASSERT_EQ(b.run({"new", "-m", "second"}).status, 0);
    b.write_file(".varnattributes", w.rule);
    const Result refused = b.run({"squash"});
    EXPECT_EQ(refused.status, 1) << w.what;
    EXPECT_TRUE(refused.err.starts_with(w.refusal)) << w.what << ": " << refused.err;
  }
}

TEST(SealWidening, AStrangersPatchIsRefusedAndTheTreePutBack) {
  for (const Widening& w : widenings()) {
    Session b;
    widening_repo(b, kBaseRule);
    b.write_file("../p.patch", widening_patch(kBaseRule, w.rule));
    const std::string ops_before = b.run({"op", "log"}).out;
    // `--check` refuses as the run does, before any write it would have to put back.
    expect_refused(b.run({"apply-patch", "../p.patch", "--check"}),
                   demotion_refusal() +
                       " (apply-patch takes no `--allow-*` flag: mend the patch or this "
                       "repository's .varnattributes and apply it again)\n");
    EXPECT_EQ(b.read_file(".varnattributes"), kBaseRule) << w.what;
    const Result r = b.run({"apply-patch", "../p.patch"});
    EXPECT_EQ(r.status, 1) << w.what;
    EXPECT_TRUE(r.err.starts_with(demotion_refusal())) << w.what << ": " << r.err;
    EXPECT_TRUE(r.err.ends_with(
        " (apply-patch takes no `--allow-*` flag: mend the patch or this repository's "
        ".varnattributes and apply it again); the working tree was put back as it was\n"))
        << w.what << ": " << r.err;
    EXPECT_EQ(b.read_file(".varnattributes"), kBaseRule) << w.what;
    EXPECT_EQ(b.run({"op", "log"}).out, ops_before) << w.what;
  }
}

// An embargo whose reveal time moves earlier lets everyone read sooner, though no one reads it
// yet: consent in `new`, refused from a stranger. A later reveal time keeps more out, and is free.
TEST(SealWidening, AnEarlierRevealTimeNeedsConsentALaterOneDoesNot) {
  constexpr std::string_view kEmbargo = "plan.txt embargoed=1900000000\n";
  struct Case {
    const char* what;
    std::string rule;
    bool widens;
  };
  const std::vector<Case> cases = {
      {"five seconds from now", "plan.txt embargoed=1767323050\n", true},
      {"a second earlier", "plan.txt embargoed=1899999999\n", true},
      {"a later reveal", "plan.txt embargoed=1900000001\n", false},
  };
  for (const Case& c : cases) {
    Session b;
    widening_repo(b, kEmbargo);
    b.write_file(".varnattributes", c.rule);
    const Result recorded = b.run({"new", "-m", "move the reveal"});
    if (c.widens) {
      EXPECT_EQ(recorded.status, 1) << c.what;
      EXPECT_EQ(recorded.err, demotion_refusal() + "\n") << c.what;
      const Result consented =
          b.run({"new", "-m", "move the reveal", "--allow-demote", "plan.txt"});
      EXPECT_EQ(consented.status, 0) << c.what << ": " << consented.err;
    } else {
      EXPECT_EQ(recorded.status, 0) << c.what << ": " << recorded.err;
    }

    Session s;
    widening_repo(s, kEmbargo);
    s.write_file("../p.patch", widening_patch(kEmbargo, c.rule));
    const Result applied = s.run({"apply-patch", "../p.patch"});
    EXPECT_EQ(applied.status, c.widens ? 1 : 0) << c.what << ": " << applied.err;
    if (c.widens) {
      EXPECT_TRUE(applied.err.starts_with(demotion_refusal())) << c.what << ": " << applied.err;
      EXPECT_EQ(s.read_file(".varnattributes"), kEmbargo) << c.what;
    }
  }
}

// A holder list written another way names the same holders: the same seal, so no consent is
// asked and no seal is reported moved, whether by the user's own edit or by a patch.
TEST(SealWidening, TheSameHoldersWrittenAnotherWayMoveNoSeal) {
  constexpr std::string_view kTwo = "plan.txt restricted=bob,carol\n";
  struct Case {
    const char* what;
    std::string_view before;
    std::string rule;
  };
  const std::vector<Case> cases = {
      {"a holder named twice", kBaseRule, "plan.txt restricted=bob,bob\n"},
      {"holders reordered", kTwo, "plan.txt restricted=carol,bob\n"},
  };
  for (const Case& c : cases) {
    Session b;
    widening_repo(b, c.before);
    b.write_file(".varnattributes", c.rule);
    const Result recorded = b.run({"new", "-m", "same holders"});
    ASSERT_EQ(recorded.status, 0) << c.what << ": " << recorded.err;
    EXPECT_EQ(recorded.out.find("seal moved"), std::string::npos) << c.what << ": " << recorded.out;

    Session s;
    widening_repo(s, c.before);
    s.write_file("../p.patch", widening_patch(c.before, c.rule));
    const Result applied = s.run({"apply-patch", "../p.patch"});
    ASSERT_EQ(applied.status, 0) << c.what << ": " << applied.err;
    EXPECT_EQ(applied.out.find("seal moved"), std::string::npos) << c.what << ": " << applied.out;
  }
}

// A patch that narrows the holders is applied, and its report names the path whose seal moved
// though the patch never touched it.
TEST(SealWidening, TheApplyReportNamesEachPathWhoseSealMoved) {
  Session b;
  widening_repo(b, "plan.txt restricted=bob,carol\n");
  b.write_file("../p.patch",
               widening_patch("plan.txt restricted=bob,carol\n", "plan.txt restricted=bob\n"));
  const Result r = b.run({"apply-patch", "../p.patch"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("applied ../p.patch:\n  clean    .varnattributes  internal\n"))
      << r.out;
  EXPECT_TRUE(
      r.out.ends_with("seal moved (1 path):\n  restricted=bob,carol → restricted=bob  "
                      "plan.txt\n"))
      << r.out;
}

}  // namespace
}  // namespace varn::test
