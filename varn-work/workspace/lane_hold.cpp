#include "varn-work/workspace/lane_hold.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "varn-core/engine/adopt.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/custody_files.hpp"
#include "varn-core/worktree/tree_paths.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/workspace/disk_record.hpp"
#include "varn-work/workspace/persist.hpp"
#include "varn-work/workspace/working_version.hpp"

namespace varn::work {

namespace fs = std::filesystem;

namespace {

// Of the paths, those whose file on disk differs from the version's content. A file whose
// content cannot be opened to compare counts as differing: only bytes known to be the recorded
// ones may be taken off the disk.
std::vector<std::string> edited_paths(const Workspace& workspace, const codec::Oid& version,
                                      const std::vector<std::string>& paths) {
  std::vector<std::string> edited;
  for (const std::string& path : paths) {
    const auto file = core::path_in_tree(workspace.root, path);
    if (!file) continue;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(*file, ec);
    if (ec || !fs::exists(status)) continue;
    if (!fs::is_regular_file(status)) {
      edited.push_back(path);
      continue;
    }
    const auto entry = workspace.engine.graph_path_entry(version, path);
    auto on_disk = core::read_file_once(*file);
    std::optional<codec::Bytes> recorded;
    if (entry) {
      auto plain = core::read_content_opt(workspace.engine, entry->address,
                                          workspace.engine.identity_text(), workspace.now);
      if (plain) recorded = std::move(*plain);
    }
    if (!on_disk || !recorded || *on_disk != *recorded) edited.push_back(path);
  }
  return edited;
}

std::string sealing_refusal(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  std::string listing;
  for (const std::string& path : paths) {
    if (!listing.empty()) listing += "\n";
    listing += fmt::format("  {}", path);
  }
  return fmt::format(
      "this lane is being sealed (ADR 0047: a lane carries only the keys its position is "
      "entitled to), but it has uncaptured edits under {} path(s) that would become "
      "unreadable:\n{}\nNothing was written. Capture them first (`varn describe -m "
      "\"<subject>\"`), or re-open from the primary, which holds the key.",
      paths.size(), listing);
}

}  // namespace

bool lane_hold_unsealed(const Workspace& workspace) {
  return workspace.lane_id && !workspace.custody_lock && !workspace.engine.graph_withheld() &&
         !workspace.engine.objects().withheld() && !core::keyring_exists(workspace.layout);
}

std::vector<std::string> manifest_paths_for_lane(const Workspace& workspace,
                                                 const codec::Oid& version) {
  std::vector<std::string> paths;
  const auto manifest = workspace.engine.graph_manifest(version);
  if (!manifest) return paths;
  for (const auto& [path, entry] : *manifest) {
    if (workspace.engine.object_known(entry.address) &&
        !workspace.engine.object_readable_by_me(entry.address)) {
      paths.push_back(path);
    }
  }
  return paths;
}

std::expected<void, CliError> seal_lane_hold(Workspace& workspace) {
  // Every key this identity may read, so the disk can be compared with what it would lose.
  if (auto taken = core::take_store_keys_unnarrowed(workspace.engine, workspace.layout); !taken) {
    return std::unexpected(cli_error_from_codec(taken.error()));
  }
  std::vector<std::string> collected;
  if (const auto version = working_version(workspace)) {
    collected = manifest_paths_for_lane(workspace, *version);
    if (auto edited = edited_paths(workspace, *version, collected); !edited.empty()) {
      return std::unexpected(cli_error(sealing_refusal(std::move(edited))));
    }
  }
  // Start the hold over from what the lane may keep.
  workspace.engine.keyring.clear();
  workspace.engine.escrow.clear();
  if (auto taken = core::take_store_keys(workspace.engine, workspace.layout); !taken) {
    return std::unexpected(cli_error_from_codec(taken.error()));
  }
  // A failed removal is let pass: what the seal takes away is the keys. Nothing goes through a
  // link, and no directory goes at all.
  for (const std::string& path : collected) (void)core::remove_tree_file(workspace.root, path);
  return persist_position(workspace);
}

}  // namespace varn::work
