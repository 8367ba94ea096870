/*
 * Turns two texts into unified-diff hunks in stages: bytes are split into lines, a line match is
 * laid out as a script of operations, and the changed stretches of that script are cut out with
 * context. The size bound is checked before any matching, and a refusal travels back as an error
 * value, so it cannot be mistaken for the empty list of two equal texts.
 */
#include "varn-work/text/hunks.hpp"

#include <algorithm>

#include "varn-work/base/cli_error.hpp"
#include "varn-work/base/std_streams.hpp"

namespace varn::work {

namespace {
constexpr std::size_t kMergeGap = 7;  // a changed op this close to the last joins its group
constexpr std::size_t kContext = 3;
}  // namespace

std::vector<std::string> split_lines(std::string_view text) {
  return split_lines(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::vector<std::string> split_lines(std::span<const std::uint8_t> bytes) {
  const std::string text = lossy_utf8(bytes);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    std::size_t end = lf;
    // The end > start test matters for an empty first line, where end - 1 would wrap below zero.
    if (end > start && text[end - 1] == '\r') --end;
    lines.emplace_back(text.substr(start, end - start));
    start = lf + 1;
  }
  return lines;
}

// k and i are the first old and new lines not yet written. The matched new indexes must rise with
// o; a falling one would set i back and write new lines twice.
std::vector<LineOp> edit_script(const LineMatches& matches, std::size_t new_count) {
  std::vector<LineOp> script;
  script.reserve(matches.size() + new_count);
  std::size_t k = 0;
  std::size_t i = 0;
  for (std::size_t o = 0; o < matches.size(); ++o) {
    if (!matches[o]) continue;
    const std::size_t n = *matches[o];
    for (; k < o; ++k) script.push_back({LineOpKind::kOld, k});
    for (; i < n; ++i) script.push_back({LineOpKind::kNew, i});
    script.push_back({LineOpKind::kKeep, o});
    k = o + 1;
    i = n + 1;
  }
  for (; k < matches.size(); ++k) script.push_back({LineOpKind::kOld, k});
  for (; i < new_count; ++i) script.push_back({LineOpKind::kNew, i});
  return script;
}

std::vector<Hunk> group_into_hunks(std::span<const LineOp> script) {
  struct Range {
    std::size_t start;
    std::size_t end;
  };
  std::vector<Range> ranges;
  for (std::size_t p = 0; p < script.size(); ++p) {
    if (script[p].kind == LineOpKind::kKeep) continue;
    // The distance is in script positions: after a change at 2, a change at 9 joins the range (six
    // kept lines between), while one at 10 starts a new range. Separate ranges thus have at least
    // seven kept lines between them, and three lines of context from each side cannot overlap.
    if (!ranges.empty() && p <= ranges.back().end + kMergeGap) {
      ranges.back().end = p;
    } else {
      ranges.push_back({p, p});
    }
  }
  std::vector<Hunk> hunks;
  if (ranges.empty()) return hunks;

  // Lines of each side before every script position.
  std::vector<std::uint64_t> old_before(script.size() + 1, 0);
  std::vector<std::uint64_t> new_before(script.size() + 1, 0);
  for (std::size_t p = 0; p < script.size(); ++p) {
    const LineOpKind kind = script[p].kind;
    // A kept line counts on both sides, so the lines of a stretch are the difference of two sums.
    old_before[p + 1] = old_before[p] + (kind != LineOpKind::kNew ? 1 : 0);
    new_before[p + 1] = new_before[p] + (kind != LineOpKind::kOld ? 1 : 0);
  }
  hunks.reserve(ranges.size());
  for (const Range& r : ranges) {
    const std::size_t s = r.start >= kContext ? r.start - kContext : 0;
    // The script is not empty here, since a range exists, so size() - 1 cannot wrap.
    const std::size_t e = std::min(r.end + kContext, script.size() - 1);
    Hunk h;
    h.entries.assign(script.begin() + static_cast<std::ptrdiff_t>(s),
                     script.begin() + static_cast<std::ptrdiff_t>(e + 1));
    h.old_count = old_before[e + 1] - old_before[s];
    h.new_count = new_before[e + 1] - new_before[s];
    // Adding three lines to an empty text gives old start 0, count 0 and new start 1, count 3.
    h.old_start = old_before[s] + (h.old_count > 0 ? 1 : 0);
    h.new_start = new_before[s] + (h.new_count > 0 ? 1 : 0);
    hunks.push_back(std::move(h));
  }
  return hunks;
}

std::expected<std::vector<Hunk>, LineMatchTooLarge> diff_edit_script(
    std::span<const std::string> old_lines, std::span<const std::string> new_lines) {
  if (line_product_exceeds(old_lines.size(), new_lines.size(), kDiffLineProductBound)) {
    return std::unexpected(LineMatchTooLarge{old_lines.size(), new_lines.size()});
  }
  auto matches = lcs_line_diff(old_lines, new_lines, false, kDiffLineProductBound);
  if (!matches) return std::unexpected(matches.error());
  const std::vector<LineOp> script = edit_script(*matches, new_lines.size());
  return group_into_hunks(script);
}

}  // namespace varn::work
