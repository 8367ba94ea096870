#pragma once
// The order of repository paths used by manifests and every sorted set of paths: component by
// component, so "a" < "a/b" < "a-b" < "a.b" although byte order would put "a-b" first.

#include <string_view>

namespace varn::codec {

// Negative, zero or positive. Separators are '/' and '\'; empty components and "." (except as a
// leading component) do not count; a root, a leading "." and ".." sort before ordinary components
// in that order; ordinary components compare as unsigned bytes; a prefix sorts first.
int compare_paths(std::string_view a, std::string_view b);

inline bool paths_equal(std::string_view a, std::string_view b) {
  return compare_paths(a, b) == 0;
}

struct PathLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return compare_paths(a, b) < 0; }
};

}  // namespace varn::codec
