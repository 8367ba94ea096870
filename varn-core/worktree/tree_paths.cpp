#include "varn-core/worktree/tree_paths.hpp"

#include <fcntl.h>
#include <locale.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <fmt/format.h>

#include <cerrno>
#include <iterator>
#include <system_error>
#include <vector>

#include "varn-codec/crash_point.hpp"
#include "varn-codec/path_order.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-codec/repo_path.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-core/store/atomic_file.hpp"

namespace varn::core {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

// The Unicode case tables of the C library's UTF-8 locale; none where the platform lacks it, and
// then only ASCII letters change case.
locale_t unicode_ctype() {
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return locale;
}

char32_t to_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  const locale_t locale = unicode_ctype();
  return locale == locale_t{} ? c : static_cast<char32_t>(::towlower_l(c, locale));
}

char32_t to_upper(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c;
  const locale_t locale = unicode_ctype();
  return locale == locale_t{} ? c : static_cast<char32_t>(::towupper_l(c, locale));
}

bool is_lower(char32_t c) {
  if (c < 0xAA) return c >= 'a' && c <= 'z';
  const locale_t locale = unicode_ctype();
  return locale != locale_t{} && ::iswlower_l(c, locale) != 0;
}

// Every scalar value of valid UTF-8 text mapped through `map`.
template <class Map>
std::string map_scalars(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = codec::decode_utf8_scalar(text, pos);
    if (!decoded) {  // cannot happen on lossy text; kept byte for byte all the same
      out.push_back(text[pos++]);
      continue;
    }
    codec::append_utf8(map(decoded->value), out);
    pos += decoded->length;
  }
  return out;
}

bool any_scalar(std::string_view text, bool (*test)(char32_t)) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = codec::decode_utf8_scalar(text, pos);
    if (!decoded) return false;
    if (test(decoded->value)) return true;
    pos += decoded->length;
  }
  return false;
}

bool is_link_at(int dir, const char* name) {
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

int open_dir_at(int dir, const char* name) {
  return ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The components of a checked repository path.
std::vector<std::string> components_of(std::string_view path) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = path.find('/', start);
    parts.emplace_back(path.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// Why opening the directories on a path's way stopped, and where: `prefix` is the repository
// path of the component the walk could not open.
struct WayStop {
  enum class Kind : std::uint8_t { kMissing, kLink, kNotDirectory, kCreateFailed, kFailed };
  Kind kind;
  int error;
  std::string prefix;
};

// The root and the first `depth` directories of the path's components, each opened from its
// parent's descriptor without following links, so a link swapped in while the walk runs is
// refused as surely as one that was there before. With `create`, missing directories are made.
std::expected<std::vector<OwnedFd>, WayStop> open_way(const fs::path& root,
                                                      const std::vector<std::string>& parts,
                                                      std::size_t depth, bool create) {
  std::vector<OwnedFd> dirs;
  dirs.reserve(depth + 1);
  dirs.emplace_back(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirs.back().get() < 0) return std::unexpected(WayStop{WayStop::Kind::kFailed, errno, ""});
  std::string prefix;
  for (std::size_t i = 0; i < depth; ++i) {
    const int parent = dirs.back().get();
    const char* name = parts[i].c_str();
    prefix += prefix.empty() ? parts[i] : "/" + parts[i];
    int next = open_dir_at(parent, name);
    if (next < 0 && errno == ENOENT && create) {
      crash_point("tree: mkdir", (root / prefix).c_str());
      if (::mkdirat(parent, name, 0777) != 0 && errno != EEXIST) {
        return std::unexpected(WayStop{WayStop::Kind::kCreateFailed, errno, prefix});
      }
      next = open_dir_at(parent, name);
    }
    if (next < 0) {
      const int error = errno;
      WayStop::Kind kind = WayStop::Kind::kFailed;
      if (is_link_at(parent, name)) {
        kind = WayStop::Kind::kLink;
      } else if (error == ENOENT) {
        kind = WayStop::Kind::kMissing;
      } else if (error == ENOTDIR) {
        kind = WayStop::Kind::kNotDirectory;
      }
      return std::unexpected(WayStop{kind, error, prefix});
    }
    dirs.emplace_back(next);
  }
  return dirs;
}

// The directory that holds the path's file, opened as open_way opens it, and the file's name.
struct TreeParent {
  OwnedFd dir;
  std::string name;
};

std::expected<TreeParent, WayStop> open_parent(const fs::path& root, std::string_view path,
                                               bool create) {
  std::vector<std::string> parts = components_of(path);
  auto way = open_way(root, parts, parts.size() - 1, create);
  if (!way) return std::unexpected(std::move(way.error()));
  return TreeParent{std::move(way->back()), std::move(parts.back())};
}

// A name for a file being written beside `name` in the same directory; a name so long that the
// staging form would not fit a directory entry is left out of it. Either way a capture knows it
// for what it is, should a killed writer leave it behind.
std::string staging_name_for(const std::string& name) {
  std::string staging = tree_staging_name(name, take_staging_counter());
  if (staging.size() > kTreeStagingNameMax) {
    staging = tree_staging_name(kTreeStagingFallback, take_staging_counter());
  }
  return staging;
}

// Renames the entry to a fresh staging name for `name` in `to_dir`, never replacing anything
// that already has that name; the name taken, or the errno of the failure.
std::expected<std::string, int> move_to_fresh_name(int from_dir, const std::string& from,
                                                   int to_dir, const std::string& name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string staging = staging_name_for(name);
    if (::renameat2(from_dir, from.c_str(), to_dir, staging.c_str(), RENAME_NOREPLACE) == 0) {
      return staging;
    }
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(errno);
    // A file system that cannot promise not to replace: look first, then rename.
    struct stat taken {};
    if (::fstatat(to_dir, staging.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (::renameat(from_dir, from.c_str(), to_dir, staging.c_str()) == 0) return staging;
    return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

std::string write_refusal(const fs::path& root, std::string_view path, const WayStop& stop) {
  switch (stop.kind) {
    case WayStop::Kind::kLink:
      return fmt::format(
          "refusing to write {}: {} is a symbolic link, and nothing is written through a link",
          path, stop.prefix);
    case WayStop::Kind::kCreateFailed:
      return fmt::format("create {}: {}", (root / stop.prefix).string(), errno_text(stop.error));
    default:
      return fmt::format("write {}: {}", (root / path).string(), errno_text(stop.error));
  }
}

// Removes the directories of the way from `depth` up, each while it is empty, from its parent's
// descriptor; the first that cannot be removed ends it. The root (depth 0) is never removed.
void prune_way(const fs::path& root, const std::vector<std::string>& parts, std::size_t depth) {
  if (depth == 0) return;
  auto way = open_way(root, parts, depth, false);
  if (!way) return;
  for (std::size_t i = depth; i > 0; --i) {
    // Only an empty directory is removed this way, and never a link.
    if (::unlinkat((*way)[i - 1].get(), parts[i - 1].c_str(), AT_REMOVEDIR) != 0) return;
  }
}

// What a removal answers when the way to its path stops short of the entry.
std::expected<TreeRemoval, std::string> removal_stop(const WayStop& stop) {
  switch (stop.kind) {
    case WayStop::Kind::kMissing:
      return TreeRemoval::kAlreadyGone;
    case WayStop::Kind::kLink:
    case WayStop::Kind::kNotDirectory:
      return TreeRemoval::kNotInTree;
    default:
      return std::unexpected(errno_text(stop.error));
  }
}

// Removes the entry at a path that passed its check, as remove_tree_file describes.
std::expected<TreeRemoval, std::string> remove_checked_file(const fs::path& root,
                                                            std::string_view path) {
  auto parent = open_parent(root, path, false);
  if (!parent) return removal_stop(parent.error());
  crash_point("tree: remove", (root / path).c_str());
  // Without AT_REMOVEDIR a directory is refused ("Is a directory"); a link goes as a link.
  if (::unlinkat(parent->dir.get(), parent->name.c_str(), 0) == 0) return TreeRemoval::kRemoved;
  if (errno == ENOENT) return TreeRemoval::kAlreadyGone;
  return std::unexpected(errno_text(errno));
}

}  // namespace

std::optional<fs::path> path_in_tree(const fs::path& root, std::string_view path) {
  if (!codec::validate_repo_path(path)) return std::nullopt;
  fs::path at = root;
  const fs::path relative(path);
  for (auto part = relative.begin(); part != relative.end(); ++part) {
    if (std::next(part) == relative.end()) break;
    at /= *part;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(at, ec))) return std::nullopt;
  }
  return root / relative;
}

bool path_missing_on_disk(const fs::path& root, std::string_view path) {
  const auto file = path_in_tree(root, path);
  if (!file) return true;
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(*file, ec);
  return ec || !fs::exists(status);
}

TreeFileAccess tree_file_access(const codec::Visibility& visibility) {
  return visibility.is_internal() ? TreeFileAccess::kShared : TreeFileAccess::kOwnerOnly;
}

unsigned tree_file_mode(TreeFileAccess access, unsigned fresh, std::optional<unsigned> replaced) {
  constexpr unsigned kOwnerExecute = 0100;
  constexpr unsigned kOthers = 0077;
  if (access == TreeFileAccess::kOwnerOnly) {
    return 0600 | (replaced ? *replaced & kOwnerExecute : 0);
  }
  fresh &= 0777;
  if (!replaced) return fresh;
  if ((*replaced & kOthers) != 0) return *replaced & 0777;
  // Readable by its owner alone: what owner-only content leaves behind when its path is shared
  // again, which gets the ordinary mode back.
  if ((*replaced & kOwnerExecute) != 0) fresh |= (fresh & 0444) >> 2;
  return fresh;
}

std::expected<void, std::string> write_tree_file(const fs::path& root, std::string_view path,
                                                 codec::ByteView bytes, TreeFileAccess access) {
  if (auto valid = codec::validate_repo_path(path); !valid) {
    return std::unexpected(std::string(valid.error().backend_message()));
  }
  crash_point("tree: write", (root / path).c_str());
  auto parent = open_parent(root, path, true);
  if (!parent) return std::unexpected(write_refusal(root, path, parent.error()));
  const int dir = parent->dir.get();
  const char* name = parent->name.c_str();
  const auto failure = [&](int error) {
    return std::unexpected(fmt::format("write {}: {}", (root / path).string(), errno_text(error)));
  };
  struct stat old {};
  const bool had_file =
      ::fstatat(dir, name, &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
  const bool owner_only = access == TreeFileAccess::kOwnerOnly;
  // A fresh file, never one that is already there: writing into the existing file would change
  // every other name it has, inside the tree or out of it.
  std::string staging;
  OwnedFd file(-1);
  for (int attempt = 0; attempt < 100 && file.get() < 0; ++attempt) {
    staging = staging_name_for(parent->name);
    file =
        OwnedFd(::openat(dir, staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         owner_only ? 0600 : 0666));
    if (file.get() < 0 && errno != EEXIST) return failure(errno);
  }
  if (file.get() < 0) return failure(EEXIST);
  const IoResult written = [&]() -> IoResult {
    struct stat made {};
    if (::fstat(file.get(), &made) != 0) {
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    const unsigned mode =
        tree_file_mode(access, made.st_mode & 0777,
                       had_file ? std::optional<unsigned>(old.st_mode & 0777) : std::nullopt);
    if ((made.st_mode & 0777) != mode && ::fchmod(file.get(), mode) != 0) {
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    if (auto all = write_all(file.get(), bytes); !all) return all;
    if (auto closed = file.close(); !closed) return closed;
    if (::renameat(dir, staging.c_str(), dir, name) != 0) {
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    return {};
  }();
  if (!written) {
    (void)::unlinkat(dir, staging.c_str(), 0);
    return failure(written.error().value());
  }
  return {};
}

std::optional<std::string> link_above(const fs::path& root, std::string_view path) {
  if (!codec::validate_repo_path(path)) return std::nullopt;
  const std::vector<std::string> parts = components_of(path);
  auto way = open_way(root, parts, parts.size() - 1, false);
  if (way || way.error().kind != WayStop::Kind::kLink) return std::nullopt;
  return write_refusal(root, path, way.error());
}

std::expected<void, std::string> restrict_tree_file(const fs::path& root, std::string_view path) {
  if (auto valid = codec::validate_repo_path(path); !valid) {
    return std::unexpected(std::string(valid.error().backend_message()));
  }
  auto parent = open_parent(root, path, false);
  if (!parent) {
    if (parent.error().kind == WayStop::Kind::kFailed) {
      return std::unexpected(errno_text(parent.error().error));
    }
    return {};
  }
  constexpr int kNoFollow = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  OwnedFd file(::openat(parent->dir.get(), parent->name.c_str(), O_RDONLY | kNoFollow));
  // A file its owner may write but not read is opened for writing, which changes nothing in it.
  if (file.get() < 0 && errno == EACCES) {
    file = OwnedFd(::openat(parent->dir.get(), parent->name.c_str(), O_WRONLY | kNoFollow));
  }
  if (file.get() < 0) {
    if (errno == ENOENT || errno == ELOOP) return {};
    return std::unexpected(errno_text(errno));
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return {};
  const unsigned mode = tree_file_mode(TreeFileAccess::kOwnerOnly, 0, st.st_mode & 0777);
  if ((st.st_mode & 0777) == mode) return {};
  if (::fchmod(file.get(), mode) != 0) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<TreeRemoval, std::string> remove_tree_file(const fs::path& root,
                                                         std::string_view path) {
  if (auto valid = codec::validate_repo_path(path); !valid) {
    return std::unexpected(std::string(valid.error().backend_message()));
  }
  return remove_checked_file(root, path);
}

std::expected<TreeRemoval, std::string> remove_listed_file(const fs::path& root,
                                                           std::string_view path) {
  if (auto valid = codec::validate_listed_path(path); !valid) {
    return std::unexpected(std::string(valid.error().backend_message()));
  }
  return remove_checked_file(root, path);
}

std::expected<TreeRemoval, std::string> move_tree_file_out(const fs::path& root,
                                                           std::string_view path,
                                                           const fs::path& to) {
  if (auto valid = codec::validate_repo_path(path); !valid) {
    return std::unexpected(std::string(valid.error().backend_message()));
  }
  auto parent = open_parent(root, path, false);
  if (!parent) return removal_stop(parent.error());
  struct stat st {};
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return TreeRemoval::kAlreadyGone;
    return std::unexpected(errno_text(errno));
  }
  if (S_ISDIR(st.st_mode)) return std::unexpected(errno_text(EISDIR));
  crash_point("tree: move out", (root / path).c_str());
  if (::renameat2(parent->dir.get(), parent->name.c_str(), AT_FDCWD, to.c_str(),
                  RENAME_NOREPLACE) == 0) {
    return TreeRemoval::kRemoved;
  }
  if (errno == ENOENT) return TreeRemoval::kAlreadyGone;
  return std::unexpected(errno_text(errno));
}

std::expected<bool, std::string> move_tree_file_back(const fs::path& root, std::string_view path,
                                                     const fs::path& from) {
  if (auto valid = codec::validate_repo_path(path); !valid) {
    return std::unexpected(std::string(valid.error().backend_message()));
  }
  auto parent = open_parent(root, path, true);
  if (!parent) return false;
  crash_point("tree: move back", (root / path).c_str());
  if (::renameat2(AT_FDCWD, from.c_str(), parent->dir.get(), parent->name.c_str(),
                  RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno == EEXIST) return false;
  return std::unexpected(errno_text(errno));
}

std::expected<bool, std::string> rename_tree_file(const fs::path& root, std::string_view from,
                                                  std::string_view to) {
  for (std::string_view path : {from, to}) {
    if (auto valid = codec::validate_repo_path(path); !valid) {
      return std::unexpected(std::string(valid.error().backend_message()));
    }
  }
  auto source = open_parent(root, from, false);
  if (!source) return false;
  auto target = open_parent(root, to, false);
  if (!target) return false;
  const int source_dir = source->dir.get();
  const int target_dir = target->dir.get();
  crash_point("tree: rename", (root / from).c_str());
  // Through a fresh name: renaming between two spellings of one file changes nothing at all.
  auto moved = move_to_fresh_name(source_dir, source->name, target_dir, target->name);
  if (!moved) return std::unexpected(errno_text(moved.error()));
  const std::string& staging = *moved;
  if (::renameat(target_dir, staging.c_str(), target_dir, target->name.c_str()) != 0) {
    const int error = errno;
    (void)::renameat(target_dir, staging.c_str(), source_dir, source->name.c_str());
    return std::unexpected(errno_text(error));
  }
  // Two names of one file where case counts (hard links): the last rename did nothing and the
  // fresh name still holds the file, which the target's name holds too.
  struct stat left {};
  if (::fstatat(target_dir, staging.c_str(), &left, AT_SYMLINK_NOFOLLOW) == 0) {
    (void)::unlinkat(target_dir, staging.c_str(), 0);
  }
  return true;
}

std::expected<KeptTreeFile, std::string> keep_tree_file(const fs::path& root,
                                                        std::string_view path) {
  if (auto valid = codec::validate_repo_path(path); !valid) {
    return std::unexpected(std::string(valid.error().backend_message()));
  }
  KeptTreeFile kept;
  kept.path = std::string(path);
  const auto failure = [&](int error) {
    return std::unexpected(fmt::format("keep {}: {}", (root / path).string(), errno_text(error)));
  };
  auto parent = open_parent(root, path, false);
  if (!parent) {
    switch (parent.error().kind) {
      case WayStop::Kind::kMissing:
      case WayStop::Kind::kLink:
      case WayStop::Kind::kNotDirectory:
        return kept;
      default:
        return failure(parent.error().error);
    }
  }
  const int dir = parent->dir.get();
  const char* name = parent->name.c_str();
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return kept;
    return failure(errno);
  }
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    kept.kind = KeptTreeFile::Kind::kOther;
    return kept;
  }
  crash_point("tree: keep", (root / path).c_str());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string second = staging_name_for(parent->name);
    if (::linkat(dir, name, dir, second.c_str(), 0) == 0) {
      kept.kind = KeptTreeFile::Kind::kLinked;
      kept.second_name = std::move(second);
      return kept;
    }
    if (errno == EEXIST) continue;
    const int error = errno;
    const bool no_links =
        error == EPERM || error == EOPNOTSUPP || error == EMLINK || error == ENOSYS;
    if (!no_links || !S_ISREG(st.st_mode)) return failure(error);
    OwnedFd file(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) return failure(errno);
    std::uint8_t buffer[65536];
    for (;;) {
      const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failure(errno);
      if (n == 0) break;
      kept.bytes.insert(kept.bytes.end(), buffer, buffer + n);
    }
    kept.kind = KeptTreeFile::Kind::kHeld;
    kept.access = (st.st_mode & 077) == 0 ? TreeFileAccess::kOwnerOnly : TreeFileAccess::kShared;
    return kept;
  }
  return failure(EEXIST);
}

std::expected<void, std::string> restore_kept_tree_file(const fs::path& root,
                                                        const KeptTreeFile& kept) {
  switch (kept.kind) {
    case KeptTreeFile::Kind::kOther:
      return {};
    case KeptTreeFile::Kind::kHeld:
      return write_tree_file(root, kept.path, kept.bytes, kept.access);
    case KeptTreeFile::Kind::kAbsent: {
      auto gone = remove_tree_file(root, kept.path);
      if (!gone) return std::unexpected(std::move(gone.error()));
      if (*gone == TreeRemoval::kRemoved) prune_empty_parents(root, kept.path);
      return {};
    }
    case KeptTreeFile::Kind::kLinked:
      break;
  }
  auto parent = open_parent(root, kept.path, false);
  if (!parent) return std::unexpected(errno_text(parent.error().error));
  const int dir = parent->dir.get();
  crash_point("tree: put back", (root / kept.path).c_str());
  if (::renameat(dir, kept.second_name.c_str(), dir, parent->name.c_str()) != 0) {
    return std::unexpected(errno_text(errno));
  }
  // Renaming one link of a file over another of the same file does nothing: the path was never
  // replaced, and the second name is still there.
  struct stat left {};
  if (::fstatat(dir, kept.second_name.c_str(), &left, AT_SYMLINK_NOFOLLOW) == 0) {
    (void)::unlinkat(dir, kept.second_name.c_str(), 0);
  }
  return {};
}

void release_kept_tree_file(const fs::path& root, const KeptTreeFile& kept) {
  if (kept.kind != KeptTreeFile::Kind::kLinked) return;
  auto parent = open_parent(root, kept.path, false);
  if (!parent) return;
  const int dir = parent->dir.get();
  crash_point("tree: release", (root / kept.path).c_str());
  (void)::unlinkat(dir, kept.second_name.c_str(), 0);
  struct stat now {};
  if (::fstatat(dir, parent->name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    prune_empty_parents(root, kept.path);
  }
}

bool same_file_on_disk(const fs::path& root, std::string_view a, std::string_view b) {
  if (codec::paths_equal(a, b)) return true;
  if (!codec::validate_repo_path(a) || !codec::validate_repo_path(b)) return false;
  if (first_link_on_path(root, a) || first_link_on_path(root, b)) return false;
  return canonical_same_file(root / a, root / b);
}

std::optional<fs::path> first_link_on_path(const fs::path& root, const fs::path& path) {
  fs::path prefix;
  for (const fs::path& part : path) {
    if (part.empty()) continue;  // a trailing separator would make the test follow a link
    prefix /= part;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(root / prefix, ec);
    if (ec || !fs::exists(status)) return std::nullopt;
    if (fs::is_symlink(status)) return prefix;
  }
  return std::nullopt;
}

bool canonical_same_file(const fs::path& x, const fs::path& y) {
  struct stat left {};
  struct stat right {};
  if (::stat(x.c_str(), &left) != 0 || ::stat(y.c_str(), &right) != 0) return false;
  return left.st_dev == right.st_dev && left.st_ino == right.st_ino;
}

bool case_insensitive_here(const fs::path& path) {
  if (!path.has_filename()) return false;
  const std::string name = codec::utf8_lossy(path.filename().string());
  const std::string flipped = case_flipped_name(name);
  if (flipped == name) return false;
  return canonical_same_file(path, path.parent_path() / flipped);
}

std::string case_flipped_name(std::string_view name) {
  const std::string text = codec::utf8_lossy(name);
  return any_scalar(text, is_lower) ? map_scalars(text, to_upper) : map_scalars(text, to_lower);
}

std::string case_fold_key(std::string_view path) {
  return map_scalars(codec::utf8_lossy(path), to_lower);
}

std::optional<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

void prune_empty_parents(const fs::path& root, std::string_view path) {
  if (!codec::validate_repo_path(path)) return;
  const std::vector<std::string> parts = components_of(path);
  prune_way(root, parts, parts.size() - 1);
}

void prune_empty_dir(const fs::path& root, std::string_view dir) {
  if (!codec::validate_repo_path(dir)) return;
  const std::vector<std::string> parts = components_of(dir);
  prune_way(root, parts, parts.size());
}

fs::path normalize_path_components(const fs::path& path) {
  fs::path out;
  bool first = true;
  for (const fs::path& part : path) {
    // An empty name is a trailing separator; "." counts only in the first place.
    if (part.empty() || (part == "." && !first)) continue;
    out /= part;
    first = false;
  }
  return out;
}

}  // namespace varn::core
