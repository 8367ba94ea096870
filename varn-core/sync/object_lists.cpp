#include "varn-core/sync/object_lists.hpp"

#include <set>

#include "varn-core/sync/closure.hpp"

namespace varn::core {

using codec::Oid;

namespace {

bool absent_and_unburned(const Engine& engine, const Oid& address) {
  return !engine.object_known(address) && !engine.burn.contains(address);
}

}  // namespace

ObjectsBeyondHeads objects_beyond_heads(const Engine& engine, std::span<const Oid> have) {
  const std::set<Oid> closure = ancestor_closure(engine, have);
  std::set<Oid> seen;
  std::set<Oid> held;
  std::set<Oid> not_held;
  for (const ChangeNode* node : versions_outside(engine, closure)) {
    if (!is_sendable(*node)) continue;
    for_each_address(*node, [&](const Oid& address) {
      if (!seen.insert(address).second) return;
      // Only the ends of the object are read: whether it reads back, not the whole body, and
      // nothing is kept for the rest of the verb.
      if (engine.objects().read_object_fields(address)) {
        held.insert(address);
      } else {
        not_held.insert(address);
      }
    });
  }
  return {std::vector<Oid>(held.begin(), held.end()),
          std::vector<Oid>(not_held.begin(), not_held.end())};
}

std::vector<Oid> held_objects_beyond_heads(const Engine& engine, std::span<const Oid> have) {
  return objects_beyond_heads(engine, have).held;
}

std::vector<Oid> missing_objects(const Engine& engine) {
  std::set<Oid> missing;
  walk_newest_first(engine, [&](const ChangeNode& node) {
    if (!is_sendable(node)) return true;
    for_each_address(node, [&](const Oid& address) {
      if (absent_and_unburned(engine, address)) missing.insert(address);
    });
    return true;
  });
  return std::vector<Oid>(missing.begin(), missing.end());
}

std::vector<Oid> missing_object_set(const Engine& engine, std::span<const Oid> offered) {
  std::set<Oid> wanted;
  for (const Oid& address : offered) {
    if (absent_and_unburned(engine, address)) wanted.insert(address);
  }
  for (const Oid& address : missing_objects(engine)) wanted.insert(address);
  return std::vector<Oid>(wanted.begin(), wanted.end());
}

}  // namespace varn::core
