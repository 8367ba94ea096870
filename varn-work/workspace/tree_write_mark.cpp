/*
 * Writes, removes and reads back one small file whose presence means a tree write has not finished
 * and whose content is the target version's hex id. Reading it has three good outcomes: no mark, a
 * mark naming a version, and a mark whose version cannot be told; the status line is worded from
 * these. The functions share nothing but that path on disk, so a mark left by one run is seen by
 * the next until it is cleared.
 */
#include "varn-work/workspace/tree_write_mark.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "varn-codec/wire.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/file_removal.hpp"
#include "varn-core/store/regular_file.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace fs = std::filesystem;

namespace {

// The mark holds one version id: anything much longer is not one this build wrote.
constexpr std::uint64_t kTreeWriteMarkBound = 4096;

// Beside the position's other records, and read by nothing but this file.
fs::path tree_write_mark_path(const Workspace& workspace) {
  return workspace.layout.position_dir / "tree-write-unfinished";
}

}  // namespace

std::expected<void, CliError> mark_tree_write(const Workspace& workspace,
                                              const codec::Oid& target) {
  const fs::path file = tree_write_mark_path(workspace);
  // A failure goes back to the caller, who can then stop before the first file of the tree is
  // touched.
  if (auto written = core::write_atomic(file, codec::hex_encode(target.span()) + "\n"); !written) {
    return std::unexpected(
        cli_error(fmt::format("write {}: {}", file.string(), written.error().message())));
  }
  return {};
}

std::expected<void, CliError> clear_tree_write(const Workspace& workspace) {
  const fs::path file = tree_write_mark_path(workspace);
  if (auto removed = core::remove_state_file(file); !removed) {
    return std::unexpected(
        cli_error(fmt::format("remove {}: {}", file.string(), removed.error().message())));
  }
  return {};
}

std::expected<std::optional<UnfinishedTreeWrite>, CliError> unfinished_tree_write(
    const Workspace& workspace) {
  const fs::path file = tree_write_mark_path(workspace);
  std::error_code error;
  // symlink_status looks at the entry itself, so a dangling link counts as present and goes on to
  // the read below instead of passing for no mark.
  if (!fs::exists(fs::symlink_status(file, error))) return std::nullopt;
  auto bytes = core::read_control_file(file, kTreeWriteMarkBound);
  if (!bytes) return std::unexpected(cli_error(std::move(bytes.error())));
  // A mark that does not read still says a write stopped; it only cannot say which.
  UnfinishedTreeWrite unfinished;
  if (*bytes) {
    std::string_view text = codec::as_text(**bytes);
    // Takes off the newline that mark_tree_write appends, so only the id's digits reach the
    // parser.
    if (text.ends_with('\n')) text.remove_suffix(1);
    unfinished.target = codec::parse_hex_id<codec::Oid>(text);
  }
  return unfinished;
}

std::expected<std::string, CliError> unfinished_tree_write_line(const Workspace& workspace) {
  auto found = unfinished_tree_write(workspace);
  if (!found) return std::unexpected(std::move(found.error()));
  const std::optional<UnfinishedTreeWrite>& unfinished = *found;
  // Empty text means no write stands unfinished, which keeps that answer apart from a mark that
  // could not be examined: that one is returned as an error.
  if (!unfinished) return std::string();
  const std::string what =
      unfinished->target
          ? fmt::format("version {}", codec::hex_encode(unfinished->target->span()).substr(0, 8))
          : std::string("a version");
  return fmt::format(
      "working tree INCOMPLETE — writing {} onto it stopped part-way, so some of its files may "
      "be missing or out of date on disk however clean the tree looks; `varn surface` completes "
      "it, as does re-running the command that stopped\n",
      what);
}

}  // namespace varn::work
