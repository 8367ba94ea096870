#pragma once
// The questions a patch run asks of the working tree before it writes: whether a path passes
// through a symbolic link, whether two spellings are one file here, whether the file system
// folds letter case, and which tiers the recorded version gave the paths it landed.
//
// Two spellings are one file when the file system says so (device and inode), not when their
// canonical forms read alike: Linux keeps the spelling it was given, so `A.txt` and `a.txt` on a
// folding mount canonicalize apart. Whatever asks "one file?" takes the answer as a function, so
// a folding file system can be played on one that does not fold.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/position/version_trees.hpp"

namespace varn::work {

struct Workspace;

// Whether two paths (already joined to the root) name one existing file.
using SameFileProbe =
    std::function<bool(const std::filesystem::path&, const std::filesystem::path&)>;

// The platform's canonical form of an existing path (links resolved), or none.
std::optional<std::filesystem::path> canonicalize_path(const std::filesystem::path& path);

// The path's text (lossy where it is not UTF-8) in lower case: the key under which spellings
// that differ only in letter case meet.
std::filesystem::path lowercase_path(const std::filesystem::path& path);

// The repository-relative prefix of the "/"-separated path whose last component is a symbolic
// link, testing each prefix under the root without following it, from the first component on;
// none when there is none, or when the walk meets a prefix that does not exist (or cannot be
// looked at): nothing beyond it can be reached through a link either.
std::optional<std::string> first_link_component(const std::filesystem::path& root,
                                                std::string_view path);

// Whether both paths exist and are one file: the file system's answer, so two spellings of one
// file on a folding file system count, and so do two hard links to one file.
bool canonical_under_root(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether the two repository paths name one file in this working tree: true when they are equal
// component by component; false when either is not a repository path or passes through a
// symbolic link; otherwise what `same_file` says of the two files under the root.
bool check_rename_paths(const std::filesystem::path& root, std::string_view a, std::string_view b,
                        const SameFileProbe& same_file = canonical_under_root);

// Whether the file system that holds the existing path folds letter case: the last name with its
// case flipped (upper when it holds a lower-case letter, else lower) differs from the name, and
// `same_file` says both spellings are one file. Asked once per run of the store directory (the
// root joined with ".varn"), whose name is known to exist and to have case.
bool probe_case_folding(const std::filesystem::path& path,
                        const SameFileProbe& same_file = canonical_under_root);

// The tier each landed path got in the recorded version, for the report after a patch is
// written and captured: one row per named path the version holds, in the order given (a path
// the patch removed has none), each its visibility and whether it is published, or the error met
// reading them. The planner hands the paths of its rows, in row order. Fails as a whole with
// "cannot read the tiers of change {}: this position does not hold it" (8 hex digits) when the
// position does not hold the version.
std::expected<std::vector<TierRecord>, CliError> patch_landed_tiers(
    const Workspace& workspace, const codec::Oid& version, std::span<const std::string> paths);

}  // namespace varn::work
