#include "varn-core/engine/engine.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "varn-codec/crypto.hpp"
#include "varn-codec/invariant.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/engine/purge_intake.hpp"
#include "varn-core/graph/collection_queries.hpp"
#include "varn-core/graph/graph_queries.hpp"
#include "varn-core/graph/node_collections.hpp"
#include "varn-core/store/escrow_release.hpp"

namespace varn::core {

using codec::Oid;

namespace {

bool contains(const std::vector<Oid>& list, const Oid& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

codec::Bytes purge_bytes(const codec::PurgeRecord& record) {
  codec::ByteWriter out;
  codec::write_purge_record(out, record);
  return std::move(out.buffer());
}

}  // namespace

bool PurgeRecordLess::operator()(const codec::PurgeRecord& a, const codec::PurgeRecord& b) const {
  return purge_bytes(a) < purge_bytes(b);
}

Engine::Engine(std::filesystem::path root, std::string identity_text)
    : root_(std::move(root)),
      identity_text_(std::move(identity_text)),
      baseline_lock_(std::make_unique<std::mutex>()) {}

Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&&) noexcept = default;
Engine::~Engine() = default;

Engine engine_for_new_store(std::filesystem::path root, std::string_view identity_text) {
  return Engine(std::move(root), std::string(identity_text));
}

// --- parts -----------------------------------------------------------------------------------

void Engine::check_graph() const {
  check_graph_guard(graph_);
}

void Engine::check_objects() const {
  if (objects_.withheld()) invariant_broken(kObjectsGuardMessage);
}

void Engine::replace_graph(ChangeGraph graph) {
  graph_ = std::move(graph);
  rebuild_indexes();
}

void Engine::rebuild_indexes() {
  children_.clear();
  for (const auto& [id, node] : graph_.nodes) {
    for (const Oid& parent : node.parents) children_[parent].push_back(id);
  }
  invalidate_order();
}

bool Engine::has_children(const Oid& id) const {
  auto found = children_.find(id);
  return found != children_.end() && !found->second.empty();
}

void Engine::unlink_children(const ChangeNode& node) {
  for (const Oid& parent : node.parents) {
    auto found = children_.find(parent);
    if (found == children_.end()) continue;
    auto& list = found->second;
    auto it = std::find(list.begin(), list.end(), node.version_id);
    if (it != list.end()) list.erase(it);
    if (list.empty()) children_.erase(found);
  }
}

// --- graph mutation ----------------------------------------------------------------------------

void Engine::insert_version(ChangeNode node) {
  if (graph_.nodes.contains(node.version_id)) return;
  const Oid id = node.version_id;
  std::erase_if(graph_.heads, [&](const Oid& head) { return contains(node.parents, head); });
  for (const Oid& parent : node.parents) children_[parent].push_back(id);
  graph_.nodes.emplace(id, std::move(node));
  invalidate_order();
  if (has_children(id)) return;
  if (!contains(graph_.heads, id)) graph_.heads.push_back(id);
}

void Engine::remove_head(const Oid& id) {
  if (!contains(graph_.heads, id)) return;
  auto held = graph_.nodes.find(id);
  if (held == graph_.nodes.end()) return;
  ChangeNode removed = std::move(held->second);
  graph_.nodes.erase(held);
  unlink_children(removed);
  invalidate_order();
  std::erase(graph_.heads, id);
  for (const Oid& parent : removed.parents) {
    if (has_children(parent)) continue;
    if (!graph_.nodes.contains(parent)) continue;
    if (contains(graph_.heads, parent)) continue;
    graph_.heads.push_back(parent);
  }
}

bool Engine::try_remove_head(const Oid& id) {
  check_graph();
  if (!contains(graph_.heads, id)) return false;
  remove_head(id);
  return true;
}

bool Engine::relay_drop_head(const Oid& id) {
  check_graph();
  if (!contains(graph_.heads, id)) return false;
  std::erase(graph_.heads, id);
  return true;
}

void Engine::drop_head_entry(const Oid& id) {
  std::erase(graph_.heads, id);
}

bool Engine::set_signature(const Oid& id, const codec::Signature& signature) {
  auto found = graph_.nodes.find(id);
  if (found == graph_.nodes.end()) return false;
  found->second.signature = signature;
  return true;
}

// --- graph accessors ---------------------------------------------------------------------------

const ChangeNode* Engine::graph_node(const Oid& id) const {
  check_graph();
  auto found = graph_.nodes.find(id);
  return found == graph_.nodes.end() ? nullptr : &found->second;
}

std::optional<codec::ManifestMap> Engine::graph_manifest(const Oid& id) const {
  const ChangeNode* node = graph_node(id);
  if (node == nullptr) return std::nullopt;
  return node->manifest.entries();
}

codec::ManifestMap Engine::graph_manifest_or_empty(const Oid& id) const {
  auto manifest = graph_manifest(id);
  return manifest ? std::move(*manifest) : codec::ManifestMap{};
}

std::optional<codec::ManifestEntry> Engine::graph_path_entry(const Oid& id,
                                                             std::string_view path) const {
  const ChangeNode* node = graph_node(id);
  if (node == nullptr) return std::nullopt;
  // A path absent from the held bytes is answered without decoding them.
  if (!node->manifest.lookup(path)) return std::nullopt;
  const codec::ManifestMap& entries = node->manifest.entries();
  auto found = entries.find(std::string(path));
  if (found == entries.end()) return std::nullopt;
  return found->second;
}

bool Engine::graph_has_path(const Oid& id, std::string_view path) const {
  const ChangeNode* node = graph_node(id);
  if (node == nullptr) return false;
  return node->manifest.entries().contains(std::string(path));
}

std::vector<Oid> Engine::graph_parents(const Oid& id) const {
  const ChangeNode* node = graph_node(id);
  return node ? node->parents : std::vector<Oid>{};
}

std::vector<Oid> Engine::graph_predecessors(const Oid& id) const {
  const ChangeNode* node = graph_node(id);
  return node ? node->predecessors : std::vector<Oid>{};
}

std::vector<codec::RenamePair> Engine::graph_path_pairs(const Oid& id) const {
  const ChangeNode* node = graph_node(id);
  return node ? node->path_pairs : std::vector<codec::RenamePair>{};
}

std::optional<std::string> Engine::graph_description(const Oid& id) const {
  const ChangeNode* node = graph_node(id);
  if (node == nullptr) return std::nullopt;
  return node->message;
}

std::optional<codec::PublicKey> Engine::graph_author_key(const Oid& id) const {
  const ChangeNode* node = graph_node(id);
  return node ? node->author_key : std::nullopt;
}

std::optional<codec::Signature> Engine::graph_signature(const Oid& id) const {
  const ChangeNode* node = graph_node(id);
  return node ? node->signature : std::nullopt;
}

std::optional<codec::ChangeId> Engine::graph_change_id(const Oid& id) const {
  const ChangeNode* node = graph_node(id);
  return node ? node->change_id : std::nullopt;
}

std::optional<std::uint64_t> Engine::graph_authored_at(const Oid& id) const {
  const ChangeNode* node = graph_node(id);
  return node ? node->authored_at : std::nullopt;
}

bool Engine::graph_has_child(const Oid& id) const {
  check_graph();
  return graph_.nodes.contains(id) && has_children(id);
}

std::vector<Oid> Engine::graph_children(const Oid& id) const {
  check_graph();
  auto found = children_.find(id);
  if (found == children_.end()) return {};
  std::vector<Oid> out = found->second;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<Oid> Engine::graph_heads() const {
  return core::graph_heads(graph_);
}

const std::vector<const ChangeNode*>& Engine::graph_topo_order() const {
  check_graph();
  if (!topo_cache_) topo_cache_ = core::graph_topo_order(graph_);
  return *topo_cache_;
}

std::vector<Oid> Engine::graph_ids_topo() const {
  return node_ids(graph_topo_order());
}

ViewSnapshot Engine::graph_view_snapshot() const {
  check_graph();
  ViewSnapshot snapshot;
  snapshot.unsigned_ids = authored_unsigned_versions(graph_);
  if (!graph_.heads.empty()) {
    std::vector<Oid> heads = graph_.heads;
    std::sort(heads.begin(), heads.end());
    snapshot.heads = std::move(heads);
  }
  snapshot.conflicts = conflicts;
  snapshot.resolved = resolved;
  return snapshot;
}

// --- object operations -------------------------------------------------------------------------

bool Engine::object_known(const Oid& address) const {
  check_objects();
  return objects_.holds(address);
}

bool Engine::object_readable_by_me(const Oid& address) const {
  auto object = objects_.read_object(address);
  if (!object) return false;
  for (const std::string& name : (*object)->recipients) {
    if (name == codec::kHolderEveryone) return true;
    if (!hold_narrowed && name == identity_text_) return true;
  }
  return false;
}

std::optional<codec::Visibility> Engine::object_visibility_of(const Oid& address) const {
  auto object = objects_.read_object_fields(address);
  if (!object) return std::nullopt;
  return std::move(object->visibility);
}

bool Engine::materialized_matches(std::string_view path, codec::ByteView bytes) const {
  const Oid digest = codec::crypto::blake3(bytes);
  auto found = materialized.find(std::string(path));
  if (found == materialized.end()) return false;
  return std::equal(digest.begin(), digest.end(), found->second.begin());
}

void Engine::marooned_keys_drop(PlainKeyring& ring) const {
  if (!author_key) return;
  for (const codec::PurgeRecord& record : purges) {
    const auto* maroon = std::get_if<codec::MaroonRecord>(&record);
    if (maroon == nullptr || maroon->cut_off != *author_key) continue;
    if (!codec::verify_purge_signature(record)) continue;
    if (maroon_signer_has_grant(*maroon, grants)) ring.erase(maroon->target);
  }
  for (const codec::MaroonRecord& maroon : applied_maroons) {
    if (maroon.cut_off != *author_key) continue;
    if (!codec::verify_purge_signature(codec::PurgeRecord(maroon))) continue;
    if (maroon_signer_has_grant(maroon, grants)) ring.erase(maroon.target);
  }
}

// --- baseline ----------------------------------------------------------------------------------

void Engine::store_baseline(GraphBaseline baseline) {
  std::lock_guard<std::mutex> held(*baseline_lock_);
  baseline_ = std::move(baseline);
}

std::optional<GraphBaseline> Engine::baseline() const {
  std::lock_guard<std::mutex> held(*baseline_lock_);
  return baseline_;
}

// --- content -----------------------------------------------------------------------------------

ReadView flush_escrow(Engine& engine, std::uint64_t now) {
  release_due_escrow(engine.escrow, engine.keyring, now);
  return ReadView{engine, now};
}

codec::CodecResult<codec::Bytes> read_content(const ReadView& view, const Oid& address,
                                              std::string_view) {
  auto object = view.engine.objects().read_object(address);
  if (!object) return std::unexpected(object.error());
  return codec::read_sealed_object(**object, address, view.engine.keyring, view.now);
}

bool readable_now(const ReadView& view, const Oid& address, std::string_view identity_text) {
  if (const GrantAuditRow* row = grant_record_get(view.engine.grants, address, identity_text)) {
    if (row->expires_at && *row->expires_at <= view.now) return false;
  }
  // An object the position has opened before, not under an embargo, needs no read to tell.
  if (known_content_digest(view, address)) return true;
  auto object = view.engine.objects().read_object(address);
  if (!object) return false;
  return codec::key_is_readable(**object, address, view.engine.keyring, view.now);
}

std::optional<Oid> known_content_digest(const ReadView& view, const Oid& address) {
  const Engine& engine = view.engine;
  auto digest = engine.object_digests.find(address);
  if (!digest) return std::nullopt;
  if (!engine.keyring.contains(address) || !engine.objects().contains_object(address) ||
      engine.burn.contains(address)) {
    return std::nullopt;
  }
  return digest;
}

std::optional<Oid> escrowed_content_digest(const ReadView& view, const Oid& address) {
  const Engine& engine = view.engine;
  if (!engine.escrow.contains(address) || engine.burn.contains(address) ||
      !engine.objects().contains_object(address)) {
    return std::nullopt;
  }
  return engine.object_digests.find(address);
}

std::optional<Oid> comparable_content_digest(const ReadView& view, const Oid& address) {
  if (auto known = known_content_digest(view, address)) return known;
  return escrowed_content_digest(view, address);
}

namespace {

// Marks, among the addresses at the sorted positions, those the map holds; the others lose their
// answer. Few addresses are searched for; many are met by one walk of the map.
template <class AddressMap>
void keep_held(const AddressMap& map, std::span<const Oid> addresses,
               std::span<const std::size_t> sorted, std::vector<std::optional<Oid>>& answers) {
  if (sorted.size() * 16 < map.size()) {
    for (std::size_t i : sorted) {
      if (!map.contains(addresses[i])) answers[i].reset();
    }
    return;
  }
  auto at = map.begin();
  for (std::size_t i : sorted) {
    while (at != map.end() && at->first < addresses[i]) ++at;
    if (at == map.end() || at->first != addresses[i]) answers[i].reset();
  }
}

}  // namespace

std::vector<std::optional<Oid>> known_content_digests(const ReadView& view,
                                                      std::span<const Oid> addresses) {
  const Engine& engine = view.engine;
  std::vector<std::optional<Oid>> answers(addresses.size());
  std::vector<std::size_t> sorted;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    answers[i] = engine.object_digests.find(addresses[i]);
    if (answers[i] && !engine.burn.contains(addresses[i])) {
      sorted.push_back(i);
    } else {
      answers[i].reset();
    }
  }
  std::ranges::sort(sorted,
                    [&](std::size_t a, std::size_t b) { return addresses[a] < addresses[b]; });
  keep_held(engine.keyring, addresses, sorted, answers);
  engine.check_objects();
  std::erase_if(sorted, [&](std::size_t i) { return !answers[i]; });
  std::vector<Oid> asked;
  asked.reserve(sorted.size());
  for (std::size_t i : sorted) asked.push_back(addresses[i]);
  const std::vector<bool> held = engine.objects().holds_each(asked);
  for (std::size_t k = 0; k < sorted.size(); ++k) {
    if (!held[k]) answers[sorted[k]].reset();
  }
  return answers;
}

codec::CodecResult<Oid> open_content_digest(const ReadView& view, const Oid& address) {
  auto object = view.engine.objects().read_object(address);
  if (!object) return std::unexpected(object.error());
  auto plain = codec::read_sealed_object(**object, address, view.engine.keyring, view.now);
  if (!plain) return std::unexpected(plain.error());
  const Oid digest = codec::crypto::blake3(*plain);
  if (!(*object)->visibility.is_embargoed()) view.engine.object_digests.learn(address, digest);
  return digest;
}

bool withheld_from_identity(const Engine& engine, const Oid& address,
                            const codec::CodecError& error) {
  switch (error.kind()) {
    case codec::CodecErrorKind::Unauthorized:
    case codec::CodecErrorKind::Embargoed:
    case codec::CodecErrorKind::Expired:
    case codec::CodecErrorKind::CustodyLocked:
      return true;
    default:
      return engine.burn.contains(address);
  }
}

VerifyMemo verify_memo(const ReadView& view, const Oid& version, std::string_view identity_text) {
  return VerifyMemo{std::string(identity_text), view.now, version, {}};
}

bool content_equals(const ReadView& view, VerifyMemo* memo, std::string_view path,
                    const Oid& address, std::string_view identity_text, codec::ByteView expected) {
  bool names_address = false;
  if (memo != nullptr) {
    auto entry = view.engine.graph_path_entry(memo->version, path);
    names_address = entry && entry->address == address;
  }
  auto plain = read_content(view, address, identity_text);
  const bool equal = plain && std::ranges::equal(*plain, expected);
  if (equal && names_address && memo->now == view.now && memo->identity_text == identity_text) {
    memo->verified.insert(std::string(path));
  }
  return equal;
}

}  // namespace varn::core
