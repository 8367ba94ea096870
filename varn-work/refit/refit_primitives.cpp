#include "varn-work/refit/refit_primitives.hpp"

#include <fmt/format.h>

#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "varn-codec/ids.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/refit/refit.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

// A tree holding a path both as a file and as a directory can never be written to disk: a
// rewrite that would sign one (a file on the new parent where the moved change added a
// directory's contents) is refused before anything is minted.
std::expected<void, CliError> refit_tree_check(const codec::Oid& old,
                                               const codec::ManifestMap& manifest) {
  const auto clash = manifest_tree_clash(manifest);
  if (!clash) return {};
  return std::unexpected(cli_error(fmt::format(
      "refusing to rewrite {}: its new tree would hold {} both as a file and as a directory "
      "({}), which no working tree can show — nothing was rewritten",
      oid_hex8(old), cage_control_chars(clash->first), cage_control_chars(clash->second))));
}

}  // namespace

std::optional<std::pair<std::string, std::string>> manifest_tree_clash(
    const codec::ManifestMap& manifest) {
  // Paths sort component by component, so whatever lies below a file's path follows it at once.
  for (auto it = manifest.begin(); it != manifest.end(); ++it) {
    const auto next = std::next(it);
    if (next == manifest.end()) break;
    if (next->first.size() > it->first.size() && next->first.starts_with(it->first) &&
        next->first[it->first.size()] == '/') {
      return std::pair{it->first, next->first};
    }
  }
  return std::nullopt;
}

std::expected<codec::Oid, CliError> rewrite_version(Workspace& workspace, const codec::Oid& old,
                                                    std::vector<codec::Oid> parents,
                                                    codec::ManifestMap manifest,
                                                    std::string message) {
  if (auto fault = refit_fault_point(RefitStep::kRewriteVersion)) {
    return std::unexpected(std::move(*fault));
  }
  if (auto checked = refit_tree_check(old, manifest); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  std::optional<codec::ChangeId> change = workspace.engine.graph_change_id(old);
  auto id = core::add_version_plain(
      workspace.engine,
      core::VersionContent{std::move(parents), std::move(message), std::move(manifest)}, change,
      std::span<const codec::Oid>(&old, 1));
  if (!id) return std::unexpected(cli_error_from_codec(id.error()));
  // Signed in memory only: the signature reaches disk with the refit's one persist.
  if (auto signed_version = sign_change_record(workspace, *id); !signed_version) {
    return std::unexpected(std::move(signed_version.error()));
  }
  return *id;
}

std::expected<codec::Oid, CliError> rewrite_node(Workspace& workspace, const MoveNode& node,
                                                 std::vector<codec::Oid> parents,
                                                 codec::ManifestMap manifest) {
  if (!node.working) {
    return rewrite_version(workspace, node.version, std::move(parents), std::move(manifest),
                           node.message);
  }
  if (auto fault = refit_fault_point(RefitStep::kRewriteVersion)) {
    return std::unexpected(std::move(*fault));
  }
  if (auto checked = refit_tree_check(node.version, manifest); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  std::optional<codec::ChangeId> change = workspace.engine.graph_change_id(node.version);
  auto id = core::add_version_plain(
      workspace.engine, core::VersionContent{std::move(parents), node.message, std::move(manifest)},
      change, std::span<const codec::Oid>(&node.version, 1));
  if (!id) return std::unexpected(cli_error_from_codec(id.error()));
  // The draft is replaced, not superseded: nothing signed ever named it. A version that gained a
  // child meanwhile is no head and stays.
  if (*id != node.version) (void)workspace.engine.try_remove_head(node.version);
  return *id;
}

PathDelta manifest_delta(const codec::ManifestMap& from, const codec::ManifestMap& to) {
  PathDelta delta;
  for (const auto& [path, entry] : to) {
    auto held = from.find(path);
    if (held != from.end() && held->second == entry) continue;
    delta.insert_or_assign(delta.end(), path, entry);
  }
  for (const auto& [path, entry] : from) {
    if (!to.contains(path)) delta.insert_or_assign(path, std::nullopt);
  }
  return delta;
}

void apply_path_delta(codec::ManifestMap& manifest, const PathDelta& delta) {
  for (const auto& [path, entry] : delta) {
    if (entry) {
      manifest.insert_or_assign(path, *entry);
    } else {
      manifest.erase(path);
    }
  }
}

std::string oid_hex8(const codec::Oid& id) {
  return codec::hex_encode(std::span<const std::uint8_t>(id.data(), 4));
}

bool is_working_change_label(std::string_view text) {
  return codec::trim_white_space(text) == "(working change)";
}

}  // namespace varn::work
