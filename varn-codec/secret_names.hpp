#pragma once
// Names that look like they hold credentials, so that such a file never lands at the Internal
// tier (readable by every identity and by a relay) without someone saying so.

#include <string_view>

namespace varn::codec {

// Judges the file name alone (the last component; "/" and "\" both separate), never the
// directory part or the content.
bool looks_like_secret_path(std::string_view path);

}  // namespace varn::codec
