#include "varn-hygiene/landing_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <set>
#include <utility>

#include "varn-hygiene/utf8_text.hpp"

namespace varn::hygiene {

namespace {

constexpr std::array<std::string_view, 5> kLandingDirs{"crates", "docs", ".claude", ".github",
                                                       "site"};
constexpr std::array<std::string_view, 9> kLandingSkippedDirs{
    ".git", "dist", ".varn", "target", ".nitro", ".vercel", ".output", ".tanstack", "node_modules"};
constexpr std::string_view kLandingSkippedPath = "site/src/wasm";
constexpr std::array<std::string_view, 13> kLandingExtensions{
    "rs", "md", "ts", "py", "sql", "yml", "tsx", "mjs", "css", "toml", "yaml", "json", "html"};

class WalkFd {
 public:
  explicit WalkFd(int fd) : fd_(fd) {}
  WalkFd(WalkFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  WalkFd& operator=(WalkFd&&) = delete;
  ~WalkFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

enum class EntryKind : unsigned char { kDirectory, kRegular, kOther };

// The entry's own kind, a link being "other": the listing's type when it gives one, else lstat.
EntryKind landing_entry_kind(int dir_fd, const dirent& entry) {
  switch (entry.d_type) {
    case DT_DIR:
      return EntryKind::kDirectory;
    case DT_REG:
      return EntryKind::kRegular;
    case DT_UNKNOWN:
      break;
    default:
      return EntryKind::kOther;
  }
  struct stat st {};
  if (::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::kOther;
  if (S_ISDIR(st.st_mode)) return EntryKind::kDirectory;
  if (S_ISREG(st.st_mode)) return EntryKind::kRegular;
  return EntryKind::kOther;
}

struct ListedEntry {
  std::string name;
  EntryKind kind;
};

// The entries of an open directory, "." and ".." left out. The descriptor stays open for the
// caller; the listing works on a copy of it.
std::optional<std::vector<ListedEntry>> list_landing_dir(int dir_fd) {
  const int listing_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(listing_fd);
  if (dir == nullptr) {
    ::close(listing_fd);
    return std::nullopt;
  }
  // The copy shares the original's position, which an earlier listing may have moved.
  ::rewinddir(dir);
  std::vector<ListedEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), landing_entry_kind(dir_fd, *entry)});
  }
  const bool failed = errno != 0;
  ::closedir(dir);
  if (failed) return std::nullopt;
  return entries;
}

// Opens a real directory below `dir_fd`; a link, a vanished entry or any failure gives an
// invalid descriptor.
WalkFd open_landing_dir(int dir_fd, const char* name) {
  return WalkFd(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The whole content of a regular file below `dir_fd`, or nothing when it is not one (a link, a
// fifo, a device: the open does not follow, does not wait, and is checked) or a read fails.
std::optional<std::string> read_landing_file(int dir_fd, const char* name) {
  const WalkFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The corpus is prose and configuration: a file past the cap (or a sparse one claiming terabytes)
  // is passed over like an unreadable one rather than sized into memory.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kLandingFileCap)
    return std::nullopt;
  std::string text;
  text.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == text.size()) {
      // The file grew while it was read.
      if (text.size() > kLandingFileCap) return std::nullopt;
      text.resize(text.size() * 2);
    }
    const ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  text.resize(filled);
  return text;
}

class LandingWalker {
 public:
  explicit LandingWalker(LandingWalk& walk) : walk_(walk) {}

  void walk_root(int root_fd) {
    if (!remember_dir(root_fd)) return;
    const auto entries = list_landing_dir(root_fd);
    if (entries) {
      for (const ListedEntry& entry : *entries) {
        if (entry.kind == EntryKind::kRegular) take_file(root_fd, entry.name, entry.name);
      }
    }
    for (const std::string_view name : kLandingDirs) {
      WalkFd dir = open_landing_dir(root_fd, std::string(name).c_str());
      if (dir.valid()) walk_tree(std::move(dir), std::string(name));
    }
  }

 private:
  struct Frame {
    WalkFd fd;
    std::string relative;
    std::vector<std::string> subdirs;
    std::size_t next = 0;
  };

  // A directory entered twice (a bind mount of an ancestor) ends there.
  bool remember_dir(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    return entered_.emplace(st.st_dev, st.st_ino).second;
  }

  void take_file(int dir_fd, const std::string& name, std::string relative) {
    if (!landing_extension_accepted(name)) return;
    auto text = read_landing_file(dir_fd, name.c_str());
    if (!text || !is_utf8_text(*text)) return;
    walk_.files.push_back({std::move(relative), std::move(*text)});
  }

  // Lists a directory, reads its files and keeps the subdirectories to enter. False when it
  // cannot be listed.
  bool open_frame(WalkFd fd, std::string relative) {
    if (!remember_dir(fd.get())) return false;
    const auto entries = list_landing_dir(fd.get());
    if (!entries) return false;
    Frame frame{std::move(fd), std::move(relative), {}, 0};
    for (const ListedEntry& entry : *entries) {
      std::string child = frame.relative + "/" + entry.name;
      if (entry.kind == EntryKind::kRegular) {
        take_file(frame.fd.get(), entry.name, std::move(child));
      } else if (entry.kind == EntryKind::kDirectory && !skipped_dir(entry.name, child)) {
        frame.subdirs.push_back(entry.name);
      }
    }
    stack_.push_back(std::move(frame));
    return true;
  }

  static bool skipped_dir(std::string_view name, std::string_view relative) {
    return relative == kLandingSkippedPath ||
           std::find(kLandingSkippedDirs.begin(), kLandingSkippedDirs.end(), name) !=
               kLandingSkippedDirs.end();
  }

  // Depth first on a stack of its own, so the depth of a tree costs heap, not the call stack;
  // only the directories on the current path are held open.
  void walk_tree(WalkFd top, std::string relative) {
    open_frame(std::move(top), std::move(relative));
    while (!stack_.empty()) {
      Frame& frame = stack_.back();
      if (frame.next == frame.subdirs.size()) {
        stack_.pop_back();
        continue;
      }
      const std::string& name = frame.subdirs[frame.next++];
      WalkFd child = open_landing_dir(frame.fd.get(), name.c_str());
      if (!child.valid()) continue;
      // Built before open_frame grows the stack, which moves `frame`.
      std::string child_relative = frame.relative + "/" + name;
      open_frame(std::move(child), std::move(child_relative));
    }
  }

  LandingWalk& walk_;
  std::set<std::pair<dev_t, ino_t>> entered_;
  std::vector<Frame> stack_;
};

}  // namespace

bool landing_extension_accepted(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  // A name whose only dot leads it (".md") has no extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = file_name.substr(dot + 1);
  return std::find(kLandingExtensions.begin(), kLandingExtensions.end(), extension) !=
         kLandingExtensions.end();
}

WalkedFileClass classify_walked_file(std::string_view path) {
  WalkedFileClass result;
  if (!path.ends_with(".md")) return result;
  result.runbook = path == "AGENTS.md" || path.starts_with(".claude/skills/") ||
                   path.starts_with("docs/agents/");
  result.document = path.starts_with("docs/") || path.find('/') == std::string_view::npos;
  return result;
}

LandingWalk walk_landing_corpus(const std::filesystem::path& root) {
  LandingWalk walk;
  walk.root = root;
  // The root itself may be reached through a link (a checkout under a linked home); below it,
  // nothing is.
  const WalkFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.valid()) LandingWalker(walk).walk_root(root_fd.get());
  std::sort(walk.files.begin(), walk.files.end(),
            [](const WalkedFile& a, const WalkedFile& b) { return a.path < b.path; });
  for (std::size_t i = 0; i < walk.files.size(); ++i) {
    const WalkedFileClass kind = classify_walked_file(walk.files[i].path);
    if (kind.runbook) walk.runbooks.push_back(i);
    if (kind.document) walk.documents.push_back(i);
  }
  return walk;
}

}  // namespace varn::hygiene
