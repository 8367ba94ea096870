/*
 * Turns lines of glob text into patterns and tests paths against them. Pattern and path both have
 * their backslashes turned into slashes, so either spelling matches. A loaded list should reach
 * `ViewFilter` through `view_filter`, which gives an empty list its own meaning.
 */
#include "varn-work/text/view_patterns.hpp"

#include <algorithm>

#include "varn-codec/attributes.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-core/store/regular_file.hpp"

namespace varn::work {

// `glob` reads the member `pattern`, not the moved-from parameter, so `pattern` must stay declared
// before it.
ViewPattern::ViewPattern(std::string pattern_text, std::string given)
    : pattern(std::move(pattern_text)), text(std::move(given)), glob(pattern) {}

void compile_path_glob(std::vector<ViewPattern>& list, std::string_view word) {
  list.emplace_back(codec::slash_path_cow(word), std::string(word));
}

std::vector<ViewPattern> parse_view_patterns(std::string_view text) {
  std::vector<ViewPattern> patterns;
  for (std::size_t pos = 0; pos < text.size();) {
    // `next_line` advances `pos`, as the loop has no step of its own. Trimming first makes an
    // indented "#" a comment too.
    const std::string_view line = codec::trim_white_space(codec::next_line(text, pos));
    if (line.empty() || line.front() == '#') continue;
    compile_path_glob(patterns, line);
  }
  return patterns;
}

std::expected<std::vector<ViewPattern>, std::string> load_view_patterns(
    const std::filesystem::path& store_dir) {
  auto text = core::read_rule_file_lossy(store_dir / "view");
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_view_patterns(*text);
}

ViewFilter::ViewFilter(std::vector<ViewPattern> patterns)
    : patterns_(std::make_shared<const std::vector<ViewPattern>>(std::move(patterns))) {}

bool ViewFilter::in_view(std::string_view path) const {
  const std::string normal = codec::slash_path_cow(path);
  // Over an empty list this is false for every path, the opposite of having no filter.
  return std::any_of(patterns_->begin(), patterns_->end(),
                     [&](const ViewPattern& entry) { return entry.glob.matches(normal); });
}

std::optional<ViewFilter> view_filter(std::vector<ViewPattern> patterns) {
  if (patterns.empty()) return std::nullopt;
  return ViewFilter(std::move(patterns));
}

}  // namespace varn::work
