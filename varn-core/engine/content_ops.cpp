/*
 * Seals plaintext into the engine's object store, reads it back at a given time, and decides
 * whether a content key from outside is usable now or must wait. The sealing functions meet in one
 * helper that hands the object and its key to store_sealed_object. A key sits in the engine's
 * keyring once usable, or in its escrow beside a reveal time until a release moves it over. Bundle
 * building and the attestation, manifest and purge helpers work on the same engine state. Time
 * comes in as a parameter, so callers must pass one consistent `now`.
 */
#include "varn-core/engine/content_ops.hpp"

#include <algorithm>
#include <utility>

#include "varn-codec/path_order.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-core/graph/graph_queries.hpp"
#include "varn-core/store/attestation_files.hpp"
#include "varn-core/store/escrow_release.hpp"
#include "varn-core/store/store_nodes.hpp"

namespace varn::core {

using codec::CodecError;
using codec::CodecResult;
using codec::Oid;
using codec::crypto::ContentKey;

namespace {

// A failed seal returns before the engine is touched, which is how the sealing functions keep the
// promise that nothing is filed on error. The closing false asks for the non-strict filing rules,
// since this key was made together with its object.
CodecResult<Oid> file_sealed(Engine& engine, CodecResult<codec::SealResult> sealed) {
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return store_sealed_object(engine, sealed->address, std::move(sealed->object), sealed->key,
                             false);
}

// Whether the path is the prefix or lies under it, component by component.
bool path_under(std::string_view path, std::string_view prefix) {
  // Trailing separators of either kind are dropped, so "dir/" and "dir" select the same paths.
  std::string_view p = prefix;
  while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  // An empty prefix, or one made of separators alone, covers the whole tree.
  if (p.empty()) return true;
  if (codec::paths_equal(path, p)) return true;
  if (path.size() <= p.size()) return false;
  // The prefix must match whole leading components: compare the path cut at a separator.
  for (std::size_t i = p.size(); i < path.size(); ++i) {
    // With the prefix "dir", "dir/a" is cut at index 3 and matches, while "dir-b" has no separator
    // to cut at and falls through to false. Comparing raw leading characters would wrongly take
    // "dir-b" in.
    if (path[i] == '/' || path[i] == '\\') {
      if (codec::paths_equal(path.substr(0, i), p)) return true;
    }
  }
  return false;
}

}  // namespace

// --- sealing and filing
// ----------------------------------------------------------------------------

CodecResult<Oid> seal_and_store(Engine& engine, codec::ByteView plaintext,
                                codec::Visibility visibility) {
  return file_sealed(engine, codec::seal_object(plaintext, visibility));
}

CodecResult<Oid> file_sealed_content(Engine& engine, codec::ByteView plaintext) {
  return file_sealed(engine, codec::seal_published(plaintext));
}

CodecResult<Oid> seal_or_store(Engine& engine, codec::ByteView plaintext,
                               codec::Visibility visibility, bool published) {
  // The published branch ignores `visibility`, so a caller that passes true cannot narrow the
  // recipients through it.
  if (published) return file_sealed_content(engine, plaintext);
  return seal_and_store(engine, plaintext, std::move(visibility));
}

CodecResult<Oid> store_file_content(Engine& engine, codec::ByteView plaintext,
                                    codec::Visibility visibility, bool published) {
  return seal_or_store(engine, plaintext, std::move(visibility), published);
}

// --- reading
// ---------------------------------------------------------------------------------------

CodecResult<codec::Bytes> read_content_opt(const Engine& engine, const Oid& address,
                                           std::string_view reader, std::uint64_t now) {
  return read_content(ReadView{engine, now}, address, reader);
}

std::optional<codec::Bytes> EngineContentReader::read_content_for_merge(const Oid& address,
                                                                        std::uint64_t now) const {
  // Reads as the engine's own identity. Embargoed, keyless and unreadable content all come back as
  // none, so a caller that must tell them apart needs read_content_opt.
  auto plain = read_content_opt(engine_, address, engine_.identity_text(), now);
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

bool EngineContentReader::is_published(const Oid& address) const {
  auto published = object_is_published(engine_, address);
  // The result is tested before it is dereferenced because it may hold an error instead of a bool.
  return published && *published;
}

void release_escrow_wrapper(Engine& engine, std::uint64_t now) {
  // Reading does not release keys by itself: content whose reveal time has passed stays
  // unauthorized until a release runs with a `now` that has reached it.
  release_due_escrow(engine.escrow, engine.keyring, now);
}

CodecResult<codec::Visibility> object_visibility(const Engine& engine, const Oid& address) {
  auto object = read_held_object_fields(engine, address);
  if (!object) return std::unexpected(object.error());
  return std::move(object->visibility);
}

CodecResult<std::uint64_t> object_embargo_time(const Engine& engine, const Oid& address) {
  auto visibility = object_visibility(engine, address);
  if (!visibility) return std::unexpected(visibility.error());
  // Zero stands for no embargo, which lets accept_content_key take a plain maximum with the
  // not-before time. A failed read stays an error and is not turned into 0 here.
  return visibility->is_embargoed() ? visibility->reveal_at() : 0;
}

CodecResult<Oid> path_content_address(const Engine& engine, std::string_view path) {
  const codec::ManifestMap map =
      path_visibility_map(engine.change_graph(), engine.graph_topo_order());
  auto found = map.find(path);
  // The error type carries an address, and an unknown path has none to give, hence the zero id.
  if (found == map.end()) return std::unexpected(CodecError::not_found(Oid{}));
  return found->second.address;
}

bool accept_content_key(Engine& engine, const Oid& address, const ContentKey& key,
                        std::uint64_t not_before, std::uint64_t now) {
  // The object the key claims, when the store can show it: a key is only as good as its fit.
  auto object = engine.objects().read_object(address);
  // Null means the store cannot show the object. The key's fit cannot be tested then, so a new key
  // is filed unchecked and may be replaced once the object is there.
  const codec::SealedObject* subject = object ? object->get() : nullptr;

  // Works on a reference into the map, so a replacement changes the key in place and, in the
  // escrow, leaves the reveal time alone. A held key that already opens the object stays, whatever
  // is offered.
  auto replace_if_better = [&](ContentKey& held) {
    if (held == key || subject == nullptr) return false;
    if (key_opens(*subject, held) || !key_opens(*subject, key)) return false;
    held = key;
    return true;
  };
  // An address found in either map ends the call here or just below, so offering its key again
  // cannot bring the reveal forward: one escrowed until 5000 stays there even when offered with a
  // not-before of 0.
  if (auto held = engine.keyring.find(address); held != engine.keyring.end()) {
    return replace_if_better(held->second);
  }
  if (auto held = engine.escrow.find(address); held != engine.escrow.end()) {
    return replace_if_better(held->second.first);
  }
  if (subject != nullptr && !key_opens(*subject, key)) return false;

  // An object that cannot be read counts as having no embargo. At now 100, a not-before of 500
  // with an embargo of 900 goes to the escrow until 900, while a not-before of 50 for an object
  // not held goes straight to the keyring.
  const std::uint64_t embargo = object_embargo_time(engine, address).value_or(0);
  const std::uint64_t reveal = std::max(not_before, embargo);
  // The reveal time itself already counts as usable.
  if (now >= reveal) {
    engine.keyring.insert_or_assign(address, key);
  } else {
    engine.escrow.insert_or_assign(address, std::pair{key, reveal});
  }
  return true;
}

bool bundle_object_entry(const Engine& engine, const Oid& address, bool want_body,
                         BundleObjectSet& set) {
  using Class = BundleObjectSet::Class;
  BundleObjectSet::Classification classification;
  if (auto known = set.classes.find(address); known != set.classes.end()) {
    classification = known->second;
  } else {
    // The recipients and the visibility decide the class: only the object's ends are read, so a
    // bundle that carries the keys of a whole history does not hold every body it classified.
    auto fields = engine.objects().read_object_fields(address);
    if (fields) {
      const bool shared =
          std::any_of(fields->recipients.begin(), fields->recipients.end(),
                      [](const std::string& r) { return r == codec::kHolderEveryone; });
      // This records how the object was sealed and does not consult a clock, so an object whose
      // embargo has run out is still classed as embargoed.
      classification = {shared ? Class::kShared : Class::kRestricted,
                        !fields->visibility.is_embargoed()};
    }
    // A failed read is remembered too, with the default kUnreadable, so one bundle keeps one
    // answer per address even if the object turns up later.
    set.classes.insert_or_assign(address, classification);
  }
  if (classification.cls == Class::kUnreadable) return false;

  if (want_body && !set.objects.contains(address)) {
    if (auto object = engine.objects().read_object(address)) set.objects.emplace(address, **object);
  }
  // The key is added whether or not the body was wanted, so a bundle can carry keys for objects it
  // does not include.
  if (classification.cls == Class::kShared && classification.not_embargoed &&
      !set.keys.contains(address)) {
    if (auto key = engine.keyring.find(address); key != engine.keyring.end()) {
      set.keys.emplace(address, key->second);
    }
  }
  // The body is looked up in the set because reading it may have failed after its fields were
  // read. An embargoed shared object can have its body added and still give false, as its key is
  // not in the set.
  if (!want_body || !set.objects.contains(address)) return false;
  return classification.cls == Class::kRestricted || classification.not_embargoed ||
         set.keys.contains(address);
}

// --- attestations
// ----------------------------------------------------------------------------------

bool add_attestations(Engine& engine, std::vector<codec::Attestation> attestations) {
  // Checking runs as a separate pass before the first insert, so a failure has nothing to undo. An
  // empty list succeeds.
  for (const codec::Attestation& attestation : attestations) {
    if (!codec::verify_attestation(attestation)) return false;
  }
  for (codec::Attestation& attestation : attestations) {
    codec::attestation_map_insert(engine.attestations, std::move(attestation));
  }
  return true;
}

std::vector<const codec::Attestation*> all_attestations(const Engine& engine) {
  std::vector<const codec::Attestation*> out;
  out.reserve(engine.attestations.size());
  // The pointers are borrowed from the engine's map and must not be used after an entry is removed
  // or the engine is gone.
  for (const auto& [_, attestation] : engine.attestations) out.push_back(&attestation);
  return out;
}

std::vector<codec::Attestation> attestations_of_subject(const Engine& engine, const Oid& subject) {
  return codec::attestations_for_subject(engine.attestations, subject);
}

// --- history of a path
// -----------------------------------------------------------------------------

std::map<Oid, std::string> collect_manifest_entries_under(std::span<const ChangeNode* const> nodes,
                                                          std::string_view prefix) {
  std::map<Oid, std::string> out;
  for (const ChangeNode* node : nodes) {
    for (const auto& [path, entry] : node->manifest.entries()) {
      // Keyed by address, so content recorded at two paths yields one entry; emplace leaves the
      // path that came first.
      if (path_under(path, prefix)) out.emplace(entry.address, path);
    }
  }
  return out;
}

CodecResult<std::map<Oid, std::string>> historical_entries_under(const Engine& engine,
                                                                 const StoreLayout& layout,
                                                                 std::string_view prefix) {
  auto stored = store_nodes_with_lanes(layout);
  if (!stored) return std::unexpected(stored.error());
  std::vector<const ChangeNode*> nodes;
  nodes.reserve(stored->size());
  // The pointers refer to nodes owned by `stored`, which lives until the function returns; the
  // resulting map holds copies of the paths.
  for (const ChangeNode& node : *stored) nodes.push_back(&node);
  const auto& topo = engine.graph_topo_order();
  // The engine's graph also supplies versions added in memory and not yet written. Coming last, it
  // does not override a path the stored nodes gave.
  nodes.insert(nodes.end(), topo.begin(), topo.end());
  return collect_manifest_entries_under(nodes, prefix);
}

std::vector<Oid> repo_heads(const Engine& engine) {
  return engine.graph_heads();
}

std::optional<codec::ManifestEntry> embargo_status_fwd(const Engine& engine,
                                                       std::string_view path) {
  // Hands back the whole manifest entry, address and visibility, so the caller has to judge the
  // embargo itself.
  return graph_current_entry(engine.change_graph(), engine.graph_topo_order(), path);
}

// --- collectors
// ------------------------------------------------------------------------------------

std::vector<codec::Attestation> attestations_for_bundle(const Engine& engine,
                                                        const std::set<Oid>& versions) {
  std::vector<codec::Attestation> out;
  for (const auto& [_, attestation] : engine.attestations) {
    if (versions.contains(attestation.subject)) out.push_back(attestation);
  }
  return out;
}

std::vector<codec::Attestation> attestations_to_push(const Engine& engine,
                                                     const std::set<Oid>& versions,
                                                     std::string_view remote_url,
                                                     const std::set<Oid>& recorded) {
  return attestations_to_push(
      engine, [&](const Oid& subject) { return versions.contains(subject); }, remote_url, recorded);
}

std::vector<codec::Attestation> attestations_to_push(
    const Engine& engine, const std::function<bool(const Oid&)>& subject_held,
    std::string_view remote_url, const std::set<Oid>& recorded) {
  std::vector<codec::Attestation> out;
  for (const auto& [_, attestation] : engine.attestations) {
    // The subject test comes first so that no digest is computed for attestations that would be
    // skipped anyway.
    if (!subject_held(attestation.subject)) continue;
    // The digest takes in the remote's URL, so `recorded` must have been built with the same URL
    // string.
    if (recorded.contains(attestation_ledger_digest(remote_url, attestation))) continue;
    out.push_back(attestation);
  }
  return out;
}

std::vector<std::pair<std::string, Oid>> missing_version_objects(
    const Engine& engine, const codec::ManifestMap& entries) {
  std::vector<std::pair<std::string, Oid>> out;
  for (const auto& [path, entry] : entries) {
    // A tombstoned address is expected to have no object, so it is passed over before the store is
    // asked.
    if (engine.burn.contains(entry.address)) continue;
    if (!engine.objects().read_object(entry.address)) out.emplace_back(path, entry.address);
  }
  return out;
}

CodecResult<codec::Bytes> held_purge_message(const codec::PurgeRecord& record,
                                             std::uint64_t received_at) {
  codec::ByteWriter out;
  // decode_held_purge_message reads in this same order, so the two must change together.
  out.write_u64(received_at);
  codec::write_purge_record(out, record);
  return std::move(out).finish();
}

std::optional<std::pair<codec::PurgeRecord, std::uint64_t>> decode_held_purge_message(
    codec::ByteView message) {
  codec::ByteCursor cursor(message);
  auto received = cursor.read_u64();
  if (!received) return std::nullopt;
  auto record = codec::read_purge_record(cursor);
  if (!record) return std::nullopt;
  return std::pair{std::move(*record), *received};
}

std::vector<codec::PurgeRecord> verified_purge_requests(std::span<const codec::Bytes> messages) {
  std::vector<codec::PurgeRecord> out;
  for (const codec::Bytes& message : messages) {
    auto held = decode_held_purge_message(message);
    // Messages that fail to decode or verify are dropped without a report. The signature check
    // sees the record alone, not the received time.
    if (held && codec::verify_purge_signature(held->first)) out.push_back(std::move(held->first));
  }
  return out;
}

std::vector<const EntrySpec*> view_state_rows() {
  std::vector<const EntrySpec*> out;
  for (const EntrySpec& spec : store_entry_table()) {
    // The rows are pointers into the entry table itself; the caller does not own them.
    if (spec.view_class == ViewClass::kView) out.push_back(&spec);
  }
  return out;
}

}  // namespace varn::core
