#pragma once
// Tree-walk callbacks that gather the blobs of a git tree (handed to git_tree_walk with the
// collection as the payload). Paths are the walk's root text (the directory path with a trailing
// "/", empty at the top) followed by the entry's name; trees, submodule commits and other entries
// give nothing, and neither callback stops or prunes the walk.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "varn-core/git_handles.hpp"

namespace varn::work {

struct GitBlobRecord {
  std::string path;
  git_oid id;
};
using GitBlobList = std::vector<GitBlobRecord>;

struct GitBlobEntry {
  git_oid id;
  std::uint32_t mode = 0;
};
// Path text, in byte order, to the blob and its git file mode: the whole content of a tree.
using GitBlobMap = std::map<std::string, GitBlobEntry>;

// Appends (root + name, id) for each blob, in walk order; a blob whose name is not UTF-8 is passed
// over, and a root that is not UTF-8 aborts the walk. The payload is a GitBlobList.
int list_tree_blobs(const char* root, const git_tree_entry* entry, void* payload);

// Sets root + name -> (id, mode) for each blob, a later path replacing an earlier one. The payload
// is a GitBlobMap. Names and roots are taken as the bytes git holds, UTF-8 or not: the map is the
// content a projected tree starts from, and a name it could not spell would leave that file out of
// the next commit.
int collect_tree_blobs(const char* root, const git_tree_entry* entry, void* payload);

}  // namespace varn::work
