#pragma once
// The disk record: what a position knows about the gap between its recorded tree and the bytes
// on this machine's disk. Three files of the position directory: `never-materialized` (paths that
// arrived without being written), `stale-disk` (paths an ingest changed without rewriting the
// disk) and `stale-disk-unverified` (the same, written while the ingest could not open the
// versions the disk lags). The record is local to this machine: it never travels and is no part
// of the view state.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-core/store/position_records.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

// One path an ingest left stale on disk: the BLAKE3 digest of the bytes the disk still shows and
// the content address of the path in the version the position now has.
struct StaleDiskEntry {
  std::string path;
  codec::Oid disk_digest;
  codec::Oid content_address;
};

std::expected<core::PathSet, CliError> read_never_materialized(const Workspace& workspace);
std::expected<core::StaleDiskMap, CliError> read_stale_disk(const Workspace& workspace);
// A file that does not decode is refused with the whole explanation of how to get past it.
std::expected<core::StaleDiskMap, CliError> read_stale_disk_unverified(const Workspace& workspace);

// The error of a disk-record file that could not be written or removed: "write {}: {}".
CliError record_write_error(const std::filesystem::path& file, const std::error_code& error);

// Merge the entries into the record (a path already there takes the new pair) and store it. With
// no entries nothing is read or written. The stale-disk record is installed in the engine too.
std::expected<void, CliError> record_stale_disk_paths(Workspace& workspace,
                                                      std::span<const StaleDiskEntry> entries);
std::expected<void, CliError> record_unverified_stale_disk(Workspace& workspace,
                                                           std::span<const StaleDiskEntry> entries);

// The disk still shows `old_version` where the position now has `new_version`: each path whose
// entry changed and whose file still holds the old bytes is recorded stale, so a later capture does
// not read those bytes as an edit that undoes the move. A file that differs is the user's edit and
// is left alone; one that cannot be checked because custody is locked waits for an open that can.
std::expected<void, CliError> record_stale_disk_between(Workspace& workspace,
                                                        const codec::Oid& old_version,
                                                        const codec::Oid& new_version);

// After a tree was written over another, for the files at paths the target holds but this
// identity cannot open now (none of them written): each is recorded stale against the target's
// entry while it shows the bytes of before, so no capture reads them as an edit that undoes the
// target, and no later write takes them away. The bytes of before are those `from` (the version
// the disk showed) holds there, told by opening it or by the digest this position noted when it
// last could; without `from`, the files of `left_in_place`, which the caller's guards vouched
// for; and a copy `before` (the stale-disk record as it stood before the write) still names.
std::expected<void, CliError> record_left_in_place(Workspace& workspace, const codec::Oid& target,
                                                   const std::optional<codec::Oid>& from,
                                                   std::span<const std::string> written,
                                                   std::span<const std::string> left_in_place,
                                                   const core::StaleDiskMap& before);

// The marks of both stale-disk records that a write of the paths made untrue: the disk at those
// paths now shows what the verb wrote, not a copy from before an ingest. Stored again when any
// went, and handed back, so a verb that puts the files back can record them again.
struct ForgottenStaleMarks {
  std::vector<StaleDiskEntry> stale;
  std::vector<StaleDiskEntry> unverified;
};
std::expected<ForgottenStaleMarks, CliError> forget_stale_marks(Workspace& workspace,
                                                                std::span<const std::string> paths);
// Records again what `forget_stale_marks` took away.
std::expected<void, CliError> restore_stale_marks(Workspace& workspace,
                                                  const ForgottenStaleMarks& marks);

// Checks every unverified entry against the version's plaintext now that it may open: an entry
// whose content still cannot be read stays unverified; one whose plaintext is what the disk
// shows is dropped; the others become stale-disk entries.
std::expected<void, CliError> settle_stale_disk(Workspace& workspace);

// After a whole tree was written to disk: the never-materialized set is stored and the two
// stale-disk records are cleared, on disk and in the engine. A file that cannot be written or
// removed is an error ("write {}: {}", the file and the system's text): a record left behind
// would have a later capture read the disk wrongly. The engine's copies follow what was stored.
std::expected<void, CliError> reset_disk_record(Workspace& workspace,
                                                core::PathSet never_materialized);

// The paths of the version's manifest that are in view, were not written and are not on disk;
// empty unless materializing withheld something, or when the graph does not hold the version.
core::PathSet never_materialized_paths(const Workspace& workspace, const codec::Oid& version,
                                       std::span<const std::string> written, bool withheld_any);

// The paths of the stale-disk record whose recorded version this identity cannot open now: files
// left on disk as they were, in path order.
std::vector<std::string> unopenable_stale_paths(Workspace& workspace);

// Whether the file at the path still holds the pre-pull bytes the stale-disk record names.
bool is_stale_copy(const Workspace& workspace, std::string_view path);

// The `burned-disk` record: working files that held bytes a burn destroyed when it was applied,
// each keyed by its stamp (never by a digest of the bytes). A file still showing its stamp is one
// the user left as it was; a capture keeps it out of the change, as it does a stale copy. Any
// change to the file (a write, a removal, a rename, a touch) ends the mark, so recording those
// bytes again takes a deliberate step.

// The stamp of the regular file at the path below the root, read without following a link.
std::optional<core::FileStamp> working_file_stamp(const std::filesystem::path& root,
                                                  std::string_view path);

// The marked paths whose file still shows its stamp. A record that does not decode is refused
// with the way past it: read as empty, it would let a capture record the burned bytes again.
std::expected<core::PathSet, CliError> read_burned_disk_matches(const Workspace& workspace);

// Marks, in the position of `layout` whose tree is `root`, each file at a path whose bytes have
// the digest paired with it; marks whose file changed since are dropped. Answers the paths marked.
std::expected<std::vector<std::string>, CliError> mark_burned_copies(
    const core::StoreLayout& layout, const std::filesystem::path& root,
    std::span<const std::pair<std::string, codec::Oid>> copies);

// The files of this position that still hold what the engine burned while open, marked and kept
// out of captures from now on; the engine's note of those digests is then dropped.
std::expected<void, CliError> mark_burned_working_files(Workspace& workspace);

}  // namespace varn::work
