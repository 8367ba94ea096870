#pragma once
// Folding a forge's heads onto landed main: each head's ticket changes are merged onto the fold
// point, which starts at landed main and moves with every head taken. A fold never picks a side
// where landed main and a head both wrote a path since they forked, and may change nothing outside
// `tickets/`; a fold that ends in an error retires the merges it minted into the abandoned set.

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-work/base/cli_error.hpp"

namespace varn::work {

struct Workspace;

// What the fold asks of the mirror's bookkeeping: retiring versions into the abandoned set, and
// whether a path's entry differs between two trees outside `tickets/`.
struct ForgeFoldBookkeeping {
  std::function<std::expected<void, CliError>(Workspace&, std::span<const codec::Oid>)>
      mark_abandoned;
  std::function<bool(std::string_view, const codec::ManifestMap&, const codec::ManifestMap&)>
      entry_differs_outside_tickets;
};

// Folds the heads, in order, onto `main` under the message of each merge; answers the final fold
// point. On success `minted`, when given, receives the merges the fold recorded, oldest first, so
// a caller that fails later can retire them too.
std::expected<codec::Oid, CliError> fold_forge_heads(Workspace& workspace, const codec::Oid& main,
                                                     std::span<const codec::Oid> heads,
                                                     std::string_view message,
                                                     const ForgeFoldBookkeeping& bookkeeping,
                                                     std::vector<codec::Oid>* minted = nullptr);

// One merge of the fold: refused over a collision, otherwise a signed version with parents
// [fold point, head] whose tree is merge_fold_trees over their fork point; the position is
// persisted.
std::expected<codec::Oid, CliError> fold_forge_head(Workspace& workspace,
                                                    const codec::Oid& fold_point,
                                                    const codec::Oid& head,
                                                    std::string_view message);

// The paths, in path order, that `ours` and `theirs` each wrote differently since their fork
// point.
std::expected<std::vector<std::string>, CliError> fold_collision_paths(const Workspace& workspace,
                                                                       const codec::Oid& ours,
                                                                       const codec::Oid& theirs);

// Per path: ours where theirs kept the base's entry, theirs where only theirs changed it, ours
// otherwise; an absent entry takes part like any other.
codec::ManifestMap merge_fold_trees(const codec::ManifestMap& base, const codec::ManifestMap& ours,
                                    const codec::ManifestMap& theirs);

}  // namespace varn::work
