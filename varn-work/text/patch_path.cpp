/*
 * Writes paths as patch header tokens and reads them back. The writer scans prefix and path first;
 * if neither needs quoting they are joined unchanged, otherwise the joined text is escaped byte by
 * byte inside double quotes. The reader takes a token without an opening quote literally and
 * undoes the escapes of any other in one pass. Both must know the same escapes, so a new one in
 * the writer needs its counterpart in the reader.
 */
#include "varn-work/text/patch_path.hpp"

namespace varn::work {

namespace {

// C1 controls arrive as the two bytes C2 80..C2 9F; both are escaped so a terminal showing the
// patch never sees them raw.
bool is_c1_lead(std::string_view s, std::size_t i) {
  // The size test keeps a C2 at the very end from reading past the text. C2 A0, the no-break
  // space, is outside the range and stays raw.
  return static_cast<unsigned char>(s[i]) == 0xC2 && i + 1 < s.size() &&
         static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}

bool is_control_byte(unsigned char b) {
  return b < 0x20 || b == 0x7F;
}

// Three digits every time, so a digit that follows in the path cannot be read as part of the
// escape: 0x1B becomes \033.
void append_octal(unsigned char b, std::string& out) {
  out.push_back('\\');
  out.push_back(static_cast<char>('0' + ((b >> 6) & 7)));
  out.push_back(static_cast<char>('0' + ((b >> 3) & 7)));
  out.push_back(static_cast<char>('0' + (b & 7)));
}

void append_escaped(unsigned char b, std::string& out) {
  switch (b) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\v':
      out += "\\v";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    default:
      append_octal(b, out);
  }
}

}  // namespace

bool patch_path_needs_quoting(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto b = static_cast<unsigned char>(path[i]);
    if (is_control_byte(b) || b == '"' || b == '\\' || is_c1_lead(path, i)) return true;
  }
  return false;
}

std::string quote_patch_path(std::string_view prefix, std::string_view path) {
  if (!patch_path_needs_quoting(path) && !patch_path_needs_quoting(prefix)) {
    std::string out(prefix);
    out += path;
    return out;
  }
  std::string out = "\"";
  const std::string whole = std::string(prefix) + std::string(path);
  for (std::size_t i = 0; i < whole.size(); ++i) {
    const auto b = static_cast<unsigned char>(whole[i]);
    // Both bytes are consumed together. Left to the next round, the second byte would go out raw,
    // because is_control_byte does not cover 80..9F.
    if (is_c1_lead(whole, i)) {
      append_octal(b, out);
      append_octal(static_cast<unsigned char>(whole[++i]), out);
    } else if (is_control_byte(b) || b == '"' || b == '\\') {
      append_escaped(b, out);
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  out.push_back('"');
  return out;
}

std::optional<std::string> unquote_patch_path(std::string_view token) {
  if (token.empty() || token.front() != '"') return std::string(token);
  std::string out;
  std::size_t i = 1;
  while (i < token.size()) {
    const char c = token[i++];
    // A bare quote must be the last byte; anything after it makes the whole token invalid.
    if (c == '"') return i == token.size() ? std::optional<std::string>(out) : std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i >= token.size()) return std::nullopt;
    const char e = token[i++];
    switch (e) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      default: {
        // A first digit above 3 would exceed one byte, as \377 is 255. i already stands past that
        // digit, so two more bytes must remain.
        if (e < '0' || e > '3' || i + 2 > token.size()) return std::nullopt;
        unsigned value = static_cast<unsigned>(e - '0');
        for (int k = 0; k < 2; ++k) {
          const char d = token[i++];
          if (d < '0' || d > '7') return std::nullopt;
          // For \302 the value runs 3, 24, 194, which is the byte C2.
          value = value * 8 + static_cast<unsigned>(d - '0');
        }
        out.push_back(static_cast<char>(value));
      }
    }
  }
  return std::nullopt;  // no closing quote
}

}  // namespace varn::work
