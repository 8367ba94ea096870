#pragma once
// The one check of a repository path that arrives from outside (bundles, graph files, grants,
// patches, tickets, archives, lane files): nothing is written, removed or joined to a directory
// before the path passes.

#include <string_view>

#include "varn-codec/codec_error.hpp"

namespace varn::codec {

// Accepts a relative, '/'-separated path with no empty, "." or ".." component, no NUL, no
// backslash, no drive prefix, and no ".varn" or ".git" component in any letter case. Refusals are
// Backend errors naming the path (control characters escaped) and the reason.
CodecResult<void> validate_repo_path(std::string_view path);

// The same check for a path of names as a directory listing gave them, joined by '/': a name may
// hold a backslash or start like a drive prefix, which no repository path carries, yet such a
// file on disk must still be reachable by its own name (`clean` removes it).
CodecResult<void> validate_listed_path(std::string_view path);

}  // namespace varn::codec
