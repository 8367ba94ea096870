#include "varn-core/engine/grant_bundles.hpp"

#include <string>
#include <utility>

#include "varn-codec/bundle.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/store/grant_audit.hpp"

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

}  // namespace varn::core
