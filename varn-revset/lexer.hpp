#pragma once
// The revset lexer: the text of a revset as tokens, or the first error found in it, positioned by
// character (Unicode scalar value) from 0, never by byte. The errors of the parser share the type.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace varn::revset {

enum class TokenKind : std::uint8_t {
  kAt,         // @
  kHead,       // HEAD not followed by ~ and a digit
  kHeadSteps,  // HEAD~<digits>
  kWord,       // a run of 0-9 A-Z a-z - / _
  kString,     // "..." or '...'
  kRange,      // ..
  kAnd,        // &
  kOr,         // |
  kTilde,      // ~
  kOpen,       // (
  kClose,      // )
  kComma,      // ,
};

struct RevsetToken {
  TokenKind kind = TokenKind::kAt;
  std::uint32_t steps = 0;   // kHeadSteps
  std::string text;          // kWord, kString (the bytes between the quotes)
  std::size_t position = 0;  // of the token's first character
  bool operator==(const RevsetToken&) const = default;
};

enum class RevsetErrorKind : std::uint8_t {
  kEmpty,
  kUnexpectedCharacter,
  kUnterminatedString,
  kUnexpectedEnd,
  kUnbalancedParentheses,
  kUnknownFunction,
  kArgumentExpected,
  kNotARevset,
  kTrailingInput,
  kRangeWithoutLeftEndpoint,
};

struct RevsetError {
  RevsetErrorKind kind = RevsetErrorKind::kEmpty;
  std::size_t position = 0;  // every kind but kEmpty
  char32_t character = 0;    // kUnexpectedCharacter
  std::string name;          // the function (kUnknownFunction, kArgumentExpected) or the word
  bool operator==(const RevsetError&) const = default;
};

// The error as the user reads it, without the text it was found in.
std::string revset_error_display(const RevsetError& error);

// A character as a quoted character literal: 'c', with backslash escapes for the backslash, tab,
// carriage return, line feed and NUL, and \u{hex} for other control, non-printable and combining
// characters.
std::string quote_char_literal(char32_t c);

// Bytes that are not UTF-8 count as one U+FFFD character each.
std::expected<std::vector<RevsetToken>, RevsetError> lex_revset(std::string_view text);

// The number of characters the text holds as lex_revset counts them: the position "at the end".
std::size_t revset_char_count(std::string_view text);

}  // namespace varn::revset
