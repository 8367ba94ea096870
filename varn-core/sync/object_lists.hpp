#pragma once
// The lists of content addresses one side offers or asks for: what the versions the other side
// lacks name (held here or not), what this store's own versions name and it lacks, and what it
// lacks of an offer.

#include <span>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/sync/closure.hpp"

namespace varn::core {

// Addresses named by the sendable versions outside the have list's closure, each list ascending:
// those whose object reads back here and those whose object does not.
struct ObjectsBeyondHeads {
  std::vector<codec::Oid> held;
  std::vector<codec::Oid> not_held;
};
ObjectsBeyondHeads objects_beyond_heads(const Engine& engine, std::span<const codec::Oid> have);
std::vector<codec::Oid> held_objects_beyond_heads(const Engine& engine,
                                                  std::span<const codec::Oid> have);

// Addresses the sendable versions name that the store neither indexes nor burned, ascending.
std::vector<codec::Oid> missing_objects(const Engine& engine);
// The offered addresses the store neither indexes nor burned, with missing_objects, ascending: a
// store asked what it wants also asks for what its own versions name and it lacks.
std::vector<codec::Oid> missing_object_set(const Engine& engine,
                                           std::span<const codec::Oid> offered);

// missing_object_set in two steps, for a store shared under a lock: an offer may name millions of
// addresses, most of them unknown here, and only the first step reads the store. It asks the
// store about the whole offer at once (its loose names read once when that costs less than a
// look-up per address); the second builds the answer from what it found.
struct OfferReading {
  std::vector<bool> known;  // per offered address, in order: held or burned
  std::vector<codec::Oid> own_missing;
};
OfferReading read_offer(const Engine& engine, const AscendingIds& offered);
std::vector<codec::Oid> offer_wants(const AscendingIds& offered, const OfferReading& reading);

}  // namespace varn::core
