#pragma once
// Read-only probes of the git checkout that may share the working tree and of the mirror: what
// landed through git that the position or the mirror has not seen. None writes anything; every
// failure inside them means there is nothing to report.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "varn-codec/ids.hpp"

namespace varn::work {

struct Workspace;

// The newest `new` operation of the position's log whose heads hold the version. `counts` is
// false when none did, the log cannot be read, or that `new` was the land flow's finalize (it
// records landed work, not work of the position's own).
struct NewOpFound {
  bool counts = false;
  std::uint32_t number = 0;  // meaningful only when an operation was found
};
NewOpFound last_new_op_for(const Workspace& workspace, const codec::Oid& version);

// The position's tip, when it is a sealed line no pull request carries that git `main` already
// holds (or that a `new` other than the land flow's finalize recorded as landed main itself).
std::optional<codec::Oid> landed_tip_without_pr(const Workspace& workspace);

// The operation numbers (n - 1, n) when the version's change was already a head in the view just
// before the newest `new` operation n that captured the version.
std::optional<std::pair<std::uint32_t, std::uint32_t>> head_before_new_op(
    const Workspace& workspace, const codec::Oid& version);

// The commit the primary's git checkout names as `main` when the bound mirror's `main` neither is
// it nor descends from it.
std::optional<std::string> checkout_main_unmirrored(const Workspace& workspace);

// The primary's checkout ahead of the mirror: its `main`, the `main` the mirror recorded, and the
// branch the checkout's HEAD is on.
struct CheckoutAhead {
  std::string checkout_main;
  std::string mirror_main;
  std::optional<std::string> branch;  // none for a detached HEAD
  bool operator==(const CheckoutAhead&) const = default;
};

// Answers only on the primary, when both commits are marked and the checkout's `main` stands for
// the mirror's version or one descending from it.
std::optional<CheckoutAhead> checkout_ahead_of_mirror(const Workspace& workspace);

}  // namespace varn::work
