/*
 * Turns the store's `view` text into glob patterns, one per line with blank lines and `#` lines
 * skipped, and tells whether a path matches at least one of them. A file that cannot be read or is
 * not valid UTF-8 yields no patterns, just as an empty one does.
 */
#include "varn-cli/workspace/view_patterns.hpp"

#include <algorithm>

#include "varn-codec/attributes.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-core/store/atomic_file.hpp"

namespace varn::cli {

void compile_path_glob(std::vector<ViewPattern>& list, std::string_view word) {
  list.push_back(ViewPattern{codec::slash_path_cow(word), std::string(word)});
}

std::vector<ViewPattern> parse_view_patterns(std::string_view text) {
  std::vector<ViewPattern> patterns;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::string_view line = codec::trim_white_space(codec::next_line(text, pos));
    if (line.empty() || line.front() == '#') continue;
    compile_path_glob(patterns, line);
  }
  return patterns;
}

std::vector<ViewPattern> load_view_patterns(const std::filesystem::path& store_dir) {
  auto bytes = core::read_file_once(store_dir / "view");
  if (!bytes) return {};
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!codec::is_valid_utf8(text)) return {};
  return parse_view_patterns(text);
}

ViewFilter::ViewFilter(std::vector<ViewPattern> patterns)
    : patterns_(std::make_shared<const std::vector<ViewPattern>>(std::move(patterns))) {}

bool ViewFilter::in_view(std::string_view path) const {
  // The path goes through the same slash conversion as the patterns did in `compile_path_glob`, so
  // both sides are compared in one form.
  const std::string normal = codec::slash_path_cow(path);
  return std::any_of(patterns_->begin(), patterns_->end(), [&](const ViewPattern& entry) {
    return codec::glob_match(entry.pattern, normal);
  });
}

// An empty list gives no filter at all, because a filter without patterns would match no path.
std::optional<ViewFilter> view_filter(std::vector<ViewPattern> patterns) {
  if (patterns.empty()) return std::nullopt;
  return ViewFilter(std::move(patterns));
}

}  // namespace varn::cli
