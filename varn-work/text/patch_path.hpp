#pragma once
// Paths in patch headers. A path holding a control character, a double quote or a backslash is
// written the way git writes it: the whole name (with its a/ or b/ prefix) in double quotes,
// C-style escapes inside, octal for other control bytes. A file name therefore cannot end a
// header line early and inject "diff --git", "+++" or rename lines of its own. A patch reader
// must undo the quoting with `unquote_patch_path`.

#include <optional>
#include <string>
#include <string_view>

namespace varn::work {

// True when the path cannot stand in a patch header as it is.
bool patch_path_needs_quoting(std::string_view path);

// prefix + path, quoted as a whole when the path needs it ("a/x\ty" becomes "\"a/x\\ty\"").
std::string quote_patch_path(std::string_view prefix, std::string_view path);

// The inverse for a header token: an unquoted token is returned as it is; a quoted one must be
// one complete quoted string with valid escapes, else nothing.
std::optional<std::string> unquote_patch_path(std::string_view token);

}  // namespace varn::work
