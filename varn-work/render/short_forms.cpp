/*
 * Shortens ids, paths and lists to text that other renderers embed in their lines.
 */
#include "varn-work/render/short_forms.hpp"

#include <algorithm>

#include "varn-codec/utf8.hpp"
#include "varn-work/text/text.hpp"

namespace varn::work::render_detail {

std::string hex8(std::span<const std::uint8_t> bytes) {
  // first() needs a count no larger than the span, so a two-byte input gives four digits instead
  // of undefined behaviour.
  return format_hex(bytes.first(std::min<std::size_t>(4, bytes.size())));
}

std::string lossy_path(const std::filesystem::path& path) {
  return codec::utf8_lossy(path.native());
}

std::string join(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += separator;
    out += texts[i];
  }
  return out;
}

}  // namespace varn::work::render_detail
