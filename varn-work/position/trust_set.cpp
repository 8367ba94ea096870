/*
 * Gathers the keys whose signatures count for one purpose and answers whether a given key is among
 * them. The builder loads the registries from the store, the constructor parses them into one
 * list, and each later question reads only that list and the own key.
 */
#include "varn-work/position/trust_set.hpp"

#include <algorithm>

#include "varn-identity/key_files.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

TrustVerifier::TrustVerifier(std::optional<codec::PublicKey> own_key,
                             const identity::PeerRegistry& peers,
                             const identity::PeerRegistry& runners, TrustPurpose purpose)
    : own_key_(std::move(own_key)),
      keys_(identity::parse_public_keys(identity::peer_registry_entries(peers))) {
  // For other purposes the runners are dropped even if the caller passed some, so the limit does
  // not rest on the builder alone.
  if (purpose != TrustPurpose::kPipelineVerdicts) return;
  const std::vector<codec::PublicKey> runner_keys =
      identity::parse_public_keys(identity::peer_registry_entries(runners));
  keys_.insert(keys_.end(), runner_keys.begin(), runner_keys.end());
}

bool TrustVerifier::operator()(const codec::PublicKey& key) const {
  // The own key needs no registry entry; without an identity this test is skipped and only the
  // list can match.
  if (own_key_ && *own_key_ == key) return true;
  return std::ranges::find(keys_, key) != keys_.end();
}

TrustVerifier build_trust_verifier(const Workspace& workspace, TrustPurpose purpose) {
  const identity::PeerRegistry runners = purpose == TrustPurpose::kPipelineVerdicts
                                             ? identity::load_runners(workspace.store_dir)
                                             : identity::PeerRegistry{};
  return TrustVerifier(workspace.own_public_key, identity::load_peers(workspace.store_dir), runners,
                       purpose);
}

}  // namespace varn::work
