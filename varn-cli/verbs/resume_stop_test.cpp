/*
 * Feeds word lists to parse_stop_flags under the row of `apply` and checks either the choice that
 * comes back or the exact refusal, message and code. The cases share one table and one loop, so a
 * new flag combination needs a new table row and no new code.
 */
#include "varn-cli/verbs/resume_stop.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn-cli/leaves.hpp"

namespace varn::cli {
namespace {

TEST(StopFlagsParse, ChoosesOrRefusesBeforeTheVerbReadsItsWords) {
  using Kind = StopChoice::Kind;
  const std::string opposites = "varn apply: --abort and --continue are opposites — pass one";
  const std::string lone_force =
      "varn apply: --force says what to do about uncaptured edits an --abort would overwrite, so "
      "it means nothing on its own — pass it with --abort";
  // The refusal for the pair comes ahead of the one for --force: `--abort --continue --force` gets
  // the opposites text, while `--continue --force` gets the lone-force text. In refused rows kind
  // and force are filler, since the loop moves on before it reads them.
  const struct {
    std::vector<std::string> words;
    Kind kind;
    bool force;
    std::string refused;  // empty when a choice comes back
  } cases[] = {
      {{}, Kind::kRun, false, ""},
      {{"bundle.vb"}, Kind::kRun, false, ""},
      {{"--abort"}, Kind::kAbort, false, ""},
      {{"--force", "--abort"}, Kind::kAbort, true, ""},
      {{"--continue"}, Kind::kContinue, false, ""},
      {{"--json", "--continue", "x"}, Kind::kContinue, false, ""},
      {{"--continue", "--abort"}, Kind::kRun, false, opposites},
      {{"--abort", "--continue", "--force"}, Kind::kRun, false, opposites},
      {{"--force"}, Kind::kRun, false, lone_force},
      {{"--continue", "--force"}, Kind::kRun, false, lone_force},
  };
  const CommandSpec* row = find_row("apply");
  ASSERT_NE(row, nullptr);
  for (const auto& c : cases) {
    const auto choice = parse_stop_flags(VerbArgs(c.words, *row));
    if (!c.refused.empty()) {
      ASSERT_FALSE(choice) << c.refused;
      EXPECT_EQ(choice.error().message, c.refused);
      EXPECT_EQ(choice.error().code, "error");
      continue;
    }
    ASSERT_TRUE(choice) << choice.error().message;
    EXPECT_EQ(choice->kind, c.kind);
    EXPECT_EQ(choice->force, c.force);
  }
}

}  // namespace
}  // namespace varn::cli
