#pragma once
// worktree/ holds the working tree as files: repository paths under a root, moving the tree
// between two recorded trees, and keeping a verb's writes until its record stands. It may include
// store/, never engine/ above it.
//
// Repository paths as files under a working-tree root. Every read, write or removal the system
// makes below the root goes through these, so a path from a manifest or a record can never
// lead outside the tree: it must pass the repository-path check, and no parent component may be
// a symbolic link.
//
// Beside them, the small identity tests a tree transition relies on: whether two spellings name
// one file, whether a path passes through a link, whether the file system at a place ignores
// letter case, and the case-folded key paths are grouped by.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "varn-codec/visibility.hpp"
#include "varn-codec/wire.hpp"

namespace varn::core {

// The file of a repository path under the root, or none when the path is not a valid repository
// path or one of its parent components is not a real directory (a link would lead the read, or
// a removal, out of the tree).
std::optional<std::filesystem::path> path_in_tree(const std::filesystem::path& root,
                                                  std::string_view path);

// Whether nothing is at the path under the root (any failure to read its metadata counts).
bool path_missing_on_disk(const std::filesystem::path& root, std::string_view path);

// Who may read a file written into the tree. Content sealed Internal is for every identity of
// the repository, so its file gets the mode the umask gives; content sealed Restricted or
// Embargoed is for its holders alone, so its file is readable by its owner alone, whatever the
// umask, or every other account on the machine could read what the seal withholds.
enum class TreeFileAccess : std::uint8_t { kShared, kOwnerOnly };

// The access a path's content gets on disk, from the visibility it is sealed at.
TreeFileAccess tree_file_access(const codec::Visibility& visibility);
// The stricter of two: bytes read from, or bound for, an owner-only path stay owner-only.
inline TreeFileAccess stricter_access(TreeFileAccess a, TreeFileAccess b) {
  return a == TreeFileAccess::kOwnerOnly ? a : b;
}

// The permission bits a tree file is written with. `fresh` is what a new file gets here (0666
// less the umask); `replaced` the bits of the file it replaces, if any. Owner-only: 0600, with
// the owner's execute bit of the replaced file. Shared: a new file gets `fresh`; a replaced file
// keeps its bits, unless it was readable by its owner alone, as owner-only content leaves it:
// then it gets `fresh` back, with execute bits where it had the owner's.
unsigned tree_file_mode(TreeFileAccess access, unsigned fresh, std::optional<unsigned> replaced);

// Writes the whole file at the repository path under the root, with the permissions
// tree_file_mode gives for the access. The path must pass the repository-path check; missing
// parent directories are created as real directories and a parent that is a symbolic link is
// refused. The bytes go to a fresh file beside the target (owner-only from its creation when the
// access is), which is then renamed over it: the file is replaced whole, so a target that is a
// link is replaced rather than followed, and one hard-linked to a file elsewhere leaves that file
// as it was. The error names the path ("write {file}: {error}", "create {directory}: {error}", or
// the refusal); a failure leaves no staging file behind.
std::expected<void, std::string> write_tree_file(const std::filesystem::path& root,
                                                 std::string_view path, codec::ByteView bytes,
                                                 TreeFileAccess access);

// The refusal write_tree_file would give the path because a directory above it is a symbolic
// link, or none: a missing directory is one a write makes, not a refusal. Nothing is created.
// A writer of many files asks this of each before writing any, so a link refuses the whole tree
// rather than the half of it that comes after the link.
std::optional<std::string> link_above(const std::filesystem::path& root, std::string_view path);

// Makes the regular file at the repository path readable by its owner alone (tree_file_mode's
// owner-only bits), for content already on disk that a write skipped: the file is opened without
// following a link, through parents opened the same way. Nothing there, or a link or other
// non-file, is left alone; the error is the reason alone.
std::expected<void, std::string> restrict_tree_file(const std::filesystem::path& root,
                                                    std::string_view path);

// What remove_tree_file found at the path.
enum class TreeRemoval : std::uint8_t {
  kRemoved,      // the file or link was removed
  kAlreadyGone,  // nothing stood at the path, or a directory above it is missing
  kNotInTree,    // a directory above the path is a symbolic link or not a directory: whatever the
                 // path leads to is not the tree's file, and nothing was removed
};

// Removes the file or symbolic link at the repository path under the root, never a directory
// and never through a link: every directory above it is opened from the root without following
// links, and the entry is removed from its parent's descriptor, so a link swapped in on the way
// cannot redirect the removal. The error is the reason alone (the repository-path refusal, or the
// system's text, "Is a directory" among them); callers name the path.
std::expected<TreeRemoval, std::string> remove_tree_file(const std::filesystem::path& root,
                                                         std::string_view path);
// The same for a path of names as a directory listing gave them, joined by "/"
// (`validate_listed_path`): a file whose name no repository path can carry, which nothing
// records, is removed by its own bytes.
std::expected<TreeRemoval, std::string> remove_listed_file(const std::filesystem::path& root,
                                                           std::string_view path);

// Moves the file or symbolic link at the repository path under the root out of the tree, to
// `to` (whose directory exists), the path walked as remove_tree_file walks it. Nothing at `to` is
// ever replaced, and a directory is refused. kAlreadyGone and kNotInTree as for a removal, with
// nothing moved; the error is the reason alone.
std::expected<TreeRemoval, std::string> move_tree_file_out(const std::filesystem::path& root,
                                                           std::string_view path,
                                                           const std::filesystem::path& to);

// Puts a file move_tree_file_out moved to `from` back at the repository path, the way walked
// (and its missing directories made) as a write walks it. Nothing at the path is ever replaced:
// false, with nothing moved, when something stands there now; the error is the reason alone.
std::expected<bool, std::string> move_tree_file_back(const std::filesystem::path& root,
                                                     std::string_view path,
                                                     const std::filesystem::path& from);

// Renames the file at one repository path to another under the root, both ways walked as
// remove_tree_file walks them. It goes through a fresh name, so a change of letter case alone
// takes effect where the file system ignores case (a direct rename between two spellings of one
// file does nothing). False, with nothing done, when either way leads through a link or a
// missing or non-directory parent; the error is the reason alone.
std::expected<bool, std::string> rename_tree_file(const std::filesystem::path& root,
                                                  std::string_view from, std::string_view to);

// What stood at a repository path before a verb wrote or removed it, kept so that the verb can
// put it back should its record fail. A file is kept as a second link beside it under the tree
// writer's staging name: putting it back is a rename, which needs no free space (a full disk is
// the likeliest reason a record fails after the tree was written), captures pass the name over,
// and `gc` sweeps it should a kill leave it behind. Where the file system has no hard links, a
// regular file's bytes are held in memory instead and written back.
struct KeptTreeFile {
  enum class Kind : std::uint8_t {
    kAbsent,  // nothing stood there (or the way to it is not the tree's): put back by removal
    kOther,   // a directory or other entry the tree writer never replaces: nothing to put back
    kLinked,  // a file or link, held by `second_name` beside it
    kHeld,    // a regular file, held by `bytes`
  };
  std::string path;
  Kind kind = Kind::kAbsent;
  std::string second_name;
  codec::Bytes bytes;
  // A held file goes back as private as it stood.
  TreeFileAccess access = TreeFileAccess::kShared;
};

// Keeps what stands at the repository path, walked as remove_tree_file walks. The error names
// the path.
std::expected<KeptTreeFile, std::string> keep_tree_file(const std::filesystem::path& root,
                                                        std::string_view path);
// Puts the kept entry back at its path over whatever stands there now, or removes what stands
// there when nothing did. The error is the reason alone.
std::expected<void, std::string> restore_kept_tree_file(const std::filesystem::path& root,
                                                        const KeptTreeFile& kept);
// Drops the second name once the change it guarded stands; a directory that held only it goes
// too. Failures are ignored: a name left behind is swept by `gc`.
void release_kept_tree_file(const std::filesystem::path& root, const KeptTreeFile& kept);

// True when the two repository paths are equal; false when either is not a valid repository
// path or passes through a symbolic link below the root; otherwise whether both name one file
// (canonical_same_file).
bool same_file_on_disk(const std::filesystem::path& root, std::string_view a, std::string_view b);

// The shortest prefix of the path whose file under the root is a symbolic link (the link's own
// metadata is read, never its target's); none when there is none, or when the walk meets a
// prefix that does not exist or cannot be read.
std::optional<std::filesystem::path> first_link_on_path(const std::filesystem::path& root,
                                                        const std::filesystem::path& path);

// Whether both paths name one existing file: their device and inode numbers agree. Names are not
// compared, since the platform keeps the spelling it was given (`README` and `readme` on a file
// system that ignores case resolve to two different-looking canonical paths).
bool canonical_same_file(const std::filesystem::path& x, const std::filesystem::path& y);

// Whether the file system at an existing path treats names that differ only in letter case as
// one file: the file name with its case flipped resolves to the same file. A name with no case to
// flip (digits only) answers false.
bool case_insensitive_here(const std::filesystem::path& path);

// The name with its letter case flipped: upper case when it holds a lower-case letter, else lower
// case (lossy where it is not UTF-8). Equal to the name when it has no case to flip.
std::string case_flipped_name(std::string_view name);

// The Unicode lowercase of the path's text (lossy where it is not UTF-8): the key under which
// spellings that differ only in case meet.
std::string case_fold_key(std::string_view path);

// The platform's canonical form, or none when it cannot be made.
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// Removes the directory above the repository path while it is empty, then its parent, upward;
// stops at the root (never removed, nor anything above it) and at the first directory that cannot
// be removed. The directories are opened from the root without following links, and each is
// removed from its parent's descriptor, so a link is never removed nor followed.
void prune_empty_parents(const std::filesystem::path& root, std::string_view path);
// The same from the directory at the repository path itself: removed when empty, then upward.
void prune_empty_dir(const std::filesystem::path& root, std::string_view dir);

// The path rebuilt component by component, so repeated separators and inner "." components
// disappear; a leading "." and every ".." stay.
std::filesystem::path normalize_path_components(const std::filesystem::path& path);

}  // namespace varn::core
