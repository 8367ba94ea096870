// Deleting a lane's directory. The reap is marker-last, so a reap cut short by a held file leaves
// a directory that still says which lane it is, and a re-run finishes it.

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/lanes_registry.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-work/lanes/lane_ownership.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

namespace fs = std::filesystem;

bool lane_reap_gone(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

bool lane_reap_busy(const std::error_code& ec) {
  return ec == std::errc::device_or_resource_busy || ec == std::errc::text_file_busy;
}

std::string lane_reap_failure_text(const core::PathError& failure, std::string_view rerun) {
  const std::string removing = fmt::format(
      "remove {}: {}", cage_control_chars(display_path(failure.path)), failure.error.message());
  if (!lane_reap_busy(failure.error)) {
    return fmt::format("{} (is it in use? the lane stays identifiable — re-run {} once it is free)",
                       removing, rerun);
  }
  std::error_code ec;
  const bool is_dir = fs::is_directory(fs::symlink_status(failure.path, ec));
  const std::string_view holder =
      is_dir ? "a process still holds this directory or something under it: a file open inside "
               "it (a dev server, a build, an editor), or a process whose current directory is "
               "inside it (a shell, a terminal, an agent harness), which holds the directory with "
               "no file open in it at all"
             : "a process still has this file open (a dev server, a build, an editor)";
  return fmt::format(
      "{} — {}{}. Leave the lane as it is (the reap is marker-last, so it stays identifiable, and "
      "deleting parts of it by hand is what can strand it) and re-run {} once the holder has "
      "exited or moved out; retrying later is the remedy",
      removing, holder,
      ". varn cannot name the holder; one place to look for it is Resource Monitor's handle "
      "search (resmon, CPU tab, Associated Handles) for this path",
      rerun);
}

}  // namespace

std::expected<void, CliError> reap_lane_dir(const Workspace& workspace,
                                            const core::LaneRecord& record,
                                            std::string_view rerun) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(record.path, ec);
  // Only a path that is not there means nothing to delete; any other failure to look is
  // reported, never taken for an empty place.
  if (status.type() == fs::file_type::not_found || (ec && lane_reap_gone(ec))) return {};
  if (ec) {
    return std::unexpected(cli_error(
        fmt::format("remove {}: {}", cage_control_chars(display_path(record.path)), ec.message())));
  }
  if (!dir_is_lane(workspace, record) &&
      !core::is_unfinished_lane_dir(workspace.store_dir, record.path, record.id)) {
    // A marker naming this id there is another repository's lane of the same id, not a lost
    // marker: say which of the two it is.
    const bool same_id = core::read_lane_id(record.path / ".varn") == record.id;
    return std::unexpected(cli_error(fmt::format(
        "{} does not look like lane '{}' ({}) — refusing to delete it. If that "
        "directory is the lane and only its .varn/lane-id is gone, `varn lane rm {} "
        "--deregister` drops the registry entry and leaves the directory as it is",
        cage_control_chars(display_path(record.path)), record.id,
        same_id ? "its .varn/store names another repository's store, or it is not a real "
                  "directory"
                : "no matching lane-id",
        record.id)));
  }
  auto removed = core::remove_lane_dir(workspace.store_dir, record.path, record.id);
  if (!removed) return std::unexpected(cli_error(lane_reap_failure_text(removed.error(), rerun)));
  return {};
}

}  // namespace varn::work
