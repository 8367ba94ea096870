#pragma once
// ferry/ holds the passes of the git mirror that read a `Workspace`: the bookkeeping its passes
// share, the texts it advises with, and (later) the binding, projection and review passes. It
// includes the workspace, position and sync folders of this library and the pure mirror formats
// of varn-core; libgit2 is reached only through the git/ folder.
//
// This file: small operations the ingest, the projection and their neighbours share.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/git_mirror/marks.hpp"
#include "varn-work/base/cli_error.hpp"

namespace varn::work {

struct Workspace;

// Retires the versions: each leaves the graph's heads (last to first) and joins the position's
// abandoned set, which is saved before the position is persisted. An empty list writes nothing.
std::expected<void, CliError> mark_abandoned(Workspace& workspace,
                                             std::span<const codec::Oid> versions);

// The identity's public key as an OpenSSH key line whose comment is its git address
// ("alice@varn.invalid"); nothing without a keypair or when the line cannot be made.
std::optional<std::string> allowed_signer_line(const codec::IdentityKeypair* keypair,
                                               std::string_view identity_name);

// The armoured SSH signature of a commit's text in the namespace "git", or the text of why not.
std::expected<std::string, std::string> sign_commit_buffer(const codec::IdentityKeypair* keypair,
                                                           std::string_view commit_text);

// The versions, in order, that are neither P nor descend from it.
std::vector<codec::Oid> on_main_lineage(const core::Engine& engine,
                                        std::span<const codec::Oid> versions, const codec::Oid& p);

// The signed versions with an author key, in order, whose change key (the change id as 32 hex
// digits, else the version id as 64) is the text.
std::vector<codec::Oid> versions_named(const core::Engine& engine,
                                       std::span<const codec::Oid> versions, std::string_view name);

// The versions a commit's parents stand for, in parent order, and whether any parent has no
// mark. The parents are given as commit id texts; hex digits are matched in lower case.
struct ParentVersions {
  std::vector<codec::Oid> versions;
  bool missing = false;
};
ParentVersions parent_versions_of_commit(std::span<const std::string> parent_ids,
                                         const core::MirrorMarks& marks);

// Whether the path's entry differs between the maps (present in one only, another content
// address, or another seal), counting nothing under `tickets/`.
bool entry_differs_outside_tickets(std::string_view path, const codec::ManifestMap& a,
                                   const codec::ManifestMap& b);

// A path whose first component is `tickets` is appended to the list (as text, invalid UTF-8
// replaced) and answers true; any other path answers false.
bool note_ticket_path(std::vector<std::string>& ticket_paths, const std::filesystem::path& path);

// The slash-separated text rebuilt from its components as a native path: repeated separators
// and `.` components other than a leading one go, `..` and the root stay.
std::filesystem::path native_path(std::string_view slash_path);

// The paths as the mirror's notes list them: each caged, joined by ", ".
std::string joined_paths(std::span<const std::string> paths);

// Why an ingest refuses a commit whose mapped parent has no loadable tree.
std::string unloadable_parent_error(std::string_view commit, const codec::Oid& parent);

// The primary error, with the roll-back's failure added to its message when there was one; the
// code stays the primary's.
CliError with_rollback_failure(CliError primary, const std::expected<void, CliError>& rollback);

// Each version's generation: 0 when none of its parents is in the graph, else one more than its
// highest parent's; read over the graph's cached topological order.
std::map<codec::Oid, std::uint64_t> graph_versions_by_change(const core::Engine& engine);

}  // namespace varn::work
