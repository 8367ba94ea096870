#pragma once
// The recovery phrase: an identity's 32-byte secret seed as 24 words of the BIP-39 English list
// (the seed is the entropy itself: no passphrase, no stretching, no derivation), and back.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/crypto.hpp"

namespace varn::identity {

inline constexpr std::size_t kPhraseWords = 24;

// Why a phrase does not decode. The texts never repeat a word of the phrase.
struct MnemonicError {
  enum class Kind : std::uint8_t { kWordCount, kUnknownWord, kChecksum };
  Kind kind = Kind::kWordCount;
  std::size_t number = 0;  // kWordCount: words found; kUnknownWord: 1-based position
  bool operator==(const MnemonicError&) const = default;
};
std::string mnemonic_error_display(const MnemonicError& error);

// The list's words in order, split once per process.
const std::vector<std::string_view>& bip39_words();

// The 24 words, separated by single blanks. The text is the key: callers wipe it when done.
std::string key_to_phrase(std::span<const std::uint8_t, 32> key);
// The 32-byte key of a phrase. Words are split at runs of Unicode white space and lower-cased in
// ASCII; the count, then each word in order, then the checksum are checked.
std::expected<codec::crypto::Ed25519Seed, MnemonicError> phrase_to_key(std::string_view text);

}  // namespace varn::identity
