/*
 * Converts a 32-byte key to a 24-word phrase and back by treating the key plus one checksum byte
 * as a string of 264 bits, cut into 24 groups of 11. Encoding fills a BitBuffer and looks up each
 * group as an index into the word list; decoding finds each word's index by binary search and
 * writes the bits back. Both directions share the list built by bip39_words and the same checksum
 * function. Decoding returns the key only after the checksum is recomputed and matches. Temporary
 * copies of the secret are wiped on the way out.
 */
#include "varn-identity/mnemonic.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "varn-codec/invariant.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-identity/wordlist.hpp"

namespace varn::identity {

namespace crypto = codec::crypto;

namespace {

constexpr std::size_t kWordCount = 2048;
constexpr std::size_t kBitsPerWord = 11;
// 256 key bits and an 8-bit checksum.
constexpr std::size_t kPhraseBits = kPhraseWords * kBitsPerWord;
static_assert(kPhraseBits == 256 + 8);

// The 33 bytes that the 24 words stand for: the key, then the checksum byte. Wiped when dropped.
struct BitBuffer {
  std::array<std::uint8_t, 33> bytes{};
  ~BitBuffer() { crypto::wipe(bytes); }
  // Reads count bits starting at bit, most significant first, across byte borders. Word 1 starts
  // at bit 11, so its first bit is bytes[1] >> 4, since 7 - 11 % 8 is 4.
  std::uint32_t bits_at(std::size_t bit, std::size_t count) const {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t b = bit + i;
      v = (v << 1) | ((bytes[b / 8] >> (7 - b % 8)) & 1u);
    }
    return v;
  }
  // The inverse of bits_at. It only turns bits on, so the range must still be zero: the buffer
  // starts zeroed and each word's range is written once.
  void set_bits(std::size_t bit, std::size_t count, std::uint32_t v) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t b = bit + i;
      const std::uint8_t one = static_cast<std::uint8_t>(1u << (7 - b % 8));
      if ((v >> (count - 1 - i)) & 1u) bytes[b / 8] |= one;
    }
  }
};

// The first digest byte serves as the checksum. The digest is derived from the key, so it is wiped
// as well.
std::uint8_t checksum(std::span<const std::uint8_t> key) {
  auto digest = crypto::sha256(key);
  const std::uint8_t first = digest[0];
  crypto::wipe(digest);
  return first;
}

// Splits at runs of Unicode white space and lower-cases ASCII letters. The pieces hold the
// phrase, so the caller wipes them.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  for (std::string_view piece : codec::split_white_space(text)) {
    std::string word(piece);
    // Bytes outside A to Z stay as they are, so a word with an accented letter is later refused as
    // unknown.
    for (char& c : word)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    words.push_back(std::move(word));
  }
  return words;
}

void wipe_words(std::vector<std::string>& words) {
  for (auto& w : words)
    crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(w.data()), w.size()));
}

}  // namespace

std::string mnemonic_error_display(const MnemonicError& error) {
  switch (error.kind) {
    case MnemonicError::Kind::kWordCount:
      return fmt::format(
          "expected a 24-word recovery phrase, got {} word(s) — paste all 24 words separated by "
          "spaces",
          error.number);
    case MnemonicError::Kind::kUnknownWord:
      return fmt::format(
          "word {} is not a BIP39 English word — check its spelling (the phrase itself is not "
          "shown here on purpose)",
          error.number);
    case MnemonicError::Kind::kChecksum:
      break;
  }
  // A checksum failure leaves the switch for this return; it names no position because the
  // checksum covers the phrase as a whole.
  return "the phrase's checksum does not match — a word is mistyped, missing, or out of order";
}

const std::vector<std::string_view>& bip39_words() {
  // The views point into the embedded text instead of copying it, and the static is initialised
  // once even when threads race to the first call.
  static const std::vector<std::string_view> words = [] {
    std::vector<std::string_view> out;
    const std::string_view text = bip39_english_text();
    std::size_t pos = 0;
    const auto ascii_space = [](char c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (pos < text.size()) {
      while (pos < text.size() && ascii_space(text[pos])) ++pos;
      std::size_t end = pos;
      while (end < text.size() && !ascii_space(text[end])) ++end;
      // Trailing white space moves pos to the end of the text, which would otherwise add an empty
      // word.
      if (end > pos) out.push_back(text.substr(pos, end - pos));
      pos = end;
    }
    // Eleven bits give indexes 0 to 2047, so with exactly 2048 words key_to_phrase can subscript
    // the list without a range check.
    if (out.size() != kWordCount)
      invariant_broken("embedded BIP39 wordlist must have exactly 2048 words");
    return out;
  }();
  return words;
}

std::string key_to_phrase(std::span<const std::uint8_t, 32> key) {
  const auto& words = bip39_words();
  BitBuffer bits;
  std::copy(key.begin(), key.end(), bits.bytes.begin());
  bits.bytes[32] = checksum(key);
  std::string phrase;
  // List words have at most 8 letters, so 24 of them and 23 blanks take at most 215 of these 216
  // characters. A reallocation while appending would leave part of the phrase behind in freed
  // memory.
  phrase.reserve(kPhraseWords * 9);
  for (std::size_t i = 0; i < kPhraseWords; ++i) {
    if (i > 0) phrase += ' ';
    phrase += words[bits.bits_at(i * kBitsPerWord, kBitsPerWord)];
  }
  return phrase;
}

std::expected<crypto::Ed25519Seed, MnemonicError> phrase_to_key(std::string_view text) {
  const auto& list = bip39_words();
  std::vector<std::string> words = split_words(text);
  // Declared after words and so destroyed before it: the strings are wiped while they still exist,
  // on each return below.
  struct Wiper {
    std::vector<std::string>& w;
    ~Wiper() { wipe_words(w); }
  } wiper{words};

  // Checked before any bits are written, because a 25th word would start at bit 264, past the
  // 33-byte buffer.
  if (words.size() != kPhraseWords)
    return std::unexpected(MnemonicError{MnemonicError::Kind::kWordCount, words.size()});
  BitBuffer bits;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Binary search relies on the list being in ascending order. It returns the first entry not
    // less than the word, so equality still has to be tested.
    const auto found = std::lower_bound(list.begin(), list.end(), std::string_view(words[i]));
    if (found == list.end() || *found != words[i])
      return std::unexpected(MnemonicError{MnemonicError::Kind::kUnknownWord, i + 1});
    bits.set_bits(i * kBitsPerWord, kBitsPerWord, static_cast<std::uint32_t>(found - list.begin()));
  }
  const auto key = std::span<const std::uint8_t, 32>(bits.bytes.data(), 32);
  // The last word holds the final 3 key bits and the 8 checksum bits, so byte 32 is complete only
  // after the loop.
  if (checksum(key) != bits.bytes[32])
    return std::unexpected(MnemonicError{MnemonicError::Kind::kChecksum, 0});
  return crypto::Ed25519Seed(key);
}

}  // namespace varn::identity
