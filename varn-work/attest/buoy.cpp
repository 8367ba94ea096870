/*
 * Finds the version that signed attestations name for a role, and the landmark nearest to a given
 * version, by walking parent links in the version graph. Attestations are first filtered by role
 * or name, trust, presence and signature, then grouped by subject. Subjects that are ancestors of
 * another subject are dropped before the rest are counted or measured. Graph, presence and trust
 * arrive as callbacks, so the core functions need no workspace; a few thin functions bind them to
 * one.
 */
#include "varn-work/attest/buoy.hpp"

#include <algorithm>
#include <unordered_set>

#include "varn-codec/reserved_role.hpp"
#include "varn-work/position/trust_set.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

// The candidates that are proper ancestors of another candidate. A version is never reached from
// its own parents, so the union of what every candidate's parents reach, taken in one walk with
// one visited set, is exactly the union of each candidate's ancestry without itself: the answer
// of walking each undominated candidate in turn, at the cost of one walk over their ancestry.
template <class Keys>
std::unordered_set<codec::Oid> buoy_dominated(const Keys& candidates, const ParentsFn& parents) {
  std::unordered_set<codec::Oid> dominated;
  // A lone candidate has nothing to dominate it, so the walk is skipped.
  if (candidates.size() < 2) return dominated;
  std::unordered_set<codec::Oid> visited;
  std::vector<codec::Oid> stack;
  // The walk starts from the parents and not from the candidates, so a candidate is marked only
  // when another one leads to it. With C above B above A and candidates A and C, it starts at B,
  // reaches A and marks it, while C stays unmarked.
  for (const auto& entry : candidates) {
    for (const codec::Oid& parent : parents(entry.first)) stack.push_back(parent);
  }
  while (!stack.empty()) {
    const codec::Oid id = stack.back();
    stack.pop_back();
    // An id can be pushed by several children before its first visit, so this insert is the check
    // that counts; the test before pushing merely keeps the stack small.
    if (!visited.insert(id).second) continue;
    if (candidates.contains(id)) dominated.insert(id);
    for (const codec::Oid& parent : parents(id)) {
      if (!visited.contains(parent)) stack.push_back(parent);
    }
  }
  return dominated;
}

// Includes the start itself, so a version without parents counts as 1.
std::size_t reachable_count(const codec::Oid& start, const ParentsFn& parents) {
  return reachable_set(start, parents).size();
}

}  // namespace

// The returned function keeps a pointer into the workspace, so the workspace must outlive it and
// stay at the same address. The same holds for graph_present_fn.
ParentsFn graph_parents_fn(const Workspace& workspace) {
  const core::Engine* engine = &workspace.engine;
  return [engine](const codec::Oid& id) { return engine->graph_parents(id); };
}

PresentFn graph_present_fn(const Workspace& workspace) {
  const core::Engine* engine = &workspace.engine;
  return [engine](const codec::Oid& id) { return engine->graph_holds(id); };
}

bool attestation_qualifies(const codec::Attestation& attestation, const PresentFn& present,
                           const TrustFn& trusted) {
  // The conjunction's answer does not depend on its order; the signature, the costly part, is
  // checked last.
  return trusted(attestation.signer) && present(attestation.subject) &&
         codec::verify_attestation(attestation);
}

// The result includes the start. An explicit stack is used because recursion would go as deep as
// the longest chain of parents.
std::set<codec::Oid> reachable_set(const codec::Oid& start, const ParentsFn& parents) {
  std::set<codec::Oid> out;
  std::vector<codec::Oid> stack{start};
  while (!stack.empty()) {
    const codec::Oid id = stack.back();
    stack.pop_back();
    if (!out.insert(id).second) continue;
    for (const codec::Oid& parent : parents(id)) {
      if (!out.contains(parent)) stack.push_back(parent);
    }
  }
  return out;
}

BuoyResolution buoy_resolution(const PresentFn& present, const ParentsFn& parents,
                               const codec::AttestationMap& attestations, std::string_view role,
                               const TrustFn& trusted) {
  // Ordered by version, so the resulting candidates come out in a stable order.
  std::map<codec::Oid, std::vector<codec::PublicKey>> candidates;
  for (const auto& [key, attestation] : attestations) {
    if (attestation.body != role) continue;
    if (!attestation_qualifies(attestation, present, trusted)) continue;
    // Two signers naming the same version add up to one candidate with two attesters, so agreement
    // does not count as ambiguity.
    candidates[attestation.subject].push_back(attestation.signer);
  }
  BuoyResolution out;
  // Has to return here, since the count test below would report zero candidates as ambiguous.
  if (candidates.empty()) return out;
  const std::unordered_set<codec::Oid> dominated = buoy_dominated(candidates, parents);
  // Taken by non-const reference so that the signer lists can be moved out; the map is not read
  // after this loop.
  for (auto& [version, attesters] : candidates) {
    if (dominated.contains(version)) continue;
    out.candidates.push_back({version, std::move(attesters)});
  }
  out.kind = out.candidates.size() == 1 ? BuoyResolution::Kind::kResolved
                                        : BuoyResolution::Kind::kAmbiguous;
  return out;
}

ResolvedBuoy resolve_buoy(const Workspace& workspace, std::string_view role) {
  const TrustVerifier verifier = build_trust_verifier(workspace, TrustPurpose::kStatements);
  // Refers to the local verifier, so it must not be kept beyond this call.
  const TrustFn trusted = [&verifier](const codec::PublicKey& key) { return verifier(key); };
  return resolve_buoy_among(workspace, workspace.engine.attestations, role, trusted);
}

// The attestations are passed separately from the workspace, so a caller can resolve over a
// different set while the graph still comes from the workspace.
ResolvedBuoy resolve_buoy_among(const Workspace& workspace,
                                const codec::AttestationMap& attestations, std::string_view role,
                                const TrustFn& trusted) {
  const PresentFn present = graph_present_fn(workspace);
  ResolvedBuoy out;
  for (const auto& [key, attestation] : attestations) {
    // Collects what buoy_resolution leaves out: trusted, validly signed statements whose subject
    // the graph does not hold. There is one entry per attestation, so a version named by two
    // signers appears twice.
    if (attestation.body != role || present(attestation.subject)) continue;
    if (trusted(attestation.signer) && codec::verify_attestation(attestation)) {
      out.absent.push_back(attestation.subject);
    }
  }
  out.resolution =
      buoy_resolution(present, graph_parents_fn(workspace), attestations, role, trusted);
  return out;
}

LandmarkCandidates landmark_candidates(const PresentFn& present,
                                       const codec::AttestationMap& attestations,
                                       const TrustFn& trusted) {
  LandmarkCandidates out;
  for (const auto& [key, attestation] : attestations) {
    if (codec::is_reserved_role(attestation.body)) continue;
    if (!attestation_qualifies(attestation, present, trusted)) continue;
    // Names form a set, so two signers giving a version the same name count once.
    out[attestation.subject].insert(attestation.body);
  }
  return out;
}

NearestLandmark nearest_landmark(const codec::Oid& selected, const ParentsFn& parents,
                                 const LandmarkCandidates& candidates,
                                 const std::optional<std::string>& name) {
  const std::set<codec::Oid> ancestry = reachable_set(selected, parents);
  LandmarkCandidates within;
  for (const auto& [subject, names] : candidates) {
    // Only ancestors of the selected version, or that version itself, remain. This also keeps the
    // subtraction below from wrapping, since all they reach lies within the ancestry.
    if (!ancestry.contains(subject)) continue;
    if (!name) {
      within.emplace(subject, names);
    } else if (names.contains(*name)) {
      // Keeps just the requested name, so a lookup by name cannot end in a tie with the subject's
      // other names.
      within.emplace(subject, std::set<std::string>{*name});
    }
  }
  // A subject that is a proper ancestor of another reaches strictly fewer versions than it, so it
  // is strictly farther and can never be nearest: only the undominated subjects are measured.
  const std::unordered_set<codec::Oid> dominated = buoy_dominated(within, parents);
  std::optional<std::pair<std::uint64_t, std::set<std::string>>> best;
  for (const auto& [subject, names] : within) {
    if (dominated.contains(subject)) continue;
    // Distance is the number of versions the selected one reaches and the subject does not. In a
    // line A, B, C, D with D selected, B reaches 2 of 4, so its distance is 2; versions on merged
    // side branches count as well.
    const std::uint64_t distance =
        subject == selected ? 0 : ancestry.size() - reachable_count(subject, parents);
    if (!best || distance < best->first) {
      best.emplace(distance, names);
    } else if (distance == best->first) {
      // Subjects at equal distance pool their names. The same name on both stays a single entry
      // and so makes no tie.
      best->second.insert(names.begin(), names.end());
    }
  }
  NearestLandmark out;
  if (!best) return out;
  out.distance = best->first;
  out.names.assign(best->second.begin(), best->second.end());
  if (out.names.size() > 1) {
    out.kind = NearestLandmark::Kind::kTied;
  } else {
    out.kind = out.distance == 0 ? NearestLandmark::Kind::kExact : NearestLandmark::Kind::kAfter;
  }
  return out;
}

// Presence of the version is not asked here, unlike in attestation_qualifies; only trust and
// signature are.
std::vector<LandmarkRetirement> landmark_retirements(const codec::AttestationMap& attestations,
                                                     const TrustFn& trusted, std::string_view name,
                                                     const codec::Oid& version) {
  std::vector<LandmarkRetirement> out;
  for (const codec::Attestation& attestation :
       codec::attestations_for_subject(attestations, version)) {
    const std::optional<codec::LandmarkRecord> record = codec::landmark_role_of(attestation.body);
    if (!record || !record->retire || record->name != name) continue;
    if (!trusted(attestation.signer) || !codec::verify_attestation(attestation)) continue;
    out.push_back({attestation.signer, record->text});
  }
  // Sorting by signer and then reason makes the order independent of how the attestations are
  // stored.
  std::sort(out.begin(), out.end(), [](const LandmarkRetirement& a, const LandmarkRetirement& b) {
    return a.signer != b.signer ? a.signer < b.signer : a.reason < b.reason;
  });
  return out;
}

}  // namespace varn::work
