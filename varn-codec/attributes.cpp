#include "varn-codec/attributes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "varn-codec/plain_text.hpp"
#include "varn-codec/utf8.hpp"

namespace varn::codec {

namespace {

enum class GlobToken : std::uint8_t { kLiteral, kStar, kAnyRun };

struct Token {
  GlobToken kind;
  char byte;
};

// "**" pairs from the left, so "***" is "**" then "*".
std::vector<Token> tokenize(std::string_view pattern) {
  std::vector<Token> tokens;
  tokens.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '*') {
      tokens.push_back({GlobToken::kLiteral, pattern[i]});
    } else if (i + 1 < pattern.size() && pattern[i + 1] == '*') {
      tokens.push_back({GlobToken::kAnyRun, 0});
      ++i;
    } else {
      tokens.push_back({GlobToken::kStar, 0});
    }
  }
  return tokens;
}

}  // namespace

// A set-of-states walk over the pattern rather than backtracking. Matching bytes instead of
// decoded characters gives the same answers on UTF-8: "/" is ASCII and a literal always starts
// on a character boundary, so no star can end inside a character and then let a literal match.
bool glob_match(std::string_view pattern, std::string_view path) {
  const std::size_t first_star = pattern.find('*');
  if (first_star == std::string_view::npos) return pattern == path;
  // The literal runs before the first star and after the last one are anchored at the two ends:
  // most paths a walk asks about fail there, before any state is built.
  const std::string_view head = pattern.substr(0, first_star);
  const std::string_view tail = pattern.substr(pattern.rfind('*') + 1);
  if (path.size() < head.size() + tail.size() || !path.starts_with(head) || !path.ends_with(tail)) {
    return false;
  }
  const std::vector<Token> tokens = tokenize(pattern);
  const std::size_t n = tokens.size();
  std::vector<std::uint8_t> live(n + 1, 0);
  std::vector<std::uint8_t> next(n + 1, 0);
  // A star may match the empty run, so reaching it also reaches the token after it.
  const auto close = [&](std::vector<std::uint8_t>& states) {
    for (std::size_t i = 0; i < n; ++i) {
      if (states[i] && tokens[i].kind != GlobToken::kLiteral) states[i + 1] = 1;
    }
  };
  live[0] = 1;
  close(live);
  for (const char c : path) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!live[i]) continue;
      switch (tokens[i].kind) {
        case GlobToken::kLiteral:
          if (tokens[i].byte == c) next[i + 1] = 1, any = true;
          break;
        case GlobToken::kStar:
          if (c != '/') next[i] = 1, any = true;
          break;
        case GlobToken::kAnyRun:
          next[i] = 1, any = true;
          break;
      }
    }
    if (!any) return false;
    close(next);
    live.swap(next);
  }
  return live[n] != 0;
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

AttributeRules parse_attributes(std::string_view text) {
  AttributeRules out;
  std::size_t line_number = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    ++line_number;
    const std::string_view line = trim_white_space(next_line(text, pos));
    if (line.empty() || line.front() == '#') continue;
    const auto words = split_white_space(line);
    if (words.size() < 2) continue;
    const std::string pattern = slash_path_cow(words[0]);
    const std::string_view spec = words[1];
    if (pattern.back() == '/') {
      out.problems.push_back({AttributeProblem::Kind::kTrailingSeparator, pattern, line_number});
    }
    auto reading = read_spec(spec);
    if (!reading) {
      out.problems.push_back({AttributeProblem::Kind::kBadSpec, std::string(spec), line_number});
      continue;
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
