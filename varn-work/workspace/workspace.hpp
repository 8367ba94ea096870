#pragma once
// The workspace/ folder: the repository handle and the position files it cannot be opened or
// saved without, which include one another: persist, the disk record, the lane hold, the working
// version and the bisect session it reads, the history operations on the handle, and
// materializing a version into the tree. It includes settings/, tree/ and the folders below
// them.
//
// The repository handle of one verb: where the repository is, its store and position
// directories, and the Engine loaded with exactly the parts the dispatched verb declared. The
// working-tree layer grows it into the full handle (keys, position, working slot).

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-core/clock.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/partition.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/position_records.hpp"
#include "varn-identity/unlock_session.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/text/view_patterns.hpp"

namespace varn::work {

// The `working` and `next-change` pair of a position, which persisting compares.
struct PositionFiles {
  std::optional<codec::Oid> working;
  std::optional<codec::ChangeId> next_change;
  bool operator==(const PositionFiles&) const = default;
};

// The working-change slot: nothing, a pending handle minted for the next change, or a recorded
// working version.
struct WorkingSlot {
  enum class Kind : std::uint8_t { kNone, kNextChange, kWorking };
  Kind kind = Kind::kNone;
  codec::ChangeId change{};
  codec::Oid version{};
  static WorkingSlot none() { return {}; }
  static WorkingSlot next(const codec::ChangeId& id) { return {Kind::kNextChange, id, {}}; }
  static WorkingSlot working(const codec::Oid& id) { return {Kind::kWorking, {}, id}; }
  // The position files this slot stands for.
  PositionFiles files() const;
};

// Why custody stayed locked for a handle the opener allowed to open that way.
struct CustodyLockFacts {
  bool wrong_env = false;
  identity::SessionNote note = identity::SessionNote::kNoSession;
};

struct Workspace {
  // Present when custody is open and a key file was read.
  std::shared_ptr<const codec::IdentityKeypair> keypair;
  std::filesystem::path root;
  std::optional<std::filesystem::path> found_from;
  std::filesystem::path store_dir;
  std::optional<std::string> lane_id;
  std::string identity_name;
  std::optional<codec::PublicKey> own_public_key;
  // The store directory (shared, also in a lane), the position directory and plain custody.
  core::StoreLayout layout;
  // The graph and the object store as the dispatched row's RepoNeed declared them; reading a
  // part not declared stops the program, never answers empty.
  core::Engine engine{std::filesystem::path{}, std::string{}};
  // The verb's clock, taken once at the open. `now` is the time sealed content is judged at
  // (embargoes, escrowed keys, grant expiries): in the build users run the system clock's, never
  // VARN_CLOCK's. `recorded_now` is the time the verb records and shows (operation times,
  // tombstones, heartbeats and the ages read from them), which VARN_CLOCK sets in every build.
  std::uint64_t now = 0;
  std::uint64_t recorded_now = 0;

  std::string dock = "main";
  // The position's pinned version (its `tip` file), when it pins one.
  std::optional<codec::Oid> tip;
  std::optional<CustodyLockFacts> custody_lock;
  // The public keys of the store's peer registry (entries that do not parse are left out).
  std::vector<codec::PublicKey> peer_keys;
  // The store's view patterns; empty is no view.
  std::vector<ViewPattern> view_patterns;
  bool restricted_withheld = false;
  // Guards the two copies below; persisting takes it.
  std::unique_ptr<std::mutex> position_lock = std::make_unique<std::mutex>();
  // Absent only in the handle assembled for a store being created.
  std::optional<PositionFiles> position_as_read;
  PositionFiles slot_as_loaded;
  bool forge_view = false;
  WorkingSlot working_slot;
};

// The position's `working` and `next-change` as they stand on disk.
PositionFiles read_position(const core::StoreLayout& layout);
// A persist writes the position's graph view before its slot. Killed between the two, it leaves
// a head that is the working version it was about to name, while the slot still holds the
// pending handle or the working version before it: that head, unsigned, of the slot's change and
// (replacing a version) naming the slot's version as its predecessor, is returned. Read as a
// finalized version it would be built on and buried in history unsigned.
std::optional<codec::Oid> working_head_left_unnamed(const core::Engine& engine,
                                                    const WorkingSlot& slot);
// A persist writes the heads before the slot, and keeps a working version the heads let go of in
// the working-change file until the slot has let go of it too. Killed in between (`squash` having
// folded the version into its target, say), it leaves the slot naming a version the view no
// longer holds, read as a working change of no change over no parent. Whether the slot is such a
// version.
bool working_version_let_go(const core::Engine& engine, const core::StoreLayout& layout,
                            const WorkingSlot& slot);
// The shape lane ids are minted with; anything else read from a lane's `.varn/` is refused
// before it becomes a path.
bool valid_lane_id(std::string_view id);

// What the open reads of the machine: the configuration directory and this machine's token.
identity::SessionHost session_host();

// Opens the repository around the current directory, loading only the parts the dispatched
// verb declared. The error is the text users see (the verb opener adds the code); when the
// store was found but one of its files failed to load, `failure_code` receives that failure's
// code.
std::expected<Workspace, std::string> open_current_repo(std::string_view* failure_code = nullptr);

// The open sequence from a known root: the store and position directories, the lane's
// heartbeat, then the engine with the parts asked for.
// With allow_locked, a passphrase-locked custody that nothing opens gives a handle without a
// keypair instead of a refusal. A failure to load the store's files, or a locked custody, puts
// its code in `failure_code`; the other refusals leave it alone. A body-deferred position opens
// only for a caller that declares how it treats bodies.
std::expected<Workspace, std::string> open_workspace(
    const std::filesystem::path& root, core::VerbClock clock, bool graph, bool objects,
    bool allow_locked = false, std::string_view* failure_code = nullptr,
    BodyDeclaration declaration = BodyDeclaration::kNothingDeclared);
// The same with one fixed time for both clocks, as a test sets it.
std::expected<Workspace, std::string> open_workspace(
    const std::filesystem::path& root, std::uint64_t fixed_now, bool graph, bool objects,
    bool allow_locked = false, std::string_view* failure_code = nullptr,
    BodyDeclaration declaration = BodyDeclaration::kNothingDeclared);
#if defined(VARN_CRASH_POINTS)
// Runs between the open's read of the view and its read of the slot files, so a test can have a
// second writer move the position there; an empty hook restores normal running. Test builds only.
void set_open_slot_read_hook_for_testing(std::function<void()> hook);
#endif
// The opener of the verbs that run while custody is locked: graph and objects, custody may stay
// locked.
std::expected<Workspace, std::string> open_repo_for_remote_verb();
// A fresh handle on the root with both parts and a fresh clock.
std::expected<Workspace, std::string> open_workspace_at(const std::filesystem::path& root);
// Reopens the same root in place, keeping the verb's clock.
std::expected<void, CliError> reopen_workspace(Workspace& workspace);
// A second handle on the same root (both parts, a fresh clock) that keeps where discovery
// started.
std::expected<Workspace, std::string> reopen_workspace_copy(const Workspace& workspace);

// The manifest of a version the handle's graph holds; refused for one it does not hold.
std::expected<codec::Manifest, CliError> version_manifest(const Workspace& workspace,
                                                          const codec::Oid& version);

// The position's live-version test: its `abandoned` set and the graph's rewritten versions.
std::expected<core::PartitionContext, CliError> live_version_filter(const Workspace& workspace);
// The same test without the lists of every version by change, so no node is built for it.
std::expected<core::Liveness, CliError> live_version_marks(const Workspace& workspace);
// Live versions other than the working change whose hex id starts with `prefix`, ancestors first.
std::expected<std::vector<codec::Oid>, CliError> live_versions_by_prefix(const Workspace& workspace,
                                                                         std::string_view prefix);

// Records an operation in the position's log. A failure is warned of and does not stop the
// verb, whose work is done, but it is remembered: the verb then exits non-zero, since `undo`
// would step back the operation before it. Never call it while this process holds the store lock.
// Answers whether the log took it, for a verb that has more to say when it did not.
bool record_workspace_op(const Workspace& workspace, std::string_view kind,
                         std::string_view description, bool barrier);
// The same, for a verb whose own report then says what the missing record costs: the warning is
// printed and the run does not fail for it.
bool record_workspace_op_said(const Workspace& workspace, std::string_view kind,
                              std::string_view description, bool barrier);
// Whether an operation went unrecorded since the last call, which forgets it. The dispatcher
// asks once, after the verb.
bool take_unrecorded_operation();

// The change graph's heads in stored order; empty when no change is recorded. Reads the graph.
std::vector<codec::Oid> repo_heads(const Workspace& workspace);
// The version ids the handle's graph holds, ancestors first; reads the graph as the handle holds
// it and loads nothing, so the opener may count them for any verb.
std::vector<codec::Oid> graph_ids_topo(const Workspace& workspace);

}  // namespace varn::work
