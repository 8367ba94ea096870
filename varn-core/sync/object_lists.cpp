#include "varn-core/sync/object_lists.hpp"

#include <algorithm>
#include <iterator>
#include <set>

#include "varn-core/sync/closure.hpp"

namespace varn::core {

using codec::Oid;

ObjectsBeyondHeads objects_beyond_heads(const Engine& engine, std::span<const Oid> have) {
  const HaveClosure closure(engine, have);
  std::set<Oid> seen;
  std::set<Oid> held;
  std::set<Oid> not_held;
  for (const ChangeNode* node : versions_outside(engine, closure.reached())) {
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
  // A long history names the same objects over and over: each distinct address is asked once,
  // and the store about all of them together, so a question costs one look per object rather
  // than one per manifest entry of every version.
  std::set<Oid> named;
  walk_newest_first(engine, [&](const ChangeNode& node) {
    if (!is_sendable(node)) return true;
    for_each_address(node, [&](const Oid& address) { named.insert(address); });
    return true;
  });
  if (named.empty()) return {};
  const std::vector<Oid> ids(named.begin(), named.end());
  engine.check_objects();
  const std::vector<bool> held = engine.objects().holds_each(ids);
  std::vector<Oid> missing;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!held[i] && !engine.burn.contains(ids[i])) missing.push_back(ids[i]);
  }
  return missing;
}

std::vector<Oid> missing_object_set(const Engine& engine, std::span<const Oid> offered) {
  const AscendingIds asked(offered);
  return offer_wants(asked, read_offer(engine, asked));
}

OfferReading read_offer(const Engine& engine, const AscendingIds& offered) {
  OfferReading out;
  if (!offered.ids().empty()) engine.check_objects();
  const std::span<const Oid> ids = offered.ids();
  out.known = engine.objects().holds_each(ids);
  // Burns are looked up from the shorter side, as the closure's ids are.
  if (engine.burn.size() < ids.size()) {
    for (const auto& [target, _] : engine.burn) {
      const auto at = std::ranges::lower_bound(ids, target);
      if (at != ids.end() && *at == target) out.known[at - ids.begin()] = true;
    }
  } else {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (engine.burn.contains(ids[i])) out.known[i] = true;
    }
  }
  out.own_missing = missing_objects(engine);
  return out;
}

std::vector<Oid> offer_wants(const AscendingIds& offered, const OfferReading& reading) {
  std::vector<Oid> lacked;
  lacked.reserve(offered.ids().size());
  for (std::size_t i = 0; i < reading.known.size(); ++i) {
    if (!reading.known[i]) lacked.push_back(offered.ids()[i]);
  }
  if (reading.own_missing.empty()) return lacked;
  std::vector<Oid> wanted;
  wanted.reserve(lacked.size() + reading.own_missing.size());
  std::ranges::set_union(lacked, reading.own_missing, std::back_inserter(wanted));
  return wanted;
}

}  // namespace varn::core
