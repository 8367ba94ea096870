#pragma once
// Repository paths as files under a working-tree root. Every read, write or removal the system
// makes below the root goes through these, so a path from a manifest or a record can never
// lead outside the tree: it must pass the repository-path check, and no parent component may be
// a symbolic link.
//
// Beside them, the small identity tests a tree transition relies on: whether two spellings name
// one file, whether a path passes through a link, whether the file system at a place ignores
// letter case, and the case-folded key paths are grouped by.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "varn-codec/wire.hpp"

namespace varn::core {

// The file of a repository path under the root, or none when the path is not a valid repository
// path or one of its parent components is not a real directory (a link would lead the read, or
// a removal, out of the tree).
std::optional<std::filesystem::path> path_in_tree(const std::filesystem::path& root,
                                                  std::string_view path);

// Whether nothing is at the path under the root (any failure to read its metadata counts).
bool path_missing_on_disk(const std::filesystem::path& root, std::string_view path);

// Writes the whole file at the repository path under the root (created or truncated). The path
// must pass the repository-path check; missing parent directories are created as real
// directories, a parent that is a symbolic link is refused, and a link at the file itself is
// replaced rather than followed. The error is the system's error text, or the refusal.
std::expected<void, std::string> write_tree_file(const std::filesystem::path& root,
                                                 std::string_view path, codec::ByteView bytes);

// True when the two repository paths are equal; false when either is not a valid repository
// path or passes through a symbolic link below the root; otherwise whether both resolve to one
// file.
bool same_file_on_disk(const std::filesystem::path& root, std::string_view a, std::string_view b);

// The shortest prefix of the path whose file under the root is a symbolic link (the link's own
// metadata is read, never its target's); none when there is none, or when the walk meets a
// prefix that does not exist or cannot be read.
std::optional<std::filesystem::path> first_link_on_path(const std::filesystem::path& root,
                                                        const std::filesystem::path& path);

// Whether both paths can be made canonical and the canonical forms are equal.
bool canonical_same_file(const std::filesystem::path& x, const std::filesystem::path& y);

// Whether the file system at an existing path treats names that differ only in letter case as
// one file: the file name with its case flipped resolves to the same file. A name with no case to
// flip (digits only) answers false.
bool case_insensitive_here(const std::filesystem::path& path);

// The Unicode lowercase of the path's text (lossy where it is not UTF-8): the key under which
// spellings that differ only in case meet.
std::string case_fold_key(std::string_view path);

// The platform's canonical form, or none when it cannot be made.
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// Removes the file's parent directory while it is empty, then its parent, upward; stops at the
// root (never removed, nor anything above it), at the first directory that cannot be removed,
// or when there is no parent.
void prune_empty_parents(const std::filesystem::path& root, const std::filesystem::path& file);

// The path rebuilt component by component, so repeated separators and inner "." components
// disappear; a leading "." and every ".." stay.
std::filesystem::path normalize_path_components(const std::filesystem::path& path);

}  // namespace varn::core
