// `varn undo [--force]`: steps the position's view back one operation, and the step it shares
// with `op restore`.

#include "varn-work/position/undo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/workspace/bisect_state.hpp"

#include "varn-core/clock.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/forwarders.hpp"
#include "varn-core/engine/load.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-core/graph/change_graph.hpp"
#include "varn-core/oplog.hpp"
#include "varn-core/store/persist_codec.hpp"
#include "varn-core/store/position_view.hpp"
#include "varn-core/store/regular_file.hpp"
#include "varn-core/store/state_files.hpp"
#include "varn-core/worktree/tree_paths.hpp"
#include "varn-work/compare/tree_guards.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/render/reports.hpp"
#include "varn-work/text/columns.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/materialize.hpp"
#include "varn-work/workspace/position_faults.hpp"
#include "varn-work/workspace/working_version.hpp"

namespace varn::work {

namespace fs = std::filesystem;

namespace {

bool undo_path_on_disk(const fs::path& root, const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(root / path, ec));
}

CliError undo_refusal_error(const core::UndoRefusal& refusal) {
  return cli_error(core::barrier_refusal_message(refusal));
}

constexpr std::size_t kUndoUnrecordedShown = 10;

std::optional<codec::Oid> undo_snapshot_oid(const std::optional<core::Bytes>& bytes) {
  if (!bytes || bytes->size() != 32) return std::nullopt;
  return codec::Oid::from_span(std::span(*bytes));
}

// The record whose view the step will re-apply; none when the log names no such record (the
// step itself then refuses).
const core::OpRecord* undo_target_record(const std::vector<core::OpRecord>& records, bool undo,
                                         std::uint32_t n) {
  std::uint32_t target = n;
  if (undo) {
    auto plan = core::plan_undo(records);
    if (!plan) return nullptr;
    target = plan->target;
  }
  if (target == 0 || target > records.size()) return nullptr;
  return &records[target - 1];
}

// A record's view before it is assembled: its own working versions and its heads.
std::expected<core::ViewParts, CliError> undo_snapshot_parts(const core::OpRecord& record) {
  core::ViewParts parts;
  if (const auto& working = record.view[1]; working && !working->empty()) {
    auto nodes = core::decode_graph_file(*working);
    if (!nodes) return std::unexpected(cli_error_from_codec(nodes.error()));
    parts.working_versions = std::move(*nodes);
  }
  if (std::vector<codec::Oid> heads = core::op_heads(record); !heads.empty()) {
    parts.heads = std::move(heads);
  }
  return parts;
}

// The store's versions as one step reads them: the graph file read once, through its index, for
// every view the step compares, each version found by id. The file lists ancestors first, so a
// version's place in it lies above its ancestors' places: a walk down two views in that order
// knows where they meet without walking either to its root.
struct UndoStore {
  std::vector<core::ChangeNode> nodes;
  std::unordered_map<codec::Oid, std::uint32_t> places;  // an id's first place
  // The parents of stored versions that the file does not hold.
  std::vector<codec::Oid> absent_parents;
  // Whether every parent the file holds lies before its child; one that does not (a damaged or
  // hand-made file) leaves the walks to the whole views.
  bool ordered = true;

  const core::ChangeNode* find(const codec::Oid& id) const {
    const auto found = places.find(id);
    return found == places.end() ? nullptr : &nodes[found->second];
  }
};

// The step's reading of the store, made on first use and shared by every view the step looks at.
class UndoViews {
 public:
  explicit UndoViews(const Workspace& workspace) : workspace_(workspace) {}

  const std::expected<UndoStore, CliError>& store() {
    if (!store_) store_ = read_store();
    return *store_;
  }
  // The operation log as the step found it before taking the store lock, read once for every
  // question the step asks of it; the step itself reads it again under the lock.
  const codec::CodecResult<std::vector<core::OpRecord>>& log() {
    if (!log_) log_ = core::load_op_log(workspace_.layout);
    return *log_;
  }
  const Workspace& workspace() const { return workspace_; }

 private:
  std::expected<UndoStore, CliError> read_store() const {
    auto nodes = core::load_store_versions(workspace_.layout);
    if (!nodes) return std::unexpected(cli_error_from_codec(nodes.error()));
    UndoStore store;
    store.nodes = std::move(*nodes);
    store.places.reserve(store.nodes.size());
    for (std::size_t i = 0; i < store.nodes.size(); ++i) {
      store.places.try_emplace(store.nodes[i].version_id, static_cast<std::uint32_t>(i));
    }
    for (const core::ChangeNode& node : store.nodes) {
      const std::uint32_t at = store.places.at(node.version_id);
      for (const codec::Oid& parent : node.parents) {
        const auto found = store.places.find(parent);
        if (found == store.places.end()) {
          store.absent_parents.push_back(parent);
        } else if (found->second >= at) {
          store.ordered = false;
        }
      }
    }
    return store;
  }

  const Workspace& workspace_;
  std::optional<std::expected<UndoStore, CliError>> store_;
  std::optional<codec::CodecResult<std::vector<core::OpRecord>>> log_;
};

// The position's graph as the snapshot's view will assemble it once re-applied: every version of
// the store copied, and walked from the view's heads.
std::expected<core::ChangeGraph, CliError> undo_snapshot_graph(UndoViews& views,
                                                               const core::OpRecord& record) {
  auto parts = undo_snapshot_parts(record);
  if (!parts) return std::unexpected(std::move(parts.error()));
  const auto& stored = views.store();
  if (!stored) return std::unexpected(stored.error());
  return core::assemble_node_store(std::move(*parts), stored->nodes);
}

// The version the record's view names for the working copy, as an open handle decides it: an
// active bisect checkout, the working change, the pinned tip; none when it names none.
std::optional<codec::Oid> undo_recorded_version(const core::OpRecord& record) {
  if (const auto& bisect = record.view[5]) {
    if (auto session = decode_bisect_state(*bisect); session && session->checked_out) {
      return session->checked_out;
    }
  }
  for (const core::OpPositionFiles& files : record.position_files) {
    if (files.name != "main") continue;
    if (auto working = undo_snapshot_oid(files.working)) return working;
    if (auto tip = undo_snapshot_oid(files.tip)) return tip;
  }
  return std::nullopt;
}

// The version the working copy will show once the snapshot is re-applied, decided as for an open
// handle: an active bisect checkout, the working change, the pinned tip, the first head.
std::optional<codec::Oid> undo_snapshot_version(const core::OpRecord& record,
                                                const core::ChangeGraph& graph) {
  if (std::optional<codec::Oid> recorded = undo_recorded_version(record)) return recorded;
  if (graph.heads.empty()) return std::nullopt;
  return graph.heads.front();
}

// A record's view over the step's reading of the store, walked only as far as a question needs.
// Each version has a rank below every child's: a stored version its place in the file, another
// (a working version, held by a view and never by the file) one more than its highest parent. A
// walk that takes the highest rank first has met every child of a version before the version.
class UndoRankedView {
 public:
  UndoRankedView(const UndoStore& store, const core::Engine& engine, core::ViewParts parts)
      : store_(store), engine_(engine), parts_(std::move(parts)) {
    // A stored version whose parent is a version only a view holds would rank below that parent.
    trusted_ = store_.ordered && std::ranges::none_of(store_.absent_parents, [&](const auto& id) {
                 return view_working(id) != nullptr || engine_.graph_node(id) != nullptr;
               });
  }

  // Whether the ranks order every edge a walk may cross; when they do not, the caller walks the
  // whole view.
  bool trusted() const { return trusted_; }

  // The version as the view's graph holds it: its own working version (the last of the id),
  // else the store's.
  const core::ChangeNode* view_node(const codec::Oid& id) const {
    if (const core::ChangeNode* working = view_working(id)) return working;
    return store_.find(id);
  }

  // The view's heads its graph holds: where its walks start.
  std::vector<codec::Oid> held_heads() const {
    std::vector<codec::Oid> held;
    if (!parts_.heads) return held;
    for (const codec::Oid& head : *parts_.heads) {
      if (view_node(head) != nullptr) held.push_back(head);
    }
    return held;
  }

  // None when the ranks turn out not to order the versions after all.
  std::optional<std::int64_t> rank(const codec::Oid& id) {
    if (const auto place = store_.places.find(id); place != store_.places.end()) {
      return place->second;
    }
    if (const auto known = ranks_.find(id); known != ranks_.end()) {
      if (known->second == kRanking) return std::nullopt;
      return known->second;
    }
    const core::ChangeNode* node = view_working(id);
    if (node == nullptr) node = engine_.graph_node(id);
    if (node == nullptr) return -1;  // no version anyone holds: nothing lies below it
    ranks_.emplace(id, kRanking);
    std::int64_t above = -1;
    for (const codec::Oid& parent : node->parents) {
      const std::optional<std::int64_t> below = rank(parent);
      if (!below) return std::nullopt;
      above = std::max(above, *below);
    }
    ranks_[id] = above + 1;
    return above + 1;
  }

  // Whether a walk down from the view's heads reaches the version: whether the view's graph
  // holds it. None when the ranks cannot be trusted.
  std::optional<bool> reaches(const codec::Oid& version) {
    if (view_node(version) == nullptr) return false;
    const std::optional<std::int64_t> floor = rank(version);
    if (!floor) return std::nullopt;
    std::set<std::pair<std::int64_t, codec::Oid>, std::greater<>> pending;
    for (const codec::Oid& head : held_heads()) {
      const std::optional<std::int64_t> at = rank(head);
      if (!at) return std::nullopt;
      pending.emplace(*at, head);
    }
    while (!pending.empty() && pending.begin()->first >= *floor) {
      const auto [at, id] = *pending.begin();
      pending.erase(pending.begin());
      if (id == version) return true;
      const core::ChangeNode* node = view_node(id);
      if (node == nullptr) continue;
      for (const codec::Oid& parent : node->parents) {
        const std::optional<std::int64_t> below = rank(parent);
        if (!below || *below >= at) return std::nullopt;
        pending.emplace(*below, parent);
      }
    }
    return false;
  }

  // The versions a walk down from `shown` through the position's graph meets before it reaches
  // one the view holds (what the view shows, `version`, or anything below its heads): what the
  // step leaves behind. Both sides are walked at once, highest rank first, and the walk ends once
  // nothing of the shown side's is left to meet. None when the ranks cannot be trusted.
  std::optional<std::vector<codec::Oid>> left_behind(const codec::Oid& shown,
                                                     const std::optional<codec::Oid>& version) {
    enum : std::uint8_t { kShownSide = 1, kKeptSide = 2 };
    std::map<std::pair<std::int64_t, codec::Oid>, std::uint8_t, std::greater<>> pending;
    std::size_t shown_only = 0;  // pending versions only the shown side reached
    const auto add = [&](const codec::Oid& id, std::uint8_t side) {
      const std::optional<std::int64_t> at = rank(id);
      if (!at) return false;
      std::uint8_t& sides = pending[{*at, id}];
      if (sides == kShownSide) --shown_only;
      sides |= side;
      if (sides == kShownSide) ++shown_only;
      return true;
    };
    if (!add(shown, kShownSide)) return std::nullopt;
    for (const codec::Oid& head : held_heads()) {
      if (!add(head, kKeptSide)) return std::nullopt;
    }
    std::vector<codec::Oid> left;
    while (shown_only > 0) {
      const auto [key, sides] = *pending.begin();
      pending.erase(pending.begin());
      const auto& [at, id] = key;
      if (sides == kShownSide) --shown_only;
      const bool kept = (sides & kKeptSide) != 0 || id == version;
      const core::ChangeNode* node = nullptr;
      std::uint8_t side = kKeptSide;
      if ((sides & kKeptSide) != 0) {
        node = view_node(id);
      } else if (!kept) {
        node = engine_.graph_node(id);
        if (node != nullptr) left.push_back(id);
        side = kShownSide;
      }
      if (node == nullptr) continue;
      for (const codec::Oid& parent : node->parents) {
        // A parent the position's graph does not hold (a shallow history's edge) is nothing the
        // step leaves behind, and the walk need not go down to meet it.
        if (side == kShownSide && engine_.graph_node(parent) == nullptr) continue;
        const std::optional<std::int64_t> below = rank(parent);
        if (!below || *below >= at) return std::nullopt;
        if (!add(parent, side)) return std::nullopt;
      }
    }
    return left;
  }

 private:
  static constexpr std::int64_t kRanking = std::numeric_limits<std::int64_t>::min();

  const core::ChangeNode* view_working(const codec::Oid& id) const {
    const auto& working = parts_.working_versions;
    const auto found = std::ranges::find_if(
        working.rbegin(), working.rend(), [&](const auto& node) { return node.version_id == id; });
    return found == working.rend() ? nullptr : &*found;
  }

  const UndoStore& store_;
  const core::Engine& engine_;
  core::ViewParts parts_;
  bool trusted_ = false;
  std::unordered_map<codec::Oid, std::int64_t> ranks_;
};

// What the record's view will show once re-applied: the version, and its node when the view's
// graph holds it.
struct UndoShows {
  std::optional<codec::Oid> version;
  std::optional<core::ChangeNode> node;
};

std::expected<UndoShows, CliError> undo_snapshot_shows(UndoViews& views,
                                                       const core::OpRecord& record) {
  auto parts = undo_snapshot_parts(record);
  if (!parts) return std::unexpected(std::move(parts.error()));
  const auto& stored = views.store();
  if (!stored) return std::unexpected(stored.error());
  // A view that names its version and lists its heads is asked about that version alone; any
  // other is assembled whole.
  if (const std::optional<codec::Oid> version = undo_recorded_version(record);
      version && parts->heads) {
    UndoRankedView view(*stored, views.workspace().engine, std::move(*parts));
    if (view.trusted()) {
      if (const std::optional<bool> reached = view.reaches(*version)) {
        UndoShows shows{version, std::nullopt};
        if (*reached) shows.node = core::clone_change_node(*view.view_node(*version));
        return shows;
      }
    }
    parts = undo_snapshot_parts(record);
    if (!parts) return std::unexpected(std::move(parts.error()));
  }
  core::ChangeGraph graph = core::assemble_node_store(std::move(*parts), stored->nodes);
  UndoShows shows{undo_snapshot_version(record, graph), std::nullopt};
  if (shows.version) {
    if (const auto node = graph.nodes.find(*shows.version); node != graph.nodes.end()) {
      shows.node = std::move(node->second);
    }
  }
  return shows;
}

// Whether the disk holds exactly these bytes at the path; anything that is not a regular file
// counts as different.
bool undo_disk_holds(const fs::path& file, const codec::Bytes& bytes) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return false;
  std::vector<std::uint8_t> on_disk;
  auto read = core::read_regular_file_into(file, on_disk, bytes.size());
  return read && read->shape == core::FileShape::kRegular && std::ranges::equal(on_disk, bytes);
}

// Files that exist only on disk (no path the working copy shows now) and that the move would
// overwrite with other bytes: nothing records them, so the move would lose them for good.
std::expected<std::vector<std::string>, CliError> undo_unrecorded_overwrites(
    Workspace& workspace, UndoViews& views, const core::OpRecord& record,
    std::span<const std::string> shown_paths) {
  auto shows = undo_snapshot_shows(views, record);
  if (!shows) return std::unexpected(std::move(shows.error()));
  if (!shows->node) return std::vector<std::string>{};
  const std::set<std::string_view> shown(shown_paths.begin(), shown_paths.end());
  const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
  std::vector<std::string> paths;
  for (const auto& [path, entry] : shows->node->manifest.entries()) {
    if (shown.contains(path) || !core::in_view(workspace.engine, path)) continue;
    if (!core::readable_now(view, entry.address, workspace.identity_name)) continue;
    // A path the tree cannot hold (a link above it) is one the move cannot write either.
    const std::optional<fs::path> file = core::path_in_tree(workspace.root, path);
    if (!file || core::path_missing_on_disk(workspace.root, path)) continue;
    auto bytes = core::read_content(view, entry.address, workspace.identity_name);
    if (!bytes || !undo_disk_holds(*file, *bytes)) paths.push_back(path);
  }
  return paths;
}

std::string undo_unrecorded_refusal(std::span<const std::string> paths) {
  const std::size_t n = paths.size();
  return fmt::format(
      "refusing to move the working tree: {} path{} hold{} {} no change records, and "
      "re-materializing would overwrite {}\n{}move {} outside the repo and re-run. To discard "
      "{} deliberately, re-run with --force.",
      n, plural_s(n), n == 1 ? "s" : "", n == 1 ? "a file" : "files", n == 1 ? "it" : "them",
      write_capped_path_list(paths, "  ", kUndoUnrecordedShown), n == 1 ? "it" : "them",
      n == 1 ? "it" : "them");
}

// A reopen or working-tree move that fails after the step was logged: the view and the log stand,
// only the disk lags. Running the step again would take a second step (an undo) or log the same
// one twice, so the way forward is to clear what stopped the move and let `surface` write the view.
CliError undo_tree_lag_error(const CliError& failure, bool undo, const core::ViewRestore& step) {
  return CliError{
      fmt::format(
          "{} — now at op {}, but the working tree was not moved there: {}\n  the step itself is "
          "done: the view is op {}'s and the operation log records the step as op {}; only the "
          "disk lags behind it. Clear what the error names, then run `varn surface` to write the "
          "view's files ({}).",
          step.record.description, step.target, failure.message, step.target, step.record.number,
          undo ? "not `varn undo` again — that would step back one more operation"
               : "not `varn op restore` again — that would log the same step a second time"),
      failure.code};
}

// What a path holds in a manifest as the working tree would show it: its bytes, or none when the
// manifest does not record it; unset when it records content this identity cannot open now.
std::optional<std::optional<codec::Bytes>> undo_recorded_at(const core::ReadView& view,
                                                            const codec::ManifestMap* entries,
                                                            const std::string& path,
                                                            std::string_view holder) {
  if (entries == nullptr) return std::optional<codec::Bytes>();
  const auto entry = entries->find(path);
  if (entry == entries->end()) return std::optional<codec::Bytes>();
  if (!core::readable_now(view, entry->second.address, holder)) return std::nullopt;
  auto bytes = core::read_content(view, entry->second.address, holder);
  if (!bytes) return std::nullopt;
  return std::optional<codec::Bytes>(std::move(*bytes));
}

bool undo_disk_shows(const fs::path& root, const std::string& path,
                     const std::optional<std::optional<codec::Bytes>>& recorded) {
  if (!recorded) return false;
  if (!*recorded) return core::path_missing_on_disk(root, path);
  const std::optional<fs::path> file = core::path_in_tree(root, path);
  return file && undo_disk_holds(*file, **recorded);
}

// The working version when the position's graph holds it. A view half re-applied may name a
// working version whose nodes it has already dropped: no file on disk is then explained by it.
std::optional<codec::Oid> undo_known_working_version(const Workspace& workspace) {
  std::optional<codec::Oid> shown = working_version(workspace);
  if (shown && workspace.engine.graph_node(*shown) == nullptr) return std::nullopt;
  return shown;
}

// A step killed after it rewrote the view, or part way through it, leaves the disk showing the
// view it moved from, or a mix of that view and the new one while the tree was being moved. The
// version the disk still shows stands in for the working version as the move's starting point.
struct UndoTreeLag {
  std::vector<std::string> source_paths;
  // Set when the log's newest record is the very step asked for again: only its move is left.
  std::optional<core::ViewRestore> unfinished;
};

// Whether the disk holds what the manifest records at the path, or nothing when it records none.
bool undo_disk_shows_entry(const core::ReadView& view, const fs::path& root,
                           const codec::ManifestMap* entries, const std::string& path,
                           std::string_view holder) {
  return undo_disk_shows(root, path, undo_recorded_at(view, entries, path, holder));
}

// The readable paths of the version a record's view shows, when the disk is a mix of that version
// and the working version (`shown`) that differs from the working version somewhere: every path
// either version records, and every uncaptured edit, holds what one of the two records there. No
// edit of the user's is then on disk, only files the two recorded versions hold.
std::optional<std::vector<std::string>> undo_tree_shows(Workspace& workspace, UndoViews& views,
                                                        const core::OpRecord& record,
                                                        const std::optional<codec::Oid>& shown,
                                                        std::span<const std::string> edits) {
  auto shows = undo_snapshot_shows(views, record);
  if (!shows || !shows->version || shows->version == shown || !shows->node) return std::nullopt;
  const codec::ManifestMap& source = shows->node->manifest.entries();
  const codec::ManifestMap* current = nullptr;
  if (shown) current = &workspace.engine.graph_node(*shown)->manifest.entries();
  const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
  const std::string& holder = workspace.engine.identity_text();
  std::vector<std::string> source_paths;
  for (const auto& [path, entry] : source) {
    if (core::readable_now(view, entry.address, holder)) source_paths.push_back(path);
  }
  // Without an edit, only a file of that version's own still on disk tells the disk from the
  // working version; without one, nothing is read.
  const auto only_in_source = [&](const std::string& path) {
    return (current == nullptr || !current->contains(path)) &&
           core::in_view(workspace.engine, path) && undo_path_on_disk(workspace.root, path);
  };
  if (edits.empty() && std::ranges::none_of(source_paths, only_in_source)) return std::nullopt;

  std::set<std::string> looked_at(source_paths.begin(), source_paths.end());
  looked_at.insert(edits.begin(), edits.end());
  bool differs = false;
  for (const std::string& path : looked_at) {
    if (!core::in_view(workspace.engine, path)) continue;
    const bool as_current = undo_disk_shows_entry(view, workspace.root, current, path, holder);
    if (as_current) continue;
    if (!undo_disk_shows_entry(view, workspace.root, &source, path, holder)) {
      return std::nullopt;
    }
    differs = true;
  }
  if (!differs) return std::nullopt;
  return source_paths;
}

// Whether the position's files hold the view the record captured (its cached tree hash aside),
// read without loading any graph: the common case of a position the log names exactly.
bool undo_position_holds(const core::StoreLayout& layout, const core::OpRecord& record) {
  const core::OpRecord now = core::capture_op_view(layout);
  if (now.view != record.view) return false;
  const auto main_set = [](const core::OpRecord& r) -> const core::OpPositionFiles* {
    for (const core::OpPositionFiles& files : r.position_files) {
      if (files.name == "main") return &files;
    }
    return nullptr;
  };
  const core::OpPositionFiles* held = main_set(now);
  const core::OpPositionFiles* recorded = main_set(record);
  if (held == nullptr || recorded == nullptr) return held == recorded;
  return held->working == recorded->working && held->tip == recorded->tip &&
         held->next_change == recorded->next_change;
}

// Whether the disk lags behind the position's view the way a killed step leaves it: the view the
// newest record names (a step killed before it logged), or the view before the newest record when
// that is a step (one killed after it logged). None when the disk shows the working version, or
// holds anything that neither view explains: the move guard then judges the edits as ever.
std::optional<UndoTreeLag> undo_tree_lag(Workspace& workspace, UndoViews& views, bool undo,
                                         std::uint32_t n, std::span<const std::string> edits) {
  const auto& records = views.log();
  if (!records || records->empty()) return std::nullopt;
  const std::optional<codec::Oid> shown = undo_known_working_version(workspace);
  const core::OpRecord& last = records->back();
  if (last.view_op != last.number && records->size() >= 2) {
    // The position must show what the step re-applied, or something else moved it since.
    auto shows = undo_snapshot_shows(views, last);
    if (shows && shows->version == shown) {
      const core::OpRecord& before = (*records)[records->size() - 2];
      if (auto paths = undo_tree_shows(workspace, views, before, shown, edits)) {
        UndoTreeLag lag{std::move(*paths), std::nullopt};
        const bool same_step =
            undo ? last.kind == "undo" : last.kind == "restore" && last.view_op == n;
        if (same_step) lag.unfinished = core::ViewRestore{last, last.view_op};
        return lag;
      }
    }
  }
  if (undo_position_holds(workspace.layout, last)) return std::nullopt;
  if (auto paths = undo_tree_shows(workspace, views, last, shown, edits)) {
    return UndoTreeLag{std::move(*paths), std::nullopt};
  }
  return std::nullopt;
}

// Moves the working tree from the paths it showed to what the position's view shows now, and
// reports the step.
std::expected<OpRestoreReport, CliError> undo_move_tree(Workspace& workspace, bool undo,
                                                        const core::ViewRestore& step,
                                                        std::span<const std::string> shown_paths) {
  // The move reports no removals of its own: what it took off disk is what stood there before
  // and no longer does.
  std::vector<std::string> present_before;
  for (const std::string& path : shown_paths) {
    if (undo_path_on_disk(workspace.root, path)) present_before.push_back(path);
  }
  if (auto moved = move_working_tree(workspace, working_version(workspace), shown_paths); !moved) {
    return std::unexpected(undo_tree_lag_error(moved.error(), undo, step));
  }

  OpRestoreReport report;
  report.description = step.record.description;
  report.heads = core::op_heads(step.record);
  report.target = step.target;
  if (workspace.working_slot.kind == WorkingSlot::Kind::kWorking) {
    report.working = workspace.working_slot.version;
  }
  for (const std::string& path : present_before) {
    if (!undo_path_on_disk(workspace.root, path)) report.pruned.emplace_back(path);
  }
  return report;
}

// What the versions a step leaves behind recorded, read before the step moves the view: once it
// has, they may be held by no view but the one left. The version the working copy shows is left
// behind when the view the step brings back holds neither it nor any version above it; so is each
// version below it down to the first that view still holds. Every path one of them changed is
// captured content, and what the shown version holds there is what the disk showed of it.
struct UndoCapturedEdits {
  codec::Oid shown;
  bool working_change = false;
  std::uint32_t view_op = 0;
  // Each changed path this identity can read, with the object the shown version holds there;
  // none for a removal. Objects stay in the store whatever view stands, so their bytes are read
  // one at a time once the step has moved the tree, never all held at once.
  std::vector<std::pair<std::string, std::optional<codec::Oid>>> paths;
};

// The ids the record's view holds: what it shows and every version below it. The view is
// assembled whole; an empty set when it cannot be.
std::set<codec::Oid> undo_view_holds(UndoViews& views, const core::OpRecord& record) {
  std::set<codec::Oid> held;
  auto graph = undo_snapshot_graph(views, record);
  if (!graph) return held;
  std::vector<codec::Oid> pending = graph->heads;
  if (std::optional<codec::Oid> shown = undo_snapshot_version(record, *graph)) {
    pending.push_back(*shown);
  }
  while (!pending.empty()) {
    const codec::Oid id = pending.back();
    pending.pop_back();
    if (!held.insert(id).second) continue;
    if (const auto node = graph->nodes.find(id); node != graph->nodes.end()) {
      pending.insert(pending.end(), node->second.parents.begin(), node->second.parents.end());
    }
  }
  return held;
}

// The versions the step leaves behind, each held by the position's graph: those a walk down from
// the shown version through that graph meets before the record's view holds one. Walked down both
// views at once where the store's order allows, so only the versions between them are read; else
// over the whole view.
std::vector<codec::Oid> undo_left_behind(UndoViews& views, const core::OpRecord& record,
                                         const codec::Oid& shown) {
  const core::Engine& engine = views.workspace().engine;
  auto parts = undo_snapshot_parts(record);
  if (parts && parts->heads) {
    if (const auto& stored = views.store()) {
      UndoRankedView view(*stored, engine, std::move(*parts));
      if (view.trusted()) {
        if (auto left = view.left_behind(shown, undo_recorded_version(record))) {
          return std::move(*left);
        }
      }
    }
  }
  const std::set<codec::Oid> kept = undo_view_holds(views, record);
  std::vector<codec::Oid> left;
  std::set<codec::Oid> seen;
  std::vector<codec::Oid> pending{shown};
  while (!pending.empty()) {
    const codec::Oid id = pending.back();
    pending.pop_back();
    if (kept.contains(id) || !seen.insert(id).second) continue;
    const core::ChangeNode* node = engine.graph_node(id);
    if (node == nullptr) continue;
    left.push_back(id);
    pending.insert(pending.end(), node->parents.begin(), node->parents.end());
  }
  return left;
}

// Adds each path whose entry differs between the two manifests.
void undo_changed_paths(const codec::ManifestMap& now, const codec::ManifestMap& before,
                        std::set<std::string>& paths) {
  for (const auto& [path, entry] : now) {
    const auto was = before.find(path);
    if (was == before.end() || !(was->second == entry)) paths.insert(path);
  }
  for (const auto& [path, entry] : before) {
    if (!now.contains(path)) paths.insert(path);
  }
}

std::optional<UndoCapturedEdits> undo_captured_edits(Workspace& workspace, UndoViews& views,
                                                     bool undo, std::uint32_t n) {
  const std::optional<codec::Oid> shown = working_version(workspace);
  if (!shown) return std::nullopt;
  const core::ChangeNode* shown_node = workspace.engine.graph_node(*shown);
  if (shown_node == nullptr) return std::nullopt;
  const auto& records = views.log();
  if (!records) return std::nullopt;
  const std::optional<std::uint32_t> view_op = core::current_view_op(*records);
  if (!view_op) return std::nullopt;
  const core::OpRecord* target = undo_target_record(*records, undo, n);
  if (target == nullptr) return std::nullopt;

  std::set<std::string> paths;
  const codec::ManifestMap none;
  for (const codec::Oid& id : undo_left_behind(views, *target, *shown)) {
    const core::ChangeNode* node = workspace.engine.graph_node(id);
    if (node->parents.empty()) undo_changed_paths(node->manifest.entries(), none, paths);
    for (const codec::Oid& parent : node->parents) {
      const core::ChangeNode* below = workspace.engine.graph_node(parent);
      undo_changed_paths(node->manifest.entries(), below ? below->manifest.entries() : none, paths);
    }
  }

  const bool working_change = workspace.working_slot.kind == WorkingSlot::Kind::kWorking &&
                              workspace.working_slot.version == *shown;
  UndoCapturedEdits edits{*shown, working_change, *view_op, {}};
  const codec::ManifestMap& held = shown_node->manifest.entries();
  const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
  const std::string& holder = workspace.engine.identity_text();
  for (const std::string& path : paths) {
    if (!core::in_view(workspace.engine, path)) continue;
    const auto entry = held.find(path);
    if (entry == held.end()) {
      edits.paths.emplace_back(path, std::nullopt);
      continue;
    }
    if (!core::readable_now(view, entry->second.address, holder)) continue;
    edits.paths.emplace_back(path, entry->second.address);
  }
  if (edits.paths.empty()) return std::nullopt;
  return edits;
}

// The captured edits the disk no longer shows once the step moved the tree: said with the way
// back, since nothing but the operation log holds them now.
void undo_note_edits_off_disk(Workspace& workspace, const UndoCapturedEdits& edits,
                              OpRestoreReport& report) {
  EditsOffDisk off{edits.shown, {}, edits.view_op, edits.working_change};
  const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
  const std::string& holder = workspace.engine.identity_text();
  for (const auto& [path, address] : edits.paths) {
    bool shown = false;
    if (!address) {
      shown = core::path_missing_on_disk(workspace.root, path);
    } else if (const std::optional<fs::path> file = core::path_in_tree(workspace.root, path)) {
      auto bytes = core::read_content(view, *address, holder);
      // Content that can no longer be opened is not told as lost on the strength of a failed read.
      shown = !bytes || undo_disk_holds(*file, *bytes);
    }
    if (!shown) off.paths.push_back(path);
  }
  if (!off.paths.empty()) report.edits_off_disk = std::move(off);
}

}  // namespace

std::expected<OpRestoreReport, CliError> apply_op_restore(Workspace& workspace, OpRestoreMode mode,
                                                          std::uint32_t n, bool force) {
  const bool undo = mode == OpRestoreMode::kUndo;
  // The same step killed after it logged is finished, not taken a second time: an undo run again
  // would otherwise step back one more operation over a tree that never reached the first.
  auto edits = uncaptured_edit_paths(workspace);
  UndoViews views(workspace);
  std::optional<UndoTreeLag> lag;
  if (edits) lag = undo_tree_lag(workspace, views, undo, n, *edits);
  if (lag && lag->unfinished) {
    return undo_move_tree(workspace, undo, *lag->unfinished, lag->source_paths);
  }

  const auto& records = views.log();
  if (!records) {
    return std::unexpected(
        undo_refusal_error(core::UndoRefusal::text(codec::codec_error_display(records.error()))));
  }
  if (undo) {
    if (auto planned = core::plan_undo(*records); !planned) {
      return std::unexpected(undo_refusal_error(planned.error()));
    }
  } else if (auto planned = core::plan_restore(*records, n); !planned) {
    return std::unexpected(undo_refusal_error(planned.error()));
  }

  // The move guard. Edits that only a killed step's lagging tree holds are no edits: the
  // version it shows records them.
  if (!force && !lag) {
    if (!edits) return std::unexpected(std::move(edits.error()));
    if (!edits->empty()) return std::unexpected(cli_error(move_refusal_text(*edits)));
  }

  std::vector<std::string> shown_paths;
  if (lag) {
    shown_paths = std::move(lag->source_paths);
  } else if (const std::optional<codec::Oid> shown = working_version(workspace)) {
    const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
    shown_paths = core::graph_resolve_path(view, *shown, workspace.engine.identity_text());
  }

  // The move guard passes over files only the disk holds; the version this step brings in may
  // record some of those paths, and the move would write over them.
  if (!force) {
    if (const core::OpRecord* target = undo_target_record(*records, undo, n)) {
      auto overwrites = undo_unrecorded_overwrites(workspace, views, *target, shown_paths);
      if (!overwrites) return std::unexpected(std::move(overwrites.error()));
      if (!overwrites->empty()) {
        return std::unexpected(cli_error(undo_unrecorded_refusal(*overwrites)));
      }
    }
  }

  const std::optional<UndoCapturedEdits> captured = undo_captured_edits(workspace, views, undo, n);
  auto stepped =
      undo ? core::undo_op(workspace.layout, workspace.dock, workspace.recorded_now)
           : core::restore_op(workspace.layout, workspace.dock, n, workspace.recorded_now);
  if (!stepped) return std::unexpected(undo_refusal_error(stepped.error()));

  if (auto reopened = reopen_workspace(workspace); !reopened) {
    return std::unexpected(undo_tree_lag_error(reopened.error(), undo, *stepped));
  }
  const core::VerbClock clock = core::read_verb_clock();
  workspace.now = clock.opening;
  workspace.recorded_now = clock.recorded;
  auto report = undo_move_tree(workspace, undo, *stepped, shown_paths);
  if (report && captured) undo_note_edits_off_disk(workspace, *captured, *report);
  return report;
}

std::optional<std::expected<OpRestoreReport, CliError>> finish_killed_restore(
    Workspace& workspace) {
  UndoViews views(workspace);
  const auto& records = views.log();
  if (!records || records->empty() || records->back().kind != "restore") return std::nullopt;
  auto edits = uncaptured_edit_paths(workspace);
  if (!edits) return std::nullopt;
  std::optional<UndoTreeLag> lag =
      undo_tree_lag(workspace, views, false, records->back().view_op, *edits);
  if (!lag || !lag->unfinished) return std::nullopt;
  return undo_move_tree(workspace, false, *lag->unfinished, lag->source_paths);
}

OpOutcome op_restore_outcome(const OpRestoreReport& report) {
  return OpOutcome{report.description, report.target, report.heads,
                   report.working,     report.pruned, report.edits_off_disk};
}
std::string render_op_log(std::span<const core::OpRecord> records) {
  if (records.empty()) return "no operations recorded yet\n";
  std::string out;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const core::OpRecord& record = *it;
    out += fmt::format("op {:<4} {:<11} {}", record.number, cage_control_chars(record.kind),
                       cage_control_chars(record.description));
    const std::vector<codec::Oid> heads = core::op_heads(record);
    if (!heads.empty()) {
      out += "  heads {";
      for (std::size_t i = 0; i < heads.size(); ++i) {
        if (i > 0) out += ", ";
        out += codec::hex_encode(heads[i].span().first(4));
      }
      out += '}';
    }
    if (record.barrier) out += "  ⚠ barrier";
    out += '\n';
  }
  return out;
}

}  // namespace varn::work
