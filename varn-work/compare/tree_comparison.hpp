#pragma once
// The compare/ folder: comparing trees and reading recorded content without writing anything:
// tree comparison and its per-path diff, recorded reads, and the guards a verb passes before it
// changes the tree or the view. It includes workspace/, policy/ and the folders below them.
//
// Comparing two trees, each nothing, a recorded version or the working copy, path by path: which
// paths differ, which are the same, and which moved. The working copy is read into memory on the
// way when a side needs it. Nothing here records anything or writes any file, not even the stat
// cache.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/attributes.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/path_order.hpp"
#include "varn-codec/rename_pairs.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/store/position_records.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/compare/tree_diff.hpp"
#include "varn-work/text/delta.hpp"
#include "varn-work/text/path_patterns.hpp"
#include "varn-work/tree/capture.hpp"

namespace varn::work {
struct GateSubject;
}  // namespace varn::work

namespace varn::work {

struct Workspace;

// By convention the base is on the left and the newer tree on the right; an empty pathspec keeps
// every path.
struct ComparisonRequest {
  Pathspec pathspec;
  SideSpec left;
  SideSpec right;
};

// Where the working copy comes from when a side needs it: read from disk now, a caller's entries
// (borrowed; they must outlive the comparison call), or a read already made (handed over).
class WorkingSource {
 public:
  static WorkingSource from_disk() { return WorkingSource{}; }
  static WorkingSource entries(std::span<const capture::WorkingEntry> entries) {
    WorkingSource source;
    source.borrowed_ = entries;
    source.kind_ = Kind::kEntries;
    return source;
  }
  static WorkingSource read(WorkingTreeRead read) {
    WorkingSource source;
    source.read_ = std::move(read);
    source.kind_ = Kind::kRead;
    return source;
  }
  // A capture (borrowed for the call): its digests; bytes are read when a comparison needs them.
  static WorkingSource capture(const TreeCapture& capture) {
    WorkingSource source;
    source.capture_ = &capture;
    source.kind_ = Kind::kCapture;
    return source;
  }

  // A capture handed over: its digests, and the bytes it kept.
  static WorkingSource capture_taken(TreeCapture capture) {
    WorkingSource source;
    source.taken_ = std::move(capture);
    source.kind_ = Kind::kCaptureTaken;
    return source;
  }

  // The working-copy data, read from disk for from_disk; a read failure is its error.
  std::expected<TreeSide, CliError> take(const std::filesystem::path& root) &&;

 private:
  enum class Kind : std::uint8_t { kFromDisk, kEntries, kRead, kCapture, kCaptureTaken };
  Kind kind_ = Kind::kFromDisk;
  std::span<const capture::WorkingEntry> borrowed_;
  const TreeCapture* capture_ = nullptr;
  WorkingTreeRead read_;
  TreeCapture taken_;
};

// What reading a version's objects against the working copy needs: the memo holds the version,
// the handle's keyholder name and clock, and collects the paths found unchanged at that version.
// It holds none when no version applies.
struct VersionReader {
  std::optional<core::VerifyMemo> memo;
};

// A move recorded between the two sides: its source and whether the content changed as well.
struct MovedFrom {
  std::string source;
  bool edited = false;
};
// Target path to its move.
using MoveMap = std::map<std::string, MovedFrom, codec::PathLess>;

struct TreeComparison {
  // The `.varnattributes` rules on disk when the comparison was made.
  codec::AttributeRules attribute_rules;
  std::vector<std::string> paths;  // compared, in path order
  VersionReader reader;
  TreeSide left;
  TreeSide right;
  core::PathSet unchanged;
  MoveMap moves;
  bool neither_working = false;
};

// A row of comparison_changes: the difference rows without their published flags.
using ChangeRow = PathChange;

// The comparison. Fails when the working copy cannot be read, and refuses a non-empty pathspec
// that matched no path (code error).
std::expected<TreeComparison, CliError> capture_working_tree(Workspace& workspace,
                                                             const ComparisonRequest& request,
                                                             WorkingSource source);

// Whether the left path on the left side and the right path on the right side hold the same
// thing. Between two versions: the engine's entry comparison. Against the working copy: the
// same visibility and a recorded object that opens to the working bytes; a match at the
// reader's version is noted in it. Expects the escrow released at the handle's clock, as
// building a version side does.
bool path_unchanged(const Workspace& workspace, SideSpec::Tag left_tag, SideSpec::Tag right_tag,
                    const TreeSide& left, const TreeSide& right, std::string_view left_path,
                    std::string_view right_path, VersionReader* reader);

// One row per changed path, in path order; a move's source gives none.
std::vector<ChangeRow> comparison_changes(const TreeComparison& comparison);
// How many rows comparison_changes gives, without holding them.
std::size_t comparison_change_count(const TreeComparison& comparison);

// One path of a side: absent; readable (the working bytes and their digest, or the opened
// content and its address); burned for an address in `excluded` (callers pass the burned
// objects); sealed when this identity cannot open it. Another opening failure is its codec
// error.
std::expected<DeltaSide, CliError> read_side_path(Workspace& workspace, const TreeSide& side,
                                                  const std::set<codec::Oid>* excluded,
                                                  std::string_view path);

// The difference rows between the working change's base and the working tree read from disk.
std::expected<std::vector<DiffRow>, CliError> scratch_capture_diff(Workspace& workspace);
// The same, with the caller's entries standing for the working tree.
std::expected<std::vector<DiffRow>, CliError> working_change_diff(
    Workspace& workspace, std::span<const capture::WorkingEntry> entries);
// The same, with a capture the caller took standing for the working tree.
std::expected<std::vector<DiffRow>, CliError> working_change_diff(Workspace& workspace,
                                                                  const TreeCapture& capture);
// How many rows working_change_diff gives for the capture, without holding them.
std::expected<std::size_t, CliError> working_change_count(Workspace& workspace,
                                                          const TreeCapture& capture);
// The same for an existing capture, restricted by the pathspec.
std::expected<std::vector<DiffRow>, CliError> status_capture_diff(Workspace& workspace,
                                                                  TreeCapture capture,
                                                                  const Pathspec& pathspec);

// What gates and pipelines are told about the working change: its description, when the slot
// holds a recorded version, and the paths its difference rows touch, sorted bytewise, each once.
std::expected<GateSubject, CliError> gate_input_tree(Workspace& workspace);

// For every move of the map (target on the new side to source on the old side), whether its
// content changed as well: a source the old side lacks, or a target the new side lacks, counts
// as changed. Opens at most the two objects of each pair.
MoveMap mark_rename_changes(codec::LiveRenames renames, const Workspace& workspace,
                            SideSpec::Tag old_tag, SideSpec::Tag new_tag, const TreeSide& old_side,
                            const TreeSide& new_side);

}  // namespace varn::work
