/*
 * Turns the codes of triggers, step kinds and trust floors into words and back, and builds and
 * reads the lists and verdict names made from them. One table per enum serves both directions: a
 * code is the index of its word, and the index of a matching word becomes the code. The list and
 * verdict readers cut their text into pieces and hand these to the same word parsers.
 */
#include "varn-work/policy/job_kinds.hpp"

#include <array>

#include "varn-work/text/text.hpp"

namespace varn::work {

namespace {

// Indexed by code.
constexpr std::array<std::string_view, 2> kTriggerNames = {"change", "main"};
constexpr std::array<std::string_view, 2> kStepKindNames = {"check", "run"};
constexpr std::array<std::string_view, 3> kTrustFloorNames = {"landed", "members", "anyone"};

constexpr std::string_view kVerdictPrefix = "pipeline/";

// Returns the position of the matching word as the code, so "members" at index 1 of its table
// gives the TrustFloor with value 1. Reordering a table would change what each word parses to.
template <typename Enum, std::size_t N>
std::optional<Enum> parse_name(const std::array<std::string_view, N>& names,
                               std::string_view word) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == word) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

}  // namespace

// The code indexes the table unchecked, so it must be one that has an entry: 0 or 1 here.
std::string_view trigger_name(Trigger trigger) {
  return kTriggerNames[static_cast<std::size_t>(trigger)];
}

std::string_view step_kind_name(StepKind kind) {
  return kStepKindNames[static_cast<std::size_t>(kind)];
}

std::string_view trust_floor_name(TrustFloor floor) {
  return kTrustFloorNames[static_cast<std::size_t>(floor)];
}

std::optional<Trigger> parse_trigger(std::string_view word) {
  return parse_name<Trigger>(kTriggerNames, word);
}

std::optional<StepKind> parse_step_kind(std::string_view word) {
  return parse_name<StepKind>(kStepKindNames, word);
}

std::optional<TrustFloor> parse_trust_floor(std::string_view word) {
  return parse_name<TrustFloor>(kTrustFloorNames, word);
}

std::vector<std::string_view> job_kinds_names(JobKinds kinds) {
  std::vector<std::string_view> names;
  // Walks the table rather than the set's history, so the order is the same however the set was
  // built.
  for (std::size_t i = 0; i < kStepKindNames.size(); ++i) {
    if (job_kinds_has(kinds, static_cast<StepKind>(i))) names.push_back(kStepKindNames[i]);
  }
  return names;
}

std::string job_kinds_text(JobKinds kinds) {
  return join_comma_or_dash(std::span<const std::string_view>(job_kinds_names(kinds)));
}

std::expected<JobKinds, std::string_view> parse_job_kinds_list(std::string_view text) {
  JobKinds kinds;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = text.substr(0, comma);
    const std::optional<StepKind> kind = parse_step_kind(codec::trim_white_space(piece));
    // Hands back the untrimmed piece, a view into the caller's text, which must outlive the error.
    if (!kind) return std::unexpected(piece);
    kinds = job_kinds_add(kinds, *kind);
    // Tested after the add so that the last piece counts too. For "check," the comma is found, the
    // text becomes empty, and the next round refuses the empty piece.
    if (comma == std::string_view::npos) return kinds;
    text.remove_prefix(comma + 1);
  }
}

std::string kind_choices_text() {
  return choices_text(kStepKindNames);
}

std::string trigger_choices_text() {
  return choices_text(kTriggerNames);
}

std::string trigger_names_bar() {
  return names_bar(kTriggerNames);
}

std::string verdict_name(Trigger trigger, StepKind kind) {
  std::string name(kVerdictPrefix);
  name += trigger_name(trigger);
  name += '/';
  name += step_kind_name(kind);
  return name;
}

std::optional<std::pair<Trigger, StepKind>> parse_verdict_name(std::string_view text) {
  if (!text.starts_with(kVerdictPrefix)) return std::nullopt;
  const std::string_view rest = text.substr(kVerdictPrefix.size());
  // Splits at the first slash after the prefix; in "pipeline/change/run/x" the kind is then
  // "run/x", which matches no name.
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto trigger = parse_trigger(rest.substr(0, slash));
  const auto kind = parse_step_kind(rest.substr(slash + 1));
  if (!trigger || !kind) return std::nullopt;
  return std::pair{*trigger, *kind};
}

}  // namespace varn::work
