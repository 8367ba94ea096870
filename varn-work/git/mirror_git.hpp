#pragma once
// The git/ folder: what the git mirror asks of libgit2, over the library table and handles of
// varn-core (git_library.hpp, git_handles.hpp): the one reading of a libgit2 failure as the
// mirror's error, commit ids as text, commit lookups, the reduction of a commit's git parents and
// the tree-walk collectors. It includes base/ and nothing else of the services.

#include <expected>
#include <string>
#include <string_view>

#include "varn-core/git_handles.hpp"
#include "varn-work/base/cli_error.hpp"

namespace varn::work {

// The code of every failure inside the git mirror (libgit2, a mirror file, a mirror commit).
inline constexpr std::string_view kGitMirrorCode = "git_mirror";

// libgit2, or the reason it cannot be opened as a mirror error.
std::expected<const core::GitLibrary*, CliError> mirror_git_library();

// The failed call's libgit2 text, control characters caged, under the code "git_mirror".
CliError mirror_error_from_git(const core::GitLibrary& git, int code);
// A text the mirror's operations return, under the code "git_mirror".
CliError mirror_error_from_text(std::string text);

// The failed call's libgit2 text, control characters caged: what the mirror's operations return.
std::string mirror_git_text(const core::GitLibrary& git, int code);

// A commit id text (hex, as git_oid_fromstrn reads it), or libgit2's message.
std::expected<git_oid, std::string> git_oid_from_text(const core::GitLibrary& git,
                                                      std::string_view text);

// The commit the id names in the repository, or libgit2's message.
std::expected<core::GitCommit, std::string> lookup_git_commit(const core::GitLibrary& git,
                                                              git_repository* repository,
                                                              const git_oid& id);

// The first 12 characters of a commit id text (all of a shorter one): how notes show commits.
std::string short_sha(std::string_view commit);

}  // namespace varn::work
