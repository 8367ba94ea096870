#include "varn-core/sync/bundle_apply.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "varn-codec/attestation.hpp"
#include "varn-codec/bundle.hpp"
#include "varn-codec/crypto.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-codec/text_cage.hpp"
#include "varn-codec/version_id.hpp"
#include "varn-core/engine/collect.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-core/engine/partition.hpp"
#include "varn-core/engine/purge_intake.hpp"
#include "varn-core/merge/conflict_resolution.hpp"
#include "varn-core/store/escrow_release.hpp"

namespace varn::core {

using codec::ChangeNode;
using codec::CodecError;
using codec::CodecResult;
using codec::ManifestMap;
using codec::Oid;

namespace {

using ParentMap = std::map<Oid, std::vector<Oid>>;

// The incoming versions a bounded fetch keeps: `depth` generations from the start set through the
// parents of local and incoming history together.
std::set<Oid> horizon_kept(const Engine& engine, std::span<const ChangeNode> incoming,
                           HorizonMode mode, std::uint32_t depth) {
  ParentMap parents;
  std::vector<Oid> local;
  engine.graph_for_each_version([&](const Oid& id, const std::optional<codec::ChangeId>&,
                                    std::span<const Oid>) { local.push_back(id); });
  for (const Oid& id : local) parents.emplace(id, engine.graph_parents(id));
  for (const ChangeNode& node : incoming) parents.emplace(node.version_id, node.parents);

  std::vector<Oid> frontier;
  if (mode == HorizonMode::kFromTips) {
    std::set<Oid> named;
    for (const auto& [id, list] : parents) named.insert(list.begin(), list.end());
    for (const auto& [id, list] : parents) {
      if (!named.contains(id)) frontier.push_back(id);
    }
  } else {
    const std::set<Oid> edge = engine.graph_absent_parents();
    frontier.assign(edge.begin(), edge.end());
  }

  std::set<Oid> kept;
  for (std::uint32_t generation = 0; generation < depth && !frontier.empty(); ++generation) {
    std::vector<Oid> next;
    for (const Oid& id : frontier) {
      if (!kept.insert(id).second) continue;
      if (auto found = parents.find(id); found != parents.end()) {
        next.insert(next.end(), found->second.begin(), found->second.end());
      }
    }
    frontier = std::move(next);
  }
  return kept;
}

// The tree the position stands on before anything arrives: every head's manifest over the one
// before it, ancestors first, so a later head's entry for a path wins.
ManifestMap current_tree(const Engine& engine) {
  const std::vector<Oid> heads = engine.graph_heads();
  if (heads.empty()) return {};
  if (heads.size() == 1) return engine.graph_manifest_or_empty(heads.front());
  const std::set<Oid> head_set(heads.begin(), heads.end());
  ManifestMap tree;
  for (const ChangeNode* node : engine.graph_topo_order()) {
    if (!head_set.contains(node->version_id)) continue;
    for (const auto& [path, entry] : node->manifest.entries()) tree.insert_or_assign(path, entry);
  }
  return tree;
}

// Each change's live versions (neither abandoned nor superseded by a later version of the same
// change), found without building a node.
std::map<codec::ChangeId, std::set<Oid>> live_change_index(const Engine& engine,
                                                           const std::set<Oid>& abandoned) {
  const Liveness liveness = version_liveness(engine, abandoned);
  std::map<codec::ChangeId, std::set<Oid>> index;
  engine.graph_for_each_version(
      [&](const Oid& id, const std::optional<codec::ChangeId>& change, std::span<const Oid>) {
        if (change && liveness.is_live(id)) index[*change].insert(id);
      });
  return index;
}

// Whether the position holds a live version of the node's change that the node neither is nor
// supersedes: the node then diverges from it, and comparing it with the current tree would report
// the other version's paths as this one's.
bool diverges(const ChangeNode& node, const std::map<codec::ChangeId, std::set<Oid>>& live) {
  if (!node.change_id) return false;
  auto found = live.find(*node.change_id);
  if (found == live.end()) return false;
  return std::ranges::any_of(found->second, [&](const Oid& id) {
    return id != node.version_id &&
           std::ranges::find(node.predecessors, id) == node.predecessors.end();
  });
}

// The manifest of the nearest ancestor the position holds, breadth first through the parents and
// through the bundle's own versions; none when no ancestor is held here. `barren` gathers the
// versions already found to reach no held ancestor, so the walk does not enter them again: a
// bundle of a whole history, none of it held, would otherwise walk every chain to its root once
// per version.
std::optional<ManifestMap> base_manifest(const Engine& engine, const ChangeNode& node,
                                         const std::map<Oid, const ChangeNode*>& in_bundle,
                                         std::set<Oid>& barren) {
  std::deque<Oid> queue(node.parents.begin(), node.parents.end());
  std::set<Oid> seen;
  while (!queue.empty()) {
    const Oid id = queue.front();
    queue.pop_front();
    if (barren.contains(id) || !seen.insert(id).second) continue;
    if (engine.graph_holds(id)) return engine.graph_manifest_or_empty(id);
    if (auto found = in_bundle.find(id); found != in_bundle.end()) {
      queue.insert(queue.end(), found->second->parents.begin(), found->second->parents.end());
    }
  }
  barren.insert(seen.begin(), seen.end());
  return std::nullopt;
}

// Which of a bundle's versions belong to a history of their own, sharing no ancestor with
// anything the position holds: each arrives with its whole past, and none of it is a parent the
// held history names (what a deepen brings is that history's own past). Such a version is
// another line's, which a fold leaves standing; comparing it with the tree here would record
// conflicts and rows for content that no merge of this line ever takes. Anything that cannot
// be told (a parent neither held nor carried) counts as shared.
class ForeignHistory {
 public:
  ForeignHistory(const Engine& engine, const std::map<Oid, const ChangeNode*>& in_bundle)
      : engine_(engine), in_bundle_(in_bundle) {
    std::vector<Oid> stack;
    for (const Oid& id : engine.graph_absent_parents()) {
      if (in_bundle.contains(id)) stack.push_back(id);
    }
    while (!stack.empty()) {
      const Oid id = stack.back();
      stack.pop_back();
      if (!owed_past_.insert(id).second) continue;
      for (const Oid& parent : in_bundle.at(id)->parents) {
        if (in_bundle.contains(parent)) stack.push_back(parent);
      }
    }
  }

  bool foreign(const Oid& version) { return !tied(version); }

 private:
  bool rooted_here(const Oid& id) const {
    return !in_bundle_.contains(id) || engine_.graph_holds(id) || owed_past_.contains(id);
  }

  // Whether the version, or any ancestor, is held, unknown, or the held history's own past;
  // walked once per version for the whole bundle.
  bool tied(const Oid& version) {
    std::vector<std::pair<Oid, bool>> stack{{version, false}};
    while (!stack.empty()) {
      auto [id, expanded] = stack.back();
      if (tied_.contains(id)) {
        stack.pop_back();
        continue;
      }
      if (rooted_here(id)) {
        tied_.emplace(id, true);
        stack.pop_back();
        continue;
      }
      const std::vector<Oid>& parents = in_bundle_.at(id)->parents;
      if (!expanded) {
        stack.back().second = true;
        for (const Oid& parent : parents) {
          if (!tied_.contains(parent)) stack.emplace_back(parent, false);
        }
        continue;
      }
      // A parent still unanswered here can only be one met again on its own path: a loop no
      // signed history forms, taken as tied.
      tied_.emplace(id, std::ranges::any_of(parents, [&](const Oid& parent) {
                      const auto found = tied_.find(parent);
                      return found == tied_.end() || found->second;
                    }));
      stack.pop_back();
    }
    return tied_.at(version);
  }

  const Engine& engine_;
  const std::map<Oid, const ChangeNode*>& in_bundle_;
  std::set<Oid> owed_past_;
  std::map<Oid, bool> tied_;
};

// Whether a conflict at a path was settled in the history that arrives: an incoming version that
// records a resolution of the path, and whose history, followed back to where the path still
// showed the conflict's base, shows both of its sides. Whoever resolved it met exactly what the
// conflict sets against each other, so the resolution decides the path here too. The sides are
// known by their addresses, never read. A merge that only kept one side while its conflict stood
// records no resolution and settles nothing; nor is a side that removed the path (its address is
// the base's) looked for.
class SettledUpstream {
 public:
  SettledUpstream(const Engine& engine, std::span<const ChangeNode* const> fresh,
                  const std::map<Oid, const ChangeNode*>& in_bundle)
      : engine_(engine), fresh_(fresh), in_bundle_(in_bundle) {}

  bool operator()(const std::string& path, const ConflictRecord& conflict) const {
    if (conflict.ours == conflict.theirs || conflict.base == conflict.ours ||
        conflict.base == conflict.theirs) {
      return false;
    }
    return std::ranges::any_of(fresh_, [&](const ChangeNode* node) {
      return records_resolution_of(node->message, path) &&
             meets_both_sides(node->version_id, path, conflict);
    });
  }

 private:
  bool meets_both_sides(const Oid& resolution, const std::string& path,
                        const ConflictRecord& conflict) const {
    bool ours = false;
    bool theirs = false;
    std::vector<Oid> stack{resolution};
    std::set<Oid> seen;
    while (!stack.empty()) {
      const Oid id = stack.back();
      stack.pop_back();
      if (!seen.insert(id).second) continue;
      std::optional<codec::ManifestEntry> entry;
      std::vector<Oid> parents;
      if (auto incoming = in_bundle_.find(id); incoming != in_bundle_.end()) {
        const ManifestMap& entries = incoming->second->manifest.entries();
        if (auto found = entries.find(path); found != entries.end()) entry = found->second;
        parents = incoming->second->parents;
      } else if (engine_.graph_holds(id)) {
        entry = engine_.graph_path_entry(id, path);
        parents = engine_.graph_parents(id);
      }
      // Before the path's lines split there is nothing of either side to meet.
      if (!entry || entry->address == conflict.base) continue;
      ours = ours || entry->address == conflict.ours;
      theirs = theirs || entry->address == conflict.theirs;
      if (ours && theirs) return true;
      stack.insert(stack.end(), parents.begin(), parents.end());
    }
    return false;
  }

  const Engine& engine_;
  std::span<const ChangeNode* const> fresh_;
  const std::map<Oid, const ChangeNode*>& in_bundle_;
};

// The engine's content as the comparison reads it. The due escrow was released when the apply
// began; a key a sync bundle parked in escrow just now waits there for the next release, so this
// reader releases nothing (the engine's merge reader does).
class ApplyReader final : public MergeReader {
 public:
  explicit ApplyReader(const Engine& engine) : engine_(engine) {}
  std::optional<codec::Bytes> read(const codec::ManifestEntry& entry,
                                   std::uint64_t now) const override {
    auto plain = read_content(ReadView{engine_, now}, entry.address, engine_.identity_text());
    if (!plain) return std::nullopt;
    return std::move(*plain);
  }
  bool is_published(const codec::ManifestEntry& entry) const override {
    auto published = object_is_published(engine_, entry.address);
    return published && *published;
  }

 private:
  const Engine& engine_;
};

// Whether the key opens the object as a reader will: decrypted and, when marked compressed,
// decompressed within the reader's bound. The cipher's tag covers the body but not the compressed
// flag, so only the whole read proves the object reads back. The plaintext is dropped. Called
// once the flag is known to sit on an Internal object, which no embargo holds back.
bool opens_whole(const codec::SealedObject& object, const Oid& address,
                 const codec::crypto::ContentKey& key) {
  if (!object.compressed) return key_opens(object, key);
  const codec::Keyring just_this{{address, key}};
  return codec::read_sealed_object(object, address, just_this, /*now=*/0).has_value();
}

// Whether an entry's visibility is the one the object was sealed with: the tier, and for an
// embargo its reveal time. Holders are not compared, as named holders do not travel with an object.
bool same_label(const codec::Visibility& object, const codec::Visibility& entry) {
  return object.tier() == entry.tier() && object.reveal_at() == entry.reveal_at();
}

std::string_view tier_name(const codec::Visibility& visibility) {
  if (visibility.is_restricted()) return "restricted";
  if (visibility.is_embargoed()) return "embargoed";
  return "internal";
}

// Each carried object's visibility against the entries that name it: those of the bundle's
// versions and, for an object none of them names (one a host was asked for), those of the versions
// held here. An object no entry names at all was already refused or was asked for by address
// alone, and has nothing to be compared with.
CodecResult<void> check_object_labels(const Engine& engine, const codec::BundleBody& body) {
  struct Named {
    std::string path;
    codec::Visibility visibility;
    bool matched = false;
  };
  std::map<Oid, Named> named;
  auto note = [&](const ManifestMap& entries) {
    for (const auto& [path, entry] : entries) {
      auto object = body.objects.find(entry.address);
      if (object == body.objects.end()) continue;
      auto [held, added] = named.try_emplace(entry.address, Named{path, entry.visibility});
      if (same_label(object->second.visibility, entry.visibility)) held->second.matched = true;
    }
  };
  for (const ChangeNode& node : body.changes) note(node.manifest.entries());
  const bool all_named = std::ranges::all_of(body.objects, [&](const auto& object) {
    return engine.burn.contains(object.first) || named.contains(object.first);
  });
  if (!all_named) {
    for (const auto& [address, object] : body.objects) {
      auto known = named.find(address);
      if ((known != named.end() && known->second.matched) || engine.burn.contains(address)) {
        continue;
      }
      for (const HeldLabel& label : engine.graph_labels_of(address)) {
        auto [held, added] = named.try_emplace(address, Named{label.path, label.visibility});
        if (same_label(object.visibility, label.visibility)) held->second.matched = true;
      }
    }
  }
  for (const auto& [address, entry] : named) {
    if (entry.matched || engine.burn.contains(address)) continue;
    const codec::Visibility& carried = body.objects.at(address).visibility;
    return std::unexpected(CodecError::backend(fmt::format(
        "bundle refused: object {} for {} is labelled {}{} but its versions name it {}{} — the "
        "bundle was damaged on the way",
        codec::oid_short_hex(address), entry.path, tier_name(carried),
        carried.is_embargoed() ? fmt::format(" until {}", carried.reveal_at()) : "",
        tier_name(entry.visibility),
        entry.visibility.is_embargoed() ? fmt::format(" until {}", entry.visibility.reveal_at())
                                        : "")));
  }
  return {};
}

// The first of the carried objects' addresses that was not asked for, is neither held nor burned,
// and that none of the bundle's versions names.
std::optional<Oid> first_unnamed(const Engine& engine, std::span<const Oid> addresses,
                                 std::span<const ChangeNode> changes, const std::set<Oid>& asked) {
  std::set<Oid> unnamed;
  for (const Oid& address : addresses) {
    if (!asked.contains(address) && !engine.burn.contains(address) &&
        !engine.objects().holds(address)) {
      unnamed.insert(address);
    }
  }
  for (const ChangeNode& node : changes) {
    if (unnamed.empty()) break;
    for (const auto& [path, entry] : node.manifest.entries()) unnamed.erase(entry.address);
  }
  if (unnamed.empty()) return std::nullopt;
  return *unnamed.begin();
}

CodecError unnamed_refusal(const Oid& address) {
  return CodecError::backend(
      fmt::format("bundle refused: object {} is named by none of its versions and was not "
                  "asked for — its bytes were damaged on the way",
                  codec::oid_short_hex(address)));
}

// The carried objects checked before any of them is taken in; answers the addresses whose
// carried key was seen to open the object whole, or is the key held already, so filing does not
// open it again. An object's address is the BLAKE3 hash of its nonce and ciphertext, which the
// reader recomputes: a damaged byte moves the object to an address nothing names, and the path that
// named it would be reported as arrived while its content is missing. A carried key that does not
// open its object would be dropped, and with it the only way this position reads the path.
CodecResult<std::set<Oid>> check_carried_objects(const Engine& engine,
                                                 const codec::BundleBody& body,
                                                 const std::set<Oid>& asked) {
  std::vector<Oid> addresses;
  addresses.reserve(body.objects.size());
  for (const auto& [address, object] : body.objects) addresses.push_back(address);
  if (auto unnamed = first_unnamed(engine, addresses, body.changes, asked)) {
    return std::unexpected(unnamed_refusal(*unnamed));
  }

  // The visibility an object carries sits outside its address and the cipher's tag too: an
  // object relabelled Internal would be filed as one anybody may read, marked compressed, and the
  // genuine copy that arrives later would find the address taken. The entries naming it, in the
  // bundle's versions or in versions held here, say what it was sealed as.
  if (auto labels = check_object_labels(engine, body); !labels) {
    return std::unexpected(std::move(labels.error()));
  }

  // The compressed flag is covered neither by the address nor by the cipher's tag, so a flipped
  // one passes every check above. Restricted and embargoed bodies are never compressed: the size
  // of a frame would say something about content meant for few.
  for (const auto& [address, object] : body.objects) {
    if (!object.compressed || object.visibility.is_internal() || engine.burn.contains(address)) {
      continue;
    }
    return std::unexpected(CodecError::backend(fmt::format(
        "bundle refused: object {} is {} yet marked compressed, which no sealer writes — the "
        "bundle was damaged on the way",
        codec::oid_short_hex(address),
        object.visibility.is_restricted() ? "restricted" : "embargoed")));
  }

  std::set<Oid> proven;
  for (const auto& [address, object] : body.objects) {
    auto key = body.keys.find(address);
    if (key == body.keys.end() || engine.burn.contains(address)) continue;
    // The very key the position holds already, for an object it holds already: filing either
    // changes nothing, so it is not opened. A copy the store does not hold yet is opened all the
    // same, as it is the one that will be kept.
    const auto held = engine.keyring.find(address);
    const auto parked = engine.escrow.find(address);
    const bool same_as_held =
        engine.objects().holds(address) &&
        ((held != engine.keyring.end() && held->second == key->second) ||
         (parked != engine.escrow.end() && parked->second.first == key->second));
    if (!same_as_held && !opens_whole(object, address, key->second)) {
      // Told apart only once refused: a key that decrypts the body of an object that then does
      // not decompress.
      return std::unexpected(CodecError::backend(fmt::format(
          "bundle refused: the content key it carries for object {} does not open it{} — the "
          "bundle was damaged on the way",
          codec::oid_short_hex(address), key_opens(object, key->second) ? " whole" : "")));
    }
    proven.insert(address);
  }
  return proven;
}

CodecError key_not_opening(const Oid& address) {
  return CodecError::backend(fmt::format(
      "bundle refused: the content key it carries for object {} does not open it — the bundle "
      "was damaged on the way",
      codec::oid_short_hex(address)));
}

// A targeted grant: refused whole, before anything of it is filed, when it cannot file a key here;
// the refusals of a burned or revoked key are the ones a sealed-key grant earns. Otherwise its
// objects are filed without a key, then each key goes through the check every key from outside
// passes, never straight into the keyring.
CodecResult<ApplyReport> apply_targeted_grant(Engine& engine, codec::Bundle& bundle,
                                              const codec::TargetedGrant& grant,
                                              std::uint64_t now) {
  engine.check_objects();
  if (grant.grantee != engine.identity_text()) {
    return std::unexpected(CodecError::backend(fmt::format(
        "grant refused: it is addressed to '{}', and this identity is '{}' — a grant files its "
        "key only for the identity it names",
        codec::cage_echo(grant.grantee), codec::cage_echo(engine.identity_text()))));
  }
  for (const auto& [address, key] : bundle.body.keys) {
    if (auto fileable = refuse_unfileable_grant_key(engine, address); !fileable) {
      return std::unexpected(std::move(fileable.error()));
    }
    auto carried = bundle.body.objects.find(address);
    if (carried != bundle.body.objects.end() && !key_opens(carried->second, key)) {
      return std::unexpected(key_not_opening(address));
    }
  }
  for (auto& [address, object] : bundle.body.objects) {
    store_sealed_object(engine, address, std::move(object), std::nullopt, /*strict=*/true);
  }
  GrantApplied applied;
  for (const auto& [address, key] : bundle.body.keys) {
    if (!engine.objects().holds(address)) {
      return std::unexpected(CodecError::not_found(address));
    }
    const bool held = engine.keyring.contains(address) || engine.escrow.contains(address);
    if (accept_content_key(engine, address, key, /*not_before=*/0, now)) {
      applied.filed.push_back(address);
    } else if (held) {
      applied.held.push_back(address);
    } else {
      return std::unexpected(key_not_opening(address));
    }
  }
  ApplyReport report;
  report.grant = std::move(applied);
  return report;
}

using BundleFields = std::variant<codec::SyncBundle, codec::TargetedGrant, codec::SealedKeyGrant>;

// The refusals a bundle's kind earns before anything of it is taken in.
CodecResult<void> refuse_kind(const BundleFields& fields, std::size_t change_count,
                              bool from_host) {
  if (std::holds_alternative<codec::SealedKeyGrant>(fields)) {
    return std::unexpected(CodecError::backend(
        "this is a sealed-key grant bundle (tag 3), not a sync bundle: a sealed grant reaches "
        "its identity through the grant mailbox (`varn pull-grants`)"));
  }
  if (const auto* grant = std::get_if<codec::TargetedGrant>(&fields)) {
    if (from_host) {
      return std::unexpected(CodecError::backend(
          "the host answered with a targeted grant bundle (tag 1) where a sync bundle belongs"));
    }
    // A grant names the identity it is for and carries keys, never history. A sync bundle whose
    // tag byte lost a bit reads as a grant to nobody whose versions would be dropped unread, and
    // the damage would pass for a bundle with nothing new.
    if (grant->grantee.empty() || change_count != 0) {
      return std::unexpected(CodecError::backend(fmt::format(
          "bundle refused: it reads as a targeted grant bundle (tag 1) {}, which no grant does — "
          "its header was damaged on the way",
          grant->grantee.empty() ? std::string("naming no grantee")
                                 : fmt::format("carrying {} version(s)", change_count))));
    }
  }
  return {};
}

// Below this a bundle is decoded whole at once: what it costs is bounded by its size already.
constexpr std::size_t kOutlineFirstAbove = std::size_t{32} << 20;
// How much of an object's body is hashed before its pages are let go.
constexpr std::size_t kHashStep = std::size_t{8} << 20;

// A large mapped bundle read first without copying any object's body: its structure, its kind, and
// that every object it carries was asked for or is named by its versions, each body hashed once
// and its pages let go. A refusal here is the one the whole decode would give.
CodecResult<void> check_outline(const Engine& engine, codec::ByteView bytes,
                                const std::optional<FetchAnswer>& answer,
                                const ReadPast& read_past) {
  auto outline = codec::outline_bundle_exact(bytes);
  if (!outline) return std::unexpected(std::move(outline.error()));
  if (auto refused = refuse_kind(outline->fields, outline->changes.size(), answer.has_value());
      !refused) {
    return refused;
  }
  if (std::holds_alternative<codec::SyncBundle>(outline->fields)) {
    std::vector<Oid> addresses;
    addresses.reserve(outline->objects.size());
    for (const codec::ObjectOutline& object : outline->objects) {
      codec::crypto::Blake3Hasher hasher;
      hasher.update(object.nonce);
      for (std::size_t at = 0; at < object.ciphertext.size(); at += kHashStep) {
        const codec::ByteView step =
            object.ciphertext.subspan(at, std::min(kHashStep, object.ciphertext.size() - at));
        hasher.update(step);
        read_past(step);
      }
      addresses.push_back(hasher.finalize());
    }
    engine.check_objects();
    static const std::set<Oid> kNothingAsked;
    if (auto unnamed = first_unnamed(engine, addresses, outline->changes,
                                     answer ? answer->asked : kNothingAsked)) {
      return std::unexpected(unnamed_refusal(*unnamed));
    }
  }
  read_past(bytes);
  return {};
}

}  // namespace

CodecResult<ApplyReport> apply_bundle(Engine& engine, codec::ByteView bytes,
                                      const ApplyOptions& options,
                                      const std::optional<FetchAnswer>& answer,
                                      const ReadPast& read_past) {
  release_due_escrow(engine.escrow, engine.keyring, options.now);

  if (read_past && bytes.size() > kOutlineFirstAbove) {
    if (auto checked = check_outline(engine, bytes, answer, read_past); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  auto bundle = codec::decode_bundle_exact(bytes);
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  if (auto refused = refuse_kind(bundle->fields, bundle->body.changes.size(), answer.has_value());
      !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  if (const auto* grant = std::get_if<codec::TargetedGrant>(&bundle->fields)) {
    if (auto narrowed = refuse_if_narrowed(engine, "a targeted grant bundle (tag 1)"); !narrowed) {
      return std::unexpected(std::move(narrowed.error()));
    }
    return apply_targeted_grant(engine, *bundle, *grant, options.now);
  }
  auto& sync = std::get<codec::SyncBundle>(bundle->fields);
  engine.check_graph();
  engine.check_objects();

  // Checked against every version the bundle carries, before the horizon drops any: an object
  // named only by a dropped version is still one the bundle was built to carry.
  static const std::set<Oid> kNothingAsked;
  auto proven = check_carried_objects(engine, bundle->body, answer ? answer->asked : kNothingAsked);
  if (!proven) return std::unexpected(std::move(proven.error()));

  ApplyReport report;
  std::vector<ChangeNode>& incoming = bundle->body.changes;
  report.carried.reserve(incoming.size());
  for (const ChangeNode& node : incoming) report.carried.push_back(node.version_id);
  if (options.horizon != HorizonMode::kNone) {
    const std::set<Oid> kept = horizon_kept(engine, incoming, options.horizon, options.depth);
    report.beyond_horizon =
        static_cast<std::uint64_t>(std::ranges::count_if(incoming, [&](const ChangeNode& node) {
          return !kept.contains(node.version_id) && !engine.graph_holds(node.version_id);
        }));
    std::erase_if(incoming,
                  [&](const ChangeNode& node) { return !kept.contains(node.version_id); });
  }

  // The graph is keyed by version id, so an id that does not follow from the node's own fields
  // could put other content under a signed id: the id is recomputed with the signature check. A
  // node read from a format before signatures carries no author key; its id is checked all the
  // same, and it enters as the unauthored version it is.
  for (const ChangeNode& node : incoming) {
    if (auto verified = codec::verify_received_change(node); !verified) {
      return std::unexpected(std::move(verified.error()));
    }
  }

  for (codec::Attestation& attestation : bundle->body.attestations) {
    if (!codec::verify_attestation(attestation)) continue;
    codec::attestation_map_insert(engine.attestations, std::move(attestation));
  }

  for (const codec::PurgeRecord& record :
       accept_purge_records(engine, sync.purges, /*received_at=*/options.now)) {
    offer_purge(engine, record);
  }

  // Taken before anything is inserted; a pass that brings objects alone compares nothing.
  const bool brings_versions = std::ranges::any_of(
      incoming, [&](const ChangeNode& node) { return !engine.graph_holds(node.version_id); });
  const ManifestMap tree = brings_versions ? current_tree(engine) : ManifestMap{};

  for (auto& [address, object] : bundle->body.objects) {
    std::optional<codec::crypto::ContentKey> key;
    if (auto carried = bundle->body.keys.find(address); carried != bundle->body.keys.end()) {
      key = carried->second;
    }
    store_sealed_object(engine, address, std::move(object), key, /*strict=*/true,
                        /*key_proven=*/proven->contains(address));
  }

  // A version the position already holds adds nothing: comparing it again would report every
  // path of a bundle applied twice as if it had just arrived. A version the bundle repeats is
  // compared once, as the graph takes its first copy only.
  std::vector<const ChangeNode*> fresh;
  std::map<Oid, const ChangeNode*> in_bundle;
  for (const ChangeNode& node : incoming) {
    const bool first_copy = in_bundle.emplace(node.version_id, &node).second;
    if (first_copy && !engine.graph_holds(node.version_id)) fresh.push_back(&node);
  }

  // A pass that brings objects alone, as most of a long clone's do, has no version to compare.
  const auto live = fresh.empty() ? std::map<codec::ChangeId, std::set<Oid>>{}
                                  : live_change_index(engine, options.abandoned);
  const ApplyReader reader(engine);
  std::map<std::string, std::optional<Oid>, codec::PathLess> conflict_bases;
  std::set<Oid> barren;
  const SettledUpstream settled_upstream(engine, fresh, in_bundle);
  const bool holds_a_line = !fresh.empty() && !engine.graph_heads().empty();
  std::optional<ForeignHistory> foreign;
  for (const ChangeNode* node : fresh) {
    if (diverges(*node, live)) continue;
    const std::optional<ManifestMap> base = base_manifest(engine, *node, in_bundle, barren);
    if (!base && holds_a_line) {
      if (!foreign) foreign.emplace(engine, in_bundle);
      if (foreign->foreign(node->version_id)) continue;
    }
    const MergeReport rows =
        preview_merge(tree, node->manifest.entries(), base ? &*base : nullptr, reader, options.now);
    for (const auto& [path, row] : rows) {
      std::optional<Oid> base_address;
      if (row.kind == ReportKind::kConflict && base) {
        if (auto entry = base->find(path); entry != base->end())
          base_address = entry->second.address;
      }
      // The resolution's own comparison reports the path.
      if (row.kind == ReportKind::kConflict &&
          settled_upstream(path, ConflictRecord{base_address, row.first.value_or(Oid{}),
                                                row.second.value_or(Oid{})})) {
        continue;
      }
      auto [held, added] = report.reconciled.try_emplace(path, row);
      if (!added && static_cast<int>(row.kind) > static_cast<int>(held->second.kind)) {
        held->second = row;
      }
      if (row.kind != ReportKind::kConflict || conflict_bases.contains(path)) continue;
      conflict_bases.emplace(path, base_address);
    }
  }

  // A conflict this position holds open is settled by a resolution that arrives for it.
  std::erase_if(engine.conflicts,
                [&](const auto& open) { return settled_upstream(open.first, open.second); });

  for (const auto& [path, row] : report.reconciled) {
    if (row.kind != ReportKind::kConflict) continue;
    engine.conflicts.insert_or_assign(
        path, ConflictRecord{conflict_bases[path], row.first.value_or(Oid{}),
                             row.second.value_or(Oid{})});
  }

  report.inserted = fresh.size();
  for (ChangeNode& node : incoming) engine.insert_version(std::move(node));
  return report;
}

}  // namespace varn::core
