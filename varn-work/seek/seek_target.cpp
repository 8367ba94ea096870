#include "varn-work/seek/seek_target.hpp"
#include "varn-work/text/text_cage.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "varn-core/clock.hpp"
#include "varn-core/git_handles.hpp"
#include "varn-net/relay_client.hpp"
#include "varn-work/base/std_streams.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/seek/seek_cache.hpp"
#include "varn-work/seek/seek_scp.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/sync/remote_resolution.hpp"

namespace varn::work {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSeekLocalFreshRefusal =
    "--fresh names a refresh window, and a local target is read as it stands with no refresh to "
    "skip; drop --fresh, or name a remote";

std::expected<std::string, CliError> seek_canonical_text(const fs::path& root) {
  auto canonical = canonical_start_dir(root);
  if (!canonical) return std::unexpected(cli_error(std::move(canonical.error())));
  return display_path(*canonical);
}

std::expected<SeekTarget, CliError> seek_local_target(Workspace workspace,
                                                      std::string_view spelling) {
  auto resolved = seek_canonical_text(workspace.root);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  SeekTarget target;
  target.name = {SeekTargetKind::kVarnLocal, std::string(spelling), std::move(*resolved)};
  target.workspace.emplace(std::move(workspace));
  return target;
}

// The host's cache position under the cache home, lent the lender's identity.
std::expected<SeekTarget, CliError> seek_open_host_position(std::string_view host_url,
                                                            std::string_view spelling,
                                                            const Workspace& lender,
                                                            std::uint64_t fresh_window) {
  auto home = seek_cache_home();
  if (!home) return std::unexpected(std::move(home.error()));
  auto opened = prepare_host_position(*home, host_url, lender, fresh_window);
  if (!opened) return std::unexpected(std::move(opened.error()));
  SeekTarget target;
  target.name = {SeekTargetKind::kVarnRemote, seek_shown_url(spelling), seek_shown_url(host_url)};
  target.freshness = opened->host.freshness;
  target.workspace.emplace(std::move(opened->workspace));
  target.host.emplace(std::move(opened->host));
  return target;
}

// A repository whose identity is lent: opened even when its custody is locked, so the lending
// refuses that in its own words.
std::expected<Workspace, CliError> seek_open_lender_root(const fs::path& root) {
  auto opened = open_workspace(root, core::read_verb_clock(), true, true, true);
  if (!opened) return std::unexpected(cli_error(std::move(opened.error())));
  return std::move(*opened);
}

std::expected<Workspace, CliError> seek_open_root(const fs::path& root) {
  auto opened = open_workspace(root, core::read_verb_clock(), true, true);
  if (!opened) return std::unexpected(cli_error(std::move(opened.error())));
  return std::move(*opened);
}

std::expected<SeekTarget, CliError> seek_git_local_target(const fs::path& found,
                                                          std::string_view spelling) {
  auto library = core::git_library();
  if (!library) return std::unexpected(cli_error(std::move(library.error())));
  const core::GitLibrary& git = **library;
  git_repository* opened = nullptr;
  if (const int rc = git.repository_open(&opened, found.c_str()); rc != 0) {
    return std::unexpected(
        cli_error(fmt::format("git: {}", cage_control_chars(core::git_error_text(git, rc)))));
  }
  SeekTarget target;
  target.git_local.reset(opened);
  auto resolved = seek_canonical_text(found);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  target.name = {SeekTargetKind::kGitLocal, std::string(spelling), std::move(*resolved)};
  return target;
}

// A git URL: a host position already made for it, or an http URL that answers as a host before
// its git position holds anything, is a host; otherwise its git position is made or refreshed.
std::expected<SeekTarget, CliError> seek_git_url_target(
    const Spawner& spawner, const SeekWordClass& word_class, const std::string& word,
    const std::optional<std::string>& identity_from, std::uint64_t fresh_window) {
  const std::string& url = word_class.text;
  if (auto checked = check_git_url(url); !checked) return std::unexpected(checked.error());
  auto home = seek_cache_home();
  if (!home) return std::unexpected(std::move(home.error()));
  if (has_host_position(*home, url)) {
    return open_host_target(url, word, identity_from, fresh_window);
  }
  const fs::path base = *home / kSeekGitLeaf;
  if (word_class.http) {
    auto position = cache_position_path(base, url, kSeekGitLeaf);
    if (!position) return std::unexpected(std::move(position.error()));
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(*position / "HEAD", ec)) && probe_varn_host(url)) {
      return open_host_target(url, word, identity_from, fresh_window);
    }
  }
  // The home and its base shelter what git clones beneath them.
  if (const std::error_code made = make_private_directories(base); made) {
    return std::unexpected(
        cli_error(fmt::format("cannot create {}: {}", display_path(base), made.message())));
  }
  auto cache = refresh_git_cache(spawner, base, url, fresh_window);
  if (!cache) return std::unexpected(std::move(cache.error()));
  SeekTarget target;
  target.name = {SeekTargetKind::kGitRemote, seek_shown_url(word), seek_shown_url(url)};
  target.freshness = cache->freshness;
  target.git_cache.emplace(std::move(*cache));
  return target;
}

std::expected<SeekTarget, CliError> seek_directory_target(const std::string& word,
                                                          std::uint64_t fresh_window) {
  if (fresh_window != 0) {
    return std::unexpected(cli_error(std::string(kSeekLocalFreshRefusal), "conflicting_flags"));
  }
  auto found = find_repo_root(fs::path(word));
  if (found) {
    auto workspace = seek_open_root(found->root);
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    return seek_local_target(std::move(*workspace), word);
  }
  auto git_repository = discover_git_repository(fs::path(word));
  if (!git_repository) return std::unexpected(cli_error(std::move(git_repository.error())));
  if (*git_repository) return seek_git_local_target(**git_repository, word);
  return std::unexpected(cli_error(
      fmt::format("{} is a directory but not a varn repo ({}) and not a git repository either; "
                  "`varn seek --in` opens either by its directory",
                  cage_echo(word), found.error()),
      "no_repo"));
}

std::expected<SeekTarget, CliError> seek_remote_name_target(const std::string& word,
                                                            std::uint64_t fresh_window) {
  // The repository lends its identity to the remote's position, so a locked custody opens here
  // and is refused by the lending in its own words.
  auto workspace = open_repo_for_remote_verb();
  if (!workspace) {
    return std::unexpected(cli_error(
        fmt::format("{} is not a directory here, so it reads as a remote name, and a remote name "
                    "resolves through the repo you stand in — which is not a varn repo ({}); if "
                    "it was meant as a path, it does not exist",
                    cage_echo(word), workspace.error()),
        "no_repo"));
  }
  if (auto note = repo_found_note(workspace->root, workspace->found_from)) {
    write_stderr_line(*note);
  }
  auto url = resolve_remote(*workspace, RemoteSelector{std::nullopt, word});
  if (!url) {
    return std::unexpected(
        cli_error(fmt::format("{} is not a directory here and names no remote: {}", cage_echo(word),
                              cage_control_chars(url.error())),
                  "no_such_remote"));
  }
  return seek_open_host_position(*url, word, *workspace, fresh_window);
}

}  // namespace

SeekWordClass classify_seek_target(std::string_view word) {
  if (word.size() > 4 && word.starts_with("varn+")) {
    return {SeekWordClass::Kind::kHostUrl, std::string(word.substr(5)), false};
  }
  if (word.starts_with("git+")) {
    return {SeekWordClass::Kind::kGitUrl, std::string(word.substr(4)), false};
  }
  if (const std::size_t scheme_end = word.find("://"); scheme_end != std::string_view::npos) {
    const std::string_view scheme = word.substr(0, scheme_end);
    return {SeekWordClass::Kind::kGitUrl, std::string(word), scheme == "http" || scheme == "https"};
  }
  if (split_scp_like(word)) return {SeekWordClass::Kind::kGitUrl, std::string(word), false};
  return {SeekWordClass::Kind::kPlain, std::string(word), false};
}

std::expected<std::optional<fs::path>, std::string> discover_git_repository(const fs::path& dir) {
  auto library = core::git_library();
  if (!library) return std::unexpected(std::move(library.error()));
  const core::GitLibrary& git = **library;
  git_buf found = GIT_BUF_INIT;
  if (git.repository_discover(&found, dir.c_str(), 1, nullptr) != 0) {
    git.buf_dispose(&found);
    return std::nullopt;
  }
  git_repository* opened = nullptr;
  const int rc = git.repository_open(&opened, found.ptr);
  git.buf_dispose(&found);
  if (rc != 0) return std::nullopt;
  const core::GitRepository repo(opened);
  const char* where = git.repository_is_bare(repo.get()) != 0 ? git.repository_path(repo.get())
                                                              : git.repository_workdir(repo.get());
  std::string text = where != nullptr ? where : "";
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  if (text.empty()) return std::nullopt;
  return fs::path(text);
}

std::expected<SeekTarget, CliError> open_host_target(
    std::string_view host_url, std::string_view spelling,
    const std::optional<std::string>& identity_from, std::uint64_t fresh_window) {
  if (identity_from) {
    auto found = find_repo_root(fs::path(*identity_from));
    if (!found) {
      return std::unexpected(cli_error(fmt::format("--identity-from {}: not a varn repo ({})",
                                                   cage_echo(*identity_from), found.error()),
                                       "no_repo"));
    }
    auto lender = seek_open_lender_root(found->root);
    if (!lender) return std::unexpected(std::move(lender.error()));
    return seek_open_host_position(host_url, spelling, *lender, fresh_window);
  }
  auto lender = open_repo_for_remote_verb();
  if (!lender) {
    return std::unexpected(cli_error(
        fmt::format("{} is a varn host, and reading it needs an identity the host knows — the one "
                    "of a varn repo. Run `varn seek` from inside one, or name one with "
                    "`--identity-from <dir>`; a fresh key would be 403 at a forge and read only "
                    "Published on a relay, which looks like an empty repo (map #2063)",
                    cage_echo(seek_shown_url(host_url))),
        "no_identity"));
  }
  return seek_open_host_position(host_url, spelling, *lender, fresh_window);
}

bool probe_varn_host(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return net::client_info_within(url, kSeekInfoDeadline).has_value();
}

std::expected<SeekTarget, CliError> seek_in_target(const Spawner& spawner,
                                                   const std::optional<std::string>& in,
                                                   const std::optional<std::string>& identity_from,
                                                   std::uint64_t fresh_window) {
  if (!in) {
    if (fresh_window != 0) {
      return std::unexpected(cli_error(std::string(kSeekLocalFreshRefusal), "conflicting_flags"));
    }
    auto workspace = open_repo_for_verb();
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    return seek_local_target(std::move(*workspace), "-");
  }
  const std::string& word = *in;
  if (word.empty()) {
    return std::unexpected(cli_error(
        "--in wants a directory, a remote name or a URL, not an empty word", "bad_flag_value"));
  }
  std::error_code ec;
  if (fs::is_directory(fs::path(word), ec)) return seek_directory_target(word, fresh_window);
  const SeekWordClass word_class = classify_seek_target(word);
  switch (word_class.kind) {
    case SeekWordClass::Kind::kHostUrl:
      return open_host_target(word_class.text, word, identity_from, fresh_window);
    case SeekWordClass::Kind::kGitUrl:
      return seek_git_url_target(spawner, word_class, word, identity_from, fresh_window);
    case SeekWordClass::Kind::kPlain:
      break;
  }
  return seek_remote_name_target(word, fresh_window);
}

}  // namespace varn::work
