#include "varn-work/seek/seek_git_cache.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "varn-codec/plain_text.hpp"
#include "varn-core/clock.hpp"
#include "varn-work/seek/seek_cache.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::work {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSeekGitFilterText = "filtering not recognized by server";

std::string seek_git_status_text(const ProcessOutput& output) {
  if (output.code) return fmt::format("exit status {}", *output.code);
  return "ended by a signal";
}

// Something named HEAD in the position: a clone got far enough to be a repository.
bool seek_git_has_head(const fs::path& position) {
  struct stat info {};
  return ::lstat((position / "HEAD").c_str(), &info) == 0;
}

// Git's messages may echo the URL; its password is never shown.
CliError seek_git_masked(CliError error, std::string_view url) {
  error.message = seek_masked_text(std::move(error.message), url);
  return error;
}

CliError seek_git_library_error(std::string_view text) {
  return cli_error(fmt::format("git: {}", cage_control_chars(text)));
}

// Git's words when another git holds one of the position's lock files, or a killed one left it.
bool seek_git_lock_refusal(std::string_view said) {
  return said.find(".lock': File exists") != std::string_view::npos ||
         said.find("could not lock") != std::string_view::npos ||
         said.find("Unable to create") != std::string_view::npos;
}

// The remote's HEAD fetched into a made position, at depth one, and HEAD moved to it.
std::expected<void, CliError> seek_git_fetch_head(const Spawner& spawner, const fs::path& position,
                                                  std::string_view url) {
  const std::vector<std::string> fetch = {
      "--depth", "1", "--filter=blob:none", "--no-tags", "--quiet", "origin", "HEAD"};
  if (auto run = run_git(spawner, position, {}, "fetch", fetch); !run) {
    return std::unexpected(seek_git_masked(std::move(run.error()), url));
  }
  const std::vector<std::string> update = {"HEAD", "FETCH_HEAD"};
  if (auto run = run_git(spawner, position, {}, "update-ref", update); !run) {
    return std::unexpected(seek_git_masked(std::move(run.error()), url));
  }
  return {};
}

// Makes the position afresh while this invocation holds its marker: everything else in it goes,
// the clone is made beside it (git clones only into an empty directory, and the marker must stand
// from before the clone so no other invocation removes it) and moved in, HEAD last. A failure
// leaves nothing.
std::expected<void, CliError> seek_git_make_position(const Spawner& spawner, const fs::path& base,
                                                     const fs::path& position,
                                                     std::string_view url) {
  std::error_code ec;
  for (fs::directory_iterator it(position, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == kSeekRefreshingMarkerName) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
  // "+" never stands in a position's name, so no other position can lie there.
  const fs::path staging = position.parent_path() / (std::string(kSeekGitLeaf) + "+making");
  const auto fail = [&](CliError error) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    remove_failed_position(base, position);
    return std::unexpected(seek_git_masked(std::move(error), url));
  };
  fs::remove_all(staging, ec);
  const std::vector<std::string> clone = {"--bare",
                                          "--depth",
                                          "1",
                                          "--filter=blob:none",
                                          "--no-tags",
                                          "--quiet",
                                          "--",
                                          std::string(url),
                                          display_path(staging)};
  if (auto run = run_git(spawner, std::nullopt, {}, "clone", clone); !run) {
    return fail(std::move(run.error()));
  }
  std::vector<fs::path> names;
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != "HEAD") names.push_back(it->path().filename());
  }
  names.emplace_back("HEAD");
  if (ec) {
    return fail(cli_error(
        fmt::format("cannot read the clone at {}: {}", display_path(staging), ec.message())));
  }
  for (const fs::path& name : names) {
    fs::rename(staging / name, position / name, ec);
    if (ec) {
      return fail(cli_error(
          fmt::format("cannot move the clone into {}: {}", display_path(position), ec.message())));
    }
  }
  fs::remove(staging, ec);
  return {};
}

// Refreshes a made position or makes it, under the refreshing marker, which is held (and handed
// back) from before git runs. Another invocation's live marker on a position that is not made
// yet refuses; on a made one this invocation refreshes beside it, and git's own locks may refuse
// it. A position whose last holder was killed, or whose fetch meets a lock no live holder took,
// is made afresh.
std::expected<RefreshingMarkerHold, CliError> seek_git_refresh_or_make(
    const Spawner& spawner, const fs::path& base, const fs::path& position, std::string_view url,
    bool made, std::uint64_t now) {
  if (const std::error_code made_dirs = make_private_directories(position); made_dirs) {
    return std::unexpected(cli_error(
        fmt::format("cannot create {}: {}", display_path(position), made_dirs.message())));
  }
  // What was made here must not have been swapped for a link since it was looked at.
  if (auto unlinked = refuse_linked_position(base, position); !unlinked) {
    return std::unexpected(std::move(unlinked.error()));
  }
  const fs::path marker = position / kSeekRefreshingMarkerName;
  struct stat info {};
  const bool killed_before = ::lstat(marker.c_str(), &info) == 0 && !marker_is_live(marker, now);
  auto taken = take_refreshing_marker(marker, now);
  if (!taken) {
    return std::unexpected(position_unmarked_error(url, position, taken.error()));
  }
  if (*taken == MarkerTake::kBusy) {
    if (!made) return std::unexpected(position_being_made_error(url, position));
    auto fetched = seek_git_fetch_head(spawner, position, url);
    // Git ran and failed: beside another refresh, its locks and FETCH_HEAD are what it met.
    const bool beside_other =
        !fetched && (fetched.error().message.starts_with("git fetch failed") ||
                     fetched.error().message.starts_with("git update-ref failed"));
    if (!fetched && !beside_other) return std::unexpected(std::move(fetched.error()));
    if (!fetched) {
      return std::unexpected(cli_error(fmt::format(
          "the cache position for {} at {} is being refreshed by another invocation right now, "
          "and git would not refresh it beside that one; ask again once that one ends (a marker "
          "an invocation that was killed left behind is ignored {} seconds after it began); {}",
          cage_control_chars(seek_shown_url(url)), display_path(position), kSeekMarkerLiveSeconds,
          fetched.error().message)));
    }
    return RefreshingMarkerHold();
  }
  RefreshingMarkerHold hold(marker);
  if (made && !killed_before) {
    auto fetched = seek_git_fetch_head(spawner, position, url);
    if (fetched) return hold;
    if (!seek_git_lock_refusal(fetched.error().message)) {
      return std::unexpected(std::move(fetched.error()));
    }
  }
  if (auto fresh = seek_git_make_position(spawner, base, position, url); !fresh) {
    return std::unexpected(std::move(fresh.error()));
  }
  return hold;
}

}  // namespace

std::expected<GitRunOutput, CliError> run_git(const Spawner& spawner,
                                              const std::optional<fs::path>& git_dir,
                                              std::span<const std::string> leading,
                                              std::string_view sub_command,
                                              std::span<const std::string> further) {
  ProcessSpec spec("git");
  if (git_dir) spec.arg("--git-dir=" + git_dir->string());
  for (const std::string_view word : kSeekGitLowSpeedLimit) spec.arg(std::string(word));
  for (const std::string& word : leading) spec.arg(word);
  spec.arg(std::string(sub_command));
  for (const std::string& word : further) spec.arg(word);
  // Only what is set here reaches git of its own family of variables: no inherited GIT_DIR,
  // GIT_WORK_TREE or GIT_ALLOW_PROTOCOL steers it. The C locale keeps its texts, the filter
  // refusal among them, in the words this code looks for.
  spec.drop_env_prefix("GIT_");
  spec.env_var("GIT_TERMINAL_PROMPT", "0");
  spec.env_var("GIT_ALLOW_PROTOCOL", std::string(kSeekGitAllowedProtocols));
  spec.env_var("LC_ALL", "C");
  auto output = spawner.run_captured(spec);
  if (!output) {
    if (spawn_failure_is_missing_program(output.error())) {
      return std::unexpected(
          cli_error("git is not on PATH — a remote git target is read through a spawned git (2.19 "
                    "or newer, which speaks the blob:none filter)"));
    }
    return std::unexpected(cli_error(fmt::format("could not run git: {}", output.error())));
  }
  const std::string said = cage_lines(codec::trim_white_space(output->stderr));
  if (output->stderr.find(kSeekGitFilterText) != std::string::npos) {
    return std::unexpected(cli_error(
        fmt::format("this remote does not speak git's filter capability, so a blobless cache "
                    "cannot be made of it (uploadpack.allowFilter on the server is what enables "
                    "it); git said: {}",
                    said)));
  }
  if (!output->success) {
    return std::unexpected(cli_error(
        fmt::format("git {} failed ({}): {}", sub_command, seek_git_status_text(*output), said)));
  }
  return GitRunOutput{std::move(output->stdout), std::move(output->stderr)};
}

std::expected<void, CliError> check_git_url(std::string_view url) {
  if (!url.starts_with('-')) return {};
  return std::unexpected(
      cli_error(fmt::format("a git URL cannot begin with '-' ({}): git would read it as an option",
                            cage_echo(seek_shown_url(url)))));
}

std::expected<GitCachePosition, CliError> refresh_git_cache(const Spawner& spawner,
                                                            const fs::path& base,
                                                            std::string_view url,
                                                            std::uint64_t fresh_window) {
  if (auto checked = check_git_url(url); !checked) return std::unexpected(checked.error());
  auto position = cache_position_path(base, url, kSeekGitLeaf);
  if (!position) return std::unexpected(std::move(position.error()));
  if (auto unlinked = refuse_linked_position(base, *position); !unlinked) {
    return std::unexpected(std::move(unlinked.error()));
  }
  const fs::path record_file = *position / kSeekRefreshRecordName;
  const std::uint64_t now = core::now_secs();

  RefreshingMarkerHold hold;
  GitCachePosition answer;
  answer.directory = *position;
  answer.url = url;
  // Made means cloned and recorded: a HEAD without a record is what a killed clone or first
  // refresh left.
  const std::optional<RefreshRecord> record =
      seek_git_has_head(*position) ? read_refresh_record(record_file) : std::nullopt;
  const bool made = record.has_value();
  if (made && fresh_window != 0 && record->time <= now && now - record->time <= fresh_window) {
    answer.freshness = Freshness::from_cache(now - record->time, record->time);
  } else {
    auto refreshed = seek_git_refresh_or_make(spawner, base, *position, url, made, now);
    if (!refreshed) return std::unexpected(std::move(refreshed.error()));
    hold = std::move(*refreshed);
    if (auto written = write_refresh_record(record_file, {now, RefreshRecord::Kind::kGit});
        !written) {
      return std::unexpected(std::move(written.error()));
    }
    answer.freshness = fresh_window != 0 ? Freshness::refreshed_at(now) : Freshness::no_cache();
    answer.freshness.refreshed = now;
  }

  auto library = core::git_library();
  if (!library) return std::unexpected(seek_git_library_error(library.error()));
  const core::GitLibrary& git = **library;
  git_repository* opened = nullptr;
  if (const int rc = git.repository_open_bare(&opened, position->c_str()); rc != 0) {
    return std::unexpected(seek_git_library_error(core::git_error_text(git, rc)));
  }
  answer.repository.reset(opened);
  return answer;
}

std::expected<std::size_t, CliError> fetch_git_blobs(const Spawner& spawner,
                                                     const fs::path& position,
                                                     git_repository* repository,
                                                     std::span<const git_oid> wanted) {
  auto library = core::git_library();
  if (!library) return std::unexpected(seek_git_library_error(library.error()));
  const core::GitLibrary& git = **library;
  git_odb* odb_raw = nullptr;
  if (const int rc = git.repository_odb(&odb_raw, repository); rc != 0) {
    return std::unexpected(seek_git_library_error(core::git_error_text(git, rc)));
  }
  const core::GitOdb odb(odb_raw);
  std::vector<std::string> missing;
  for (const git_oid& id : wanted) {
    if (git.odb_exists(odb.get(), &id) == 0) missing.push_back(core::git_oid_text(git, id));
  }
  if (missing.empty()) return 0;
  const std::vector<std::string> leading = {"-c", "fetch.negotiationAlgorithm=noop"};
  for (std::size_t start = 0; start < missing.size(); start += kSeekGitBlobBatch) {
    const std::size_t end = std::min(start + kSeekGitBlobBatch, missing.size());
    std::vector<std::string> further = {"--filter=blob:none", "--no-tags", "--no-write-fetch-head",
                                        "--quiet", "origin"};
    further.insert(further.end(), missing.begin() + static_cast<std::ptrdiff_t>(start),
                   missing.begin() + static_cast<std::ptrdiff_t>(end));
    if (auto run = run_git(spawner, position, leading, "fetch", further); !run) {
      return std::unexpected(std::move(run.error()));
    }
  }
  if (const int rc = git.odb_refresh(odb.get()); rc != 0) {
    return std::unexpected(seek_git_library_error(core::git_error_text(git, rc)));
  }
  return missing.size();
}

}  // namespace varn::work
