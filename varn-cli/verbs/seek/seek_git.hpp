#pragma once
// A listing, a text search or a read over one git commit, read through libgit2 and never checked
// out: of a git repository on disk, or of a git URL's cache position, into which only the blobs
// a question reads are fetched, in batches. Git content has no visibility, so rows carry "-" and
// nothing is ever counted as sealed.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "varn-cli/outcome.hpp"
#include "varn-cli/verbs/seek/seek_flags.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/git_handles.hpp"
#include "varn-work/policy/spawn.hpp"
#include "varn-work/seek/seek_answer.hpp"
#include "varn-work/seek/seek_git_cache.hpp"
#include "varn-work/seek/seek_target.hpp"
#include "varn-work/text/path_patterns.hpp"

namespace varn::cli {

struct GitCommitAt {
  core::GitObject commit;
  std::string id;  // 40 hex digits, as git prints it
};

// The commit the --at text names (absent: HEAD), as git's revision syntax reads it; refused with
// bad_revision.
std::expected<GitCommitAt, CliError> resolve_git_revision(git_repository* repository,
                                                          const std::optional<std::string>& at);

// The rows of a listing or a search at one commit. `cache` is the URL's cache position, or null
// for a repository on disk.
std::expected<SeekAnswer, CliError> seek_git(const Spawner& spawner, git_repository* repository,
                                             const SeekTargetName& target,
                                             const SeekQuestion& question,
                                             const std::optional<std::string>& at,
                                             const Pathspec& pathspec, const RowBound& bound,
                                             const GitCachePosition* cache);

// The bytes one path records at one commit, verbatim.
std::expected<codec::Bytes, CliError> seek_git_read(const Spawner& spawner,
                                                    git_repository* repository,
                                                    const std::optional<std::string>& at,
                                                    std::string_view path,
                                                    const GitCachePosition* cache);

}  // namespace varn::cli
