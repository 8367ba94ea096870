#pragma once
// The parsed form of an extended regular expression, before it is compiled into a program.
// Nodes live in one arena and refer to each other by index, a node's parts always before the node,
// so that neither building nor walking nor freeing a deeply nested pattern recurses.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "varn-work/ere/ere.hpp"

namespace varn::work {

enum class EreKind : std::uint8_t {
  kLiteral,
  kAnyByte,
  kSet,
  kLineStart,
  kLineEnd,
  kGroup,
  kRepeat,
};

struct EreRange {
  std::uint8_t low = 0;
  std::uint8_t high = 0;
  bool operator==(const EreRange&) const = default;
};

using EreSequence = std::vector<std::uint32_t>;  // node indices
using EreAlternation = std::vector<EreSequence>;

struct EreNode {
  EreKind kind = EreKind::kLiteral;
  std::uint8_t byte = 0;             // kLiteral
  bool negated = false;              // kSet
  std::vector<EreRange> ranges;      // kSet
  EreAlternation group;              // kGroup
  std::uint32_t repeated = 0;        // kRepeat: the node repeated
  std::uint64_t min = 0;             // kRepeat
  std::optional<std::uint64_t> max;  // kRepeat; absent for no upper bound
};

struct EreTree {
  std::vector<EreNode> nodes;
  EreAlternation top;  // one or more sequences
};

// Reads the whole pattern, refusing it at the first error found reading left to right.
std::expected<EreTree, EreError> ere_parse(std::string_view pattern);

// `ere_line_matches` without the cache of automaton states in front: the simulation alone, which
// the cache must always agree with.
bool ere_line_matches_simulated(const ErePattern& pattern, std::string_view line, bool ignore_case,
                                bool whole_word);

}  // namespace varn::work
