#pragma once
// The one walk of the working tree: every capture, `clean` and the attribute edit gate find the
// files below the root through it. It never offers `.varn` or `.git`, never follows a link out of
// the tree, and ends a loop of links.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varn::cli {

// Signed nanoseconds since 1970-01-01 00:00:00 UTC, negative before it.
__extension__ typedef __int128 FileNanos;

// A file's last-write time and size as the platform reports them.
struct FileMetadata {
  FileNanos modified = 0;
  std::uint64_t size = 0;
  bool operator==(const FileMetadata&) const = default;
};

struct WalkedFile {
  // The root included. Text rather than a filesystem path: building one per file would split it
  // into components that a warm capture never looks at.
  std::string path;
  // Root-relative with "/" separators: always valid UTF-8 without a backslash, since the walk
  // refuses a kept file whose name a repository path cannot carry.
  std::string relative;
  // Absent when it could not be learned.
  std::optional<FileMetadata> metadata;
  // Reached through a symbolic link to a directory inside the tree.
  bool through_link = false;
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

struct WorkingFiles {
  std::vector<WalkedFile> files;  // path order
  // Links the filter kept whose target lies outside the root or inside `.varn` or `.git`; none of
  // them was followed. Root-relative, in the order met.
  std::vector<std::string> outside_links;
};

// Lists the files below the root that the filter keeps, in path order (component by component,
// so `a/b.txt` comes before `a.txt`). Fails with "read_dir {}: {}" when a directory cannot be
// listed, the system's text when an entry cannot be read, and a refusal naming a kept file whose
// name is not valid UTF-8 or holds a backslash. Outside links are reported on standard error,
// once per process.
std::expected<WorkingFiles, std::string> walk_working_files(const std::filesystem::path& root,
                                                            const WalkFilter& filter);

// The warning about links left out, or none when there are none.
std::optional<std::string> outside_links_warning(const std::vector<std::string>& links);

}  // namespace varn::cli
