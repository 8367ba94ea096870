/*
 * Decides whether the working change may be signed, before a signature is made. It either judges
 * the version already recorded, or judges a capture at the seals its recording would give it. The
 * second path runs the mis-seal gate, the view check and the publish gate in that order, and the
 * first refusal ends it.
 */
#include "varn-work/recording/signing_gates.hpp"

#include <fmt/format.h>

#include <utility>

#include "varn-codec/readers_now.hpp"
#include "varn-work/compare/view_prune.hpp"
#include "varn-work/recording/carried_seals.hpp"
#include "varn-work/recording/mis_seal_gate.hpp"
#include "varn-work/recording/publish_gate.hpp"
#include "varn-work/render/short_forms.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

std::expected<std::vector<std::string>, CliError> check_signing_gates(Workspace& workspace,
                                                                      const TreeCapture* capture,
                                                                      const Allowances& allowances,
                                                                      bool no_snapshot) {
  // Without a snapshot the recorded version is what gets signed, so `capture` is ignored here even
  // when one is given.
  if (no_snapshot) {
    // No recorded version means nothing to judge, so the answer is an empty list and not an error.
    if (workspace.working_slot.kind != WorkingSlot::Kind::kWorking) {
      return std::vector<std::string>{};
    }
    const codec::Oid& version = workspace.working_slot.version;
    const std::optional<codec::ManifestMap> manifest = workspace.engine.graph_manifest(version);
    if (!manifest) {
      return std::unexpected(cli_error(
          fmt::format("the signing gates cannot read change {}: this position does not hold it",
                      render_detail::hex8(version.span()))));
    }
    return signing_gates_for_version(workspace, *manifest, allowances);
  }

  // A secret sealed Internal would reach every relay once signed: judge the seals first.
  const TreeCapture walked_nothing;
  // A null capture is judged as an empty tree, and the gates below still run. The empty tree is a
  // named local because the reference must stay valid to the end of the function.
  const TreeCapture& walked = capture != nullptr ? *capture : walked_nothing;
  // Judged at the seals the recording will give them, a head standing beside the change
  // included.
  std::vector<codec::Oid> line;
  std::optional<codec::Oid> working;
  if (workspace.working_slot.kind == WorkingSlot::Kind::kWorking) {
    working = workspace.working_slot.version;
    line.push_back(*working);
  }
  // The working version goes first and its base after it. Either may be missing, so the line can
  // be empty.
  if (const auto base = resolve_change(workspace, working)) line.push_back(*base);
  const std::optional<PathVisibilities> held = standing_held_visibilities(workspace, line, walked);
  std::vector<GateRecord> records;
  // When no held visibilities come back, the capture's own are judged as they stand.
  default_tier_rows(held ? *held : walked.visibilities, walked.attribute_rules, records);
  if (auto sealed = mis_seal_gate(workspace, records, allowances); !sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  // Only the refusal: these verbs never delete a file.
  if (auto pruned = prune_outside_view(workspace, PruneMode::kCheckOnly); !pruned) {
    return std::unexpected(std::move(pruned.error()));
  }
  // A holder list naming "@world" publishes as surely as the `published` rule does.
  std::vector<std::string> published;
  for (const core::CapturedEntry& entry : walked.entries) {
    if (codec::reaches_world(entry.visibility, captured_path_published(walked.attribute_rules,
                                                                       walked.links, entry.path))) {
      published.push_back(entry.path);
    }
  }
  // Runs last, so a refusal by an earlier gate is reported in place of this one. Its result is
  // returned unchanged.
  return publish_gate(workspace, std::move(published), allowances);
}

}  // namespace varn::work
