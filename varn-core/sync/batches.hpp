#pragma once
// Object batches: the wanted objects of an upload cut into groups that each travel in one bundle,
// bounded by a count and by the bytes of their stored sealed forms.

#include <cstdint>
#include <set>
#include <span>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-core/engine/engine.hpp"

namespace varn::core {

// What an upload sends per bundle: 32 objects, 8 MiB of stored sealed bytes.
inline constexpr std::uint64_t kBatchObjectCount = 32;
inline constexpr std::uint64_t kBatchByteLimit = 8 * 1024 * 1024;

using ObjectBatch = std::set<codec::Oid>;

// The stored size of the object, or 0 when it does not read back here.
std::uint64_t stored_object_size(const Engine& engine, const codec::Oid& address);

// The addresses in list order, a batch closed before it would pass either limit. An object larger
// than the byte limit travels alone; one that does not read back adds no bytes and still counts
// toward the count.
std::vector<ObjectBatch> batch_objects(const Engine& engine, std::span<const codec::Oid> addresses,
                                       std::uint64_t count_limit, std::uint64_t byte_limit);

}  // namespace varn::core
