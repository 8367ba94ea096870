/*
 * Maps each kind of store entry to its file name, directory and view class through one constant
 * table, and holds the helpers that create, recognise and compare store directories. A named
 * accessor calls entry_path, which asks entry_spec for the kind's row and joins the row's name to
 * one of the layout's two directories. In a primary layout both directories are the same; in a
 * lane the position directory is a different one, so the lane shares the store's entries and keeps
 * its own position. The table and its index are compile-time constants, so lookups share no
 * mutable state and need no set-up.
 */
#include "varn-core/store/layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "varn-codec/crash_point.hpp"
#include "varn-codec/invariant.hpp"
#include "varn-core/store/atomic_file.hpp"

namespace varn::core {

namespace fs = std::filesystem;

namespace {

using enum EntryKind;
// These short names keep each table row narrow. S and P choose which of the layout's directories
// entry_path joins the name to.
constexpr EntryDir S = EntryDir::kStore;
constexpr EntryDir P = EntryDir::kPosition;
constexpr ViewClass O = ViewClass::kOutside;
constexpr ViewClass PTR = ViewClass::kPointer;
constexpr ViewClass V = ViewClass::kView;

// Rows marked O carry the reason they stay outside a view step; PTR and V rows leave it empty. The
// V rows are numbered 0 to 7 without a repeat and all others hold 0, so the number means nothing
// until the class has been checked.
constexpr std::array<EntrySpec, kEntryCount> kTable{{
    {kIdentity, "identity", S, O, 0, "the keyholder name is repo identity, not view state"},
    {kObjects, "objects", S, O, 0,
     "content-addressed and immutable; a view step moves pointers, never bytes"},
    {kManifest, "manifest", S, O, 0,
     "the grant audit trail is forward-only; grants are barrier ops"},
    {kKeyring, "keyring", P, O, 0,
     "custody is forward-only; a view step must never drop or resurrect a key"},
    {kEscrow, "escrow", P, O, 0,
     "embargoed custody flushes on the clock (ADR 0007), not on the view"},
    {kGraph, "graph", S, O, 0,
     "append-only node store; undo re-points heads instead of rewriting history"},
    {kDeposits, "deposits", S, O, 0,
     "a delivered deposit is a fact about a remote's mailbox; no local view step unsends it"},
    {kPurges, "purges", S, O, 0, "a revocation is forward-only (ADR 0009); maroon is a barrier op"},
    {kQuarantinePurges, "quarantine-purges", S, O, 0,
     "held burn requests await a human (#503); a view step answers nothing"},
    {kAttestations, "attestations", S, O, 0, "signed statements are forward-only (ADR 0018)"},
    {kAttestationLedger, "attestation-ledger", S, O, 0,
     "a sent attestation is a fact about a remote; no local view step unsends it"},
    {kGrantCursors, "grant-cursors", S, O, 0,
     "a cursor states what the keyring beside it was filed from, and custody is forward-only"},
    {kBurn, "burn", S, O, 0,
     "destruction is forward-only (ADR 0038); a tombstone outlives every view"},
    {kLost, "lost", S, O, 0, "a view reset must not un-acknowledge accepted loss (#335)"},
    {kQuarantine, "quarantine", S, O, 0,
     "another sender's held grants are a mailbox, not this position's view"},
    {kConfig, "config", S, O, 0, "named remotes are configuration, not view state"},
    {kShallow, "shallow", S, O, 0,
     "how deep this store's history runs is a property of what was FETCHED; a view step moves "
     "heads and takes no history away"},
    {kDeferredBodies, "deferred-bodies", S, O, 0,
     "whether this store asks for bodies on demand is a property of how it was MADE (#2043); a "
     "view step moves heads and fetches nothing"},
    {kWorking, "working", P, PTR, 0, ""},
    {kTip, "tip", P, PTR, 0, ""},
    {kTreeHash, "tree-hash", P, PTR, 0, ""},
    {kStatCache, "stat-cache", P, O, 0,
     "a non-authoritative stat cache over this position's disk (#1669); restoring an old one "
     "could only cost a re-read, and every state of it — absent, stale, corrupt — yields the "
     "same answer"},
    {kForgeView, "forge-view", P, O, 0,
     "a non-authoritative record of the last forge read a ticket read made (#2430); restoring an "
     "old one could only cost a fetch, and a ticket read never writes the forge's changes to a "
     "position, so there is nothing of it for a view step to restore"},
    {kMaterializedBy, "materialized-by", P, O, 0,
     "which machine last materialized this tree is a fact about the disk (#986); a view step "
     "must never fake or clear an arrival"},
    {kNeverMaterialized, "never-materialized", P, O, 0,
     "which paths were never written here is a fact about the disk (#1227), like its sibling "
     "`materialized-by`; a view step re-materializes and clears it for real"},
    {kStaleDisk, "stale-disk", P, O, 0,
     "which pre-pull bytes the disk still shows is a fact about the disk (#1256), like its two "
     "siblings; a view step re-materializes and clears it for real"},
    {kStaleDiskUnverified, "stale-disk-unverified", P, O, 0,
     "which pre-pull bytes a locked ingest could not yet check is a fact about the disk (#1963), "
     "like the three records it sits beside; the open that can check it settles it for real"},
    {kNextChange, "next-change", P, PTR, 0, ""},
    {kHeads, "heads", P, V, 0, ""},
    {kWorkingChange, "working-change", P, V, 1, ""},
    {kConflicts, "conflicts", P, V, 2, ""},
    {kDock, "dock", P, V, 3, ""},
    {kAbandoned, "abandoned", P, V, 4, ""},
    {kBisect, "bisect", P, V, 5, ""},
    {kResolved, "resolved", P, V, 6, ""},
    {kInProgress, "in-progress", P, V, 7, ""},
    {kOps, "ops", P, O, 0, "the log cannot capture itself"},
    {kId, "id", S, O, 0, "varn-identity's signing keypair (ADR 0014), not view state"},
    {kIdPub, "id.pub", S, O, 0, "varn-identity's public half (ADR 0014), not view state"},
    {kPeers, "peers", S, O, 0, "the peer registry gates trust (ADR 0015); undo must not un-trust"},
    {kGitMirror, "git-mirror", S, O, 0,
     "the mirror is a projection the ferry rebuilds (ADR 0028/0034)"},
    {kLanes, "lanes", S, O, 0,
     "an undo in one lane must never rewind another lane's registry entry"},
    {kObjectDigests, "object-digests", P, O, 0,
     "a non-authoritative record of the plaintext digest each sealed object opened to here, like "
     "the stat cache beside it; an address never changes what it holds, so restoring an old one "
     "could only cost an opening"},
    {kCloneUnfinished, "clone-unfinished", S, O, 0,
     "a clone cut short is a fact about how this store was MADE, like `deferred-bodies`; only the "
     "clone run again that completes it takes the mark away"},
}};

// Each kind's row, found once.
constexpr std::array<std::uint8_t, kEntryCount> kRowOfKind = [] {
  // Starts as all zeros, so a kind without a row would silently be answered with row 0,
  // `identity`.
  std::array<std::uint8_t, kEntryCount> rows{};
  for (std::size_t row = 0; row < kTable.size(); ++row) {
    // Turns the table round, from row to kind into kind to row, so rows need not follow the enum's
    // order. If two rows named one kind, the later would win. A kind beyond the array stops the
    // build, because this runs in a constant expression.
    rows[static_cast<std::size_t>(kTable[row].kind)] = static_cast<std::uint8_t>(row);
  }
  return rows;
}();

// Splits by text alone and never asks the file system, so links and ".." stay unresolved.
// "/a//b/./c/" gives "/", "a", "b", "c".
std::vector<std::string> path_components(const fs::path& p) {
  std::string text = p.generic_string();
  for (char& c : text) {
    // A backslash counts as a separator on every platform, so "a\b" and "a/b" split alike.
    if (c == '\\') c = '/';
  }
  std::vector<std::string> parts;
  const bool absolute = !text.empty() && text.front() == '/';
  // The root is kept as a piece of its own, or "/a" and "a" would compare equal.
  if (absolute) parts.emplace_back("/");
  std::size_t start = 0;
  // For "a/b" the start goes 0, 2, 4 and the loop ends past the size of 3. Empty text takes one
  // pass, whose empty piece is dropped.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string piece = text.substr(start, end - start);
    if (!piece.empty() && piece != ".") parts.push_back(std::move(piece));
    start = end + 1;
  }
  return parts;
}

// Tells whether something stands at the path, without opening it. Links are followed, so a
// dangling one counts as absent, and so does a path that a permission error hides; nothing is
// thrown.
bool metadata_readable(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

}  // namespace

StoreLayout StoreLayout::primary(const fs::path& dir) {
  return StoreLayout{dir, dir, {}};
}

// The span views the constant table itself, so it stays valid for the whole run.
std::span<const EntrySpec, kEntryCount> store_entry_table() {
  return kTable;
}

const EntrySpec& entry_spec(EntryKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  // An enum can carry a value outside its names after a cast, so the range is checked before
  // either array is indexed.
  if (index >= kEntryCount) invariant_broken("store entry kind out of range");
  return kTable[kRowOfKind[index]];
}

// With a store directory of /r/.varn and a position directory of /w/.varn, kObjects gives
// /r/.varn/objects and kHeads gives /w/.varn/heads.
fs::path entry_path(const StoreLayout& layout, EntryKind kind) {
  const EntrySpec& spec = entry_spec(kind);
  const fs::path& dir = spec.dir == EntryDir::kStore ? layout.store_dir : layout.position_dir;
  return dir / fs::path(std::string(spec.name));
}

// Each use defines one function that only forwards its kind. The directory choice stays in the
// table, so moving an entry between store and position needs no change here.
#define VARN_ENTRY_ACCESSOR(fn, kind)           \
  fs::path fn(const StoreLayout& layout) {      \
    return entry_path(layout, EntryKind::kind); \
  }

VARN_ENTRY_ACCESSOR(identity_path, kIdentity)
VARN_ENTRY_ACCESSOR(objects_path, kObjects)
VARN_ENTRY_ACCESSOR(manifest_path, kManifest)
VARN_ENTRY_ACCESSOR(keyring_path, kKeyring)
VARN_ENTRY_ACCESSOR(escrow_path, kEscrow)
VARN_ENTRY_ACCESSOR(graph_path, kGraph)
VARN_ENTRY_ACCESSOR(deposits_path, kDeposits)
VARN_ENTRY_ACCESSOR(purges_path, kPurges)
VARN_ENTRY_ACCESSOR(quarantine_purges_path, kQuarantinePurges)
VARN_ENTRY_ACCESSOR(attestations_path, kAttestations)
VARN_ENTRY_ACCESSOR(attestation_ledger_path, kAttestationLedger)
VARN_ENTRY_ACCESSOR(grant_cursors_path, kGrantCursors)
VARN_ENTRY_ACCESSOR(burn_path, kBurn)
VARN_ENTRY_ACCESSOR(lost_path, kLost)
VARN_ENTRY_ACCESSOR(quarantine_path, kQuarantine)
VARN_ENTRY_ACCESSOR(config_path, kConfig)
VARN_ENTRY_ACCESSOR(shallow_path, kShallow)
VARN_ENTRY_ACCESSOR(deferred_bodies_path, kDeferredBodies)
VARN_ENTRY_ACCESSOR(clone_unfinished_path, kCloneUnfinished)
VARN_ENTRY_ACCESSOR(working_path, kWorking)
VARN_ENTRY_ACCESSOR(tip_path, kTip)
VARN_ENTRY_ACCESSOR(tree_hash_path, kTreeHash)
VARN_ENTRY_ACCESSOR(stat_cache_path, kStatCache)
VARN_ENTRY_ACCESSOR(forge_view_path, kForgeView)
VARN_ENTRY_ACCESSOR(materialized_by_path, kMaterializedBy)
VARN_ENTRY_ACCESSOR(never_materialized_path, kNeverMaterialized)
VARN_ENTRY_ACCESSOR(stale_disk_path, kStaleDisk)
VARN_ENTRY_ACCESSOR(stale_disk_unverified_path, kStaleDiskUnverified)
VARN_ENTRY_ACCESSOR(next_change_path, kNextChange)
VARN_ENTRY_ACCESSOR(heads_path, kHeads)
VARN_ENTRY_ACCESSOR(working_change_path, kWorkingChange)
VARN_ENTRY_ACCESSOR(conflicts_path, kConflicts)
VARN_ENTRY_ACCESSOR(dock_path, kDock)
VARN_ENTRY_ACCESSOR(abandoned_path, kAbandoned)
VARN_ENTRY_ACCESSOR(bisect_path, kBisect)
VARN_ENTRY_ACCESSOR(resolved_path, kResolved)
VARN_ENTRY_ACCESSOR(in_progress_path, kInProgress)
VARN_ENTRY_ACCESSOR(ops_path, kOps)
VARN_ENTRY_ACCESSOR(id_path, kId)
VARN_ENTRY_ACCESSOR(id_pub_path, kIdPub)
VARN_ENTRY_ACCESSOR(peers_path, kPeers)
VARN_ENTRY_ACCESSOR(git_mirror_path, kGitMirror)
VARN_ENTRY_ACCESSOR(lanes_path, kLanes)
VARN_ENTRY_ACCESSOR(object_digests_path, kObjectDigests)

#undef VARN_ENTRY_ACCESSOR

FileMode entry_file_mode(EntryKind kind) {
  switch (kind) {
    case EntryKind::kKeyring:
    case EntryKind::kEscrow:
    case EntryKind::kId:
      return FileMode::kPrivate;
    default:
      return FileMode::kShared;
  }
}

// The mode follows from the kind, so a caller cannot write the keyring as a shared file by this
// route.
IoResult write_entry_atomic(const StoreLayout& layout, EntryKind kind,
                            std::span<const std::uint8_t> bytes) {
  return write_atomic(entry_path(layout, kind), bytes, entry_file_mode(kind));
}

// Compares spelling, not identity: "/a/b/" equals "/a/./b", but "/a/x/../b" does not, and a link
// differs from its target.
bool same_path(const fs::path& a, const fs::path& b) {
  return path_components(a) == path_components(b);
}

// A layout from StoreLayout::primary is never a lane position, as both of its directories are the
// same path.
bool is_lane_position(const StoreLayout& layout) {
  return !same_path(layout.store_dir, layout.position_dir);
}

void set_custody_state(StoreLayout& layout, CustodyState custody) {
  layout.custody = std::move(custody);
}

// Returns an empty error code once the directory stands with mode 0700, whether it was made here
// or, where `existing` allows, was there before.
std::error_code make_private_directory(const fs::path& dir, ExistingDirectory existing) {
  // Reads errno when called, so it has to run before another system call can overwrite the value.
  const auto system_error = [] { return std::error_code(errno, std::generic_category()); };
  // The mode at creation is already private (a umask only takes bits away); the change of mode
  // after it covers a directory that stood there before, or a umask that took the owner's bits.
  crash_point("store: mkdir", dir.c_str());
  // Remembered for the clean-up at the end: only a directory this call made may be removed again
  // after a failure.
  const bool made = ::mkdir(dir.c_str(), 0700) == 0;
  // EEXIST says only that the name is taken, perhaps by a plain file. The open below, which
  // insists on a directory, settles that.
  if (!made && (errno != EEXIST || existing == ExistingDirectory::kRefuse)) return system_error();
  // Opened without following a link, so the mode is read and set on the directory at the name.
  const int follow = existing == ExistingDirectory::kTakeThroughLink ? 0 : O_NOFOLLOW;
  OwnedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | follow | O_CLOEXEC));
  std::error_code error;
  struct stat st {};
  if (fd.get() < 0) {
    // Open may report a link refused by O_NOFOLLOW as ELOOP. It is translated so that callers see
    // the same error as for any other name that is not a directory.
    error = errno == ELOOP ? std::make_error_code(std::errc::not_a_directory) : system_error();
  } else if (::fstat(fd.get(), &st) != 0) {
    error = system_error();
  } else if ((st.st_mode & 07777) != 0700) {
    // The mask 07777 keeps the set-id and sticky bits, so 02700 is corrected just as 0755 is. A
    // directory already at 0700 is not touched.
    crash_point("store: chmod", dir.c_str());
    if (::fchmod(fd.get(), 0700) != 0) error = system_error();
  }
  // Still empty: nothing was written into it.
  if (error && made) (void)::rmdir(dir.c_str());
  return error;
}

std::expected<void, PathError> create_store_directory(const fs::path& dir,
                                                      ExistingDirectory existing) {
  // A bare name such as "store" has no parent part, so there is nothing to create above it. The
  // path in the error tells which of the two steps failed.
  if (dir.has_parent_path()) {
    const std::error_code ec = create_directories_step(dir.parent_path(), "store: mkdir parent");
    if (ec) return std::unexpected(PathError{dir.parent_path(), ec});
  }
  if (const std::error_code ec = make_private_directory(dir, existing); ec) {
    return std::unexpected(PathError{dir, ec});
  }
  return {};
}

// Looks only for the file's presence; an empty or damaged identity still counts as existing.
bool identity_exists(const StoreLayout& layout) {
  return metadata_readable(identity_path(layout));
}

// The text is returned as a path just as it was written: a relative one is not resolved against
// `dir`.
std::optional<fs::path> read_store_pointer(const fs::path& dir) {
  auto text = read_trimmed_text(dir / std::string(kStorePointerName));
  if (!text) return std::nullopt;
  return fs::path(*text);
}

std::optional<std::string> read_lane_id(const fs::path& dir) {
  return read_trimmed_text(dir / std::string(kLaneIdName));
}

// A single trace is enough: a directory holding nothing but `config` already counts. The two
// pointer files are tried by name, since the table has no rows for them.
bool has_store_entries(const fs::path& dir) {
  if (metadata_readable(dir / std::string(kStorePointerName))) return true;
  if (metadata_readable(dir / std::string(kLaneIdName))) return true;
  // The primary layout sends store and position entries alike to `dir`, so the loop looks for
  // every row in this one directory.
  const StoreLayout layout = StoreLayout::primary(dir);
  for (const EntrySpec& spec : kTable) {
    if (metadata_readable(entry_path(layout, spec.kind))) return true;
  }
  return false;
}

// The result is the complaint, so an empty optional means the name is good. The first rule broken
// decides the message.
std::optional<std::string> validate_dock_name(std::string_view name) {
  if (name.empty()) return std::string("dock name cannot be empty");
  // The size is in bytes: 64 pass and 65 fail. The letters allowed below take one byte each, so
  // for a name that passes, bytes and characters agree.
  if (name.size() > 64) return std::string("dock name is too long (max 64 characters)");
  // Only this exact spelling is reserved; "Main" passes.
  if (name == "main") return std::string("'main' is the default dock — it always exists");
  for (const char c : name) {
    // The ranges are spelled out so that no locale can widen them, and bytes of non-ASCII
    // characters fail. With '.' and '/' refused, an accepted name is always a single plain path
    // component.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) {
      return "invalid dock name '" + std::string(name) +
             "' — use only letters, digits, '-' and '_'";
    }
  }
  return std::nullopt;
}

}  // namespace varn::core
