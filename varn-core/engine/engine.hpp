#pragma once
// engine/ holds the Engine and the services over it that load, file, walk, collect, sweep and
// persist a repository's state. It may include store/, worktree/, graph/, clock and parallel;
// the op log's view steps and merge/ sit above it.
//
// The Engine: the core record a verb's repository handle holds for one verb. It carries the
// change graph and the object store together with the key, grant and purge records. A part the
// verb's `COMMANDS` row did not declare is present but withheld, and any read of it stops the
// program: a withheld part never reads as an empty one.
//
// The graph is reached only through the engine, which keeps two private indexes beside it (the
// children of every id, and the topological order while the graph is unchanged), so inserting a
// version or asking for children never scans every node.
//
// A graph loaded through the graph file's index is held lazily: the store's versions stay in the
// mapped file and a node is built the first time a verb asks for it, while heads, parents, change
// ids and ancestry are answered from the index. A question about every node (the whole graph, its
// topological order, a head's removal) builds every node once and drops the index.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-codec/attestation.hpp"
#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/path_order.hpp"
#include "varn-codec/purge_record.hpp"
#include "varn-codec/rename_pairs.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-core/graph/change_graph.hpp"
#include "varn-core/graph/node_collections.hpp"
#include "varn-core/store/burn_file.hpp"
#include "varn-core/store/deposits.hpp"
#include "varn-core/store/grant_audit.hpp"
#include "varn-core/store/object_digests.hpp"
#include "varn-core/store/object_store.hpp"
#include "varn-core/store/indexed_graph.hpp"
#include "varn-core/store/persist_codec.hpp"
#include "varn-core/store/position_records.hpp"
#include "varn-core/store/position_view.hpp"

namespace varn::core {

using Keyring = PlainKeyring;
using Escrow = PlainEscrow;

// Purge records ordered by their encoding, so equal records are kept once.
struct PurgeRecordLess {
  bool operator()(const codec::PurgeRecord& a, const codec::PurgeRecord& b) const;
};
using PurgeSet = std::set<codec::PurgeRecord, PurgeRecordLess>;

// Whose burn requests the engine honours: a repository's registered peers (every other signer is
// held for review), or a relay's allow list (every other signer is refused). The verdict itself is
// purge_policy_verdict's (purge_intake.hpp).
struct PurgePolicy {
  enum class Kind : std::uint8_t { kPeer = 0, kRelay = 1 };
  Kind kind = Kind::kPeer;
  std::vector<codec::PublicKey> keys;
  bool operator==(const PurgePolicy&) const = default;
};

// Per path, the digest of the content last written to the working tree (first 32 bytes).
using MaterializedRecord = std::map<std::string, std::array<std::uint8_t, 64>, codec::PathLess>;

// The position's sparse view as a test on repository paths: true for a path inside the view.
using ViewMatcher = std::function<bool(std::string_view)>;

// The position's graph view as one comparable value: authored-but-unsigned ids (ascending), the
// sorted head list (none when there are no heads), the conflict and the resolved records.
struct ViewSnapshot {
  std::vector<codec::Oid> unsigned_ids;
  std::optional<std::vector<codec::Oid>> heads;
  ConflictMap conflicts;
  ConflictMap resolved;
  bool operator==(const ViewSnapshot&) const = default;
};

// One label the held versions give an address: the visibility an entry names it with, and a path
// of such an entry.
struct HeldLabel {
  std::string path;
  codec::Visibility visibility;
};

// The graph view as last read or written, against which persisting decides whether the
// position's view must be written.
struct GraphBaseline {
  std::filesystem::path heads_path;
  std::vector<codec::Oid> working_ids;                   // ascending
  std::optional<std::vector<codec::Oid>> heads_as_read;  // ascending; absent without a file
  ConflictMap conflicts;
  ConflictMap resolved;
  ViewSnapshot snapshot;
  bool operator==(const GraphBaseline&) const = default;
};

class Engine {
 public:
  // The engine of a store being created (or a relay's): every part empty and none withheld.
  Engine(std::filesystem::path root, std::string identity_text);
  Engine(Engine&&) noexcept;
  Engine& operator=(Engine&&) noexcept;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  const std::filesystem::path& root() const { return root_; }
  const std::string& identity_text() const { return identity_text_; }

  // --- the two parts --------------------------------------------------------------------
  // The graph as held. Queries over it check the guard themselves; mutation goes through the
  // engine so the indexes stay current.
  // Asking for it builds every node of a lazily held graph.
  const ChangeGraph& change_graph() const;
  // Replaces the whole graph (loading, rebuilding); the indexes are rebuilt from it. The graph
  // is then held whole.
  void replace_graph(ChangeGraph graph);
  // The graph as assemble_node_store builds it from the position's parts and the store's indexed
  // graph file, held lazily. Without a head list every node is built (the heads are then every
  // version no other names).
  void replace_graph_indexed(std::shared_ptr<const IndexedGraph> store, ViewParts parts);
  void set_graph_withheld(bool withheld) { graph_.withheld = withheld ? 1 : 0; }
  bool graph_withheld() const { return graph_.withheld != 0; }
  // Stops the program when the graph is withheld.
  void check_graph() const;

  ObjectStore& objects() { return objects_; }
  const ObjectStore& objects() const { return objects_; }
  // Stops the program when the object store is withheld.
  void check_objects() const;

  // --- records ----------------------------------------------------------------------------
  PlainKeyring keyring;
  PlainEscrow escrow;
  GrantAuditTrail grants;
  DepositSet deposits;
  PurgeSet purges;
  // Maroon records applied to this engine that are not kept in `purges` (a stow passes a maroon on
  // only for an honoured sender): the persist must drop their keys too, or the keyring on disk
  // would bring a revoked key back.
  std::vector<codec::MaroonRecord> applied_maroons;
  ConflictMap conflicts;
  ConflictMap resolved;
  codec::AttestationMap attestations;
  BurnLog burn;
  // Purge requests held for a human's decision, filed when the engine is persisted; each is an
  // 8-byte received time and the record (held_purge_message, content_ops.hpp).
  std::vector<codec::Bytes> held_purge_requests;
  MaterializedRecord materialized;
  // The position's record of which plaintext digest each object opened to; empty and never
  // saved unless the load gave it the position's file.
  ObjectDigests object_digests;
  std::optional<codec::PublicKey> author_key;
  bool hold_narrowed = false;
  // Installed by the repository handle: the sparse view (absent when it has no patterns), the
  // paths the position recorded but never wrote to disk, and the disk's stale pre-pull copies.
  std::shared_ptr<const ViewMatcher> view_matcher;
  PathSet never_materialized_paths;
  // Paths an ingest changed without rewriting the disk, with the digest of the bytes the disk
  // still shows and the content address the position now has.
  StaleDiskMap stale_disk_paths;
  // Paths whose working file still holds bytes a burn destroyed, untouched since the burn: a
  // capture keeps what the position records there, as for a stale copy.
  PathSet burned_disk_paths;
  // Where the user stands below the root ("" at the root), for refusals that suggest a PATH
  // argument to type.
  std::string from_dir;
  // The plaintext digest of each target burned while this engine was open, by the path its burn
  // named, told while the key was still at hand; the repository handle notes the working files
  // still holding those bytes and then clears it. Never saved.
  std::vector<std::pair<std::string, codec::Oid>> burned_plaintext;

  // Built as the peer policy over no keys, so a new engine holds every burn request until its
  // owner installs the keys it means (install_peer_purge_policy, install_relay_purge_policy).
  PurgePolicy purge_policy;

  // --- graph mutation (not guarded: they only write) ---------------------------------------
  // The first node stored under an id stays; the new node's parents leave the head list and it
  // becomes a head unless a held node already names it as a parent.
  void insert_version(ChangeNode node);
  // Removes a held head; each of its held parents that no remaining node builds on becomes a
  // head again, appended at the end.
  void remove_head(const codec::Oid& id);
  // Runs remove_head when the id is a head, answering whether it was (guarded).
  bool try_remove_head(const codec::Oid& id);
  // Takes a head out of the head list and keeps its node (guarded).
  bool relay_drop_head(const codec::Oid& id);
  // Takes every occurrence of the id out of the head list; the node stays.
  void drop_head_entry(const codec::Oid& id);
  // Stores the signature on a held version, replacing one there; the id is unchanged, since the
  // signature is not hashed. Answers whether the version was held.
  bool set_signature(const codec::Oid& id, const codec::Signature& signature);

  // --- graph accessors (guarded; an unknown id gives none, false or an empty list) ----------
  const ChangeNode* graph_node(const codec::Oid& id) const;
  std::optional<codec::ManifestMap> graph_manifest(const codec::Oid& id) const;
  codec::ManifestMap graph_manifest_or_empty(const codec::Oid& id) const;
  std::optional<codec::ManifestEntry> graph_path_entry(const codec::Oid& id,
                                                       std::string_view path) const;
  bool graph_has_path(const codec::Oid& id, std::string_view path) const;
  std::vector<codec::Oid> graph_parents(const codec::Oid& id) const;
  std::vector<codec::Oid> graph_predecessors(const codec::Oid& id) const;
  std::vector<codec::RenamePair> graph_path_pairs(const codec::Oid& id) const;
  std::optional<std::string> graph_description(const codec::Oid& id) const;
  std::optional<codec::PublicKey> graph_author_key(const codec::Oid& id) const;
  std::optional<codec::Signature> graph_signature(const codec::Oid& id) const;
  std::optional<codec::ChangeId> graph_change_id(const codec::Oid& id) const;
  std::optional<std::uint64_t> graph_authored_at(const codec::Oid& id) const;
  bool graph_has_child(const codec::Oid& id) const;
  // The held versions that name the id as a parent, ascending.
  std::vector<codec::Oid> graph_children(const codec::Oid& id) const;
  std::vector<codec::Oid> graph_heads() const;
  std::vector<codec::Oid> revset_heads() const { return graph_heads(); }
  // Whether the graph holds the version (guarded); no node is built.
  bool graph_holds(const codec::Oid& id) const;
  // Whether the ancestor equals the descendant or is reached from it through parents (guarded).
  bool graph_reaches(const codec::Oid& descendant, const codec::Oid& ancestor) const;
  // Each held version's id, change id and predecessors, in no set order; no node is built but
  // the rare one whose predecessors the index cannot name.
  void graph_for_each_version(
      const std::function<void(const codec::Oid&, const std::optional<codec::ChangeId>&,
                               std::span<const codec::Oid>)>& visit) const;
  // The held versions whose id in lower-case hex starts with the digits, ascending.
  std::vector<codec::Oid> graph_ids_with_prefix(std::string_view hex) const;
  // The held versions that record path pairs; none when there are none.
  std::vector<codec::Oid> graph_versions_recording_moves() const;
  // The held nodes the graph file the graph was read from does not hold, ancestors first in the
  // order graph_topo_order gives them: every node when it was not read through the index, or
  // when that file holds a version still waiting for its signature.
  std::vector<const ChangeNode*> graph_unstored_topo_order() const;
  // The graph file a lazily held graph reads its versions from; none for a graph held whole.
  std::optional<FileIdentity> graph_file_identity() const;
  // Ids held versions name as parents that the graph does not hold: a shallow history's edge.
  std::set<codec::Oid> graph_absent_parents() const;
  // The distinct labels (tier and reveal time) the held versions' entries give the address, each
  // with a path it is named at; none when no held version names it. Built from every manifest
  // the first time it is asked, then kept as versions are inserted, so a question per received
  // object does not walk the history again.
  std::span<const HeldLabel> graph_labels_of(const codec::Oid& address) const;
  // The authored-but-unsigned versions, ascending.
  std::vector<codec::Oid> graph_authored_unsigned() const;
  // Every node, ancestors first; kept until the graph next changes. The references stay valid
  // while the graph is unchanged.
  const std::vector<const ChangeNode*>& graph_topo_order() const;
  std::vector<codec::Oid> graph_ids_topo() const;
  // The snapshot of the position's graph view.
  ViewSnapshot graph_view_snapshot() const;

  // --- object operations (guarded by the object store) ---------------------------------------
  bool object_known(const codec::Oid& address) const;
  // Whether the object's recipients hold "*", or (while the hold is not narrowed) this identity.
  bool object_readable_by_me(const codec::Oid& address) const;
  std::optional<codec::Visibility> object_visibility_of(const codec::Oid& address) const;
  // Whether the materialized record holds the path with the digest of these bytes.
  bool materialized_matches(std::string_view path, codec::ByteView bytes) const;
  // Drops from the keyring every key that a valid maroon record cuts this identity off from, when
  // the record's signer is the one who granted this identity that key (maroon_signer_has_grant).
  void marooned_keys_drop(PlainKeyring& keyring) const;

  // --- the graph baseline -----------------------------------------------------------------
  // Replaces the baseline under its mutex.
  void store_baseline(GraphBaseline baseline);
  std::optional<GraphBaseline> baseline() const;

 private:
  // The store's versions of a lazily held graph.
  struct StoreBacking {
    std::shared_ptr<const IndexedGraph> file;
    // Per node number: the version is held (reached from the heads, the last node of its id, and
    // not replaced by a position's own version of the same id).
    std::vector<std::uint8_t> held;
    // Ids held nodes of the file name as parents that the file does not hold.
    std::set<codec::Oid> absent_named;
    // The held nodes' children by node number, built when first asked (offsets, then numbers).
    mutable std::vector<std::uint32_t> child_offsets;
    mutable std::vector<std::uint32_t> child_numbers;
  };

  void rebuild_indexes();
  void invalidate_order() { topo_cache_.reset(); }
  void note_labels(const ChangeNode& node) const;
  bool has_children(const codec::Oid& id) const;
  void unlink_children(const ChangeNode& node);
  // The held node number of the id in the store, when the graph is held lazily and holds it.
  std::optional<std::uint32_t> store_number(const codec::Oid& id) const;
  // Builds the node (under the graph lock) into the held map.
  const ChangeNode* materialize(std::uint32_t number) const;
  // Builds every held node and drops the store backing.
  void materialize_all() const;
  std::vector<codec::Oid> store_children(const codec::Oid& id) const;

  std::filesystem::path root_;
  std::string identity_text_;
  // Nodes a lazily held graph built on demand join the map, so it changes under const methods.
  mutable ChangeGraph graph_;
  mutable std::unique_ptr<StoreBacking> store_;
  std::unique_ptr<std::recursive_mutex> graph_lock_;
  ObjectStore objects_;
  // Parent id -> the held nodes naming it, one entry per naming (a node listing a parent twice
  // counts twice), so removal can take exactly its own entries back out.
  std::map<codec::Oid, std::vector<codec::Oid>> children_;
  mutable std::optional<std::vector<const ChangeNode*>> topo_cache_;
  // Address -> the labels held versions give it; absent until first asked, dropped whenever a
  // version leaves or the graph is replaced.
  mutable std::optional<std::map<codec::Oid, std::vector<HeldLabel>>> labels_;
  std::unique_ptr<std::mutex> baseline_lock_;
  std::optional<GraphBaseline> baseline_;
};

// The engine of a store being created; reads no file and cannot fail.
Engine engine_for_new_store(std::filesystem::path root, std::string_view identity_text);

// A verb's view of content at one time, taken after the due escrowed keys were released, so
// every embargo of the verb is judged against that one time.
struct ReadView {
  const Engine& engine;
  std::uint64_t now = 0;
};

// Moves every escrowed key that is due at `now` into the keyring and answers the view.
ReadView flush_escrow(Engine& engine, std::uint64_t now);

// The plaintext of an object for this engine's keys at the view's time, or the store's or the
// codec's error unchanged.
codec::CodecResult<codec::Bytes> read_content(const ReadView& view, const codec::Oid& address,
                                              std::string_view identity_text);
// False when the reader's grant for the address has expired at the view's time; otherwise
// whether the object reads and its key is usable now (for an object with a known digest, whether
// its key is held: see known_content_digest).
bool readable_now(const ReadView& view, const codec::Oid& address, std::string_view identity_text);

// The digest of the plaintext the object holds, from the position's record of opened objects,
// when the object would still open: the store indexes it, it is not burned and the keyring holds
// its key. None when it must be opened to tell. The object's bytes are not read, so damage done
// to its file since it was recorded goes unseen here.
std::optional<codec::Oid> known_content_digest(const ReadView& view, const codec::Oid& address);
// For content this position sealed under an embargo whose key still waits in its escrow: the
// digest its capture noted of the bytes it took from this disk. Set against a working file, it
// tells the author's own file unchanged without opening anything, and reveals nothing the disk
// does not already hold. None for any other object.
std::optional<codec::Oid> escrowed_content_digest(const ReadView& view, const codec::Oid& address);
// What a comparison of a working file with the object may use without opening it: the known
// digest, else the escrowed one.
std::optional<codec::Oid> comparable_content_digest(const ReadView& view,
                                                    const codec::Oid& address);
// known_content_digest for many objects, answered in the order asked. With many addresses the
// keyring and the store's index are each walked once in address order instead of searched once
// per object.
std::vector<std::optional<codec::Oid>> known_content_digests(
    const ReadView& view, std::span<const codec::Oid> addresses);
// Opens the object as read_content does and answers its plaintext's digest, noting it in the
// record. An object sealed under an embargo is not noted: the record keeps nothing that says
// when it may be read.
codec::CodecResult<codec::Oid> open_content_digest(const ReadView& view,
                                                   const codec::Oid& address);
// Whether an object that did not open is kept from this identity (no key, an embargo still
// running, an expired grant, locked custody, or content burned here), rather than one the store
// should give and cannot: a missing file or bytes that do not open.
bool withheld_from_identity(const Engine& engine, const codec::Oid& address,
                            const codec::CodecError& error);

// What content_equals has already confirmed for one version, identity and time.
struct VerifyMemo {
  std::string identity_text;
  std::uint64_t now = 0;
  codec::Oid version;
  std::set<std::string, codec::PathLess> verified;
};
VerifyMemo verify_memo(const ReadView& view, const codec::Oid& version,
                       std::string_view identity_text);
// Whether the object opens to exactly the expected bytes; any failure is false. A match for the
// memo's own version, time and identity is noted in the memo.
bool content_equals(const ReadView& view, VerifyMemo* memo, std::string_view path,
                    const codec::Oid& address, std::string_view identity_text,
                    codec::ByteView expected);

}  // namespace varn::core
