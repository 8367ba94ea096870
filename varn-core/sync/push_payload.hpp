#pragma once
// What a push sends, beside the shared bundle builders: a forge's upload as a sequence of bounded
// bundles (another identity's change travelling with its own objects), the final bundle of the
// versions left over, the late attestations over versions the host already holds, and the two
// questions that decide whether a push has anything to send at all.

#include <cstdint>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "varn-codec/attestation.hpp"
#include "varn-codec/codec_error.hpp"
#include "varn-codec/fixed_bytes.hpp"
#include "varn-codec/ids.hpp"
#include "varn-core/engine/engine.hpp"

namespace varn::core {

// Where a push goes, which decides the keys it carries. A relay reads `internal` content, so the
// key of every object sealed for everyone travels to it; a forge reads published content only, so
// only the keys of objects sealed to the anonymous world travel to it, and it reads the rest of
// what it holds through grants alone.
enum class PushDestination : std::uint8_t { kRelay, kForge };

// Whether the key of the object at `address` may travel to the destination along with the rule
// every bundle already follows (sealed for everyone, not under embargo).
bool key_may_travel(const Engine& engine, const codec::Oid& address, PushDestination destination);

// The bundle with the keys the destination may not have left out; the same bytes when it carries
// none of those. A relay keeps every key.
codec::CodecResult<codec::Bytes> keys_for_destination(const Engine& engine, codec::Bytes bundle,
                                                      PushDestination destination);

struct PushPayload {
  // Encoded sync bundles, in upload order.
  std::vector<codec::Bytes> bundles;
  // Per bundle: 1 when further object bundles of the same change follow it, else 0.
  std::vector<std::uint64_t> continued;
  // The versions some bundle already carries: the final nodes bundle leaves them out.
  std::set<codec::Oid> carried;
};

// The upload of a push (have list, the addresses held here and the wanted ones, per-bundle limits,
// the pusher's key), in this order of bundles:
// - the wanted objects not tied to another identity's change, batched;
// - walking the versions to send ancestors first: each change authored by another identity whose
//   wanted objects travel with it, one copy of the change per batch of them, the versions before
//   it flushed ahead in a node bundle so the order holds across bundles; the other versions
//   gather into node bundles closed before their records would pass the byte limit.
// Versions still gathering at the end go in no bundle here: build_nodes_bundle carries them. The
// purge set rides in the first bundle only. A wanted address the held list does not name is not
// sent.
codec::CodecResult<PushPayload> build_push_payload(
    const Engine& engine, std::span<const codec::Oid> have, std::span<const codec::Oid> present,
    std::span<const codec::Oid> wanted, std::uint64_t count_limit, std::uint64_t byte_limit,
    const codec::PublicKey& pusher, PushDestination destination = PushDestination::kRelay);

// The last bundle of a push: every version to send that `excluded` does not name, the keys of
// their `internal` objects the destination may read, the supplied attestations and the whole
// purge set; no object.
codec::CodecResult<codec::Bytes> build_nodes_bundle(
    const Engine& engine, std::span<const codec::Oid> have,
    std::span<const codec::Attestation> supplied, const std::set<codec::Oid>& excluded,
    PushDestination destination = PushDestination::kRelay);

// The late attestations: those over versions the have list's closure holds whose delivery digest
// for the destination the ledger's digests lack, in the attestation map's order.
std::vector<codec::Attestation> attestations_to_carry(const Engine& engine,
                                                      std::span<const codec::Oid> have,
                                                      const std::set<codec::Oid>& ledger_digests,
                                                      std::string_view destination);

// Some version names an author key and carries no signature (the working version).
bool has_unsigned_version(const Engine& engine);
// Some sendable version names an object that reads back from the store.
bool has_pushable_content(const Engine& engine);

}  // namespace varn::core
