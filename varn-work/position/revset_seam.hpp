#pragma once
// The one door from the command line to the revset library: a revset argument parsed and
// evaluated over the handle's change graph. Deciding which argument is a revset, wording its
// refusals and the note on the two readings of HEAD are change_args' work, not this door's.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/ids.hpp"

namespace varn::work {

struct Workspace;

// Why a text is not a revset.
struct RevsetFault {
  std::string display;  // the parse error's own text
  // The character (counted from 0) the error points at; none for an empty expression.
  std::optional<std::size_t> position;
};

struct RevsetAnswer {
  std::vector<codec::Oid> versions;  // ancestors first
  // The step counts the expression mentions: 0 for every `HEAD`, n for every `HEAD~<n>`.
  std::set<std::uint32_t> head_counts;
};

// Parses the text and evaluates it against the handle's graph, content keys and clock.
std::expected<RevsetAnswer, RevsetFault> answer_revset(Workspace& workspace, std::string_view text);

}  // namespace varn::work
