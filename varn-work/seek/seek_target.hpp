#pragma once
// The seek/ folder: seek's targets, answers and heads. It includes sync/, position/, workspace/
// and the folders below them.
//
// What `--in` names, and opening it: this repository, another varn repository on disk (read with
// its own identity), a git repository on disk, a git URL (through its git cache position) or a
// varn host.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "varn-core/git_handles.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/policy/spawn.hpp"
#include "varn-work/seek/seek_answer.hpp"
#include "varn-work/seek/seek_git_cache.hpp"
#include "varn-work/seek/seek_host.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

// How a word that names no directory reads.
struct SeekWordClass {
  enum class Kind : std::uint8_t { kHostUrl, kGitUrl, kPlain };
  Kind kind = Kind::kPlain;
  // kHostUrl: the text after "varn+"; kGitUrl: the URL (after "git+", or the whole word);
  // kPlain: the word.
  std::string text;
  bool http = false;  // kGitUrl: the scheme is exactly http or https, so a host may answer it

  friend bool operator==(const SeekWordClass&, const SeekWordClass&) = default;
};

SeekWordClass classify_seek_target(std::string_view word);

// The target as an answer names it.
struct SeekTargetName {
  SeekTargetKind kind = SeekTargetKind::kVarnLocal;
  std::string spelling = "-";  // the --in word as given
  std::string resolved;        // the repository's directory, or the URL
};

struct SeekTarget {
  SeekTargetName name;
  Freshness freshness;  // a local target has no cache
  // The varn repository the question reads, opened with its own identity.
  std::optional<Workspace> workspace;
  // A relay's or forge's cache position: what the question knows of it.
  std::optional<HostPosition> host;
  // git-local: the repository on disk, opened through libgit2.
  core::GitRepository git_local;
  // git-remote: the cache position the URL is read through.
  std::optional<GitCachePosition> git_cache;

  // The git repository a git target reads; null for a varn target.
  git_repository* git() const {
    if (git_cache) return git_cache->repository.get();
    return git_local.get();
  }
};

// Opens the target of one question: `in` and `identity_from` are the first values of their
// flags, `fresh_window` the --fresh seconds (0 when absent). `spawner` runs git for a git URL.
std::expected<SeekTarget, CliError> seek_in_target(const Spawner& spawner,
                                                   const std::optional<std::string>& in,
                                                   const std::optional<std::string>& identity_from,
                                                   std::uint64_t fresh_window);

// Whether an http or https URL answers GET /info as a relay or forge within 5 seconds; any
// failure is no, and says nothing.
bool probe_varn_host(std::string_view url);

// A varn host: the identity it is read with comes from --identity-from's repository, else the
// one the user stands in.
std::expected<SeekTarget, CliError> open_host_target(
    std::string_view host_url, std::string_view spelling,
    const std::optional<std::string>& identity_from, std::uint64_t fresh_window);

// The git repository found from the directory (the directory itself first, then its parents):
// its working directory, or its git directory when it is bare, with trailing separators
// removed. None when there is none; an error naming libgit2 when that library, which answers
// the question, cannot be opened.
std::expected<std::optional<std::filesystem::path>, std::string> discover_git_repository(
    const std::filesystem::path& dir);

}  // namespace varn::work
