// ERE patterns of `grep -E` and `seek -E`, with a line to match: the input up to its first NUL
// or line feed is the pattern, the rest (up to a further line feed) the line.
//
// A parsed pattern printed back (every literal that could be read otherwise escaped, sets as
// escaped members and ranges) parses to the same tree. A compiled pattern answers the same with
// its cache of automaton states as with the simulation alone, under every flag; and for short
// patterns and lines it answers what the matching rules say, computed here straight from them
// over sets of end positions.
//
// Repetition counts unroll: `A{99999}` compiles to nearly the 100000-step cap, and matching a
// line against such a program costs that many steps per byte. That is linear and refused beyond
// the cap, so it is no fault, but eight matches of a long line would read as a hang: programs
// whose unrolled size is large are compiled and not matched, and lines are bounded. A slow run on
// a small input within these bounds is a finding.

#include <bitset>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/targets/text_support.hpp"
#include "varn-work/ere/ere.hpp"
#include "varn-work/ere/ere_tree.hpp"

using namespace varn;
using work::EreKind;

namespace {

constexpr std::size_t kEreLineLimit = 1024;
// Unrolled steps above which a pattern is only compiled.
constexpr std::uint64_t kEreMatchedSteps = 2048;
// The reference runs only on patterns and lines this short.
constexpr std::size_t kEreReferenceLimit = 64;
// Nesting deeper than this is compared and printed no further (both recurse).
constexpr std::size_t kEreDepthLimit = 200;

using EreEnds = std::bitset<kEreReferenceLimit + 1>;

std::uint8_t ere_fold(std::uint8_t b) {
  return b >= 'A' && b <= 'Z' ? static_cast<std::uint8_t>(b + 32) : b;
}

std::bitset<256> ere_members(const work::EreNode& node) {
  std::bitset<256> bits;
  for (const auto& range : node.ranges)
    for (unsigned b = range.low; b <= range.high; ++b) bits.set(b);
  return bits;
}

// The matching rules, read as sets: the ends a node can reach from a start.
class EreReference {
 public:
  EreReference(const work::EreTree& tree, std::string_view line, bool ignore_case)
      : tree_(tree),
        line_(line),
        ignore_case_(ignore_case),
        memo_(tree.nodes.size() * (line.size() + 1)) {}

  EreEnds sequence(const work::EreSequence& seq, std::size_t start) {
    EreEnds at;
    at.set(start);
    for (const std::uint32_t n : seq) {
      EreEnds next;
      for (std::size_t p = 0; p <= line_.size(); ++p)
        if (at.test(p)) next |= node(n, p);
      at = next;
    }
    return at;
  }

  EreEnds alternation(const work::EreAlternation& alts, std::size_t start) {
    EreEnds ends;
    for (const auto& seq : alts) ends |= sequence(seq, start);
    return ends;
  }

 private:
  bool byte_matches(const work::EreNode& node, std::uint8_t b) const {
    switch (node.kind) {
      case EreKind::kLiteral:
        return ignore_case_ ? ere_fold(b) == ere_fold(node.byte) : b == node.byte;
      case EreKind::kAnyByte:
        return true;
      default: {
        const auto members = ere_members(node);
        bool held = members.test(b);
        if (ignore_case_) {
          const auto lower = ere_fold(b);
          const auto upper = b >= 'a' && b <= 'z' ? static_cast<std::uint8_t>(b - 32) : b;
          held = held || members.test(lower) || members.test(upper);
        }
        return held != node.negated;
      }
    }
  }

  // Each node's ends from each start are kept: nested repetitions ask them again and again.
  EreEnds node(std::uint32_t index, std::size_t p) {
    auto& kept = memo_[index * (line_.size() + 1) + p];
    if (!kept) kept = node_uncached(index, p);
    return *kept;
  }

  EreEnds node_uncached(std::uint32_t index, std::size_t p) {
    const work::EreNode& n = tree_.nodes[index];
    EreEnds ends;
    switch (n.kind) {
      case EreKind::kLiteral:
      case EreKind::kAnyByte:
      case EreKind::kSet:
        if (p < line_.size() && byte_matches(n, static_cast<std::uint8_t>(line_[p])))
          ends.set(p + 1);
        return ends;
      case EreKind::kLineStart:
        if (p == 0) ends.set(p);
        return ends;
      case EreKind::kLineEnd:
        if (p == line_.size()) ends.set(p);
        return ends;
      case EreKind::kGroup:
        return alternation(n.group, p);
      case EreKind::kRepeat:
        break;
    }
    // Each iteration must consume a byte, so no more iterations than bytes left are possible.
    if (n.min == 0) ends.set(p);
    EreEnds frontier;
    frontier.set(p);
    for (std::uint64_t count = 1; count <= line_.size() + 1; ++count) {
      if (n.max && count > *n.max) break;
      EreEnds next;
      for (std::size_t q = 0; q <= line_.size(); ++q) {
        if (!frontier.test(q)) continue;
        EreEnds reached = node(n.repeated, q);
        reached.reset(q);
        next |= reached;
      }
      if (next.none()) break;
      if (count >= n.min) ends |= next;
      frontier = next;
    }
    return ends;
  }

  const work::EreTree& tree_;
  std::string_view line_;
  bool ignore_case_;
  std::vector<std::optional<EreEnds>> memo_;
};

bool ere_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool ere_reference_matches(const work::EreTree& tree, std::string_view line, bool ignore_case,
                           bool whole_word) {
  EreReference reference(tree, line, ignore_case);
  for (std::size_t s = 0; s <= line.size(); ++s) {
    if (whole_word && s > 0 && ere_word_byte(line[s - 1])) continue;
    const EreEnds ends = reference.alternation(tree.top, s);
    for (std::size_t e = s; e <= line.size(); ++e) {
      if (!ends.test(e)) continue;
      if (!whole_word || e == line.size() || !ere_word_byte(line[e])) return true;
    }
  }
  return false;
}

// The program size the compiler counts, saturated: what decides whether matching is cheap.
std::uint64_t ere_unrolled(const work::EreTree& tree) {
  static constexpr std::uint64_t kBig = std::uint64_t{1} << 40;
  const auto add = [](std::uint64_t a, std::uint64_t b) { return std::min(a + b, kBig); };
  const auto mul = [](std::uint64_t a, std::uint64_t b) {
    return a == 0 || b == 0 ? 0 : (a > kBig / b ? kBig : std::min(a * b, kBig));
  };
  std::vector<std::uint64_t> size(tree.nodes.size(), 1);
  const auto alternation = [&](const work::EreAlternation& alts) {
    std::uint64_t total = 2 * alts.size();
    for (const auto& seq : alts)
      for (const std::uint32_t n : seq) total = add(total, size[n]);
    return total;
  };
  for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
    const work::EreNode& node = tree.nodes[i];
    if (node.kind == EreKind::kGroup) size[i] = alternation(node.group);
    if (node.kind != EreKind::kRepeat) continue;
    const std::uint64_t body = add(size[node.repeated], 2);
    const std::uint64_t count = node.max ? *node.max : add(node.min, 1);
    size[i] = mul(std::min(count, kBig), body);
  }
  return alternation(tree.top);
}

// --- printing and comparing trees ---

bool ere_special(std::uint8_t b) {
  return std::string_view("\\.[]()*+?{}|^$").find(static_cast<char>(b)) != std::string_view::npos;
}

void ere_print_set(const work::EreNode& node, std::string& out) {
  out += '[';
  if (node.negated) out += '^';
  const auto members = ere_members(node);
  for (unsigned b = 0; b < 256;) {
    if (!members.test(b)) {
      ++b;
      continue;
    }
    unsigned high = b;
    while (high + 1 < 256 && members.test(high + 1)) ++high;
    // A range's last byte is taken raw, so it may not be the closing bracket.
    if (high == ']' && high > b) --high;
    out += '\\';
    out += static_cast<char>(b);
    if (high > b) {
      out += '-';
      out += static_cast<char>(high);
    }
    b = high + 1;
  }
  out += ']';
}

bool ere_print_alternation(const work::EreTree& tree, const work::EreAlternation& alts,
                           std::string& out, std::size_t depth);

bool ere_print_node(const work::EreTree& tree, std::uint32_t index, std::string& out,
                    std::size_t depth) {
  if (depth > kEreDepthLimit) return false;
  const work::EreNode& node = tree.nodes[index];
  switch (node.kind) {
    case EreKind::kLiteral:
      if (ere_special(node.byte)) out += '\\';
      out += static_cast<char>(node.byte);
      return true;
    case EreKind::kAnyByte:
      out += '.';
      return true;
    case EreKind::kSet:
      ere_print_set(node, out);
      return true;
    case EreKind::kLineStart:
      out += '^';
      return true;
    case EreKind::kLineEnd:
      out += '$';
      return true;
    case EreKind::kGroup:
      out += '(';
      if (!ere_print_alternation(tree, node.group, out, depth + 1)) return false;
      out += ')';
      return true;
    case EreKind::kRepeat:
      if (!ere_print_node(tree, node.repeated, out, depth + 1)) return false;
      out += '{' + std::to_string(node.min);
      if (!node.max) {
        out += ',';
      } else if (*node.max != node.min) {
        out += ',' + std::to_string(*node.max);
      }
      out += '}';
      return true;
  }
  return false;
}

bool ere_print_alternation(const work::EreTree& tree, const work::EreAlternation& alts,
                           std::string& out, std::size_t depth) {
  for (std::size_t i = 0; i < alts.size(); ++i) {
    if (i > 0) out += '|';
    for (const std::uint32_t n : alts[i])
      if (!ere_print_node(tree, n, out, depth)) return false;
  }
  return true;
}

bool ere_same_alternation(const work::EreTree& a, const work::EreAlternation& x,
                          const work::EreTree& b, const work::EreAlternation& y);

bool ere_same_node(const work::EreTree& a, std::uint32_t i, const work::EreTree& b,
                   std::uint32_t j) {
  const work::EreNode& x = a.nodes[i];
  const work::EreNode& y = b.nodes[j];
  if (x.kind != y.kind) return false;
  switch (x.kind) {
    case EreKind::kLiteral:
      return x.byte == y.byte;
    case EreKind::kSet:
      return x.negated == y.negated && ere_members(x) == ere_members(y);
    case EreKind::kGroup:
      return ere_same_alternation(a, x.group, b, y.group);
    case EreKind::kRepeat:
      return x.min == y.min && x.max == y.max && ere_same_node(a, x.repeated, b, y.repeated);
    default:
      return true;
  }
}

bool ere_same_alternation(const work::EreTree& a, const work::EreAlternation& x,
                          const work::EreTree& b, const work::EreAlternation& y) {
  if (x.size() != y.size()) return false;
  for (std::size_t s = 0; s < x.size(); ++s) {
    if (x[s].size() != y[s].size()) return false;
    for (std::size_t k = 0; k < x[s].size(); ++k)
      if (!ere_same_node(a, x[s][k], b, y[s][k])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = varn::fuzz::text_input(data, size);
  const std::size_t split = text.find_first_of(std::string_view("\0\n", 2));
  const std::string_view pattern = text.substr(0, split);
  std::string_view line =
      split == std::string_view::npos ? std::string_view{} : text.substr(split + 1);
  line = line.substr(0, line.find('\n'));
  if (pattern.empty() || line.size() > kEreLineLimit) return 0;

  auto tree = work::ere_parse(pattern);
  auto compiled = work::ere_compile(pattern);
  if (!tree) {
    VARN_FUZZ_EXPECT(!compiled && compiled.error() == tree.error());
    VARN_FUZZ_EXPECT(!tree.error().message.empty());
    return 0;
  }
  std::string printed;
  if (ere_print_alternation(*tree, tree->top, printed, 0)) {
    auto again = work::ere_parse(printed);
    VARN_FUZZ_EXPECT(again.has_value());
    VARN_FUZZ_EXPECT(ere_same_alternation(*tree, tree->top, *again, again->top));
  }
  if (!compiled) {
    VARN_FUZZ_EXPECT(ere_unrolled(*tree) > work::kEreProgramCap / 2);
    return 0;
  }
  if (ere_unrolled(*tree) > kEreMatchedSteps) return 0;

  const bool small = pattern.size() <= kEreReferenceLimit && line.size() <= kEreReferenceLimit;
  for (const bool ignore_case : {false, true}) {
    for (const bool whole_word : {false, true}) {
      const bool cached = work::ere_line_matches(*compiled, line, ignore_case, whole_word);
      // Asked twice: the second answer comes from the states the first one built.
      VARN_FUZZ_EXPECT(work::ere_line_matches(*compiled, line, ignore_case, whole_word) == cached);
      VARN_FUZZ_EXPECT(work::ere_line_matches_simulated(*compiled, line, ignore_case, whole_word) ==
                       cached);
      if (small) {
        VARN_FUZZ_EXPECT(ere_reference_matches(*tree, line, ignore_case, whole_word) == cached);
      }
    }
  }
  return 0;
}
