#pragma once
// One-pass queries over lists of nodes and ids that need nothing but their inputs: rows for the
// log, head and evolution reports, the id partitions of bundle building, and id set filters.
// Each returns a fresh list in walk order; none sorts.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "varn-codec/attestation.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-core/graph/change_graph.hpp"

namespace varn::core {

// A set of references to ids held elsewhere, ordered by the ids' bytes.
struct OidRefLess {
  bool operator()(std::reference_wrapper<const codec::Oid> a,
                  std::reference_wrapper<const codec::Oid> b) const {
    return a.get() < b.get();
  }
};
using OidRefSet = std::set<std::reference_wrapper<const codec::Oid>, OidRefLess>;

struct HeadsReportRow {
  std::string message;
  std::vector<std::size_t> head_positions;
  codec::Oid id;
};
// Walks the nodes from the last to the first: descendants before ancestors.
std::vector<HeadsReportRow> heads_report_rows(
    std::span<const ChangeNode* const> nodes,
    const std::map<codec::Oid, std::vector<std::size_t>>& positions);

std::vector<std::pair<codec::Oid, std::string>> version_descriptions(
    std::span<const ChangeNode* const> nodes);

struct EvolutionRow {
  std::optional<codec::ChangeId> change_id;
  codec::Oid id;
  std::vector<codec::Oid> predecessors;
};
std::vector<EvolutionRow> evolution_rows(std::span<const ChangeNode* const> nodes);

std::vector<codec::Oid> node_version_ids(std::vector<ChangeNode> nodes);
// References to every predecessor id, node by node.
std::vector<std::reference_wrapper<const codec::Oid>> predecessor_ids(
    std::span<const ChangeNode* const> nodes);
// (ids the set holds, the others), each in the given order.
std::pair<std::vector<std::reference_wrapper<const codec::Oid>>,
          std::vector<std::reference_wrapper<const codec::Oid>>>
partition_version_ids(std::span<const ChangeNode* const> nodes, const std::set<codec::Oid>& ids);
// Changes with two versions or more, ascending.
std::vector<codec::ChangeId> divergent_change_ids(
    const std::map<codec::ChangeId, std::vector<codec::Oid>>& index);
// Appends copies of the attestations whose subject is in either set.
void attestations_for_versions(std::span<const codec::Attestation> attestations,
                               const std::set<codec::Oid>& ids, const OidRefSet& refs,
                               std::vector<codec::Attestation>& out);

std::vector<codec::Oid> ids_in_set(std::span<const codec::Oid> ids,
                                   const std::set<codec::Oid>& set);
std::vector<codec::Oid> ids_not_in_set(std::span<const codec::Oid> ids,
                                       const std::set<codec::Oid>& set);
std::vector<codec::Oid> ids_not_in_ref_set(std::span<const codec::Oid> ids, const OidRefSet& set);

}  // namespace varn::core
