#pragma once
// Targeted grant bundles (bundle tag 1): one object and its content key in the clear, named for a
// grantee, written to a file the user carries over. Also the re-issue of every grant this
// identity holds, which a key rotation hands to the new key as such bundles.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/engine/engine.hpp"

namespace varn::core {

// The tag-1 bundle of the object for the grantee at `now`, after the due escrow was released.
// Unauthorized (naming the address) when no key is held or the object's own embargo still runs;
// the object store's read error unchanged. On success the file grant is recorded in the audit
// trail with the expiry, which the bundle itself cannot carry.
codec::CodecResult<codec::Bytes> build_grant_bundle(Engine& engine, const codec::Oid& address,
                                                    std::string_view grantee, std::uint64_t now,
                                                    std::optional<std::uint64_t> expires_at);

// One re-issued grant: the original expiry, the tag-1 bundle and the content address it grants.
struct ReissuedGrant {
  std::optional<std::uint64_t> expires_at;
  codec::Bytes bundle;
  codec::Oid address;
};

// The grants recorded under this identity's name, re-issued at one time. Each address appears in
// exactly one list, in address order.
struct GrantReissue {
  std::vector<ReissuedGrant> bundles;
  std::vector<codec::Oid> expired;
  // Addresses whose object is gone or whose key this repository cannot hand out.
  std::vector<codec::Oid> unavailable;
};

// Rebuilds a tag-1 bundle for every live grant recorded under this identity's name. An expired
// grant is never revived; a missing object or key is listed and the walk goes on; any other
// failure ends it with that error.
codec::CodecResult<GrantReissue> collect_sealed_grants(Engine& engine, std::uint64_t now);

}  // namespace varn::core
