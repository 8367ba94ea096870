#include "varn-net/relay_records.hpp"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace varn::net {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

template <class T>
ordered_json json_or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  return ordered_json(*value);
}

// Peers read what the relay writes: a text that is not UTF-8 is written with U+FFFD rather than
// failing the whole answer.
std::string dump_compact(const ordered_json& document) {
  return document.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// The JSON document, or the parser's own words.
std::expected<json, std::string> parse_record(std::string_view text, std::string_view record) {
  json document = json::parse(text.begin(), text.end(), nullptr, false);
  if (document.is_discarded())
    return std::unexpected(fmt::format("expected {}: the text is not a JSON document", record));
  if (!document.is_object())
    return std::unexpected(
        fmt::format("invalid type: {}, expected {}", document.type_name(), record));
  return document;
}

std::string wrong_type(std::string_view name, const json& value, std::string_view expected) {
  return fmt::format("invalid type for `{}`: {}, expected {}", name, value.type_name(), expected);
}

std::string out_of_range(std::string_view name, const json& value, std::string_view expected) {
  return fmt::format("invalid value for `{}`: {}, expected {}", name, value.dump(), expected);
}

std::expected<std::uint64_t, std::string> read_unsigned(std::string_view name, const json& value,
                                                        std::uint64_t max,
                                                        std::string_view expected) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > max) return std::unexpected(out_of_range(name, value, expected));
    return n;
  }
  if (value.is_number_integer()) return std::unexpected(out_of_range(name, value, expected));
  return std::unexpected(wrong_type(name, value, expected));
}

std::expected<std::string, std::string> read_string(std::string_view name, const json& value) {
  if (!value.is_string()) return std::unexpected(wrong_type(name, value, "a string"));
  return value.get<std::string>();
}

std::expected<std::optional<std::string>, std::string> read_opt_string(std::string_view name,
                                                                       const json& value) {
  if (value.is_null()) return std::optional<std::string>{};
  auto text = read_string(name, value);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

std::expected<std::vector<std::string>, std::string> read_strings(std::string_view name,
                                                                  const json& value) {
  if (!value.is_array()) return std::unexpected(wrong_type(name, value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const json& item : value) {
    if (!item.is_string()) return std::unexpected(wrong_type(name, item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::expected<bool, std::string> read_bool(std::string_view name, const json& value) {
  if (!value.is_boolean()) return std::unexpected(wrong_type(name, value, "a boolean"));
  return value.get<bool>();
}

}  // namespace

std::string write_relay_info(const RelayInfo& info) {
  ordered_json document = ordered_json::object();
  document["version"] = info.version;
  document["crate_version"] = json_or_null(info.crate_version);
  document["format_major"] = info.format_major;
  document["format_minor"] = info.format_minor;
  document["allowed_pubkeys"] = info.allowed_pubkeys;
  document["grant_pubkeys"] = info.grant_pubkeys;
  document["relay_pubkey"] = json_or_null(info.relay_pubkey);
  document["forge"] = info.forge;
  document["backup_retention_days"] = json_or_null(info.backup_retention_days);
  document["fetch_depth"] = info.fetch_depth;
  document["late_attestations"] = info.late_attestations;
  document["authenticated_reads"] = info.authenticated_reads;
  document["grant_batch"] = info.grant_batch;
  document["standing_supersede"] = info.standing_supersede;
  return dump_compact(document);
}

std::string write_stow_report(const StowReport& report) {
  ordered_json document = ordered_json::object();
  document["bytes_received"] = json_or_null(report.bytes_received);
  if (report.changes_deferred) document["changes_deferred"] = *report.changes_deferred;
  return dump_compact(document);
}

std::expected<RelayInfo, std::string> read_relay_info(std::string_view text) {
  auto document = parse_record(text, "struct RelayInfo");
  if (!document) return std::unexpected(std::move(document.error()));
  RelayInfo info;
  bool has_version = false, has_major = false, has_minor = false, has_allowed = false;
  for (const auto& [name, value] : document->items()) {
    std::string failure;
    auto keep = [&failure](auto result, auto& field) {
      if (result)
        field = std::move(*result);
      else
        failure = std::move(result.error());
    };
    if (name == "version") {
      keep(read_string(name, value), info.version);
      has_version = true;
    } else if (name == "crate_version") {
      keep(read_opt_string(name, value), info.crate_version);
    } else if (name == "format_major" || name == "format_minor") {
      auto n = read_unsigned(name, value, 255, "an integer from 0 to 255");
      std::uint8_t& field = name == "format_major" ? info.format_major : info.format_minor;
      (name == "format_major" ? has_major : has_minor) = true;
      if (n)
        field = static_cast<std::uint8_t>(*n);
      else
        failure = std::move(n.error());
    } else if (name == "allowed_pubkeys") {
      keep(read_strings(name, value), info.allowed_pubkeys);
      has_allowed = true;
    } else if (name == "grant_pubkeys") {
      keep(read_strings(name, value), info.grant_pubkeys);
    } else if (name == "relay_pubkey") {
      keep(read_opt_string(name, value), info.relay_pubkey);
    } else if (name == "backup_retention_days") {
      if (!value.is_null()) {
        auto n = read_unsigned(name, value, std::numeric_limits<std::uint32_t>::max(),
                               "an integer from 0 to 4294967295");
        if (n)
          info.backup_retention_days = static_cast<std::uint32_t>(*n);
        else
          failure = std::move(n.error());
      }
    } else if (name == "forge") {
      keep(read_bool(name, value), info.forge);
    } else if (name == "fetch_depth") {
      keep(read_bool(name, value), info.fetch_depth);
    } else if (name == "late_attestations") {
      keep(read_bool(name, value), info.late_attestations);
    } else if (name == "authenticated_reads") {
      keep(read_bool(name, value), info.authenticated_reads);
    } else if (name == "grant_batch") {
      keep(read_bool(name, value), info.grant_batch);
    } else if (name == "standing_supersede") {
      keep(read_bool(name, value), info.standing_supersede);
    }
    if (!failure.empty()) return std::unexpected(std::move(failure));
  }
  if (!has_version) return std::unexpected(std::string("missing field `version`"));
  if (!has_major) return std::unexpected(std::string("missing field `format_major`"));
  if (!has_minor) return std::unexpected(std::string("missing field `format_minor`"));
  if (!has_allowed) return std::unexpected(std::string("missing field `allowed_pubkeys`"));
  return info;
}

std::expected<StowReport, std::string> read_stow_report(std::string_view text) {
  auto document = parse_record(text, "struct StowReport");
  if (!document) return std::unexpected(std::move(document.error()));
  StowReport report;
  for (const auto& [name, value] : document->items()) {
    std::optional<std::uint64_t>* field = nullptr;
    if (name == "bytes_received") field = &report.bytes_received;
    if (name == "changes_deferred") field = &report.changes_deferred;
    if (field == nullptr || value.is_null()) continue;
    auto n = read_unsigned(name, value, std::numeric_limits<std::uint64_t>::max(),
                           "an integer from 0 to 18446744073709551615");
    if (!n) return std::unexpected(std::move(n.error()));
    *field = *n;
  }
  return report;
}

}  // namespace varn::net
