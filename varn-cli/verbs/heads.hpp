#pragma once
// `varn heads [--porcelain|--json]`: every head of the change graph, one row each, so that an
// unexpected fork can be read before `converge` folds it. Read-only: nothing is captured,
// recorded or written.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "varn-cli/outcome.hpp"
#include "varn-codec/ids.hpp"

namespace varn::work {}  // namespace varn::work

namespace varn::work {
struct Workspace;
}  // namespace varn::work

namespace varn::cli {

// Whether a head contains the version last landed on the git mirror's main.
enum class Landed : std::uint8_t { kNotLanded = 0, kLanded = 1, kNoMirrorMain = 2 };

// The first operation of the log whose recorded head set holds the head.
struct HeadIntroduction {
  std::uint32_t op_number = 0;
  std::string op_command;
  std::string op_description;
};

struct HeadRow {
  std::optional<std::int64_t> authored_at{};  // a negative time shows as an absent one
  std::string subject{};                      // empty when the version has no description
  std::string author{};                       // empty when the version records no author key
  std::optional<HeadIntroduction> introduced_by{};
  codec::Oid version{};
  std::uint64_t own = 0;     // live versions only this head reaches
  std::uint64_t shared = 0;  // live versions this head and at least one other reach
  std::optional<codec::ChangeId> change{};
  bool current = false;     // the head the working view sits on
  bool working = false;     // the unsigned working change in progress
  bool superseded = false;  // a later version of its change names it as a predecessor
  Landed landed = Landed::kNoMirrorMain;
};

// One row per head, ascending by version id.
std::expected<std::vector<HeadRow>, CliError> heads_body(const Workspace& workspace);

std::string render_heads(const std::vector<HeadRow>& rows, OutputMode mode);

}  // namespace varn::cli
