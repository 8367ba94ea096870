/*
 * Checks ticket ids, kinds and group names, builds ticket directories, and judges whether the
 * attribute rules give a ticket path the visibility its space calls for. The rule checks all rest
 * on one lookup, in which the first rule matching a path decides it; they return nothing when
 * satisfied and otherwise a complete message for the user. Rules are only read here, never
 * written. ticket_dir joins a group name as it is given, so the name has to go through
 * check_group_name beforehand.
 */
#include "varn-ticket/ids.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <vector>

#include "varn-codec/crypto.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/text_cage.hpp"

namespace varn::ticket {

namespace {

constexpr std::string_view kTicketsWord = "tickets";
constexpr std::string_view kPublicWord = "public";
constexpr std::string_view kAttributesFile = ".varnattributes";

// Also lets through - and _, which may not come first; check_group_name tests the first byte
// separately.
bool is_group_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Null means that no rule matched, and counts as not restricted.
bool is_restricted_rule(const codec::AttributeRule* rule) {
  return rule != nullptr && rule->visibility.is_restricted();
}

const codec::AttributeRule* first_rule_for(const SpaceRules& rules, std::string_view path) {
  auto match = codec::first_matching_rule(rules.rules, path);
  return match ? match->rule : nullptr;
}

}  // namespace

std::optional<TicketId> TicketId::parse(std::string_view text) {
  if (!is_ticket_id(text)) return std::nullopt;
  return TicketId(std::string(text));
}

std::expected<TicketIdBytes, std::string> mint_ticket_id() {
  TicketIdBytes bytes{};
  auto filled = codec::crypto::try_random_fill(bytes);
  // The array starts as zeros, so it is returned only after the fill has succeeded.
  if (!filled)
    return std::unexpected(fmt::format("the OS random source failed: {}", filled.error()));
  return bytes;
}

TicketId ticket_id_from_bytes(const TicketIdBytes& bytes) {
  // Dereferenced without a test, which relies on four bytes encoding to exactly eight letters of
  // k-z, two per byte. The other twelve bytes play no part, so two values that share their first
  // four give the same id.
  return *TicketId::parse(codec::letters_encode(std::span(bytes).first(4)));
}

bool is_ticket_id(std::string_view text) {
  // k to z is sixteen letters, so each carries four bits and an id carries 32. The length test
  // also refuses empty text.
  return text.size() == 8 && std::ranges::all_of(text, [](char c) { return c >= 'k' && c <= 'z'; });
}

std::expected<TicketId, std::string> check_ticket_id(std::string_view flag, std::string_view text) {
  if (auto id = TicketId::parse(text)) return *id;
  return std::unexpected(
      fmt::format("{} '{}' is not a ticket id (8 letters of k-z)", flag, codec::cage_echo(text)));
}

std::expected<std::string, std::string> ticket_kinds(std::string_view flag, std::string_view text) {
  // Case matters: "task" is a kind and "Task" is not.
  if (std::ranges::find(kTicketKinds, text) != kTicketKinds.end()) return std::string(text);
  return std::unexpected(fmt::format("{} is one of {}, not '{}'", flag,
                                     fmt::join(kTicketKinds, ", "), codec::cage_echo(text)));
}

std::expected<std::string, std::string> check_group_name(std::string_view text) {
  // The emptiness test guards text[0]. "ops-2" passes and "-ops" does not; no slash or dot gets
  // through either, so a group stays a single path component.
  bool first_ok =
      !text.empty() && ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= '0' && text[0] <= '9'));
  if (!first_ok || !std::ranges::all_of(text, is_group_byte)) {
    return std::unexpected(fmt::format(
        "--restricted-to '{}' is not a group name: a group is a directory, named with a lowercase "
        "letter or digit and then lowercase letters, digits, - and _, since a filesystem that "
        "ignores case would read two names differing in case as one directory",
        codec::cage_echo(text)));
  }
  // tickets/public/ is the published space's own directory, so a group of that name would share
  // it.
  if (text == kPublicWord) {
    return std::unexpected(
        std::string("--restricted-to public names the published space: use --published"));
  }
  // Ordinary words can fall under this: "pronouns" is eight letters of k-z and is refused, while
  // the shorter "sport" is fine. The text is echoed as it stands, since by now its letters are
  // known.
  if (is_ticket_id(text)) {
    return std::unexpected(fmt::format(
        "--restricted-to '{}' is 8 letters of k-z, which is a ticket id: a directory so named "
        "reads as a ticket and never as a group (spec §1.5)",
        text));
  }
  return std::string(text);
}

std::string ticket_dir(const TicketSpace& space, const TicketId& id) {
  switch (space.kind) {
    case TicketSpace::Kind::kInternal:
      return fmt::format("{}/{}", kTicketsWord, id.text());
    case TicketSpace::Kind::kPublished:
      return fmt::format("{}/{}/{}", kTicketsWord, kPublicWord, id.text());
    case TicketSpace::Kind::kRestricted:
      // The restricted case leaves the switch for the return below it, so the function returns for
      // any kind.
      break;
  }
  return fmt::format("{}/{}/{}", kTicketsWord, space.group, id.text());
}

std::string describe_rule(const codec::AttributeRule* rule) {
  if (rule == nullptr) return fmt::format("no rule in {}", kAttributesFile);
  return fmt::format("line {} of {} (`{} {}`)", rule->line, kAttributesFile, rule->pattern,
                     rule->spec);
}

std::optional<std::string> check_space_rules(const SpaceRules& rules, const TicketSpace& space,
                                             std::string_view path) {
  // Only this first match decides. Later rules matter only for the advice in the restricted case.
  const codec::AttributeRule* first = first_rule_for(rules, path);
  bool published = first != nullptr && first->published;
  std::string reason = first ? fmt::format("{} matches it first", describe_rule(first))
                             : fmt::format("no rule in {} matches it", kAttributesFile);
  // Without a matching rule the new line works anywhere in the file, so no place is named.
  std::string place =
      first ? fmt::format(" above line {}, since the first rule that matches a path decides it",
                          first->line)
            : std::string();
  switch (space.kind) {
    case TicketSpace::Kind::kInternal:
      // Only publishing breaks an internal ticket; a restricted rule on its path is accepted.
      if (!published) return std::nullopt;
      return fmt::format(
          "{0} would be published: {1}. A ticket under {2}/<id>/ is internal (spec §3), so narrow "
          "that rule to leave {2}/ alone, or file or move the ticket --published if it is meant "
          "for the world",
          path, reason, kTicketsWord);
    case TicketSpace::Kind::kPublished:
      if (published) return std::nullopt;
      return fmt::format(
          "{0} would not be published: {1}. A ticket under {2}/{3}/ is published (spec §3), and "
          "publishing is the operator's act, so this verb writes no rule: add the line\n"
          "  {2}/{3}/** published\nto {4}{5}, and run it again",
          path, reason, kTicketsWord, kPublicWord, kAttributesFile, place);
    case TicketSpace::Kind::kRestricted:
      break;
  }
  // Covers no rule at all as well as a first rule that is not restricted.
  if (!is_restricted_rule(first)) {
    return fmt::format(
        "{0} would not be restricted: {1}. A ticket under {2}/{3}/ is restricted to that group "
        "(spec §3), and who may read it is the operator's to write, once for the group, so this "
        "verb writes no rule: add a line such as\n  {2}/{3}/** restricted={4}\nto {5}{6}, naming "
        "its readers by identity name with commas between, and run it again",
        path, reason, kTicketsWord, space.group, rules.identity_name, kAttributesFile, place);
  }
  std::string scope = fmt::format("{}/{}/", kTicketsWord, space.group);
  if (first->pattern.starts_with(scope)) return std::nullopt;
  // Looks for a rule of the group's own that the broader one hides, since then the remedy is to
  // move a line and not to write one.
  const codec::AttributeRule* own = nullptr;
  for (const codec::AttributeRule* rule : codec::matching_rules(rules.rules, path)) {
    if (is_restricted_rule(rule) && rule->pattern.starts_with(scope)) {
      own = rule;
      break;
    }
  }
  std::string advice;
  std::string suffix;
  if (own != nullptr) {
    advice = fmt::format("move line {} above line {}", own->line, first->line);
    suffix = fmt::format(", and it shadows {}", describe_rule(own));
  } else {
    advice = fmt::format(
        "add a line such as\n  {}/{}/** restricted={}\nto {} above line {}, naming its readers by "
        "identity name with commas between,",
        kTicketsWord, space.group, rules.identity_name, kAttributesFile, first->line);
  }
  return fmt::format(
      "{0} would be sealed by a rule broader than its group: {1} matches it first and is not "
      "scoped to {2}/{3}/, so it names the readers of more than the group{4}. A ticket under "
      "{2}/{3}/ is restricted by its group's own rule (spec §3), which this verb never writes: {5} "
      "and run it again",
      path, describe_rule(first), kTicketsWord, space.group, suffix, advice);
}

std::optional<std::string> compare_group_rules(const SpaceRules& rules, std::string_view old_path,
                                               std::string_view new_path) {
  const codec::AttributeRule* before = first_rule_for(rules, old_path);
  const codec::AttributeRule* after = first_rule_for(rules, new_path);
  // A missing rule on either side ends here too, and describe_rule puts it into words.
  if (!is_restricted_rule(before) || !is_restricted_rule(after)) {
    return fmt::format(
        "{} is decided by {} and {} by {}, and only two restricted= rules can be compared by the "
        "names they give",
        old_path, describe_rule(before), new_path, describe_rule(after));
  }
  const auto& kept = before->visibility.holders();
  // These are views of the names held by the new path's rule, valid as long as the rules are.
  std::vector<std::string_view> added;
  for (const std::string& name : after->visibility.holders()) {
    // A name written twice in one rule is one reader, named once.
    if (std::ranges::find(kept, name) == kept.end() &&
        std::ranges::find(added, name) == added.end()) {
      added.push_back(name);
    }
  }
  // Losing readers is no objection, only gaining them. Going from a,b to b,c,c reports c once;
  // going from a,b to b reports nothing.
  if (added.empty()) return std::nullopt;
  return fmt::format("{} names {}, and {} does not", describe_rule(after), fmt::join(added, ", "),
                     describe_rule(before));
}

bool tickets_dir(std::string_view path) {
  if (!path.starts_with(kTicketsWord)) return false;
  // The bare word counts as inside, and this return keeps the index below within the text.
  if (path.size() == kTicketsWord.size()) return true;
  char next = path[kTicketsWord.size()];
  // The prefix alone is not enough, as tickets.md and tickets-a share it. A backslash counts as a
  // separator just as a slash does.
  return next == '/' || next == '\\';
}

}  // namespace varn::ticket
