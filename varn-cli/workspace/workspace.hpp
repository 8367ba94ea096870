#pragma once
// The repository handle of one verb, reduced to what the command-line frame reads of it. The
// working-tree layer grows it into the full handle (engine, position, custody); until then it
// carries where the repository is and who it belongs to.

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
#include "varn-core/process_state.hpp"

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
  // The parts of the repository this handle was opened with (bit 0 the change graph, bit 1 the
  // object store), from the dispatched row's RepoNeed. Reading a part not opened is a broken
  // invariant, never an empty answer.
  std::uint8_t opened_parts = core::kNeedGraph | core::kNeedObjects;
};

// Opens the repository around the current directory, loading only the parts the dispatched
// verb declared. The error is the text users see (the verb opener adds the code).
std::expected<Workspace, std::string> open_current_repo();

// A refusal when the position is body-deferred and the caller declared nothing about bodies.
std::optional<std::string> check_deferred_bodies(BodyDeclaration declaration,
                                                 const std::filesystem::path& store_dir,
                                                 const std::filesystem::path& root);

// Stop the program when a verb reads a part of the repository its row did not declare: a
// withheld part must never read as an empty one.
void require_graph(const Workspace& workspace);
void require_objects(const Workspace& workspace);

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
