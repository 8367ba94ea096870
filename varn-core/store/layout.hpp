#pragma once
// store/ holds a repository's files: where each lives, the atomic writes and the store lock, loose
// objects and packs, the persist codec, every state file's format (the op log's among them) and
// the integrity check. It may include graph/, never worktree/ or engine/ above it.
//
// Where each piece of a repository's state lives: the shared store directory, the position
// directory of one working position, and the table of the named entries of `.varn/`.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/custody_state.hpp"

namespace varn::core {

// The value every loader and saver of the store receives. A position is a lane exactly when the
// two directories differ.
struct StoreLayout {
  std::filesystem::path store_dir;
  std::filesystem::path position_dir;
  CustodyState custody;

  // Primary position: both directories are the given `.varn` directory.
  static StoreLayout primary(const std::filesystem::path& dir);
};

// The entries of `.varn/`; each value is the entry's number in the declaration of the kinds.
enum class EntryKind : std::uint8_t {
  kIdentity = 0,
  kObjects = 1,
  kGraph = 2,
  kKeyring = 3,
  kEscrow = 4,
  kManifest = 5,
  kDeposits = 6,
  kPurges = 7,
  kQuarantinePurges = 8,
  kAttestations = 9,
  kAttestationLedger = 10,
  kGrantCursors = 11,
  kBurn = 12,
  kLost = 13,
  kQuarantine = 14,
  kConfig = 15,
  kShallow = 16,
  kDeferredBodies = 17,
  kWorking = 18,
  kTreeHash = 19,
  kStatCache = 20,
  kForgeView = 21,
  kMaterializedBy = 22,
  kNeverMaterialized = 23,
  kStaleDisk = 24,
  kStaleDiskUnverified = 25,
  kNextChange = 26,
  kTip = 27,
  kDock = 28,
  kHeads = 29,
  kWorkingChange = 30,
  kConflicts = 31,
  kAbandoned = 32,
  kBisect = 33,
  kResolved = 34,
  kInProgress = 35,
  kOps = 36,
  kId = 37,
  kIdPub = 38,
  kPeers = 39,
  kGitMirror = 40,
  kLanes = 41,
  kObjectDigests = 42,
  kCloneUnfinished = 43,
};

enum class EntryDir : std::uint8_t { kStore, kPosition };

// How the operation log's capture of a position's view treats an entry.
enum class ViewClass : std::uint8_t { kOutside, kPointer, kView };

struct EntrySpec {
  EntryKind kind;
  std::string_view name;
  EntryDir dir;
  ViewClass view_class;
  // The view slot (0 to 7) of a view entry; unused otherwise.
  std::uint8_t view_slot;
  // Why an outside entry is not view state; empty for the others.
  std::string_view outside_reason;
};

inline constexpr std::size_t kEntryCount = 44;

// The entry table in row order; every walk over the entries goes in this order.
std::span<const EntrySpec, kEntryCount> store_entry_table();
const EntrySpec& entry_spec(EntryKind kind);

// The entry's path in the directory the table gives it; nothing is created or checked.
std::filesystem::path entry_path(const StoreLayout& layout, EntryKind kind);

std::filesystem::path identity_path(const StoreLayout& layout);
std::filesystem::path objects_path(const StoreLayout& layout);
std::filesystem::path manifest_path(const StoreLayout& layout);
std::filesystem::path keyring_path(const StoreLayout& layout);
std::filesystem::path escrow_path(const StoreLayout& layout);
std::filesystem::path graph_path(const StoreLayout& layout);
std::filesystem::path deposits_path(const StoreLayout& layout);
std::filesystem::path purges_path(const StoreLayout& layout);
std::filesystem::path quarantine_purges_path(const StoreLayout& layout);
std::filesystem::path attestations_path(const StoreLayout& layout);
std::filesystem::path attestation_ledger_path(const StoreLayout& layout);
std::filesystem::path grant_cursors_path(const StoreLayout& layout);
std::filesystem::path burn_path(const StoreLayout& layout);
std::filesystem::path lost_path(const StoreLayout& layout);
std::filesystem::path quarantine_path(const StoreLayout& layout);
std::filesystem::path config_path(const StoreLayout& layout);
std::filesystem::path shallow_path(const StoreLayout& layout);
std::filesystem::path deferred_bodies_path(const StoreLayout& layout);
std::filesystem::path clone_unfinished_path(const StoreLayout& layout);
std::filesystem::path working_path(const StoreLayout& layout);
std::filesystem::path tip_path(const StoreLayout& layout);
std::filesystem::path tree_hash_path(const StoreLayout& layout);
std::filesystem::path stat_cache_path(const StoreLayout& layout);
std::filesystem::path forge_view_path(const StoreLayout& layout);
std::filesystem::path materialized_by_path(const StoreLayout& layout);
std::filesystem::path never_materialized_path(const StoreLayout& layout);
std::filesystem::path stale_disk_path(const StoreLayout& layout);
std::filesystem::path stale_disk_unverified_path(const StoreLayout& layout);
std::filesystem::path next_change_path(const StoreLayout& layout);
std::filesystem::path heads_path(const StoreLayout& layout);
std::filesystem::path working_change_path(const StoreLayout& layout);
std::filesystem::path conflicts_path(const StoreLayout& layout);
std::filesystem::path dock_path(const StoreLayout& layout);
std::filesystem::path abandoned_path(const StoreLayout& layout);
std::filesystem::path bisect_path(const StoreLayout& layout);
std::filesystem::path resolved_path(const StoreLayout& layout);
std::filesystem::path in_progress_path(const StoreLayout& layout);
std::filesystem::path ops_path(const StoreLayout& layout);
std::filesystem::path id_path(const StoreLayout& layout);
std::filesystem::path id_pub_path(const StoreLayout& layout);
std::filesystem::path peers_path(const StoreLayout& layout);
std::filesystem::path git_mirror_path(const StoreLayout& layout);
std::filesystem::path lanes_path(const StoreLayout& layout);
std::filesystem::path object_digests_path(const StoreLayout& layout);

// The mode an entry's file is created with: owner-only for the entries that can hold secrets in
// the clear (the plain keyring and escrow, the identity's signing key).
FileMode entry_file_mode(EntryKind kind);
// Replaces the entry's file atomically, created with the entry's mode.
IoResult write_entry_atomic(const StoreLayout& layout, EntryKind kind,
                            std::span<const std::uint8_t> bytes);

// The lock file and the two pointer files of a lane's `.varn`; none of them is a table entry.
inline constexpr std::string_view kStoreLockName = "store.lock";
inline constexpr std::string_view kStorePointerName = "store";
inline constexpr std::string_view kLaneIdName = "lane-id";

// Paths compared component by component: '\' counts as '/', and empty components (a trailing
// or doubled separator) and "." components are ignored.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

bool is_lane_position(const StoreLayout& layout);
void set_custody_state(StoreLayout& layout, CustodyState custody);

// What make_private_directory does with a directory already at its name. kTakeThroughLink also
// takes a link to a directory: a user's own `.varn` link, which `init` fills where it points.
enum class ExistingDirectory : std::uint8_t { kTake, kTakeThroughLink, kRefuse };

// Makes `dir` (its parent must exist) a directory private to its owner, whatever the umask. Unless
// kTakeThroughLink, never through a link: a link at the name is refused as not a directory,
// neither followed nor changed. With kTake a real directory already there is made private too;
// with kRefuse it is the file-exists error and is left as it was. A directory this call made and
// could not make private is removed again. A failure is the system's error.
std::error_code make_private_directory(const std::filesystem::path& dir,
                                       ExistingDirectory existing);

// Creates a `.varn` directory (its missing parents as usual) private to its owner, whatever the
// umask: it holds the identity's key, the keyring and every state file, and a directory others
// may write lets them replace any of them. A directory already there is made private too. A
// failure is the system's error with the path it concerns.
std::expected<void, PathError> create_store_directory(
    const std::filesystem::path& dir, ExistingDirectory existing = ExistingDirectory::kTake);

// Whether the store's `identity` entry exists; never fails.
bool identity_exists(const StoreLayout& layout);

// A lane's pointer files, read as trimmed text; any failure or a blank file is absent.
std::optional<std::filesystem::path> read_store_pointer(const std::filesystem::path& dir);
std::optional<std::string> read_lane_id(const std::filesystem::path& dir);

// Whether the directory holds any store state: its `store`, its `lane-id`, or any table entry.
bool has_store_entries(const std::filesystem::path& dir);

// The first failed rule as a message; none when the name may be a dock.
std::optional<std::string> validate_dock_name(std::string_view name);

}  // namespace varn::core
