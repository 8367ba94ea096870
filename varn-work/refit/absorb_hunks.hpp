#pragma once
// The line work of `absorb`, at both ends. Cutting runs while the plan is made: it splits one
// path's delta between the parent's text and the working text into hunks and decides, from the
// history of the parent's lines, which ancestor owns each hunk or why it stays. Carrying runs
// while the chain is rebuilt: it puts every hunk a rebuilt version must now hold into that
// version's text of the path.
//
// Texts pass through the line model (split_lines, then lines joined with line feeds), which
// drops the carriage return of a carriage-return line feed and turns invalid UTF-8 into U+FFFD.
// A text the model would change is never rewritten: absorbing one line into it would rewrite
// every line of it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>

#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"
#include "varn-work/refit/refit.hpp"

namespace varn::work {

// What the history of the parent's text says of one of its lines. The codes are blame's line
// origins: introduced by `version`; older than a version this identity cannot read (`version`
// means nothing); at least as old as `version`, where the walk stopped without seeing the line
// arrive; introduced by an ignored version and charged to `version`.
enum class AbsorbLineOrigin : std::uint8_t {
  kOrigin = 0,
  kSealed = 1,
  kBoundary = 2,
  kDisplaced = 3
};

struct AbsorbLineOwner {
  AbsorbLineOrigin origin = AbsorbLineOrigin::kOrigin;
  codec::Oid version{};
  bool operator==(const AbsorbLineOwner&) const = default;
};

// A version of the working change's first-parent chain to its position there: the working
// version is 0, its parent 1, and so on.
using AbsorbChainIndex = std::map<codec::Oid, std::size_t>;

// True when the bytes come back unchanged from the line model: split into lines, joined with
// line feeds, one line feed added when the bytes ended with one and a line results.
bool line_model_keeps(codec::ByteView bytes);

// The path's hunks: each maximal run of unmatched lines between the parent's text and the working
// text, with no context, given to the nearest ancestor (the smallest position above 0) among the
// versions that introduced the parent lines it replaces or borders. A hunk whose first deciding
// line is sealed stays sealed; any other hunk without such an ancestor stays as no-ancestor.
//
// A pair of texts that cannot be cut is one no-ancestor stay and no hunk: either text would not
// survive the line model, or the two are too large to match.
AbsorbHunkSet cut_absorb_hunks(codec::ByteView parent, codec::ByteView working,
                               std::span<const AbsorbLineOwner> blame,
                               const AbsorbChainIndex& chain_index);

// Why carrying gave no text. `kNothingQualifies`: no hunk is owned at the rank or deeper, so the
// version keeps its text of the path. `kCannotPlace`: a hunk's base lines are not found, in
// order and together, in the target, two placements overlap, or the target would not survive
// the line model; the version cannot be given its hunks.
enum class CarryMiss : std::uint8_t { kNothingQualifies, kCannotPlace };

// The target rebuilt with every hunk of the set owned at `min_rank` or deeper: the owner gets its
// hunk, and every change between it and the working change, being re-anchored onto it, too.
std::expected<std::string, CarryMiss> carry_hunks(const AbsorbHunkSet& set, std::size_t min_rank,
                                                  codec::ByteView target);

}  // namespace varn::work
