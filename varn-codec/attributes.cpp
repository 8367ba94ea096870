#include "varn-codec/attributes.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <vector>

#include "varn-codec/plain_text.hpp"
#include "varn-codec/utf8.hpp"

namespace varn::codec {

namespace {

// "**" pairs from the left, so "***" is "**" then "*". A run of stars holding a "**" matches
// what one "**" does, so it becomes one token: no two wildcards are then adjacent, which bounds
// the states a match can hold at once by the characters read so far.
std::vector<GlobToken> tokenize(std::string_view pattern) {
  std::vector<GlobToken> tokens;
  tokens.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '*') {
      tokens.push_back({GlobToken::Kind::kLiteral, pattern[i]});
      continue;
    }
    GlobToken::Kind kind = GlobToken::Kind::kStar;
    if (i + 1 < pattern.size() && pattern[i + 1] == '*') {
      kind = GlobToken::Kind::kAnyRun;
      ++i;
    }
    if (!tokens.empty() && tokens.back().kind != GlobToken::Kind::kLiteral) {
      tokens.back().kind = GlobToken::Kind::kAnyRun;
    } else {
      tokens.push_back({kind, 0});
    }
  }
  return tokens;
}

// Adds a state, and the one after it when the state is a wildcard, which may match nothing.
// States arrive in non-decreasing order of their source, so a state not past the last one kept
// is already held.
void add_state(std::span<const GlobToken> tokens, std::vector<std::uint32_t>& states,
               std::uint32_t state) {
  if (states.empty() || states.back() < state) states.push_back(state);
  if (state < tokens.size() && tokens[state].kind != GlobToken::Kind::kLiteral) {
    add_state(tokens, states, state + 1);
  }
}

// A set-of-states walk over the tokens rather than backtracking, holding only the live states:
// a long pattern costs nothing for the states no path reaches.
bool match_tokens(std::span<const GlobToken> tokens, std::string_view text) {
  std::vector<std::uint32_t> live;
  std::vector<std::uint32_t> next;
  add_state(tokens, live, 0);
  for (const char c : text) {
    next.clear();
    for (const std::uint32_t state : live) {
      if (state == tokens.size()) continue;
      switch (tokens[state].kind) {
        case GlobToken::Kind::kLiteral:
          if (tokens[state].byte == c) add_state(tokens, next, state + 1);
          break;
        case GlobToken::Kind::kStar:
          if (c != '/') add_state(tokens, next, state);
          break;
        case GlobToken::Kind::kAnyRun:
          add_state(tokens, next, state);
          break;
      }
    }
    if (next.empty()) return false;
    live.swap(next);
  }
  return live.back() == tokens.size();
}

}  // namespace

// Matching bytes instead of decoded characters gives the same answers on UTF-8: "/" is ASCII
// and a literal always starts on a character boundary, so no star can end inside a character and
// then let a literal match. The literal runs before the first star and after the last one are
// anchored at the two ends: most paths a walk asks about fail there, before any state is built.
Glob::Glob(std::string_view pattern) {
  const std::size_t first_star = pattern.find('*');
  if (first_star == std::string_view::npos) {
    head_ = pattern;
    return;
  }
  const std::size_t after_last = pattern.rfind('*') + 1;
  head_ = pattern.substr(0, first_star);
  tail_ = pattern.substr(after_last);
  middle_ = tokenize(pattern.substr(first_star, after_last - first_star));
}

bool Glob::matches(std::string_view path) const {
  if (middle_.empty()) return path == head_;
  if (path.size() < head_.size() + tail_.size() || !path.starts_with(head_) ||
      !path.ends_with(tail_)) {
    return false;
  }
  return match_tokens(middle_,
                      path.substr(head_.size(), path.size() - head_.size() - tail_.size()));
}

bool glob_match(std::string_view pattern, std::string_view path) {
  // The anchors first, so that a path they refuse costs no tokens.
  const std::size_t first_star = pattern.find('*');
  if (first_star == std::string_view::npos) return pattern == path;
  const std::string_view head = pattern.substr(0, first_star);
  const std::string_view tail = pattern.substr(pattern.rfind('*') + 1);
  if (path.size() < head.size() + tail.size() || !path.starts_with(head) || !path.ends_with(tail)) {
    return false;
  }
  return Glob(pattern).matches(path);
}

namespace {

struct SpecReading {
  Visibility visibility;
  bool published = false;
};

std::optional<SpecReading> read_spec(std::string_view spec) {
  if (spec == "internal" || spec == "public") return SpecReading{Visibility::internal(), false};
  if (spec == "published") return SpecReading{Visibility::internal(), true};
  if (spec.starts_with("restricted=")) {
    std::vector<std::string> holders;
    std::string_view rest = spec.substr(std::string_view("restricted=").size());
    for (;;) {
      const std::size_t comma = rest.find(',');
      holders.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return SpecReading{Visibility::restricted(std::move(holders)), false};
  }
  if (spec.starts_with("embargoed=")) {
    const auto reveal_at =
        parse_plus_decimal_u64(spec.substr(std::string_view("embargoed=").size()));
    if (!reveal_at) return std::nullopt;
    return SpecReading{Visibility::embargoed(*reveal_at), false};
  }
  return std::nullopt;
}

}  // namespace

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Recorded paths have no empty, "." or ".." segment and never start with "/", so a pattern that
// must match one of these literally matches nothing. The trailing separator has its own problem.
bool pattern_is_unmatchable(std::string_view pattern) {
  if (pattern.ends_with('/')) pattern.remove_suffix(1);
  for (std::size_t start = 0;;) {
    const std::size_t slash = pattern.find('/', start);
    const std::string_view segment = pattern.substr(start, slash - start);
    if (segment.empty() || segment == "." || segment == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

// A lone word that still carries a visibility word which would narrow its paths: written without
// the blank before it, the rule is skipped and its paths fall through to a wider tier.
bool word_holds_spec(std::string_view word) {
  return word.find("restricted=") != std::string_view::npos ||
         word.find("embargoed=") != std::string_view::npos;
}

}  // namespace

AttributeRules parse_attributes(std::string_view text) {
  AttributeRules out;
  std::size_t line_number = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    ++line_number;
    std::string_view raw = next_line(text, pos);
    if (!is_valid_utf8(raw)) {
      out.problems.push_back(
          {AttributeProblem::Kind::kNotUtf8, utf8_lossy(trim_white_space(raw)), line_number});
      continue;
    }
    if (line_number == 1 && raw.starts_with(kByteOrderMark)) {
      raw.remove_prefix(kByteOrderMark.size());
      out.problems.push_back(
          {AttributeProblem::Kind::kByteOrderMark, std::string(trim_white_space(raw)), 1});
    }
    const std::string_view line = trim_white_space(raw);
    if (line.empty() || line.front() == '#') continue;
    const auto words = split_white_space(line);
    if (words.size() < 2) {
      if (word_holds_spec(words[0])) {
        out.problems.push_back(
            {AttributeProblem::Kind::kSpecWithoutBlank, std::string(words[0]), line_number});
      }
      continue;
    }
    const std::string pattern = slash_path_cow(words[0]);
    const std::string_view spec = words[1];
    if (pattern.back() == '/') {
      out.problems.push_back({AttributeProblem::Kind::kTrailingSeparator, pattern, line_number});
    }
    if (pattern_is_unmatchable(pattern)) {
      out.problems.push_back({AttributeProblem::Kind::kUnmatchablePattern, pattern, line_number});
    }
    auto reading = read_spec(spec);
    if (!reading) {
      out.problems.push_back({AttributeProblem::Kind::kBadSpec, std::string(spec), line_number});
      continue;
    }
    // Further words are free text, up to a comment; only one that reads as a visibility word is
    // refused.
    for (std::size_t i = 2; i < words.size() && !words[i].starts_with('#'); ++i) {
      if (read_spec(words[i])) {
        out.problems.push_back(
            {AttributeProblem::Kind::kFurtherSpec, std::string(words[i]), line_number});
      }
    }
    out.rules.push_back({pattern, std::string(spec), std::move(reading->visibility), line_number,
                         reading->published});
  }
  return out;
}

std::string attribute_problem_line(const AttributeProblem& problem) {
  std::string_view message;
  switch (problem.kind) {
    case AttributeProblem::Kind::kBadSpec:
      message =
          "not one of the legal visibility specs, which are `internal`, "
          "`restricted=<id>[,<id>…]` or `embargoed=<unix-seconds>`, with the standing "
          "`published` keyword in the same slot";
      break;
    case AttributeProblem::Kind::kTrailingSeparator:
      message =
          "a pattern ending in a separator, which matches no path — this dialect compares the "
          "whole relative path and has no subtree affordance, so spell a subtree with a `/**` "
          "glob";
      break;
    case AttributeProblem::Kind::kUnmatchablePattern:
      message =
          "a pattern that starts with `/` or holds an empty, `.` or `..` segment, which matches "
          "no path — patterns are compared with the path relative to the working-tree root as "
          "it is recorded (`docs/a.txt`, never `/docs/a.txt` or `./docs/a.txt`), so drop the "
          "leading `/` or `./` and spell every segment out";
      break;
    case AttributeProblem::Kind::kSpecWithoutBlank:
      message =
          "a pattern and a visibility spec with no blank between them, so the line is one word "
          "that decides nothing — put a blank before `restricted=` or `embargoed=`";
      break;
    case AttributeProblem::Kind::kByteOrderMark:
      message =
          "the file starts with a UTF-8 byte-order mark, which would become part of the first "
          "pattern so that it matches no path — save .varnattributes as UTF-8 without one";
      break;
    case AttributeProblem::Kind::kNotUtf8:
      message =
          "not valid UTF-8 (shown with each bad byte as U+FFFD), so its pattern and spec cannot "
          "be read as written — save .varnattributes as UTF-8";
      break;
    case AttributeProblem::Kind::kFurtherSpec:
      message =
          "a further visibility spec after the line's first, which would be ignored so that the "
          "first alone seals the paths — a line takes one spec: keep the one you mean (several "
          "holders go in one comma-separated `restricted=` list)";
      break;
  }
  return fmt::format("line {} (`{}`): {}", problem.line, problem.text, message);
}

bool glob_match_path(const AttributeRule& rule, std::string_view path) {
  return glob_match(rule.pattern, slash_path_cow(path));
}

std::optional<RuleMatch> first_matching_rule(const AttributeRules& rules, std::string_view path) {
  const std::string slash = slash_path_cow(path);
  for (std::size_t i = 0; i < rules.rules.size(); ++i) {
    if (glob_match(rules.rules[i].pattern, slash)) return RuleMatch{i, &rules.rules[i]};
  }
  return std::nullopt;
}

std::vector<const AttributeRule*> matching_rules(const AttributeRules& rules,
                                                 std::string_view path) {
  const std::string slash = slash_path_cow(path);
  std::vector<const AttributeRule*> out;
  for (const auto& rule : rules.rules) {
    if (glob_match(rule.pattern, slash)) out.push_back(&rule);
  }
  return out;
}

Visibility visibility_for_path(const AttributeRules& rules, std::string_view path) {
  const auto found = first_matching_rule(rules, path);
  return found ? found->rule->visibility : Visibility::internal();
}

bool path_is_published(const AttributeRules& rules, std::string_view path) {
  const auto found = first_matching_rule(rules, path);
  return found && found->rule->published;
}

bool path_at_default_tier(const AttributeRules& rules, std::string_view path) {
  const auto found = first_matching_rule(rules, path);
  if (!found) return true;
  const AttributeRule& rule = *found->rule;
  const bool catch_all = rule.pattern.find_first_not_of("*/") == std::string::npos;
  return catch_all && rule.visibility.is_internal();
}

}  // namespace varn::codec
