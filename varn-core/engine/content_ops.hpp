#pragma once
// The engine's operations over sealed content and the records that travel with it: sealing new
// content and filing it, reading it as a reader at a time, telling an object's or a path's
// visibility, taking a content key that arrived from outside, choosing a sync bundle's object
// entries, keeping attestations, and the small collectors other operations filter with.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-codec/attestation.hpp"
#include "varn-codec/codec_error.hpp"
#include "varn-codec/crypto.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/purge_record.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/store/layout.hpp"

namespace varn::core {

// --- sealing and filing --------------------------------------------------------------------------

// Seals under the visibility (compressed first only for Internal) and files the object with its
// key. The sealing error is returned and nothing is filed then.
codec::CodecResult<codec::Oid> seal_and_store(Engine& engine, codec::ByteView plaintext,
                                              codec::Visibility visibility);
// Seals as published content (Internal, recipients "*" and "@world") and files it.
codec::CodecResult<codec::Oid> file_sealed_content(Engine& engine, codec::ByteView plaintext);
// Published content when the flag is set (the visibility is dropped), else seal_and_store.
codec::CodecResult<codec::Oid> seal_or_store(Engine& engine, codec::ByteView plaintext,
                                             codec::Visibility visibility, bool published);
// A history edit's new content for one path: `published` tells whether the object the path held
// before was published, so an edit never quietly takes a published path off the world.
codec::CodecResult<codec::Oid> store_file_content(Engine& engine, codec::ByteView plaintext,
                                                  codec::Visibility visibility, bool published);

// --- reading
// --------------------------------------------------------------------------------------

// The plaintext at the time: still-embargoed before the reveal time, not-authorized without a
// key; the reader's name does not change the outcome. Errors are the store's or the codec's.
codec::CodecResult<codec::Bytes> read_content_opt(const Engine& engine, const codec::Oid& address,
                                                  std::string_view reader, std::uint64_t now);

// How the merge engine, bundle apply and revset evaluation read content.
class ContentReader {
 public:
  virtual ~ContentReader() = default;
  // The plaintext for this identity at the time; every failure is none.
  virtual std::optional<codec::Bytes> read_content_for_merge(const codec::Oid& address,
                                                             std::uint64_t now) const = 0;
  // Whether the object is published; every failure is false.
  virtual bool is_published(const codec::Oid& address) const = 0;
};

// The engine as a content reader.
class EngineContentReader final : public ContentReader {
 public:
  explicit EngineContentReader(const Engine& engine) : engine_(engine) {}
  std::optional<codec::Bytes> read_content_for_merge(const codec::Oid& address,
                                                     std::uint64_t now) const override;
  bool is_published(const codec::Oid& address) const override;

 private:
  const Engine& engine_;
};

// Moves the escrowed keys due at the time into the keyring.
void release_escrow_wrapper(Engine& engine, std::uint64_t now);

// The object's recorded visibility. HeldUnreadable when the index knows the address but the object
// cannot be read; UnsupportedFormat and the reads of unknown addresses are returned unchanged.
codec::CodecResult<codec::Visibility> object_visibility(const Engine& engine,
                                                        const codec::Oid& address);
// The reveal time of an Embargoed object, 0 otherwise.
codec::CodecResult<std::uint64_t> object_embargo_time(const Engine& engine,
                                                      const codec::Oid& address);
// The address the heads' manifests give the path; NotFound with the zero id otherwise.
codec::CodecResult<codec::Oid> path_content_address(const Engine& engine, std::string_view path);

// Files a content key that arrived from outside (an opened grant, an applied bundle): into the
// keyring once usable, else into the escrow until the later of the not-before time and the
// object's own embargo. A key that does not open the held object it names is refused, and a held
// key that does not open it is replaced by one that does. Answers whether the key was filed.
bool accept_content_key(Engine& engine, const codec::Oid& address,
                        const codec::crypto::ContentKey& key, std::uint64_t not_before,
                        std::uint64_t now);

// What a sync bundle being built carries for its objects.
struct BundleObjectSet {
  enum class Class : std::uint8_t {
    kRestricted = 0,  // stored, recipients without "*"
    kShared = 1,      // stored, recipients with "*"
    kUnreadable = 2,  // not readable from the store
  };
  struct Classification {
    Class cls = Class::kUnreadable;
    bool not_embargoed = false;
  };
  std::map<codec::Oid, Classification> classes;
  std::map<codec::Oid, codec::SealedObject> objects;
  std::map<codec::Oid, codec::crypto::ContentKey> keys;
};
// Classifies the address (reading the store at most once per address), adds its body when wanted
// and, for shared content not under embargo, its key. True when the body is in the bundle and the
// receiver can use it: restricted content, content not embargoed, or content whose key travels.
bool bundle_object_entry(const Engine& engine, const codec::Oid& address, bool want_body,
                         BundleObjectSet& set);

// --- attestations --------------------------------------------------------------------------------

// All or nothing: one attestation that does not verify leaves the map as it was.
bool add_attestations(Engine& engine, std::vector<codec::Attestation> attestations);
std::vector<const codec::Attestation*> all_attestations(const Engine& engine);
std::vector<codec::Attestation> attestations_of_subject(const Engine& engine,
                                                        const codec::Oid& subject);

// --- history of a path ---------------------------------------------------------------------------

// Content address to the path it was recorded at, for every manifest entry of the nodes whose path
// is the prefix or lies under it; the first node to name an address decides its path.
std::map<codec::Oid, std::string> collect_manifest_entries_under(
    std::span<const ChangeNode* const> nodes, std::string_view prefix);
// Over every node the store holds (the graph file and each lane's working nodes), then the
// engine's graph in topological order.
codec::CodecResult<std::map<codec::Oid, std::string>> historical_entries_under(
    const Engine& engine, const StoreLayout& layout, std::string_view prefix);

std::vector<codec::Oid> repo_heads(const Engine& engine);
std::optional<codec::ManifestEntry> embargo_status_fwd(const Engine& engine, std::string_view path);

// --- collectors with engine filters
// ---------------------------------------------------------------

// Attestations whose subject goes into the bundle.
std::vector<codec::Attestation> attestations_for_bundle(const Engine& engine,
                                                        const std::set<codec::Oid>& versions);
// Attestations of the versions that the remote's ledger entries do not record yet.
std::vector<codec::Attestation> attestations_to_push(const Engine& engine,
                                                     const std::set<codec::Oid>& versions,
                                                     std::string_view remote_url,
                                                     const std::set<codec::Oid>& recorded);
// The same over the subjects the predicate accepts, in the map's order: a remote's holdings may be
// a closure too large to copy into a set.
std::vector<codec::Attestation> attestations_to_push(
    const Engine& engine, const std::function<bool(const codec::Oid&)>& subject_held,
    std::string_view remote_url, const std::set<codec::Oid>& recorded);
// Entries whose object cannot be read and whose address no tombstone names.
std::vector<std::pair<std::string, codec::Oid>> missing_version_objects(
    const Engine& engine, const codec::ManifestMap& entries);
// The held purge messages (an 8-byte received time, then the record) that decode and verify.
std::vector<codec::PurgeRecord> verified_purge_requests(std::span<const codec::Bytes> messages);
// The entry table's view-state rows, in table order.
std::vector<const EntrySpec*> view_state_rows();

// A purge request held for a human's decision, in the form the engine keeps it until it is filed.
codec::CodecResult<codec::Bytes> held_purge_message(const codec::PurgeRecord& record,
                                                    std::uint64_t received_at);
// The record and received time of a held message, or none when it does not decode.
std::optional<std::pair<codec::PurgeRecord, std::uint64_t>> decode_held_purge_message(
    codec::ByteView message);

}  // namespace varn::core
