#pragma once
// The human text of a path's visibility.

#include <string>
#include <string_view>

#include "varn-codec/visibility.hpp"

namespace varn::work {

// "embargoed until YYYY-MM-DD" for an embargo; otherwise the visibility's label as an
// unpublished path shows it ("internal", "restricted=<holders>", "restricted").
std::string policy_display(const codec::Visibility& visibility);

// The tier alone: "internal", "restricted" or "embargoed". Shown for sealed rows, whose holder
// list is not this identity's to show.
std::string_view tier_word(const codec::Visibility& visibility);

}  // namespace varn::work
