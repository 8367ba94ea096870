/*
 * Small conversions between values and their text forms: paths, joined lists, visibility labels
 * and name:number lists. The functions share no state and depend on their arguments alone. Odd
 * input mostly gets a fixed fallback in place of an error, such as "-" for an empty list or 0 for
 * a number that does not parse.
 */
#include "varn-work/text/text.hpp"

#include <algorithm>

#include "varn-codec/ids.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/base/std_streams.hpp"

namespace varn::work {

std::string to_slash_path(const std::filesystem::path& path) {
  const std::string& native = path.native();
  std::string text =
      lossy_utf8(std::span(reinterpret_cast<const std::uint8_t*>(native.data()), native.size()));
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

namespace {

template <typename Text>
std::string join_texts(std::span<const Text> texts) {
  // Only a list without elements gives "-"; a list holding one empty text gives an empty string.
  if (texts.empty()) return "-";
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    out += texts[i];
  }
  return out;
}

}  // namespace

std::string join_comma_or_dash(std::span<const std::string> texts) {
  return join_texts(texts);
}

std::string join_comma_or_dash(std::span<const std::string_view> texts) {
  return join_texts(texts);
}

std::string choices_text(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The separator is chosen before each name after the first. With three names, index 1 gets ",
    // " and index 2, the last, gets " or "; with two names, index 1 is already the last.
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::string names_bar(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += '|';
    out += names[i];
  }
  return out;
}

std::string format_hex(std::span<const std::uint8_t> bytes) {
  return codec::hex_encode(bytes);
}

std::string policy_label(const codec::Visibility& visibility, bool published) {
  // Tested before the tier, so a published item shows no holders or reveal time.
  if (published) return "published";
  switch (visibility.tier()) {
    case codec::Visibility::Tier::Internal:
      return "internal";
    case codec::Visibility::Tier::Restricted:
      if (visibility.holders().empty()) return "restricted";
      return "restricted=" + join_comma_or_dash(std::span<const std::string>(visibility.holders()));
    case codec::Visibility::Tier::Embargoed:
      return "embargoed@" + std::to_string(visibility.reveal_at());
  }
  // Reached only if the tier holds none of the values listed above.
  return "internal";
}

std::vector<std::pair<std::string, std::uint64_t>> parse_name_number_items(std::string_view text) {
  std::vector<std::pair<std::string, std::uint64_t>> items;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t comma = text.find(',', pos);
    const std::string_view piece = codec::trim_white_space(
        text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (!piece.empty()) {
      const std::size_t colon = piece.find(':');
      if (colon == std::string_view::npos) {
        items.emplace_back(std::string(piece), 0);
      } else {
        // The split is at the first colon, so "a:1:2" tries to parse "1:2", fails, and gives the
        // pair a and 0.
        items.emplace_back(std::string(piece.substr(0, colon)),
                           codec::parse_plus_decimal_u64(piece.substr(colon + 1)).value_or(0));
      }
    }
    if (comma == std::string_view::npos) break;
    // After a trailing comma this equals the text's length, where substr still yields an empty
    // piece; that piece is skipped and the loop ends.
    pos = comma + 1;
  }
  return items;
}

}  // namespace varn::work
