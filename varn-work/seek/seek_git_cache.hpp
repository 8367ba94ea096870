#pragma once
// A git URL read through a git cache position: a bare, shallow, blobless clone under the cache
// home's `git` base, made and refreshed by the `git` program and read through libgit2, into
// which only the blobs a question reads are fetched, in batches.
//
// Nothing a URL says steers git: a URL that git would read as an option is refused before git
// runs, the clone's URL and directory follow "--", commands in a position name it with
// --git-dir, and git's own variables are not inherited (only those set here on purpose), so a
// GIT_DIR in the user's environment cannot point a refresh at another repository and no
// protocol outside file, git, http, https and ssh is ever spoken.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-core/git_handles.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/policy/spawn.hpp"
#include "varn-work/seek/seek_answer.hpp"

namespace varn::work {

// What a git run printed, once it exited with status 0.
struct GitRunOutput {
  std::string stdout;
  std::string stderr;
};

// The variables every git child is given on top of an environment without GIT_*.
inline constexpr std::string_view kSeekGitAllowedProtocols = "file:git:http:https:ssh";
// Given to every git child before its own leading words: an http transfer slower than 1000 bytes
// a second for 60 seconds is abandoned, so a stalled or trickling server cannot hold a question
// for ever (git's own limit is off, and the user's GIT_HTTP_LOW_SPEED_* do not reach the child).
// A minute lets a server count a large repository's objects while it sends only keep-alives.
inline constexpr std::string_view kSeekGitLowSpeedLimit[] = {"-c", "http.lowSpeedLimit=1000", "-c",
                                                             "http.lowSpeedTime=60"};

// Runs `git [--git-dir=<git_dir>] <low-speed limit> <leading...> <sub_command> <further...>` with
// standard input empty and both outputs captured. Refused when git cannot be started (not on PATH,
// or another reason), when its standard error says the server does not speak the filter (whatever
// the exit status), and when it exits with another status than 0.
std::expected<GitRunOutput, CliError> run_git(const Spawner& spawner,
                                              const std::optional<std::filesystem::path>& git_dir,
                                              std::span<const std::string> leading,
                                              std::string_view sub_command,
                                              std::span<const std::string> further);

// Refuses a URL that git would read as an option.
std::expected<void, CliError> check_git_url(std::string_view url);

struct GitCachePosition {
  // Answered from the cache inside the window; refreshed now with a window given; or refreshed
  // now with none (no cache, as answers show it).
  Freshness freshness;
  std::filesystem::path directory;
  core::GitRepository repository;
  std::string url;  // as git fetches it; shown only through seek_shown_url

  // Whether this invocation refreshed the position (the cap sweep follows only such a refresh).
  bool refreshed_now() const { return freshness.kind != Freshness::Kind::kFromCache; }
};

// Makes the position for `url` under `base` (the home's `git` base) or refreshes it, unless its
// record lies inside `fresh_window` seconds (0: always refresh), and opens it.
std::expected<GitCachePosition, CliError> refresh_git_cache(const Spawner& spawner,
                                                            const std::filesystem::path& base,
                                                            std::string_view url,
                                                            std::uint64_t fresh_window);

// At most this many ids go to one git fetch.
inline constexpr std::size_t kSeekGitBlobBatch = 500;

// Fetches into the position every wanted blob its object database lacks, in batches, in the
// order given; answers how many it fetched. Git is not run when none is missing; batches fetched
// before a failure stay.
std::expected<std::size_t, CliError> fetch_git_blobs(const Spawner& spawner,
                                                     const std::filesystem::path& position,
                                                     git_repository* repository,
                                                     std::span<const git_oid> wanted);

}  // namespace varn::work
