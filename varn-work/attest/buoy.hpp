#pragma once
// Buoy resolution: which change is the newest one that trusted identities attested in a role,
// taken over the change graph's ancestor order and never over clocks (concurrent answers are
// reported as ambiguous, not picked from); the reverse question, which landmark a change comes
// after and how far; and the retirements a landmark carries.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-codec/attestation.hpp"
#include "varn-codec/ids.hpp"

namespace varn::work {

struct Workspace;

// The parent ids of a version; empty for a version the graph does not hold.
using ParentsFn = std::function<std::vector<codec::Oid>(const codec::Oid&)>;
// Whether the local change graph holds the version.
using PresentFn = std::function<bool(const codec::Oid&)>;
using TrustFn = std::function<bool(const codec::PublicKey&)>;

struct AttestedVersion {
  codec::Oid version;
  std::vector<codec::PublicKey> attesters;  // ascending
  bool operator==(const AttestedVersion&) const = default;
};

struct BuoyResolution {
  enum class Kind : std::uint8_t { kNone, kResolved, kAmbiguous };
  Kind kind = Kind::kNone;
  // One for kResolved, two or more (ascending version id) for kAmbiguous, none for kNone.
  std::vector<AttestedVersion> candidates;
  bool operator==(const BuoyResolution&) const = default;
};

// Subject to the landmark names (free roles) attested on it.
using LandmarkCandidates = std::map<codec::Oid, std::set<std::string>>;

struct NearestLandmark {
  enum class Kind : std::uint8_t { kNoLandmark, kExact, kAfter, kTied };
  Kind kind = Kind::kNoLandmark;
  std::uint64_t distance = 0;
  std::vector<std::string> names;  // one for kExact and kAfter; ascending for kTied
  bool operator==(const NearestLandmark&) const = default;
};

struct LandmarkRetirement {
  codec::PublicKey signer;
  std::string reason;
  bool operator==(const LandmarkRetirement&) const = default;
};

struct ResolvedBuoy {
  // Subjects of trusted attestations of the role that this graph does not hold, once per
  // attestation, in key order.
  std::vector<codec::Oid> absent;
  BuoyResolution resolution;
};

// The trust is that of statements: this identity's key and the peers.
ResolvedBuoy resolve_buoy(const Workspace& workspace, std::string_view role);
// As resolve_buoy, over the given attestations (any that hold the role's) and trust: a caller that
// asks after many roles groups the set and reads the peers once.
ResolvedBuoy resolve_buoy_among(const Workspace& workspace,
                                const codec::AttestationMap& attestations, std::string_view role,
                                const TrustFn& trusted);

// The parents function and the present set of the workspace's change graph.
ParentsFn graph_parents_fn(const Workspace& workspace);
PresentFn graph_present_fn(const Workspace& workspace);

bool attestation_qualifies(const codec::Attestation& attestation, const PresentFn& present,
                           const TrustFn& trusted);

// The start and every id reached through parent links (a parent the graph does not hold
// included).
std::set<codec::Oid> reachable_set(const codec::Oid& start, const ParentsFn& parents);

BuoyResolution buoy_resolution(const PresentFn& present, const ParentsFn& parents,
                               const codec::AttestationMap& attestations, std::string_view role,
                               const TrustFn& trusted);

// Every free role counts as a landmark, "reviewed" included.
LandmarkCandidates landmark_candidates(const PresentFn& present,
                                       const codec::AttestationMap& attestations,
                                       const TrustFn& trusted);

NearestLandmark nearest_landmark(const codec::Oid& selected, const ParentsFn& parents,
                                 const LandmarkCandidates& candidates,
                                 const std::optional<std::string>& name);

// By signer key, then by reason, both bytewise.
std::vector<LandmarkRetirement> landmark_retirements(const codec::AttestationMap& attestations,
                                                     const TrustFn& trusted, std::string_view name,
                                                     const codec::Oid& version);

}  // namespace varn::work
