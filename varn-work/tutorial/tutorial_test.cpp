/*
 * Exercises the walkthrough's step gate, closing summary and answer reader without a terminal.
 * play_step feeds scripted answers to tutorial_step through an in-memory TutorialIo and hands back
 * the printed text, the verdict and the number of unread answers, which the tests compare along
 * with the TutorialState record. The states are filled in by hand and their root stays empty, so
 * releasing them has no sandbox to remove.
 */
#include "varn-work/tutorial/tutorial.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <sstream>

namespace varn::work {
namespace {

// Ends without a line feed, so when the prompt is asked again the copies stand directly side by
// side in the captured output.
constexpr std::string_view kPrompt = "  [Enter] run · [s] skip · [q] quit > ";
// Matches the step number, title and two lines that play_step passes; change them together.
constexpr std::string_view kHeader = "\n[3/9] Declare\n  line one\n  line two\n";

// One step played against scripted answers: none left reads as the end of input.
struct Played {
  bool runs = false;
  std::string printed;
  // Tells a step that never read an answer from one that read it and ran anyway, which the other
  // fields cannot.
  std::size_t answers_left = 0;
};

Played play_step(TutorialState& state, std::vector<std::string> answers,
                 std::vector<int> prerequisites = {}) {
  Played played;
  std::deque<std::string> left(answers.begin(), answers.end());
  // Both callbacks hold references to this function's locals, so io must not outlive the call.
  const TutorialIo io{.print = [&](std::string_view text) { played.printed += text; },
                      .read_line = [&]() -> std::optional<std::string> {
                        if (left.empty()) return std::nullopt;
                        std::string next = left.front();
                        left.pop_front();
                        return next;
                      }};
  const std::string_view lines[] = {"line one", "line two"};
  played.runs = tutorial_step(state, io, 3, prerequisites, "Declare", lines);
  played.answers_left = left.size();
  return played;
}

std::string prompts(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += kPrompt;
  return out;
}

TEST(TutorialStep, AnswersAtThePrompt) {
  enum class Ends { kDone, kSkipped, kQuit };
  struct Case {
    std::vector<std::string> answers;
    Ends ends;
    std::string after_header;
    std::size_t left = 0;
  };
  // Traced for the fifth-prompt case: "x", "ss", "quit" and "yes" are each refused and asked
  // again, the empty fifth answer runs the step, and "s" stays unread. With "x" and "s q" both are
  // refused and the third prompt meets the end of input, which quits. The padded lines are 4097
  // and 4096 bytes long, one past the cap and exactly at it.
  const Case cases[] = {
      {{""}, Ends::kDone, prompts(1)},
      {{"  \t"}, Ends::kDone, prompts(1)},
      {{"s"}, Ends::kSkipped, prompts(1) + "  (skipped)\n"},
      {{" S "}, Ends::kSkipped, prompts(1) + "  (skipped)\n"},
      {{"q"}, Ends::kQuit, prompts(1)},
      {{"Q"}, Ends::kQuit, prompts(1)},
      {{}, Ends::kQuit, prompts(1)},
      // Anything else asks again, longer words included.
      {{"x", "ss", "quit", "yes", "", "s"}, Ends::kDone, prompts(5), 1},
      {{"x", "s q"}, Ends::kQuit, prompts(3)},
      // A line past the cap is any other answer, whatever it trims to.
      {{"s" + std::string(kMaxTutorialAnswer, ' '), "q"}, Ends::kQuit, prompts(2)},
      {{"s" + std::string(kMaxTutorialAnswer - 1, ' ')},
       Ends::kSkipped,
       prompts(1) + "  (skipped)\n"},
  };
  for (const Case& c : cases) {
    // A fresh record for each case, since done, skipped and quit would otherwise carry over.
    TutorialState state;
    const Played played = play_step(state, c.answers);
    // Cut to 40 bytes so that a failure on a padded answer does not print thousands of spaces.
    const std::string shown =
        c.answers.empty() ? "(end of input)" : c.answers.front().substr(0, 40);
    EXPECT_EQ(played.printed, std::string(kHeader) + c.after_header) << shown;
    EXPECT_EQ(played.runs, c.ends == Ends::kDone) << shown;
    EXPECT_EQ(state.done, c.ends == Ends::kDone ? std::vector<int>{3} : std::vector<int>{})
        << shown;
    EXPECT_EQ(state.skipped, c.ends == Ends::kSkipped ? std::vector<int>{3} : std::vector<int>{})
        << shown;
    EXPECT_EQ(state.quit, c.ends == Ends::kQuit) << shown;
    EXPECT_EQ(played.answers_left, c.left) << shown;
  }
}

TEST(TutorialStep, PrerequisitesQuitAndUnattended) {
  {
    // The first missing prerequisite in listed order is named, and nothing is asked.
    TutorialState state;
    // Of 1, 2 and 4, both 2 and 4 are missing, so the message must name 2.
    state.done = {1, 3};
    const Played played = play_step(state, {""}, {1, 2, 4});
    EXPECT_FALSE(played.runs);
    EXPECT_EQ(played.printed, std::string(kHeader) +
                                  "  (skipped — this step builds on step 2, which did not run)\n");
    EXPECT_EQ(state.skipped, std::vector<int>{3});
    EXPECT_EQ(played.answers_left, 1u);
  }
  {
    TutorialState state;
    state.done = {1, 2};
    const Played played = play_step(state, {""}, {1, 2});
    EXPECT_TRUE(played.runs);
    // The step's own number is appended after the ones already recorded.
    EXPECT_EQ(state.done, (std::vector<int>{1, 2, 3}));
  }
  {
    // After a quit a step prints nothing and is recorded nowhere.
    TutorialState state;
    state.quit = true;
    const Played played = play_step(state, {""});
    EXPECT_FALSE(played.runs);
    EXPECT_EQ(played.printed, "");
    EXPECT_TRUE(state.done.empty() && state.skipped.empty());
  }
  {
    // Unattended: no prompt, nothing read.
    TutorialState state;
    state.unattended = true;
    // A "q" that was read would end the walk, so running with one answer left shows the prompt was
    // bypassed.
    const Played played = play_step(state, {"q"});
    EXPECT_TRUE(played.runs);
    EXPECT_EQ(played.printed, kHeader);
    EXPECT_EQ(state.done, std::vector<int>{3});
    EXPECT_EQ(played.answers_left, 1u);
  }
}

TEST(TutorialStep, Summary) {
  const std::string tail =
      "  the demo repos, their keys, and the relay are gone — this ran entirely in a temp dir.\n"
      "  to try it for real: `varn init`, then declare a rule in .varnattributes.\n";
  struct Case {
    std::vector<int> skipped;
    bool quit;
    std::string second;
  };
  // Quitting wins over the skipped list: with step 2 skipped and quit set, the early ending is
  // printed and no step is named.
  const Case cases[] = {
      {{}, false, "tutorial complete.\n"},
      {{2, 4, 5, 6, 7, 8, 9}, false, "tutorial complete (skipped step(s) 2, 4, 5, 6, 7, 8, 9).\n"},
      {{5}, false, "tutorial complete (skipped step(s) 5).\n"},
      {{2}, true, "tutorial ended early — nothing was left behind.\n"},
      {{}, true, "tutorial ended early — nothing was left behind.\n"},
  };
  for (const Case& c : cases) {
    TutorialState state;
    state.skipped = c.skipped;
    state.quit = c.quit;
    EXPECT_EQ(tutorial_summary(state), "\n" + c.second + tail);
  }
}

// The prompt's reader keeps at most one byte past the cap, however long the line, and the next
// line is read whole after it.
TEST(TutorialStep, AnswerLinesAreReadWithinTheCap) {
  // 1048576 bytes of 'a' come back as 4097, and the rest is dropped up to its line feed, so "q" is
  // the next answer. The 4096 bytes of 'b' fit whole, and "last" is returned although no line feed
  // ends it.
  std::istringstream in(std::string(1 << 20, 'a') + "\nq\n" + std::string(kMaxTutorialAnswer, 'b') +
                        "\n\nlast");
  const std::optional<std::string> long_line = read_answer_line(in);
  ASSERT_TRUE(long_line);
  EXPECT_EQ(*long_line, std::string(kMaxTutorialAnswer + 1, 'a'));
  EXPECT_EQ(read_answer_line(in), "q");
  EXPECT_EQ(read_answer_line(in), std::string(kMaxTutorialAnswer, 'b'));
  // An empty line must stay distinct from the end of input: at the prompt the first runs the step
  // and the second quits.
  EXPECT_EQ(read_answer_line(in), "");
  EXPECT_EQ(read_answer_line(in), "last");
  EXPECT_EQ(read_answer_line(in), std::nullopt);
}

}  // namespace
}  // namespace varn::work
