#pragma once
// The grant audit trail, `.varn/manifest`: who was given the key of which object, by whom, when,
// and until when. Rows are kept one per (address, grantee); the recording rule decides whether a
// new row displaces the one already filed.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"

namespace varn::core {

struct GrantAuditRow {
  std::string grantee;
  codec::PublicKey grantee_key;
  // All zero for a grant delivered as a file bundle.
  codec::PublicKey grantor_key;
  std::uint64_t granted_at = 0;
  std::optional<std::uint64_t> expires_at;
  bool operator==(const GrantAuditRow&) const = default;
};

// Address, then grantee name (bytes ascending), to the row.
using GrantAuditTrail = std::map<codec::Oid, std::map<std::string, GrantAuditRow>>;

// Files the row under (address, grantee). A live relay row replaces a file row; otherwise an
// existing row is replaced only when the new row is live at its own time, the existing row's
// expiry has passed by then, the existing row is older, and the new row does not trade a relay
// grant for a file grant.
void manifest_record_grant(GrantAuditTrail& trail, const codec::Oid& address, GrantAuditRow row);

const GrantAuditRow* grant_record_get(const GrantAuditTrail& trail, const codec::Oid& address,
                                      std::string_view grantee);
// The rows of one address in grantee order.
std::vector<GrantAuditRow> grants_for_address(const GrantAuditTrail& trail,
                                              const codec::Oid& address);

// Header, row count, then per row: address, grantee text, grantee key, grantor key, granted-at
// and (format 8 on) the optional expiry.
codec::CodecResult<GrantAuditTrail> decode_custody_manifest(codec::ByteView bytes);
codec::Bytes encode_custody_manifest(const GrantAuditTrail& trail);

}  // namespace varn::core
