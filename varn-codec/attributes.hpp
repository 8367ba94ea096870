#pragma once
// The .varnattributes rules: the grammar of the tracked file that gives each path its visibility,
// and the glob dialect its patterns (and view patterns and pathspecs) are written in.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/visibility.hpp"

namespace varn::codec {

// One accepted line of the file.
struct AttributeRule {
  std::string pattern;  // with every backslash turned into "/"
  std::string spec;     // the visibility word as written
  Visibility visibility;
  std::size_t line = 0;  // 1-based, blank and comment lines counted
  bool published = false;

  bool operator==(const AttributeRule&) const = default;
};

// A line the parser cannot use as written.
struct AttributeProblem {
  enum class Kind : std::uint8_t {
    kBadSpec,            // text: the visibility word as written
    kTrailingSeparator,  // text: the pattern with "/" separators
    // A pattern no recorded path can match: it starts with "/", or holds an empty, "." or ".."
    // segment (a trailing separator is the kind above). text: the pattern with "/" separators.
    kUnmatchablePattern,
    // A line of one word that holds a `restricted=` or `embargoed=` visibility word: the blank
    // between the pattern and the visibility word is missing. text: the word.
    kSpecWithoutBlank,
    // A UTF-8 byte-order mark opens the file (line 1). text: the rest of the line, trimmed.
    kByteOrderMark,
    // A line that is not UTF-8; it gives no rule. text: the line with each bad sequence as U+FFFD.
    kNotUtf8,
    // A word after the visibility word that is itself one: only the first decides, so the seal
    // the further one names would be dropped without a word. text: the further word.
    kFurtherSpec,
  };
  Kind kind = Kind::kBadSpec;
  std::string text;
  std::size_t line = 0;

  bool operator==(const AttributeProblem&) const = default;
};

struct AttributeRules {
  std::vector<AttributeRule> rules;        // file order
  std::vector<AttributeProblem> problems;  // file order
};

// Never fails: every line it cannot use becomes a problem. A line with an unknown spec gives no
// rule, so the capture refuses while any problem exists rather than seal by fallthrough. The
// text need not be UTF-8: each line that is not becomes a problem of its own, so one bad byte
// never silently takes every rule of the file with it.
AttributeRules parse_attributes(std::string_view text);

// "line {n} (`{text}`): {what is wrong and how to mend it}".
std::string attribute_problem_line(const AttributeProblem& problem);

// One piece of a glob between its first and last star.
struct GlobToken {
  enum class Kind : std::uint8_t { kLiteral, kStar, kAnyRun };
  Kind kind = Kind::kLiteral;
  char byte = 0;  // for kLiteral
  bool operator==(const GlobToken&) const = default;
};

// A pattern split once, for matching against many paths. Whole-path match, case-sensitive: "*"
// is any run without "/", "**" any run at all; every other character stands for itself. A match
// costs at most the path's length times the smaller of the pattern's length and twice the path's,
// whatever the pattern: patterns arrive in tracked files from peers.
class Glob {
 public:
  Glob() = default;  // matches the empty path only
  explicit Glob(std::string_view pattern);
  bool matches(std::string_view path) const;
  bool operator==(const Glob&) const = default;

 private:
  std::string head_;               // before the first star; the whole pattern when it has none
  std::string tail_;               // after the last star
  std::vector<GlobToken> middle_;  // from the first star to the last; empty without a star
};

// The same match for one pattern, asked once.
bool glob_match(std::string_view pattern, std::string_view path);

// `glob_match` of the rule's pattern and the path with its backslashes turned into "/".
bool glob_match_path(const AttributeRule& rule, std::string_view path);

struct RuleMatch {
  std::size_t index;
  const AttributeRule* rule;
};

// The first rule in file order that matches: it alone decides the path.
std::optional<RuleMatch> first_matching_rule(const AttributeRules& rules, std::string_view path);
std::vector<const AttributeRule*> matching_rules(const AttributeRules& rules,
                                                 std::string_view path);
// Internal when no rule matches.
Visibility visibility_for_path(const AttributeRules& rules, std::string_view path);
bool path_is_published(const AttributeRules& rules, std::string_view path);
// Whether the path is Internal only by fallthrough: no rule names it, or the first that does is
// an Internal (or published) catch-all made of "*" and "/" alone.
bool path_at_default_tier(const AttributeRules& rules, std::string_view path);

}  // namespace varn::codec
