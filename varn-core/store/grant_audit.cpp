/*
 * Keeps one grant row per address and grantee, and converts the trail to and from its file form.
 * New grants and decoded rows both pass through the same recording rule, which files a first row
 * as it is and lets a later one in only if it may displace the existing row. The result can
 * therefore depend on the order in which rows arrive.
 */
#include "varn-core/store/grant_audit.hpp"

#include "varn-codec/invariant.hpp"

namespace varn::core {

namespace {

// Files before this format version carry no expiry.
constexpr std::uint8_t kExpiryVersion = 8;

// The expiry is exclusive: a row granted at 10 that expires at 10 was never live. A row without
// expiry is live.
bool live_at_own_time(const GrantAuditRow& row) {
  return !row.expires_at || row.granted_at < *row.expires_at;
}

bool displaces(const GrantAuditRow& incoming, const GrantAuditRow& existing) {
  // A relay grant to a grantee who already holds a file grant is the only record of the
  // grantee's key, which a hard maroon addresses its revocation to: it takes the file row's
  // place, whenever either was made.
  if (existing.grantor_key.is_zero() && !incoming.grantor_key.is_zero()) {
    return live_at_own_time(incoming);
  }
  // Expiry is judged at the incoming row's grant time, not by a clock. With file rows, one granted
  // at 10 that expires at 20 yields to a live one granted at 20, but not at 19. A row without
  // expiry never yields this way.
  const bool existing_expired = existing.expires_at && *existing.expires_at <= incoming.granted_at;
  // Matters when the existing row expired before its own grant time: granted at 30 with expiry 20,
  // it counts as expired for a row granted at 25 but is not older, so it stays.
  const bool existing_older = existing.granted_at < incoming.granted_at;
  // A file grant never displaces a relay grant.
  const bool grantor_allows = !incoming.grantor_key.is_zero() || existing.grantor_key.is_zero();
  return live_at_own_time(incoming) && existing_expired && existing_older && grantor_allows;
}

}  // namespace

void manifest_record_grant(GrantAuditTrail& trail, const codec::Oid& address, GrantAuditRow row) {
  // Creates the inner map for a new address. It does not stay empty, because the first row for a
  // grantee is filed without any check.
  auto& rows = trail[address];
  auto it = rows.find(row.grantee);
  if (it == rows.end()) {
    // The map key is a separate copy, since the row moved in beside it keeps its grantee name too.
    std::string key = row.grantee;
    rows.emplace(std::move(key), std::move(row));
    return;
  }
  if (displaces(row, it->second)) it->second = std::move(row);
}

// The pointer refers into the trail and must not outlive it. A later grant that displaces the row
// overwrites it in place, so the pointer then shows the new grant.
const GrantAuditRow* grant_record_get(const GrantAuditTrail& trail, const codec::Oid& address,
                                      std::string_view grantee) {
  auto rows = trail.find(address);
  if (rows == trail.end()) return nullptr;
  auto row = rows->second.find(std::string(grantee));
  return row == rows->second.end() ? nullptr : &row->second;
}

std::vector<GrantAuditRow> grants_for_address(const GrantAuditTrail& trail,
                                              const codec::Oid& address) {
  std::vector<GrantAuditRow> out;
  auto rows = trail.find(address);
  if (rows == trail.end()) return out;
  for (const auto& [name, row] : rows->second) out.push_back(row);
  return out;
}

codec::CodecResult<GrantAuditTrail> decode_custody_manifest(codec::ByteView bytes) {
  codec::ByteCursor cursor(bytes);
  auto header = cursor.read_format_header();
  if (!header) return std::unexpected(header.error());
  auto count = cursor.read_u32();
  if (!count) return std::unexpected(count.error());
  GrantAuditTrail trail;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto address = cursor.read_id32();
    if (!address) return std::unexpected(address.error());
    auto grantee = cursor.read_len_string();
    if (!grantee) return std::unexpected(grantee.error());
    auto grantee_key = cursor.read_fixed<codec::PublicKey>();
    if (!grantee_key) return std::unexpected(grantee_key.error());
    auto grantor_key = cursor.read_fixed<codec::PublicKey>();
    if (!grantor_key) return std::unexpected(grantor_key.error());
    auto granted_at = cursor.read_u64();
    if (!granted_at) return std::unexpected(granted_at.error());
    std::optional<std::uint64_t> expires_at;
    // Rows from older files get no expiry, so they count as live, and only a relay row taking over
    // a file row can displace them.
    if (header->version >= kExpiryVersion) {
      auto expiry = cursor.read_opt_u64();
      if (!expiry) return std::unexpected(expiry.error());
      expires_at = *expiry;
    }
    // Repeated rows for one address and grantee are settled by the recording rule in file order;
    // the last one does not simply win.
    manifest_record_grant(
        trail, *address,
        {std::move(*grantee), *grantee_key, *grantor_key, *granted_at, expires_at});
  }
  return trail;
}

codec::Bytes encode_custody_manifest(const GrantAuditTrail& trail) {
  codec::ByteWriter w;
  w.write_format_header();
  std::size_t rows = 0;
  // The count precedes the rows in the file, so it is summed over all addresses first. It counts
  // rows, not addresses.
  for (const auto& [address, by_grantee] : trail) rows += by_grantee.size();
  w.write_u32_len(rows);
  for (const auto& [address, by_grantee] : trail) {
    for (const auto& [name, row] : by_grantee) {
      w.write_fixed(address);
      w.write_text(name);
      w.write_fixed(row.grantee_key);
      w.write_fixed(row.grantor_key);
      w.write_u64(row.granted_at);
      w.write_opt_u64(row.expires_at);
    }
  }
  auto out = std::move(w).finish();
  if (!out) invariant_broken(codec::codec_error_display(out.error()));
  return std::move(*out);
}

}  // namespace varn::core
