#include "varn-work/workspace/workspace.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <algorithm>
#include <string_view>
#include <utility>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/crash_point.hpp"
#include "varn-core/clock.hpp"
#include "varn-core/engine/load.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-core/engine/position_integrity.hpp"
#include "varn-core/engine/purge_intake.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/graph/change_graph.hpp"
#include "varn-core/graph/graph_queries.hpp"
#include "varn-core/oplog.hpp"
#include "varn-core/process_state.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/custody_files.hpp"
#include "varn-core/store/lanes_registry.hpp"
#include "varn-core/store/persist_codec.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-core/store/state_files.hpp"
#include "varn-core/store/working_change_file.hpp"
#include "varn-identity/custody.hpp"
#include "varn-identity/peers.hpp"
#include "varn-net/answer_body.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/base/std_streams.hpp"
#include "varn-work/settings/config.hpp"
#include "varn-work/settings/machine_id.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/text/view_patterns.hpp"
#include "varn-work/workspace/disk_record.hpp"
#include "varn-work/workspace/lane_hold.hpp"
#include "varn-work/workspace/persist.hpp"
#include "varn-work/workspace/position_faults.hpp"

namespace varn::work {

namespace fs = std::filesystem;

PositionFiles WorkingSlot::files() const {
  switch (kind) {
    case Kind::kWorking:
      return {version, std::nullopt};
    case Kind::kNextChange:
      return {std::nullopt, change};
    case Kind::kNone:
      break;
  }
  return {};
}

// An init killed after its store took its name, before the folder the store was assembled in
// went, leaves that folder empty at the root; nothing else would ever remove it. Only an empty
// folder of that exact shape whose process is gone goes: one that still holds a store is the
// next init's to judge.
void workspace_remove_empty_assemblies(const fs::path& root) {
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("..varn.") || !core::tree_staging_owner_gone(name)) continue;
    std::error_code kind_ec;
    if (!fs::is_directory(it->symlink_status(kind_ec)) || kind_ec) continue;
    crash_point("open: remove abandoned assembly", it->path().c_str());
    std::error_code removed;
    fs::remove(it->path(), removed);
  }
}

identity::SessionHost session_host() {
  return identity::SessionHost{user_config_dir(), [] { return machine_id(); }};
}

namespace {

// Where the user stands below the root: PATH words were read from there, so a refusal that
// suggests one writes it from there too.
void note_found_from(Workspace& workspace, const std::optional<fs::path>& found_from) {
  workspace.found_from = found_from;
  workspace.engine.from_dir = found_from ? found_from->generic_string() : std::string();
}

}  // namespace

std::expected<Workspace, std::string> open_current_repo(std::string_view* failure_code) {
  auto found = find_repo_root(".");
  if (!found) return std::unexpected(std::move(found.error()));
  const std::uint8_t need = core::current_repo_need();
  auto workspace =
      open_workspace(found->root, core::read_verb_clock(), (need & core::kNeedGraph) != 0,
                     (need & core::kNeedObjects) != 0, false, failure_code);
  if (!workspace) return workspace;
  note_found_from(*workspace, found->found_from);
  return workspace;
}

std::expected<Workspace, std::string> open_repo_for_remote_verb() {
  auto found = find_repo_root(".");
  if (!found) return std::unexpected(std::move(found.error()));
  auto workspace = open_workspace(found->root, core::read_verb_clock(), true, true, true);
  if (!workspace) return workspace;
  note_found_from(*workspace, found->found_from);
  return workspace;
}

std::expected<Workspace, std::string> open_workspace_at(const fs::path& root) {
  return open_workspace(root, core::read_verb_clock(), true, true);
}

std::expected<void, CliError> reopen_workspace(Workspace& workspace) {
  const core::VerbClock clock{workspace.recorded_now, workspace.now};
  auto fresh = open_workspace(workspace.root, clock, true, true);
  if (!fresh) return std::unexpected(cli_error(std::move(fresh.error())));
  const std::optional<fs::path> found_from = workspace.found_from;
  workspace = std::move(*fresh);
  note_found_from(workspace, found_from);
  return {};
}

std::expected<Workspace, std::string> reopen_workspace_copy(const Workspace& workspace) {
  auto copy = open_workspace(workspace.root, core::read_verb_clock(), true, true);
  if (copy) note_found_from(*copy, workspace.found_from);
  return copy;
}

std::expected<codec::Manifest, CliError> version_manifest(const Workspace& workspace,
                                                          const codec::Oid& version) {
  if (const core::ChangeNode* node = workspace.engine.graph_node(version)) return node->manifest;
  return std::unexpected(
      cli_error(fmt::format("cannot read the tiers of change {}: this position does not hold it",
                            codec::hex_encode(version.span().first(4)))));
}

std::expected<core::PartitionContext, CliError> live_version_filter(const Workspace& workspace) {
  auto abandoned = core::load_abandoned(workspace.layout);
  if (!abandoned) return std::unexpected(cli_error_from_codec(abandoned.error()));
  return core::head_partition_context(workspace.engine, *abandoned, {});
}

std::expected<core::Liveness, CliError> live_version_marks(const Workspace& workspace) {
  auto abandoned = core::load_abandoned(workspace.layout);
  if (!abandoned) return std::unexpected(cli_error_from_codec(abandoned.error()));
  return core::version_liveness(workspace.engine, *abandoned);
}

std::expected<std::vector<codec::Oid>, CliError> live_versions_by_prefix(const Workspace& workspace,
                                                                         std::string_view prefix) {
  auto liveness = live_version_marks(workspace);
  if (!liveness) return std::unexpected(std::move(liveness.error()));
  std::optional<codec::Oid> working;
  if (workspace.working_slot.kind == WorkingSlot::Kind::kWorking) {
    working = workspace.working_slot.version;
  }
  std::vector<codec::Oid> out = workspace.engine.graph_ids_with_prefix(prefix);
  std::erase_if(out, [&](const codec::Oid& id) { return !liveness->is_live(id) || id == working; });
  if (out.size() < 2) return out;
  // Several match: listed ancestors first, which only the whole graph's order tells.
  std::vector<codec::Oid> ordered;
  for (const core::ChangeNode* node : workspace.engine.graph_topo_order()) {
    if (std::ranges::binary_search(out, node->version_id)) ordered.push_back(node->version_id);
  }
  return ordered;
}

namespace {

// Written and read on the main thread only, like the dispatcher's other process-wide values.
bool g_unrecorded_operation = false;

}  // namespace

bool take_unrecorded_operation() {
  return std::exchange(g_unrecorded_operation, false);
}

namespace {

bool record_op_warning(const Workspace& workspace, std::string_view kind,
                       std::string_view description, bool barrier, bool fails_run) {
  // The verb's own work stands whatever happens to the log. A log that could not take the record
  // is said, though, and fails the run unless the verb's own report covers it: undo and `op log`
  // will not know of this step, and an undo would step back the one before it.
  auto recorded = core::record_op(workspace.layout, kind, workspace.dock, description, barrier,
                                  workspace.recorded_now);
  if (!recorded) {
    g_unrecorded_operation = g_unrecorded_operation || fails_run;
    write_stderr_line(fmt::format(
        "warning: the operation log could not record this operation ({}): {}\n  the operation "
        "itself is done, but `varn undo` and `varn op log` will not see it",
        description, codec::codec_error_display(recorded.error())));
    return false;
  }
  return true;
}

}  // namespace

bool record_workspace_op(const Workspace& workspace, std::string_view kind,
                         std::string_view description, bool barrier) {
  return record_op_warning(workspace, kind, description, barrier, true);
}

bool record_workspace_op_said(const Workspace& workspace, std::string_view kind,
                              std::string_view description, bool barrier) {
  return record_op_warning(workspace, kind, description, barrier, false);
}

namespace {

std::string never_materialized_refusal(const fs::path& file, const std::string& error) {
  return fmt::format(
      "{0}: {1}\n  it records which paths arrived here without being written to disk (#1227), so "
      "a capture does not read their absence as a deletion. It is local to this machine, never "
      "travels, and nothing else about this repo is wrong.\n  ⚠ this refuses at the open, so no "
      "verb runs until the file goes:\n    rm {0}\n  then `varn surface` writes those paths, "
      "which is what the record was waiting for. Between the two, a capture may record an "
      "un-materialized path as a deletion.",
      file.string(), error);
}

std::string stale_disk_refusal(const fs::path& file, const std::string& error) {
  return fmt::format(
      "{0}: {1}\n  it records which paths an ingest modified without rewriting the disk (#1256), "
      "so a capture does not read your untouched pre-pull copies as edits that revert the pulled "
      "versions. It is local to this machine, never travels, and nothing else about this repo is "
      "wrong.\n  ⚠ this refuses at the open, so no verb runs until the file goes:\n    rm {0}\n"
      "  then `varn surface` writes the pulled versions, which is what the record was waiting "
      "for. Between the two, a capture may record your stale copies as edits.",
      file.string(), error);
}

core::CustodyState core_custody(const identity::CustodyState& custody) {
  core::CustodyState state;
  switch (custody.kind) {
    case identity::CustodyState::Kind::kUnlocked:
      state.mode = core::CustodyMode::kUnlocked;
      state.recipient = custody.x25519_public.bytes;
      state.opener = core::identity_envelope_opener(*custody.keypair);
      break;
    case identity::CustodyState::Kind::kLocked:
      state.mode = core::CustodyMode::kLocked;
      break;
    default:
      // A plain key still opens what a removal of the passphrase that was cut short (or a writer
      // that still saw the passphrase set) left sealed to it, so such a store opens and heals.
      if (custody.keypair) state = core::plain_custody(*custody.keypair);
      break;
  }
  return state;
}

}  // namespace

#if defined(VARN_CRASH_POINTS)
namespace {

std::function<void()> g_open_slot_read_hook;

}  // namespace

void set_open_slot_read_hook_for_testing(std::function<void()> hook) {
  g_open_slot_read_hook = std::move(hook);
}
#endif

std::expected<Workspace, std::string> open_workspace(const fs::path& root, std::uint64_t fixed_now,
                                                     bool graph, bool objects, bool allow_locked,
                                                     std::string_view* failure_code,
                                                     BodyDeclaration declaration) {
  return open_workspace(root, core::VerbClock::fixed(fixed_now), graph, objects, allow_locked,
                        failure_code, declaration);
}

std::expected<Workspace, std::string> open_workspace(const fs::path& root, core::VerbClock clock,
                                                     bool graph, bool objects, bool allow_locked,
                                                     std::string_view* failure_code,
                                                     BodyDeclaration declaration) {
  const auto failed_with = [failure_code](std::string_view code) {
    if (failure_code != nullptr) *failure_code = code;
  };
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
  workspace.now = clock.opening;
  workspace.recorded_now = clock.recorded;
  workspace.layout = core::StoreLayout::primary(marker);
  // The pointer is a plain file varn writes: a link in its place is refused, never read, so no
  // other file's bytes are taken for it or shown.
  if (struct stat link{};
      ::lstat((marker / "store").c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    return std::unexpected(fmt::format(
        "lane at {0}: {1} is a symbolic link — a lane's store pointer is a plain file varn writes, "
        "holding the shared store's path, and no other file is read in its place. Replace the "
        "link with a file holding the path of the primary's .varn",
        display_path(root), display_path(marker / "store")));
  }
  if (auto pointer = read_trimmed_file(marker / "store")) {
    // The shared store is checked before the lane's own id: a lane whose store is gone cannot
    // be opened whatever else its `.varn/` holds.
    const fs::path shared_store(*pointer);
    struct stat identity {};
    if (::stat((shared_store / "identity").c_str(), &identity) != 0) {
      if (!store_pointer_shown(*pointer)) {
        return std::unexpected(
            fmt::format("lane at {} points at a missing store: {} holds no path of one",
                        display_path(root), display_path(marker / "store")));
      }
      return std::unexpected(fmt::format("lane at {} points at a missing store {}",
                                         display_path(root), display_path(shared_store)));
    }
    workspace.lane_id = read_trimmed_file(marker / "lane-id");
    // The id becomes a directory name under the shared store's `lanes/`: only the shape lane
    // ids are minted with passes.
    if (!workspace.lane_id || !valid_lane_id(*workspace.lane_id)) {
      return std::unexpected(
          fmt::format("malformed lane at {} — no lane-id in its .varn/", display_path(root)));
    }
    // The heartbeat only tells the lane listing this lane is in use; failing to refresh it
    // must not stop the verb, and it is refreshed before anything the load may refuse.
    workspace.layout.store_dir = shared_store;
    (void)core::touch_lane_heartbeat(workspace.layout, *workspace.lane_id, root, clock.recorded);
  }
  auto store = open_store_dir(root, workspace.layout.store_dir, declaration);
  if (!store) return std::unexpected(std::move(store.error()));
  if (!workspace.lane_id) workspace_remove_empty_assemblies(root);
  workspace.store_dir = std::move(*store);
  workspace.layout.store_dir = workspace.store_dir;
  // A host's answers to this verb are staged beside the store they are for.
  net::set_answer_staging_dir(workspace.store_dir);

  // Custody comes before the engine: a locked keyring is read sealed.
  const identity::CustodyState custody =
      identity::open_custody(workspace.store_dir, session_host());
  std::optional<codec::PublicKey> locked_public_key;
  switch (custody.kind) {
    case identity::CustodyState::Kind::kIdPubUnreadable:
      return std::unexpected(custody.message);
    case identity::CustodyState::Kind::kLocked:
      if (!allow_locked) {
        failed_with("custody_locked");
        return std::unexpected(identity::custody_locked_message(custody.wrong_env, custody.note));
      }
      locked_public_key = custody.claimed_key;
      workspace.custody_lock = CustodyLockFacts{custody.wrong_env, custody.note};
      break;
    case identity::CustodyState::Kind::kUnlocked:
      workspace.keypair = custody.keypair;
      break;
    case identity::CustodyState::Kind::kPlain:
      break;
  }
  core::CustodyState installed = core_custody(custody);
  if (locked_public_key) {
    if (auto x = codec::crypto::ed25519_public_to_x25519(*locked_public_key)) {
      installed.recipient = x->bytes;
    }
  }
  core::set_custody_state(workspace.layout, std::move(installed));

  auto engine = core::load_engine_state(workspace.layout, root, graph, objects);
  if (!engine) {
    failed_with(codec::codec_error_code(engine.error()));
    return std::unexpected(codec::codec_error_display(engine.error()));
  }
  workspace.engine = std::move(*engine);
  // A damaged byte in a file that names a version reads as a position with no parent: every
  // verb would go on over it, and the next signature would make a root of the whole tree.
  if (graph && !positions_with_faulty_records_open()) {
    if (auto fault = core::find_position_record_fault(workspace.engine, workspace.layout,
                                                      core::load_working(workspace.layout),
                                                      core::load_tip(workspace.layout))) {
      failed_with("backend");
      return std::unexpected(position_fault_refusal(workspace.layout, *fault));
    }
  }
  if (graph) {
    core::set_shallow_missing_parents(workspace.engine.graph_absent_parents().size());
  }

  workspace.peer_keys = identity::parse_public_keys(
      identity::peer_registry_entries(identity::load_peers(workspace.store_dir)));
  auto view = load_view_patterns(workspace.store_dir);
  if (!view) return std::unexpected(std::move(view.error()));
  workspace.view_patterns = std::move(*view);
  std::optional<core::ViewMatcher> in_view;
  if (auto filter = view_filter(workspace.view_patterns)) {
    in_view = [filter = std::move(*filter)](std::string_view path) { return filter.in_view(path); };
  }
  core::set_view_filter(workspace.engine, std::move(in_view));
  workspace.identity_name = workspace.engine.identity_text();
  workspace.dock = core::load_dock(workspace.layout);
  workspace.tip = core::load_tip(workspace.layout);

  auto never = read_never_materialized(workspace);
  if (!never) {
    return std::unexpected(never_materialized_refusal(
        core::never_materialized_path(workspace.layout), never.error().message));
  }
  workspace.engine.never_materialized_paths = std::move(*never);
  auto stale = read_stale_disk(workspace);
  if (!stale) {
    return std::unexpected(
        stale_disk_refusal(core::stale_disk_path(workspace.layout), stale.error().message));
  }
  workspace.engine.stale_disk_paths = std::move(*stale);
  auto burned = read_burned_disk_matches(workspace);
  if (!burned) return std::unexpected(std::move(burned.error().message));
  workspace.engine.burned_disk_paths = std::move(*burned);

  // A lane carries the restricted keys only when it was made to hold them.
  if (workspace.lane_id) {
    const auto entry = core::load_lane_entry(workspace.layout, *workspace.lane_id);
    workspace.engine.hold_narrowed = !entry || !entry->hold_restricted;
    workspace.restricted_withheld = workspace.engine.hold_narrowed;
  }

#if defined(VARN_CRASH_POINTS)
  if (g_open_slot_read_hook) g_open_slot_read_hook();
#endif
  const PositionFiles on_disk = read_position(workspace.layout);
  if (on_disk.working) {
    workspace.working_slot = WorkingSlot::working(*on_disk.working);
  } else if (on_disk.next_change) {
    workspace.working_slot = WorkingSlot::next(*on_disk.next_change);
  }
  workspace.slot_as_loaded = workspace.working_slot.files();
  workspace.position_as_read = on_disk;
  const WorkingSlot slot_read = workspace.working_slot;
  bool slot_let_go = false;
  // The slot as the files hold it stays what was loaded, so the next persist writes the
  // recovered one over it.
  if (graph) {
    if (auto version = working_head_left_unnamed(workspace.engine, workspace.working_slot)) {
      workspace.working_slot = WorkingSlot::working(*version);
    } else if (working_version_let_go(workspace.engine, workspace.layout, workspace.working_slot)) {
      // The slot the killed run was about to write is a fresh change over the heads it left:
      // minted once the author is known, and written at the end of the open, as that run's
      // persist would have written it, so every later read names the same change. Until then
      // the slot stays as read, so a persist on the way (a lane's seal) leaves it alone.
      slot_let_go = true;
    }
  }

  // Custody read the plain key already; a key file it could not read fails the open only here,
  // after the position files, as loading the key always has.
  if (custody.kind == identity::CustodyState::Kind::kPlain) {
    if (custody.key_error) {
      return std::unexpected(identity::identity_error_display(*custody.key_error));
    }
    workspace.keypair = custody.keypair;
  }
  if (workspace.keypair) {
    workspace.own_public_key = workspace.keypair->public_key;
  } else if (locked_public_key) {
    workspace.own_public_key = *locked_public_key;
  }
  workspace.engine.author_key = workspace.own_public_key;
  // A burn this identity signed on another machine is its own word, not a stranger's: held for
  // review, it would leave the burned bytes readable here until the user trusted herself.
  std::vector<codec::PublicKey> honoured = workspace.peer_keys;
  if (workspace.own_public_key) honoured.push_back(*workspace.own_public_key);
  core::install_peer_purge_policy(workspace.engine, std::move(honoured));

  // A handle whose custody stayed locked can open no key: it neither seals a lane nor settles.
  if (workspace.custody_lock) {
    if (slot_let_go) workspace.working_slot = WorkingSlot::none();
    return workspace;
  }
  if (lane_hold_unsealed(workspace)) {
    if (auto sealed = seal_lane_hold(workspace); !sealed) {
      return std::unexpected(std::move(sealed.error().message));
    }
  }
  if (graph) {
    if (auto settled = settle_stale_disk(workspace); !settled) {
      return std::unexpected(std::move(settled.error().message));
    }
  }
  if (slot_let_go) {
    workspace.working_slot = WorkingSlot::none();
    if (auto fresh = core::mint_change_id_if_identity(workspace.engine)) {
      workspace.working_slot = WorkingSlot::next(*fresh);
      // The view and the slot were read one after the other without the lock: a command that
      // wrote between the two reads leaves a slot naming its own working version beside a view
      // read before it, which looks just like a killed run's leftovers. So the view is compared
      // under the lock too, and when it moved the slot stays as read: neither this write nor a
      // later persist of this handle drops the other command's working change.
      if (!persist_position(workspace, ViewGuard::kAlways)) {
        workspace.working_slot = slot_read;
      }
    }
  }
  return workspace;
}

std::optional<codec::Oid> working_head_left_unnamed(const core::Engine& engine,
                                                    const WorkingSlot& slot) {
  std::optional<codec::ChangeId> change;
  const core::ChangeNode* named = nullptr;
  if (slot.kind == WorkingSlot::Kind::kNextChange) {
    change = slot.change;
  } else if (slot.kind == WorkingSlot::Kind::kWorking) {
    named = engine.graph_node(slot.version);
    if (named == nullptr || !named->change_id) return std::nullopt;
    change = named->change_id;
  } else {
    return std::nullopt;
  }
  const std::vector<codec::Oid> heads = engine.graph_heads();
  if (named != nullptr && std::ranges::find(heads, slot.version) != heads.end()) {
    return std::nullopt;
  }
  for (const codec::Oid& head : heads) {
    const core::ChangeNode* node = engine.graph_node(head);
    if (node == nullptr || !core::is_authored_unsigned(*node) || node->change_id != change) {
      continue;
    }
    // Replacing a working version, the new one names the old as its predecessor.
    if (named != nullptr &&
        std::ranges::find(node->predecessors, slot.version) == node->predecessors.end()) {
      continue;
    }
    return head;
  }
  return std::nullopt;
}

bool working_version_let_go(const core::Engine& engine, const core::StoreLayout& layout,
                            const WorkingSlot& slot) {
  if (slot.kind != WorkingSlot::Kind::kWorking || engine.graph_node(slot.version) != nullptr) {
    return false;
  }
  const std::optional<codec::Bytes> kept = core::load_working_change(layout);
  if (!kept) return false;
  auto nodes = core::decode_graph_file(*kept);
  if (!nodes) return false;
  return std::ranges::any_of(*nodes, [&](const core::ChangeNode& node) {
    return node.version_id == slot.version && core::is_authored_unsigned(node);
  });
}

PositionFiles read_position(const core::StoreLayout& layout) {
  return PositionFiles{core::load_working(layout), core::load_next_change(layout)};
}

bool valid_lane_id(std::string_view id) {
  return core::is_valid_lane_id(id);
}

std::vector<codec::Oid> repo_heads(const Workspace& workspace) {
  return workspace.engine.graph_heads();
}

std::vector<codec::Oid> graph_ids_topo(const Workspace& workspace) {
  if (workspace.engine.graph_withheld()) return {};
  return workspace.engine.graph_ids_topo();
}

}  // namespace varn::work
