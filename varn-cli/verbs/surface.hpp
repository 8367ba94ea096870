#pragma once
// `varn surface` and `varn rehome`: writing onto disk what the current identity may read of the
// version the working copy should show, and bringing the position's disk record up to date. Both
// refuse over edits no change records (`surface --force` overwrites them and names them); rehome
// also tells that this machine now holds the tree. The view verb and new checkouts surface
// through the same steps.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "varn-cli/outcome.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-work/compare/tree_comparison.hpp"
#include "varn-work/render/surface_report.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli {

// The paths, in path order, whose working-tree content differs from the version the working copy
// shows (modified only: added, removed and moved paths are not listed), and the comparison's
// reader, whose confirmed-unchanged paths a surface of the same version need not rewrite.
struct OverwriteCheck {
  std::vector<std::string> paths;
  VersionReader reader;
  // Whether some path the version records stands nowhere on disk (removed or moved away): the
  // disk then differs from the version by more than the edits listed.
  bool paths_missing = false;
};

struct SurfacedRow {
  std::string path;
  codec::Visibility visibility;
};

struct SurfaceResult {
  codec::Oid target;
  std::vector<SurfacedRow> rows;  // one per file written, in the target manifest's path order
  std::uint64_t withheld = 0;     // the target's paths this identity could not read
};

struct PublishedRow {
  SurfacedRow row;
  bool published = false;  // false when the target manifest lacks the path
};

// Path to the grantee names the grant audit trail knows for it.
using KnownHolders = std::map<std::string, std::vector<std::string>>;

std::expected<OverwriteCheck, CliError> surface_edit_check(Workspace& workspace);

// Writes the target (the recorded working change, else the tip, else the first head) and
// reconciles the disk record; refused when custody is locked or nothing is recorded. A failure
// to update a disk-record file or to take a stale copy off disk is reported after the rest of the
// bookkeeping is done; files already written stay written.
// The check's edited paths are left as they are when `keep_edits` says so.
std::expected<SurfaceResult, CliError> surface_tree(Workspace& workspace,
                                                    const OverwriteCheck* check,
                                                    bool keep_edits = false);
// As surface_tree, but nothing instead of a refusal when nothing is recorded.
std::expected<std::optional<SurfaceResult>, CliError> surface_if_any(Workspace& workspace,
                                                                     const OverwriteCheck& check);
// Fills a freshly created checkout; the rows are not wanted.
std::expected<void, CliError> surface_new_checkout(Workspace& workspace);

std::expected<std::vector<PublishedRow>, CliError> published_rows(
    const Workspace& workspace, const codec::Oid& target, const std::vector<SurfacedRow>& rows);
KnownHolders known_holders(const Workspace& workspace, const codec::Oid& target,
                           const std::vector<SurfacedRow>& rows);
// Sorted by their bytes, each once.
std::vector<std::string> grantee_names(const Workspace& workspace,
                                       const codec::ManifestEntry& entry);

// What a surface wrote and held back, as its human report reads it.
std::expected<SurfaceReport, CliError> surface_report_of(Workspace& workspace,
                                                         const SurfaceResult& surfaced);

// Writes the recorded tree and, for a person reading, what the write held back (the text a pull
// or a clone appends to its report).
std::expected<std::string, CliError> surface_with_report(Workspace& workspace, OutputMode mode);

// The porcelain rows or JSON document of the surfaced rows.
std::string render_surfaced_rows(const std::vector<PublishedRow>& rows, OutputMode mode);

// The whole surface: the check, the refusal or `--force` note, the write, the report.
VerbResult surface_verb(Workspace& workspace, OutputMode mode, bool force);
VerbResult rehome_verb(Workspace& workspace, OutputMode mode);

}  // namespace varn::cli
