#include "varn-work/tree/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include "varn-codec/plain_text.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/base/std_streams.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::work {

namespace {

// "{dir}/{name}", or the name alone under an empty directory text.
std::string joined(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (!dir.empty()) out.push_back('/');
  out.append(name);
  return out;
}

std::string system_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

std::optional<FileIdentity> shared_file_of(const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_nlink <= 1) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

FileMetadata metadata_of(const struct stat& st) {
  return FileMetadata{file_nanos(st.st_mtim), static_cast<std::uint64_t>(st.st_size)};
}

// The path with every link resolved, or none when it does not resolve.
std::optional<std::string> resolved_path(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string out(real);
  std::free(real);
  return out;
}

// The canonical form of the walk's root, against which link targets are judged.
class TreeBounds {
 public:
  explicit TreeBounds(const std::string& root) : root_(resolved_path(root).value_or(root)) {
    if (root_ != "/") root_ += '/';
  }

  // Where the link's target resolves, every link on the way followed, as a root-relative path
  // ("" for the root itself); none when it resolves outside the root, into `.varn` or `.git`, or
  // nowhere.
  std::optional<std::string> target_of(const std::string& link) const {
    const std::optional<std::string> real = resolved_path(link);
    if (!real) return std::nullopt;
    std::string_view target(*real);
    if (target.size() + 1 == root_.size() && root_.starts_with(target)) return std::string();
    if (!target.starts_with(root_)) return std::nullopt;
    target.remove_prefix(root_.size());
    const std::string_view inside = target;
    while (!target.empty()) {
      const std::size_t slash = target.find('/');
      const std::string_view part = target.substr(0, slash);
      if (part == ".varn" || part == ".git") return std::nullopt;
      if (slash == std::string_view::npos) break;
      target.remove_prefix(slash + 1);
    }
    return std::string(inside);
  }

 private:
  std::string root_;  // ends in "/"
};

void warn_outside_links_once(const std::vector<OutsideLink>& links) {
  static std::atomic<bool> warned{false};
  const auto text = outside_links_warning(links);
  if (!text || warned.exchange(true)) return;
  write_stderr_line(*text);
}

struct CloseDir {
  void operator()(DIR* stream) const { ::closedir(stream); }
};
using DirStream = std::unique_ptr<DIR, CloseDir>;

// An entry of a listed directory, waiting for its turn.
struct ListedEntry {
  std::string name;  // the entry's own bytes
  unsigned char type;
};

// A directory being walked: its open stream, whose descriptor opens the directories below it,
// and its entries in name order, taken one at a time.
struct OpenDir {
  DirStream stream;
  std::string path;      // on disk, no trailing separator
  std::string relative;  // the names' bytes as listed, "/"-joined
  bool carriable;
  std::vector<ListedEntry> entries;
  std::size_t next = 0;
};

// A directory the filter let the walk enter, not yet opened.
struct PendingDir {
  std::string name;
  std::string path;
  std::string relative;
  bool carriable;
};

class Walk {
 public:
  Walk(const std::filesystem::path& root, const WalkFilter& filter, std::size_t expected_files)
      : filter_(filter), root_(root.string()), bounds_(root_) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    out_.files.reserve(expected_files);
  }

  // Each directory's entries are taken in name order and a directory is walked where its name
  // falls among its siblings', so the files come out in path order as they are found: a large
  // tree is never sorted whole.
  std::expected<WorkingFiles, std::string> run() {
    // The root itself may be reached through links: it is where the user said the tree is.
    const int root_fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) return std::unexpected(read_dir_failure(root_, errno));
    if (auto entered = enter(root_fd, PendingDir{{}, root_, {}, true}); !entered) {
      return std::unexpected(entered.error());
    }
    while (!open_.empty()) {
      OpenDir& top = open_.back();
      if (top.next == top.entries.size()) {
        open_.pop_back();
        continue;
      }
      const std::size_t at = top.next++;
      std::optional<PendingDir> below = offer(top, top.entries[at]);
      if (!below) continue;
      // `top` is not used past here: entering pushes onto the stack it lives in.
      const int fd = ::openat(::dirfd(open_.back().stream.get()), below->name.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        // No longer a directory since it was listed (a link now, or a file): what is there now
        // is not this walk's to enter.
        if (errno == ELOOP || errno == ENOTDIR) continue;
        return std::unexpected(read_dir_failure(below->path, errno));
      }
      if (auto entered = enter(fd, std::move(*below)); !entered) {
        return std::unexpected(entered.error());
      }
    }
    const auto file_less = [](const WalkedFile& a, const WalkedFile& b) {
      return walk_order_less(a.relative, b.relative);
    };
    // Sorted as found; checked, since the order is what every reader of the list relies on.
    if (!std::is_sorted(out_.files.begin(), out_.files.end(), file_less)) {
      std::sort(out_.files.begin(), out_.files.end(), file_less);
    }
    std::sort(out_.outside_links.begin(), out_.outside_links.end(),
              [](const OutsideLink& a, const OutsideLink& b) {
                return walk_order_less(a.relative, b.relative);
              });
    warn_outside_links_once(out_.outside_links);
    return std::move(out_);
  }

 private:
  static std::string read_dir_failure(const std::string& path, int error) {
    return fmt::format("read_dir {}: {}", display_path(path), system_text(error));
  }

  // Lists an opened directory, taking ownership of the descriptor. A directory entered before (a
  // bind mount of one above it, say) is passed over: listing it again could go on without end.
  std::expected<void, std::string> enter(int fd, PendingDir dir) {
    struct stat self {};
    if (::fstat(fd, &self) != 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(read_dir_failure(dir.path, error));
    }
    if (!entered_.emplace(self.st_dev, self.st_ino).second) {
      ::close(fd);
      return {};
    }
    DirStream stream(::fdopendir(fd));
    if (!stream) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(read_dir_failure(dir.path, error));
    }
    OpenDir listed{std::move(stream), std::move(dir.path), std::move(dir.relative), dir.carriable,
                   {}, 0};
    for (;;) {
      errno = 0;
      const struct dirent* entry = ::readdir(listed.stream.get());
      if (entry == nullptr) {
        if (errno != 0) return std::unexpected(system_text(errno));
        break;
      }
      const std::string_view name(entry->d_name);
      if (name == "." || name == ".." || name == ".git" || name == ".varn") continue;
      listed.entries.push_back(ListedEntry{std::string(name), entry->d_type});
    }
    // Byte order of the names is the path order of siblings: a name that is a prefix of another
    // comes first, and so does everything below it, since "/" sorts before any byte of a name.
    std::sort(listed.entries.begin(), listed.entries.end(),
              [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
    open_.push_back(std::move(listed));
    return {};
  }

  // Records a file the filter keeps; answers the directory to enter next when the entry is one.
  std::optional<PendingDir> offer(const OpenDir& dir, const ListedEntry& entry) {
    const int dir_fd = ::dirfd(dir.stream.get());
    const std::string_view name(entry.name);
    std::string relative = joined(dir.relative, name);
    const bool carriable =
        dir.carriable && codec::is_valid_utf8(name) && name.find('\\') == std::string_view::npos;
    const std::string lossy = carriable ? std::string() : codec::utf8_lossy(relative);
    const std::string_view text = carriable ? std::string_view(relative) : std::string_view(lossy);

    struct stat st {};
    bool have_stat = false;
    unsigned char type = entry.type;
    if (type == DT_UNKNOWN && ::fstatat(dir_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      have_stat = true;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    std::string path =
        dir.path == "/" ? joined("", name).insert(0, 1, '/') : joined(dir.path, name);

    if (type == DT_DIR) {
      if (!filter_.descend(text)) return std::nullopt;
      return PendingDir{entry.name, std::move(path), std::move(relative), carriable};
    }
    WalkedKind kind = WalkedKind::kFile;
    std::optional<FileMetadata> metadata;
    std::optional<std::string> link_target;
    std::optional<FileIdentity> shared_file;
    if (type == DT_LNK) {
      // The link's target decides what it is.
      struct stat target {};
      const bool resolves = ::fstatat(dir_fd, entry.name.c_str(), &target, 0) == 0;
      const bool directory = resolves && S_ISDIR(target.st_mode);
      if (directory ? !filter_.descend(text) || !filter_.keep_file(text)
                    : !filter_.keep_file(text)) {
        return std::nullopt;
      }
      if (resolves) {
        link_target = bounds_.target_of(path);
        if (!link_target) {
          out_.outside_links.push_back(OutsideLink{std::string(text), directory});
          return std::nullopt;
        }
      }
      if (!resolves) {
        kind = WalkedKind::kOther;
      } else if (directory) {
        kind = WalkedKind::kDirectoryLink;
      } else {
        kind = S_ISREG(target.st_mode) ? WalkedKind::kFile : WalkedKind::kOther;
        metadata = metadata_of(target);
        shared_file = shared_file_of(target);
      }
    } else {
      if (!filter_.keep_file(text)) return std::nullopt;
      if (have_stat || ::fstatat(dir_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        metadata = metadata_of(st);
        shared_file = shared_file_of(st);
        if (!S_ISREG(st.st_mode)) kind = WalkedKind::kOther;
      } else if (type != DT_REG) {
        kind = WalkedKind::kOther;
      }
    }
    // Built where it is kept: a tree of many files would otherwise build each twice.
    out_.files.emplace_back(std::move(path), std::move(relative), carriable, kind, metadata,
                            std::move(link_target), shared_file);
    return std::nullopt;
  }

  const WalkFilter& filter_;
  std::string root_;
  TreeBounds bounds_;
  std::vector<OpenDir> open_;
  std::set<std::pair<dev_t, ino_t>> entered_;
  WorkingFiles out_;
};

}  // namespace

bool walk_order_less(std::string_view a, std::string_view b) {
  const auto [at_a, at_b] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (at_b == b.end()) return false;
  if (at_a == a.end()) return true;
  if (*at_a == '/') return true;
  if (*at_b == '/') return false;
  return static_cast<unsigned char>(*at_a) < static_cast<unsigned char>(*at_b);
}

std::expected<WorkingFiles, std::string> walk_working_files(const std::filesystem::path& root,
                                                            const WalkFilter& filter,
                                                            std::size_t expected_files) {
  return Walk(root, filter, expected_files).run();
}

std::optional<std::string> outside_links_warning(const std::vector<OutsideLink>& links) {
  if (links.empty()) return std::nullopt;
  const OutsideLink& first = links.front();
  const std::string shown = cage_control_chars(first.relative);
  return fmt::format(
      "warning: left out {} symbolic link(s) leading outside the working tree or into "
      "`.varn`/`.git`, the first `{}`: nothing is read or removed through them, so what they point "
      "at never enters a change. Copy in what you mean to record, or list each link in "
      "`.varnignore` (the first as `{}{}`) to silence this.",
      links.size(), shown, shown, first.directory ? "/" : "");
}

std::optional<std::string> link_target_in_tree(const std::filesystem::path& root,
                                               std::string_view relative) {
  const std::string path = (root / relative).string();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  return TreeBounds(root.string()).target_of(path);
}

}  // namespace varn::work
