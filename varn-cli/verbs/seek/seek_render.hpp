#pragma once
// Writing a SeekAnswer in the three shapes scripts rely on. Rendering never touches a
// repository: everything shown is in the answer.

#include <cstdint>
#include <string>

#include "varn-cli/outcome.hpp"
#include "varn-work/seek/seek_answer.hpp"

namespace varn::cli {

// The text written on standard output for the mode (JSON: one line and a line feed).
std::string render_seek_answer(const SeekAnswer& answer, OutputMode mode);

// The JSON object alone, without a trailing line feed.
std::string seek_answer_json(const SeekAnswer& answer);

// "(answered from a cache refreshed {age} s ago, inside --fresh; --fresh 0 refreshes)": the last
// line of a human answer from the cache, and the note a read from the cache writes first.
std::string seek_fresh_note(std::uint64_t age);

// The outcome a listing or a search returns: no note, no raw bytes, status 0.
OutcomePtr seek_answer_outcome(SeekAnswer answer);

}  // namespace varn::cli
