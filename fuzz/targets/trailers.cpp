// The provenance trailers of the git mirror's commit messages, which anyone with push access to
// the mirror writes. The input is a message up to the first NUL byte, then trailers to append as
// NUL-separated key and value texts (keys made trailer keys, values one line).
//   - the trailer block's lines each have a key of ASCII letters, digits and hyphens before their
//     first colon, and the first line of each key gives its value;
//   - a message without a block is only trimmed when stripped;
//   - a "Varn-Change-Id" value reads as a version id only as 64 hex digits, and every id's hex
//     reads back to it;
//   - appending to a description with its "Varn-*" trailers dropped ends the message with exactly
//     the appended lines, and each appended key reads back as its first appended value: a
//     description can never name another version or mark the commit provisional.

#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz.hpp"
#include "fuzz/targets/text_support.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-core/git_mirror/trailers.hpp"

using namespace varn;

namespace {

bool trailers_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// A key the writers could use: its letters, digits and hyphens, after "Varn-".
std::string trailers_key(std::string_view text) {
  std::string key = "Varn-";
  for (const char c : text)
    if (trailers_key_char(c)) key += c;
  return key;
}

// A value on one line whose ends carry no white space, as the writers' hex values are.
std::string trailers_value(std::string_view text) {
  std::string value;
  for (const char c : text)
    if (c != '\n' && c != '\r') value += c;
  return std::string(codec::trim_white_space(value));
}

void trailers_check_block(std::string_view message) {
  const std::vector<std::string> block = core::trailer_block(message);
  for (const std::string& line : block) {
    const std::size_t colon = line.find(':');
    VARN_FUZZ_EXPECT(colon != std::string::npos && colon > 0);
    const std::string key = line.substr(0, colon);
    for (const char c : key) VARN_FUZZ_EXPECT(trailers_key_char(c));
    if (block.size() <= 16) {
      std::string first;
      for (const std::string& other : block) {
        if (other.size() > key.size() && other.starts_with(key) && other[key.size()] == ':') {
          first =
              std::string(codec::trim_white_space(std::string_view(other).substr(key.size() + 1)));
          break;
        }
      }
      VARN_FUZZ_EXPECT(core::trailer_value(message, key) == first);
    }
  }
  const std::string stripped = core::strip_trailers(message);
  if (block.empty()) {
    VARN_FUZZ_EXPECT(stripped == core::append_trailers(message, {}));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_input(data, size);
  const std::vector<std::string_view> parts = fuzz::split_at(text, '\0');
  const std::string_view message = parts.front();
  trailers_check_block(message);

  const auto id =
      core::parse_version_hex(core::trailer_value(message, core::kTrailerChangeId).value_or(""));
  if (id) VARN_FUZZ_EXPECT(core::parse_version_hex(codec::hex_encode(*id)) == id);
  if (const auto raw = core::parse_version_hex(message)) {
    VARN_FUZZ_EXPECT(message.size() == 64);
  }

  std::vector<core::Trailer> trailers;
  for (std::size_t i = 1; i + 1 < parts.size() && trailers.size() < 16; i += 2)
    trailers.push_back({trailers_key(parts[i]), trailers_value(parts[i + 1])});
  const std::string description = core::drop_varn_trailers(message);
  const std::string appended = core::append_trailers(description, trailers);
  trailers_check_block(appended);
  for (const std::string& line : core::trailer_block(description))
    VARN_FUZZ_EXPECT(!line.starts_with("Varn-") && !line.starts_with("varn-"));
  if (trailers.empty()) {
    VARN_FUZZ_EXPECT(core::trailer_value(appended, core::kTrailerProvisional) == std::nullopt);
    return 0;
  }
  const std::vector<std::string> block = core::trailer_block(appended);
  VARN_FUZZ_EXPECT(block.size() >= trailers.size());
  for (std::size_t i = 0; i < trailers.size(); ++i) {
    const std::string line = trailers[i].key + ": " + trailers[i].value;
    const std::string& got = block[block.size() - trailers.size() + i];
    // The last line loses the white space a trimmed value cannot have anyway.
    VARN_FUZZ_EXPECT(got == line || (i + 1 == trailers.size() &&
                                     got == std::string(codec::trim_white_space(line))));
  }
  for (const core::Trailer& trailer : trailers) {
    std::string first;
    for (const core::Trailer& other : trailers) {
      if (other.key == trailer.key) {
        first = other.value;
        break;
      }
    }
    VARN_FUZZ_EXPECT(core::trailer_value(appended, trailer.key) == first);
  }
  return 0;
}
