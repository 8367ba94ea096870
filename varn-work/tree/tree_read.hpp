#pragma once
// Reading a file of the working tree by its root-relative path without following a symbolic link
// anywhere below the root: each directory on the way is opened from its parent with O_NOFOLLOW,
// and the file itself too. What the walk listed can change before it is read (another process
// swaps a file or a directory for a link to somewhere outside the tree); a read through such a
// link is refused rather than made, so no capture ever takes bytes from outside the tree.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "varn-codec/wire.hpp"
#include "varn-core/store/atomic_file.hpp"

namespace varn::work {

// What a read found at the path.
enum class TreeReadShape : std::uint8_t {
  kRegular,     // a regular file, read whole
  kNotRegular,  // a FIFO, socket, device or directory: nothing was read
};

// A file opened below the root: its descriptor and size, judged by fstat on what was opened.
struct TreeOpenFile {
  core::OwnedFd fd;
  std::uint64_t size = 0;
};

// Reads files below one root. The directories of the last path read stay open, so files read in
// path order open each directory once. The root itself is opened as given: links above it are
// where the user said the tree is. A path holding an empty, "." or ".." component is refused.
// A failure is "read {path}: {why}"; a link met on the way says what changed and that nothing was
// read through it.
class TreeFileReader {
 public:
  explicit TreeFileReader(std::filesystem::path root) : root_(std::move(root)) {}

  std::expected<TreeReadShape, std::string> read(std::string_view relative, codec::Bytes& out);
  // The file opened for a caller that reads it piece by piece; none when it is no regular file.
  std::expected<std::optional<TreeOpenFile>, std::string> open(std::string_view relative);

 private:
  std::filesystem::path shown(std::string_view relative) const;

  std::filesystem::path root_;
  std::vector<std::string> names_;  // the directories open below the root, outermost first
  std::vector<core::OwnedFd> fds_;  // the root's, then one per name
};

// One read or open by a reader of its own: for a caller that reads a few files in no order.
std::expected<TreeReadShape, std::string> read_below_root(const std::filesystem::path& root,
                                                          std::string_view relative,
                                                          codec::Bytes& out);
std::expected<std::optional<TreeOpenFile>, std::string> open_below_root(
    const std::filesystem::path& root, std::string_view relative);

// A file named `name` directly in `directory`, read as the captured files are: a link in its
// place is not followed. A rule file read so lets no file outside the tree decide a seal; a merge
// tool's output read so holds only what the tool wrote into it.
struct NoFollowRead {
  enum class Shape : std::uint8_t {
    kMissing,     // nothing by that name
    kRegular,     // read whole into `bytes`
    kLink,        // a symbolic link: nothing was read through it
    kNotRegular,  // a FIFO, socket, device or directory: nothing was read
    kTooLarge,    // past the bound: what was read is dropped
  };
  Shape shape = Shape::kMissing;
  codec::Bytes bytes;
};
// An open or read failure other than those is the system's error.
std::expected<NoFollowRead, std::error_code> read_file_no_follow(
    const std::filesystem::path& directory, std::string_view name, std::uint64_t bound);

}  // namespace varn::work
