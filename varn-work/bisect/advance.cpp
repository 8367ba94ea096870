/*
 * Carries a bisect session on after a mark. With a bound still lacking, the session is only saved
 * and the operation recorded; with both, advance_bisect narrows the range and hands the chosen
 * change to bisect_save_and_move. The move guard, the narrowing and the overwrite check all come
 * before the session is saved, so a refusal from one of them leaves the saved session as it was.
 * The caller's state is replaced only after everything succeeded.
 */
#include "varn-work/bisect/advance.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <vector>

#include "varn-core/engine/forwarders.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/worktree/tree_paths.hpp"
#include "varn-work/compare/tree_guards.hpp"
#include "varn-work/render/reports.hpp"
#include "varn-work/workspace/materialize.hpp"
#include "varn-work/workspace/working_version.hpp"

namespace varn::work {

namespace {

constexpr std::size_t kBisectOverwriteShown = 10;

// Whether the file at the path already holds what the version records there.
bool bisect_disk_holds_version(Workspace& workspace, const core::ReadView& view,
                               const codec::Oid& version, const std::string& path,
                               const std::filesystem::path& file) {
  // A false answer counts the file as in the way, so a missing entry, an unreadable file and
  // unreadable recorded content all lead to a refusal, not to an overwrite.
  const auto entry = workspace.engine.graph_path_entry(version, path);
  if (!entry) return false;
  auto on_disk = core::read_file_once(file);
  if (!on_disk) return false;
  auto recorded = core::read_content(view, entry->address, workspace.engine.identity_text());
  return recorded && *recorded == *on_disk;
}

}  // namespace

std::expected<void, CliError> save_bisect_or_error(const BisectState& state,
                                                   const core::StoreLayout& layout) {
  if (auto saved = save_bisect_state(state, layout); !saved) {
    return std::unexpected(cli_error(fmt::format("write bisect: {}", saved.error().message())));
  }
  return {};
}

std::string_view verdict_word(Verdict verdict) {
  switch (verdict) {
    case Verdict::kGood:
      return "good";
    case Verdict::kBad:
      return "bad";
    case Verdict::kSkip:
      return "skip";
  }
  return "skip";
}

std::string bisect_mark_description(Verdict verdict, const codec::Oid& id) {
  return fmt::format("{} {}", verdict_word(verdict), bisect_short_id(id));
}

BisectSignalHold::BisectSignalHold() {
  sigset_t held;
  sigemptyset(&held);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&held, signal);
  // The mask in force before goes into before_, for the destructor to put back.
  sigprocmask(SIG_BLOCK, &held, &before_);
}

BisectSignalHold::~BisectSignalHold() {
  // Setting the whole earlier mask, instead of unblocking the four signals, keeps blocked any that
  // the caller had blocked already. A held signal that this unblocks is delivered here.
  sigprocmask(SIG_SETMASK, &before_, nullptr);
}

std::expected<void, CliError> bisect_refuse_overwrite(Workspace& workspace,
                                                      const std::optional<codec::Oid>& target,
                                                      std::span<const std::string> shown) {
  // Without a target no tree is checked out, so nothing can be overwritten.
  if (!target) return {};
  const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
  const std::set<std::string, std::less<>> now(shown.begin(), shown.end());
  std::vector<std::string> in_the_way;
  std::set<std::string, std::less<>> parents_seen;
  for (const std::string& path :
       core::graph_resolve_path(view, *target, workspace.engine.identity_text())) {
    // A file or link where the target needs a directory is in the way as much as one at the
    // path itself; one the version shown now put there is cleared by the move.
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      const std::string parent = path.substr(0, slash);
      // For "a/b/c" the parents tried are "a" and "a/b". Many paths can share a parent, and
      // parents_seen has each one looked at, and listed, only once.
      if (now.contains(parent) || !parents_seen.insert(parent).second) continue;
      struct stat st {};
      // lstat does not follow links, so a link that leads to a directory is in the way too.
      if (::lstat((workspace.root / parent).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        in_the_way.push_back(parent);
      }
    }
    // The shown version has this path itself, so the file is not an unrecorded one; edits to such
    // files are left to the move guard that advance_bisect runs first.
    if (now.contains(path)) continue;
    const std::optional<std::filesystem::path> file = core::path_in_tree(workspace.root, path);
    if (!file || core::path_missing_on_disk(workspace.root, path)) continue;
    // Writing the same bytes again would lose nothing, so such a file does not stop the move.
    if (bisect_disk_holds_version(workspace, view, *target, path, *file)) continue;
    in_the_way.push_back(path);
  }
  if (in_the_way.empty()) return {};
  const std::size_t n = in_the_way.size();
  // The verb takes its "s" when the noun has none: "1 file that no change records stands", "2
  // files that no change records stand".
  return std::unexpected(cli_error(fmt::format(
      "refusing to move the working tree: {} file{} that no change records stand{} where "
      "checking out {} would write\n{}move them outside the repo and re-run — nothing was "
      "changed",
      n, n == 1 ? "" : "s", n == 1 ? "s" : "", bisect_short_id(*target),
      write_capped_path_list(in_the_way, "  ", kBisectOverwriteShown))));
}

std::vector<std::string> bisect_shown_paths(Workspace& workspace) {
  const std::optional<codec::Oid> shown = working_version(workspace);
  if (!shown) return {};
  const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
  return core::graph_resolve_path(view, *shown, workspace.engine.identity_text());
}

std::expected<void, CliError> bisect_save_and_move(Workspace& workspace, const BisectState& next,
                                                   std::span<const std::string> shown,
                                                   std::string_view description) {
  if (auto clear = bisect_refuse_overwrite(workspace, next.checked_out, shown); !clear) {
    return std::unexpected(std::move(clear.error()));
  }
  // Taken after the overwrite check, which writes nothing, and held until the function returns, so
  // it covers the save, the move and the operation record.
  const BisectSignalHold hold;
  // Saved before the move: should the move fail, the session already names the change the tree was
  // headed for.
  if (auto saved = save_bisect_or_error(next, workspace.layout); !saved) return saved;
  if (next.checked_out) {
    if (auto moved = move_working_tree(workspace, next.checked_out, shown); !moved) return moved;
  }
  record_workspace_op(workspace, "bisect", description, false);
  return {};
}

std::expected<BisectStep, CliError> advance_bisect(Workspace& workspace, BisectState& state,
                                                   std::string_view description) {
  if (!state.bad || state.goods.empty()) {
    // Work goes on in a copy, so a failed save leaves the caller's state, with its old
    // checked_out, untouched.
    BisectState next = state;
    next.checked_out.reset();
    if (auto saved = save_bisect_or_error(next, workspace.layout); !saved) {
      return std::unexpected(saved.error());
    }
    state = std::move(next);
    record_workspace_op(workspace, "bisect", description, false);
    return BisectStep::recorded();
  }

  if (auto guard = working_tree_move_guard(workspace, MoveGuardMode::kCheckBisect); !guard) {
    return std::unexpected(guard.error());
  }
  // Has to come before the save in bisect_save_and_move, after which the working version may no
  // longer be the one on disk.
  const std::vector<std::string> shown = bisect_shown_paths(workspace);
  auto step = narrow_bisect(state, workspace.engine);
  if (!step) return std::unexpected(cli_error(step.error()));
  BisectState next = state;
  // Found and Testing each name a change to check out. Exhausted sets neither, so next keeps the
  // checked_out it came with: an earlier midpoint stays, and an empty one means no move.
  if (step->kind == BisectStep::Kind::kTesting) next.checked_out = step->midpoint;
  if (step->kind == BisectStep::Kind::kFound) next.checked_out = step->first_bad;
  // Exhausted by the very mark that completed the bounds leaves nothing checked out: the tree
  // stays on the working version it shows, as `bisect run` leaves it.
  if (auto moved = bisect_save_and_move(workspace, next, shown, description); !moved) {
    return std::unexpected(std::move(moved.error()));
  }
  state = std::move(next);
  return *step;
}

}  // namespace varn::work
