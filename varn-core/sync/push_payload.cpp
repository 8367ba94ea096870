/*
 * Assembles the bundles a push uploads: plain object batches first, then changes, either gathered
 * together or sent beside their own objects. build_push_payload splits the wanted addresses
 * between those two routes, while a PayloadBuilder encodes the bundles and tracks the purge set
 * and the versions already carried. Finished bundles pass through keys_for_destination, which
 * drops the keys a forge may not have. build_nodes_bundle follows, with the carried versions as
 * its excluded set, and applies the same key filter.
 */
#include "varn-core/sync/push_payload.hpp"

#include <utility>

#include "varn-codec/bundle.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/graph/change_graph.hpp"
#include "varn-core/sync/batches.hpp"
#include "varn-core/sync/closure.hpp"
#include "varn-core/sync/sync_bundle.hpp"

namespace varn::core {

using codec::Bytes;
using codec::CodecResult;
using codec::Oid;

namespace {

// A change whose objects a forge wants delivered with it: authored by someone other than the
// pusher.
bool foreign_to(const ChangeNode& node, const codec::PublicKey& pusher) {
  // A change without an author key counts as not foreign, so its objects go in the plain batches.
  return node.author_key.has_value() && *node.author_key != pusher;
}

// Builds the payload's bundles, handing the purge set to the first one only.
class PayloadBuilder {
 public:
  PayloadBuilder(const Engine& engine, std::set<Oid> allowed)
      : engine_(engine),
        allowed_(std::move(allowed)),
        purges_(engine.purges.begin(), engine.purges.end()) {}

  // Encodes one batch, with the change it belongs to if there is one. A change split over several
  // batches is inserted into carried repeatedly, which the set absorbs.
  CodecResult<void> objects(const ObjectBatch& batch, std::span<const ChangeNode* const> versions,
                            std::uint64_t flag) {
    auto bytes = bundle_objects(engine_, batch, allowed_, take_purges(), versions);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    append(std::move(*bytes), flag);
    for (const ChangeNode* node : versions) payload_.carried.insert(node->version_id);
    return {};
  }

  CodecResult<void> flush(std::vector<const ChangeNode*>& pending) {
    // Returning before take_purges matters: an empty flush makes no bundle and must not use up the
    // purge set.
    if (pending.empty()) return {};
    codec::Bundle bundle;
    bundle.fields = codec::SyncBundle{take_purges()};
    bundle.body.changes.reserve(pending.size());
    for (const ChangeNode* node : pending) {
      // The bundle owns its changes, so the engine's nodes are copied rather than moved from.
      bundle.body.changes.push_back(clone_change_node(*node));
      payload_.carried.insert(node->version_id);
    }
    auto bytes = codec::encode_bundle(bundle);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    append(std::move(*bytes), 0);
    pending.clear();
    return {};
  }

  PushPayload take() { return std::move(payload_); }

 private:
  // Hands over the records and leaves an empty list, so later bundles get none.
  std::vector<codec::PurgeRecord> take_purges() { return std::exchange(purges_, {}); }

  void append(Bytes bytes, std::uint64_t flag) {
    payload_.bundles.push_back(std::move(bytes));
    // Pushed in step with bundles: index i in both vectors describes the same bundle.
    payload_.continued.push_back(flag);
  }

  const Engine& engine_;
  std::set<Oid> allowed_;
  std::vector<codec::PurgeRecord> purges_;
  PushPayload payload_;
};

}  // namespace

bool key_may_travel(const Engine& engine, const Oid& address, PushDestination destination) {
  if (destination == PushDestination::kRelay) return true;
  // The object's own recipients say whether it was sealed to the anonymous world: the version
  // naming it was recorded with the content published. Unreadable ends mean no key.
  auto fields = engine.objects().read_object_fields(address);
  // A failed read yields false here, so an unreadable object's key stays behind.
  return fields && codec::recipients_include_world(fields->recipients);
}

CodecResult<Bytes> keys_for_destination(const Engine& engine, Bytes bundle,
                                        PushDestination destination) {
  if (destination == PushDestination::kRelay) return bundle;
  auto decoded = codec::decode_bundle(bundle);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  auto& keys = decoded->body.keys;
  const std::size_t before = keys.size();
  std::erase_if(
      keys, [&](const auto& entry) { return !key_may_travel(engine, entry.first, destination); });
  // With nothing erased the original bytes go back without a second encoding. Dropping one key of
  // three leaves 2 against 3, and the bundle is encoded anew.
  if (keys.size() == before) return bundle;
  return codec::encode_bundle(*decoded);
}

CodecResult<PushPayload> build_push_payload(const Engine& engine, std::span<const Oid> have,
                                            std::span<const Oid> present,
                                            std::span<const Oid> wanted, std::uint64_t count_limit,
                                            std::uint64_t byte_limit,
                                            const codec::PublicKey& pusher,
                                            PushDestination destination) {
  std::set<Oid> allowed(present.begin(), present.end());
  std::vector<Oid> sendable_wanted;
  std::set<Oid> wanted_set;
  for (const Oid& address : wanted) {
    // Keeps the first mention of each held address, in the caller's order: wanted A, B, A with
    // only A present gives just A.
    if (allowed.contains(address) && wanted_set.insert(address).second) {
      sendable_wanted.push_back(address);
    }
  }

  const HaveClosure closure(engine, have);
  std::vector<const ChangeNode*> changes;
  for (const ChangeNode* node : versions_outside(engine, closure.reached())) {
    if (is_sendable(*node)) changes.push_back(node);
  }

  // Each wanted address belongs to the first change that names it; only another identity's
  // change keeps a list, so the pusher's own objects travel as plain batches.
  std::vector<std::vector<Oid>> own_objects(changes.size());
  std::set<Oid> tied;
  bool any_foreign = false;
  for (const ChangeNode* node : changes) any_foreign = any_foreign || foreign_to(*node, pusher);
  // Without a foreign change nothing could be tied, so the pass over every manifest is skipped.
  if (any_foreign) {
    std::set<Oid> seen;
    for (std::size_t i = 0; i < changes.size(); ++i) {
      const bool foreign = foreign_to(*changes[i], pusher);
      for_each_address(*changes[i], [&](const Oid& address) {
        // The address is marked seen before the foreign test, so an earlier change of the pusher's
        // claims it too. If change 0 is the pusher's and change 1 is foreign and both name X, X
        // stays out of own_objects and travels in a plain batch.
        if (!wanted_set.contains(address) || !seen.insert(address).second) return;
        if (!foreign) return;
        own_objects[i].push_back(address);
        tied.insert(address);
      });
    }
  }

  std::vector<Oid> plain;
  for (const Oid& address : sendable_wanted) {
    if (!tied.contains(address)) plain.push_back(address);
  }

  // The set is moved into the builder, so allowed must not be read below this point.
  PayloadBuilder builder(engine, std::move(allowed));
  for (const ObjectBatch& batch : batch_objects(engine, plain, count_limit, byte_limit)) {
    if (auto done = builder.objects(batch, {}, 0); !done) return std::unexpected(done.error());
  }

  std::vector<const ChangeNode*> pending;
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const ChangeNode* node = changes[i];
    if (!own_objects[i].empty()) {
      // Changes gathered so far precede this one in the list, so they must be uploaded before it.
      if (auto done = builder.flush(pending); !done) return std::unexpected(done.error());
      running = 0;
      const std::vector<ObjectBatch> batches =
          batch_objects(engine, own_objects[i], count_limit, byte_limit);
      const std::vector<const ChangeNode*> one{node};
      for (std::size_t j = 0; j < batches.size(); ++j) {
        // Three batches get the flags 1, 1, 0: only the last one closes the change.
        const std::uint64_t flag = j + 1 < batches.size() ? 1 : 0;
        if (auto done = builder.objects(batches[j], one, flag); !done) {
          return std::unexpected(done.error());
        }
      }
      continue;
    }
    // A lone change finds pending empty and could never trigger a flush, so its size is not
    // computed.
    if (changes.size() >= 2) {
      const std::uint64_t size = change_record_size(*node);
      // Compared as byte_limit - running so a sum near the top of the range cannot wrap.
      if (!pending.empty() && (size > byte_limit || running > byte_limit - size)) {
        if (auto done = builder.flush(pending); !done) return std::unexpected(done.error());
        running = 0;
      }
      // Capped at byte_limit so that the subtraction stays valid on the next round. A record of
      // 150 under a limit of 100 is still accepted into an empty bundle, sets running to 100, and
      // makes the next non-empty record flush it.
      running = size > byte_limit - running ? byte_limit : running + size;
    }
    pending.push_back(node);
  }
  // Pending is deliberately not flushed here: a flush would add its versions to carried and so
  // take them out of the final nodes bundle.
  PushPayload payload = builder.take();
  for (Bytes& bundle : payload.bundles) {
    auto kept = keys_for_destination(engine, std::move(bundle), destination);
    if (!kept) return std::unexpected(std::move(kept.error()));
    // Replaced in place, so the entries of continued still line up.
    bundle = std::move(*kept);
  }
  return payload;
}

CodecResult<Bytes> build_nodes_bundle(const Engine& engine, std::span<const Oid> have,
                                      std::span<const codec::Attestation> supplied,
                                      const std::set<Oid>& excluded, PushDestination destination) {
  auto bundle = build_sync_bundle(engine, have, std::set<Oid>{}, 0, supplied, excluded);
  if (!bundle) return bundle;
  return keys_for_destination(engine, std::move(*bundle), destination);
}

std::vector<codec::Attestation> attestations_to_carry(const Engine& engine,
                                                      std::span<const Oid> have,
                                                      const std::set<Oid>& ledger_digests,
                                                      std::string_view destination) {
  // Avoids computing the closure when there is nothing to select from.
  if (engine.attestations.empty()) return {};
  const HaveClosure closure(engine, have);
  return attestations_to_push(
      engine, [&](const Oid& subject) { return closure.contains(subject); }, destination,
      ledger_digests);
}

bool has_unsigned_version(const Engine& engine) {
  bool found = false;
  walk_newest_first(engine, [&](const ChangeNode& node) {
    // Overwritten at each version, so the result relies on the walk stopping as soon as the
    // callback returns false.
    found = !is_sendable(node);
    return !found;
  });
  return found;
}

bool has_pushable_content(const Engine& engine) {
  bool found = false;
  walk_newest_first(engine, [&](const ChangeNode& node) {
    // An unsendable version is passed over but the walk goes on, since its ancestors may hold
    // pushable objects.
    if (!is_sendable(node)) return true;
    for_each_address(node, [&](const Oid& address) {
      // Only whether it reads back: the object's ends, not its body.
      if (!found && engine.objects().read_object_fields(address)) found = true;
    });
    return !found;
  });
  return found;
}

}  // namespace varn::core
