#pragma once
// Reading a recovery phrase typed or pasted on standard input. The phrase is never taken from
// the command line, where it would stay in the shell's history and the process list.

#include <cstddef>
#include <expected>
#include <istream>
#include <ostream>
#include <string>

#include "varn-identity/secret_text.hpp"

namespace varn::identity {

// The most bytes of input a phrase is read from.
inline constexpr std::size_t kMaxPhraseInput = 64 * 1024;

// Asks on `prompt` for the phrase, then reads `in` to its end as UTF-8 text. The whole text,
// untrimmed; "read stdin: " + the error, "id recover: no phrase on stdin" for blank input, or a
// refusal naming the bound when there is more than kMaxPhraseInput bytes (the rest is not read).
std::expected<SecretText, std::string> read_phrase(std::istream& in, std::ostream& prompt);
// The same on standard input, asking on standard error.
std::expected<SecretText, std::string> read_phrase_from_stdin();

}  // namespace varn::identity
