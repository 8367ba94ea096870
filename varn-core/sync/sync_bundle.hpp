#pragma once
// Sync bundles: the versions the other side lacks, the sealed objects it asked for, and the
// content keys of `internal` content, with the purge records and attestations that travel beside
// them. A content key travels only for an object sealed for every identity ("*") and not under
// embargo, when this position's keyring holds it, and whether or not the object itself travels;
// every other key moves only as a grant.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <unordered_set>
#include <vector>

#include "varn-codec/attestation.hpp"
#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/purge_record.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/sync/batches.hpp"

namespace varn::core {

// Absent: every object the carried versions name may travel. Present: only the listed ones; an
// empty set carries no object, while the keys still travel.
using ObjectFilter = std::optional<std::set<codec::Oid>>;

// One sync bundle: every sendable version outside the have list's closure (within `depth`
// generations of the heads no version supersedes, when not 0) that `excluded` does not name,
// ancestors first; the objects the filter lets through, with those that only versions the other
// side holds name; the keys the key rule lets travel; the attestations of the carried versions and
// those supplied whose subject the other side holds or `excluded` left out; the whole purge set.
codec::CodecResult<codec::Bytes> build_sync_bundle(const Engine& engine,
                                                   std::span<const codec::Oid> have,
                                                   const ObjectFilter& filter, std::uint32_t depth,
                                                   std::span<const codec::Attestation> supplied,
                                                   const std::set<codec::Oid>& excluded);
// The content addresses the sendable versions name, and the graph they were gathered from (its
// heads and its number of versions). A relay keeps one between requests: a long clone asks for
// its objects a batch at a time, and each batch would otherwise search the whole history for the
// versions naming them. Gathered again whenever the graph no longer matches.
struct NamedAddresses {
  std::vector<codec::Oid> heads;
  std::size_t versions = 0;
  bool gathered = false;
  std::unordered_set<codec::Oid> addresses;
};
// A relay's answer to a fetch: the wanted addresses as the filter, nothing supplied or excluded.
codec::CodecResult<codec::Bytes> relay_fetch_bundle(const Engine& engine,
                                                    std::span<const codec::Oid> have,
                                                    std::span<const codec::Oid> wanted,
                                                    std::uint32_t depth,
                                                    NamedAddresses* named = nullptr);
// Everything the other side lacks in one bundle (the `bundle` verb, a relay's negotiation): no
// filter, no depth, nothing supplied or excluded.
codec::CodecResult<codec::Bytes> build_sync_bundle_wrapper(const Engine& engine,
                                                           std::span<const codec::Oid> have);

// A sync bundle in three parts, for an answer written as it is made: its bytes up to the records
// (their count included), the records as the engine holds them, and its bytes after them. The
// records are the engine's own nodes: they stay valid while the engine is neither replaced nor
// loses versions, and reading them needs no lock (nodes already held do not change).
struct SyncBundleParts {
  codec::Bytes head;
  std::vector<const ChangeNode*> records;
  codec::Bytes tail;
};
codec::CodecResult<SyncBundleParts> relay_fetch_bundle_parts(const Engine& engine,
                                                             std::span<const codec::Oid> have,
                                                             std::span<const codec::Oid> wanted,
                                                             std::uint32_t depth,
                                                             NamedAddresses* named = nullptr);
codec::CodecResult<SyncBundleParts> sync_bundle_wrapper_parts(const Engine& engine,
                                                              std::span<const codec::Oid> have);
// Writes the bundle's bytes, exactly those the joined builders above answer, in pieces of about
// `piece` bytes; false when the sink stopped.
bool write_sync_bundle_parts(const SyncBundleParts& parts, std::size_t piece,
                             const std::function<bool(codec::ByteView)>& sink);

// One bundle of the batch's objects that the allowed set lists and that read back here, with the
// keys the key rule lets travel, the given purge records and copies of the given versions.
codec::CodecResult<codec::Bytes> bundle_objects(const Engine& engine, const ObjectBatch& batch,
                                                const std::set<codec::Oid>& allowed,
                                                std::span<const codec::PurgeRecord> purges,
                                                std::span<const ChangeNode* const> versions);

// The encoded size of the version's change record: what a node bundle holds it to.
std::uint64_t change_record_size(const ChangeNode& node);

// Hands each bundle of an upload to the sink in order; false from the sink stops the build.
using BundleSink = std::function<bool(codec::Bytes)>;

// A bundle as built, with what the builder put in it: whoever sends it learns what it carries
// without decoding the bytes again.
struct BuiltBundle {
  codec::Bytes bytes;
  // The versions whose records it carries, in its order.
  std::vector<codec::Oid> versions;
  std::vector<codec::Attestation> attestations;
  std::size_t objects = 0;
  std::size_t keys = 0;
  std::size_t purges = 0;
};
using BuiltBundleSink = std::function<bool(BuiltBundle)>;

// An upload cut into bundles, in the order they are to be sent:
// - node bundles, only when the records of the versions to send pass the byte limit: the older
//   versions, records alone, ancestors first, each bundle closed before its records would pass the
//   limit;
// - the main bundle: the remaining versions, the first batch of the wanted objects (none when
//   nothing is wanted), the keys of every sent version's `internal` objects, the attestations and
//   the purge set;
// - one bundle per further batch of wanted objects, of those some sendable version names.
// A first bundle that carried every record would pass a receiver's body limit long before its
// objects do: a history's records hold whole manifests.
codec::CodecResult<void> build_bundles_for_heads_each(
    const Engine& engine, std::span<const codec::Oid> have, std::span<const codec::Oid> wanted,
    std::uint64_t count_limit, std::uint64_t byte_limit,
    std::span<const codec::Attestation> supplied, const BundleSink& sink);
// The same bundles, each handed over with what it carries.
codec::CodecResult<void> build_described_bundles_for_heads_each(
    const Engine& engine, std::span<const codec::Oid> have, std::span<const codec::Oid> wanted,
    std::uint64_t count_limit, std::uint64_t byte_limit,
    std::span<const codec::Attestation> supplied, const BuiltBundleSink& sink);
// The same, collected.
codec::CodecResult<std::vector<codec::Bytes>> build_bundle_for_heads(
    const Engine& engine, std::span<const codec::Oid> have, std::span<const codec::Oid> wanted,
    std::uint64_t count_limit, std::uint64_t byte_limit,
    std::span<const codec::Attestation> supplied);
codec::CodecResult<std::vector<codec::Bytes>> build_bundle_default(
    const Engine& engine, std::span<const codec::Oid> have, std::span<const codec::Oid> wanted,
    std::uint64_t count_limit, std::uint64_t byte_limit);

}  // namespace varn::core
