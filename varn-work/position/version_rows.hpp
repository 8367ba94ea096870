#pragma once
// What the change graph records of each of a list of versions, for the history editors that plan
// over a few versions at once.

#include <span>
#include <vector>

#include "varn-codec/ids.hpp"

namespace varn::work {

struct Workspace;

struct VersionRow {
  std::vector<codec::Oid> parent_ids;  // in the graph's order; empty for a version not held
  codec::Oid version_id{};
  bool is_signed = false;  // the graph stores a signature for the version
  bool has_child = false;  // some version of the graph names it among its parents
};

// One row per id, in the order given. Never fails: an id the graph does not hold gets a row with
// no parents, unsigned and childless.
std::vector<VersionRow> version_graph_rows(const Workspace& workspace,
                                           std::span<const codec::Oid> versions);

}  // namespace varn::work
