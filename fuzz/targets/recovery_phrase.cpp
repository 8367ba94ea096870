// The recovery phrase, read as `id recover` reads it from standard input (bounded, UTF-8, not
// blank), then decoded to the 32-byte seed. A phrase that decodes is the phrase the seed writes
// (its words lower-cased and single-spaced), and that phrase decodes to the same seed; a phrase
// that does not decode is refused for a count, a word position or the checksum, in words.

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <string_view>

#include "fuzz/targets/text_support.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-identity/mnemonic.hpp"
#include "varn-identity/phrase_input.hpp"

using namespace varn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(varn::fuzz::text_input(data, size)));
  std::ostringstream prompt;
  auto text = identity::read_phrase(in, prompt);
  if (!text) {
    VARN_FUZZ_EXPECT(!text.error().empty());
    return 0;
  }
  const auto words = codec::split_white_space(text->view());
  auto seed = identity::phrase_to_key(text->view());
  if (!seed) {
    const identity::MnemonicError& error = seed.error();
    switch (error.kind) {
      case identity::MnemonicError::Kind::kWordCount:
        VARN_FUZZ_EXPECT(error.number == words.size() && words.size() != identity::kPhraseWords);
        break;
      case identity::MnemonicError::Kind::kUnknownWord:
        VARN_FUZZ_EXPECT(error.number >= 1 && error.number <= identity::kPhraseWords);
        break;
      case identity::MnemonicError::Kind::kChecksum:
        break;
    }
    VARN_FUZZ_EXPECT(!identity::mnemonic_error_display(error).empty());
    return 0;
  }
  std::string normalized;
  for (const auto word : words) {
    if (!normalized.empty()) normalized += ' ';
    for (const char c : word) {
      normalized += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
  }
  const std::string phrase = identity::key_to_phrase(seed->span());
  VARN_FUZZ_EXPECT(phrase == normalized);
  auto again = identity::phrase_to_key(phrase);
  VARN_FUZZ_EXPECT(again && std::equal(again->data(), again->data() + 32, seed->data()));
  return 0;
}
