/*
 * Turns revset text into tokens and words the errors that lexing and parsing share. The text is
 * first split into characters with their byte offsets; the lexer then walks those characters once,
 * left to right, and stops at the first error. Positions in tokens and errors are character
 * indexes, while token text is cut from the original bytes through the offsets. The character
 * count uses the same split, so an end position computed from it agrees with the lexer's
 * positions.
 */
#include "varn-revset/lexer.hpp"

#include <fmt/format.h>

#include <limits>

#include "varn-codec/plain_text.hpp"

namespace varn::revset {

namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

// The text as characters, with the byte offset each begins at (and one past the last). A byte that
// starts no well-formed UTF-8 sequence is one U+FFFD, so a position still counts every byte of a
// malformed argument as one character.
struct Chars {
  std::vector<char32_t> values;
  // Holds one more element than values, so the bytes of character k run from offsets[k] up to
  // offsets[k + 1], the last one included.
  std::vector<std::size_t> offsets;
};

Chars split_chars(std::string_view text) {
  Chars out;
  out.values.reserve(text.size());
  out.offsets.reserve(text.size() + 1);
  for (std::size_t pos = 0; pos < text.size();) {
    out.offsets.push_back(pos);
    if (auto decoded = codec::decode_utf8_scalar(text, pos)) {
      out.values.push_back(decoded->value);
      pos += decoded->length;
    } else {
      out.values.push_back(kReplacementCharacter);
      // Moving one byte on guarantees progress and lets decoding resume at the very next byte.
      ++pos;
    }
  }
  out.offsets.push_back(text.size());
  return out;
}

bool is_ascii_digit(char32_t c) {
  return c >= '0' && c <= '9';
}

// A dot is not a word character, so `30..5c` splits into a word, a range and a word without
// spaces. The test is ASCII only; other letters outside quotes end up as unexpected characters.
bool is_word_char(char32_t c) {
  return is_ascii_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
         c == '/' || c == '_';
}

RevsetError lex_error(RevsetErrorKind kind, std::size_t position, char32_t character = 0,
                      std::string name = {}) {
  return RevsetError{kind, position, character, std::move(name)};
}

}  // namespace

std::string revset_error_display(const RevsetError& error) {
  const std::size_t p = error.position;
  switch (error.kind) {
    case RevsetErrorKind::kEmpty:
      return "empty revset expression";
    case RevsetErrorKind::kUnexpectedCharacter:
      return fmt::format("unexpected character {} at position {}",
                         quote_char_literal(error.character), p);
    case RevsetErrorKind::kUnterminatedString:
      return fmt::format("unterminated string literal at position {}", p);
    case RevsetErrorKind::kUnexpectedEnd:
      return fmt::format("unexpected end of expression at position {}", p);
    case RevsetErrorKind::kUnbalancedParentheses:
      return fmt::format("unbalanced parentheses at position {}", p);
    case RevsetErrorKind::kUnknownFunction:
      return fmt::format("unknown function `{}()` at position {}", error.name, p);
    case RevsetErrorKind::kArgumentExpected:
      return fmt::format("`{}()` expects a single argument, at position {}", error.name, p);
    case RevsetErrorKind::kNotARevset:
      return fmt::format(
          "`{}` at position {} is not a valid revset: expected `@`, `HEAD`, a hex id-prefix, or a "
          "function like `ancestors(...)`",
          error.name, p);
    case RevsetErrorKind::kTrailingInput:
      return fmt::format("unexpected trailing input in revset at position {}", p);
    case RevsetErrorKind::kRangeWithoutLeftEndpoint:
      return fmt::format(
          "a range has no left endpoint at position {}: `..y` is not in this grammar — write "
          "`ancestors(y)` for everything that reaches y, or name the endpoint (`HEAD..y`)",
          p);
  }
  // Reached only if kind holds a value outside the enumerators, since each case above returns.
  return {};
}

std::size_t revset_char_count(std::string_view text) {
  return split_chars(text).values.size();
}

// Empty or all-blank text gives an empty list here, not a kEmpty error.
std::expected<std::vector<RevsetToken>, RevsetError> lex_revset(std::string_view text) {
  const Chars split = split_chars(text);
  const std::vector<char32_t>& chars = split.values;
  const std::size_t n = chars.size();
  // Token texts are the argument's own bytes, so a string matches descriptions byte for byte
  // even where the argument is not UTF-8.
  auto piece = [&](std::size_t begin, std::size_t end) {
    // The range is half-open, and end may equal n because offsets has that extra last entry.
    return std::string(
        text.substr(split.offsets[begin], split.offsets[end] - split.offsets[begin]));
  };
  std::vector<RevsetToken> tokens;
  auto emit = [&](TokenKind kind, std::size_t position) {
    tokens.push_back(RevsetToken{kind, 0, {}, position});
  };
  std::size_t i = 0;
  while (i < n) {
    const char32_t c = chars[i];
    if (codec::is_white_space(c)) {
      ++i;
      continue;
    }
    switch (c) {
      case '@':
        // The postfix increment hands emit the token's own position and then steps past it.
        emit(TokenKind::kAt, i++);
        continue;
      case '&':
        emit(TokenKind::kAnd, i++);
        continue;
      case '|':
        emit(TokenKind::kOr, i++);
        continue;
      case '~':
        emit(TokenKind::kTilde, i++);
        continue;
      case '(':
        emit(TokenKind::kOpen, i++);
        continue;
      case ')':
        emit(TokenKind::kClose, i++);
        continue;
      case ',':
        emit(TokenKind::kComma, i++);
        continue;
      case '.':
        // Two dots are taken together, so `...` gives a range at 0 and then an unexpected
        // character at 2.
        if (i + 1 < n && chars[i + 1] == '.') {
          emit(TokenKind::kRange, i);
          i += 2;
          continue;
        }
        return std::unexpected(lex_error(RevsetErrorKind::kUnexpectedCharacter, i, c));
      case '"':
      case '\'': {
        // Only the same quote character closes the string, so the other kind may appear inside. A
        // backslash has no special meaning, and `''` gives a token with empty text. If no close is
        // found, the error points at the opening quote.
        std::size_t close = i + 1;
        while (close < n && chars[close] != c) ++close;
        if (close == n) return std::unexpected(lex_error(RevsetErrorKind::kUnterminatedString, i));
        tokens.push_back(RevsetToken{TokenKind::kString, 0, piece(i + 1, close), i});
        i = close + 1;
        continue;
      }
      default:
        break;
    }
    if (!is_word_char(c)) {
      return std::unexpected(lex_error(RevsetErrorKind::kUnexpectedCharacter, i, c));
    }
    std::size_t end = i;
    while (end < n && is_word_char(chars[end])) ++end;
    std::string word = piece(i, end);
    // The tilde and digit must follow HEAD directly: `HEAD~2` is one token, while `HEAD ~ 2`
    // becomes kHead, kTilde and a word, which leaves the tilde as an operator.
    if (word == "HEAD" && end + 1 < n && chars[end] == '~' && is_ascii_digit(chars[end + 1])) {
      const std::size_t first_digit = end + 1;
      std::size_t digits_end = first_digit;
      std::uint64_t steps = 0;
      bool overflow = false;
      while (digits_end < n && is_ascii_digit(chars[digits_end])) {
        // The sum is checked after each digit, so steps is at most 4294967295 before the next
        // multiplication and cannot wrap 64 bits. Once over the limit, the loop only consumes
        // digits, so the error can name the whole number: `HEAD~4294967296` fails at position 5
        // with all ten digits.
        if (!overflow) {
          steps = steps * 10 + (chars[digits_end] - '0');
          overflow = steps > std::numeric_limits<std::uint32_t>::max();
        }
        ++digits_end;
      }
      if (overflow) {
        return std::unexpected(lex_error(RevsetErrorKind::kNotARevset, first_digit, 0,
                                         piece(first_digit, digits_end)));
      }
      tokens.push_back(
          RevsetToken{TokenKind::kHeadSteps, static_cast<std::uint32_t>(steps), {}, i});
      i = digits_end;
      continue;
    }
    if (word == "HEAD") {
      emit(TokenKind::kHead, i);
    } else {
      tokens.push_back(RevsetToken{TokenKind::kWord, 0, std::move(word), i});
    }
    i = end;
  }
  return tokens;
}

}  // namespace varn::revset
