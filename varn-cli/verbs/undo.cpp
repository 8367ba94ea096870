// `varn undo`: the operation-log step of varn-work/workspace/undo.hpp, one step back.

#include "varn-work/position/undo.hpp"
#include "varn-cli/handlers.hpp"
#include "varn-cli/outcome.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/render/reports.hpp"
#include "varn-work/workspace/position_faults.hpp"

namespace varn::cli {

namespace verbs {

VerbResult run_undo(const VerbArgs& args) {
  // Writing back what the log holds is how a damaged position file is mended.
  open_positions_with_faulty_records();
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  const bool force = args.has_flag("--force");
  auto report = apply_op_restore(*workspace, OpRestoreMode::kUndo, 0, force);
  if (!report) return std::unexpected(std::move(report.error()));
  return text_outcome(render_op_outcome(op_restore_outcome(*report)));
}

}  // namespace verbs

}  // namespace varn::cli
