#include "varn-work/text/textdiff.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "varn-codec/plain_text.hpp"
#include "varn-work/text/columns.hpp"

namespace varn::work {

namespace {

// Numbers every distinct key so the table fill compares integers, not strings. Equal numbers
// mean byte-equal keys, exactly the equality the matcher is defined by.
struct InternedSides {
  std::vector<std::uint32_t> old_ids;
  std::vector<std::uint32_t> new_ids;
  std::size_t count = 0;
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
  out.count = ids.size();
  return out;
}

// The table of the match, held without its counts. Cell (i, j) is the length of the longest
// common subsequence of old[i..] and new[j..]; along a row it falls by 0 or 1 per step, so a row
// is kept as one bit per cell (the bit-vector longest-common-subsequence recurrence, run over the
// two sides reversed so that a row of bits is a row of the table read from its right end) and a
// count is the number of clear bits below a position. Rows are kept only at every `stride_`-th
// index; the rows between two kept ones are recomputed when the walk comes to them, so memory
// grows with the square root of the old side's length rather than with the whole table, for at
// most twice the fill. The walk reads exactly the counts the full table would hold, so its
// pairings are the full table's.
class BitTable {
 public:
  BitTable(std::span<const std::uint32_t> old_ids, std::span<const std::uint32_t> new_ids,
           std::size_t id_count)
      : old_(old_ids),
        new_(new_ids),
        n_(old_ids.size()),
        m_(new_ids.size()),
        words_((m_ + 63) / 64) {
    stride_ = 1;
    while (stride_ * stride_ < n_ + 1) ++stride_;
    index_positions(id_count);
    kept_.resize(((n_ / stride_) + 1) * words_);
    block_.resize(stride_ * words_);
    std::vector<std::uint64_t> row(words_, ~std::uint64_t{0});
    std::vector<std::uint64_t> next(words_);
    std::copy(row.begin(), row.end(), kept_.begin());
    for (std::size_t k = 1; k <= n_; ++k) {
      step(row.data(), next.data(), k);
      row.swap(next);
      if (k % stride_ == 0)
        std::copy(row.begin(), row.end(), kept_.begin() + (k / stride_) * words_);
    }
  }

  // Cell (i, j) of the full table.
  struct Cursor {
    std::size_t row = static_cast<std::size_t>(-1);
    std::size_t bits = 0;   // the count is over the lowest `bits` bits of the row
    std::size_t count = 0;  // clear bits among them
  };

  // The count of cell (i, j) through a cursor that remembers its row: moving right along one row
  // costs one bit per step; a new row costs one pass over it.
  std::size_t cell(Cursor& c, std::size_t i, std::size_t j) {
    const std::size_t row = n_ - i;
    const std::size_t bits = m_ - j;
    const std::uint64_t* r = row_at(row);
    if (c.row != row || c.bits < bits) {
      c.row = row;
      c.bits = bits;
      std::size_t set = 0;
      for (std::size_t w = 0; w < bits / 64; ++w) set += std::popcount(r[w]);
      if (bits % 64 != 0)
        set += std::popcount(r[bits / 64] & ((std::uint64_t{1} << (bits % 64)) - 1));
      c.count = bits - set;
    }
    while (c.bits > bits) {
      --c.bits;
      if (((r[c.bits / 64] >> (c.bits % 64)) & 1) == 0) --c.count;
    }
    return c.count;
  }

 private:
  // Where each id stands on the new side, counted from its end; ids standing so often that
  // setting their bits one by one would cost more than a row get a whole mask kept.
  void index_positions(std::size_t id_count) {
    start_.assign(id_count + 1, 0);
    for (auto id : new_) ++start_[id + 1];
    for (std::size_t k = 0; k < id_count; ++k) start_[k + 1] += start_[k];
    positions_.resize(m_);
    std::vector<std::uint32_t> fill(start_.begin(), start_.end() - 1);
    for (std::size_t t = 0; t < m_; ++t)
      positions_[fill[new_[m_ - 1 - t]]++] = static_cast<std::uint32_t>(t);
    scratch_.assign(words_, 0);
    dense_.assign(id_count, static_cast<std::uint32_t>(-1));
    for (std::size_t id = 0; id < id_count; ++id) {
      if (start_[id + 1] - start_[id] <= words_) continue;
      dense_[id] = static_cast<std::uint32_t>(dense_masks_.size() / words_);
      dense_masks_.resize(dense_masks_.size() + words_, 0);
      std::uint64_t* mask = dense_masks_.data() + dense_masks_.size() - words_;
      for (auto k = start_[id]; k < start_[id + 1]; ++k)
        mask[positions_[k] / 64] |= std::uint64_t{1} << (positions_[k] % 64);
    }
  }

  // Row k from row k - 1: the old side read from its end, one line per row.
  void step(const std::uint64_t* prev, std::uint64_t* out, std::size_t k) {
    const std::uint32_t id = old_[n_ - k];
    const bool dense = dense_[id] != static_cast<std::uint32_t>(-1);
    std::uint64_t* mask =
        dense ? dense_masks_.data() + std::size_t{dense_[id]} * words_ : scratch_.data();
    if (!dense) {
      for (auto p = start_[id]; p < start_[id + 1]; ++p)
        mask[positions_[p] / 64] |= std::uint64_t{1} << (positions_[p] % 64);
    }
    std::uint64_t carry = 0;
    for (std::size_t w = 0; w < words_; ++w) {
      const std::uint64_t v = prev[w];
      const std::uint64_t u = v & mask[w];
      const std::uint64_t s1 = v + u;
      const std::uint64_t s2 = s1 + carry;
      carry = static_cast<std::uint64_t>(s1 < v) | static_cast<std::uint64_t>(s2 < s1);
      out[w] = s2 | (v & ~u);
    }
    if (!dense) {
      for (auto p = start_[id]; p < start_[id + 1]; ++p) mask[positions_[p] / 64] = 0;
    }
  }

  const std::uint64_t* row_at(std::size_t k) {
    if (k % stride_ == 0) return kept_.data() + (k / stride_) * words_;
    const std::size_t base = k / stride_ * stride_;
    if (block_base_ != base) {
      std::copy_n(kept_.data() + (base / stride_) * words_, words_, block_.data());
      const std::size_t last = std::min(base + stride_ - 1, n_);
      for (std::size_t r = base + 1; r <= last; ++r) {
        step(block_.data() + (r - 1 - base) * words_, block_.data() + (r - base) * words_, r);
      }
      block_base_ = base;
    }
    return block_.data() + (k - base) * words_;
  }

  std::span<const std::uint32_t> old_;
  std::span<const std::uint32_t> new_;
  std::size_t n_;
  std::size_t m_;
  std::size_t words_;
  std::size_t stride_ = 1;
  std::vector<std::uint32_t> start_;
  std::vector<std::uint32_t> positions_;
  std::vector<std::uint32_t> dense_;
  std::vector<std::uint64_t> dense_masks_;
  std::vector<std::uint64_t> scratch_;
  std::vector<std::uint64_t> kept_;
  std::vector<std::uint64_t> block_;
  std::size_t block_base_ = static_cast<std::size_t>(-1);
};

// The walk of the full table over old[from..] x new[from..], writing matches into `out`.
void walk_table(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b,
                std::size_t id_count, std::size_t from, LineMatches& out) {
  const std::span<const std::uint32_t> old_ids(a.data() + from, a.size() - from);
  const std::span<const std::uint32_t> new_ids(b.data() + from, b.size() - from);
  const std::size_t n = old_ids.size();
  const std::size_t m = new_ids.size();
  BitTable table(old_ids, new_ids, id_count);
  BitTable::Cursor below;  // row i + 1
  BitTable::Cursor here;   // row i
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < n && j < m) {
    if (old_ids[i] == new_ids[j]) {
      out[from + i] = from + j;
      ++i;
      ++j;
      here = below;
    } else if (table.cell(below, i + 1, j) >= table.cell(here, i, j + 1)) {
      ++i;
      here = below;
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
  // Lines are numbered in 32 bits inside the table.
  constexpr std::size_t kMostLines = std::numeric_limits<std::uint32_t>::max() - 1;
  if (n > kMostLines || m > kMostLines) return std::unexpected(LineMatchTooLarge{n, m});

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
  if (line_product_exceeds(rest_old, rest_new, cell_bound)) {
    return std::unexpected(LineMatchTooLarge{n, m});
  }
  walk_table(ids.old_ids, ids.new_ids, ids.count, from, result);
  return result;
}

std::expected<LineMatches, LineMatchTooLarge> match_line_history(
    std::span<const std::string> old_lines, std::span<const std::string> new_lines,
    bool ignore_whitespace) {
  return lcs_line_diff(old_lines, new_lines, ignore_whitespace, kHistoryLineMatchBound);
}

}  // namespace varn::work
