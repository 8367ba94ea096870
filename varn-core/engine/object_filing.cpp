/*
 * Brings sealed objects and their content keys into an engine, and answers what the engine can do
 * with them at a given time. Filing drops burned addresses, settles which copy of the object the
 * key must fit, stores or refiles the object, and last puts the key into the keyring or, for an
 * embargoed object, the escrow. Reading takes the object from the store and its key from the
 * keyring, and sorts a failure into withheld, burned or a real fault. The state all of this shares
 * lives in the engine.
 */
#include "varn-core/engine/object_filing.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "varn-core/engine/manifest_queries.hpp"
#include "varn-core/store/grant_audit.hpp"

namespace varn::core {

using codec::CodecError;
using codec::CodecErrorKind;
using codec::CodecResult;
using codec::Oid;
using codec::crypto::ContentKey;

namespace {

// Files the key where an object of this visibility keeps it, replacing a held key only when that
// one does not open the object and the offered one does.
void file_key(Engine& engine, const Oid& address, const codec::SealedObject& object,
              const ContentKey& key, bool verified) {
  // The keyring is searched before the escrow, and a replacement goes into the slot where the old
  // key was found, whatever the object's visibility says. An escrowed key therefore stays in
  // escrow with its reveal time unchanged.
  auto held_key = engine.keyring.find(address);
  auto held_escrow = engine.escrow.find(address);
  const ContentKey* held = held_key != engine.keyring.end()     ? &held_key->second
                           : held_escrow != engine.escrow.end() ? &held_escrow->second.first
                                                                : nullptr;
  if (held != nullptr) {
    // Equality is tested first because it spares a decryption. When neither key opens the object,
    // the held one stays.
    if (*held == key || key_opens(object, *held)) return;
    if (!verified && !key_opens(object, key)) return;
    if (held_key != engine.keyring.end()) {
      held_key->second = key;
    } else {
      held_escrow->second.first = key;
    }
    return;
  }
  // No key is held in either place here, so the emplace below does insert.
  if (object.visibility.is_embargoed()) {
    engine.escrow.emplace(address, std::pair{key, object.visibility.reveal_at()});
  } else {
    engine.keyring.emplace(address, key);
  }
}

}  // namespace

// Decrypts the whole object and discards the plaintext, so the cost grows with its size. Callers
// skip it where they already know the answer.
bool key_opens(const codec::SealedObject& object, const ContentKey& key) {
  return codec::open_sealed(object, key).has_value();
}

namespace {

// A read that failed on an object the index says is held is a damaged store, not a missing object.
CodecError held_read_error(const Engine& engine, const Oid& address, CodecError error) {
  // Must come before the index test: an object in an unsupported format may well be held, and
  // would otherwise be reported as unreadable.
  if (error.kind() == CodecErrorKind::UnsupportedFormat) return error;
  if (engine.objects().holds(address)) return CodecError::held_unreadable(address);
  return error;
}

}  // namespace

CodecResult<SharedObject> read_held_object(const Engine& engine, const Oid& address) {
  auto object = engine.objects().read_object(address);
  if (object) return std::move(*object);
  return std::unexpected(held_read_error(engine, address, std::move(object.error())));
}

CodecResult<codec::SealedObject> read_held_object_fields(const Engine& engine, const Oid& address) {
  auto object = engine.objects().read_object_fields(address);
  if (object) return std::move(*object);
  return std::unexpected(held_read_error(engine, address, std::move(object.error())));
}

CodecResult<bool> object_is_published(const Engine& engine, const Oid& address) {
  // Only the recipients are needed, so the ciphertext is not asked for.
  auto object = read_held_object_fields(engine, address);
  if (!object) return std::unexpected(object.error());
  return codec::recipients_include_world(object->recipients);
}

bool holders_include(std::string_view identity, std::span<const std::string> holders) {
  return std::any_of(holders.begin(), holders.end(), [&](const std::string& holder) {
    return holder == codec::kHolderEveryone || holder == identity;
  });
}

bool holders_admit(const Engine& engine, std::span<const std::string> holders, bool strict) {
  // For the identity "me" and the holders {"me"}, a strict call in a narrowed position answers
  // false, while a call that is not strict answers true. An empty list admits nobody either way.
  if (strict && engine.hold_narrowed) {
    return std::any_of(holders.begin(), holders.end(),
                       [](const std::string& holder) { return holder == codec::kHolderEveryone; });
  }
  return holders_include(engine.identity_text(), holders);
}

Oid store_sealed_object(Engine& engine, const Oid& address, codec::SealedObject object,
                        const std::optional<ContentKey>& key, bool strict, bool key_proven) {
  // The address comes back just as it does after a successful filing, so the return value does not
  // tell a caller that nothing was stored.
  if (engine.burn.contains(address)) return address;
  engine.check_objects();

  // The object the key must belong to: the stored copy when the store already held the address.
  SharedObject subject;
  bool key_wanted = false;
  bool verified = false;
  const bool held = engine.objects().holds(address);
  if (held) {
    // The offered object is ignored when the address is held. If the stored copy cannot be read,
    // subject stays null and the key is dropped, since there is nothing to test it against; the
    // address is still refiled.
    auto stored = engine.objects().read_object(address);
    if (stored) subject = *stored;
  } else {
    subject = std::make_shared<const codec::SealedObject>(std::move(object));
  }
  // The recipients of subject decide, so for a held address it is the stored copy's list that
  // counts, not the offered one's.
  if (key && subject && holders_admit(engine, subject->recipients, strict)) {
    // A key sealed here with its object is known to fit it; one for an object already held, or
    // one that arrived from outside, must prove that it opens the object it claims.
    if (held || strict) {
      verified = key_proven || key_opens(*subject, *key);
      key_wanted = verified;
    } else {
      // verified stays false, so file_key tests this key only if a different one is already held
      // for the address.
      key_wanted = true;
    }
  }
  if (held) {
    // Filed again while a collection may be deciding what to keep: made young until the graph
    // that names it is written.
    engine.objects().refile_object(address);
  } else {
    engine.objects().insert_object(address, subject);
  }
  // key_wanted is set only when both subject and key are present, which makes the two dereferences
  // valid.
  if (key_wanted) file_key(engine, address, *subject, *key, verified);
  return address;
}

Oid store_staged_object(Engine& engine, StagedSeal seal) {
  if (engine.burn.contains(seal.address)) return seal.address;
  engine.check_objects();
  // A fresh nonce makes a fresh address: only a BLAKE3 collision finds it held already.
  if (engine.objects().holds(seal.address)) {
    engine.objects().refile_object(seal.address);
    return seal.address;
  }
  engine.objects().insert_staged_object(seal.address, seal.file);
  // Sealed here, so the check is not strict: in a narrowed position the identity's own name still
  // admits it.
  if (holders_admit(engine, seal.object.recipients, false)) {
    file_key(engine, seal.address, seal.object, seal.key, false);
  }
  return seal.address;
}

bool read_entry_content(const Engine& engine, const std::optional<codec::ManifestEntry>& a,
                        const std::optional<codec::ManifestEntry>& b, std::uint64_t now) {
  return entries_equal_at(engine, a, b, now);
}

bool manifest_entry_at(const Engine& engine, const Oid& a, const Oid& b, std::uint64_t now) {
  const ChangeNode* first = engine.graph_node(a);
  const ChangeNode* second = engine.graph_node(b);
  if (first == nullptr || second == nullptr) return false;
  const codec::ManifestMap& left = first->manifest.entries();
  const codec::ManifestMap& right = second->manifest.entries();
  // With equal sizes, finding each left path on the right proves that both have the same paths, so
  // no walk back is needed. For {a, b} against {a, c}, b is not found, other stays empty and the
  // answer is false. The test also spares reading content when the sizes differ.
  if (left.size() != right.size()) return false;
  for (const auto& [path, entry] : left) {
    auto found = right.find(path);
    std::optional<codec::ManifestEntry> other;
    if (found != right.end()) other = found->second;
    if (!read_entry_content(engine, entry, other, now)) return false;
  }
  return true;
}

bool grant_expired(const Engine& engine, const Oid& address, std::string_view grantee,
                   std::uint64_t now) {
  const GrantAuditRow* row = grant_record_get(engine.grants, address, grantee);
  // The expiry time itself counts as expired: with an expiry of 100 the grant holds at 99 and has
  // ended at 100. No grant, or one without an expiry, is not expired.
  return row != nullptr && row->expires_at && *row->expires_at <= now;
}

bool holds_usable_key(const Engine& engine, const Oid& address, std::uint64_t now) {
  auto object = engine.objects().read_object(address);
  if (!object) return false;
  // Only the keyring is passed on, so a key still in escrow does not count.
  return codec::key_is_readable(**object, address, engine.keyring, now);
}

bool usable_key_for(const Engine& engine, const Oid& address, std::string_view grantee,
                    std::uint64_t now) {
  return readable_now(ReadView{engine, now}, address, grantee);
}

CodecResult<Content> read_plaintext(const Engine& engine, const Oid& address, std::uint64_t now) {
  auto object = engine.objects().read_object(address);
  // A failed read and a failed decryption end up in the same result, so one switch below sorts
  // both.
  CodecResult<codec::Bytes> plain =
      object ? codec::read_sealed_object(**object, address, engine.keyring, now)
             : CodecResult<codec::Bytes>(std::unexpected(object.error()));
  if (plain) return Content{Content::Kind::kBytes, std::move(*plain)};
  switch (plain.error().kind()) {
    case CodecErrorKind::Unauthorized:
    case CodecErrorKind::Embargoed:
      return Content{Content::Kind::kWithheld, {}};
    case CodecErrorKind::NotFound:
      // The burn set is consulted only for content that was not found; it is what separates a
      // burned address from one that is merely missing.
      if (engine.burn.contains(address)) return Content{Content::Kind::kBurned, {}};
      return Content{Content::Kind::kWithheld, {}};
    default:
      return std::unexpected(plain.error());
  }
}

CodecResult<std::optional<codec::Bytes>> read_granted_plaintext(const Engine& engine,
                                                                const Oid& address,
                                                                std::string_view grantee,
                                                                std::uint64_t now) {
  // Checked before reading, because the keyring may still hold a key that works after the grant
  // has ended. An empty plaintext is still returned as a value, distinct from none.
  if (grant_expired(engine, address, grantee, now)) return std::nullopt;
  auto content = read_plaintext(engine, address, now);
  if (!content) return std::unexpected(content.error());
  if (content->kind != Content::Kind::kBytes) return std::nullopt;
  return std::move(content->bytes);
}

bool visibility_kind_matches(const Engine& engine, const codec::ManifestEntry& entry,
                             const codec::Visibility& visibility) {
  auto recorded = engine.object_visibility_of(entry.address);
  if (!recorded) return true;
  return recorded->tier() == visibility.tier();
}

bool in_view(const Engine& engine, std::string_view path) {
  return !engine.view_matcher || (*engine.view_matcher)(path);
}

void set_view_filter(Engine& engine, std::optional<ViewMatcher> matcher) {
  if (matcher) {
    // The matcher is replaced as a whole, never altered, so whoever still shares the old pointer
    // keeps the filter they started with.
    engine.view_matcher = std::make_shared<const ViewMatcher>(std::move(*matcher));
  } else {
    engine.view_matcher.reset();
  }
}

}  // namespace varn::core
