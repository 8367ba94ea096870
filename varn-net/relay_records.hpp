#pragma once
// The two answers of the wire that are JSON documents: `RelayInfo`, what `GET /info` says about a
// host, and `StowReport`, what a `/stow` did. Both are written compact, members in a fixed order
// that peers compare byte for byte.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varn::net {

struct RelayInfo {
  std::string version;
  std::optional<std::string> crate_version;
  std::uint8_t format_major = 0;
  std::uint8_t format_minor = 0;
  std::vector<std::string> allowed_pubkeys;
  std::vector<std::string> grant_pubkeys;
  std::optional<std::string> relay_pubkey;
  bool forge = false;
  std::optional<std::uint32_t> backup_retention_days;
  bool fetch_depth = false;
  bool late_attestations = false;
  bool authenticated_reads = false;
  bool grant_batch = false;
  bool standing_supersede = false;
  bool operator==(const RelayInfo&) const = default;
};

struct StowReport {
  std::optional<std::uint64_t> bytes_received;
  std::optional<std::uint64_t> changes_deferred;
  bool operator==(const StowReport&) const = default;
};

// Every member in the record's order, an absent value as null.
std::string write_relay_info(const RelayInfo& info);
// `bytes_received` always (null when absent), `changes_deferred` only when it has a value.
std::string write_stow_report(const StowReport& report);

// Members matched by name in any order, unknown ones of any shape skipped unbuilt; a member given
// twice fails with "duplicate field `{name}`"; the first required member missing (in the record's
// order) fails with "missing field `{name}`"; a value of the wrong type or out of its range fails
// naming the member. The texts quote no byte of the answer but numbers.
std::expected<RelayInfo, std::string> read_relay_info(std::string_view json);
// Both members optional; null reads as absent.
std::expected<StowReport, std::string> read_stow_report(std::string_view json);

}  // namespace varn::net
