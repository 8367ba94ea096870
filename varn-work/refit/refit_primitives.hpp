#pragma once
// The small operations every history edit shares: minting a new version of an existing change,
// rewriting one node of a move or reorder, the path delta between two trees and its application,
// the short form of a version id in operation texts, and the label of an undescribed working
// change.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/refit/refit.hpp"

namespace varn::work {

struct Workspace;

// A new version of `old`'s change: the same change id (none when `old` records none), `old` as
// its only predecessor, signed when the handle holds a keypair. Only the handle's graph changes:
// the caller persists once everything is minted, so a refit that fails half way writes nothing.
std::expected<codec::Oid, CliError> rewrite_version(Workspace& workspace, const codec::Oid& old,
                                                    std::vector<codec::Oid> parents,
                                                    codec::ManifestMap manifest,
                                                    std::string message);

// A node marked working is minted unsigned with its old version as predecessor, and the old
// version leaves the graph; any other node goes through rewrite_version.
std::expected<codec::Oid, CliError> rewrite_node(Workspace& workspace, const MoveNode& node,
                                                 std::vector<codec::Oid> parents,
                                                 codec::ManifestMap manifest);

// The first file of the tree that also stands as a directory, with the first path below it.
std::optional<std::pair<std::string, std::string>> manifest_tree_clash(
    const codec::ManifestMap& manifest);

// What turns `from` into `to`; empty exactly when the two are equal (address and visibility).
PathDelta manifest_delta(const codec::ManifestMap& from, const codec::ManifestMap& to);
void apply_path_delta(codec::ManifestMap& manifest, const PathDelta& delta);

// The first 8 lower-case hex digits of a version id.
std::string oid_hex8(const codec::Oid& id);

// Whether the text, trimmed of white space, is exactly "(working change)".
bool is_working_change_label(std::string_view text);

}  // namespace varn::work
