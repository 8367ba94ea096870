#pragma once
// Version ids and change signatures. A version id is BLAKE3 over an unambiguous encoding of the
// author key, message, parents, manifest paths and addresses, and predecessors; the author signs
// the version id together with the rest of the node's metadata.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "varn-codec/change_node.hpp"
#include "varn-codec/codec_error.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-codec/wire.hpp"

namespace varn::codec {

// Domain-separation texts. Constants of the format: changing one changes every version id or
// invalidates every signature made before.
inline constexpr std::string_view kVersionIdDomain = "varn.version-id.v1";
inline constexpr std::string_view kTimestampTag = "varn.authored";
inline constexpr std::string_view kPathPairTag = "varn.path";
static_assert(kTimestampTag.size() == 13 && kPathPairTag.size() == 9);

// Fails only when a count or length does not fit 32 bits. Visibility, change id, authored time
// and path pairs are not hashed.
CodecResult<Oid> compute_version_id(const std::optional<PublicKey>& author_key,
                                    std::string_view message, std::span<const Oid> parents,
                                    const ManifestMap& manifest, std::span<const Oid> predecessors);
CodecResult<Oid> compute_node_version_id(const ChangeNode& node);

// Ascending unsigned byte order, repeats removed.
std::vector<Oid> sorted_unique_ids(std::span<const Oid> ids);

// The message an author signs.
CodecResult<Bytes> change_signing_bytes(const Oid& version_id,
                                        const std::optional<ChangeId>& change_id,
                                        std::span<const Oid> predecessors,
                                        const std::optional<std::uint64_t>& authored_at,
                                        std::span<const RenamePair> path_pairs);

// A node without an author key passes (nothing to check); otherwise the signature must verify
// over the node's own fields. Every failure is BadChangeSignature with the node's version id.
// The stored version id is used as it stands.
CodecResult<void> verify_change_signature(const ChangeNode& node);

// For nodes that arrive from another party: the version id is recomputed and must equal the one
// the node carries, then the signature is checked. A node without an author key (including one
// read from a format before signatures) still passes here; callers that require a signature check
// author_key and from_unsigned_format themselves.
CodecResult<void> verify_received_change(const ChangeNode& node);

// Sets the node's author key, computes its version id and signs it with the identity.
CodecResult<void> sign_change_node(ChangeNode& node, const IdentityKeypair& identity);

}  // namespace varn::codec
