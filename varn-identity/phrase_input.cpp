#include "varn-identity/phrase_input.hpp"

#include <iostream>
#include <iterator>

#include "varn-codec/plain_text.hpp"

namespace varn::identity {

std::expected<SecretText, std::string> read_phrase(std::istream& in, std::ostream& prompt) {
  prompt << "paste the 24-word recovery phrase, then press Ctrl-D (Ctrl-Z then Enter on "
            "Windows):\n";
  prompt.flush();
  std::string raw;
  raw.reserve(4096);
  char buf[1024];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    raw.append(buf, static_cast<std::size_t>(in.gcount()));
    if (in.eof()) break;
  }
  codec::crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(buf), sizeof buf));
  SecretText text(std::move(raw));
  if (in.bad()) return std::unexpected(std::string("read stdin: input/output error"));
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
