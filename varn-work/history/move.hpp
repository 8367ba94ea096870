#pragma once
// The history/ folder: the history listing and the history edits (squash, move, split, absorb,
// abandon, duplicate), planned here and carried out by refit/. It includes refit/, sync/,
// position/, recording/, blame/ and the folders below them.
//
// Moving changes: the wrappers around the move and reorder planners. Each snapshots the working
// tree, gathers from the change graph what its planner reads, hands the plan to the refit
// executor and returns what the executor reports. The human texts of both live here too.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/refit/refit.hpp"

namespace varn::work {

struct Workspace;

// A version as a move records it afresh: its parents, description, tree and whether it is the
// working change's recorded version. A version the graph does not hold has empty fields.
MoveNode move_node(const Workspace& workspace, const codec::Oid& version);

// The root's node, then that of every live descendant of it, ancestors first. A descendant reached
// only through an abandoned or superseded version is not part of the line. One pass over the
// graph.
std::expected<std::vector<MoveNode>, CliError> collect_line(const Workspace& workspace,
                                                            const codec::Oid& root);

// Snapshots the working tree, then re-anchors the change `selector` names (with `branch`, the
// whole line back to its fork point) on the version `onto` names. Refusals come before the
// executor writes anything but the snapshot. `return_to_op` receives the operation a stop's
// `--abort` returns to.
std::expected<MoveOutcome, CliError> move_onto(Workspace& workspace, std::string_view selector,
                                               std::string_view onto, bool branch,
                                               std::uint32_t* return_to_op = nullptr);

// Snapshots the working tree, then swaps the change `selector` names with its parent, which
// `before` must name.
std::expected<ReorderOutcome, CliError> reorder_before(Workspace& workspace,
                                                       std::string_view selector,
                                                       std::string_view before,
                                                       std::uint32_t* return_to_op = nullptr);

// The human texts: the moved line (and the carried count), or the stop's clash list and advice.
std::string move_report(const MoveOutcome& outcome);
std::string reorder_report(const ReorderOutcome& outcome);

}  // namespace varn::work
