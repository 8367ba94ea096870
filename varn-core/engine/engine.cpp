/*
 * Keeps a version graph, an object store and the keys that open its objects, and answers questions
 * about all three. A graph may rest on an indexed file: its nodes stay unbuilt until a caller
 * needs one, and are then copied into graph_.nodes while the file's held flag stays set. So a node
 * in the map that store_number also finds is a built copy of a file node, and one it does not find
 * belongs to the position or was added since. Graph readers merge the two sources, and operations
 * that need the whole graph first call materialize_all, which drops the file backing. The free
 * functions at the end work on a ReadView, an engine paired with a moment in time, and compare or
 * open object content through it.
 */
#include "varn-core/engine/engine.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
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

// The wire encoding serves as the sort key, so records of different kinds can be compared without
// a rule for each kind.
codec::Bytes purge_bytes(const codec::PurgeRecord& record) {
  codec::ByteWriter out;
  codec::write_purge_record(out, record);
  return std::move(out.buffer());
}

}  // namespace

// Two records are equivalent in a container ordered by this exactly when their encodings are the
// same bytes. Every comparison encodes both records anew.
bool PurgeRecordLess::operator()(const codec::PurgeRecord& a, const codec::PurgeRecord& b) const {
  return purge_bytes(a) < purge_bytes(b);
}

// The mutexes live behind pointers because a mutex cannot be moved and an Engine can. A moved-from
// engine has null locks, so it may be destroyed or assigned to but not queried.
Engine::Engine(std::filesystem::path root, std::string identity_text)
    : root_(std::move(root)),
      identity_text_(std::move(identity_text)),
      graph_lock_(std::make_unique<std::recursive_mutex>()),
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
  // The file backing goes first: the new graph has all its nodes in memory, and a backing left in
  // place would mix the old file's nodes into its answers.
  store_.reset();
  graph_ = std::move(graph);
  rebuild_indexes();
}

void Engine::replace_graph_indexed(std::shared_ptr<const IndexedGraph> file, ViewParts parts) {
  // The mark is carried over by hand on both paths below, since each of them puts a newly made
  // graph in place of the one that holds it.
  const std::uint8_t withheld = graph_.withheld;
  // Without a list of heads there is nothing to walk from, so each node of the file is built and
  // the graph is kept wholly in memory, with no backing.
  if (!parts.heads) {
    std::vector<ChangeNode> versions;
    versions.reserve(file->size());
    for (std::uint32_t n = 0; n < file->size(); ++n) {
      auto node = file->node(n);
      if (!node) invariant_broken("a graph file node does not lie where its index says");
      versions.push_back(std::move(*node));
    }
    replace_graph(assemble_node_store(std::move(parts), versions));
    graph_.withheld = withheld;
    return;
  }
  // The position's own versions replace the store's of the same id; what the heads do not reach
  // is dropped, and a head is every listed id held that no held version names as a parent.
  NodeMap own;
  // When the position lists one id twice, the later version wins.
  for (ChangeNode& node : parts.working_versions) {
    const Oid id = node.version_id;
    own.insert_or_assign(id, std::move(node));
  }
  auto backing = std::make_unique<StoreBacking>();
  const IndexedGraph& index = *file;
  // A flag per file node, 1 when the graph holds it. It starts at 0 and is set by the walk, so
  // file nodes that no head reaches stay invisible to the accessors.
  backing->held.assign(index.size(), 0);
  // Set for a file node once a reached node names it as a parent; own_named does the same for the
  // position's versions. Together they decide which listed heads are real heads.
  std::vector<std::uint8_t> named(index.size(), 0);
  std::vector<std::uint8_t> visited(index.size(), 0);
  std::set<Oid> own_reached;
  std::set<Oid> own_named;
  // Entries are store numbers, or own versions by id.
  struct Step {
    std::uint32_t number = 0;
    const ChangeNode* own = nullptr;
  };
  std::vector<Step> stack;
  // True when a parent's number may not be trusted to give the right node: the position has
  // versions of its own, or two file nodes share an id. Equal ids are neighbours in id order, so
  // for ids A, B, B the loop stops at the second B.
  bool renumbered = !own.empty();
  const auto by_id = index.numbers_by_id();
  for (std::size_t i = 1; i < by_id.size() && !renumbered; ++i) {
    renumbered = index.id_of(by_id[i]) == index.id_of(by_id[i - 1]);
  }
  // The position's own versions are looked up first, which is what lets them stand in for file
  // nodes of the same id. The result is false when neither source has the id. Heads are pushed
  // with as_parent false, or every head would count as named and be dropped below.
  const auto push_id = [&](const Oid& id, bool as_parent) {
    if (auto found = own.find(id); found != own.end()) {
      if (as_parent) own_named.insert(id);
      stack.push_back(Step{0, &found->second});
      return true;
    }
    if (auto number = index.number_of(id)) {
      if (as_parent) named[*number] = 1;
      stack.push_back(Step{*number, nullptr});
      return true;
    }
    return false;
  };
  // Depth-first walk with an explicit stack, so a long history cannot exhaust the call stack. The
  // visited marks are shared by all heads, so history common to several of them is expanded once.
  for (const Oid& head : *parts.heads) {
    push_id(head, false);
    while (!stack.empty()) {
      const Step step = stack.back();
      stack.pop_back();
      if (step.own != nullptr) {
        if (!own_reached.insert(step.own->version_id).second) continue;
        // A parent found nowhere needs no note here: the own version stays in memory with its
        // parent list, and rebuild_indexes links it from there.
        for (const Oid& parent : step.own->parents) push_id(parent, true);
        continue;
      }
      const std::uint32_t n = step.number;
      if (visited[n] != 0) continue;
      visited[n] = 1;
      backing->held[n] = 1;
      const auto parents = index.parents_of(n);
      // The index has no number for a parent missing from the file, just kAbsentParent, so the ids
      // must be read from the node itself. Such a parent may still be one of the position's own
      // versions; if it is not, its id is kept in absent_named.
      const bool absent = std::ranges::find(parents, kAbsentParent) != parents.end();
      if (absent) {
        for (const Oid& parent : index.parent_ids(n)) {
          if (!push_id(parent, true)) backing->absent_named.insert(parent);
        }
        continue;
      }
      // By id where an id may stand for another node than the one numbered: a later node of the
      // same id replaces it, as loading keeps the last node of an id, and a position's own
      // version replaces both.
      for (const std::uint32_t parent : parents) {
        if (renumbered) {
          push_id(index.id_of(parent), true);
        } else {
          // With unique ids and no own versions the number is enough, and the lookup by id is
          // spared for each edge.
          named[parent] = 1;
          stack.push_back(Step{parent, nullptr});
        }
      }
    }
  }
  // Listed heads keep their order and lose duplicates. If A and B are listed and B has parent A,
  // the walk has marked A as named, so B alone remains.
  std::vector<Oid> heads;
  for (const Oid& head : *parts.heads) {
    if (std::ranges::find(heads, head) != heads.end()) continue;
    if (own.contains(head)) {
      if (own_reached.contains(head) && !own_named.contains(head)) heads.push_back(head);
      continue;
    }
    if (auto number = index.number_of(head); number && named[*number] == 0) heads.push_back(head);
  }
  ChangeGraph graph;
  graph.withheld = withheld;
  graph.heads = std::move(heads);
  for (auto& [id, node] : own) {
    if (!own_reached.contains(id)) continue;
    // The file's node of the same id is switched off, so store_number no longer finds it and the
    // id is answered by the own version alone.
    if (auto number = index.number_of(id)) backing->held[*number] = 0;
    graph.nodes.emplace(id, std::move(node));
  }
  backing->file = std::move(file);
  graph_ = std::move(graph);
  // At this point graph_.nodes has just the own versions, so children_ covers their links to
  // parents. Links from file nodes are answered by store_children.
  rebuild_indexes();
  store_ = std::move(backing);
}

const ChangeGraph& Engine::change_graph() const {
  // The caller receives the plain graph and can look at any node in it, so all held file nodes
  // must be in the map before it is handed out.
  if (store_) materialize_all();
  return graph_;
}

// Gives the file number of a version the graph holds through the backing. An id that the file
// contains but whose held flag is 0 is treated as not there.
std::optional<std::uint32_t> Engine::store_number(const Oid& id) const {
  if (!store_) return std::nullopt;
  auto number = store_->file->number_of(id);
  if (!number || store_->held[*number] == 0) return std::nullopt;
  return number;
}

const ChangeNode* Engine::materialize(std::uint32_t number) const {
  // The mutex is recursive because callers such as graph_node already hold it when they get here.
  const std::lock_guard<std::recursive_mutex> held(*graph_lock_);
  const Oid& id = store_->file->id_of(number);
  if (auto found = graph_.nodes.find(id); found != graph_.nodes.end()) return &found->second;
  auto node = store_->file->node(number);
  // The index vouched for this file when it was mapped; bytes not where it says were changed in
  // place under it since, which varn never does to a graph file.
  if (!node) invariant_broken("the graph file changed in place while this verb read it");
  // The held flag stays 1 and children_ is not touched: the file index goes on answering for this
  // node's links, and store_number still tells the built copy from an own version.
  return &graph_.nodes.emplace(id, std::move(*node)).first->second;
}

void Engine::materialize_all() const {
  const std::lock_guard<std::recursive_mutex> held(*graph_lock_);
  if (!store_) return;
  for (std::uint32_t n = 0; n < store_->held.size(); ++n) {
    if (store_->held[n] != 0) materialize(n);
  }
  // The backing must be gone before the indexes are rebuilt. From here on children_ is the sole
  // source of children, so it has to take in the links the file index answered for until now.
  store_.reset();
  const_cast<Engine*>(this)->rebuild_indexes();
}

std::vector<Oid> Engine::store_children(const Oid& id) const {
  std::vector<Oid> out;
  const std::lock_guard<std::recursive_mutex> held(*graph_lock_);
  if (!store_) return out;
  const IndexedGraph& file = *store_->file;
  if (store_->child_offsets.empty()) {
    // Counting sort of the held nodes by parent number.
    std::vector<std::uint32_t>& offsets = store_->child_offsets;
    // The table is built on the first question and kept with the backing. Offsets are counted one
    // slot ahead: with nodes 1 and 2 both children of 0 in a file of three, the counts are 0, 2,
    // 0, 0 and the running sums 0, 2, 2, 2, so the children of 0 lie at positions 0 up to 2.
    offsets.assign(file.size() + 1, 0);
    for (std::uint32_t n = 0; n < file.size(); ++n) {
      if (store_->held[n] == 0) continue;
      for (std::uint32_t parent : file.parents_of(n)) {
        if (parent != kAbsentParent) ++offsets[parent + 1];
      }
    }
    for (std::size_t i = 1; i < offsets.size(); ++i) offsets[i] += offsets[i - 1];
    // A working copy of the start positions, moved forward as children are placed, while offsets
    // itself stays unchanged for later lookups.
    std::vector<std::uint32_t> fill(offsets.begin(), offsets.end() - 1);
    store_->child_numbers.assign(offsets.back(), 0);
    for (std::uint32_t n = 0; n < file.size(); ++n) {
      if (store_->held[n] == 0) continue;
      for (std::uint32_t parent : file.parents_of(n)) {
        if (parent != kAbsentParent) store_->child_numbers[fill[parent]++] = n;
      }
    }
  }
  if (store_->absent_named.contains(id)) {
    // Named by nodes whose index holds no number for it: their bytes name it.
    for (std::uint32_t n = 0; n < file.size(); ++n) {
      const auto parents = file.parents_of(n);
      if (store_->held[n] == 0 || std::ranges::find(parents, kAbsentParent) == parents.end()) {
        continue;
      }
      for (const Oid& parent : file.parent_ids(n)) {
        if (parent == id) out.push_back(file.id_of(n));
      }
    }
  }
  // Several file nodes may share the id, and children are filed under the number their index entry
  // names, so the lists of all those numbers are joined. The result is unsorted and may repeat an
  // id; graph_children puts it in order.
  for (const std::uint32_t number : file.numbers_of(id)) {
    const std::uint32_t from = store_->child_offsets[number];
    const std::uint32_t to = store_->child_offsets[number + 1];
    for (std::uint32_t at = from; at < to; ++at) {
      out.push_back(file.id_of(store_->child_numbers[at]));
    }
  }
  return out;
}

void Engine::rebuild_indexes() {
  // Labels are dropped rather than rebuilt; graph_labels_of gathers them again when next asked.
  labels_.reset();
  children_.clear();
  for (const auto& [id, node] : graph_.nodes) {
    // Parents are entered whether or not the graph holds them, so a child that arrives before its
    // parent is already linked when the parent comes.
    for (const Oid& parent : node.parents) children_[parent].push_back(id);
  }
  invalidate_order();
}

bool Engine::has_children(const Oid& id) const {
  auto found = children_.find(id);
  if (found != children_.end() && !found->second.empty()) return true;
  if (!store_) return false;
  // An id in absent_named was put there because a held node names it as a parent, so membership
  // alone proves a child and the table need not be built.
  return store_->absent_named.contains(id) || !store_children(id).empty();
}

void Engine::unlink_children(const ChangeNode& node) {
  for (const Oid& parent : node.parents) {
    auto found = children_.find(parent);
    if (found == children_.end()) continue;
    auto& list = found->second;
    auto it = std::find(list.begin(), list.end(), node.version_id);
    // One entry is removed for each time the node names the parent, mirroring how links are added:
    // a parent named twice was entered twice.
    if (it != list.end()) list.erase(it);
    if (list.empty()) children_.erase(found);
  }
}

// --- graph mutation ----------------------------------------------------------------------------

void Engine::insert_version(ChangeNode node) {
  // A version already held is left as it is, including its signature; the incoming node is
  // discarded.
  if (graph_.nodes.contains(node.version_id) || store_number(node.version_id)) return;
  const Oid id = node.version_id;
  // A version that gains a child is no longer a head. This reads node.parents, so it has to come
  // before the node is moved into the map.
  std::erase_if(graph_.heads, [&](const Oid& head) { return contains(node.parents, head); });
  for (const Oid& parent : node.parents) children_[parent].push_back(id);
  const ChangeNode& inserted = graph_.nodes.emplace(id, std::move(node)).first->second;
  invalidate_order();
  // Labels not gathered yet need no update, since the first question will read this version along
  // with the rest.
  if (labels_) note_labels(inserted);
  // A version can arrive after its child. If C with parent P is inserted first, C becomes a head;
  // when P follows, it already has a child and must not become one.
  if (has_children(id)) return;
  if (!contains(graph_.heads, id)) graph_.heads.push_back(id);
}

void Engine::remove_head(const Oid& id) {
  if (!contains(graph_.heads, id)) return;
  // Erasing a node from the map would not remove it while the file backing still holds it: the
  // next lookup would build it again. So the whole graph is brought into memory and the backing
  // dropped first.
  materialize_all();
  auto held = graph_.nodes.find(id);
  if (held == graph_.nodes.end()) return;
  ChangeNode removed = std::move(held->second);
  graph_.nodes.erase(held);
  labels_.reset();
  // The links must go before the loop over the parents below, which asks whether a parent has any
  // child left.
  unlink_children(removed);
  invalidate_order();
  std::erase(graph_.heads, id);
  // A parent becomes a head when its last child goes. If P has children A and B, removing A leaves
  // P covered by B; removing B afterwards makes P a head.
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

// Takes the id off the list of heads and nothing more: the version stays in the graph and its
// parents do not become heads, unlike with remove_head.
bool Engine::relay_drop_head(const Oid& id) {
  check_graph();
  if (!contains(graph_.heads, id)) return false;
  std::erase(graph_.heads, id);
  return true;
}

// The same removal as relay_drop_head, but without the graph check and without telling whether the
// id was listed.
void Engine::drop_head_entry(const Oid& id) {
  std::erase(graph_.heads, id);
}

bool Engine::set_signature(const Oid& id, const codec::Signature& signature) {
  // The file is not written to, so a file node is built first and the signature is set on the
  // copy. Lookups try the map before the file, so later readers see the new signature.
  if (auto number = store_number(id)) materialize(*number);
  auto found = graph_.nodes.find(id);
  if (found == graph_.nodes.end()) return false;
  found->second.signature = signature;
  return true;
}

// --- graph accessors ---------------------------------------------------------------------------

const ChangeNode* Engine::graph_node(const Oid& id) const {
  // The map is tried first because a built copy may carry a signature that the file lacks. The
  // pointer leads into graph_.nodes and must not be kept past a call that removes the version or
  // replaces the graph.
  check_graph();
  const std::lock_guard<std::recursive_mutex> held(*graph_lock_);
  auto found = graph_.nodes.find(id);
  if (found != graph_.nodes.end()) return &found->second;
  if (auto number = store_number(id)) return materialize(*number);
  return nullptr;
}

// Nothing is returned for a version the graph does not hold, which callers can tell from a held
// version with an empty manifest. graph_manifest_or_empty merges the two cases.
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
  check_graph();
  {
    const std::lock_guard<std::recursive_mutex> held(*graph_lock_);
    // For a file node not yet built, the parents come from the file without building the node, so
    // walks over long histories stay cheap. graph_change_id and graph_authored_at take the same
    // shortcut through the index record.
    if (!graph_.nodes.contains(id)) {
      if (auto number = store_number(id)) return store_->file->parent_ids(*number);
    }
  }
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
  check_graph();
  {
    const std::lock_guard<std::recursive_mutex> held(*graph_lock_);
    if (!graph_.nodes.contains(id)) {
      if (auto number = store_number(id)) return store_->file->record(*number).change_id;
    }
  }
  const ChangeNode* node = graph_node(id);
  return node ? node->change_id : std::nullopt;
}

std::optional<std::uint64_t> Engine::graph_authored_at(const Oid& id) const {
  check_graph();
  {
    const std::lock_guard<std::recursive_mutex> held(*graph_lock_);
    if (!graph_.nodes.contains(id)) {
      if (auto number = store_number(id)) return store_->file->record(*number).authored_at;
    }
  }
  const ChangeNode* node = graph_node(id);
  return node ? node->authored_at : std::nullopt;
}

bool Engine::graph_has_child(const Oid& id) const {
  check_graph();
  // An id that is named as a parent but not held gives false here, although has_children alone
  // would say true.
  return graph_holds(id) && has_children(id);
}

std::vector<Oid> Engine::graph_children(const Oid& id) const {
  check_graph();
  // The children of an id the graph does not hold (a shallow history's edge) are asked of the
  // whole graph: the index numbers no such parent.
  if (store_ && !graph_holds(id) && store_->absent_named.contains(id)) materialize_all();
  std::vector<Oid> out = store_children(id);
  if (auto found = children_.find(id); found != children_.end()) {
    out.insert(out.end(), found->second.begin(), found->second.end());
  }
  // File children and in-memory children are joined here, and a child that names this id twice as
  // a parent is listed twice before duplicates are removed.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<Oid> Engine::graph_heads() const {
  // The list of heads is complete in graph_ even while nodes are still in the file, so nothing has
  // to be built.
  return core::graph_heads(graph_);
}

const std::vector<const ChangeNode*>& Engine::graph_topo_order() const {
  check_graph();
  materialize_all();
  // The cached order holds pointers into graph_.nodes. For that reason insert_version, remove_head
  // and rebuild_indexes all call invalidate_order when they change the set of nodes.
  if (!topo_cache_) topo_cache_ = core::graph_topo_order(graph_);
  return *topo_cache_;
}

std::vector<Oid> Engine::graph_ids_topo() const {
  check_graph();
  const std::lock_guard<std::recursive_mutex> held(*graph_lock_);
  if (!store_) return node_ids(graph_topo_order());
  // graph_topo_order's walk, over the index: no node is built.
  const IndexedGraph& file = *store_->file;
  // Versions the backing does not hold, sorted by id so that they can be merged with the file's id
  // order below. Built copies of file nodes are left out, as they are met through the index.
  std::map<Oid, const ChangeNode*> own;
  for (const auto& [id, node] : graph_.nodes) {
    if (!store_number(id)) own.emplace(id, &node);
  }
  std::vector<std::uint8_t> visited_numbers(file.size(), 0);
  std::set<Oid> visited_ids;
  std::vector<Oid> out;
  // The flag is false for an id still to be visited and true once its parents are stacked above
  // it. Popping a true entry means all of those are done and the id can be written out.
  std::vector<std::pair<Oid, bool>> stack;
  const auto walk = [&](const Oid& start) {
    stack.emplace_back(start, false);
    while (!stack.empty()) {
      // Copied rather than referenced, because pop_back destroys the element on the next line.
      const auto [id, expanded] = stack.back();
      stack.pop_back();
      if (expanded) {
        out.push_back(id);
        continue;
      }
      if (auto found = own.find(id); found != own.end()) {
        if (!visited_ids.insert(id).second) continue;
        stack.emplace_back(id, true);
        const auto& parents = found->second->parents;
        // Pushed in reverse so that the first parent is walked first. For M with parents A and B,
        // both without parents, the output is A, B, M.
        for (auto it = parents.rbegin(); it != parents.rend(); ++it) stack.emplace_back(*it, false);
        continue;
      }
      const std::optional<std::uint32_t> number = store_number(id);
      // A parent held by neither source is passed over, so the order lists held versions alone.
      if (!number) continue;
      if (visited_numbers[*number] != 0) continue;
      visited_numbers[*number] = 1;
      stack.emplace_back(id, true);
      const auto parents = file.parents_of(*number);
      if (std::ranges::find(parents, kAbsentParent) != parents.end()) {
        const std::vector<Oid> named = file.parent_ids(*number);
        for (auto it = named.rbegin(); it != named.rend(); ++it) stack.emplace_back(*it, false);
      } else {
        for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
          stack.emplace_back(file.id_of(*it), false);
        }
      }
    }
  };
  // Walks start from every held id in ascending order: the store's and the position's merged.
  auto next_own = own.begin();
  for (const std::uint32_t n : file.numbers_by_id()) {
    if (store_->held[n] == 0) continue;
    const Oid& id = file.id_of(n);
    for (; next_own != own.end() && next_own->first < id; ++next_own) walk(next_own->first);
    walk(id);
  }
  for (; next_own != own.end(); ++next_own) walk(next_own->first);
  return out;
}

bool Engine::graph_holds(const Oid& id) const {
  check_graph();
  const std::lock_guard<std::recursive_mutex> held(*graph_lock_);
  return graph_.nodes.contains(id) || store_number(id).has_value();
}

bool Engine::graph_reaches(const Oid& descendant, const Oid& ancestor) const {
  check_graph();
  return reaches_through_parents(descendant, ancestor, [&](const Oid& id, std::vector<Oid>& out) {
    // An id the graph does not hold adds no parents, so the walk ends at the edge of a shallow
    // history.
    if (!graph_holds(id)) return;
    for (const Oid& parent : graph_parents(id)) out.push_back(parent);
  });
}

void Engine::graph_for_each_version(
    const std::function<void(const Oid&, const std::optional<codec::ChangeId>&,
                             std::span<const Oid>)>& visit) const {
  // Calls visit once for each held version, in no topological order and with the lock held. The
  // span given for a file node views a buffer that the next round reuses, so a callback that wants
  // to keep it must copy it.
  check_graph();
  const std::lock_guard<std::recursive_mutex> held(*graph_lock_);
  for (const auto& [id, node] : graph_.nodes) {
    if (store_number(id)) continue;  // met below, through the index
    visit(id, node.change_id, node.predecessors);
  }
  if (!store_) return;
  const IndexedGraph& file = *store_->file;
  std::vector<Oid> predecessors;
  for (std::uint32_t n = 0; n < file.size(); ++n) {
    if (store_->held[n] == 0) continue;
    const GraphIndexRecord& record = file.record(n);
    const auto numbers = file.predecessors_of(n);
    predecessors.clear();
    if (std::ranges::find(numbers, kAbsentParent) != numbers.end()) {
      // A predecessor the file does not hold before this node is named only in its bytes.
      predecessors = materialize(n)->predecessors;
    } else {
      for (std::uint32_t p : numbers) predecessors.push_back(file.id_of(p));
    }
    visit(record.version_id, record.change_id, predecessors);
  }
}

std::vector<Oid> Engine::graph_ids_with_prefix(std::string_view hex) const {
  check_graph();
  const std::lock_guard<std::recursive_mutex> held(*graph_lock_);
  std::vector<Oid> out;
  for (const auto& [id, node] : graph_.nodes) {
    if (codec::hex_encode(id).starts_with(hex)) out.push_back(id);
  }
  if (store_) {
    for (const std::uint32_t n : store_->file->numbers_with_prefix(hex)) {
      if (store_->held[n] != 0) out.push_back(store_->file->id_of(n));
    }
  }
  std::ranges::sort(out);
  // A file node that has been built is found in both passes, once in the map and once through the
  // index.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<Oid> Engine::graph_versions_recording_moves() const {
  check_graph();
  const std::lock_guard<std::recursive_mutex> held(*graph_lock_);
  std::vector<Oid> out;
  for (const auto& [id, node] : graph_.nodes) {
    if (!node.path_pairs.empty()) out.push_back(id);
  }
  if (store_) {
    const IndexedGraph& file = *store_->file;
    for (std::uint32_t n = 0; n < file.size(); ++n) {
      // The index record carries a flag for this, so file nodes are sifted without building them.
      if (store_->held[n] != 0 && file.record(n).records_moves) out.push_back(file.id_of(n));
    }
  }
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<const ChangeNode*> Engine::graph_unstored_topo_order() const {
  check_graph();
  const std::lock_guard<std::recursive_mutex> held(*graph_lock_);
  if (!store_) return graph_topo_order();
  const IndexedGraph& file = *store_->file;
  for (std::uint32_t n = 0; n < file.size(); ++n) {
    // One held file node recorded as authored but unsigned is enough to make the caller get the
    // whole graph's order instead of the shorter list. The flag is the file's, so a signature set
    // on a built copy since does not change this choice.
    if (store_->held[n] != 0 && file.record(n).authored_unsigned) return graph_topo_order();
  }
  std::vector<const ChangeNode*> unstored;
  for (const auto& [id, node] : graph_.nodes) {
    if (!store_number(id)) unstored.push_back(&node);
  }
  // The store's nodes are ancestors of these, never descendants: the order among these alone
  // is the one the whole graph's gives them.
  return nodes_topo_order(unstored);
}

std::set<Oid> Engine::graph_absent_parents() const {
  check_graph();
  const std::lock_guard<std::recursive_mutex> held(*graph_lock_);
  if (!store_) return core::graph_absent_parents(graph_);
  // A held store node's parents are held too, but for those the walk from the heads found
  // nowhere; a version added since may hold one of those.
  std::set<Oid> out;
  for (const Oid& id : store_->absent_named) {
    // An id missing when the graph was loaded may have been added by insert_version later;
    // absent_named is not updated then, so the check is made at each call.
    if (!graph_holds(id)) out.insert(id);
  }
  for (const auto& [id, node] : graph_.nodes) {
    // Built copies of file nodes are skipped because absent_named already accounts for their
    // missing parents.
    if (store_number(id)) continue;
    for (const Oid& parent : node.parents) {
      if (!graph_holds(parent)) out.insert(parent);
    }
  }
  return out;
}

// Records one label per address for each distinct pair of tier and reveal time. An address found
// at two paths with the same pair keeps the path met first; a different reveal time adds a second
// label. labels_ must be set before the call.
void Engine::note_labels(const ChangeNode& node) const {
  for (const auto& [path, entry] : node.manifest.entries()) {
    std::vector<HeldLabel>& labels = (*labels_)[entry.address];
    const bool known = std::ranges::any_of(labels, [&](const HeldLabel& label) {
      return label.visibility.tier() == entry.visibility.tier() &&
             label.visibility.reveal_at() == entry.visibility.reveal_at();
    });
    if (!known) labels.push_back(HeldLabel{path, entry.visibility});
  }
}

std::span<const HeldLabel> Engine::graph_labels_of(const Oid& address) const {
  check_graph();
  const std::lock_guard<std::recursive_mutex> held(*graph_lock_);
  if (!labels_) {
    // Ids are collected first and nodes built afterwards: graph_node may add to graph_.nodes,
    // which graph_for_each_version is iterating while it calls back.
    std::vector<Oid> ids;
    graph_for_each_version([&](const Oid& id, const std::optional<codec::ChangeId>&,
                               std::span<const Oid>) { ids.push_back(id); });
    labels_.emplace();
    for (const Oid& id : ids) {
      if (const ChangeNode* node = graph_node(id)) note_labels(*node);
    }
  }
  auto found = labels_->find(address);
  if (found == labels_->end()) return {};
  // The span views labels_ itself. A later insert_version may extend that list and a removal or
  // graph replacement drops it, so the span should be used before either happens.
  return found->second;
}

std::optional<FileIdentity> Engine::graph_file_identity() const {
  const std::lock_guard<std::recursive_mutex> held(*graph_lock_);
  // There is no identity once the graph is wholly in memory, which includes any time after
  // materialize_all has run.
  if (!store_) return std::nullopt;
  return store_->file->identity();
}

std::vector<Oid> Engine::graph_authored_unsigned() const {
  check_graph();
  const std::lock_guard<std::recursive_mutex> held(*graph_lock_);
  // This pass covers the nodes in memory with their present signatures. A version unsigned in the
  // file but signed since is left out here, and the loop below skips it because it has been built.
  std::vector<Oid> out = authored_unsigned_versions(graph_);
  if (store_) {
    const IndexedGraph& file = *store_->file;
    for (std::uint32_t n = 0; n < file.size(); ++n) {
      // A node built since answers for itself: its signature may have been set.
      if (store_->held[n] != 0 && file.record(n).authored_unsigned &&
          !graph_.nodes.contains(file.id_of(n))) {
        out.push_back(file.id_of(n));
      }
    }
    std::ranges::sort(out);
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  return out;
}

ViewSnapshot Engine::graph_view_snapshot() const {
  check_graph();
  ViewSnapshot snapshot;
  snapshot.unsigned_ids = graph_authored_unsigned();
  // With no heads the snapshot's field keeps its default. Otherwise the heads are sorted in a
  // copy, so the order in which they were gained does not show in the snapshot.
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

// Goes by the recipient names written in the object and tries no key. While hold_narrowed is set
// the engine's own name does not count, and just an object addressed to everyone passes.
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

// Compares digests, so the bytes last recorded for the path need not be kept. A path with no
// record never matches.
bool Engine::materialized_matches(std::string_view path, codec::ByteView bytes) const {
  const Oid digest = codec::crypto::blake3(bytes);
  auto found = materialized.find(std::string(path));
  if (found == materialized.end()) return false;
  return std::equal(digest.begin(), digest.end(), found->second.begin());
}

// Removes from the given ring the keys of objects this engine's author was cut off from. A record
// counts when it names the author's key, its signature verifies and its signer has a grant; the
// plain key comparison comes first so that signatures of unrelated records are not checked.
// Without an author key nothing is dropped.
void Engine::marooned_keys_drop(PlainKeyring& ring) const {
  if (!author_key) return;
  for (const codec::PurgeRecord& record : purges) {
    const auto* maroon = std::get_if<codec::MaroonRecord>(&record);
    if (maroon == nullptr || maroon->cut_off != *author_key) continue;
    if (!codec::verify_purge_signature(record)) continue;
    if (maroon_signer_has_grant(*maroon, grants)) ring.erase(maroon->target);
  }
  // Maroons already applied are gone through as well, so a ring that still has such a key loses it
  // even when purges no longer lists the record.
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
  // Returned as a copy made under the lock, so the caller's value is unaffected by a later
  // store_baseline.
  return baseline_;
}

// --- content -----------------------------------------------------------------------------------

ReadView flush_escrow(Engine& engine, std::uint64_t now) {
  // Escrow due by now is released before the view is made, and the view carries the same moment,
  // so reads through it use the keyring as the release left it.
  release_due_escrow(engine.escrow, engine.keyring, now);
  return ReadView{engine, now};
}

codec::CodecResult<codec::Bytes> read_content(const ReadView& view, const Oid& address,
                                              std::string_view) {
  // The identity argument is unused: the result depends on the object, the keyring and the view's
  // time. Failure to find the object and failure to open it both come back as the error.
  auto object = view.engine.objects().read_object(address);
  if (!object) return std::unexpected(object.error());
  return codec::read_sealed_object(**object, address, view.engine.keyring, view.now);
}

bool readable_now(const ReadView& view, const Oid& address, std::string_view identity_text) {
  if (const GrantAuditRow* row = grant_record_get(view.engine.grants, address, identity_text)) {
    // The expiry moment itself already counts as expired: with expires_at 100 the object is
    // readable at 99 and not at 100. With no grant row, or a row without an expiry, the decision
    // falls to the key.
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
  // A digest learned earlier is given out just while the key and the object are still held and the
  // address is not burned, so dropping a key also ends the answers based on it.
  if (!engine.keyring.contains(address) || !engine.objects().contains_object(address) ||
      engine.burn.contains(address)) {
    return std::nullopt;
  }
  return digest;
}

// Lets content be compared while its key is in escrow: the digest is returned, but the object is
// not opened. A burned or missing object gives no answer.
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
  // Lookups one by one pay off when the addresses are few beside the map. For a map of 1600
  // entries, 99 addresses are looked up singly and 100 are met by the walk.
  if (sorted.size() * 16 < map.size()) {
    for (std::size_t i : sorted) {
      if (!map.contains(addresses[i])) answers[i].reset();
    }
    return;
  }
  // Map and positions both ascend by address, so the iterator never has to go back. It is not
  // advanced on a match, which lets a repeated address match again.
  auto at = map.begin();
  for (std::size_t i : sorted) {
    while (at != map.end() && at->first < addresses[i]) ++at;
    if (at == map.end() || at->first != addresses[i]) answers[i].reset();
  }
}

}  // namespace

// Gives for each address what known_content_digest would, but checks keys and objects in bulk.
// Answers stand in the order of the addresses asked, with an empty one where a check fails.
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
  // Positions are sorted, not the addresses, so the answers can stay in the caller's order while
  // keep_held gets the ascending order it relies on.
  std::ranges::sort(sorted,
                    [&](std::size_t a, std::size_t b) { return addresses[a] < addresses[b]; });
  keep_held(engine.keyring, addresses, sorted, answers);
  engine.check_objects();
  // Positions that lost their answer to the keyring check are dropped, so the object store is
  // asked about the remaining ones alone. After this, asked and held line up with sorted index by
  // index.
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
  // The digest of an embargoed object is returned but not remembered: known_content_digest does
  // not look at the time, so a remembered one would be given out regardless of the embargo.
  if (!(*object)->visibility.is_embargoed()) view.engine.object_digests.learn(address, digest);
  return digest;
}

// Separates content this identity may not have from other failures such as damaged data. A burned
// address counts as withheld whatever the error was.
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
  // The memo starts with no verified paths and is tied to one identity, moment and version;
  // content_equals checks all three before adding to it.
  return VerifyMemo{std::string(identity_text), view.now, version, {}};
}

bool content_equals(const ReadView& view, VerifyMemo* memo, std::string_view path,
                    const Oid& address, std::string_view identity_text, codec::ByteView expected) {
  // A match is noted under the path, so it may be noted just when the memo's version has this very
  // address at that path. Otherwise equal content from another version would mark the path as
  // verified.
  bool names_address = false;
  if (memo != nullptr) {
    auto entry = view.engine.graph_path_entry(memo->version, path);
    names_address = entry && entry->address == address;
  }
  auto plain = read_content(view, address, identity_text);
  // Content that cannot be read compares as unequal, and the reason is not passed on.
  const bool equal = plain && std::ranges::equal(*plain, expected);
  if (equal && names_address && memo->now == view.now && memo->identity_text == identity_text) {
    memo->verified.insert(std::string(path));
  }
  return equal;
}

}  // namespace varn::core
