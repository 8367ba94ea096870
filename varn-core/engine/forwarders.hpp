#pragma once
// The ReadView's doors to engine queries that need one fixed time: each unpacks the view and
// calls its target with the other arguments unchanged, so every answer of one verb is judged
// against the time its escrow was released at.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-core/engine/captured.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/manifest_walks.hpp"
#include "varn-core/engine/version_building.hpp"

namespace varn::core {

// The id a version of the captured working tree would get over the base, and whether the capture
// leaves the base's tree unchanged; nothing is recorded.
codec::CodecResult<VersionPreview> graph_derive_version_paths(
    const ReadView& view, const std::optional<codec::Oid>& base,
    std::span<const CapturedEntry> captured, std::string_view message,
    PreviewId want_id = PreviewId::kAlways);

// The paths where `b` holds other content than both `a` and the base (manifest_diff); none when a
// named version is unknown.
std::optional<std::vector<std::string>> graph_manifest_diff_wrapper(
    const ReadView& view, const std::optional<codec::Oid>& base, const codec::Oid& a,
    const codec::Oid& b);

// Whether two optional entries hold the same content as this identity sees it at the view's time
// (read_entry_content).
bool read_entry_content_fwd(const ReadView& view, const std::optional<codec::ManifestEntry>& a,
                            const std::optional<codec::ManifestEntry>& b);

// Whether two versions hold the same tree as this identity sees it at the view's time
// (manifest_entry_at): false when either is unknown.
bool graph_manifest_entry(const ReadView& view, const codec::Oid& a, const codec::Oid& b);

// The plaintexts of the version this identity can read at the view's time, and how many entries
// it cannot (manifest_status_rows); NotFound for a version the graph lacks.
codec::CodecResult<ReadTree> manifest_status_rows_fwd(const ReadView& view,
                                                      const codec::Oid& version);

// The paths of the version, in path order, that the holder can read at the view's time
// (readable_manifest_paths); empty for a version the graph does not hold.
std::vector<std::string> graph_resolve_path(const ReadView& view, const codec::Oid& version,
                                            std::string_view holder);

// Writes the target's readable tree and, with a previous version, takes that one's leftovers off
// disk (materialize_version).
codec::CodecResult<WrittenTree> plan_materialize_fwd(const ReadView& view,
                                                     const std::optional<codec::Oid>& previous,
                                                     const codec::Oid& target,
                                                     std::string_view grantee,
                                                     const PathSet& already_written = {});

// Writes the version's readable tree and removes nothing (write_readable_tree, with nothing
// known to be written already).
codec::CodecResult<WrittenTree> manifest_rows_filtered(const ReadView& view,
                                                       const codec::Oid& version,
                                                       std::string_view grantee);

}  // namespace varn::core
