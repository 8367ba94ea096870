#pragma once
// The refusal of a cache position that holds several heads when no --at pins one.

#include <span>
#include <string>
#include <string_view>

#include "varn-codec/ids.hpp"
#include "varn-work/base/cli_error.hpp"

namespace varn::work {

struct SeekHead {
  codec::Oid id;
  std::string description;  // the version's whole description; empty when it has none
};

// One line per head, ascending by id: two spaces, 12 hex digits, two spaces, the first line of
// the description; joined by "\n" with none after the last.
std::string multi_head_lines(std::span<const SeekHead> heads);

// "{spelling} holds {n} heads and this cache pins none; name one with --at <id>:\n{lines}",
// code multi_head.
CliError multi_head_error(std::string_view spelling, std::span<const SeekHead> heads);

}  // namespace varn::work
