#include "varn-work/seek/seek_scp.hpp"

namespace varn::work {

std::optional<ScpLike> split_scp_like(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view left = text.substr(0, colon);
  const std::size_t at = left.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  if (left.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
  return ScpLike{left.substr(at + 1), text.substr(colon + 1)};
}

}  // namespace varn::work
