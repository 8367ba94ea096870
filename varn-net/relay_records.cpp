#include "varn-net/relay_records.hpp"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <type_traits>
#include <variant>

namespace varn::net {

namespace {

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

// Peers' JSON is read event by event rather than built into a document: a built document keeps
// the last of two members of one name without a word, and an unknown member of any size or depth
// would be built only to be thrown away. The parser keeps its nesting on the heap, so a document
// nested ten million deep is skipped without deepening the stack.

// Where one member's value goes, and so which JSON values it takes.
using RecordFieldTarget = std::variant<std::string*, std::optional<std::string>*, std::uint8_t*,
                                       std::optional<std::uint32_t>*, std::optional<std::uint64_t>*,
                                       std::vector<std::string>*, bool*>;

struct RecordField {
  std::string_view name;
  bool required = false;
  RecordFieldTarget target;
};

// One value as the parser reported it, with the words an error uses for it.
struct RecordScalar {
  enum class Kind : std::uint8_t { kNull, kBool, kUnsigned, kNegative, kFloat, kString };
  Kind kind = Kind::kNull;
  bool flag = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  std::string* text = nullptr;
};

std::string_view json_type_word(RecordScalar::Kind kind) {
  switch (kind) {
    case RecordScalar::Kind::kNull:
      return "null";
    case RecordScalar::Kind::kBool:
      return "boolean";
    case RecordScalar::Kind::kString:
      return "string";
    default:
      return "number";
  }
}

std::string_view member_expected_words(const RecordFieldTarget& target) {
  constexpr std::string_view kWords[] = {
      "a string",
      "a string or null",
      "an integer from 0 to 255",
      "an integer from 0 to 4294967295 or null",
      "an integer from 0 to 18446744073709551615 or null",
      "a sequence of strings",
      "a boolean",
  };
  return kWords[target.index()];
}

std::string member_wrong_type(const RecordField& field, std::string_view type) {
  return fmt::format("invalid type for `{}`: {}, expected {}", field.name, type,
                     member_expected_words(field.target));
}

template <class Number>
std::string member_out_of_range(const RecordField& field, Number value) {
  return fmt::format("invalid value for `{}`: {}, expected {}", field.name, value,
                     member_expected_words(field.target));
}

// An unsigned value up to `max`, a negative one out of range, anything else the wrong type.
template <class T>
std::expected<T, std::string> take_record_unsigned(const RecordField& field,
                                                   const RecordScalar& value) {
  if (value.kind == RecordScalar::Kind::kUnsigned) {
    if (value.unsigned_value > std::numeric_limits<T>::max())
      return std::unexpected(member_out_of_range(field, value.unsigned_value));
    return static_cast<T>(value.unsigned_value);
  }
  if (value.kind == RecordScalar::Kind::kNegative)
    return std::unexpected(member_out_of_range(field, value.negative_value));
  return std::unexpected(member_wrong_type(field, json_type_word(value.kind)));
}

// Stores a scalar into its member; the error text when the member does not take it.
std::optional<std::string> store_record_scalar(const RecordField& field,
                                               const RecordScalar& value) {
  const bool is_null = value.kind == RecordScalar::Kind::kNull;
  const bool is_string = value.kind == RecordScalar::Kind::kString;
  return std::visit(
      [&]<class Target>(Target* target) -> std::optional<std::string> {
        if constexpr (std::is_same_v<Target, std::string>) {
          if (!is_string) return member_wrong_type(field, json_type_word(value.kind));
          *target = std::move(*value.text);
        } else if constexpr (std::is_same_v<Target, std::optional<std::string>>) {
          if (is_null) {
            target->reset();
          } else if (is_string) {
            *target = std::move(*value.text);
          } else {
            return member_wrong_type(field, json_type_word(value.kind));
          }
        } else if constexpr (std::is_same_v<Target, bool>) {
          if (value.kind != RecordScalar::Kind::kBool)
            return member_wrong_type(field, json_type_word(value.kind));
          *target = value.flag;
        } else if constexpr (std::is_same_v<Target, std::uint8_t>) {
          auto n = take_record_unsigned<std::uint8_t>(field, value);
          if (!n) return std::move(n.error());
          *target = *n;
        } else if constexpr (std::is_same_v<Target, std::vector<std::string>>) {
          return member_wrong_type(field, json_type_word(value.kind));
        } else {
          using Number = typename Target::value_type;
          if (is_null) {
            target->reset();
            return std::nullopt;
          }
          auto n = take_record_unsigned<Number>(field, value);
          if (!n) return std::move(n.error());
          *target = *n;
        }
        return std::nullopt;
      },
      field.target);
}

// The event handler for one record: the top-level value must be an object; its known members
// are stored as they arrive, a second occurrence refused; unknown members are passed over by
// counting their depth, nothing of them kept.
class RecordReader {
 public:
  RecordReader(std::string_view record, std::span<const RecordField> fields)
      : record_(record), fields_(fields), seen_(fields.size(), false) {}

  // The error of the read, or nothing when the record was read whole.
  std::optional<std::string> read(std::string_view text) {
    nlohmann::json::sax_parse(text.begin(), text.end(), this);
    if (error_) return error_;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].required && !seen_[i])
        return fmt::format("missing field `{}`", fields_[i].name);
    }
    return std::nullopt;
  }

  // The parser's interface.
  bool null() { return scalar(RecordScalar{.kind = RecordScalar::Kind::kNull}); }
  bool boolean(bool value) {
    return scalar(RecordScalar{.kind = RecordScalar::Kind::kBool, .flag = value});
  }
  bool number_integer(std::int64_t value) {
    // The parser reports only negative integers here; the others arrive as unsigned.
    if (value >= 0)
      return scalar(RecordScalar{.kind = RecordScalar::Kind::kUnsigned,
                                 .unsigned_value = static_cast<std::uint64_t>(value)});
    return scalar(RecordScalar{.kind = RecordScalar::Kind::kNegative, .negative_value = value});
  }
  bool number_unsigned(std::uint64_t value) {
    return scalar(RecordScalar{.kind = RecordScalar::Kind::kUnsigned, .unsigned_value = value});
  }
  bool number_float(double /*value*/, const std::string& /*text*/) {
    return scalar(RecordScalar{.kind = RecordScalar::Kind::kFloat});
  }
  bool string(std::string& value) {
    return scalar(RecordScalar{.kind = RecordScalar::Kind::kString, .text = &value});
  }
  bool binary(nlohmann::json::binary_t& /*value*/) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t /*size*/) { return open("object"); }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*size*/) { return open("array"); }
  bool end_array() { return close(); }
  bool key(std::string& name) {
    if (depth_ != 1) return true;
    member_ = kUnknown;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].name != name) continue;
      if (seen_[i]) return fail(fmt::format("duplicate field `{}`", fields_[i].name));
      seen_[i] = true;
      member_ = i;
      break;
    }
    return true;
  }
  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::json::exception& /*error*/) {
    // The parser's own words quote the peer's bytes; the position says enough.
    return fail(fmt::format("expected {}: the text is not a JSON document (it fails at byte {})",
                            record_, position));
  }

 private:
  static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);

  bool fail(std::string text) {
    if (!error_) error_ = std::move(text);
    return false;
  }

  bool in_list() const {
    return depth_ == 2 && member_ != kUnknown &&
           std::holds_alternative<std::vector<std::string>*>(fields_[member_].target);
  }

  bool scalar(const RecordScalar& value) {
    if (depth_ == 0)
      return fail(
          fmt::format("invalid type: {}, expected {}", json_type_word(value.kind), record_));
    if (member_ == kUnknown) return true;
    const RecordField& field = fields_[member_];
    if (depth_ == 1) {
      if (auto failure = store_record_scalar(field, value)) return fail(std::move(*failure));
      return true;
    }
    if (!in_list()) return true;
    if (value.kind != RecordScalar::Kind::kString)
      return fail(fmt::format("invalid type for `{}`: {}, expected a string", field.name,
                              json_type_word(value.kind)));
    std::get<std::vector<std::string>*>(field.target)->push_back(std::move(*value.text));
    return true;
  }

  bool open(std::string_view type) {
    if (depth_ == 0 && type != "object")
      return fail(fmt::format("invalid type: {}, expected {}", type, record_));
    if (depth_ == 1 && member_ != kUnknown) {
      const RecordField& field = fields_[member_];
      if (type != "array" || !std::holds_alternative<std::vector<std::string>*>(field.target))
        return fail(member_wrong_type(field, type));
    } else if (in_list()) {
      return fail(
          fmt::format("invalid type for `{}`: {}, expected a string", fields_[member_].name, type));
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 1 && member_ != kUnknown) member_ = kUnknown;
    return true;
  }

  std::string_view record_;
  std::span<const RecordField> fields_;
  std::vector<bool> seen_;
  std::size_t depth_ = 0;
  std::size_t member_ = kUnknown;
  std::optional<std::string> error_;
};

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
  RelayInfo info;
  const RecordField fields[] = {
      {"version", true, &info.version},
      {"crate_version", false, &info.crate_version},
      {"format_major", true, &info.format_major},
      {"format_minor", true, &info.format_minor},
      {"allowed_pubkeys", true, &info.allowed_pubkeys},
      {"grant_pubkeys", false, &info.grant_pubkeys},
      {"relay_pubkey", false, &info.relay_pubkey},
      {"forge", false, &info.forge},
      {"backup_retention_days", false, &info.backup_retention_days},
      {"fetch_depth", false, &info.fetch_depth},
      {"late_attestations", false, &info.late_attestations},
      {"authenticated_reads", false, &info.authenticated_reads},
      {"grant_batch", false, &info.grant_batch},
      {"standing_supersede", false, &info.standing_supersede},
  };
  if (auto failure = RecordReader("struct RelayInfo", fields).read(text))
    return std::unexpected(std::move(*failure));
  return info;
}

std::expected<StowReport, std::string> read_stow_report(std::string_view text) {
  StowReport report;
  const RecordField fields[] = {
      {"bytes_received", false, &report.bytes_received},
      {"changes_deferred", false, &report.changes_deferred},
  };
  if (auto failure = RecordReader("struct StowReport", fields).read(text))
    return std::unexpected(std::move(*failure));
  return report;
}

}  // namespace varn::net
