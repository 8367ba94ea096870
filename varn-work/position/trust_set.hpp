#pragma once
// The trust set: the identities whose attestations count here. Attestations from anyone ride
// sync bundles, so every reader that turns them into an answer first asks whether the signer is
// trusted. What is trusted depends on what is asked: a pipeline verdict counts from this
// identity, a registered peer or an enrolled runner; any other statement (a buoy, a tag, a note)
// only from this identity or a peer, since a runner is trusted for its verdicts and for nothing
// else a peer is.

#include <cstdint>
#include <optional>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-identity/peers.hpp"

namespace varn::work {

struct Workspace;

enum class TrustPurpose : std::uint8_t { kPipelineVerdicts, kStatements };

class TrustVerifier {
 public:
  // Registry entries whose key text does not parse are left out; they never match.
  TrustVerifier(std::optional<codec::PublicKey> own_key, const identity::PeerRegistry& peers,
                const identity::PeerRegistry& runners, TrustPurpose purpose);
  bool operator()(const codec::PublicKey& key) const;

 private:
  std::optional<codec::PublicKey> own_key_;
  std::vector<codec::PublicKey> keys_;  // the peers', then (for verdicts) the runners'
};

// Read once, from the handle's identity and the store's `peers` and `runners` registries; a
// registry that is missing or cannot be read is empty. Never fails.
TrustVerifier build_trust_verifier(const Workspace& workspace, TrustPurpose purpose);

}  // namespace varn::work
