// `varn pipeline [list] [--on <change|main>] | run [--on ...] [--only <step>] [--version <id>] |
// status [<selector>]`: lists the steps the tracked `.varnpipeline` declares, runs one trigger's
// steps over the working tree or a recorded version's own tree, or shows the pipeline verdicts
// trusted keys signed on a version. A listing spawns nothing; nothing here runs on its own.

#include <fmt/format.h>

#include <string>
#include <vector>

#include "varn-cli/handlers.hpp"
#include "varn-cli/leaves.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/pipeline_render.hpp"
#include "varn-work/compare/tree_comparison.hpp"
#include "varn-work/pipeline/pipeline_file.hpp"
#include "varn-work/pipeline/pipeline_run.hpp"
#include "varn-work/pipeline/pipeline_status.hpp"
#include "varn-work/pipeline/scratch_tree.hpp"
#include "varn-work/policy/interrupt_guard.hpp"
#include "varn-work/policy/spawn.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/position/selectors.hpp"
#include "varn-work/position/version_trees.hpp"

namespace varn::cli {

namespace verbs {

namespace {

// The refusal of a `--version` that names nothing this position holds, with what to do about it.
CliError with_version_hint(CliError error) {
  error.message += "\n  `--version` judges a version this position already holds — pull it first";
  return error;
}

// What a `run` tells the steps' placeholders, gathered only when a step of the trigger uses one.
std::expected<GateSubject, CliError> pipeline_subject_inputs(
    Workspace& workspace, const Pipeline& pipeline, Trigger trigger,
    const std::optional<codec::Oid>& version) {
  if (pipeline_uses_placeholders(pipeline, trigger) == nullptr) return GateSubject{};
  if (!version) return gate_input_tree(workspace);
  auto inputs = pipeline_run_inputs(workspace, *version);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  return GateSubject{.message = std::move(inputs->description),
                     .paths = std::move(inputs->changed)};
}

VerbResult pipeline_run_rows(Workspace& workspace, Trigger trigger,
                             const std::optional<std::string>& only,
                             const std::optional<std::string>& version_word) {
  std::optional<codec::Oid> version;
  // Declared before the tree, so it outlives the tree's removal.
  std::optional<InterruptGuard> interrupts;
  std::optional<ScratchTree> scratch;
  std::filesystem::path root = workspace.root;
  if (version_word) {
    auto resolved = resolve_selector(workspace, *version_word);
    if (!resolved) return std::unexpected(with_version_hint(std::move(resolved.error())));
    version = *resolved;
    interrupts.emplace();
    auto written = scratch_tree_for_version(workspace, *version);
    if (!written) return std::unexpected(std::move(written.error()));
    scratch.emplace(std::move(*written));
    root = scratch->dir();
  }
  // From here on the scratch tree, if any, goes on every way out.
  auto pipeline = load_pipeline(root);
  if (!pipeline) return std::unexpected(std::move(pipeline.error()));
  // A bad line refuses before the subject's inputs are gathered.
  if (auto malformed = pipeline_malformed_error(*pipeline)) return std::unexpected(*malformed);
  auto subject = pipeline_subject_inputs(workspace, *pipeline, trigger, version);
  if (!subject) return std::unexpected(std::move(subject.error()));
  const OsSpawner os;
  const InterruptibleSpawner spawner(os);
  // Interrupted while the tree was written: no step starts, and the guard ends the run.
  if (interrupts && interrupts->caught()) return std::unexpected(cli_error("interrupted"));
  auto rows = select_pipeline_steps(*pipeline, trigger, only, root, *subject, spawner);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return std::make_unique<PipelineOutcome>(PipelineResult{
      .rows = std::move(*rows), .ran = true, .subject = {.version = version}, .trigger = trigger});
}

}  // namespace

VerbResult run_pipeline(const VerbArgs& args) {
  const std::span<const ArgSpec> leaves = leaves_of("pipeline");
  std::string sub = args.subcommand_word(leaves).value_or("list");
  if (sub == "ls") sub = "list";
  const ArgSpec* leaf = find_leaf(leaves, sub);
  if (leaf == nullptr) {
    return std::unexpected(cli_error(
        fmt::format("unknown pipeline subcommand '{}'\n\nusage: varn pipeline [list] [--on <{}>] | "
                    "run [--on <{}>] [--only <step>] [--version <id>] | status [<selector>]",
                    sub, trigger_names_bar(), trigger_names_bar()),
        "error"));
  }
  auto parsed = args.parse_leaf_args(*leaf, leaves);
  if (!parsed) return std::unexpected(cli_error(std::move(parsed.error())));
  if (auto refused = parsed->refuse_bare_value_flag(); !refused) {
    return std::unexpected(std::move(refused.error()));
  }

  std::optional<Trigger> trigger;
  if (const auto on = parsed->flag_value("--on").get()) {
    trigger = parse_trigger(*on);
    if (!trigger) {
      return std::unexpected(
          cli_error(fmt::format("--on {}: a step judges {} — the tree, never the moment (ADR 0091 "
                                "§6)",
                                *on, trigger_choices_text()),
                    "bad_flag_value"));
    }
  }

  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));

  if (sub == "status") {
    const std::vector<std::string> words = parsed->positionals();
    const std::string selector = words.size() > 1 ? words[1] : std::string("HEAD");
    auto version = resolve_selector(*workspace, selector);
    if (!version) return std::unexpected(std::move(version.error()));
    return std::make_unique<PipelineStatusOutcome>(PipelineStatus{
        .verdicts = pipeline_trust_check(*workspace, *version), .version = *version});
  }
  if (sub == "list") {
    auto pipeline = load_pipeline(workspace->root);
    if (!pipeline) return std::unexpected(std::move(pipeline.error()));
    auto rows = list_pipeline_steps(*pipeline, trigger);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return std::make_unique<PipelineOutcome>(
        PipelineResult{.rows = std::move(*rows), .ran = false, .subject = {}, .trigger = trigger});
  }
  return pipeline_run_rows(*workspace, trigger.value_or(Trigger::kChange),
                           parsed->flag_value("--only").get(),
                           parsed->flag_value("--version").get());
}

}  // namespace verbs
}  // namespace varn::cli
