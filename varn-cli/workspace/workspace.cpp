/*
 * Opens a repository as a Workspace and answers common questions about its versions.
 * `open_current_repo` finds the root and passes on what the running verb needs; `open_workspace`
 * then settles whether this is a lane, finds the store, fills the layout and loads the engine, in
 * that order, because each step uses what the one before it set. `check_deferred_bodies`
 * separately refuses verbs that have not declared how they treat unfetched object bodies.
 */
#include "varn-cli/workspace/workspace.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string_view>

#include "varn-codec/codec_error.hpp"
#include "varn-core/clock.hpp"
#include "varn-core/engine/load.hpp"
#include "varn-core/graph/graph_queries.hpp"
#include "varn-core/process_state.hpp"
#include "varn-core/store/lanes_registry.hpp"

namespace varn::cli {

namespace fs = std::filesystem;

std::expected<Workspace, std::string> open_current_repo() {
  auto found = find_repo_root(".");
  if (!found) return std::unexpected(std::move(found.error()));
  // The need bits decide whether the graph and the objects are loaded, so a verb that needs
  // neither does not ask for them.
  const std::uint8_t need = core::current_repo_need();
  auto workspace = open_workspace(found->root, core::now_secs(), (need & core::kNeedGraph) != 0,
                                  (need & core::kNeedObjects) != 0);
  if (!workspace) return workspace;
  workspace->found_from = found->found_from;
  return workspace;
}

std::expected<Workspace, std::string> open_workspace(const fs::path& root, std::uint64_t now,
                                                     bool graph, bool objects) {
  const fs::path marker = root / ".varn";

  // A regular file itself, not a link to one: the old dock pointers were plain files.
  struct stat st {};
  if (::lstat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    return std::unexpected(fmt::format(
        "{} is a retired `--at` worktree-dock pointer (named docks are gone, ADR 0034/#253). "
        "Delete this directory and use `varn lane new` for a sealed position over the shared "
        "store.",
        display_path(root)));
  }

  Workspace workspace;
  workspace.root = root;
  workspace.now = now;
  // A readable `store` file under the marker is what makes this position a lane; `lane_id` stays
  // empty otherwise, and the later lane steps test it.
  if (auto pointer = read_trimmed_file(marker / "store")) {
    // The shared store is checked before the lane's own id: a lane whose store is gone cannot
    // be opened whatever else its `.varn/` holds.
    const fs::path shared_store(*pointer);
    struct stat identity {};
    if (::stat((shared_store / "identity").c_str(), &identity) != 0) {
      return std::unexpected(fmt::format("lane at {} points at a missing store {}",
                                         display_path(root), display_path(shared_store)));
    }
    workspace.lane_id = read_trimmed_file(marker / "lane-id");
    if (!workspace.lane_id) {
      return std::unexpected(
          fmt::format("malformed lane at {} — no lane-id in its .varn/", display_path(root)));
    }
  }
  auto store = open_repo_at(root, BodyDeclaration::kNothingDeclared);
  if (!store) return std::unexpected(std::move(store.error()));
  workspace.store_dir = std::move(*store);
  // The layout starts from the marker, then takes the store directory that `open_repo_at`
  // returned. This must come before the heartbeat, the engine load and the lane entry, which all
  // work from the layout.
  workspace.layout = core::StoreLayout::primary(marker);
  workspace.layout.store_dir = workspace.store_dir;
  if (workspace.lane_id) {
    // The heartbeat only tells the lane listing this lane is in use; failing to refresh it
    // must not stop the verb.
    (void)core::touch_lane_heartbeat(workspace.layout, *workspace.lane_id, root, now);
  }

  auto engine = core::load_engine_state(workspace.layout, root, graph, objects);
  if (!engine) return std::unexpected(codec::codec_error_display(engine.error()));
  workspace.engine = std::move(*engine);
  // Without a loaded graph the absent parents cannot be counted, so the process-wide figure is
  // left alone.
  if (graph) {
    core::set_shallow_missing_parents(
        core::graph_absent_parents(workspace.engine.change_graph()).size());
  }
  workspace.identity_name = workspace.engine.identity_text();
  // A lane carries the restricted keys only when it was made to hold them.
  if (workspace.lane_id) {
    const auto entry = core::load_lane_entry(workspace.layout, *workspace.lane_id);
    // A lane entry that cannot be loaded counts as one not made to hold the keys, so doubt narrows
    // the lane.
    workspace.engine.hold_narrowed = !entry || !entry->hold_restricted;
  }
  return workspace;
}

namespace {

struct DeferredBodies {
  std::string remote;
  std::string asked;
};

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  // For `  ab ` the first kept position is 2 and the last is 3, so the length is 3 - 2 + 1 = 2.
  // Text of blanks alone has returned already, so the second search always finds something.
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// The store's `deferred-bodies` record ("remote = ..." and "asked = ..." lines); none when the
// file does not exist. A record that is there but cannot be read is an empty one: the position
// is still body-deferred.
std::optional<DeferredBodies> load_deferred_bodies(const fs::path& store_dir) {
  const fs::path file = store_dir / "deferred-bodies";
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    // Only these two errors show that the file is absent. Any other, such as a denied permission,
    // gives an empty record, and the verb is still refused.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return DeferredBodies{};
  }
  DeferredBodies record;
  std::ifstream in(file, std::ios::binary);
  if (!in) return record;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return DeferredBodies{};
  std::istringstream lines(text.str());
  for (std::string line; std::getline(lines, line);) {
    const std::string_view trimmed = trim(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    // Split at the first `=`, so a value may hold more of them: `remote = a=b` gives the key
    // `remote` and the value `a=b`. Lines without one and unknown keys are passed over, and a
    // repeated key keeps its last value.
    const auto eq = trimmed.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(trimmed.substr(0, eq));
    const std::string_view value = trim(trimmed.substr(eq + 1));
    if (key == "remote") record.remote = value;
    if (key == "asked") record.asked = value;
  }
  return record;
}

std::string recorded_value(const std::string& value) {
  return value.empty() ? std::string("an unrecorded value") : fmt::format("`{}`", value);
}

}  // namespace

// None means the verb may go on; a text is the refusal to show. A verb that made any declaration
// passes without the record being read.
std::optional<std::string> check_deferred_bodies(BodyDeclaration declaration,
                                                 const fs::path& store_dir, const fs::path& root) {
  if (declaration != BodyDeclaration::kNothingDeclared) return std::nullopt;
  const std::optional<DeferredBodies> record = load_deferred_bodies(store_dir);
  if (!record) return std::nullopt;
  return fmt::format(
      "{} is a body-deferred position (.varn/deferred-bodies, recorded by {}): its changes name "
      "object bodies it has never fetched, and each is fetched from the remote {} when a "
      "question needs it. This verb declared neither that it fetches each body before reading "
      "it nor that it reads none, and here such a verb is refused rather than risk reporting an "
      "unfetched body as absent, sealed or missing (#2043, ADR 0093). `varn doctor` describes "
      "the position; the verb that made it is the one that reads it.",
      display_path(root), recorded_value(record->asked), recorded_value(record->remote));
}

std::vector<codec::Oid> repo_heads(const Workspace& workspace) {
  return workspace.engine.graph_heads();
}

std::vector<codec::Oid> graph_ids_topo(const Workspace& workspace) {
  // A withheld graph gives an empty list, so callers cannot tell it here from a repository without
  // changes.
  if (workspace.engine.graph_withheld()) return {};
  return workspace.engine.graph_ids_topo();
}

// The first version set wins: the explicit one, then the pinned, then the docked, then the first
// head. An explicit version is returned as given, without a check that the graph holds it. The
// error arises only when none is set and there are no heads.
std::expected<codec::Oid, CliError> version_or_working(
    const Workspace& workspace, const std::optional<codec::Oid>& explicit_version) {
  if (explicit_version) return *explicit_version;
  if (workspace.pinned_version) return *workspace.pinned_version;
  if (workspace.docked_version) return *workspace.docked_version;
  const std::vector<codec::Oid> heads = repo_heads(workspace);
  if (!heads.empty()) return heads.front();
  return std::unexpected(cli_error("nothing to read yet (no changes recorded)"));
}

}  // namespace varn::cli
