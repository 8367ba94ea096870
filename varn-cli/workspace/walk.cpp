/*
 * Lists the files below a root without recursion: directories wait on a stack, and each one popped
 * is opened and its entries classified, put to the filter, then queued, recorded or left out.
 * Links are judged by their resolved target against the canonical root. The filter is asked before
 * a link's bounds or a name's form are judged, so an ignored entry neither warns nor fails the
 * walk. The first failure ends the walk without a result. Files are sorted at the end, since
 * directories are read in no useful order.
 */
#include "varn-cli/workspace/walk.hpp"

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
#include <system_error>

#include "varn-cli/outcome.hpp"
#include "varn-cli/render/text_cage.hpp"
#include "varn-cli/repo_discovery.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-codec/utf8.hpp"

namespace varn::cli {

namespace {

// The largest index value stands for the root, which no directory listed, and ends the climb in
// `entered_before`.
constexpr std::size_t kNoParent = static_cast<std::size_t>(-1);

// A directory the walk entered, to recognise it when a link leads back to it.
struct EnteredDir {
  dev_t dev;
  ino_t ino;
  // Index into the walk's `entered_` list. It records the route taken, which through a link is not
  // the parent directory on disk.
  std::size_t parent;
};

struct PendingDir {
  std::string path;      // on disk, no trailing separator
  std::string relative;  // the name bytes as listed, "/"-joined; empty for the root
  std::size_t parent;    // index of the entered directory that listed it
  bool carriable;        // every component is valid UTF-8 without a backslash
  bool through_link;
};

// "{dir}/{name}", or the name alone under an empty directory text.
std::string joined(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (!dir.empty()) out.push_back('/');
  out.append(name);
  return out;
}

// Component order for the paths the walk keeps, which have no empty, "." or ".." component and
// no backslash: at the first byte where two paths differ, the one whose component ends there
// comes first, otherwise the smaller byte. The same answers as compare_paths, without splitting
// every path into components for each of a large sort's comparisons.
bool walked_path_less(std::string_view a, std::string_view b) {
  // `a/b0` and `a-b` part at the second byte: plain byte order would put `-` (0x2d) before `/`
  // (0x2f), but the component `a` ends there, so `a/b0` comes first. Equal paths meet the first
  // test and give false, as the strict ordering of std::sort requires. The unsigned casts keep
  // bytes from 0x80 up after ASCII where plain char is signed.
  const auto [at_a, at_b] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (at_b == b.end()) return false;
  if (at_a == a.end()) return true;
  if (*at_a == '/') return true;
  if (*at_b == '/') return false;
  return static_cast<unsigned char>(*at_a) < static_cast<unsigned char>(*at_b);
}

std::string system_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

FileMetadata metadata_of(const struct stat& st) {
  // Seconds are widened to 128 bits before the multiplication, so a 64-bit time cannot overflow
  // it. Nanoseconds count forward even before 1970: -1 s with 250 ns gives -999,999,750.
  return FileMetadata{
      static_cast<FileNanos>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
      static_cast<std::uint64_t>(st.st_size)};
}

std::string unusable_name_refusal(std::string_view relative, bool valid_utf8) {
  return fmt::format(
      "{}: a repository path cannot carry this file name — it {}. Rename the file, or list it in "
      "`.varnignore` so that varn leaves it alone.",
      cage_control_chars(relative),
      valid_utf8 ? "holds a `\\`, which reads as a directory separator, so two files could "
                   "become one path"
                 : "is not valid UTF-8, so it would be recorded under another name");
}

// The path with every link resolved, or none when it does not resolve.
std::optional<std::string> resolved_path(const std::string& path) {
  // Given a null buffer, realpath allocates the result itself, so it must be freed once copied.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string out(real);
  std::free(real);
  return out;
}

// The canonical form of the walk's root, against which link targets are judged.
class TreeBounds {
 public:
  // A root that does not resolve is kept as given. The closing slash stops `/work2` from passing
  // as below `/work`; the root `/` already ends in one.
  explicit TreeBounds(const std::string& root) : root_(resolved_path(root).value_or(root)) {
    if (root_ != "/") root_ += '/';
  }

  // The link's target resolves below the root, outside `.varn` and `.git`.
  bool holds_target_of(const std::string& link) const {
    const std::optional<std::string> real = resolved_path(link);
    if (!real) return false;
    std::string_view target(*real);
    // The target is the root itself, which realpath gives without the closing slash: `/w` against
    // `/w/`. Such a link counts as inside, and the loop check in `list` ends it.
    if (target.size() + 1 == root_.size() && root_.starts_with(target)) return true;
    if (!target.starts_with(root_)) return false;
    target.remove_prefix(root_.size());
    // Whole components are compared, at any depth: `sub/.git/config` is refused at its second
    // part, while `.varn-notes` passes.
    while (!target.empty()) {
      const std::size_t slash = target.find('/');
      const std::string_view part = target.substr(0, slash);
      if (part == ".varn" || part == ".git") return false;
      if (slash == std::string_view::npos) break;
      target.remove_prefix(slash + 1);
    }
    return true;
  }

 private:
  std::string root_;  // ends in "/"
};

void warn_outside_links_once(const std::vector<std::string>& links) {
  static std::atomic<bool> warned{false};
  const auto text = outside_links_warning(links);
  // The flag is taken only when there is a text, so a walk without outside links leaves the
  // warning to a later one. The exchange lets just one of several threads write it.
  if (!text || warned.exchange(true)) return;
  write_stderr_line(*text);
}

struct CloseDir {
  void operator()(DIR* stream) const { ::closedir(stream); }
};

enum class EntryKind : std::uint8_t { kDirectory, kLink, kOther };

class Walk {
 public:
  Walk(const std::filesystem::path& root, const WalkFilter& filter)
      : filter_(filter), root_(root.string()) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  }

  std::expected<WorkingFiles, std::string> run() {
    const TreeBounds bounds(root_);
    pending_.push_back(PendingDir{root_, {}, kNoParent, true, false});
    while (!pending_.empty()) {
      PendingDir dir = std::move(pending_.back());
      pending_.pop_back();
      if (auto listed = list(dir, bounds); !listed) return std::unexpected(listed.error());
    }
    std::sort(out_.files.begin(), out_.files.end(), [](const WalkedFile& a, const WalkedFile& b) {
      return walked_path_less(a.relative, b.relative);
    });
    warn_outside_links_once(out_.outside_links);
    return std::move(out_);
  }

 private:
  // Climbs from the listing directory to the root by parent index, comparing device and inode.
  // Only that chain counts, not the whole of `entered_`, so a directory reached both directly and
  // through a link is listed under both names.
  bool entered_before(const struct stat& st, std::size_t from) const {
    for (std::size_t at = from; at != kNoParent; at = entered_[at].parent) {
      if (entered_[at].dev == st.st_dev && entered_[at].ino == st.st_ino) return true;
    }
    return false;
  }

  std::expected<void, std::string> list(const PendingDir& dir, const TreeBounds& bounds) {
    const int fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      return std::unexpected(
          fmt::format("read_dir {}: {}", display_path(dir.path), system_text(errno)));
    }
    // Read from the open descriptor, so the identity compared is that of the directory about to be
    // listed, even if the path changes meanwhile.
    struct stat self {};
    if (::fstat(fd, &self) != 0) {
      // Saved first, because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return std::unexpected(
          fmt::format("read_dir {}: {}", display_path(dir.path), system_text(error)));
    }
    // A link back to a directory this branch already entered would repeat it without end.
    if (entered_before(self, dir.parent)) {
      ::close(fd);
      return {};
    }
    const std::size_t node = entered_.size();
    entered_.push_back(EnteredDir{self.st_dev, self.st_ino, dir.parent});

    // On success the stream owns the descriptor and closes it; only when fdopendir fails is it
    // still to be closed here.
    std::unique_ptr<DIR, CloseDir> stream(::fdopendir(fd));
    if (!stream) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(
          fmt::format("read_dir {}: {}", display_path(dir.path), system_text(error)));
    }
    for (;;) {
      // readdir returns null both at the end and on failure, and only an errno cleared beforehand
      // tells the two apart.
      errno = 0;
      const struct dirent* entry = ::readdir(stream.get());
      if (entry == nullptr) {
        if (errno != 0) return std::unexpected(system_text(errno));
        break;
      }
      const std::string_view name(entry->d_name);
      if (name == "." || name == ".." || name == ".git" || name == ".varn") continue;
      if (auto offered = offer(dir, node, bounds, ::dirfd(stream.get()), entry); !offered) {
        return offered;
      }
    }
    return {};
  }

  // Success covers entries that were skipped as well as those queued or recorded; the one error
  // raised here is the refusal of a kept file whose path cannot be carried.
  std::expected<void, std::string> offer(const PendingDir& dir, std::size_t node,
                                         const TreeBounds& bounds, int dir_fd,
                                         const struct dirent* entry) {
    const std::string_view name(entry->d_name);
    std::string relative = joined(dir.relative, name);
    const bool valid_utf8 = codec::is_valid_utf8(name);
    const bool carriable = dir.carriable && valid_utf8 && name.find('\\') == std::string_view::npos;
    const std::string lossy = carriable ? std::string() : codec::utf8_lossy(relative);
    // The filter is given text, so a path that cannot be carried is shown to it in lossy form,
    // while `path` and `relative` keep the bytes as listed.
    const std::string_view text = carriable ? std::string_view(relative) : std::string_view(lossy);

    struct stat st {};
    bool have_stat = false;
    EntryKind kind = EntryKind::kOther;
    switch (entry->d_type) {
      case DT_DIR:
        kind = EntryKind::kDirectory;
        break;
      case DT_LNK:
        kind = EntryKind::kLink;
        break;
      case DT_UNKNOWN:
        // Some file systems report no entry type, so it is asked for here; the result is kept to
        // spare regular files a second call below.
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          have_stat = true;
          if (S_ISDIR(st.st_mode)) kind = EntryKind::kDirectory;
          if (S_ISLNK(st.st_mode)) kind = EntryKind::kLink;
        }
        break;
      default:
        break;
    }
    // Joining a name to the root `/` in the usual way would give `//name`.
    std::string path =
        dir.path == "/" ? joined("", name).insert(0, 1, '/') : joined(dir.path, name);

    std::optional<FileMetadata> metadata;
    if (kind == EntryKind::kDirectory) {
      // A directory name that cannot be carried is no error yet: `carriable` passes it down, and
      // the walk fails only if a file below is kept.
      if (filter_.descend(text)) {
        pending_.push_back(
            PendingDir{std::move(path), std::move(relative), node, carriable, dir.through_link});
      }
      return {};
    }
    if (kind == EntryKind::kLink) {
      // The link's target decides what it is; a dangling link is offered as a file without
      // metadata.
      struct stat target {};
      const bool resolves = ::fstatat(dir_fd, entry->d_name, &target, 0) == 0;
      if (resolves && S_ISDIR(target.st_mode)) {
        if (!filter_.descend(text)) return {};
        // Checked before queueing, so nothing behind an outside link is ever opened.
        if (!bounds.holds_target_of(path)) {
          out_.outside_links.emplace_back(text);
          return {};
        }
        pending_.push_back(PendingDir{std::move(path), std::move(relative), node, carriable, true});
        return {};
      }
      if (!filter_.keep_file(text)) return {};
      if (resolves && !bounds.holds_target_of(path)) {
        out_.outside_links.emplace_back(text);
        return {};
      }
      if (resolves) metadata = metadata_of(target);
    } else {
      if (!filter_.keep_file(text)) return {};
      // An entry that vanishes after it was listed is still offered, without metadata.
      if (have_stat || ::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        metadata = metadata_of(st);
      }
    }
    if (!carriable) {
      // The whole path is tested for UTF-8, since the bad component may be a parent directory
      // rather than this name.
      return std::unexpected(unusable_name_refusal(relative, codec::is_valid_utf8(relative)));
    }
    out_.files.push_back(
        WalkedFile{std::move(path), std::move(relative), metadata, dir.through_link});
    return {};
  }

  // Held by reference, so the filter must live until `run` returns.
  const WalkFilter& filter_;
  std::string root_;
  std::vector<PendingDir> pending_;
  std::vector<EnteredDir> entered_;
  // Moved out at the end of `run`, so a Walk object serves for one run.
  WorkingFiles out_;
};

}  // namespace

std::expected<WorkingFiles, std::string> walk_working_files(const std::filesystem::path& root,
                                                            const WalkFilter& filter) {
  return Walk(root, filter).run();
}

std::optional<std::string> outside_links_warning(const std::vector<std::string>& links) {
  if (links.empty()) return std::nullopt;
  return fmt::format(
      "warning: left out {} symbolic link(s) leading outside the working tree or into "
      "`.varn`/`.git`, the first `{}`: nothing is read or removed through them, so what they point "
      "at never enters a change. Copy in what you mean to record, or list the link in "
      "`.varnignore` to silence this.",
      links.size(), cage_control_chars(links.front()));
}

}  // namespace varn::cli
