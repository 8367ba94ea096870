/*
 * Finds the user's own work that recording a patch would absorb, and words the refusal. One
 * function reads the description and recorded paths from the version graph, another compares the
 * working copy for edits not yet captured, and the last turns the combined result into an error.
 * The first leaves the uncaptured list empty, so a caller has to fill it before asking for the
 * refusal text.
 */
#include "varn-work/patch/patch_working_change.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "varn-codec/manifest.hpp"
#include "varn-codec/path_order.hpp"
#include "varn-work/compare/tree_comparison.hpp"
#include "varn-work/compare/tree_guards.hpp"
#include "varn-work/patch/patch_model.hpp"
#include "varn-work/recording/snapshot.hpp"
#include "varn-work/render/reports.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/working_version.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

constexpr std::size_t kWorkingChangeShown = 10;

// The paths one manifest holds differently from the other (content, seal, or presence).
std::vector<std::string> working_change_delta(const codec::ManifestMap& parent,
                                              const codec::ManifestMap& version) {
  std::vector<std::string> paths;
  auto a = parent.begin();
  auto b = version.begin();
  // Walks both maps in step, which relies on their being sorted by compare_paths. A side that has
  // run out forces the order so the other drains. With a and b in the parent, and a changed b and
  // a new c in the version, the result is a, b, c.
  while (a != parent.end() || b != version.end()) {
    const int order = a == parent.end()    ? 1
                      : b == version.end() ? -1
                                           : codec::compare_paths(a->first, b->first);
    if (order < 0) {
      paths.push_back((a++)->first);
    } else if (order > 0) {
      paths.push_back((b++)->first);
    } else {
      if (!(a->second == b->second)) paths.push_back(a->first);
      ++a;
      ++b;
    }
  }
  return paths;
}

}  // namespace

WorkingChangeWork working_change_work(const Workspace& workspace) {
  WorkingChangeWork work;
  // Any other kind of slot yields an empty result, for which recorded_work() is false.
  if (workspace.working_slot.kind != WorkingSlot::Kind::kWorking) return work;
  const codec::Oid& version = workspace.working_slot.version;
  const std::optional<std::string> description = workspace.engine.graph_description(version);
  if (description && !is_undescribed_message(*description)) {
    // For a one-line description find returns npos, and substr then keeps the whole text.
    work.description = description->substr(0, description->find('\n'));
  }
  const std::vector<codec::Oid> parents = workspace.engine.graph_parents(version);
  // Without a parent, each path in the version counts as recorded work; with several, only the
  // first is compared.
  const codec::ManifestMap parent = parents.empty()
                                        ? codec::ManifestMap{}
                                        : workspace.engine.graph_manifest_or_empty(parents.front());
  work.recorded = working_change_delta(parent, workspace.engine.graph_manifest_or_empty(version));
  return work;
}

std::expected<std::vector<std::string>, CliError> working_copy_edits(Workspace& workspace) {
  auto rows = working_copy_rows(workspace);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::string> paths;
  for (ChangeRow& row : *rows) {
    if (row.old_path) paths.push_back(std::move(*row.old_path));
    paths.push_back(std::move(row.path));
  }
  // A move adds its old path beside its new one, which breaks any order the rows had, so sorting
  // comes last.
  std::ranges::sort(paths, codec::PathLess{});
  return paths;
}

CliError working_change_refusal(std::string_view file, const WorkingChangeWork& work) {
  std::string text = fmt::format(
      "refused {}: the working change holds work of your own, and apply-patch records the patch "
      "as the working change under the patch's message — your description would be replaced "
      "and your edits recorded as the patch's\n",
      cage_control_chars(file));
  if (work.description) {
    text +=
        fmt::format("  described as \"{}\"\n", cage_control_chars(patch_echo(*work.description)));
  }
  if (!work.recorded.empty()) {
    // The count is the full total, while the list below it is given a limit of ten.
    text += fmt::format("  {} path(s) recorded in it:\n{}", work.recorded.size(),
                        write_capped_path_list(work.recorded, "    ", kWorkingChangeShown));
  }
  if (!work.uncaptured.empty()) {
    text += fmt::format("  {} path(s) hold edits no change records:\n{}", work.uncaptured.size(),
                        write_capped_path_list(work.uncaptured, "    ", kWorkingChangeShown));
  }
  // The message says nothing was written, so this refusal must be returned before the run touches
  // the tree.
  text +=
      "run `varn new` first so your work is a change of its own (`varn new -m \"<subject>\"` "
      "when it has no description yet), then apply the patch again — nothing was written";
  return cli_error(std::move(text));
}

}  // namespace varn::work
