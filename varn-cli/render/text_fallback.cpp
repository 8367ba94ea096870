/*
 * Turns paths, visibilities, bytes and string lists into short display text, with join doing the
 * list work for both policy_label and join_comma_or_dash.
 */
#include "varn-cli/render/text_fallback.hpp"

#include <algorithm>

#include "varn-codec/ids.hpp"
#include "varn-codec/utf8.hpp"

namespace varn::cli::render_detail {

std::string lossy_path(const std::filesystem::path& path) {
  return codec::utf8_lossy(path.native());
}

std::string slash_path(const std::filesystem::path& path) {
  return codec::to_slash_path(path.native());
}

std::string policy_label(const codec::Visibility& visibility, bool published) {
  // Tested before the tier, so a published path reads "published" even when its visibility is
  // embargoed.
  if (published) return "published";
  switch (visibility.tier()) {
    case codec::Visibility::Tier::Internal:
      return "internal";
    case codec::Visibility::Tier::Restricted:
      if (visibility.holders().empty()) return "restricted";
      return "restricted=" + join(visibility.holders(), ",");
    case codec::Visibility::Tier::Embargoed:
      return "embargoed@" + std::to_string(visibility.reveal_at());
  }
  return "internal";
}

std::string hex_prefix(std::span<const std::uint8_t> bytes, std::size_t count) {
  // span::first requires a count within the span, hence the minimum: asking for 8 bytes of a
  // 4-byte span gives 8 hex digits, not 16.
  return codec::hex_encode(bytes.first(std::min(count, bytes.size())));
}

std::string join_comma_or_dash(const std::vector<std::string>& texts) {
  // Only an empty list gives the dash; a list holding one empty string gives an empty result.
  return texts.empty() ? std::string("-") : join(texts, ",");
}

std::string join(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += separator;
    out += texts[i];
  }
  return out;
}

}  // namespace varn::cli::render_detail
