/*
 * Checks the textual form of a repository path without touching the disk. Both public validators
 * run one shared routine and differ in a flag that lifts the backslash and drive-prefix rules for
 * listed names. The first broken rule decides the reason reported, so the order of the checks is
 * visible to callers.
 */
#include "varn-codec/repo_path.hpp"

#include <fmt/format.h>

namespace varn::codec {

namespace {

// Folds A-Z alone; other bytes must match exactly, independent of locale.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The path as it may be shown: control bytes escaped so a received name cannot forge output.
std::string shown(std::string_view path) {
  std::string out;
  // Reading bytes as unsigned keeps those from 0x80 up, such as UTF-8 sequences, from looking
  // negative and being escaped as control bytes.
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f)
      out += fmt::format("\\x{:02x}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

CodecResult<void> refuse(std::string_view path, std::string_view why) {
  return std::unexpected(
      CodecError::backend(fmt::format("unsafe repository path \"{}\": {}", shown(path), why)));
}

// `listed`: the components are names as a directory listing gave them, which may hold what no
// repository path does.
CodecResult<void> check_repo_path_form(std::string_view path, bool listed) {
  // Must come first, because front() below needs a non-empty path.
  if (path.empty()) return refuse(path, "the path is empty");
  if (path.find('\0') != std::string_view::npos) return refuse(path, "it holds a NUL byte");
  if (!listed && path.find('\\') != std::string_view::npos) {
    return refuse(path, "it holds a backslash");
  }
  if (path.front() == '/') return refuse(path, "it is absolute");
  if (!listed && path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')))
    return refuse(path, "it starts with a drive prefix");
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find('/', start);
    std::string_view component =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Also catches a trailing slash: for "a/" the second round starts at 2, the path's size, where
    // substr yields an empty view.
    if (component.empty()) return refuse(path, "it has an empty component");
    if (component == "." || component == "..")
      return refuse(path, "it has a \".\" or \"..\" component");
    // Compares the whole component, so ".gitignore" passes while "sub/.GIT/config" is refused.
    if (equals_ignoring_ascii_case(component, ".varn") ||
        equals_ignoring_ascii_case(component, ".git"))
      return refuse(path, "it names a \".varn\" or \".git\" directory");
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

}  // namespace

CodecResult<void> validate_repo_path(std::string_view path) {
  return check_repo_path_form(path, false);
}

CodecResult<void> validate_listed_path(std::string_view path) {
  return check_repo_path_form(path, true);
}

}  // namespace varn::codec
