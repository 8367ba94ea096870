/*
 * Passes each call on to one engine query and returns its result untouched, errors included.
 * preview_version takes the view whole, while the other targets get its engine and its time as
 * separate arguments. No function here reads a clock, so calls made through one view are all
 * judged at the same moment.
 */
#include "varn-core/engine/forwarders.hpp"

#include "varn-core/engine/manifest_queries.hpp"
#include "varn-core/engine/object_filing.hpp"

namespace varn::core {

codec::CodecResult<VersionPreview> graph_derive_version_paths(
    const ReadView& view, const std::optional<codec::Oid>& base,
    std::span<const CapturedEntry> captured, std::string_view message, PreviewId want_id) {
  return preview_version(view, base, captured, message, want_id);
}

std::optional<std::vector<std::string>> graph_manifest_diff_wrapper(
    const ReadView& view, const std::optional<codec::Oid>& base, const codec::Oid& a,
    const codec::Oid& b) {
  return manifest_diff(view.engine, base, a, b, view.now);
}

bool read_entry_content_fwd(const ReadView& view, const std::optional<codec::ManifestEntry>& a,
                            const std::optional<codec::ManifestEntry>& b) {
  return read_entry_content(view.engine, a, b, view.now);
}

// Both ids name whole versions, and the answer is a yes or no, not an entry.
bool graph_manifest_entry(const ReadView& view, const codec::Oid& a, const codec::Oid& b) {
  return manifest_entry_at(view.engine, a, b, view.now);
}

codec::CodecResult<ReadTree> manifest_status_rows_fwd(const ReadView& view,
                                                      const codec::Oid& version) {
  // The reader is always the engine's own identity; graph_resolve_path lets the caller name the
  // holder instead.
  return manifest_status_rows(view.engine, version, view.engine.identity_text(), view.now);
}

std::vector<std::string> graph_resolve_path(const ReadView& view, const codec::Oid& version,
                                            std::string_view holder) {
  return readable_manifest_paths(view.engine, version, holder, view.now);
}

codec::CodecResult<WrittenTree> plan_materialize_fwd(const ReadView& view,
                                                     const std::optional<codec::Oid>& previous,
                                                     const codec::Oid& target,
                                                     std::string_view grantee,
                                                     const PathSet& already_written) {
  // The target expects the time before already_written, so the order differs from this signature.
  return materialize_version(view.engine, previous, target, grantee, view.now, already_written);
}

codec::CodecResult<WrittenTree> manifest_rows_filtered(const ReadView& view,
                                                       const codec::Oid& version,
                                                       std::string_view grantee) {
  // The empty set means no path is skipped as already written, where plan_materialize_fwd lets its
  // caller say so.
  return write_readable_tree(view.engine, version, grantee, view.now, {});
}

}  // namespace varn::core
