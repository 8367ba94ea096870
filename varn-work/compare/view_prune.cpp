#include "varn-work/compare/view_prune.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "varn-codec/path_order.hpp"
#include "varn-core/engine/manifest_queries.hpp"
#include "varn-core/engine/manifest_walks.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/compare/tree_guards.hpp"
#include "varn-work/render/reports.hpp"
#include "varn-work/text/columns.hpp"
#include "varn-work/workspace/working_version.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

std::string prune_refusal_text(std::span<const std::string> paths) {
  const std::size_t n = paths.size();
  const std::string_view them = n == 1 ? "it" : "them";
  return fmt::format(
      "refusing to prune: {} path{} outside the view hold{} edits no change records, and removing "
      "{} would destroy work nothing can give back\n{}nothing was pruned — this refuses whole "
      "rather than taking the safe paths and leaving you to work out which those were.\ncapture "
      "{} first (`varn describe -m \"<subject>\"`) and there is nothing left to lose — a pruned "
      "path is still in history, and `varn view --clear` writes it back. Or move {} outside the "
      "repo and re-run.",
      n, plural_s(n), n == 1 ? "s" : "", them, write_capped_path_list(paths, "  ", n), them, them);
}

}  // namespace

std::expected<std::vector<std::string>, CliError> prune_outside_view(Workspace& workspace,
                                                                     PruneMode mode) {
  const std::optional<codec::Oid> version = working_version(workspace);
  if (!version) return std::vector<std::string>{};
  std::vector<std::string> leftovers =
      core::outside_view_paths_on_disk(workspace.engine, *version, workspace.root);
  if (leftovers.empty()) return leftovers;

  auto edited = uncaptured_edit_paths(workspace);
  if (!edited) return std::unexpected(std::move(edited.error()));
  std::vector<std::string> at_risk;
  for (std::string& path : *edited) {
    const bool leftover = std::ranges::any_of(
        leftovers, [&](const std::string& l) { return codec::paths_equal(l, path); });
    if (leftover) at_risk.push_back(std::move(path));
  }
  if (!at_risk.empty()) return std::unexpected(cli_error(prune_refusal_text(at_risk)));

  if (mode == PruneMode::kCheckOnly) return leftovers;
  auto removed = core::remove_outside_view(workspace.engine, *version);
  if (!removed) return std::unexpected(cli_error_from_codec(removed.error()));
  return std::move(*removed);
}

}  // namespace varn::work
