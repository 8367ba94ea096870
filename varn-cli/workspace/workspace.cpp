#include "varn-cli/workspace/workspace.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

namespace varn::cli {

namespace fs = std::filesystem;

std::expected<Workspace, std::string> open_current_repo() {
  auto found = find_repo_root(".");
  if (!found) return std::unexpected(std::move(found.error()));
  const fs::path marker = found->root / ".varn";

  struct stat st {};
  if (::stat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    return std::unexpected(fmt::format(
        "{} is a retired `--at` worktree-dock pointer (named docks are gone, ADR 0034/#253). "
        "Delete this directory and use `varn lane new` for a sealed position over the shared "
        "store.",
        display_path(found->root)));
  }

  Workspace workspace;
  workspace.root = found->root;
  workspace.found_from = found->found_from;
  if (auto pointer = read_trimmed_file(marker / "store")) {
    workspace.lane_id = read_trimmed_file(marker / "lane-id");
    if (!workspace.lane_id) {
      return std::unexpected(fmt::format("malformed lane at {} — no lane-id in its .varn/",
                                         display_path(found->root)));
    }
    std::error_code ec;
    if (!fs::is_directory(*pointer, ec)) {
      return std::unexpected(fmt::format("lane at {} points at a missing store {}",
                                         display_path(found->root), *pointer));
    }
  }
  auto store = open_repo_at(found->root, BodyDeclaration::kNothingDeclared);
  if (!store) return std::unexpected(std::move(store.error()));
  workspace.store_dir = std::move(*store);
  return workspace;
}

std::optional<std::string> check_deferred_bodies(BodyDeclaration, const fs::path&,
                                                 const fs::path&) {
  // No verb fetches a body-deferred position yet, so no store carries the record this refusal
  // reads; the fetch that writes it brings the check along.
  return std::nullopt;
}

std::vector<codec::Oid> repo_heads(const Workspace&) {
  return {};
}

std::vector<codec::Oid> graph_ids_topo(const Workspace&) {
  return {};
}

std::expected<codec::Oid, CliError> version_or_working(
    const Workspace& workspace, const std::optional<codec::Oid>& explicit_version) {
  if (explicit_version) return *explicit_version;
  if (workspace.pinned_version) return *workspace.pinned_version;
  if (workspace.docked_version) return *workspace.docked_version;
  const std::vector<codec::Oid> heads = repo_heads(workspace);
  if (!heads.empty()) return heads.front();
  return std::unexpected(cli_error("nothing to read yet (no changes recorded)"));
}

}  // namespace varn::cli
