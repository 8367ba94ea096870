/*
 * Holds two unsynchronised globals behind getters and setters; setting replaces the whole value,
 * so adding a need bit means reading the current bits first.
 */
#include "varn-core/process_state.hpp"

namespace varn::core {

namespace {
std::uint8_t g_repo_need = kNeedGraph | kNeedObjects;
std::uint64_t g_shallow_missing_parents = 0;
}  // namespace

std::uint8_t current_repo_need() {
  return g_repo_need;
}
void set_current_repo_need(std::uint8_t bits) {
  g_repo_need = bits;
}

std::uint64_t shallow_missing_parents() {
  return g_shallow_missing_parents;
}
void set_shallow_missing_parents(std::uint64_t count) {
  g_shallow_missing_parents = count;
}

}  // namespace varn::core
