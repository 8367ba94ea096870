#include "varn-core/sync/custody_scan.hpp"

#include <cstring>
#include <unordered_map>

#include "varn-codec/manifest.hpp"
#include "varn-core/engine/grant_bundles.hpp"
#include "varn-core/sync/closure.hpp"

namespace varn::core {

namespace {

using codec::Oid;
using Tier = codec::Visibility::Tier;

// Content addresses are uniform digests: their first bytes are as good a hash as any.
struct ScanAddressHash {
  std::size_t operator()(const Oid& id) const {
    std::size_t h = 0;
    std::memcpy(&h, id.data(), sizeof h);
    return h;
  }
};

constexpr std::uint32_t kNoNext = UINT32_MAX;

// The object's own tier must match the entry's: content resealed under another tier since is
// no longer the entry's to deposit. An object that does not read leaves the manifest's word.
bool records_tier(const Engine& engine, const ScanEntry& entry,
                  std::optional<codec::Visibility>* recorded) {
  *recorded = engine.object_visibility_of(entry.address);
  return !*recorded || (*recorded)->tier() == entry.visibility.tier();
}

std::vector<VisibilityRow> tier_rows(const Engine& engine, const VersionScan& scan,
                                     const ScanFilter& wanted, Tier tier) {
  std::vector<VisibilityRow> rows;
  for (const ScanEntry& entry : scan.entries) {
    if (entry.visibility.tier() != tier) continue;
    if (wanted && !wanted(entry)) continue;
    if (!engine.keyring.contains(entry.address)) continue;
    std::optional<codec::Visibility> recorded;
    if (!records_tier(engine, entry, &recorded)) continue;
    rows.push_back({entry.path, static_cast<std::uint8_t>(tier), entry.address});
  }
  return rows;
}

}  // namespace

VersionScan runner_version_scan(const Engine& engine) {
  VersionScan scan;
  // Per address the first entry met, and per entry the next one of the same address: a long
  // history names the same few (path, address) pairs over and over, and most are passed over
  // after one look-up and a path comparison.
  std::unordered_map<Oid, std::uint32_t, ScanAddressHash> first_of;
  std::vector<std::uint32_t> next_of;
  // Newest first, each version is walked against the one walked before it (mostly its child):
  // only what differs between them is read entry by entry.
  codec::ManifestChainWalk walk;
  walk_newest_first(engine, [&](const ChangeNode& node) {
    walk.start(node.manifest);
    while (walk.next()) {
      auto [at, fresh] = first_of.try_emplace(walk.address(), kNoNext);
      std::uint32_t* link = &at->second;
      bool seen = false;
      while (*link != kNoNext) {
        if (scan.entries[*link].path == walk.path()) {
          seen = true;
          break;
        }
        link = &next_of[*link];
      }
      if (seen) continue;
      *link = static_cast<std::uint32_t>(scan.entries.size());
      next_of.push_back(kNoNext);
      scan.entries.push_back({std::string(walk.path()), walk.address(), walk.visibility()});
    }
    return true;
  });
  return scan;
}

std::vector<EmbargoedRow> embargoed_rows(const Engine& engine, const VersionScan& scan,
                                         const ScanFilter& wanted) {
  std::vector<EmbargoedRow> rows;
  for (const ScanEntry& entry : scan.entries) {
    if (!entry.visibility.is_embargoed()) continue;
    if (wanted && !wanted(entry)) continue;
    if (!engine.keyring.contains(entry.address) && !engine.escrow.contains(entry.address)) continue;
    std::optional<codec::Visibility> recorded;
    if (!records_tier(engine, entry, &recorded)) continue;
    rows.push_back({entry.path, entry.address,
                    recorded ? recorded->reveal_at() : entry.visibility.reveal_at()});
  }
  return rows;
}

std::vector<VisibilityRow> gate_visibility_rows(const Engine& engine, const VersionScan& scan,
                                                const ScanFilter& wanted) {
  return tier_rows(engine, scan, wanted, Tier::Internal);
}

std::vector<VisibilityRow> gate_visibility_rows_2(const Engine& engine, const VersionScan& scan,
                                                  const ScanFilter& wanted) {
  return tier_rows(engine, scan, wanted, Tier::Restricted);
}

void sealed_key_grant_check(Engine& engine, const Oid& address, std::string_view recipient_name,
                            const codec::PublicKey& recipient, const codec::PublicKey& grantor,
                            std::uint64_t now) {
  record_grant_row(engine, address, recipient_name, recipient, grantor, now, std::nullopt);
}

}  // namespace varn::core
