/*
 * Parses a revset text and runs it over the workspace's graph, handing back either the versions
 * found or the parse error as a fault.
 */
#include "varn-work/position/revset_seam.hpp"

#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-revset/eval.hpp"
#include "varn-revset/lexer.hpp"
#include "varn-revset/parser.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

std::expected<RevsetAnswer, RevsetFault> answer_revset(Workspace& workspace,
                                                       std::string_view text) {
  auto expr = revset::parse_revset(text);
  if (!expr) {
    const revset::RevsetError& error = expr.error();
    RevsetFault fault{revset::revset_error_display(error), std::nullopt};
    if (error.kind != revset::RevsetErrorKind::kEmpty) fault.position = error.position;
    return std::unexpected(std::move(fault));
  }
  RevsetAnswer answer;
  // The set folds repeats: an expression with `HEAD~2` written twice leaves a single 2.
  for (const std::uint32_t n : revset::revset_head_counts(*expr)) answer.head_counts.insert(n);
  // visible() opens content as this identity can at the handle's clock, embargoes that have come
  // due included.
  const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
  // The reader and the run both take the view's engine, and the run its clock, so content and
  // graph come from the same flushed state.
  const core::EngineContentReader reader(view.engine);
  answer.versions = revset::run_revset(*expr, view.engine, reader, view.now);
  return answer;
}

}  // namespace varn::work
