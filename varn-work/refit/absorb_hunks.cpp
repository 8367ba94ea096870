/*
 * Splits the change between two texts of a path into line hunks, each with the rank of the version
 * that owns it, and later splices the hunks due at a given rank into another text of that path.
 * Both halves match lines with match_line_history and meet in AbsorbHunkSet: the cut stores the
 * parent's lines there, and a hunk's base_start and base_end index into them, so the carry can
 * look for those same lines in its target. One hunk that can't be placed fails the whole carry.
 */
#include "varn-work/refit/absorb_hunks.hpp"

#include <algorithm>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"
#include "varn-work/refit/refit.hpp"
#include "varn-work/text/hunks.hpp"
#include "varn-work/text/textdiff.hpp"

namespace varn::work {

namespace {

// Lines joined with single line feeds; a final one only when the text they came from ended with
// one and there is a line to end.
std::string absorb_join_lines(const auto& lines, bool final_line_feed) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text.append(lines[i]);
  }
  if (final_line_feed && !lines.empty()) text.push_back('\n');
  return text;
}

bool absorb_ends_with_line_feed(codec::ByteView bytes) {
  return !bytes.empty() && bytes.back() == '\n';
}

AbsorbHunkSet absorb_uncut_path() {
  return AbsorbHunkSet{std::nullopt, {}, {StayReason::kNoAncestor}};
}

// The parent lines whose history decides a hunk.
std::vector<std::size_t> absorb_owner_lines(const AbsorbHunk& hunk, std::size_t parent_count) {
  std::vector<std::size_t> owners;
  if (hunk.base_start < hunk.base_end) {
    for (std::size_t i = hunk.base_start; i < hunk.base_end; ++i) owners.push_back(i);
  } else if (hunk.base_start > 0) {
    owners.push_back(hunk.base_start - 1);
    if (hunk.base_start < parent_count) owners.push_back(hunk.base_start);
  } else if (parent_count > 0) {
    owners.push_back(0);
  }
  return owners;
}

// The rank that takes the hunk, or the reason it stays.
std::expected<std::size_t, StayReason> absorb_decide_owner(std::span<const std::size_t> owner_lines,
                                                           std::span<const AbsorbLineOwner> blame,
                                                           const AbsorbChainIndex& chain_index) {
  std::optional<std::size_t> nearest;
  for (const std::size_t line : owner_lines) {
    if (line >= blame.size()) continue;
    const AbsorbLineOwner& owner = blame[line];
    // Any origin but kOrigin ends the search at once, so the order of the lines matters: boundary
    // before sealed gives kNoAncestor, sealed before boundary gives kSealed. A code outside the
    // enum counts as sealed.
    switch (owner.origin) {
      case AbsorbLineOrigin::kOrigin:
        break;
      case AbsorbLineOrigin::kBoundary:
      case AbsorbLineOrigin::kDisplaced:
        return std::unexpected(StayReason::kNoAncestor);
      case AbsorbLineOrigin::kSealed:
      default:
        return std::unexpected(StayReason::kSealed);
    }
    const auto found = chain_index.find(owner.version);
    if (found == chain_index.end()) continue;
    // Ranks 4 and 3 give 3: the version at 4 is older and does not yet hold a line that came in at
    // 3.
    if (!nearest || found->second < *nearest) nearest = found->second;
  }
  if (!nearest || *nearest == 0) return std::unexpected(StayReason::kNoAncestor);
  return *nearest;
}

// Where one hunk lands in the target: target lines [start, end) give way to its lines.
struct AbsorbPlacement {
  std::size_t start = 0;
  std::size_t end = 0;
  const AbsorbHunk* hunk = nullptr;
};

std::optional<AbsorbPlacement> absorb_place_hunk(const AbsorbHunk& hunk,
                                                 const std::vector<std::string>& base,
                                                 const LineMatches& partners,
                                                 std::size_t target_count) {
  if (hunk.base_start > hunk.base_end || hunk.base_end > base.size()) return std::nullopt;
  if (hunk.base_start < hunk.base_end) {
    const std::optional<std::size_t> first = partners[hunk.base_start];
    if (!first) return std::nullopt;
    for (std::size_t i = hunk.base_start + 1; i < hunk.base_end; ++i) {
      if (partners[i] != *first + (i - hunk.base_start)) return std::nullopt;
    }
    return AbsorbPlacement{*first, *first + (hunk.base_end - hunk.base_start), &hunk};
  }
  if (base.empty()) return AbsorbPlacement{target_count, target_count, &hunk};
  if (hunk.base_start > 0) {
    const std::optional<std::size_t> before = partners[hunk.base_start - 1];
    if (!before) return std::nullopt;
    return AbsorbPlacement{*before + 1, *before + 1, &hunk};
  }
  const std::optional<std::size_t> first = partners[0];
  if (!first) return std::nullopt;
  return AbsorbPlacement{*first, *first, &hunk};
}

}  // namespace

// Uses the same split and join as the carry, so a text that passes keeps its untouched lines byte
// for byte when rebuilt.
bool line_model_keeps(codec::ByteView bytes) {
  const std::vector<std::string> lines = split_lines(bytes);
  const std::string joined = absorb_join_lines(lines, absorb_ends_with_line_feed(bytes));
  return std::ranges::equal(codec::as_bytes(joined), bytes);
}

AbsorbHunkSet cut_absorb_hunks(codec::ByteView parent, codec::ByteView working,
                               std::span<const AbsorbLineOwner> blame,
                               const AbsorbChainIndex& chain_index) {
  if (!line_model_keeps(parent) || !line_model_keeps(working)) return absorb_uncut_path();
  std::vector<std::string> base = split_lines(parent);
  const std::vector<std::string> lines = split_lines(working);
  auto matches = match_line_history(base, lines, false);
  if (!matches) return absorb_uncut_path();

  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t i = 0; i < matches->size(); ++i) {
    if ((*matches)[i]) pairs.emplace_back(i, *(*matches)[i]);
  }
  // A closing pair just past both ends makes the loop also emit the run after the last match, or
  // the whole text when nothing matched.
  pairs.emplace_back(base.size(), lines.size());

  AbsorbHunkSet set;
  std::size_t x = 0;
  std::size_t y = 0;
  for (const auto& [i, j] : pairs) {
    // x and y are the first lines not yet accounted for. With a, b, c turned into a, B, C the
    // pairs are (0, 0) and (3, 3): the first leaves no gap, the second yields base [1, 3) with
    // lines B and C.
    if (y < j || x < i) {
      AbsorbHunk hunk;
      hunk.lines.assign(lines.begin() + static_cast<std::ptrdiff_t>(y),
                        lines.begin() + static_cast<std::ptrdiff_t>(j));
      hunk.base_start = x;
      hunk.base_end = i;
      const std::vector<std::size_t> owners = absorb_owner_lines(hunk, base.size());
      auto decided = absorb_decide_owner(owners, blame, chain_index);
      if (decided) {
        hunk.rank = *decided;
        set.hunks.push_back(std::move(hunk));
      } else {
        set.stays.push_back(decided.error());
      }
    }
    x = i + 1;
    y = j + 1;
  }
  // Texts whose lines all match may still differ in the final line feed alone: no line owns that,
  // and the path stays rather than going unreported.
  if (set.hunks.empty() && set.stays.empty() && !std::ranges::equal(parent, working)) {
    return absorb_uncut_path();
  }
  if (!set.hunks.empty()) set.base_lines = std::move(base);
  return set;
}

std::expected<std::string, CarryMiss> carry_hunks(const AbsorbHunkSet& set, std::size_t min_rank,
                                                  codec::ByteView target) {
  std::vector<const AbsorbHunk*> due;
  for (const AbsorbHunk& hunk : set.hunks) {
    if (hunk.rank >= min_rank) due.push_back(&hunk);
  }
  // Decided before the target is looked at, so a version with nothing to take is told apart from
  // one whose text can't be rewritten.
  if (due.empty()) return std::unexpected(CarryMiss::kNothingQualifies);
  const auto cannot_place = std::unexpected(CarryMiss::kCannotPlace);
  if (!line_model_keeps(target)) return cannot_place;

  static const std::vector<std::string> kNoBase;
  const std::vector<std::string>& base = set.base_lines ? *set.base_lines : kNoBase;
  const std::vector<std::string> lines = split_lines(target);
  auto partners = match_line_history(base, lines, false);
  if (!partners) return cannot_place;

  std::vector<AbsorbPlacement> placements;
  placements.reserve(due.size());
  for (const AbsorbHunk* hunk : due) {
    auto placed = absorb_place_hunk(*hunk, base, *partners, lines.size());
    if (!placed) return cannot_place;
    placements.push_back(*placed);
  }
  // The splice below walks the target once from the top. Stability keeps two insertions at the
  // same position in the order the set lists them.
  std::stable_sort(
      placements.begin(), placements.end(),
      [](const AbsorbPlacement& a, const AbsorbPlacement& b) { return a.start < b.start; });

  std::vector<std::string_view> rebuilt;
  std::size_t cursor = 0;
  for (const AbsorbPlacement& placement : placements) {
    // A start equal to the cursor is fine: after [1, 2) is replaced, an insertion at 2 goes right
    // behind it. A smaller start would touch lines already replaced.
    if (placement.start < cursor) return cannot_place;
    for (std::size_t i = cursor; i < placement.start; ++i) rebuilt.emplace_back(lines[i]);
    for (const std::string& line : placement.hunk->lines) rebuilt.emplace_back(line);
    cursor = placement.end;
  }
  for (std::size_t i = cursor; i < lines.size(); ++i) rebuilt.emplace_back(lines[i]);

  return absorb_join_lines(rebuilt, absorb_ends_with_line_feed(target));
}

}  // namespace varn::work
