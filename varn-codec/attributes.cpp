#include "varn-codec/attributes.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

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
  if (pattern.find('*') == std::string_view::npos) return pattern == path;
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

std::string slash_path_from_str(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace varn::codec
