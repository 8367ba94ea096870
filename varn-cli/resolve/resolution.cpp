/*
 * Settles conflicted paths and reports the conflicts still open. resolve_with_file reads the
 * resolution's bytes and hands them to write_resolution, which checks the file on disk first, then
 * records a version, signs it, writes the tree, updates the stop record and logs the operation, in
 * that order. resolve_with_tool gets an already written resolution from run_merge_tool and ends
 * with the same text. show_conflict_sides only reads. All of them work on the Workspace they are
 * given, whose engine holds the map of open conflicts.
 */
#include "varn-cli/resolve/resolution.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "varn-cli/codec_cli_error.hpp"
#include "varn-cli/render/records.hpp"
#include "varn-cli/render/short_forms.hpp"
#include "varn-cli/render/text_cage.hpp"
#include "varn-cli/resolve/attribute_visibility.hpp"
#include "varn-cli/resolve/merge_tool.hpp"
#include "varn-cli/workspace/refit_snapshot.hpp"
#include "varn-cli/stopped_ops.hpp"
#include "varn-cli/workspace/history_ops.hpp"
#include "varn-cli/workspace/lane_ownership.hpp"
#include "varn-cli/workspace/materialize.hpp"
#include "varn-cli/workspace/recorded_reads.hpp"
#include "varn-cli/workspace/working_version.hpp"
#include "varn-cli/workspace/workspace.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/merge/conflict_resolution.hpp"
#include "varn-core/merge/in_progress.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/regular_file.hpp"

namespace varn::cli {

namespace {

std::string resolution_hex8(const codec::Oid& id) {
  return render_detail::hex8(id.span());
}

// The working-tree file at the path: none when there is no file there.
std::expected<std::optional<codec::Bytes>, CliError> resolution_disk_bytes(
    const Workspace& workspace, std::string_view path) {
  codec::Bytes bytes;
  // Read without a bound, since the guard compares the whole content with the resolution and with
  // recorded bytes.
  auto read = core::read_regular_file_into(workspace.root / std::filesystem::path(path), bytes,
                                           core::kNoReadBound);
  if (!read) {
    // A missing file is an answer, not a failure: the outer expected succeeds around an empty
    // optional. Other read errors stay errors, so a file that cannot be read is never taken for an
    // absent one.
    if (read.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(cli_error(fmt::format("read {}: {}", path, read.error().message())));
  }
  if (read->shape != core::FileShape::kRegular) {
    return std::unexpected(cli_error(fmt::format("read {}: not a regular file", path)));
  }
  return bytes;
}

// Whether writing the resolution over the working-tree file loses nothing: the file already
// holds the resolution, or what a recorded version (or the conflict's ours side) holds there.
std::expected<bool, CliError> resolution_write_is_safe(Workspace& workspace, std::string_view path,
                                                       const std::optional<codec::Bytes>& disk,
                                                       codec::ByteView resolution) {
  // The four-iterator form of std::equal compares lengths too, so a file that is only a prefix of
  // the resolution does not match. An empty file matches an empty resolution; an absent file never
  // does.
  if (disk && std::equal(disk->begin(), disk->end(), resolution.begin(), resolution.end())) {
    return true;
  }
  // With a working version, the disk must agree with what that version holds at the path: both
  // absent, or readable with equal bytes. Anything else falls through to the conflict's ours side
  // instead of being refused here.
  if (const std::optional<codec::Oid> shown = working_version(workspace)) {
    auto recorded = read_file_at_version(workspace, shown, path);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    const DeltaSide& side = recorded->side;
    if (!disk && side.kind == DeltaSide::Kind::kAbsent) return true;
    if (disk && side.kind == DeltaSide::Kind::kReadable && side.bytes == *disk) return true;
  } else if (!disk) {
    // With no working version there is nothing to compare against, and an absent file has no
    // content to lose.
    return true;
  }
  // A path that matches no recorded version and has no conflict has no other source for its bytes,
  // so they count as an unrecorded edit.
  const auto conflict = workspace.engine.conflicts.find(std::string(path));
  if (conflict == workspace.engine.conflicts.end()) return false;
  const core::ConflictRecord& sides = conflict->second;
  // A conflict whose ours side is its base was materialized as an absent file.
  if (sides.base && *sides.base == sides.ours) return !disk;
  // Ours has content here, so a missing file is a deletion that nothing records, and the answer is
  // no.
  if (!disk) return false;
  const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
  auto ours = core::read_content(view, sides.ours, workspace.identity_name);
  // If the ours side cannot be read the answer is also no, so the doubt ends in a refusal and not
  // in an overwrite.
  return ours && *ours == *disk;
}

// The suggested command gets ` --allow-primary` only when the primary lane count is known and
// above zero; an unknown count leaves the flag out.
std::string resolution_guard_refusal(const Workspace& workspace, std::string_view path) {
  const std::optional<std::size_t> lanes = primary_lane_count(workspace);
  const std::string_view flag = lanes && *lanes > 0 ? " --allow-primary" : "";
  return fmt::format(
      "refusing to resolve {0}: it holds an edit no change records, and it is not the "
      "resolution, so writing the resolution would destroy it\ncapture it first (`varn "
      "describe{1} -m \"<subject>\"`), or pass the edited file as the resolution (`varn resolve "
      "{0} {0}`)",
      path, flag);
}

// The lines every form of `resolve` ends with.
std::string resolution_text(const Workspace& workspace, std::string_view path,
                            const WrittenResolution& written) {
  std::string text =
      fmt::format("resolved {} (new oid: {})\nrecorded as \"{}\"\n", cage_control_chars(path),
                  resolution_hex8(written.address), cage_control_chars(written.description));
  // Tested after the resolution was recorded, so the closing line appears only when no conflict
  // remains in the map, and its wording depends on whether the dock is `main`.
  if (workspace.engine.conflicts.empty()) {
    text += workspace.dock == "main" ? "all conflicts resolved\n"
                                     : "all conflicts resolved — dock tip advanced\n";
  }
  return text;
}

// The file named on the command line, read whole whatever it is (a pipe included).
std::expected<codec::Bytes, CliError> resolution_file_bytes(std::string_view file) {
  // open needs a terminated string, which a string_view does not promise.
  const std::string name(file);
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  const auto failed = [&](int error) {
    return std::unexpected(
        cli_error(fmt::format("read {}: {}", file, std::system_category().message(error))));
  };
  if (fd < 0) return failed(errno);
  codec::Bytes bytes;
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal that interrupts the read before data arrives is not a failure; the same read is
      // tried again.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno before the message is built.
      const int error = errno;
      ::close(fd);
      return failed(error);
    }
    // Only a read of zero bytes ends the loop, since a pipe may return short reads. A file of
    // 100,000 bytes may take reads of 65,536 and 34,464 and then one of 0.
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  return bytes;
}

}  // namespace

// Checks come before effects: the disk guard, the stop record and the refit snapshot can each fail
// while no resolution version has been recorded yet.
std::expected<WrittenResolution, CliError> write_resolution(
    Workspace& workspace, std::string_view path, codec::ByteView bytes,
    const codec::Visibility& visibility, const Allowances& allowances, std::string_view operation) {
  auto disk = resolution_disk_bytes(workspace, path);
  if (!disk) return std::unexpected(std::move(disk.error()));
  auto safe = resolution_write_is_safe(workspace, path, *disk, bytes);
  if (!safe) return std::unexpected(std::move(safe.error()));
  if (!*safe) return std::unexpected(cli_error(resolution_guard_refusal(workspace, path)));

  // Loaded before the resolution is made, so a damaged stop record ends the call early and not
  // after a version was signed.
  auto stop = load_stop_record(workspace);
  if (!stop) return std::unexpected(std::move(stop.error()));

  auto resolution =
      core::resolve_conflict(workspace.engine, workspace.tip, path, bytes, visibility);
  if (!resolution) return std::unexpected(cli_error_from_codec(resolution.error()));
  // Needs the manifest the resolution leads to, and has to run before materialize_and_save_tip
  // changes the working tree.
  if (auto gated = snapshot_for_refit(workspace, resolution->manifest, allowances); !gated) {
    return std::unexpected(std::move(gated.error()));
  }
  // Kept for note_resolution_at_stop below, which is given the settled conflict together with the
  // new address.
  const core::ConflictRecord conflict = resolution->conflict;
  auto recorded =
      core::record_resolution_version(workspace.engine, core::resolution_record(*resolution));
  if (!recorded) return std::unexpected(cli_error_from_codec(recorded.error()));
  const auto [version, address] = *recorded;
  // Signed before the tip is saved, so a failed signature returns without moving the tip or
  // writing the file.
  if (auto signed_version = sign_change_record(workspace, version); !signed_version) {
    return std::unexpected(std::move(signed_version.error()));
  }
  if (auto saved = materialize_and_save_tip(
          workspace, version,
          MaterializeMode::write_file(std::string(path), codec::Bytes(bytes.begin(), bytes.end())));
      !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  // The stop record is rewritten before the operation is logged, so the operation's view holds
  // the noted resolution; the operation is logged whatever the rewrite gave, since the signed
  // version is recorded and `undo` must reach it.
  std::expected<void, CliError> rewritten;
  // The record is rewritten only if a stop exists and the note was taken; otherwise `rewritten`
  // keeps its default, which is success.
  if (*stop && core::note_resolution_at_stop(**stop, path, conflict, address)) {
    rewritten = record_in_progress_op(workspace, std::move(**stop));
  }
  record_workspace_op(workspace, "resolve", operation, false);
  if (!rewritten) return std::unexpected(std::move(rewritten.error()));
  std::string description = workspace.engine.graph_description(version).value_or("");
  if (description.empty()) description = fmt::format("resolve conflict at {}", path);
  return WrittenResolution{address, std::move(description)};
}

// The file and the path's visibility are both read before write_resolution starts. Naming the
// conflicted file itself as the resolution works: the guard's first comparison then finds disk and
// resolution equal.
VerbResult resolve_with_file(Workspace& workspace, std::string_view path, std::string_view file,
                             const Allowances& allowances) {
  auto bytes = resolution_file_bytes(file);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto visibility = path_visibility_from_attributes(workspace, path);
  if (!visibility) return std::unexpected(std::move(visibility.error()));
  auto written = write_resolution(workspace, path, *bytes, *visibility, allowances,
                                  fmt::format("resolve {}", path));
  if (!written) return std::unexpected(std::move(written.error()));
  return text_outcome(resolution_text(workspace, path, *written));
}

VerbResult resolve_with_tool(const Spawner& spawner, Workspace& workspace, std::string_view path,
                             std::string_view tool, const Allowances& allowances) {
  auto merged = run_merge_tool(spawner, workspace, path, tool, allowances);
  if (!merged) return std::unexpected(std::move(merged.error()));
  std::string text;
  if (merged->note) text = fmt::format("warning: {}\n", *merged->note);
  text += resolution_text(workspace, path, merged->resolution);
  return text_outcome(std::move(text));
}

// One pass over the conflict map fills both the text and the rows, so they share an order. The
// base appears in the text alone, and only when the conflict has one.
VerbResult show_conflict_sides(const Workspace& workspace) {
  auto stop = load_stop_record(workspace);
  if (!stop) return std::unexpected(std::move(stop.error()));
  std::string text;
  if (*stop) text = stopped_op_line(**stop);
  std::vector<PathVerdict> rows;
  for (const auto& [path, conflict] : workspace.engine.conflicts) {
    text += fmt::format("conflict at {}\n", cage_control_chars(path));
    if (conflict.base) text += fmt::format("  base:   {}\n", resolution_hex8(*conflict.base));
    text += fmt::format("  ours:   {}\n  theirs: {}\n", resolution_hex8(conflict.ours),
                        resolution_hex8(conflict.theirs));
    rows.push_back(PathVerdict{std::filesystem::path(path), PathOutcome::kConflict, conflict.ours,
                               conflict.theirs});
  }
  // Tests the rows and not the text, because a stop line may already be there: a stop whose
  // conflicts are all resolved still shows its line, followed by `no conflicts`.
  if (rows.empty()) text += "no conflicts\n";
  return record_outcome(std::move(text), std::move(rows));
}

}  // namespace varn::cli
