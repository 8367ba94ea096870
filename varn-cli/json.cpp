/*
 * Appends JSON values to a string the caller owns, so a document opened by json_document_start
 * grows in one buffer. Apart from the commas between list elements, the writers add no keys,
 * separators or closing braces; the caller supplies them. The optional forms append null or hand
 * over to the plain writer, and all hex output ends in write_json_hex.
 */
#include "varn-cli/json.hpp"

#include "varn-work/base/std_streams.hpp"

namespace varn::cli {

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";
}

void write_json_string(std::string_view text, std::string& out) {
  // Callers hand in text, but a word that reached a message straight from the command line may
  // hold bytes that are not UTF-8; a document must stay valid JSON regardless.
  std::string repaired;
  // Pure ASCII text is scanned once and never copied; the first byte at or above 0x80 sends the
  // whole text through lossy_utf8.
  for (const char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      repaired = work::lossy_utf8(
          std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      // The view now points into repaired, which is declared outside the loop so that it outlives
      // the escaping below. The break is needed because the loop's iterators still walk the old
      // bytes.
      text = repaired;
      break;
    }
  }
  // Counts only the text and its two quotes; escapes may still make the string grow.
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the control test below,
    // hence the unsigned copy.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHexDigits[c >> 4]);
          out.push_back(kHexDigits[c & 0xf]);
        } else {
          // Bytes at or above 0x80 belong to multi-byte UTF-8 sequences and pass through whole.
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void write_json_hex(std::span<const std::uint8_t> value, std::string& out) {
  out.reserve(out.size() + value.size() * 2 + 2);
  out.push_back('"');
  for (std::uint8_t b : value) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0xf]);
  }
  out.push_back('"');
}

void write_json_hex32(std::span<const std::uint8_t, 32> value, std::string& out) {
  write_json_hex(value, out);
}

void write_json_opt_string(const std::optional<std::string>& text, std::string& out) {
  if (text) {
    write_json_string(*text, out);
  } else {
    out += "null";
  }
}

void write_json_opt_u64(const std::optional<std::uint64_t>& value, std::string& out) {
  if (value) {
    write_json_u64(*value, out);
  } else {
    out += "null";
  }
}

void write_json_opt_hex32(const std::optional<std::array<std::uint8_t, 32>>& value,
                          std::string& out) {
  if (value) {
    write_json_hex(*value, out);
  } else {
    out += "null";
  }
}

// An empty list appends nothing, so the caller's brackets close up as [].
void write_json_hex32_list(std::span<const std::array<std::uint8_t, 32>> values, std::string& out) {
  bool first = true;
  for (const auto& v : values) {
    if (!first) out.push_back(',');
    first = false;
    write_json_hex(v, out);
  }
}

void write_json_u64(std::uint64_t value, std::string& out) {
  out += std::to_string(value);
}

void write_json_bool(bool value, std::string& out) {
  out += value ? "true" : "false";
}

// The 14 is spelled out here apart from kContract in the header, so the two must change together.
std::string json_document_start() {
  return "{\"contract\":14";
}

}  // namespace varn::cli
