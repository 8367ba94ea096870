#include "varn-core/worktree/tree_paths.hpp"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <fmt/format.h>

#include <cerrno>
#include <iterator>
#include <system_error>
#include <vector>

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

// The root without a trailing separator, so a walk up from below meets it exactly.
fs::path plain_root(const fs::path& root) {
  fs::path normal = root.lexically_normal();
  if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) {
    normal = normal.parent_path();
  }
  return normal;
}

bool strictly_below(const fs::path& dir, const fs::path& root) {
  const fs::path relative = dir.lexically_normal().lexically_relative(root);
  if (relative.empty() || relative == ".") return false;
  return *relative.begin() != "..";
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

std::expected<void, std::string> write_tree_file(const fs::path& root, std::string_view path,
                                                 codec::ByteView bytes) {
  if (auto valid = codec::validate_repo_path(path); !valid) {
    return std::unexpected(std::string(valid.error().backend_message()));
  }
  // Each directory is opened from its parent's descriptor without following links, so a link
  // swapped in while the walk runs is refused as surely as one that was there before.
  std::optional<OwnedFd> dir;
  dir.emplace(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir->get() < 0) return std::unexpected(errno_text(errno));
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = path.find('/', start);
    parts.emplace_back(path.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string walked;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const char* name = parts[i].c_str();
    walked += walked.empty() ? parts[i] : "/" + parts[i];
    int next = open_dir_at(dir->get(), name);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(dir->get(), name, 0777) != 0 && errno != EEXIST) {
        return std::unexpected(errno_text(errno));
      }
      next = open_dir_at(dir->get(), name);
    }
    if (next < 0) {
      const int error = errno;
      if (is_link_at(dir->get(), name)) {
        return std::unexpected(fmt::format(
            "refusing to write {}: {} is a symbolic link, and nothing is written through a link",
            path, walked));
      }
      return std::unexpected(errno_text(error));
    }
    dir.emplace(next);
  }
  const char* name = parts.back().c_str();
  // A link where the file belongs is replaced by the file, never written through.
  if (is_link_at(dir->get(), name) && ::unlinkat(dir->get(), name, 0) != 0) {
    return std::unexpected(errno_text(errno));
  }
  OwnedFd file(
      ::openat(dir->get(), name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (file.get() < 0) return std::unexpected(errno_text(errno));
  if (auto written = write_all(file.get(), bytes); !written) {
    return std::unexpected(written.error().message());
  }
  if (auto closed = file.close(); !closed) return std::unexpected(closed.error().message());
  return {};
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
  const auto left = canonical_path(x);
  if (!left) return false;
  const auto right = canonical_path(y);
  return right && *left == *right;
}

bool case_insensitive_here(const fs::path& path) {
  if (!path.has_filename()) return false;
  const std::string name = codec::utf8_lossy(path.filename().string());
  const std::string flipped =
      any_scalar(name, is_lower) ? map_scalars(name, to_upper) : map_scalars(name, to_lower);
  if (flipped == name) return false;
  return canonical_same_file(path, path.parent_path() / flipped);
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

void prune_empty_parents(const fs::path& root, const fs::path& file) {
  const fs::path top = plain_root(root);
  for (fs::path dir = file.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (!strictly_below(dir, top)) return;
    // rmdir removes only an empty directory, and never one that a link stands for.
    if (::rmdir(dir.c_str()) != 0) return;
    if (!dir.has_relative_path()) return;
  }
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
