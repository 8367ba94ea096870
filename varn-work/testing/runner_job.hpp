#pragma once
// Test helper: a version as a forge hands it to a runner for a job. Files are sealed, recorded in
// one node signed by the owner, carried in a sync bundle without their keys, and each key can be
// deposited for a runner the way a push deposits it: a sealed-key grant signed by the owner.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "varn-codec/bundle.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-codec/signed_envelope.hpp"
#include "varn-codec/version_id.hpp"
#include "varn-identity/envelopes.hpp"
#include "varn-net/runner_client.hpp"

namespace varn::work::testing {

struct RunnerJobVersion {
  codec::IdentityKeypair owner = codec::IdentityKeypair::generate();
  codec::ChangeNode node;
  codec::Bundle bundle;
  std::map<std::string, std::pair<codec::Oid, codec::crypto::ContentKey>> sealed;  // by path

  // Seals each file at its visibility and signs the node over them.
  explicit RunnerJobVersion(
      const std::map<std::string, std::pair<std::string, codec::Visibility>>& files,
      std::string message = "judge me") {
    codec::ManifestMap manifest;
    for (const auto& [path, file] : files) {
      auto result = codec::seal_object(codec::as_bytes(file.first), file.second);
      EXPECT_TRUE(result.has_value());
      manifest[path] = codec::ManifestEntry{result->address, file.second};
      bundle.body.objects.emplace(result->address, result->object);
      sealed.emplace(path, std::pair{result->address, result->key});
    }
    node.message = std::move(message);
    node.manifest = codec::Manifest(std::move(manifest));
    EXPECT_TRUE(codec::sign_change_node(node, owner).has_value());
    bundle.fields = codec::SyncBundle{};
    bundle.body.changes.push_back(node);
  }

  codec::Bytes bundle_bytes() const { return *codec::encode_bundle(bundle); }

  // The owner's deposit of one path's key for the recipient, signed by `signer`.
  codec::Bytes deposit(const std::string& path, const codec::PublicKey& recipient,
                       const codec::crypto::ContentKey* key = nullptr) const {
    const auto& [address, own_key] = sealed.at(path);
    const codec::crypto::ContentKey& wrapped = key != nullptr ? *key : own_key;
    auto x25519 = identity::peer_x25519_public(recipient);
    auto envelope = identity::seal_key_for(wrapped.span(), *x25519);
    codec::Bundle grant;
    grant.fields = codec::SealedKeyGrant{.grantee_key = recipient,
                                         .envelope = *envelope,
                                         .content_address = address,
                                         .granted_at = 0,
                                         .expires_at = std::nullopt};
    return codec::sign_envelope(owner, *codec::encode_bundle(grant));
  }

  net::FetchedJob fetched(std::vector<codec::Bytes> deposits = {}) const {
    return {.bundle = bundle_bytes(), .grants = std::move(deposits)};
  }
};

}  // namespace varn::work::testing
