/*
 * Opens files by stepping from one directory descriptor to the next, so a link put in place of any
 * component stops the open instead of being followed. A reader keeps a stack of open directories
 * between calls, and each open trims it to the part shared with the new path before extending it.
 * Reading goes through the same open, and the one-shot functions run it on a temporary reader. The
 * lookup by directory and name stands apart: it opens one joined path and reports most outcomes as
 * a shape rather than as message text.
 */
#include "varn-work/tree/tree_read.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::work {

namespace {

std::string tree_read_failure(const std::filesystem::path& file, int error) {
  return fmt::format("read {}: {}", display_path(file),
                     std::error_code(error, std::generic_category()).message());
}

// The walk never lists a path through a link, and the paths read are the ones it listed (or the
// in-tree targets it resolved): a link met now was swapped in since.
std::string swapped_for_link(const std::filesystem::path& file, std::string_view directory) {
  // An empty directory text means the file itself is the link; otherwise it names the directory on
  // the way that turned into one.
  const std::string what =
      directory.empty() ? std::string("it")
                        : fmt::format("the directory `{}` above it", cage_control_chars(directory));
  return fmt::format(
      "read {}: {} became a symbolic link after the working tree was listed; nothing is read "
      "through a link the listing did not hold, so no byte from outside the tree is captured — "
      "run the command again",
      cage_control_chars(display_path(file)), what);
}

// The path's names split at "/", none when one is empty, "." or "..".
std::optional<std::vector<std::string_view>> tree_read_names(std::string_view relative) {
  // "a/b/c" gives a, b, c, while "", "/a", "a/" and "a//b" each produce an empty name and are
  // refused. A successful result therefore holds at least one name. The views point into the
  // caller's text and must not outlive it.
  std::vector<std::string_view> names;
  for (;;) {
    const std::size_t slash = relative.find('/');
    const std::string_view name = relative.substr(0, slash);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    names.push_back(name);
    if (slash == std::string_view::npos) return names;
    relative.remove_prefix(slash + 1);
  }
}

}  // namespace

std::expected<std::optional<TreeOpenFile>, std::string> TreeFileReader::open(
    std::string_view relative) {
  const std::filesystem::path file = shown(relative);
  const auto names = tree_read_names(relative);
  if (!names) {
    return std::unexpected(fmt::format("read {}: not a path below the working tree's root",
                                       cage_control_chars(display_path(file))));
  }
  // The root is opened on first use, so a failure surfaces here as a read error, and since nothing
  // is pushed the next call tries again.
  if (fds_.empty()) {
    core::OwnedFd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return std::unexpected(tree_read_failure(file, errno));
    fds_.push_back(std::move(root));
  }
  // Keep the directories this path shares with the last one; open the rest from their parents.
  const std::size_t dirs = names->size() - 1;
  // The last name is the file and is never matched against an open directory: after reading "a/f",
  // opening "a" has no directories to share and looks the name up from the root.
  std::size_t shared = 0;
  while (shared < names_.size() && shared < dirs && names_[shared] == (*names)[shared]) ++shared;
  names_.resize(shared);
  // Descriptors number one more than names because the root's comes first. With a, b open and
  // "a/c/f" asked for, one name is shared: the names shrink to a, the descriptors to the root's
  // and a's, and c is then opened from a.
  fds_.erase(fds_.begin() + static_cast<std::ptrdiff_t>(shared) + 1, fds_.end());
  for (std::size_t i = shared; i < dirs; ++i) {
    core::OwnedFd dir(::openat(fds_.back().get(), std::string((*names)[i]).c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) {
      // Kept at once, since building the text and the fstatat below can overwrite errno.
      const int error = errno;
      std::string above;
      // Joins the names up to and including the one that failed: for "a/b/f" failing at b, this is
      // "a/b".
      for (std::size_t k = 0; k <= i; ++k) {
        if (k > 0) above += '/';
        above += (*names)[k];
      }
      // A link met with O_DIRECTORY fails as no directory rather than as a link.
      struct stat now {};
      // A plain file in the directory's place also gives ENOTDIR, so the entry is looked at
      // without following it; only a real link gets the link message, the rest the ordinary error.
      if (error == ELOOP || (error == ENOTDIR &&
                             ::fstatat(fds_.back().get(), std::string((*names)[i]).c_str(), &now,
                                       AT_SYMLINK_NOFOLLOW) == 0 &&
                             S_ISLNK(now.st_mode))) {
        return std::unexpected(swapped_for_link(file, above));
      }
      return std::unexpected(tree_read_failure(file, error));
    }
    // Name and descriptor are added together only after the open succeeded, so a failure deeper
    // down leaves a matching stack that the next call can still build on.
    names_.emplace_back((*names)[i]);
    fds_.push_back(std::move(dir));
  }

  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here before its type could be
  // checked. O_NOCTTY keeps a terminal met here from becoming the process's controlling one.
  core::OwnedFd fd(::openat(fds_.back().get(), std::string(names->back()).c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    const int error = errno;
    if (error == ELOOP) return std::unexpected(swapped_for_link(file, {}));
    // A socket cannot be opened at all: it is no file either.
    if (error == ENXIO) return std::nullopt;
    return std::unexpected(tree_read_failure(file, error));
  }
  // What was opened is judged, not what the name held a moment before.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(tree_read_failure(file, errno));
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return TreeOpenFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

std::expected<TreeReadShape, std::string> TreeFileReader::read(std::string_view relative,
                                                               codec::Bytes& out) {
  // Cleared before anything can fail, so a caller reusing one buffer does not find the previous
  // file's bytes after a failed open or a non-regular file.
  out.clear();
  auto opened = open(relative);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return TreeReadShape::kNotRegular;
  // Running out of memory for a huge file becomes an ordinary read failure naming the path,
  // instead of an exception that leaves this function.
  try {
    auto read = core::read_fd_into((*opened)->fd.get(), static_cast<std::size_t>((*opened)->size),
                                   out, core::kNoReadBound);
    if (!read) return std::unexpected(tree_read_failure(shown(relative), read.error().value()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(tree_read_failure(shown(relative), ENOMEM));
  } catch (const std::length_error&) {
    return std::unexpected(tree_read_failure(shown(relative), ENOMEM));
  }
  return TreeReadShape::kRegular;
}

std::filesystem::path TreeFileReader::shown(std::string_view relative) const {
  return root_ / std::filesystem::path(std::string(relative));
}

std::expected<TreeReadShape, std::string> read_below_root(const std::filesystem::path& root,
                                                          std::string_view relative,
                                                          codec::Bytes& out) {
  return TreeFileReader(root).read(relative, out);
}

// The reader and its directory stack end with this call; the file's descriptor was moved into the
// result, so it belongs to the caller.
std::expected<std::optional<TreeOpenFile>, std::string> open_below_root(
    const std::filesystem::path& root, std::string_view relative) {
  return TreeFileReader(root).open(relative);
}

std::expected<NoFollowRead, std::error_code> read_file_no_follow(
    const std::filesystem::path& directory, std::string_view name, std::uint64_t bound) {
  using Shape = NoFollowRead::Shape;
  const auto failed = [](int error) {
    return std::unexpected(std::error_code(error, std::generic_category()));
  };
  NoFollowRead found;
  const std::filesystem::path file = directory / std::filesystem::path(std::string(name));
  // O_NOFOLLOW guards only the last component, the name itself; links within the directory's own
  // path are resolved as usual.
  core::OwnedFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    const int error = errno;
    switch (error) {
      case ENOENT:
      // A component of the directory path that is no directory counts as missing too, since no
      // such file can exist below it.
      case ENOTDIR:
        found.shape = Shape::kMissing;
        return found;
      case ELOOP:
        found.shape = Shape::kLink;
        return found;
      case ENXIO:  // a socket cannot be opened at all: it is no file either
        found.shape = Shape::kNotRegular;
        return found;
      default:
        return failed(error);
    }
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(errno);
  if (!S_ISREG(st.st_mode)) {
    found.shape = Shape::kNotRegular;
    return found;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The bound is inclusive: with a bound of 100, a file of 100 bytes is read and one of 101 is
  // turned away before any read.
  if (size > bound) {
    found.shape = Shape::kTooLarge;
    return found;
  }
  auto read = core::read_fd_into(fd.get(), static_cast<std::size_t>(size), found.bytes, bound);
  if (!read) return std::unexpected(read.error());
  // The file can grow after fstat, so the bound is passed to the read as well, and a false result
  // means it was exceeded. The bytes are then cleared, leaving content only with the regular
  // shape.
  found.shape = *read ? Shape::kRegular : Shape::kTooLarge;
  if (!*read) found.bytes.clear();
  return found;
}

}  // namespace varn::work
