/*
 * Pins the words, codes and text forms of the job vocabulary, so that renaming or reordering an
 * entry fails here. Tables of inputs drive the set and list cases, and verdict names are also
 * built and read back for the trigger and kind pairs. The refused inputs matter as much as the
 * accepted ones, since they fix how exact the matching is.
 */
#include "varn-work/policy/job_kinds.hpp"

#include <gtest/gtest.h>

namespace varn::work {
namespace {

TEST(JobKinds, NamesParseExactly) {
  EXPECT_EQ(parse_step_kind("run"), StepKind::kRun);
  EXPECT_EQ(parse_step_kind("check"), StepKind::kCheck);
  // "run " and " run" are refused here although a list accepts them: trimming is done by the list
  // reader, not by the word parser.
  for (const char* word : {"Run", "checks", "run ", " run", ""}) {
    EXPECT_EQ(parse_step_kind(word), std::nullopt) << word;
  }
  EXPECT_EQ(parse_trigger("change"), Trigger::kChange);
  EXPECT_EQ(parse_trigger("main"), Trigger::kMain);
  EXPECT_EQ(parse_trigger("Main"), std::nullopt);
  EXPECT_EQ(parse_trust_floor("landed"), TrustFloor::kLanded);
  EXPECT_EQ(parse_trust_floor("members"), TrustFloor::kMembers);
  EXPECT_EQ(parse_trust_floor("anyone"), TrustFloor::kAnyone);
  for (const char* word : {"member", "everyone", "Landed", ""}) {
    EXPECT_EQ(parse_trust_floor(word), std::nullopt) << word;
  }
  // The codes travel on the wire.
  EXPECT_EQ(static_cast<int>(Trigger::kMain), 1);
  EXPECT_EQ(static_cast<int>(StepKind::kRun), 1);
  EXPECT_EQ(static_cast<int>(TrustFloor::kAnyone), 2);
}

TEST(JobKinds, SetsListCheckBeforeRun) {
  const JobKinds none{};
  const JobKinds run = job_kinds_add(none, StepKind::kRun);
  // Adds check after run, so the expected "check,run" shows that the output order does not come
  // from the order of adding. The bits combine as 2 and 1 to make 3.
  const JobKinds both = job_kinds_add(run, StepKind::kCheck);
  const struct {
    JobKinds kinds;
    std::string text;
    std::vector<std::string_view> names;
    std::uint8_t bits;
  } cases[] = {
      {none, "-", {}, 0},
      {run, "run", {"run"}, 2},
      {job_kinds_add(none, StepKind::kCheck), "check", {"check"}, 1},
      {both, "check,run", {"check", "run"}, 3},
      {job_kinds_add(both, StepKind::kRun), "check,run", {"check", "run"}, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(job_kinds_text(c.kinds), c.text);
    EXPECT_EQ(job_kinds_names(c.kinds), c.names);
    EXPECT_EQ(c.kinds.bits, c.bits);
  }
  EXPECT_TRUE(job_kinds_has(run, StepKind::kRun));
  EXPECT_FALSE(job_kinds_has(run, StepKind::kCheck));
}

TEST(JobKinds, ChoiceTexts) {
  EXPECT_EQ(kind_choices_text(), "`check` or `run`");
  EXPECT_EQ(trigger_choices_text(), "`change` or `main`");
  EXPECT_EQ(trigger_names_bar(), "change|main");
}

TEST(JobKinds, VerdictNames) {
  EXPECT_EQ(verdict_name(Trigger::kMain, StepKind::kCheck), "pipeline/main/check");
  EXPECT_EQ(verdict_name(Trigger::kChange, StepKind::kRun), "pipeline/change/run");
  // Round trip: the reader must give back the pair the name was built from.
  for (Trigger trigger : {Trigger::kChange, Trigger::kMain}) {
    for (StepKind kind : {StepKind::kCheck, StepKind::kRun}) {
      EXPECT_EQ(parse_verdict_name(verdict_name(trigger, kind)), std::pair(trigger, kind));
    }
  }
  // Each text breaks one part of the form: a missing or empty kind, an empty or unknown trigger, a
  // further segment, wrong case, or a leading space.
  for (const char* text : {"pipeline/approve", "pipeline/change", "pipeline/change/run/x",
                           "pipeline/later/run", "pipeline/main/Check", "pipeline/change/",
                           "Pipeline/change/run", " pipeline/change/run", "pipeline//run", ""}) {
    EXPECT_EQ(parse_verdict_name(text), std::nullopt) << text;
  }
}

TEST(JobKinds, ListsReadEveryPieceTrimmed) {
  struct Case {
    std::string_view text;
    std::uint8_t bits;           // when read
    std::string_view bad_piece;  // when refused
  };
  // Repeating a kind changes nothing, so "check,check" still gives 1. An empty piece is refused
  // wherever it stands, and " lint " comes back with its spaces because the error holds the piece
  // before trimming.
  const Case cases[] = {
      {"check", 1, {}},
      {"run", 2, {}},
      {" run , check ", 3, {}},
      {"check,check", 1, {}},
      {"check,", 0, ""},
      {",run", 0, ""},
      {"", 0, ""},
      {"check,lint", 0, "lint"},
      {"Check", 0, "Check"},
      {"check, lint ", 0, " lint "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = parse_job_kinds_list(c.text);
    // Zero bits can mark a refused row because a successful read has added at least one kind; even
    // the empty text is refused rather than read as an empty set.
    if (c.bits != 0) {
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(read->bits, c.bits);
    } else {
      // Asserted first, since error() may only be called when there is no value.
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.bad_piece);
    }
  }
}

}  // namespace
}  // namespace varn::work
