#pragma once
// One line per changed path (status, bare diff, the content and stat views, the patch's named
// sections, the hunk picker, the conflict report), the content view that shows what changed
// inside each readable path, and the disclosure line that closes every rendering of a
// difference. File content and received names are caged here, so they can never repaint a
// terminal.

#include <span>
#include <string>
#include <string_view>

#include "varn-work/text/delta.hpp"

namespace varn::work {

// The mark of a class: '+', 'M', '-' or 'R'.
char class_mark(DeltaClass delta_class);

// "<new> ← <old>" for a rename with an old path, else the path; slash form.
std::string path_label(const PathChange& change);

// "absent", or the first 4 bytes of the side's address as hex followed by "…".
std::string short_address(const DeltaSide& side);

// "<n> bytes" for a readable side, else "sealed", "burned" or "absent".
std::string side_size_text(const DeltaSide& side);

// The row, without a line terminator.
std::string render_path_row(const PathChange& change);
// Each row followed by a newline.
std::string render_path_rows(std::span<const PathChange> changes);

// Every row with its block and a blank line, then the disclosure line.
std::string render_content_view(const Delta& delta);

// "<n> path(s) rendered in the clear[ (<r> restricted, <e> embargoed)][; <u> not readable
// here]\n".
std::string render_disclosure_line(const DisclosureTally& tally);

// The hunk header and its lines, each after the indent; line text caged.
std::string write_hunk_lines(const Hunk& hunk, std::span<const std::string> old_lines,
                             std::span<const std::string> new_lines, std::string_view indent);

}  // namespace varn::work
