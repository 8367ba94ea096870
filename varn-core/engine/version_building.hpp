#pragma once
// Every version a verb records is built here. `add_version` is the one constructor of new
// change nodes: it fills in what comes from the engine (author key, authored time, change id),
// normalises the predecessor and path-pair lists, computes the version id and inserts the node.
// The other operations are the shapes callers need: amending a held version, recording a
// conflict's resolution, importing content that no identity of the repository authored, signing
// a held version, and previewing the id and sameness of a captured working tree.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/rename_pairs.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-core/engine/captured.hpp"
#include "varn-core/engine/engine.hpp"

namespace varn::core {

// The content of a version to be built.
struct VersionContent {
  std::vector<codec::Oid> parents;  // first parent first; kept as given
  std::string message;
  codec::ManifestMap manifest;
};

// A fresh change id when the engine has an author key, none otherwise: only an identity can
// sign the versions that would carry it.
std::optional<codec::ChangeId> mint_change_id_if_identity(const Engine& engine);
// A fresh change id when the engine holds the change graph (not withheld), none otherwise: the
// handle of the next working change only means something where changes are recorded. It is never
// one that a version of the held graph already carries.
std::optional<codec::ChangeId> mint_change_id_if_graph(const Engine& engine);
// Whether a version of the held graph, or one of `stored` (the store's graph file, which also
// keeps the versions no head of this position reaches), carries the change id. Reads the graph.
bool change_id_taken(const Engine& engine, std::span<const ChangeNode> stored,
                     const codec::ChangeId& id);

// Builds the node and inserts it; when the graph already holds a version with the same id, the
// held node stays. The change-id slot is read and, when empty and the engine has an author key,
// filled with a freshly minted id, so the caller learns the id the node carries. The only failure
// is a list or text too long for the version id's 32-bit counts.
codec::CodecResult<codec::Oid> add_version(Engine& engine, VersionContent content,
                                           std::optional<codec::ChangeId>& change_id,
                                           std::span<const codec::Oid> predecessors,
                                           std::vector<codec::RenamePair> path_pairs);
// An empty slot, no predecessors, no path pairs.
codec::CodecResult<codec::Oid> add_version_default(Engine& engine, VersionContent content);
// The caller's slot and predecessors, no path pairs: the history editor's rewrites, which carry
// no path pairs of their own.
codec::CodecResult<codec::Oid> add_version_plain(Engine& engine, VersionContent content,
                                                 std::optional<codec::ChangeId>& change_id,
                                                 std::span<const codec::Oid> predecessors);
// The caller's slot, no predecessors, no path pairs.
codec::CodecResult<codec::Oid> add_version_refit(Engine& engine, VersionContent content,
                                                 std::optional<codec::ChangeId>& change_id);

// A new version of the held version's change with the same parents, message and tree, the held
// version as its only predecessor, and this engine's author and time. NotFound for an unknown id.
codec::CodecResult<codec::Oid> amend_version(Engine& engine, const codec::Oid& id);

// What conflict resolution hands over: the path, the version holding the resolution, the
// resolved content's address, and the conflict's sides as they were recorded.
struct ResolutionRecord {
  std::string path;
  VersionContent content;
  codec::Oid resolved;
  std::optional<codec::Oid> base;
  codec::Oid ours;
  codec::Oid theirs;
};
// Records the version, takes the path out of the open conflicts and files it as settled with the
// resolved content in place of ours. Answers the new id and the resolved address.
codec::CodecResult<std::pair<codec::Oid, codec::Oid>> record_resolution_version(
    Engine& engine, ResolutionRecord record);

// A version of content from outside the repository's identities: no author, signature, change
// id, predecessors, authored time or path pairs, whatever the engine holds.
codec::CodecResult<codec::Oid> import_foreign_version(Engine& engine, VersionContent content);

// Stores the author's signature on a held version. Backend "cannot sign unknown change <16 hex>"
// when the graph does not hold it.
codec::CodecResult<void> set_change_signature(Engine& engine, const codec::Oid& id,
                                              const codec::Signature& signature);
// Signs a held version with the identity and stores the signature. Refused when the version's
// author key is not the identity's, since the signature would not verify.
codec::CodecResult<void> sign_version(Engine& engine, const codec::Oid& id,
                                      const codec::IdentityKeypair& identity);

struct VersionPreview {
  codec::Oid id;
  bool unchanged = false;
  bool operator==(const VersionPreview&) const = default;
};

// Whether a preview hashes the id of a capture that leaves the base unchanged: a caller that
// shows no id for an unchanged tree asks only when it differs, and gets a zero id otherwise.
enum class PreviewId : std::uint8_t { kAlways, kWhenChanged };

// Without recording anything: the id a version of the capture's changed entries would get, and
// whether the capture equals the base version's tree (or, without a base, is empty). Object read
// and open failures only decide the flag: an object kept from this identity leaves an absent path
// alone, and one the store cannot give (missing or damaged) never counts as unchanged. Digests
// the position's record of opened objects holds are used without opening anything.
codec::CodecResult<VersionPreview> preview_version(const ReadView& view,
                                                   const std::optional<codec::Oid>& base,
                                                   std::span<const CapturedEntry> captured,
                                                   std::string_view message,
                                                   PreviewId want_id = PreviewId::kAlways);

}  // namespace varn::core
