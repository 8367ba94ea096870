// `.varnpipeline`, a tracked file any peer may write, read as `pipeline list` and `run` and the
// runner read it: one step or requirement per line, every bad line an error and parsing going on.
// Each step, written back as a listing shows it (name, trigger, kind, what) at its own line, reads
// to the same step; line errors come in line order, then the requirement errors; a listing and the
// refusal agree with what was read.

#include <string>
#include <string_view>

#include "fuzz/targets/text_support.hpp"
#include "varn-work/pipeline/pipeline_file.hpp"
#include "varn-work/pipeline/pipeline_run.hpp"

using namespace varn;

namespace {

bool steps_same(const work::PipelineStep& a, const work::PipelineStep& b) {
  return a.name == b.name && a.action == b.action && a.line == b.line && a.trigger == b.trigger &&
         a.kind == b.kind;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = varn::fuzz::text_input(data, size);
  const work::Pipeline pipeline = work::parse_pipeline(text);

  std::string written = "\xEF\xBB\xBF";
  std::uint64_t line = 1;
  for (const work::PipelineStep& step : pipeline.steps) {
    VARN_FUZZ_EXPECT(step.line >= line);
    VARN_FUZZ_EXPECT((step.kind == work::StepKind::kCheck) ==
                     std::holds_alternative<work::CheckAction>(step.action));
    for (; line < step.line; ++line) written += '\n';
    written += step.name + ' ' + std::string(work::trigger_name(step.trigger)) + ' ' +
               std::string(work::step_kind_name(step.kind)) + ' ' +
               work::describe_step_action(step) + '\n';
    ++line;
  }
  const work::Pipeline again = work::parse_pipeline(written);
  VARN_FUZZ_EXPECT(again.errors.empty());
  VARN_FUZZ_EXPECT(again.steps.size() == pipeline.steps.size());
  for (std::size_t i = 0; i < again.steps.size(); ++i) {
    VARN_FUZZ_EXPECT(steps_same(again.steps[i], pipeline.steps[i]));
  }

  // Line errors ascend; the requirement errors after them are in line order of their own.
  std::uint64_t last = 0;
  bool requirements = false;
  for (const auto& error : pipeline.errors) {
    VARN_FUZZ_EXPECT(!error.message.empty() && error.line > 0);
    if (!requirements && error.line <= last) requirements = true;
    if (requirements && error.line <= last) VARN_FUZZ_EXPECT(error.text.starts_with("require"));
    last = error.line;
  }
  VARN_FUZZ_EXPECT(work::pipeline_malformed_error(pipeline).has_value() ==
                   !pipeline.errors.empty());

  auto rows = work::list_pipeline_steps(pipeline, std::nullopt);
  VARN_FUZZ_EXPECT(rows.has_value() == pipeline.errors.empty());
  if (rows) {
    VARN_FUZZ_EXPECT(rows->size() == pipeline.steps.size());
    for (std::size_t i = 0; i < rows->size(); ++i) {
      VARN_FUZZ_EXPECT((*rows)[i].name == pipeline.steps[i].name);
      VARN_FUZZ_EXPECT((*rows)[i].outcome.kind == work::StepOutcome::Kind::kNotRun);
    }
  }
  for (const auto trigger : {work::Trigger::kChange, work::Trigger::kMain}) {
    if (const work::PipelineStep* step = work::pipeline_uses_placeholders(pipeline, trigger)) {
      VARN_FUZZ_EXPECT(step->trigger == trigger && step->kind == work::StepKind::kRun);
    }
  }
  return 0;
}
