#pragma once
// What libgit2 hands out, held in handles that free themselves through the library's table, and
// the one reading of libgit2's error text. Every caller of libgit2 (seek's git targets and cache
// positions, and the git mirror) holds its objects here, so none is freed twice or leaked on an
// early return.

#include <memory>
#include <string>
#include <string_view>

#include "varn-core/git_library.hpp"

namespace varn::core {

// A handle exists only after the library handed its object out, so the library is open when
// the handle frees it.
template <typename T>
struct GitFree;

#define VARN_GIT_FREE(type, free_entry)                                \
  template <>                                                          \
  struct GitFree<type> {                                               \
    void operator()(type* object) const noexcept {                     \
      if (object != nullptr) git_library_or_exit().free_entry(object); \
    }                                                                  \
  };
VARN_GIT_FREE(git_repository, repository_free)
VARN_GIT_FREE(git_object, object_free)
VARN_GIT_FREE(git_tree, tree_free)
VARN_GIT_FREE(git_tree_entry, tree_entry_free)
VARN_GIT_FREE(git_blob, blob_free)
VARN_GIT_FREE(git_odb, odb_free)
VARN_GIT_FREE(git_config, config_free)
VARN_GIT_FREE(git_commit, commit_free)
VARN_GIT_FREE(git_signature, signature_free)
VARN_GIT_FREE(git_treebuilder, treebuilder_free)
VARN_GIT_FREE(git_revwalk, revwalk_free)
VARN_GIT_FREE(git_reference, reference_free)
VARN_GIT_FREE(git_reference_iterator, reference_iterator_free)
VARN_GIT_FREE(git_diff, diff_free)
VARN_GIT_FREE(git_remote, remote_free)
#undef VARN_GIT_FREE

template <typename T>
using GitHandle = std::unique_ptr<T, GitFree<T>>;
using GitRepository = GitHandle<git_repository>;
using GitObject = GitHandle<git_object>;
using GitTree = GitHandle<git_tree>;
using GitTreeEntry = GitHandle<git_tree_entry>;
using GitBlob = GitHandle<git_blob>;
using GitOdb = GitHandle<git_odb>;
using GitConfig = GitHandle<git_config>;
using GitCommit = GitHandle<git_commit>;
using GitSignature = GitHandle<git_signature>;
using GitTreeBuilder = GitHandle<git_treebuilder>;
using GitRevwalk = GitHandle<git_revwalk>;
using GitReference = GitHandle<git_reference>;
using GitReferenceIterator = GitHandle<git_reference_iterator>;
using GitDiff = GitHandle<git_diff>;
using GitRemote = GitHandle<git_remote>;

// A buffer libgit2 filled, disposed of through the library's table. Only a caller that opened the
// library hands one out.
class GitBuffer {
 public:
  GitBuffer() = default;
  GitBuffer(const GitBuffer&) = delete;
  GitBuffer& operator=(const GitBuffer&) = delete;
  ~GitBuffer() {
    if (buffer_.ptr != nullptr) git_library_or_exit().buf_dispose(&buffer_);
  }
  git_buf* get() { return &buffer_; }
  std::string_view view() const {
    return buffer_.ptr == nullptr ? std::string_view{}
                                  : std::string_view(buffer_.ptr, buffer_.size);
  }

 private:
  git_buf buffer_ = GIT_BUF_INIT;
};

// The message libgit2 recorded for the failed call on this thread, or, when it recorded none,
// "libgit2 error {code}".
std::string git_error_text(const GitLibrary& git, int code);

// The object id as 40 lower-case hex digits.
std::string git_oid_text(const GitLibrary& git, const git_oid& id);

}  // namespace varn::core
