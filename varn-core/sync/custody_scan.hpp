#pragma once
// The custody scan that key deposits read: every manifest entry (path, content address,
// visibility) of every version the heads reach, each pair once, and the rows deposits take from
// it, each kept only when this repository holds the entry's key and the sealed object still
// records the entry's tier. Also the audit row a deposited grant leaves.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-core/engine/engine.hpp"

namespace varn::core {

struct ScanEntry {
  std::string path;
  codec::Oid address;
  codec::Visibility visibility;
  bool operator==(const ScanEntry&) const = default;
};

// In the order the walk first met each pair: the heads in list order, each version's manifest in
// path order, then its parents.
struct VersionScan {
  std::vector<ScanEntry> entries;
};

// Walks from the heads through their parents. Stops the program when the verb's RepoNeed
// withheld the graph.
VersionScan runner_version_scan(const Engine& engine);

// An embargoed entry whose key this repository holds (keyring or escrow: an author's own
// embargoed key waits in escrow), with the reveal time its object records (the entry's own when
// the object does not read).
struct EmbargoedRow {
  std::string path;
  codec::Oid address;
  std::uint64_t reveal_at = 0;
  bool operator==(const EmbargoedRow&) const = default;
};

// An entry of one tier whose key the keyring holds; `class_byte` is the tier's code.
struct VisibilityRow {
  std::string path;
  std::uint8_t class_byte = 0;
  codec::Oid address;
  bool operator==(const VisibilityRow&) const = default;
};

// Which entries a caller still wants looked at: entries it already dealt with are passed over
// before any key or object is looked up. Absent: every entry.
using ScanFilter = std::function<bool(const ScanEntry&)>;

// Each of these keeps the entries of its tier whose key is held and whose object records the same
// tier, or does not read (the manifest's word then stands), in the scan's order.
std::vector<EmbargoedRow> embargoed_rows(const Engine& engine, const VersionScan& scan,
                                         const ScanFilter& wanted = {});
// The internal entries.
std::vector<VisibilityRow> gate_visibility_rows(const Engine& engine, const VersionScan& scan,
                                                const ScanFilter& wanted = {});
// The restricted entries.
std::vector<VisibilityRow> gate_visibility_rows_2(const Engine& engine, const VersionScan& scan,
                                                  const ScanFilter& wanted = {});

// Files the audit row of a sealed grant delivered to the recipient, granted by `grantor` at
// `now`, without an expiry; an identical row already there stays as it is.
void sealed_key_grant_check(Engine& engine, const codec::Oid& address,
                            std::string_view recipient_name, const codec::PublicKey& recipient,
                            const codec::PublicKey& grantor, std::uint64_t now);

}  // namespace varn::core
