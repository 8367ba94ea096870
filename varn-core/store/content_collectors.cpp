/*
 * Picks out the held objects that a keep set lacks, reading both collections and changing neither.
 */
#include "varn-core/store/content_collectors.hpp"

namespace varn::core {

std::vector<UnreachableEntry> unreachable_index_entries(
    const std::map<codec::Oid, StoredSize>& held, const std::set<codec::Oid>& keep) {
  std::vector<UnreachableEntry> out;
  for (const auto& [address, size] : held) {
    if (!keep.contains(address)) out.push_back({address, size.bytes, size.packed});
  }
  return out;
}

}  // namespace varn::core
