#pragma once
// The refusal of a cache position that holds several heads when no --at pins one.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "varn-codec/ids.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/workspace/workspace.hpp"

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

// A host's cache position whose graph holds more than one head, asked without --at, is refused
// with multi_head_error: it pins no version of its own, and any one head would be a guess.
std::expected<void, CliError> refuse_multi_head(const Workspace& position,
                                                std::string_view spelling);

}  // namespace varn::work
