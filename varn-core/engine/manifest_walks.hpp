#pragma once
// The walks over a version's manifest that write its readable content into the working tree,
// read it into memory, take what lies outside a sparse view off disk, or tell what one version
// changed that another does not hold. Each forces the manifest once and visits it in path order.
//
// The writing walks stop at the first failure: what was written or removed before it stays on
// disk, and the caller decides whether the position may be persisted. None of them changes the
// engine.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/store/position_records.hpp"
#include "varn-core/worktree/transition.hpp"

namespace varn::core {

// The files a walk wrote and how many entries it left out because this identity cannot read them
// now (no key, a running embargo, an object the store lacks, or an expired grant).
struct WrittenTree {
  std::vector<WrittenRow> rows;
  std::uint64_t withheld = 0;
  // Of a transition: the paths the previous version showed this identity that the version still
  // holds but this identity cannot open now. Their files are left on disk as they were, in path
  // order.
  std::vector<std::string> left_in_place;
};

// The plaintexts a walk read, and how many entries it left out (burned ones count here).
struct ReadTree {
  std::vector<std::pair<std::string, codec::Bytes>> rows;
  std::uint64_t withheld = 0;
};

// The paths where b holds other content than both a and the base (an absent base is the empty
// tree; an entry absent from both sides counts as the same), in path order; none when a named
// version is not in the graph.
std::optional<std::vector<std::string>> manifest_diff(const Engine& engine,
                                                      const std::optional<codec::Oid>& base,
                                                      const codec::Oid& a, const codec::Oid& b,
                                                      std::uint64_t now);

// Removes the version's paths that lie outside the sparse view and still sit on disk, pruning
// the directories each removal empties; the removed paths, or the Backend "remove {}: {}" of the
// first failure. Nothing without a view.
codec::CodecResult<std::vector<std::string>> remove_outside_view(const Engine& engine,
                                                                 const codec::Oid& version);

// The access a recorded entry's content gets on disk: owner-only when the entry, or the object it
// names, is sealed anything but Internal.
TreeFileAccess entry_file_access(const Engine& engine, const codec::ManifestEntry& entry);

// Writes every readable file of the version under the engine's root, skipping paths outside the
// view (uncounted) and burned content (uncounted), each with the access entry_file_access gives.
// A path in `already_written` is reported as written without being read or written again; when
// its entry is sealed anything but Internal, the file on disk is made owner-only. NotFound for a
// version the graph lacks; a file that cannot be written is the Backend error carrying the writer's
// text, which names the path.
codec::CodecResult<WrittenTree> write_readable_tree(const Engine& engine, const codec::Oid& version,
                                                    std::string_view grantee, std::uint64_t now,
                                                    const PathSet& already_written);

// Before the version is written over the tree that showed `old_paths` (the paths the grantee
// could read in it): clear_way_for_tree with the version's paths in the view, where a path counts
// as one that will be written when the grantee can read it now. Nothing for a version the graph
// lacks (the writing walk refuses it).
std::expected<void, std::string> clear_way_for_version(const Engine& engine,
                                                       const codec::Oid& version,
                                                       std::span<const std::string> old_paths,
                                                       std::string_view grantee, std::uint64_t now);

// The old paths (those the previous tree showed) that the version still holds in the view but
// that the rows do not write: content this identity cannot open now. A newer version that cannot
// be opened is no reason to take a file off disk, so a transition leaves them where they are.
std::vector<std::string> unwritten_old_paths(const Engine& engine, const codec::Oid& version,
                                             std::span<const WrittenRow> rows,
                                             std::span<const std::string> old_paths);

// With a previous version, first the way cleared of its files (clear_way_for_version); then
// write_readable_tree; then, with a previous version, the transition from the paths the grantee
// could read there to the rows just written (removals, case-only renames), leaving in place the
// files of unwritten_old_paths. A clearing or applier failure comes back as a Backend error
// carrying its text.
// Paths in `already_written` are known to show the version's content already and are reported as
// written without being rewritten.
codec::CodecResult<WrittenTree> materialize_version(const Engine& engine,
                                                    const std::optional<codec::Oid>& previous,
                                                    const codec::Oid& version,
                                                    std::string_view grantee, std::uint64_t now,
                                                    const PathSet& already_written = {});

// The version's readable plaintexts, with no view filter; NotFound for a version the graph lacks.
codec::CodecResult<ReadTree> manifest_status_rows(const Engine& engine, const codec::Oid& version,
                                                  std::string_view grantee, std::uint64_t now);

}  // namespace varn::core
