#pragma once
// Keeping outside text from steering a terminal or a machine reader. File content and names
// that arrive from peers (paths, labels, grantees, roles, reasons) are shown to people caged;
// porcelain fields that could split a row or a field are replaced by "-".

#include <cstddef>
#include <string>
#include <string_view>

#include "varn-codec/text_cage.hpp"

namespace varn::work {

// The caging of single texts lives in the codec so that the network client may use it too.
using codec::cage_control_chars;
using codec::cage_echo;
using codec::needs_caging;

// Text of several lines shown whole (a patch, a message): each line caged, its line feeds kept,
// so the text still reads line by line and no byte of it can steer the terminal.
std::string cage_lines(std::string_view text);

// A name, role, message or note that another identity may have written, shown to people: caged
// as cage_control_chars cages, and further its TAB (as U+2409), which would shift a listing's
// columns, and the line and paragraph separators and the bidirectional controls that reorder what
// follows (each as U+FFFD), so a received text can neither forge a column nor reverse a line.
std::string cage_received_text(std::string_view text);
// The same for a text of several lines shown whole (a note): line by line, line feeds kept.
std::string cage_received_lines(std::string_view text);

// True when a porcelain path field would be misread: C0 controls other than TAB, DEL, C1
// controls, U+2028 and U+2029, or invalid UTF-8.
bool has_unprintable(std::string_view text);

// A name-bearing porcelain field that is not the last of its row: the text itself, or "-" when
// it holds any control character (TAB included), a line or paragraph separator, or invalid UTF-8,
// so that no name can forge a row or a field.
std::string_view porcelain_field(std::string_view text);

}  // namespace varn::work
