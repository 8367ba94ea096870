#pragma once
// A listing or a text search over a varn position, at one or more versions, without
// materializing anything: the recorded paths the pathspec admits, or the recorded lines that
// match, each labelled with its visibility. What this identity cannot open is counted, never
// refused, and an answer with no rows is still an answer.

#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "varn-cli/outcome.hpp"
#include "varn-cli/verbs/seek/seek_flags.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"
#include "varn-work/ere/ere.hpp"
#include "varn-work/seek/seek_answer.hpp"
#include "varn-work/seek/seek_host.hpp"
#include "varn-work/seek/seek_target.hpp"
#include "varn-work/text/path_patterns.hpp"

namespace varn::work {}  // namespace varn::work

namespace varn::work {
struct Workspace;
}  // namespace varn::work

namespace varn::cli {

// The answer of a listing or a search (never a read) over `versions`, in the order given. `host`
// is the position's cache record when the position is a relay's or forge's: a listing there
// rows only Internal paths and reads nothing, and a search first fetches the Internal bodies it
// reads.
std::expected<SeekAnswer, CliError> seek_local(Workspace& position, const HostPosition* host,
                                               const SeekQuestion& question,
                                               std::span<const codec::Oid> versions,
                                               const Pathspec& pathspec, const RowBound& bound,
                                               const SeekTargetName& target);

// The hits of one body in line order (a line once however many patterns hit it), each cut to
// the --max-line budget; none when no line hits. A listing has no hits to find. The bodies of one
// question share the matcher's budget of steps; a search past it is the refusal.
std::expected<std::optional<std::vector<SeekHit>>, CliError> search_body(
    const SeekQuestion& question, codec::ByteView body, EreBudget& budget);

// By path, component by component, each component by its bytes ("a/b" before "a.b"); rows of
// one path keep their order.
void sort_seek_rows(std::vector<SeekRow>& rows);

// Keeps the rows the bound allows; answers whether any were dropped.
bool apply_row_bound(std::vector<SeekRow>& rows, const RowBound& bound);

}  // namespace varn::cli
