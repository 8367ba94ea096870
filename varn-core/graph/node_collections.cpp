/*
 * Turns lists of nodes into report rows, and splits or filters ids by membership in a set. The row
 * builders copy what they need, so their results outlive the nodes. `predecessor_ids` and
 * `partition_version_ids` instead return references into the nodes, which suit an `OidRefSet` and
 * must not outlast them.
 */
#include "varn-core/graph/node_collections.hpp"

namespace varn::core {

using codec::Oid;

std::vector<HeadsReportRow> heads_report_rows(
    std::span<const ChangeNode* const> nodes,
    const std::map<Oid, std::vector<std::size_t>>& positions) {
  std::vector<HeadsReportRow> out;
  out.reserve(nodes.size());
  // Reversing a topological list, which has parents first, puts the newest versions at the top of
  // the report.
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    const ChangeNode* node = *it;
    auto found = positions.find(node->version_id);
    out.push_back({node->message,
                   found == positions.end() ? std::vector<std::size_t>{} : found->second,
                   node->version_id});
  }
  return out;
}

std::vector<std::pair<Oid, std::string>> version_descriptions(
    std::span<const ChangeNode* const> nodes) {
  std::vector<std::pair<Oid, std::string>> out;
  out.reserve(nodes.size());
  for (const ChangeNode* node : nodes) out.emplace_back(node->version_id, node->message);
  return out;
}

std::vector<EvolutionRow> evolution_rows(std::span<const ChangeNode* const> nodes) {
  std::vector<EvolutionRow> out;
  out.reserve(nodes.size());
  for (const ChangeNode* node : nodes) {
    out.push_back({node->change_id, node->version_id, node->predecessors});
  }
  return out;
}

// The nodes arrive by value, so a caller that does not move its vector in pays for a copy of every
// node. The ids are copied out because the parameter is gone after the return.
std::vector<Oid> node_version_ids(std::vector<ChangeNode> nodes) {
  std::vector<Oid> out;
  out.reserve(nodes.size());
  for (const ChangeNode& node : nodes) out.push_back(node.version_id);
  return out;
}

std::vector<std::reference_wrapper<const Oid>> predecessor_ids(
    std::span<const ChangeNode* const> nodes) {
  std::vector<std::reference_wrapper<const Oid>> out;
  for (const ChangeNode* node : nodes) {
    // Each reference points into a node's own `predecessors` vector, so changing that vector can
    // leave it dangling. An id named by two nodes is listed twice.
    for (const Oid& id : node->predecessors) out.emplace_back(id);
  }
  return out;
}

std::pair<std::vector<std::reference_wrapper<const Oid>>,
          std::vector<std::reference_wrapper<const Oid>>>
partition_version_ids(std::span<const ChangeNode* const> nodes, const std::set<Oid>& ids) {
  std::pair<std::vector<std::reference_wrapper<const Oid>>,
            std::vector<std::reference_wrapper<const Oid>>>
      out;
  // The references are bound to the nodes' `version_id` fields, not to the elements of `ids`, so
  // the set may be discarded afterwards.
  for (const ChangeNode* node : nodes) {
    (ids.contains(node->version_id) ? out.first : out.second).emplace_back(node->version_id);
  }
  return out;
}

std::vector<codec::ChangeId> divergent_change_ids(
    const std::map<codec::ChangeId, std::vector<Oid>>& index) {
  std::vector<codec::ChangeId> out;
  for (const auto& [change, versions] : index) {
    // Counts the listed versions without comparing them: one version is the normal case, and an
    // empty list is not divergent either.
    if (versions.size() >= 2) out.push_back(change);
  }
  return out;
}

void attestations_for_versions(std::span<const codec::Attestation> attestations,
                               const std::set<Oid>& ids, const OidRefSet& refs,
                               std::vector<codec::Attestation>& out) {
  for (const codec::Attestation& attestation : attestations) {
    // One test covers both sets, so an attestation whose subject is in both is appended once.
    // `out` is not cleared, which lets a caller gather several batches in it.
    if (ids.contains(attestation.subject) || refs.contains(std::cref(attestation.subject))) {
      out.push_back(attestation);
    }
  }
}

std::vector<Oid> ids_in_set(std::span<const Oid> ids, const std::set<Oid>& set) {
  std::vector<Oid> out;
  for (const Oid& id : ids) {
    // Order and repeats follow `ids`: {3, 1, 3} against {3} gives {3, 3}.
    if (set.contains(id)) out.push_back(id);
  }
  return out;
}

std::vector<Oid> ids_not_in_set(std::span<const Oid> ids, const std::set<Oid>& set) {
  std::vector<Oid> out;
  for (const Oid& id : ids) {
    if (!set.contains(id)) out.push_back(id);
  }
  return out;
}

std::vector<Oid> ids_not_in_ref_set(std::span<const Oid> ids, const OidRefSet& set) {
  std::vector<Oid> out;
  for (const Oid& id : ids) {
    // `OidRefLess` compares the ids themselves, so an equal id stored elsewhere matches. The ids
    // that the set refers to must still be alive during this lookup.
    if (!set.contains(std::cref(id))) out.push_back(id);
  }
  return out;
}

}  // namespace varn::core
