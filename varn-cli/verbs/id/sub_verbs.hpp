#pragma once
// The `id` sub-verbs, each run on an opened handle.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "varn-cli/verbs/verbs.hpp"
#include "varn-cli/workspace/workspace.hpp"

namespace varn::cli::verbs {

VerbResult id_export(Workspace& workspace, const std::string& file);
VerbResult id_import(Workspace& workspace, const std::string& file);
VerbResult id_recover(Workspace& workspace);
VerbResult id_phrase(Workspace& workspace);
VerbResult id_rotate(Workspace& workspace, const std::string& dir);
VerbResult id_lock(Workspace& workspace);
VerbResult id_unlock_permanent(Workspace& workspace);

// The cores of `id lock` and `id unlock --permanent`: the key file and the keyring and escrow of
// the store and of every registered lane rewritten; the number of lanes rewritten.
std::expected<std::size_t, CliError> lock_custody_at_rest(Workspace& workspace,
                                                          std::string_view passphrase);
std::expected<std::size_t, CliError> unlock_custody_at_rest(Workspace& workspace);

}  // namespace varn::cli::verbs
