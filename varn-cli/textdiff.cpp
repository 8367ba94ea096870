#include "varn-cli/textdiff.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "varn-cli/render/columns.hpp"
#include "varn-codec/plain_text.hpp"

namespace varn::cli {

namespace {

// Numbers every distinct key so the table fill compares integers, not strings. Equal numbers
// mean byte-equal keys, exactly the equality the matcher is defined by.
struct InternedSides {
  std::vector<std::uint32_t> old_ids;
  std::vector<std::uint32_t> new_ids;
};

InternedSides intern(std::span<const std::string_view> old_keys,
                     std::span<const std::string_view> new_keys) {
  std::unordered_map<std::string_view, std::uint32_t> ids;
  ids.reserve(old_keys.size() + new_keys.size());
  InternedSides out;
  out.old_ids.reserve(old_keys.size());
  out.new_ids.reserve(new_keys.size());
  auto id_of = [&](std::string_view key) {
    const auto [it, inserted] = ids.try_emplace(key, static_cast<std::uint32_t>(ids.size()));
    return it->second;
  };
  for (auto k : old_keys) out.old_ids.push_back(id_of(k));
  for (auto k : new_keys) out.new_ids.push_back(id_of(k));
  return out;
}

// Fills the table over old[from..] x new[from..] and walks it, writing matches into `out`.
// The cell type only needs to hold the longest common subsequence, which is at most the shorter
// side's length.
template <typename Cell>
void match_with_table(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b,
                      std::size_t from, LineMatches& out) {
  const std::size_t n = a.size() - from;
  const std::size_t m = b.size() - from;
  const std::size_t stride = m + 1;
  std::vector<Cell> table((n + 1) * stride, Cell{0});
  auto cell = [&](std::size_t i, std::size_t j) -> Cell& { return table[i * stride + j]; };
  for (std::size_t i = n; i-- > 0;) {
    const std::uint32_t ai = a[from + i];
    for (std::size_t j = m; j-- > 0;) {
      if (ai == b[from + j]) {
        cell(i, j) = static_cast<Cell>(cell(i + 1, j + 1) + 1);
      } else {
        cell(i, j) = std::max(cell(i + 1, j), cell(i, j + 1));
      }
    }
  }
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < n && j < m) {
    if (a[from + i] == b[from + j]) {
      out[from + i] = from + j;
      ++i;
      ++j;
    } else if (cell(i + 1, j) >= cell(i, j + 1)) {
      ++i;
    } else {
      ++j;
    }
  }
}

}  // namespace

bool line_product_exceeds(std::uint64_t a, std::uint64_t b, std::uint64_t bound) {
  if (a == 0 || b == 0) return false;
  if (a > std::numeric_limits<std::uint64_t>::max() / b) return true;
  return a * b > bound;
}

std::string strip_unicode_whitespace(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t i = 0;
  while (i < line.size()) {
    const Utf8Scalar d = decode_utf8_at(line, i);
    if (!d.value || !codec::is_white_space(*d.value)) out.append(line.substr(i, d.length));
    i += d.length;
  }
  return out;
}

std::expected<LineMatches, LineMatchTooLarge> lcs_line_diff(std::span<const std::string> old_lines,
                                                            std::span<const std::string> new_lines,
                                                            bool ignore_whitespace,
                                                            std::uint64_t cell_bound) {
  const std::size_t n = old_lines.size();
  const std::size_t m = new_lines.size();
  LineMatches result(n);
  if (n == 0 || m == 0) return result;

  std::vector<std::string> stripped;
  std::vector<std::string_view> old_keys;
  std::vector<std::string_view> new_keys;
  old_keys.reserve(n);
  new_keys.reserve(m);
  if (ignore_whitespace) {
    stripped.reserve(n + m);
    for (const auto& l : old_lines) stripped.push_back(strip_unicode_whitespace(l));
    for (const auto& l : new_lines) stripped.push_back(strip_unicode_whitespace(l));
    for (std::size_t k = 0; k < n; ++k) old_keys.push_back(stripped[k]);
    for (std::size_t k = 0; k < m; ++k) new_keys.push_back(stripped[n + k]);
  } else {
    for (const auto& l : old_lines) old_keys.push_back(l);
    for (const auto& l : new_lines) new_keys.push_back(l);
  }
  const InternedSides ids = intern(old_keys, new_keys);

  // The walk matches equal lines at its position before it reads the table, and a cell depends
  // only on the lines from its position on, so a common leading run is matched line for line
  // whatever follows it. (A common trailing run is not: the walk's tie-break can pair those
  // lines differently, so it stays in the table.)
  std::size_t from = 0;
  while (from < n && from < m && ids.old_ids[from] == ids.new_ids[from]) {
    result[from] = from;
    ++from;
  }
  const std::uint64_t rest_old = n - from;
  const std::uint64_t rest_new = m - from;
  if (rest_old == 0 || rest_new == 0) return result;
  if (line_product_exceeds(rest_old, rest_new, cell_bound) ||
      line_product_exceeds(rest_old + 1, rest_new + 1, std::numeric_limits<std::size_t>::max())) {
    return std::unexpected(LineMatchTooLarge{n, m});
  }
  if (std::min(rest_old, rest_new) < std::numeric_limits<std::uint16_t>::max()) {
    match_with_table<std::uint16_t>(ids.old_ids, ids.new_ids, from, result);
  } else {
    match_with_table<std::uint32_t>(ids.old_ids, ids.new_ids, from, result);
  }
  return result;
}

std::expected<LineMatches, LineMatchTooLarge> match_line_history(
    std::span<const std::string> old_lines, std::span<const std::string> new_lines,
    bool ignore_whitespace) {
  return lcs_line_diff(old_lines, new_lines, ignore_whitespace, kHistoryLineMatchBound);
}

}  // namespace varn::cli
