#pragma once
// The repository handle of one verb: where the repository is, its store and position
// directories, and the Engine loaded with exactly the parts the dispatched verb declared. The
// working-tree layer grows it into the full handle (keys, position, working slot).

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "varn-cli/outcome.hpp"
#include "varn-cli/repo_discovery.hpp"
#include "varn-codec/ids.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/store/layout.hpp"

namespace varn::cli {

struct Workspace {
  std::filesystem::path root;
  std::optional<std::filesystem::path> found_from;
  std::filesystem::path store_dir;
  std::optional<std::string> lane_id;
  std::string identity_name;
  std::optional<codec::PublicKey> own_public_key;
  // Present when the position pins one version.
  std::optional<codec::Oid> pinned_version;
  std::optional<codec::Oid> docked_version;
  // The store directory (shared, also in a lane), the position directory and plain custody.
  core::StoreLayout layout;
  // The graph and the object store as the dispatched row's RepoNeed declared them; reading a
  // part not declared stops the program, never answers empty.
  core::Engine engine{std::filesystem::path{}, std::string{}};
  // The verb's clock, taken once at the open.
  std::uint64_t now = 0;
};

// Opens the repository around the current directory, loading only the parts the dispatched
// verb declared. The error is the text users see (the verb opener adds the code).
std::expected<Workspace, std::string> open_current_repo();

// The open sequence from a known root: the store and position directories, the lane's
// heartbeat, then the engine with the parts asked for.
std::expected<Workspace, std::string> open_workspace(const std::filesystem::path& root,
                                                     std::uint64_t now, bool graph, bool objects);

// A refusal when the position is body-deferred and the caller declared nothing about bodies.
std::optional<std::string> check_deferred_bodies(BodyDeclaration declaration,
                                                 const std::filesystem::path& store_dir,
                                                 const std::filesystem::path& root);

// The change graph's heads in stored order; empty when no change is recorded. Reads the graph.
std::vector<codec::Oid> repo_heads(const Workspace& workspace);
// The version ids the handle's graph holds, ancestors first; reads the graph as the handle holds
// it and loads nothing, so the opener may count them for any verb.
std::vector<codec::Oid> graph_ids_topo(const Workspace& workspace);

// The version a read verb reads when no selector names one: the explicit one, else the pinned,
// else the docked, else the first head; refused when nothing is recorded yet.
std::expected<codec::Oid, CliError> version_or_working(
    const Workspace& workspace, const std::optional<codec::Oid>& explicit_version);

}  // namespace varn::cli
