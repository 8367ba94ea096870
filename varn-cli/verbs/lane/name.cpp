// `varn lane name <n>`, inside a lane: the lane becomes a named dock that no sweep reaps. Any
// session working in the lane may name it.

#include "varn-cli/verbs/lane/name.hpp"

#include <fmt/format.h>

#include <utility>

#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/lane/lane_verbs.hpp"
#include "varn-core/store/lanes_registry.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-work/lanes/lane_ownership.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::cli::verbs {

VerbResult lane_name(const Workspace& workspace, std::string_view name) {
  if (!workspace.lane_id) {
    return std::unexpected(cli_error(
        "`varn lane name` runs inside a lane — the primary is not a lane (`varn lane new` spawns "
        "one)"));
  }
  const std::string& id = *workspace.lane_id;
  // `validate_dock_name` hands back the broken rule, so a value here is the refusal and an empty
  // result lets the name through.
  if (auto rule = core::validate_dock_name(name)) {
    return std::unexpected(cli_error(cage_control_chars(*rule)));
  }
  // The lane's own id goes along so the check can tell this lane from the others, whose ids and
  // names are the ones that clash.
  if (auto taken = check_lane_name_free(workspace, name, id); !taken) {
    return std::unexpected(std::move(taken.error()));
  }
  // This is the one write here, and it follows the refusals, so a refused name leaves the lane's
  // entry as it was.
  if (auto written = core::write_lane_name(workspace.layout, id, name); !written) {
    return std::unexpected(cli_error(fmt::format("name lane: {}", written.error().message())));
  }
  return text_outcome(fmt::format(
      "lane '{}' named '{}' — now a dock; persists until `varn lane rm {}`\n", id, name, name));
}

VerbResult lane_name_verb(const VerbArgs& leaf_args) {
  // The words may still begin with the sub-verb itself: `name dock` becomes `dock`. An empty rest
  // is refused before the repository is opened.
  std::vector<std::string> words = leaf_args.positionals();
  if (!words.empty() && words.front() == "name") words.erase(words.begin());
  if (words.empty()) {
    return std::unexpected(cli_error("usage: varn lane name <name>  (inside the lane)"));
  }
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  return lane_name(*workspace, words.front());
}

}  // namespace varn::cli::verbs
