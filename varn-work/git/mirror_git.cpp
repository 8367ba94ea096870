#include "varn-work/git/mirror_git.hpp"

#include <mutex>
#include <utility>

#include "varn-codec/text_cage.hpp"

namespace varn::work {

std::expected<const core::GitLibrary*, CliError> mirror_git_library() {
  auto library = core::git_library();
  if (!library) return std::unexpected(mirror_error_from_text(std::move(library.error())));
  // The mirror builds every tree from blobs it has just written or read out of a tree the
  // repository holds; checking each inserted entry against the object store again cost a
  // lookup per file of every projected version.
  static std::once_flag relaxed;
  std::call_once(relaxed,
                 [&] { (void)(*library)->libgit2_opts(GIT_OPT_ENABLE_STRICT_OBJECT_CREATION, 0); });
  return *library;
}

std::string mirror_git_text(const core::GitLibrary& git, int code) {
  return codec::cage_control_chars(core::git_error_text(git, code));
}

CliError mirror_error_from_git(const core::GitLibrary& git, int code) {
  return cli_error(mirror_git_text(git, code), kGitMirrorCode);
}

CliError mirror_error_from_text(std::string text) {
  return cli_error(std::move(text), kGitMirrorCode);
}

std::expected<git_oid, std::string> git_oid_from_text(const core::GitLibrary& git,
                                                      std::string_view text) {
  git_oid id{};
  if (const int rc = git.oid_fromstrn(&id, text.data(), text.size()); rc != 0) {
    return std::unexpected(mirror_git_text(git, rc));
  }
  return id;
}

std::expected<core::GitCommit, std::string> lookup_git_commit(const core::GitLibrary& git,
                                                              git_repository* repository,
                                                              const git_oid& id) {
  git_commit* commit = nullptr;
  if (const int rc = git.commit_lookup(&commit, repository, &id); rc != 0) {
    return std::unexpected(mirror_git_text(git, rc));
  }
  return core::GitCommit(commit);
}

std::string short_sha(std::string_view commit) {
  return std::string(commit.substr(0, 12));
}

}  // namespace varn::work
