#include "varn-core/engine/grant_bundles.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "varn-codec/bundle.hpp"
#include "varn-codec/version_id.hpp"
#include "varn-core/engine/collect.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-core/engine/purge_intake.hpp"
#include "varn-core/store/burn_file.hpp"
#include "varn-core/store/grant_audit.hpp"
#include "varn-identity/envelopes.hpp"
#include "varn-identity/identity_error.hpp"

namespace varn::core {

using codec::CodecError;
using codec::CodecErrorKind;
using codec::CodecResult;
using codec::Oid;

CodecResult<codec::Bytes> build_grant_bundle(Engine& engine, const Oid& address,
                                             std::string_view grantee, std::uint64_t now,
                                             std::optional<std::uint64_t> expires_at) {
  release_escrow_wrapper(engine, now);
  auto key = engine.keyring.find(address);
  if (key == engine.keyring.end()) return std::unexpected(CodecError::unauthorized(address));
  auto object = engine.objects().read_object(address);
  if (!object) return std::unexpected(object.error());
  // The keyring can hold the key of content whose seal still embargoes it; the key does not
  // leave before the seal's own reveal time.
  const codec::Visibility& sealed_as = (*object)->visibility;
  if (sealed_as.is_embargoed() && sealed_as.reveal_at() > now) {
    return std::unexpected(CodecError::unauthorized(address));
  }

  codec::Bundle bundle;
  bundle.fields = codec::TargetedGrant{std::string(grantee)};
  bundle.body.objects.emplace(address, **object);
  bundle.body.keys.emplace(address, key->second);
  auto bytes = codec::encode_bundle(bundle);
  if (!bytes) return std::unexpected(std::move(bytes.error()));

  // Recorded only once the bundle exists, so a failure leaves the trail as it was.
  manifest_record_grant(engine.grants, address,
                        GrantAuditRow{std::string(grantee), {}, {}, now, expires_at});
  return std::move(*bytes);
}

CodecResult<GrantReissue> collect_sealed_grants(Engine& engine, std::uint64_t now) {
  const std::string& me = engine.identity_text();
  // Taken before building: each bundle records a row of its own in the trail being walked.
  std::vector<std::pair<Oid, std::optional<std::uint64_t>>> held;
  for (const auto& [address, by_grantee] : engine.grants) {
    if (auto row = by_grantee.find(me); row != by_grantee.end()) {
      held.emplace_back(address, row->second.expires_at);
    }
  }

  GrantReissue out;
  for (const auto& [address, expires_at] : held) {
    if (expires_at && *expires_at <= now) {
      out.expired.push_back(address);
      continue;
    }
    auto bundle = build_grant_bundle(engine, address, me, now, expires_at);
    if (bundle) {
      out.bundles.push_back({expires_at, std::move(*bundle), address});
      continue;
    }
    switch (bundle.error().kind()) {
      case CodecErrorKind::NotFound:
      case CodecErrorKind::Unauthorized:
        out.unavailable.push_back(address);
        break;
      default:
        return std::unexpected(std::move(bundle.error()));
    }
  }
  return out;
}

namespace {

// Where a sealed-key grant looks for the key it seals.
enum class GrantKeySource : std::uint8_t { kKeyringOnly, kKeyringThenEscrow };

// The key of the address sealed to the recipient, then the tag-3 bundle around it, with the
// object when asked for. Each failure comes before the next step runs.
CodecResult<codec::Bytes> encode_sealed_key_grant(Engine& engine, const Oid& address,
                                                  const codec::PublicKey& recipient,
                                                  const codec::X25519PublicKey& recipient_x25519,
                                                  GrantKeySource source, bool with_object,
                                                  std::uint64_t reveal_at,
                                                  std::optional<std::uint64_t> expires_at) {
  const codec::crypto::ContentKey* key = nullptr;
  if (auto held = engine.keyring.find(address); held != engine.keyring.end()) {
    key = &held->second;
  } else if (source == GrantKeySource::kKeyringThenEscrow) {
    if (auto escrowed = engine.escrow.find(address); escrowed != engine.escrow.end()) {
      key = &escrowed->second.first;
    }
  }
  if (key == nullptr) return std::unexpected(CodecError::unauthorized(address));
  auto envelope = identity::seal_key_for(key->span(), recipient_x25519);
  if (!envelope) {
    return std::unexpected(CodecError::backend(identity::identity_error_display(envelope.error())));
  }

  codec::Bundle bundle;
  if (with_object) {
    auto object = engine.objects().read_object(address);
    if (!object) return std::unexpected(std::move(object.error()));
    bundle.body.objects.emplace(address, **object);
  }
  bundle.fields = codec::SealedKeyGrant{recipient, *envelope, address, reveal_at, expires_at};
  return codec::encode_bundle(bundle);
}

}  // namespace

CodecResult<codec::Bytes> make_sealed_grant_bundle(
    Engine& engine, const Oid& address, std::string_view grantee,
    const codec::PublicKey& grantee_key, const codec::PublicKey& grantor_key,
    const codec::X25519PublicKey& recipient_x25519, std::uint64_t reveal_at,
    std::optional<std::uint64_t> expires_at, std::uint64_t now) {
  auto bytes =
      encode_sealed_key_grant(engine, address, grantee_key, recipient_x25519,
                              GrantKeySource::kKeyringThenEscrow, true, reveal_at, expires_at);
  if (!bytes) return bytes;
  record_grant_row(engine, address, grantee, grantee_key, grantor_key, now, expires_at);
  return bytes;
}

CodecResult<codec::Bytes> make_deposit_bundle(Engine& engine, const Oid& address,
                                              const codec::PublicKey& recipient,
                                              const codec::X25519PublicKey& recipient_x25519,
                                              std::uint64_t reveal_at,
                                              std::optional<std::uint64_t> expires_at) {
  return encode_sealed_key_grant(engine, address, recipient, recipient_x25519,
                                 GrantKeySource::kKeyringThenEscrow, true, reveal_at, expires_at);
}

CodecResult<codec::Bytes> make_key_only_bundle(Engine& engine, const Oid& address,
                                               const codec::PublicKey& recipient,
                                               const codec::X25519PublicKey& recipient_x25519) {
  return encode_sealed_key_grant(engine, address, recipient, recipient_x25519,
                                 GrantKeySource::kKeyringOnly, false, 0, std::nullopt);
}

void record_grant_row(Engine& engine, const Oid& address, std::string_view grantee,
                      const codec::PublicKey& grantee_key, const codec::PublicKey& grantor_key,
                      std::uint64_t granted_at, std::optional<std::uint64_t> expires_at) {
  manifest_record_grant(
      engine.grants, address,
      GrantAuditRow{std::string(grantee), grantee_key, grantor_key, granted_at, expires_at});
}

bool file_granted_key(Engine& engine, const Oid& address, const codec::crypto::ContentKey& key,
                      std::uint64_t reveal_at, std::uint64_t now) {
  if (engine.keyring.contains(address) || engine.escrow.contains(address)) return false;
  // A key that cannot open the object it names would otherwise sit in custody for good and turn
  // away the right key when it arrives later.
  if (auto object = engine.objects().read_object(address); object && !key_opens(**object, key)) {
    return false;
  }
  const std::uint64_t due = std::max(reveal_at, object_embargo_time(engine, address).value_or(0));
  if (now >= due) {
    engine.keyring.emplace(address, key);
  } else {
    engine.escrow.emplace(address, std::pair{key, due});
  }
  return true;
}

CodecResult<bool> apply_sealed_grant(Engine& engine, codec::ByteView bundle_bytes,
                                     const codec::PublicKey& sender, std::uint64_t now,
                                     const codec::IdentityKeypair& identity) {
  // The signature covers every byte, but bytes after the grant's end were not the grant.
  auto bundle = codec::decode_bundle_exact(bundle_bytes);
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  const auto* grant = std::get_if<codec::SealedKeyGrant>(&bundle->fields);
  if (grant == nullptr) {
    return std::unexpected(CodecError::backend("not a sealed-key grant bundle (tag 3)"));
  }
  if (grant->expires_at && now >= *grant->expires_at) {
    return std::unexpected(CodecError::expired(*grant->expires_at));
  }
  // The relay holds a timed grant until its reveal time; one that arrives sooner was released
  // early (a relay's clock set forward), and filing it would only wait on this side's escrow.
  if (now < grant->granted_at) return std::unexpected(CodecError::embargoed(grant->granted_at));
  if (auto narrowed = refuse_if_narrowed(engine, "a sealed-key grant (tag 3)"); !narrowed) {
    return std::unexpected(std::move(narrowed.error()));
  }
  if (auto fileable = refuse_unfileable_grant_key(engine, grant->content_address); !fileable) {
    return std::unexpected(std::move(fileable.error()));
  }
  auto opened = identity::unseal_with_identity(identity, grant->envelope);
  if (!opened) return std::unexpected(CodecError::unauthorized(grant->content_address));
  const codec::crypto::ContentKey key(opened->span());
  // Every check comes before the first object is filed, so a refused bundle leaves no trace.
  for (const codec::ChangeNode& node : bundle->body.changes) {
    if (auto verified = codec::verify_received_change(node); !verified) {
      return std::unexpected(std::move(verified.error()));
    }
  }

  for (auto& [address, object] : bundle->body.objects) {
    store_sealed_object(engine, address, std::move(object), std::nullopt, /*strict=*/true);
  }
  // The bundle field read as the reveal time: 0 when the content is not embargoed.
  const bool filed = file_granted_key(engine, grant->content_address, key, grant->granted_at, now);
  if (filed) {
    record_grant_row(engine, grant->content_address, engine.identity_text(), grant->grantee_key,
                     sender, now, grant->expires_at);
  }
  return filed;
}

}  // namespace varn::core
