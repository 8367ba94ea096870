#pragma once
// The machine contract `varn seek --schema` prints: one JSON document computed from the verb's
// flag table and code lists, with example outputs written by the real writers.

#include <span>
#include <string>
#include <string_view>

namespace varn::cli {

// The error codes that are seek's own, and those it shares with other verbs, in contract order.
std::span<const std::string_view> seek_verb_codes();
std::span<const std::string_view> seek_shared_codes();

// The document, one line, without a trailing line feed.
std::string seek_schema();

}  // namespace varn::cli
