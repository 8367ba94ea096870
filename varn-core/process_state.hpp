#pragma once
// The two process-wide values that cross from the dispatcher to the engine and back. Both are
// written and read on the main thread only.

#include <cstdint>

namespace varn::core {

// Which parts of the repository the dispatched verb declared: bit 0 the change graph, bit 1 the
// object store. Both until a row is dispatched, so a verb run outside the table opens fully.
inline constexpr std::uint8_t kNeedGraph = 1;
inline constexpr std::uint8_t kNeedObjects = 2;

std::uint8_t current_repo_need();
void set_current_repo_need(std::uint8_t bits);

// Parents that the loaded position's changes name but the store does not hold; 0 when the
// position is not shallow. The repository loader and shallow fetches set it; the dispatcher
// reads it once, after the verb.
std::uint64_t shallow_missing_parents();
void set_shallow_missing_parents(std::uint64_t count);

}  // namespace varn::core
