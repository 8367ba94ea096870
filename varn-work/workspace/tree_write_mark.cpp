#include "varn-work/workspace/tree_write_mark.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/file_removal.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace fs = std::filesystem;

namespace {

// Beside the position's other records, and read by nothing but this file.
fs::path tree_write_mark_path(const Workspace& workspace) {
  return workspace.layout.position_dir / "tree-write-unfinished";
}

}  // namespace

std::expected<void, CliError> mark_tree_write(const Workspace& workspace,
                                              const codec::Oid& target) {
  const fs::path file = tree_write_mark_path(workspace);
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

std::optional<UnfinishedTreeWrite> unfinished_tree_write(const Workspace& workspace) {
  const fs::path file = tree_write_mark_path(workspace);
  std::error_code error;
  if (!fs::exists(fs::symlink_status(file, error))) return std::nullopt;
  // A mark that does not read still says a write stopped; it only cannot say which.
  UnfinishedTreeWrite unfinished;
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.ends_with('\n')) text.pop_back();
  unfinished.target = codec::parse_hex_id<codec::Oid>(text);
  return unfinished;
}

std::string unfinished_tree_write_line(const Workspace& workspace) {
  const std::optional<UnfinishedTreeWrite> unfinished = unfinished_tree_write(workspace);
  if (!unfinished) return {};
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
