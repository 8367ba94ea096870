#pragma once
// Tickets: ids, kinds, spaces and their directories, the group names a space may take, and the
// checks that the .varnattributes rules seal each ticket path the way its space promises. The
// ticket library holds the model alone (no working tree, clock or identity); it includes only the
// codec and the core.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>

#include "varn-codec/attributes.hpp"

namespace varn::ticket {

// Exactly 8 letters k..z. Only the checks below make one, so a TicketId is always safe to join
// into a path.
class TicketId {
 public:
  static std::optional<TicketId> parse(std::string_view text);
  const std::string& text() const { return text_; }
  auto operator<=>(const TicketId&) const = default;
  bool operator==(const TicketId&) const = default;

 private:
  explicit TicketId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

using TicketIdBytes = std::array<std::uint8_t, 16>;

// 16 bytes from the secure random source, or "the OS random source failed: {}".
std::expected<TicketIdBytes, std::string> mint_ticket_id();
// The letters form of the first four bytes.
TicketId ticket_id_from_bytes(const TicketIdBytes& bytes);
bool is_ticket_id(std::string_view text);
// The id, or "{flag} '{text}' is not a ticket id (8 letters of k-z)".
std::expected<TicketId, std::string> check_ticket_id(std::string_view flag, std::string_view text);

// In the order every message lists them.
inline constexpr std::array<std::string_view, 5> kTicketKinds = {"map", "research", "grilling",
                                                                 "prototype", "task"};
inline constexpr std::string_view kDefaultTicketKind = "task";
// The kind, matched exactly, or "{flag} is one of {kinds}, not '{text}'".
std::expected<std::string, std::string> ticket_kinds(std::string_view flag, std::string_view text);

// The group for --restricted-to, or its refusal.
std::expected<std::string, std::string> check_group_name(std::string_view text);

// Ordered Internal, Published, then Restricted by group name in byte order.
struct TicketSpace {
  enum class Kind : std::uint8_t { kInternal = 0, kPublished = 1, kRestricted = 2 };
  Kind kind = Kind::kInternal;
  std::string group;  // set for kRestricted only

  static TicketSpace internal() { return {}; }
  static TicketSpace published() { return {Kind::kPublished, {}}; }
  static TicketSpace restricted(std::string group) { return {Kind::kRestricted, std::move(group)}; }
  auto operator<=>(const TicketSpace&) const = default;
  bool operator==(const TicketSpace&) const = default;
};

// "tickets/{id}", "tickets/public/{id}" or "tickets/{group}/{id}".
std::string ticket_dir(const TicketSpace& space, const TicketId& id);

// The rules a space is checked against, with the name the refusals offer as a rule's reader.
struct SpaceRules {
  codec::AttributeRules rules;
  std::string identity_name;
};

// "line {n} of .varnattributes (`{pattern} {spec}`)", or "no rule in .varnattributes".
std::string describe_rule(const codec::AttributeRule* rule);

// Nothing when the first rule for the path seals it as the space promises; else the refusal that
// names the rule to write or move.
std::optional<std::string> check_space_rules(const SpaceRules& rules, const TicketSpace& space,
                                             std::string_view path);

// Nothing when the new path's restricted= rule names no reader that the old path's does not.
std::optional<std::string> compare_group_rules(const SpaceRules& rules, std::string_view old_path,
                                               std::string_view new_path);

// Whether the path's first component is exactly "tickets".
bool tickets_dir(std::string_view path);

// Whether a key, and every key after it in byte order or in path order, lies beyond the ticket
// tree. Byte order puts "tickets-a" and "tickets.md" before "tickets/...", so a walk over a
// byte-ordered map skips keys for which `tickets_dir` is false until this holds, and a walk over
// a path-ordered map may stop at the first of them.
inline bool past_ticket_paths(std::string_view key) {
  return !key.starts_with("tickets");
}

// The entries of a path-keyed ordered map from the key "tickets" onward, in key order.
template <class Map>
auto ticket_path_in_dir(const Map& map) {
  return std::ranges::subrange(map.lower_bound(typename Map::key_type("tickets")), map.end());
}

}  // namespace varn::ticket
