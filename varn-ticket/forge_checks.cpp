/*
 * Compares manifests path by path to tell what a version changes, and combines that with the
 * version's signer to decide whether a caller must be told. classify_forge_version takes the list
 * from changed_paths, strips the ticket paths and returns nothing only for a trusted signer with
 * an empty rest. ticket_paths_changed compares two manifests directly, by the same strict entry
 * equality. Nothing here keeps state or alters the engine.
 */
#include "varn-ticket/forge_checks.hpp"

#include <algorithm>
#include <utility>

#include "varn-codec/ids.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-ticket/ids.hpp"

namespace varn::ticket {

namespace {

// Same variant, the same holders in the same order, the same reveal time. The looser equality
// bundles use (a holder-less Restricted matching every Restricted) would let a forge change that
// narrows or widens a path's readers pass as no change.
bool same_manifest_entry(const codec::ManifestEntry& a, const codec::ManifestEntry& b) {
  return a.address == b.address && a.visibility == b.visibility;
}

}  // namespace

// A path is unchanged if at least one parent holds an equal entry. A version without parents has
// none to match, so its whole manifest counts as changed.
std::vector<std::string> changed_paths(const core::Engine& engine, const codec::Oid& version) {
  std::vector<std::string> changed;
  const std::optional<codec::ManifestMap> own = engine.graph_manifest(version);
  if (!own) return changed;
  std::vector<codec::ManifestMap> parents;
  for (const codec::Oid& parent : engine.graph_parents(version)) {
    parents.push_back(engine.graph_manifest_or_empty(parent));
  }
  // Both passes below insert here, and the set merges their results into one path order.
  std::set<std::string, codec::PathLess> found;
  for (const auto& [path, entry] : *own) {
    const bool kept = std::ranges::any_of(parents, [&](const codec::ManifestMap& parent) {
      const auto at = parent.find(path);
      return at != parent.end() && same_manifest_entry(at->second, entry);
    });
    if (!kept) found.insert(path);
  }
  // A removal counts only when every parent had the path: dropping what one side of a merge
  // never had is taking the other side.
  if (!parents.empty()) {
    // Walking the first parent is enough, since a path that every parent had is also in that one.
    for (const auto& [path, entry] : parents.front()) {
      if (own->contains(path)) continue;
      const bool everywhere = std::ranges::all_of(
          parents, [&](const codec::ManifestMap& parent) { return parent.contains(path); });
      if (everywhere) found.insert(path);
    }
  }
  changed.assign(found.begin(), found.end());
  return changed;
}

std::vector<std::string> drop_ticket_paths(std::vector<std::string> paths) {
  std::erase_if(paths, [](const std::string& path) { return tickets_dir(path); });
  return paths;
}

std::optional<ForgeVersionReport> classify_forge_version(const core::Engine& engine,
                                                         const std::set<codec::PublicKey>& trusted,
                                                         const codec::Oid& version) {
  ForgeVersionReport report;
  report.version = version;
  if (!engine.graph_holds(version)) {
    // `outside` stays empty on this return, which here means not examined rather than nothing
    // changed.
    report.signer = SignerClass::kMissing;
    return report;
  }
  const std::optional<codec::PublicKey> author = engine.graph_author_key(version);
  const bool signed_version = engine.graph_signature(version).has_value();
  if (!author || !signed_version) {
    report.signer = SignerClass::kUnsigned;
  } else {
    report.signer = trusted.contains(*author) ? SignerClass::kTrusted : SignerClass::kUntrusted;
  }
  report.outside = drop_ticket_paths(changed_paths(engine, version));
  if (report.signer == SignerClass::kTrusted && report.outside.empty()) return std::nullopt;
  return report;
}

// One-sided: a path found only in `b` is not reported, so a caller who needs those too must also
// ask with the arguments swapped.
std::vector<TicketEntry> ticket_paths_changed(const codec::ManifestMap& a,
                                              const codec::ManifestMap& b) {
  std::vector<TicketEntry> changed;
  for (const auto& [path, entry] : ticket_path_in_dir(a)) {
    if (!tickets_dir(path)) {
      // Paths outside `tickets` can come before the ticket paths, so the walk ends only once
      // past_ticket_paths says so.
      if (past_ticket_paths(path)) break;
      continue;
    }
    const auto there = b.find(path);
    if (there == b.end() || !same_manifest_entry(there->second, entry)) {
      changed.push_back({path, entry.address});
    }
  }
  return changed;
}

std::optional<std::vector<codec::PublicKey>> parse_key_list(std::string_view text) {
  std::vector<codec::PublicKey> keys;
  for (const std::string_view word : codec::split_white_space(text)) {
    auto key = codec::parse_hex_id<codec::PublicKey>(word);
    // One bad word discards the keys already read, so a caller never gets part of a list. Repeated
    // keys are kept.
    if (!key) return std::nullopt;
    keys.push_back(*key);
  }
  return keys;
}

}  // namespace varn::ticket
