#pragma once
// Repository paths as files under a working-tree root. Every read, write or removal the system
// makes below the root goes through these, so a path from a manifest or a record can never
// lead outside the tree: it must pass the repository-path check, and no parent component may be
// a symbolic link.

#include <filesystem>
#include <optional>
#include <string_view>

namespace varn::core {

// The file of a repository path under the root, or none when the path is not a valid repository
// path or one of its parent components is not a real directory (a link would lead the read, or
// a removal, out of the tree).
std::optional<std::filesystem::path> path_in_tree(const std::filesystem::path& root,
                                                  std::string_view path);

// Whether nothing is at the path under the root (any failure to read its metadata counts).
bool path_missing_on_disk(const std::filesystem::path& root, std::string_view path);

}  // namespace varn::core
