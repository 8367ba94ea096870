#pragma once
// Questions about single objects and entries, and the one door through which a sealed object and
// its content key enter a repository. Keys that arrive from outside are checked against the
// object they claim before they are filed, so a bad key never blocks a good one that comes later.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/crypto.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/store/staged_object.hpp"

namespace varn::core {

// The answer of a plaintext read.
struct Content {
  enum class Kind : std::uint8_t {
    kBytes,     // the plaintext
    kWithheld,  // this identity cannot read it now: no key, a running embargo, or no object
    kBurned,    // no object, because its address was burned
  };
  Kind kind = Kind::kWithheld;
  codec::Bytes bytes;
  bool operator==(const Content&) const = default;
};

// The held object. UnsupportedFormat is returned unchanged; another read failure of an indexed
// address is HeldUnreadable, of an unknown one the read failure.
codec::CodecResult<SharedObject> read_held_object(const Engine& engine, const codec::Oid& address);

// The held object's fields without its ciphertext (see ObjectStore::read_object_fields);
// failures as read_held_object.
codec::CodecResult<codec::SealedObject> read_held_object_fields(const Engine& engine,
                                                                const codec::Oid& address);

// Whether the object's recipients hold "@world"; failures as read_held_object.
codec::CodecResult<bool> object_is_published(const Engine& engine, const codec::Oid& address);

// Whether a holder list names this identity: "*" or the identity's own name. With `strict` in a
// narrowed lane position only "*" admits.
bool holders_include(std::string_view identity, std::span<const std::string> holders);
bool holders_admit(const Engine& engine, std::span<const std::string> holders, bool strict);

// Files a sealed object and, when given, its content key. A burned address files nothing. The
// key is filed only when this identity is among the object's holders and, for an object the store
// already held or one that arrived from outside (`strict`), only when it opens that object. An
// embargoed object's key goes to the escrow with the object's reveal time. A key already held is
// kept, unless it fails to open the object and the new one opens it. Answers the address.
// `key_proven`: the caller has already seen the key open these very bytes (an object's address
// covers its nonce and ciphertext, so any copy held under it opens alike); it is not opened again.
codec::Oid store_sealed_object(Engine& engine, const codec::Oid& address,
                               codec::SealedObject object,
                               const std::optional<codec::crypto::ContentKey>& key, bool strict,
                               bool key_proven = false);

// Files an object sealed during this verb into a staging file of the objects directory, with
// its key, as store_sealed_object files a freshly sealed one.
codec::Oid store_staged_object(Engine& engine, StagedSeal seal);

// Whether two optional entries hold the same content at the time: both absent, or both present
// with equal visibilities and the same address or byte-equal plaintexts; any read failure is
// false.
bool read_entry_content(const Engine& engine, const std::optional<codec::ManifestEntry>& a,
                        const std::optional<codec::ManifestEntry>& b, std::uint64_t now);
// False when either version is unknown or their manifests differ in size; otherwise whether
// every path of the first holds the same content in the second.
bool manifest_entry_at(const Engine& engine, const codec::Oid& a, const codec::Oid& b,
                       std::uint64_t now);

// Whether the grantee's grant for the address carries an expiry at or before the time.
bool grant_expired(const Engine& engine, const codec::Oid& address, std::string_view grantee,
                   std::uint64_t now);
// Whether the keyring holds a key for the object that is usable now (not under embargo).
bool holds_usable_key(const Engine& engine, const codec::Oid& address, std::uint64_t now);
// As holds_usable_key, but false once the grantee's grant has expired.
bool usable_key_for(const Engine& engine, const codec::Oid& address, std::string_view grantee,
                    std::uint64_t now);

// The plaintext, or why this identity cannot have it; real faults are returned.
codec::CodecResult<Content> read_plaintext(const Engine& engine, const codec::Oid& address,
                                           std::uint64_t now);
// None when the grantee's grant has expired, or when the content is withheld or burned.
codec::CodecResult<std::optional<codec::Bytes>> read_granted_plaintext(const Engine& engine,
                                                                       const codec::Oid& address,
                                                                       std::string_view grantee,
                                                                       std::uint64_t now);

// Whether the object's recorded tier is the given one's (holders and times not compared); a read
// failure is true.
bool visibility_kind_matches(const Engine& engine, const codec::ManifestEntry& entry,
                             const codec::Visibility& visibility);

// Whether the path lies inside the position's sparse view; every path does without one.
bool in_view(const Engine& engine, std::string_view path);
void set_view_filter(Engine& engine, std::optional<ViewMatcher> matcher);

// Whether the key opens the sealed object (decryption succeeds under it).
bool key_opens(const codec::SealedObject& object, const codec::crypto::ContentKey& key);

}  // namespace varn::core
