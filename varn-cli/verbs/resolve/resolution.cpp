#include "varn-cli/verbs/resolve/resolution.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "varn-cli/verbs/render/records.hpp"
#include "varn-cli/verbs/resolve/merge_tool.hpp"
#include "varn-codec/readers_now.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/merge/conflict_resolution.hpp"
#include "varn-core/merge/in_progress.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-core/store/regular_file.hpp"
#include "varn-core/worktree/tree_keep.hpp"
#include "varn-core/worktree/tree_paths.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/compare/recorded_reads.hpp"
#include "varn-work/lanes/lane_ownership.hpp"
#include "varn-work/refit/refit_primitives.hpp"
#include "varn-work/refit/refit_snapshot.hpp"
#include "varn-work/refit/stopped_ops.hpp"
#include "varn-work/render/policy_text.hpp"
#include "varn-work/render/short_forms.hpp"
#include "varn-work/resolve/attribute_visibility.hpp"
#include "varn-work/settings/file_size_cap.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/materialize.hpp"
#include "varn-work/workspace/working_version.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli {

namespace {

std::string resolution_hex8(const codec::Oid& id) {
  return render_detail::hex8(id.span());
}

// The working-tree file at the path: none when there is no file there.
std::expected<std::optional<codec::Bytes>, CliError> resolution_disk_bytes(
    const Workspace& workspace, std::string_view path) {
  codec::Bytes bytes;
  auto read = core::read_regular_file_into(workspace.root / std::filesystem::path(path), bytes,
                                           core::kNoReadBound);
  if (!read) {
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
  if (disk && std::equal(disk->begin(), disk->end(), resolution.begin(), resolution.end())) {
    return true;
  }
  if (const std::optional<codec::Oid> shown = working_version(workspace)) {
    auto recorded = read_file_at_version(workspace, shown, path);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    const DeltaSide& side = recorded->side;
    if (!disk && side.kind == DeltaSide::Kind::kAbsent) return true;
    if (disk && side.kind == DeltaSide::Kind::kReadable && side.bytes == *disk) return true;
  } else if (!disk) {
    return true;
  }
  const auto conflict = workspace.engine.conflicts.find(std::string(path));
  if (conflict == workspace.engine.conflicts.end()) return false;
  const core::ConflictRecord& sides = conflict->second;
  // A conflict whose ours side is its base was materialized as an absent file.
  if (sides.base && *sides.base == sides.ours) return !disk;
  if (!disk) return false;
  const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
  auto ours = core::read_content(view, sides.ours, workspace.identity_name);
  return ours && *ours == *disk;
}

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
  if (workspace.engine.conflicts.empty()) {
    text += workspace.dock == "main" ? "all conflicts resolved\n"
                                     : "all conflicts resolved — dock tip advanced\n";
  }
  return text;
}

// A resolution is held and sealed whole in memory, unlike a recorded file, which is sealed piece
// by piece: past this it is no resolution a person or a merge tool wrote, and a pipe that never
// ends (`/dev/stdin` left open) is refused here rather than read until memory runs out.
constexpr std::uint64_t kResolutionBound = std::uint64_t{256} << 20;

std::string resolution_bound_text(std::uint64_t bound) {
  return fmt::format("{} bytes (the smaller of the `{}` setting and {} MiB)", bound,
                     kMaxFileSizeKey, kResolutionBound >> 20);
}

// The file named on the command line, read whole (a pipe included) up to `bound` bytes: a
// regular file past it is refused before a byte is read, a pipe as soon as more comes through.
std::expected<codec::Bytes, CliError> resolution_file_bytes(std::string_view file,
                                                            std::uint64_t bound) {
  const std::string name(file);
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  const auto failed = [&](int error) {
    return std::unexpected(
        cli_error(fmt::format("read {}: {}", file, std::system_category().message(error))));
  };
  if (fd < 0) return failed(errno);
  // A regular file ends where its size says; a pipe is read to its end but only so far, and a
  // device such as /dev/zero, which never ends, is refused rather than read until memory runs out.
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return failed(error);
  }
  if (!S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode) && !S_ISSOCK(info.st_mode)) {
    ::close(fd);
    return std::unexpected(cli_error(fmt::format("read {}: not a regular file or a pipe", file)));
  }
  if (S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) > bound) {
    ::close(fd);
    return std::unexpected(cli_error(
        fmt::format("read {}: it is {} bytes, more than a resolution may be, {} — nothing was "
                    "recorded",
                    file, info.st_size, resolution_bound_text(bound))));
  }
  codec::Bytes bytes;
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return failed(error);
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
    if (bytes.size() > bound) {
      ::close(fd);
      return std::unexpected(cli_error(
          fmt::format("read {}: more came through it than a resolution may be, {} — nothing was "
                      "recorded",
                      file, resolution_bound_text(bound))));
    }
  }
  ::close(fd);
  return bytes;
}

// A resolution never lets in a reader its path's content was sealed against, judged by who can
// read each seal now. A policy file missing from disk (a narrowed view, a deletion) would
// otherwise re-seal restricted content for every reader.
bool resolution_demotes(const codec::Visibility& recorded, const codec::Visibility& resolved,
                        std::uint64_t now) {
  return codec::widens_readers(codec::readers_now(recorded, false, now),
                               codec::readers_now(resolved, false, now));
}

// A tree that holds the path as a file and as a directory (or under a file) can never be written
// to disk: the first entry that clashes with the path, if any.
std::optional<std::string> resolution_tree_clash(const codec::ManifestMap& manifest,
                                                 std::string_view path) {
  // Paths compare component by component, so whatever lies below the path follows it at once.
  const std::string below = std::string(path) + "/";
  if (auto it = manifest.upper_bound(std::string(path));
      it != manifest.end() && it->first.starts_with(below)) {
    return it->first;
  }
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    const std::string parent(path.substr(0, slash));
    if (manifest.contains(parent)) return parent;
  }
  return std::nullopt;
}

// A recorded working change standing on the version the resolution builds on moves onto the
// resolution, holding the resolved path as the disk will: left behind, it would still show the
// conflicted side, and every later move of the tree would refuse over the file just written.
std::expected<void, CliError> resolution_carry_working(Workspace& workspace,
                                                       const std::vector<codec::Oid>& base,
                                                       const codec::Oid& resolution,
                                                       std::string_view path) {
  if (workspace.working_slot.kind != WorkingSlot::Kind::kWorking) return {};
  const codec::Oid working = workspace.working_slot.version;
  std::vector<codec::Oid> parents = workspace.engine.graph_parents(working);
  if (parents.empty() || std::ranges::find(base, parents.front()) == base.end()) return {};
  parents.front() = resolution;
  codec::ManifestMap manifest = workspace.engine.graph_manifest_or_empty(working);
  const codec::ManifestMap resolved = workspace.engine.graph_manifest_or_empty(resolution);
  if (const auto entry = resolved.find(std::string(path)); entry != resolved.end()) {
    manifest.insert_or_assign(entry->first, entry->second);
  }
  MoveNode node{workspace.engine.graph_parents(working),
                workspace.engine.graph_description(working).value_or(""),
                working,
                {},
                true};
  auto carried = rewrite_node(workspace, node, std::move(parents), std::move(manifest));
  if (!carried) return std::unexpected(std::move(carried.error()));
  workspace.working_slot = WorkingSlot::working(*carried);
  return {};
}

}  // namespace

std::expected<WrittenResolution, CliError> write_resolution(
    Workspace& workspace, std::string_view path, codec::ByteView bytes,
    const codec::Visibility& visibility, const Allowances& allowances, std::string_view operation) {
  // Without a conflict there is nothing to settle, whatever the file holds: said first, so the
  // guard below never advises a resolve that cannot succeed.
  if (!workspace.engine.conflicts.contains(std::string(path))) {
    return std::unexpected(cli_error_from_codec(
        codec::CodecError::backend(fmt::format("no conflict recorded at {}", path))));
  }
  auto disk = resolution_disk_bytes(workspace, path);
  if (!disk) return std::unexpected(std::move(disk.error()));
  auto safe = resolution_write_is_safe(workspace, path, *disk, bytes);
  if (!safe) return std::unexpected(std::move(safe.error()));
  if (!*safe) return std::unexpected(cli_error(resolution_guard_refusal(workspace, path)));

  auto stop = load_stop_record(workspace);
  if (!stop) return std::unexpected(std::move(stop.error()));

  auto resolution =
      core::resolve_conflict(workspace.engine, workspace.tip, path, bytes, visibility);
  if (!resolution) return std::unexpected(cli_error_from_codec(resolution.error()));
  if (const auto recorded = workspace.engine.object_visibility_of(resolution->conflict.ours);
      recorded && resolution_demotes(*recorded, visibility, workspace.now)) {
    return std::unexpected(cli_error(fmt::format(
        "refusing to resolve {}: its content is sealed {}, and this resolution would be sealed {} "
        "— a resolution never lowers a path's visibility; put back the `.varnattributes` rule "
        "that seals it (is the file missing from disk, or outside the view?), then resolve again",
        cage_control_chars(path), policy_display(*recorded), policy_display(visibility))));
  }
  if (auto clash = resolution_tree_clash(resolution->manifest, path)) {
    return std::unexpected(cli_error(fmt::format(
        "refusing to resolve {}: the recorded tree also holds {}, and a tree cannot hold a path "
        "both as a file and as a directory",
        cage_control_chars(path), cage_control_chars(*clash))));
  }
  if (auto gated = snapshot_for_refit(workspace, resolution->manifest, allowances); !gated) {
    return std::unexpected(std::move(gated.error()));
  }
  const core::ConflictRecord conflict = resolution->conflict;
  const std::vector<codec::Oid> base = resolution->parents;
  auto recorded =
      core::record_resolution_version(workspace.engine, core::resolution_record(*resolution));
  if (!recorded) return std::unexpected(cli_error_from_codec(recorded.error()));
  const auto [version, address] = *recorded;
  if (auto signed_version = sign_change_record(workspace, version); !signed_version) {
    return std::unexpected(std::move(signed_version.error()));
  }
  if (auto carried = resolution_carry_working(workspace, base, version, path); !carried) {
    return std::unexpected(std::move(carried.error()));
  }
  const std::optional<codec::Oid> tip_before = workspace.tip;
  // The resolved file is as private as its seal, and the sides it was made from.
  core::TreeFileAccess access = core::tree_file_access(visibility);
  for (const codec::Oid& side : {conflict.ours, conflict.theirs}) {
    if (const auto sealed = workspace.engine.object_visibility_of(side)) {
      access = core::stricter_access(access, core::tree_file_access(*sealed));
    }
  }
  // The file is kept before the resolution is written over it, and goes back should the record
  // fail: putting it back is a rename, which a full disk cannot refuse.
  core::TreeKeep kept(workspace.root);
  if (auto held = kept.keep(path); !held) {
    return std::unexpected(cli_error(std::move(held.error())));
  }
  if (auto saved = materialize_and_save_tip(
          workspace, version,
          MaterializeMode::write_file(std::string(path), codec::Bytes(bytes.begin(), bytes.end()),
                                      access));
      !saved) {
    // Nothing was recorded (a lost race, a store that cannot be written): the file and the tip
    // go back to what they were, so a later resolve meets the disk as this one did.
    CliError error = std::move(saved.error());
    const std::vector<std::string> stuck = kept.put_back();
    if (workspace.tip != tip_before) (void)core::save_tip(workspace.layout, tip_before);
    error.message +=
        stuck.empty()
            ? fmt::format("\n  nothing was recorded, and {} is as it was", cage_control_chars(path))
            : fmt::format("\n  nothing was recorded, but {} could not be put back as it was ({})",
                          cage_control_chars(path), cage_control_chars(stuck.front()));
    return std::unexpected(std::move(error));
  }
  kept.release();
  // The stop record is rewritten before the operation is logged, so the operation's view holds
  // the noted resolution; the operation is logged whatever the rewrite gave, since the signed
  // version is recorded and `undo` must reach it.
  std::expected<void, CliError> rewritten;
  if (*stop && core::note_resolution_at_stop(**stop, path, conflict, address)) {
    rewritten = record_in_progress_op(workspace, std::move(**stop));
  }
  record_workspace_op(workspace, "resolve", operation, false);
  if (!rewritten) return std::unexpected(std::move(rewritten.error()));
  std::string description = workspace.engine.graph_description(version).value_or("");
  if (description.empty()) description = fmt::format("resolve conflict at {}", path);
  return WrittenResolution{address, std::move(description)};
}

VerbResult resolve_with_file(Workspace& workspace, std::string_view path, std::string_view file,
                             const Allowances& allowances) {
  auto cap = max_file_size(workspace.layout.store_dir);
  if (!cap) return std::unexpected(std::move(cap.error()));
  auto bytes = resolution_file_bytes(file, std::min(*cap, kResolutionBound));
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
  if (rows.empty()) text += "no conflicts\n";
  return record_outcome(std::move(text), std::move(rows));
}

}  // namespace varn::cli
