#pragma once
// The door most verb handlers walk through first: open the repository around the current
// directory with the parts the verb declared, or refuse with code no_repo.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "varn-work/base/cli_error.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

// Opens the handle; on success, when the repository was found above the current directory,
// says so on standard error before the verb writes anything.
std::expected<Workspace, CliError> open_repo_for_verb();
// As open_repo_for_verb, but a repository that is found and fails to load carries the code of
// what failed ("backend" for a damaged file, ...); no_repo is kept for no repository at all.
std::expected<Workspace, CliError> open_repo_for_verb_by_failure();

// "repo: {root} (found from {found_from})", or nothing when the root is the current directory.
std::optional<std::string> repo_found_note(const std::filesystem::path& root,
                                           const std::optional<std::filesystem::path>& found_from);

}  // namespace varn::work
