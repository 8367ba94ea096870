/*
 * Builds the `GET /info` record from the allowlists and the version string, with the remaining
 * fields fixed by this build; no state is kept between calls.
 */
#include "varn-net/info_answer.hpp"

#include <fmt/format.h>

namespace varn::net {

namespace {

std::vector<std::string> hex_keys(std::span<const codec::PublicKey> keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const codec::PublicKey& key : keys) out.push_back(codec::hex_encode(key));
  return out;
}

}  // namespace

RelayInfo relay_info_answer(const Allowlists& lists, std::string_view version) {
  RelayInfo info;
  // For a version of 1.2.0 this reads "varn relay 1.2.0 (format v14.0)"; the numbers also go out
  // on their own below, so no reader has to parse this text.
  info.version =
      fmt::format("varn relay {} (format v{}.{})", version, kRelayFormatMajor, kRelayFormatMinor);
  info.crate_version = std::string(version);
  info.format_major = kRelayFormatMajor;
  info.format_minor = kRelayFormatMinor;
  info.allowed_pubkeys = hex_keys(lists.push);
  info.grant_pubkeys = hex_keys(lists.effective_grant());
  // A relay signs nothing it serves, and promises nothing about backups.
  info.relay_pubkey = std::nullopt;
  info.forge = false;
  info.backup_retention_days = std::nullopt;
  info.fetch_depth = true;
  info.late_attestations = true;
  info.authenticated_reads = !lists.open();
  info.grant_batch = false;
  info.standing_supersede = false;
  return info;
}

}  // namespace varn::net
