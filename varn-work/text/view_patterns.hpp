#pragma once
// The store's `view` file: the patterns that decide which recorded paths are materialized, the
// entry shape the pathspec's globs share with them, and the filter the engine is handed.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/attributes.hpp"

namespace varn::work {

// One view line, or one glob word of a pathspec.
struct ViewPattern {
  ViewPattern(std::string pattern, std::string text);

  std::string pattern;  // with every backslash turned into "/"; what matching reads
  std::string text;     // as given, for reports
  codec::Glob glob;     // the pattern split once, since many paths are asked about
  bool operator==(const ViewPattern&) const = default;
};

// Appends the word as an entry: no trailing-slash rewrite (a subtree is written `docs/**`).
void compile_path_glob(std::vector<ViewPattern>& list, std::string_view word);

// Trimmed lines; blank lines and lines starting with "#" are skipped.
std::vector<ViewPattern> parse_view_patterns(std::string_view text);
// The `view` file of the store directory; missing or unreadable is an empty view, and a path that
// holds no regular file, or a file past 16 MiB, is refused by name. Bytes that are not UTF-8
// read as U+FFFD, so one bad line matches nothing and the others still narrow the view.
std::expected<std::vector<ViewPattern>, std::string> load_view_patterns(
    const std::filesystem::path& store_dir);

// The view as a predicate. Copies share one immutable pattern list.
class ViewFilter {
 public:
  explicit ViewFilter(std::vector<ViewPattern> patterns);
  // The whole path (backslashes read as "/") matches one of the patterns.
  bool in_view(std::string_view path) const;

 private:
  std::shared_ptr<const std::vector<ViewPattern>> patterns_;
};

// None for an empty list: every path is then in view.
std::optional<ViewFilter> view_filter(std::vector<ViewPattern> patterns);

}  // namespace varn::work
