#include "varn-core/sync/sync_bundle.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <variant>

#include "varn-codec/attestation.hpp"
#include "varn-codec/bundle.hpp"
#include "varn-codec/change_record.hpp"
#include "varn-codec/invariant.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/graph/change_graph.hpp"
#include "varn-core/sync/closure.hpp"

namespace varn::core {

using codec::Bytes;
using codec::CodecResult;
using codec::Oid;

namespace {

// The versions one bundle build may select from: the closure of the have list and, ancestors
// first, the sendable versions outside it (within the depth horizon when there is one).
struct SyncSelection {
  explicit SyncSelection(const Engine& engine, std::span<const Oid> have) : closure(engine, have) {}
  HaveClosure closure;
  std::vector<const ChangeNode*> selected;
  std::set<Oid> selected_ids;
};

// The heads no version supersedes (a working version replaced by its parents that are not
// superseded) and `depth` - 1 generations of their parents.
std::set<Oid> depth_horizon(const Engine& engine, std::uint32_t depth) {
  std::set<Oid> superseded;
  walk_newest_first(engine, [&](const ChangeNode& node) {
    superseded.insert(node.predecessors.begin(), node.predecessors.end());
    return true;
  });
  std::vector<Oid> frontier;
  for (const Oid& head : engine.graph_heads()) {
    const ChangeNode* node = engine.graph_node(head);
    if (node == nullptr || superseded.contains(head)) continue;
    if (!is_sendable(*node)) {
      for (const Oid& parent : node->parents) {
        if (!superseded.contains(parent)) frontier.push_back(parent);
      }
    } else {
      frontier.push_back(head);
    }
  }
  std::set<Oid> kept;
  for (std::uint32_t generation = 0; generation < depth && !frontier.empty(); ++generation) {
    std::vector<Oid> next;
    for (const Oid& id : frontier) {
      if (!kept.insert(id).second) continue;
      if (const ChangeNode* node = engine.graph_node(id)) {
        next.insert(next.end(), node->parents.begin(), node->parents.end());
      }
    }
    frontier = std::move(next);
  }
  return kept;
}

SyncSelection select_versions(const Engine& engine, std::span<const Oid> have,
                              std::uint32_t depth) {
  std::optional<std::set<Oid>> kept;
  if (depth != 0) kept = depth_horizon(engine, depth);
  SyncSelection out(engine, have);
  for (const ChangeNode* node : versions_outside(engine, out.closure.reached())) {
    if (!is_sendable(*node)) continue;
    if (kept && !kept->contains(node->version_id)) continue;
    out.selected.push_back(node);
    out.selected_ids.insert(node->version_id);
  }
  return out;
}

// The key rule for one entry; answers whether the entry is accounted for: its object travels and
// the receiver can use it, or it cannot be read here and nobody should look for it again.
bool carry_entry(const Engine& engine, const Oid& address, bool included, BundleObjectSet& set) {
  if (bundle_object_entry(engine, address, included, set)) return true;
  return set.classes.at(address).cls == BundleObjectSet::Class::kUnreadable;
}

CodecResult<Bytes> encode_sync(std::vector<codec::PurgeRecord> purges, codec::BundleBody body) {
  codec::Bundle bundle;
  bundle.fields = codec::SyncBundle{std::move(purges)};
  bundle.body = std::move(body);
  return codec::encode_bundle(bundle);
}

// The bytes encode_sync writes for the body with these versions as its records, in three parts:
// everything up to the records (their count included), the records as held nodes, and the
// attestations. Each record is written from the held node itself: a copy would copy a manifest map
// the node may hold decoded, and a whole history's answer would hold every manifest twice.
CodecResult<SyncBundleParts> encode_sync_parts(std::vector<codec::PurgeRecord> purges,
                                               codec::BundleBody body,
                                               std::vector<const ChangeNode*> records,
                                               std::span<const codec::Attestation> attestations) {
  body.changes.clear();
  body.attestations.clear();
  auto head = encode_sync(std::move(purges), std::move(body));
  if (!head) return std::unexpected(std::move(head.error()));
  // The body ends with its two sections left empty: their counts, four bytes each, are written
  // again with the sections themselves.
  constexpr std::size_t kEmptyCounts = 8;
  if (head->size() < kEmptyCounts ||
      !std::all_of(head->end() - kEmptyCounts, head->end(), [](auto b) { return b == 0; })) {
    invariant_broken("a sync bundle's body ends with its records and attestations");
  }
  SyncBundleParts parts;
  codec::ByteWriter out;
  out.write_raw(codec::ByteView(*head).first(head->size() - kEmptyCounts));
  *head = Bytes{};
  out.write_u32_len(records.size());
  auto head_bytes = std::move(out).finish();
  if (!head_bytes) return std::unexpected(std::move(head_bytes.error()));
  codec::ByteWriter tail;
  tail.write_u32_len(attestations.size());
  for (const codec::Attestation& attestation : attestations) {
    codec::write_attestation(tail, attestation);
  }
  auto tail_bytes = std::move(tail).finish();
  if (!tail_bytes) return std::unexpected(std::move(tail_bytes.error()));
  parts.head = std::move(*head_bytes);
  parts.tail = std::move(*tail_bytes);
  parts.records = std::move(records);
  return parts;
}

// The version's change record, written from the held node when its stored manifest bytes go
// across as they are: a copy would re-encode a whole manifest per record. Stored bytes that
// cannot go across as they are get decoded on a copy, so the decoded map does not stay with the
// held node.
void write_record(codec::ByteWriter& out, const ChangeNode& node) {
  if (std::holds_alternative<codec::ManifestUnavailable>(node.manifest.raw_bytes())) {
    codec::write_change_record(out, clone_change_node(node));
  } else {
    codec::write_change_record(out, node);
  }
}

CodecResult<Bytes> join_parts(CodecResult<SyncBundleParts> parts) {
  if (!parts) return std::unexpected(std::move(parts.error()));
  codec::ByteWriter out;
  out.write_raw(parts->head);
  parts->head = Bytes{};
  for (const ChangeNode* node : parts->records) write_record(out, *node);
  out.write_raw(parts->tail);
  return std::move(out).finish();
}

CodecResult<Bytes> encode_sync_records(std::vector<codec::PurgeRecord> purges,
                                       codec::BundleBody body,
                                       std::span<const ChangeNode* const> records,
                                       std::span<const codec::Attestation> attestations) {
  return join_parts(encode_sync_parts(std::move(purges), std::move(body),
                                      {records.begin(), records.end()}, attestations));
}

std::vector<codec::PurgeRecord> purge_list(const Engine& engine) {
  return std::vector<codec::PurgeRecord>(engine.purges.begin(), engine.purges.end());
}

// Brings the gathered addresses up to the graph when its heads or its number of versions moved.
// Versions only join below a held one (filling an absent parent, which leaves the heads alone)
// or as new heads, and only leave as heads, so the pair tells whether anything moved.
const std::unordered_set<Oid>& named_addresses(const Engine& engine, NamedAddresses& named) {
  std::vector<Oid> heads = engine.graph_heads();
  std::size_t versions = 0;
  engine.graph_for_each_version(
      [&](const Oid&, const std::optional<codec::ChangeId>&, std::span<const Oid>) { ++versions; });
  if (named.gathered && named.heads == heads && named.versions == versions) return named.addresses;
  named.addresses.clear();
  walk_newest_first(engine, [&](const ChangeNode& node) {
    if (is_sendable(node)) {
      for_each_address(node, [&](const Oid& address) { named.addresses.insert(address); });
    }
    return true;
  });
  named.heads = std::move(heads);
  named.versions = versions;
  named.gathered = true;
  return named.addresses;
}

// What a selection's bundle carries, gathered before a byte of it is written: the parts to write
// and, beside them, what they hold, so neither the push nor the relay decodes its own bundle.
struct SelectedBundle {
  SyncBundleParts parts;
  BuiltBundle built;  // every field but the bytes
  std::unordered_set<Oid> looked_at;
};

CodecResult<SelectedBundle> gather_selected(const Engine& engine, const SyncSelection& selection,
                                            const ObjectFilter& filter,
                                            std::span<const codec::Attestation> supplied,
                                            const std::set<Oid>& excluded, NamedAddresses* named) {
  BundleObjectSet set;
  std::set<Oid> covered;
  // Version after version of a long history names the same addresses: an entry's answer depends
  // on its address alone, so each is looked at once.
  std::unordered_set<Oid> looked_at;
  for (const ChangeNode* node : selection.selected) {
    for_each_address(*node, [&](const Oid& address) {
      if (!looked_at.insert(address).second) return;
      const bool included = !filter || filter->contains(address);
      const bool done = carry_entry(engine, address, included, set);
      if (filter && included && done) covered.insert(address);
    });
  }
  // Wanted objects that only versions the other side holds (or versions beyond the depth) name
  // travel without those versions.
  if (filter && covered.size() < filter->size() && named != nullptr) {
    const std::unordered_set<Oid>& held_named = named_addresses(engine, *named);
    for (const Oid& address : *filter) {
      if (covered.contains(address) || !held_named.contains(address)) continue;
      if (carry_entry(engine, address, true, set)) covered.insert(address);
    }
  } else if (filter && covered.size() < filter->size()) {
    walk_newest_first(engine, [&](const ChangeNode& node) {
      if (selection.selected_ids.contains(node.version_id) || !is_sendable(node)) return true;
      for_each_address(node, [&](const Oid& address) {
        if (!filter->contains(address) || covered.contains(address)) return;
        if (carry_entry(engine, address, true, set)) covered.insert(address);
      });
      return covered.size() < filter->size();
    });
  }

  codec::BundleBody body;
  SelectedBundle out;
  BuiltBundle& built = out.built;
  std::set<Oid> carried;
  std::vector<const ChangeNode*> records;
  for (const ChangeNode* node : selection.selected) {
    if (excluded.contains(node->version_id)) continue;
    records.push_back(node);
    carried.insert(node->version_id);
    built.versions.push_back(node->version_id);
  }
  built.attestations = attestations_for_bundle(engine, carried);
  for (const codec::Attestation& attestation : supplied) {
    const bool held_there = selection.closure.contains(attestation.subject);
    const bool left_out = selection.selected_ids.contains(attestation.subject) &&
                          excluded.contains(attestation.subject);
    if (held_there || left_out) built.attestations.push_back(attestation);
  }
  built.objects = set.objects.size();
  built.keys = set.keys.size();
  body.objects = std::move(set.objects);
  body.keys = std::move(set.keys);
  std::vector<codec::PurgeRecord> purges = purge_list(engine);
  built.purges = purges.size();
  auto parts =
      encode_sync_parts(std::move(purges), std::move(body), std::move(records), built.attestations);
  if (!parts) return std::unexpected(std::move(parts.error()));
  out.parts = std::move(*parts);
  out.looked_at = std::move(looked_at);
  return out;
}

CodecResult<BuiltBundle> build_selected_described(
    const Engine& engine, const SyncSelection& selection, const ObjectFilter& filter,
    std::span<const codec::Attestation> supplied, const std::set<Oid>& excluded,
    NamedAddresses* named = nullptr, std::unordered_set<Oid>* looked_out = nullptr) {
  auto gathered = gather_selected(engine, selection, filter, supplied, excluded, named);
  if (!gathered) return std::unexpected(std::move(gathered.error()));
  auto bytes = join_parts(std::move(gathered->parts));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  gathered->built.bytes = std::move(*bytes);
  if (looked_out != nullptr) *looked_out = std::move(gathered->looked_at);
  return std::move(gathered->built);
}

CodecResult<SyncBundleParts> build_selected_parts(const Engine& engine,
                                                  const SyncSelection& selection,
                                                  const ObjectFilter& filter,
                                                  std::span<const codec::Attestation> supplied,
                                                  const std::set<Oid>& excluded,
                                                  NamedAddresses* named = nullptr) {
  auto gathered = gather_selected(engine, selection, filter, supplied, excluded, named);
  if (!gathered) return std::unexpected(std::move(gathered.error()));
  return std::move(gathered->parts);
}

CodecResult<Bytes> build_selected(const Engine& engine, const SyncSelection& selection,
                                  const ObjectFilter& filter,
                                  std::span<const codec::Attestation> supplied,
                                  const std::set<Oid>& excluded, NamedAddresses* named = nullptr) {
  return join_parts(build_selected_parts(engine, selection, filter, supplied, excluded, named));
}

// The wanted addresses some sendable version names: those the selected versions name (already
// gathered by the build, so a first push does not walk its whole history again), then the rest
// searched from the newest versions and stopped once every one was found.
std::set<Oid> referenced_addresses(const Engine& engine, std::span<const Oid> wanted,
                                   const std::unordered_set<Oid>& selected_named) {
  std::set<Oid> sought;
  std::set<Oid> found;
  for (const Oid& address : wanted) {
    if (selected_named.contains(address)) {
      found.insert(address);
    } else {
      sought.insert(address);
    }
  }
  if (sought.empty()) return found;
  const std::size_t enough = found.size() + sought.size();
  walk_newest_first(engine, [&](const ChangeNode& node) {
    if (!is_sendable(node)) return true;
    for_each_address(node, [&](const Oid& address) {
      if (sought.contains(address)) found.insert(address);
    });
    return found.size() < enough;
  });
  return found;
}

CodecResult<BuiltBundle> node_bundle(std::span<const ChangeNode* const> versions) {
  BuiltBundle built;
  for (const ChangeNode* node : versions) built.versions.push_back(node->version_id);
  auto bytes = encode_sync_records({}, {}, versions, {});
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  built.bytes = std::move(*bytes);
  return built;
}

// The objects of one batch that the allowed set lists and that read back here, with their keys.
codec::BundleBody batch_objects(const Engine& engine, const ObjectBatch& batch,
                                const std::set<Oid>& allowed) {
  BundleObjectSet set;
  for (const Oid& address : batch) {
    if (allowed.contains(address)) bundle_object_entry(engine, address, true, set);
  }
  codec::BundleBody body;
  body.objects = std::move(set.objects);
  body.keys = std::move(set.keys);
  return body;
}

CodecResult<BuiltBundle> objects_bundle(const Engine& engine, const ObjectBatch& batch,
                                        const std::set<Oid>& allowed) {
  codec::BundleBody body = batch_objects(engine, batch, allowed);
  BuiltBundle built;
  built.objects = body.objects.size();
  built.keys = body.keys.size();
  auto bytes = encode_sync({}, std::move(body));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  built.bytes = std::move(*bytes);
  return built;
}

// Sends the older versions ahead in node bundles when all the records together pass the limit,
// each bundle flushed before its records would pass it; the last versions pending stay for the
// main bundle. Answers the ids sent, or none when the sink stopped the build.
CodecResult<std::optional<std::set<Oid>>> send_node_bundles(const SyncSelection& selection,
                                                            std::uint64_t byte_limit,
                                                            const BuiltBundleSink& sink) {
  std::set<Oid> carried;
  if (selection.selected.size() < 2) return carried;
  std::vector<std::uint64_t> sizes;
  sizes.reserve(selection.selected.size());
  std::uint64_t total = 0;
  for (const ChangeNode* node : selection.selected) {
    sizes.push_back(change_record_size(*node));
    total += sizes.back();
  }
  if (total <= byte_limit) return carried;

  std::vector<const ChangeNode*> pending;
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < selection.selected.size(); ++i) {
    if (!pending.empty() && sizes[i] > byte_limit - running) {
      auto bytes = node_bundle(pending);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      if (!sink(std::move(*bytes))) return std::nullopt;
      for (const ChangeNode* node : pending) carried.insert(node->version_id);
      pending.clear();
      running = 0;
    }
    pending.push_back(selection.selected[i]);
    // An oversized record alone sets the sum past the limit, so the next one flushes it.
    running = sizes[i] > byte_limit - running ? byte_limit : running + sizes[i];
  }
  return carried;
}

}  // namespace

// Measured as write_record writes it, so a manifest that must be decoded is decoded on a
// copy and does not stay with the engine's node for the rest of the verb.
std::uint64_t change_record_size(const ChangeNode& node) {
  codec::ByteWriter out;
  write_record(out, node);
  return out.size();
}

CodecResult<Bytes> build_sync_bundle(const Engine& engine, std::span<const Oid> have,
                                     const ObjectFilter& filter, std::uint32_t depth,
                                     std::span<const codec::Attestation> supplied,
                                     const std::set<Oid>& excluded) {
  return build_selected(engine, select_versions(engine, have, depth), filter, supplied, excluded);
}

CodecResult<Bytes> relay_fetch_bundle(const Engine& engine, std::span<const Oid> have,
                                      std::span<const Oid> wanted, std::uint32_t depth,
                                      NamedAddresses* named) {
  return build_selected(engine, select_versions(engine, have, depth),
                        std::set<Oid>(wanted.begin(), wanted.end()), {}, {}, named);
}

CodecResult<Bytes> build_sync_bundle_wrapper(const Engine& engine, std::span<const Oid> have) {
  return build_sync_bundle(engine, have, std::nullopt, 0, {}, {});
}

CodecResult<SyncBundleParts> relay_fetch_bundle_parts(const Engine& engine,
                                                      std::span<const Oid> have,
                                                      std::span<const Oid> wanted,
                                                      std::uint32_t depth, NamedAddresses* named) {
  return build_selected_parts(engine, select_versions(engine, have, depth),
                              std::set<Oid>(wanted.begin(), wanted.end()), {}, {}, named);
}

CodecResult<SyncBundleParts> sync_bundle_wrapper_parts(const Engine& engine,
                                                       std::span<const Oid> have) {
  return build_selected_parts(engine, select_versions(engine, have, 0), std::nullopt, {}, {});
}

bool write_sync_bundle_parts(const SyncBundleParts& parts, std::size_t piece,
                             const std::function<bool(codec::ByteView)>& sink) {
  if (!sink(parts.head)) return false;
  codec::ByteWriter out;
  for (const ChangeNode* node : parts.records) {
    write_record(out, *node);
    // A record that cannot be written ends the answer short of its end, which no reader takes.
    if (!out.ok()) return false;
    if (out.size() >= piece) {
      if (!sink(out.buffer())) return false;
      out.buffer().clear();
    }
  }
  if (!out.buffer().empty() && !sink(out.buffer())) return false;
  return sink(parts.tail);
}

CodecResult<Bytes> bundle_objects(const Engine& engine, const ObjectBatch& batch,
                                  const std::set<Oid>& allowed,
                                  std::span<const codec::PurgeRecord> purges,
                                  std::span<const ChangeNode* const> versions) {
  codec::BundleBody body = batch_objects(engine, batch, allowed);
  for (const ChangeNode* node : versions) body.changes.push_back(clone_change_node(*node));
  return encode_sync(std::vector<codec::PurgeRecord>(purges.begin(), purges.end()),
                     std::move(body));
}

CodecResult<void> build_described_bundles_for_heads_each(
    const Engine& engine, std::span<const Oid> have, std::span<const Oid> wanted,
    std::uint64_t count_limit, std::uint64_t byte_limit,
    std::span<const codec::Attestation> supplied, const BuiltBundleSink& sink) {
  const SyncSelection selection = select_versions(engine, have, 0);
  auto carried = send_node_bundles(selection, byte_limit, sink);
  if (!carried) return std::unexpected(std::move(carried.error()));
  if (!*carried) return {};

  std::vector<ObjectBatch> batches;
  if (!wanted.empty()) batches = batch_objects(engine, wanted, count_limit, byte_limit);
  ObjectFilter first = batches.empty() ? std::set<Oid>{} : batches.front();
  // The node bundles carry records alone: the attestations of their versions ride in the main
  // bundle, as those of versions the exclusion left out.
  std::vector<codec::Attestation> attestations(supplied.begin(), supplied.end());
  if (!(*carried)->empty()) {
    for (codec::Attestation& attestation : attestations_for_bundle(engine, **carried)) {
      attestations.push_back(std::move(attestation));
    }
  }
  std::unordered_set<Oid> selected_named;
  auto main = build_selected_described(engine, selection, first, attestations, **carried, nullptr,
                                       &selected_named);
  if (!main) return std::unexpected(std::move(main.error()));
  if (!sink(std::move(*main))) return {};
  if (batches.size() < 2) return {};

  const std::set<Oid> referenced = referenced_addresses(engine, wanted, selected_named);
  selected_named = {};
  for (std::size_t i = 1; i < batches.size(); ++i) {
    auto built = objects_bundle(engine, batches[i], referenced);
    if (!built) return std::unexpected(std::move(built.error()));
    if (!sink(std::move(*built))) return {};
  }
  return {};
}

CodecResult<void> build_bundles_for_heads_each(const Engine& engine, std::span<const Oid> have,
                                               std::span<const Oid> wanted,
                                               std::uint64_t count_limit, std::uint64_t byte_limit,
                                               std::span<const codec::Attestation> supplied,
                                               const BundleSink& sink) {
  return build_described_bundles_for_heads_each(
      engine, have, wanted, count_limit, byte_limit, supplied,
      [&](BuiltBundle built) { return sink(std::move(built.bytes)); });
}

CodecResult<std::vector<Bytes>> build_bundle_for_heads(
    const Engine& engine, std::span<const Oid> have, std::span<const Oid> wanted,
    std::uint64_t count_limit, std::uint64_t byte_limit,
    std::span<const codec::Attestation> supplied) {
  std::vector<Bytes> out;
  auto built = build_bundles_for_heads_each(engine, have, wanted, count_limit, byte_limit, supplied,
                                            [&](Bytes bytes) {
                                              out.push_back(std::move(bytes));
                                              return true;
                                            });
  if (!built) return std::unexpected(std::move(built.error()));
  return out;
}

CodecResult<std::vector<Bytes>> build_bundle_default(const Engine& engine,
                                                     std::span<const Oid> have,
                                                     std::span<const Oid> wanted,
                                                     std::uint64_t count_limit,
                                                     std::uint64_t byte_limit) {
  return build_bundle_for_heads(engine, have, wanted, count_limit, byte_limit, {});
}

}  // namespace varn::core
