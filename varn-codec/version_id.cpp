/*
 * Turns a change into two byte strings: one hashed into its version id, the other signed by its
 * author. The signed bytes start with the id, so the signature covers the hashed fields through it
 * and adds metadata the id leaves out. Signing and verifying share the same builders, so any
 * change to an encoding here affects both. For nodes from elsewhere the id is recomputed before
 * the signature is checked.
 */
#include "varn-codec/version_id.hpp"

#include <algorithm>
#include <map>

#include "varn-codec/crypto.hpp"
#include "varn-codec/utf8.hpp"

namespace varn::codec {

namespace {

// The count in front fixes where the list ends, so ids cannot run into the field that follows.
void write_ids(ByteWriter& w, std::span<const Oid> ids) {
  w.write_u32_len(ids.size());
  for (const auto& id : ids) w.write_fixed(id);
}

}  // namespace

std::vector<Oid> sorted_unique_ids(std::span<const Oid> ids) {
  std::vector<Oid> out(ids.begin(), ids.end());
  std::sort(out.begin(), out.end());
  // std::unique drops only adjacent repeats, hence the sort first: 5, 4, 5 becomes 4, 5, 5 and
  // then 4, 5.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

CodecResult<Oid> compute_version_id(const std::optional<PublicKey>& author_key,
                                    std::string_view message, std::span<const Oid> parents,
                                    const ManifestMap& manifest,
                                    std::span<const Oid> predecessors) {
  ByteWriter w(128 + message.size() + 32 * parents.size() + 64 * manifest.size());
  w.write_raw(as_bytes(kVersionIdDomain));
  w.write_opt_fixed(author_key);
  w.write_text(message);
  // Parents are hashed in the order given, so swapping two of them gives another id. Predecessors
  // below are treated as a set.
  write_ids(w, parents);
  w.write_u32_len(manifest.size());
  for (const auto& [path, entry] : manifest) {
    w.write_path_text(path);
    w.write_fixed(entry.address);
  }
  write_ids(w, sorted_unique_ids(predecessors));
  // The writes above are not checked one by one; a count or length that does not fit shows up
  // here.
  auto bytes = std::move(w).finish();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return crypto::blake3(*bytes);
}

CodecResult<Oid> compute_node_version_id(const ChangeNode& node) {
  return compute_version_id(node.author_key, node.message, node.parents, node.manifest.entries(),
                            node.predecessors);
}

CodecResult<Bytes> change_signing_bytes(const Oid& version_id,
                                        const std::optional<ChangeId>& change_id,
                                        std::span<const Oid> predecessors,
                                        const std::optional<std::uint64_t>& authored_at,
                                        std::span<const RenamePair> path_pairs) {
  ByteWriter w;
  w.write_fixed(version_id);
  if (change_id) w.write_fixed(*change_id);
  for (const auto& id : sorted_unique_ids(predecessors)) w.write_fixed(id);
  // A missing time writes nothing at all, so it differs from a time of 0, which writes the tag and
  // eight bytes.
  if (authored_at) {
    w.write_raw(as_bytes(kTimestampTag));
    w.write_u64(*authored_at);
  }
  if (!path_pairs.empty()) {
    w.write_raw(as_bytes(kPathPairTag));
    // Ordered by from-path; of two pairs with one from-path only the later counts.
    std::map<std::string_view, const RenamePair*, PathLess> by_from;
    for (const auto& pair : path_pairs) {
      // emplace keeps an existing entry, so without the erase the earlier pair would win. {"z",
      // "1"} followed by {"z", "3"} leaves only "3". The keys and pointers borrow from path_pairs.
      by_from.erase(pair.from);
      by_from.emplace(pair.from, &pair);
    }
    for (const auto& [from, pair] : by_from) {
      w.write_path_text(pair->from);
      w.write_path_text(pair->to);
    }
  }
  return std::move(w).finish();
}

CodecResult<void> verify_change_signature(const ChangeNode& node) {
  if (!node.author_key) return {};
  auto bad = std::unexpected(CodecError::bad_change_signature(node.version_id));
  if (!node.signature) return bad;
  if (!crypto::ed25519_public_key_is_valid(*node.author_key)) return bad;
  auto message = change_signing_bytes(node.version_id, node.change_id, node.predecessors,
                                      node.authored_at, node.path_pairs);
  // An encoding failure is also reported as a bad signature, so callers see a single error kind.
  if (!message) return bad;
  if (!crypto::ed25519_verify(*node.author_key, *message, *node.signature)) return bad;
  return {};
}

CodecResult<void> verify_received_change(const ChangeNode& node) {
  // The signature covers the stored id, not the message or manifest themselves. Without this
  // comparison an edited message would still pass.
  auto recomputed = compute_node_version_id(node);
  if (!recomputed || *recomputed != node.version_id)
    return std::unexpected(CodecError::bad_change_signature(node.version_id));
  return verify_change_signature(node);
}

CodecResult<void> sign_change_node(ChangeNode& node, const IdentityKeypair& identity) {
  // The order matters: the key is hashed into the id, and the id goes into the signed bytes. All
  // other fields must be final before this call. An error return leaves the fields set so far in
  // place.
  node.author_key = identity.public_key;
  auto id = compute_node_version_id(node);
  if (!id) return std::unexpected(std::move(id.error()));
  node.version_id = *id;
  auto message = change_signing_bytes(node.version_id, node.change_id, node.predecessors,
                                      node.authored_at, node.path_pairs);
  if (!message) return std::unexpected(std::move(message.error()));
  node.signature = identity.sign(*message);
  return {};
}

}  // namespace varn::codec
