#pragma once
// Signed histories for the relay store's tests: changes that each record one fresh Internal
// object, and the sync bundles that carry them. No library code includes this.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/bundle.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-codec/version_id.hpp"

namespace varn::net::testing {

struct SignedChange {
  codec::ChangeNode node;
  codec::Oid address;
  codec::SealedObject object;
  codec::crypto::ContentKey key;

  const codec::Oid& id() const { return node.version_id; }
};

// A change by the author recording `path` with fresh content; a failure to seal or sign leaves
// the node unsigned, which every stow refuses.
inline SignedChange signed_change(const codec::IdentityKeypair& author, std::string_view message,
                                  std::vector<codec::Oid> parents,
                                  std::string_view path = "a.txt") {
  auto sealed = codec::seal_object(codec::as_bytes(std::string(message) + " content\n"),
                                   codec::Visibility::internal());
  SignedChange change{{}, sealed->address, sealed->object, sealed->key};
  change.node.parents = std::move(parents);
  change.node.message = std::string(message);
  change.node.manifest = codec::manifest_from_entries(
      {{std::string(path), codec::ManifestEntry{sealed->address, codec::Visibility::internal()}}});
  change.node.authored_at = 100;
  (void)codec::sign_change_node(change.node, author);
  return change;
}

// The sync bundle of the changes, in order, with their objects and keys.
inline codec::Bundle sync_bundle(std::span<const SignedChange> changes) {
  codec::Bundle bundle{codec::SyncBundle{}, {}};
  for (const SignedChange& change : changes) {
    bundle.body.objects.emplace(change.address, change.object);
    bundle.body.keys.emplace(change.address, change.key);
    bundle.body.changes.push_back(change.node);
  }
  return bundle;
}

inline codec::Bytes encoded(const codec::Bundle& bundle) {
  return codec::encode_bundle(bundle).value_or(codec::Bytes{});
}

inline codec::Bytes sync_bundle_bytes(std::span<const SignedChange> changes) {
  return encoded(sync_bundle(changes));
}

}  // namespace varn::net::testing
