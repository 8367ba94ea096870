#pragma once
// libgit2, opened at the first call that needs it instead of at every start. Linked, the library
// and what it links in turn (its TLS, SSH, Kerberos and HTTP stacks) cost every run of every verb
// a dozen loaded objects, while only the three-way text merge, seek's reading of git repositories
// and the git mirror call it. git_handles.hpp holds what it hands out in handles that free
// themselves.
//
// The types and declarations are the installed headers' own: each entry of the table takes its
// type from the header's declaration of the function, so a signature that differs in the
// installed version fails to compile here rather than being called wrongly, and nothing calls the
// library except through the table (a direct call would not link).

#include <git2/blob.h>
#include <git2/buffer.h>
#include <git2/commit.h>
#include <git2/common.h>
#include <git2/config.h>
#include <git2/diff.h>
#include <git2/errors.h>
#include <git2/global.h>
#include <git2/graph.h>
#include <git2/merge.h>
#include <git2/object.h>
#include <git2/odb.h>
#include <git2/oid.h>
#include <git2/refs.h>
#include <git2/remote.h>
#include <git2/repository.h>
#include <git2/revparse.h>
#include <git2/revwalk.h>
#include <git2/signature.h>
#include <git2/tree.h>

#include <expected>
#include <string>

namespace varn::core {

// The functions of libgit2 that varn calls, by their names without the `git_` prefix: the one
// list both the table's entries and their resolution are made from, so an entry cannot be
// resolved from another function's name.
#define VARN_GIT_LIBRARY_FUNCTIONS(X) \
  X(libgit2_init)                     \
  X(merge_file_input_init)            \
  X(merge_file_options_init)          \
  X(merge_file)                       \
  X(merge_file_result_free)           \
  X(buf_dispose)                      \
  X(repository_discover)              \
  X(repository_open)                  \
  X(repository_open_bare)             \
  X(repository_is_bare)               \
  X(repository_path)                  \
  X(repository_workdir)               \
  X(repository_odb)                   \
  X(repository_free)                  \
  X(error_last)                       \
  X(revparse_single)                  \
  X(object_peel)                      \
  X(object_type)                      \
  X(object_id)                        \
  X(object_free)                      \
  X(commit_tree)                      \
  X(tree_walk)                        \
  X(tree_entry_bypath)                \
  X(tree_entry_to_object)             \
  X(tree_entry_type)                  \
  X(tree_entry_name)                  \
  X(tree_entry_id)                    \
  X(tree_entry_free)                  \
  X(tree_free)                        \
  X(blob_lookup)                      \
  X(blob_rawcontent)                  \
  X(blob_rawsize)                     \
  X(blob_free)                        \
  X(oid_fmt)                          \
  X(odb_exists)                       \
  X(odb_refresh)                      \
  X(odb_free)                         \
  X(repository_config_snapshot)       \
  X(config_get_string)                \
  X(config_free)                      \
  X(repository_config)                \
  X(config_get_string_buf)            \
  X(oid_fromstrn)                     \
  X(oid_equal)                        \
  X(commit_lookup)                    \
  X(commit_free)                      \
  X(commit_id)                        \
  X(commit_time)                      \
  X(commit_parentcount)               \
  X(commit_parent_id)                 \
  X(commit_create)                    \
  X(commit_create_buffer)             \
  X(commit_create_with_signature)     \
  X(graph_descendant_of)              \
  X(signature_new)                    \
  X(signature_free)                   \
  X(tree_lookup)                      \
  X(tree_id)                          \
  X(tree_entry_filemode)              \
  X(treebuilder_new)                  \
  X(treebuilder_insert)               \
  X(treebuilder_write)                \
  X(treebuilder_free)                 \
  X(blob_create_from_buffer)          \
  X(repository_init_ext)              \
  X(repository_head)                  \
  X(repository_set_head)              \
  X(config_get_bool)                  \
  X(config_set_bool)                  \
  X(commit_message)                   \
  X(commit_tree_id)                   \
  X(revwalk_new)                      \
  X(revwalk_sorting)                  \
  X(revwalk_push_glob)                \
  X(revwalk_push)                     \
  X(revwalk_hide)                     \
  X(revwalk_next)                     \
  X(revwalk_free)                     \
  X(reference_lookup)                 \
  X(reference_target)                 \
  X(reference_name)                   \
  X(reference_create)                 \
  X(reference_delete)                 \
  X(reference_free)                   \
  X(reference_iterator_glob_new)      \
  X(reference_next)                   \
  X(reference_iterator_free)          \
  X(reference_is_branch)              \
  X(reference_shorthand)              \
  X(commit_author)                    \
  X(commit_parent)                    \
  X(tree_entry_byname)                \
  X(diff_tree_to_tree)                \
  X(diff_num_deltas)                  \
  X(diff_get_delta)                   \
  X(diff_free)                        \
  X(fetch_options_init)               \
  X(remote_create_anonymous)          \
  X(remote_fetch)                     \
  X(remote_free)                      \
  X(libgit2_opts)                     \
  X(treebuilder_remove)               \
  X(treebuilder_entrycount)

// Each function of the list, resolved from the opened library.
struct GitLibrary {
#define VARN_GIT_LIBRARY_ENTRY(name) decltype(&::git_##name) name = nullptr;
  VARN_GIT_LIBRARY_FUNCTIONS(VARN_GIT_LIBRARY_ENTRY)
#undef VARN_GIT_LIBRARY_ENTRY
};

// libgit2 opened, resolved and initialised once for the process, by the first caller (thread-
// safe). It is never closed or shut down: a merge may run until the process ends. The error
// names the library and says why it could not be opened; every later call returns the same.
std::expected<const GitLibrary*, std::string> git_library();

// git_library for a caller with no way to carry an error: a library that cannot be opened is a
// broken installation, so the error is written to standard error and the process ends with the
// status the dynamic loader gives a program whose library is missing (127), as a linked varn
// did before anything ran. The store's files are replaced atomically, so ending here loses
// nothing already recorded.
const GitLibrary& git_library_or_exit();

// Opens the library by the given file name and resolves every entry, without initialising it;
// the error names the file and the first entry that is missing.
std::expected<GitLibrary, std::string> open_git_library(const char* soname);

}  // namespace varn::core
