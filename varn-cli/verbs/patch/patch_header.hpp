#pragma once
// The top of a `varn-patch` text: the marker line and the header rows that name a change (its
// identity, parents, author and message) and say, without prose, how faithful the diff below it
// is. The diff section itself is the unified-diff writer's.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "varn-cli/verbs/show.hpp"
#include "varn-work/render/unified_diff.hpp"

namespace varn::cli {

// The message as the lines the header writes: split at line feeds, a carriage return directly
// before a line feed dropped, and no further line after a final line feed. Empty for an empty
// message.
std::vector<std::string> patch_message_lines(std::string_view message);

// "word=count ..." over the non-zero reasons, in their fixed order; "none" when nothing is
// omitted.
std::string omitted_reasons_value(const PatchFidelity& fidelity);

// A single-line header value as written: "none" for an empty value; a value holding a control
// character quoted the way patch paths are, so no name can end its row and forge another.
std::string patch_row_value(std::string_view value);

// The marker line, every header row in order (merge-parents only for two or more parents), the
// folded message and one empty line. `position` counts from 1 among `count` exported changes.
std::string write_patch_header(const ChangeHeader& header, const PatchFidelity& fidelity,
                               std::size_t position, std::size_t count);

// The whole patch: the header block, the `---` line, the diff section.
std::string join_patch_text(std::string_view header_block, std::string_view diff_section);

}  // namespace varn::cli
