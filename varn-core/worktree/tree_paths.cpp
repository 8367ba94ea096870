#include "varn-core/worktree/tree_paths.hpp"

#include <iterator>
#include <system_error>

#include "varn-codec/repo_path.hpp"

namespace varn::core {

namespace fs = std::filesystem;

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

}  // namespace varn::core
