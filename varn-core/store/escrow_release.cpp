/*
 * Moves due keys in two passes, first collecting their addresses and then extracting them, because
 * removing an entry during the range loop would invalidate the iterator it stands on.
 */
#include "varn-core/store/escrow_release.hpp"

#include <vector>

#include "varn-codec/invariant.hpp"

namespace varn::core {

void release_due_escrow(PlainEscrow& escrow, PlainKeyring& keyring, std::uint64_t now) {
  std::vector<codec::Oid> due;
  for (const auto& [address, entry] : escrow) {
    if (entry.second <= now) due.push_back(address);
  }
  for (const auto& address : due) {
    auto node = escrow.extract(address);
    // The address was collected from this same map just above, so a miss means broken logic, not
    // bad input.
    if (node.empty()) invariant_broken("an escrow entry found due is still held when released");
    keyring.insert_or_assign(address, std::move(node.mapped().first));
  }
}

}  // namespace varn::core
