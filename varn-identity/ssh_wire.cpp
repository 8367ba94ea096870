/*
 * Turns values into the bytes and text of OpenSSH files and back. Writer appends to the caller's
 * buffer and Reader steps through a view, taking what it has read off the front. Armour wraps
 * base64 text between label lines; unarmour checks those lines, drops the blanks between them and
 * decodes the rest. Bad input comes back as an empty optional, while an oversized string on the
 * writing side is a broken invariant.
 */
#include "varn-identity/ssh_wire.hpp"

#include <limits>

#include "varn-codec/crypto.hpp"
#include "varn-codec/invariant.hpp"

namespace varn::identity::ssh {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Highest byte first: 258 is written as 00 00 01 02.
void Writer::u32(std::uint32_t v) {
  out_.push_back(static_cast<std::uint8_t>(v >> 24));
  out_.push_back(static_cast<std::uint8_t>(v >> 16));
  out_.push_back(static_cast<std::uint8_t>(v >> 8));
  out_.push_back(static_cast<std::uint8_t>(v));
}

void Writer::string(ByteView bytes) {
  // Must come before the cast below, which would silently drop the high bits and write a false
  // length.
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max())
    invariant_broken("ssh string longer than a 32-bit length");
  u32(static_cast<std::uint32_t>(bytes.size()));
  raw(bytes);
}

void Writer::raw(ByteView bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
}

std::optional<std::uint32_t> Reader::u32() {
  if (in_.size() < 4) return std::nullopt;
  // Each byte is widened to 32 unsigned bits first; as a plain int, a byte of 0x80 or more shifted
  // by 24 would not fit.
  const std::uint32_t v = (std::uint32_t{in_[0]} << 24) | (std::uint32_t{in_[1]} << 16) |
                          (std::uint32_t{in_[2]} << 8) | std::uint32_t{in_[3]};
  in_ = in_.subspan(4);
  return v;
}

std::optional<ByteView> Reader::string() {
  // Reads the length on a copy, so a failure leaves this reader where it was. With a length of 5
  // and only 3 bytes after it, all 7 bytes are still unread.
  Reader probe = *this;
  auto len = probe.u32();
  if (!len || probe.in_.size() < *len) return std::nullopt;
  *this = probe;
  return raw(*len);
}

std::optional<ByteView> Reader::raw(std::size_t n) {
  if (in_.size() < n) return std::nullopt;
  // The result points into the input and is no copy, so the input must outlive it.
  ByteView out = in_.first(n);
  in_ = in_.subspan(n);
  return out;
}

std::string base64_encode(ByteView bytes) {
  std::string out;
  // Rounds up to whole groups of four characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                            std::uint32_t{bytes[i + 2]};
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t left = bytes.size() - i;
  // A single byte 01 gives the 6-bit values 0 and 16, so the text is "AQ==".
  if (left == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (left == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  std::size_t pad = 0;
  // Takes off at most two '='; a third stays in the text and is refused as a character outside the
  // alphabet.
  while (!text.empty() && text.back() == '=' && pad < 2) {
    text.remove_suffix(1);
    ++pad;
  }
  // One character beyond full groups holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  // Padding may be left out but not be partly there: "AQ" and "AQ==" pass, "AQ=" does not.
  if (pad > 0 && (text.size() + pad) % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = base64_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // For "AQ" the 12 bits give the byte 01 and leave four zero bits; "AR" would leave 0001 and is
    // refused below. Old bits shifted out of the top of acc have already been written.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // Bits left over must be zero: a text with stray low bits is not the encoding of any bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string armour(std::string_view label, ByteView body) {
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  std::string b64 = base64_encode(body);
  // Reserved before the body goes in, so that the appends need not move to a larger buffer and
  // leave part of the body in the freed one. The spare 64 covers the last line feed and the END
  // line of a short label.
  out.reserve(out.size() + b64.size() + b64.size() / 70 + 64);
  for (std::size_t i = 0; i < b64.size(); i += 70) {
    out.append(b64, i, 70);
    out += '\n';
  }
  out += "-----END " + std::string(label) + "-----\n";
  // The body may be a private key; leave no copy of it behind.
  codec::crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(b64.data()), b64.size()));
  return out;
}

std::optional<std::vector<std::uint8_t>> unarmour(std::string_view label, std::string_view text,
                                                  std::string* error) {
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  text = trim(text);
  if (!text.starts_with(begin)) {
    if (error) *error = "missing \"" + begin + "\" line";
    return std::nullopt;
  }
  if (!text.ends_with(end)) {
    if (error) *error = "missing \"" + end + "\" line";
    return std::nullopt;
  }
  std::string_view inner = text.substr(begin.size(), text.size() - begin.size() - end.size());
  std::string compact;
  // The compacted text is never longer than the inner text, so it does not regrow and leave
  // unwiped pieces behind.
  compact.reserve(inner.size());
  // A destructor does the wiping, so it happens on return whether or not the decoding worked.
  struct Wipe {
    std::string& s;
    ~Wipe() { codec::crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(s.data()), s.size())); }
  } wipe_compact{compact};
  for (char c : inner)
    if (!is_blank(c)) compact += c;
  auto body = base64_decode(compact);
  if (!body && error) *error = "the armoured body is not valid base64";
  return body;
}

}  // namespace varn::identity::ssh
