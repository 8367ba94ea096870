#pragma once
// The one walk of the working tree: every capture, `clean` and the attribute edit gate find the
// files below the root through it. It never offers `.varn` or `.git`, never enters a symbolic
// link to a directory, never lists anything it reached through one, and enters each directory
// once.

#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varn::work {

// Signed nanoseconds since 1970-01-01 00:00:00 UTC, negative before it.
__extension__ typedef __int128 FileNanos;

// A time as the platform reports it, in those nanoseconds.
inline FileNanos file_nanos(const std::timespec& time) {
  return static_cast<FileNanos>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// A file's last-write time and size as the platform reports them.
struct FileMetadata {
  FileNanos modified = 0;
  std::uint64_t size = 0;
  bool operator==(const FileMetadata&) const = default;
};

// What a kept entry is.
enum class WalkedKind : std::uint8_t {
  kFile,           // a regular file, or a link inside the tree to one
  kDirectoryLink,  // a link to a directory inside the tree: never entered, since every
                   // directory of the tree is reached by its own path
  kOther,          // a FIFO, socket or device, a link to one, or a link that leads nowhere
};

// A file on disk as the platform names it: its device and inode.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  auto operator<=>(const FileIdentity&) const = default;
};

struct WalkedFile {
  // The root included. Text rather than a filesystem path: building one per file would split it
  // into components that a warm capture never looks at.
  std::string path;
  // Root-relative, the names' own bytes joined by "/": what removing the entry needs. It is the
  // repository path when `carriable`; the filter was asked with its lossy UTF-8 form.
  std::string relative;
  // Every name on the way is valid UTF-8 without a backslash, so a repository path can carry it.
  bool carriable = true;
  WalkedKind kind = WalkedKind::kFile;
  // Absent when it could not be learned; a link's is its target's.
  std::optional<FileMetadata> metadata;
  // For a link: where it leads, every link on the way followed, as a root-relative path of the
  // names' own bytes. The bytes a link stands for are that path's, and so is one of the rules
  // they must be sealed by.
  std::optional<std::string> link_target;
  // For a regular file that more than one name leads to (a hard link; a link's is its target's):
  // which file it is, so the captured paths holding the same bytes can be found. Absent for a
  // file of one name, which is all most trees hold.
  std::optional<FileIdentity> shared_file;
};

// The two questions the walk asks, each given a root-relative path as text.
class WalkFilter {
 public:
  virtual ~WalkFilter() = default;
  // Enter this directory?
  virtual bool descend(std::string_view relative) const = 0;
  // Offer this file?
  virtual bool keep_file(std::string_view relative) const = 0;
};

// A link the filter kept whose target lies outside the root or inside `.varn` or `.git`.
struct OutsideLink {
  std::string relative;    // root-relative as the filter saw it
  bool directory = false;  // it leads to a directory
  bool operator==(const OutsideLink&) const = default;
};

struct WorkingFiles {
  std::vector<WalkedFile> files;  // path order
  // None of them was followed. In path order.
  std::vector<OutsideLink> outside_links;
};

// Lists the entries below the root that the filter keeps, in path order (component by component,
// so `a/b.txt` comes before `a.txt`). Directories are opened one name at a time from their
// parent without following a link, so a directory swapped for a link while the walk runs is
// never listed, and a tree deeper than the platform's path limit is still walked. Fails with
// "read_dir {}: {}" when a directory cannot be listed and the system's text when an entry cannot
// be read. Outside links are reported on standard error, once per process.
// `expected_files` only sizes the list up front (a capture guesses it from its stat cache), so a
// large tree is not copied each time the list grows.
std::expected<WorkingFiles, std::string> walk_working_files(const std::filesystem::path& root,
                                                            const WalkFilter& filter,
                                                            std::size_t expected_files = 0);

// The walk's order for paths with no empty, "." or ".." component: at the first byte where two
// paths differ, the one whose component ends there comes first, otherwise the smaller byte. It
// gives the same answers as compare_paths on such paths without splitting them into components,
// and is a strict order on any text, so lists kept in it can be searched whatever they hold.
bool walk_order_less(std::string_view a, std::string_view b);

// Where a link at `relative` below the root leads, as the walk records it (`link_target`): a
// root-relative path, every link on the way followed; none when it is no link, or leads outside
// the root, into `.varn` or `.git`, or nowhere.
std::optional<std::string> link_target_in_tree(const std::filesystem::path& root,
                                               std::string_view relative);

// The warning about links left out, or none when there are none. It names the first, and the
// rule that silences it: the link's own path, written `<link>/` for a link to a directory as a
// subtree rule would be (its own path alone silences it too, since the walk never enters it).
std::optional<std::string> outside_links_warning(const std::vector<OutsideLink>& links);

}  // namespace varn::work
