/*
 * Exercises parsing, selection and loading of pipeline files, mostly by feeding literal text to
 * parse_pipeline and comparing the outcome. Errors are flattened to one string each, so line
 * number, message, quoted text and order are checked together, and a reworded message in the
 * parser has to be reworded here too. The loading test works on real files in a scratch directory
 * and needs POSIX symlinks.
 */
#include "varn-work/pipeline/pipeline_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "varn-work/testing/scratch_dir.hpp"

namespace varn::work {
namespace {

using testing::ScratchDir;

// Each error as "line N: message — text".
std::vector<std::string> pipeline_error_lines(const Pipeline& pipeline) {
  std::vector<std::string> lines;
  for (const PipelineLineError& error : pipeline.errors) {
    lines.push_back("line " + std::to_string(error.line) + ": " + error.message + " — " +
                    error.text);
  }
  return lines;
}

// File order is kept, so comparing the result checks the order of steps as well as their names.
std::vector<std::string> pipeline_step_names(const Pipeline& pipeline) {
  std::vector<std::string> names;
  for (const PipelineStep& step : pipeline.steps) names.push_back(step.name);
  return names;
}

// Must match the parser's message word for word, as must the constant after it.
constexpr std::string_view kPipelineThreeWords =
    "a step is a name, a trigger, a kind and what to run or check";
constexpr std::string_view kPipelineNotTwoWords =
    "a requirement is `require <step>` or `require approval` — two words";

TEST(PipelineFile, EmptyCommentedAndFormattedFilesParse) {
  struct Case {
    std::string_view text;
    std::vector<std::string> steps;
  };
  // The rows cover empty text, comments and blanks, a leading byte order mark, CRLF endings, outer
  // white space and a last line without a newline. Names are compared whole, so a mark left on the
  // first line would show up in front of `lint`.
  const Case cases[] = {
      {"", {}},
      {"# only comments\n\n   \n\t# indented comment\n", {}},
      {"\xEF\xBB\xBFlint change check line-ending\n", {"lint"}},
      {"a change run true\r\nb main run false\r\n", {"a", "b"}},
      {"   a change run true   \n\tb main check doc-link\t\n", {"a", "b"}},
      {"a change run true", {"a"}},
  };
  for (const Case& c : cases) {
    const Pipeline pipeline = parse_pipeline(c.text);
    EXPECT_TRUE(pipeline.errors.empty()) << c.text;
    EXPECT_EQ(pipeline_step_names(pipeline), c.steps) << c.text;
    EXPECT_FALSE(pipeline_malformed_error(pipeline)) << c.text;
  }
}

TEST(PipelineFile, StepsCarryTheirLineTriggerKindAndAction) {
  const Pipeline pipeline = parse_pipeline(
      "# steps\n"
      "hygiene change check line-ending\n"
      "\n"
      "lint change run tools/lint --x={paths} {paths} {message}\n"
      "odd main run {paths} a\n"
      "require lint\n"
      "require approval\n");
  // The streamed front() is evaluated only when the assertion fails, and then there is at least
  // one error to show.
  ASSERT_TRUE(pipeline.errors.empty()) << pipeline_error_lines(pipeline).front();
  ASSERT_EQ(pipeline.steps.size(), 3u);
  const PipelineStep& hygiene = pipeline.steps[0];
  EXPECT_EQ(hygiene.line, 2u);
  EXPECT_EQ(hygiene.trigger, Trigger::kChange);
  EXPECT_EQ(hygiene.kind, StepKind::kCheck);
  EXPECT_EQ(std::get<CheckAction>(hygiene.action).check, "line-ending");
  const PipelineStep& lint = pipeline.steps[1];
  EXPECT_EQ(lint.line, 4u);
  EXPECT_EQ(lint.kind, StepKind::kRun);
  const auto& run = std::get<RunAction>(lint.action);
  EXPECT_EQ(run.program, "tools/lint");
  // Fatal on a mismatch, because the indexing below needs three arguments.
  ASSERT_EQ(run.args.size(), 3u);
  // A placeholder has to be the whole word; inside `--x={paths}` the braces are plain text.
  EXPECT_EQ(run.args[0], (CommandArg{CommandArg::Kind::kLiteral, "--x={paths}"}));
  EXPECT_EQ(run.args[1].kind, CommandArg::Kind::kPaths);
  EXPECT_EQ(run.args[2].kind, CommandArg::Kind::kMessage);
  EXPECT_EQ(describe_step_action(lint), "tools/lint --x={paths} {paths} {message}");
  // A program word is always literal.
  EXPECT_EQ(std::get<RunAction>(pipeline.steps[2].action).program, "{paths}");
  EXPECT_EQ(pipeline.steps[2].trigger, Trigger::kMain);
  EXPECT_EQ(describe_step_action(hygiene), "line-ending");
  // The approval comes first although the file requires `lint` before it, since step requirements
  // are added only after all lines are read.
  EXPECT_EQ(pipeline.requirements,
            (std::vector<StepRequirement>{{std::nullopt}, {std::string("lint")}}));
}

TEST(PipelineFile, EveryBadLineIsReportedInOrderWithRequirementsLast) {
  const Pipeline pipeline = parse_pipeline(
      "require ghost\n"
      "lint change run\n"
      "x later run true\n"
      "y later never true\n"
      "z change never true\n"
      "approval change run true\n"
      "ok change run true\n"
      "ok main run true\n"
      "smoke main run true\n"
      "# a comment still counts\n"
      "hygiene change check doc-link extra words\n"
      "ph change check {paths}\n"
      "require\n"
      "require a b\n"
      "require change run x\n"
      "require approval\n"
      "require approval\n"
      "require smoke\n"
      "require ok\n"
      "require ok\n");
  EXPECT_EQ(
      pipeline_error_lines(pipeline),
      (std::vector<std::string>{
          "line 2: " + std::string(kPipelineThreeWords) + " — lint change run",
          "line 3: the trigger must be `change` or `main` — the tree a step judges, never the "
          "moment (ADR 0091 §6); `later` is neither — x later run true",
          "line 4: the trigger must be `change` or `main` — the tree a step judges, never the "
          "moment (ADR 0091 §6); `later` is neither — y later never true",
          "line 5: the kind must be `check` or `run`; `never` is neither — z change never true",
          "line 6: `approval` is reserved — `require approval` names the owner's sign-off, so no "
          "step may share the word — approval change run true",
          "line 8: that name is already declared, and a refusal names one step — ok main run true",
          "line 11: a `check` is one word, the gate's name; `extra words` followed it — hygiene "
          "change check doc-link extra words",
          "line 12: a `check` is a gate's name, not a placeholder — ph change check {paths}",
          "line 13: " + std::string(kPipelineNotTwoWords) + " — require",
          "line 14: " + std::string(kPipelineNotTwoWords) + " — require a b",
          "line 15: " + std::string(kPipelineNotTwoWords) + " — require change run x",
          "line 17: the approval is already required — require approval",
          "line 1: no step is named `ghost`, so nothing can satisfy it — require ghost",
          "line 18: `smoke` runs on `main`, after a land — only an `on change` step can gate one, "
          "because its pass has to exist before the land decides — require smoke",
          "line 20: that step is already required — require ok",
      }));
  EXPECT_EQ(pipeline_step_names(pipeline), (std::vector<std::string>{"ok", "smoke"}));

  const auto refusal = pipeline_malformed_error(pipeline);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->code, "pipeline_malformed");
  EXPECT_TRUE(refusal->message.starts_with(
      "`.varnpipeline` holds a line that is not a step, so no step ran:\n  line 2: "));
  EXPECT_TRUE(refusal->message.ends_with(
      "— require ok\n  a declared check that cannot be read is not a check — fix the line or "
      "delete it"));
}

TEST(PipelineFile, ARequirementMayPrecedeItsStep) {
  // The requirement is read while no step exists yet; it resolves because lookup waits for the end
  // of the text.
  const Pipeline pipeline = parse_pipeline("require x\nx change run true\n");
  EXPECT_TRUE(pipeline.errors.empty());
  EXPECT_EQ(pipeline.requirements, (std::vector<StepRequirement>{{std::string("x")}}));
}

TEST(PipelineFile, AControlCharacterRefusesTheLineShownEscaped) {
  // The first line holds an ESC byte. The second holds U+009B, a control character that takes two
  // bytes in UTF-8, and both bytes are shown escaped. The second error also shows that parsing
  // goes on after the first.
  const Pipeline pipeline = parse_pipeline("a change run echo \x1b[2J\nb change run tr\xc2\x9b\n");
  EXPECT_EQ(pipeline_error_lines(pipeline),
            (std::vector<std::string>{
                "line 1: a step line holds a control character — a change run echo \\x1b[2J",
                "line 2: a step line holds a control character — b change run tr\\xc2\\x9b"}));
}

TEST(PipelineFile, PlaceholdersAreFoundOnlyInRunStepsOfTheTrigger) {
  // `c` is a check, `m` has the other trigger and `plain` has its braces inside a longer word, so
  // `p` is the first match. `q` would match too, which makes the result depend on file order.
  const Pipeline pipeline = parse_pipeline(
      "c change check line-ending\n"
      "m main run lint {paths}\n"
      "plain change run lint --x={message}\n"
      "p change run lint {message}\n"
      "q change run lint {paths}\n");
  const PipelineStep* found = pipeline_uses_placeholders(pipeline, Trigger::kChange);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->name, "p");
  EXPECT_EQ(
      pipeline_uses_placeholders(parse_pipeline("c change check line-ending\n"), Trigger::kChange),
      nullptr);
  EXPECT_EQ(pipeline_uses_placeholders(pipeline, Trigger::kMain)->name, "m");
}

TEST(PipelineFile, SelectingByTriggerAndName) {
  const Pipeline pipeline = parse_pipeline(
      "a change run true\n"
      "smoke main run true\n"
      "b change check line-ending\n");
  // Copies the names out, so the comparison does not depend on pointer values.
  const auto names = [](const std::vector<const PipelineStep*>& steps) {
    std::vector<std::string> out;
    for (const PipelineStep* step : steps) out.push_back(step->name);
    return out;
  };
  // Without a trigger or a name nothing is filtered out, and steps of both triggers stay
  // interleaved as in the file.
  EXPECT_EQ(names(*select_pipeline_step_list(pipeline, std::nullopt, std::nullopt)),
            (std::vector<std::string>{"a", "smoke", "b"}));
  EXPECT_EQ(names(*select_pipeline_step_list(pipeline, Trigger::kChange, std::nullopt)),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(names(*select_pipeline_step_list(pipeline, Trigger::kChange, "b")),
            (std::vector<std::string>{"b"}));

  // Each row owns its Pipeline, so the parsed temporary in the last row stays alive for the loop.
  struct Miss {
    const Pipeline pipeline;
    Trigger trigger;
    std::string_view only;
    std::string_view message;
  };
  // The message lists the steps of the requested trigger only: `smoke` exists in the first row but
  // on `main`, so `a, b` is offered. With no step on that trigger the list reads `none`.
  const Miss misses[] = {
      {pipeline, Trigger::kChange, "smoke",
       "no step named `smoke` runs on `change`; declared there: a, b"},
      {pipeline, Trigger::kMain, "nope",
       "no step named `nope` runs on `main`; declared there: smoke"},
      {parse_pipeline("smoke main run true\n"), Trigger::kChange, "smoke",
       "no step named `smoke` runs on `change`; declared there: none"},
  };
  for (const Miss& miss : misses) {
    const auto refused = select_pipeline_step_list(miss.pipeline, miss.trigger, miss.only);
    ASSERT_FALSE(refused) << miss.only;
    EXPECT_EQ(refused.error().message, miss.message);
    EXPECT_EQ(refused.error().code, "pipeline_no_such_step");
  }
  // A bad line refuses before the name is looked for.
  const auto malformed =
      select_pipeline_step_list(parse_pipeline("bad\n"), Trigger::kChange, "nope");
  // Only the error is read from here on, so it does not matter that the parsed temporary is
  // already gone.
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().code, "pipeline_malformed");
}

TEST(PipelineFile, LoadingFromTheTree) {
  const ScratchDir dir;
  // No file is an empty pipeline.
  auto missing = load_pipeline(dir.path());
  // The later loads rewrite the same path, so this one has to run while the directory is still
  // empty.
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->steps.empty() && missing->errors.empty());

  dir.write(".varnpipeline", "a change run true\nbad\n");
  auto loaded = load_pipeline(dir.path());
  // A bad line does not make loading fail: the good step and the error come back side by side, and
  // refusing is left to pipeline_malformed_error.
  ASSERT_TRUE(loaded);
  EXPECT_EQ(pipeline_step_names(*loaded), (std::vector<std::string>{"a"}));
  EXPECT_EQ(loaded->errors.size(), 1u);

  dir.write(".varnpipeline", "a change run \xff\n");
  auto not_text = load_pipeline(dir.path());
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().message,
            "`.varnpipeline` exists and could not be read: it is not UTF-8 text");
  EXPECT_EQ(not_text.error().code, "pipeline_malformed");

  // A link to nothing is a declared file that cannot be read, not an absent one.
  std::filesystem::remove(dir.path() / ".varnpipeline");
  // The old file had to be removed first, because symlink fails when the path already exists.
  ASSERT_EQ(::symlink("nowhere", (dir.path() / ".varnpipeline").c_str()), 0);
  auto dangling = load_pipeline(dir.path());
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().code, "pipeline_malformed");
  // Only the prefix is compared, since the rest is the error text of the failed read.
  EXPECT_TRUE(
      dangling.error().message.starts_with("`.varnpipeline` exists and could not be read: "));
}

}  // namespace
}  // namespace varn::work
