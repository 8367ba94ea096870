/*
 * Both callbacks turn an entry of a git_tree_walk into a path and copy its id into the caller's
 * collection, since the entry belongs to the walk.
 */
#include "varn-work/git/tree_walk.hpp"

#include <string_view>

#include "varn-codec/plain_text.hpp"

namespace varn::work {

int list_tree_blobs(const char* root, const git_tree_entry* entry, void* payload) {
  const core::GitLibrary& git = core::git_library_or_exit();
  const std::string_view root_text = root == nullptr ? std::string_view{} : root;
  // Checked before the entry's type, so even a subtree or submodule under such a root ends the
  // walk.
  if (!codec::is_valid_utf8(root_text)) return -1;
  if (git.tree_entry_type(entry) != GIT_OBJECT_BLOB) return 0;
  const std::string_view name = git.tree_entry_name(entry);
  if (!codec::is_valid_utf8(name)) return 0;
  static_cast<GitBlobList*>(payload)->push_back(
      {std::string(root_text) + std::string(name), *git.tree_entry_id(entry)});
  return 0;
}

int collect_tree_blobs(const char* root, const git_tree_entry* entry, void* payload) {
  const core::GitLibrary& git = core::git_library_or_exit();
  // Zero means carry on, so a subtree is not recorded but the walk still descends into it.
  if (git.tree_entry_type(entry) != GIT_OBJECT_BLOB) return 0;
  std::string path = root == nullptr ? std::string{} : std::string(root);
  path += git.tree_entry_name(entry);
  (*static_cast<GitBlobMap*>(payload))[std::move(path)] = {
      *git.tree_entry_id(entry), static_cast<std::uint32_t>(git.tree_entry_filemode(entry))};
  return 0;
}

}  // namespace varn::work
