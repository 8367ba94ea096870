#pragma once
// The scp-like remote form (user@host:path), which names a git URL without a scheme.

#include <optional>
#include <string_view>

namespace varn::work {

struct ScpLike {
  std::string_view host;
  std::string_view path;

  friend bool operator==(const ScpLike&, const ScpLike&) = default;
};

// Host and path when the text reads user@host:path: a ":" whose left part is non-empty, holds an
// "@" and no "/" or "\"; the host follows that part's last "@", the path is everything after the
// first ":". The views point into `text`.
std::optional<ScpLike> split_scp_like(std::string_view text);

}  // namespace varn::work
