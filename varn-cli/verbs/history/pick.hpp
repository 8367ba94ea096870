#pragma once
// The shared body of `cherry-pick` and `revert`: the message of the change a pick mints, the
// report it prints, and the replay `--continue` performs once a stopped pick's conflicts are
// resolved.

#include <array>
#include <string>
#include <string_view>

#include "varn-cli/outcome.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-codec/ids.hpp"
#include "varn-core/merge/in_progress.hpp"
#include "varn-work/refit/apply_pick.hpp"

namespace varn::work {}  // namespace varn::work

namespace varn::work {
struct Workspace;
}  // namespace varn::work

namespace varn::cli {

namespace pick {

// A row of the picking verbs: the verb word that keys its command row, and whether it applies
// the inverse of the picked change.
struct PickSpec {
  std::string_view verb;
  bool invert = false;
};

inline constexpr std::array<PickSpec, 2> SPECS{{{"cherry-pick", false}, {"revert", true}}};

// The row of the verb, or none for a verb neither row holds.
const PickSpec* find_spec(std::string_view verb);

}  // namespace pick

// The body of both verbs.
VerbResult pick_verb(const VerbArgs& args);

// The description of the change a pick of `version` mints.
std::string pick_message(const Workspace& workspace, const codec::Oid& version, bool invert);

// The human report of a pick.
std::string pick_report(std::string_view verb, std::string_view selector, const codec::Oid& version,
                        std::string_view message, const PickResult& result);

// The replay of `--continue` over a stopped pick whose conflicts are all resolved.
VerbResult replay_pick(Workspace& workspace, const core::InProgressOp& op,
                       const codec::Oid& version);

}  // namespace varn::cli
