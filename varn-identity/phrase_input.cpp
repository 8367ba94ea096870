#include "varn-identity/phrase_input.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <iterator>

#include "varn-codec/plain_text.hpp"

namespace varn::identity {

std::expected<SecretText, std::string> read_phrase(std::istream& in, std::ostream& prompt) {
  prompt << "paste the 24-word recovery phrase, then press Ctrl-D (Ctrl-Z then Enter on "
            "Windows):\n";
  prompt.flush();
  // Held to a bound far above any phrase (24 words of at most 8 letters, with generous white
  // space), so /dev/zero or a runaway pipe is refused instead of filling memory. The buffer is
  // reserved once and never moves, so no unwiped copy of a phrase is left behind.
  std::string raw;
  raw.reserve(kMaxPhraseInput + 1);
  char buf[1024];
  while (raw.size() <= kMaxPhraseInput) {
    const std::size_t room = kMaxPhraseInput + 1 - raw.size();
    in.read(buf, static_cast<std::streamsize>(std::min(room, sizeof buf)));
    raw.append(buf, static_cast<std::size_t>(in.gcount()));
    if (!in) break;
  }
  codec::crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(buf), sizeof buf));
  SecretText text(std::move(raw));
  if (in.bad()) return std::unexpected(std::string("read stdin: input/output error"));
  if (text.view().size() > kMaxPhraseInput) {
    return std::unexpected(fmt::format(
        "id recover: standard input holds more than {} bytes, far more than a 24-word recovery "
        "phrase — give it the 24 words alone",
        kMaxPhraseInput));
  }
  if (!codec::is_valid_utf8(text.view()))
    return std::unexpected(std::string("read stdin: stream did not contain valid UTF-8"));
  if (codec::trim_white_space(text.view()).empty())
    return std::unexpected(std::string("id recover: no phrase on stdin"));
  return text;
}

std::expected<SecretText, std::string> read_phrase_from_stdin() {
  return read_phrase(std::cin, std::cerr);
}

}  // namespace varn::identity
