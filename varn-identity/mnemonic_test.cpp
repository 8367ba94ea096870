/*
 * Checks the phrase conversion in both directions against fixed vectors, then with a random key
 * whose phrase has been reformatted, and last with phrases that must be refused. The word list is
 * tested by itself because both directions index into it. Refusals are compared by their full
 * display text, so a change of wording in mnemonic_error_display has to be made here too.
 */
#include "varn-identity/mnemonic.hpp"

#include <gtest/gtest.h>

#include "varn-codec/ids.hpp"

namespace varn::identity {
namespace {

// Folds both outcomes into one string, so a phrase that decodes when it should not shows up as a
// text mismatch instead of a read of an absent error.
std::string error_of(const std::expected<codec::crypto::Ed25519Seed, MnemonicError>& r) {
  return r ? std::string("<succeeded>") : mnemonic_error_display(r.error());
}

// Both results are dereferenced unchecked, so hex must be well formed and stand for 32 bytes,
// which is 64 digits.
codec::crypto::Ed25519Seed seed_of(const std::string& hex) {
  return *codec::crypto::Ed25519Seed::from_span(*codec::hex_decode(hex));
}

TEST(Mnemonic, WordListIsTheStandardOne) {
  const auto& words = bip39_words();
  // ASSERT ends the test here on a wrong count, before the entries are read.
  ASSERT_EQ(words.size(), 2048u);
  EXPECT_EQ(words.front(), "abandon");
  EXPECT_EQ(words[1], "ability");
  EXPECT_EQ(words.back(), "zoo");
  // The binary search in phrase_to_key depends on this order.
  EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));
}

// The published BIP-39 vectors for 256 bits of entropy (English, no passphrase), both ways.
TEST(Mnemonic, PublishedVectors) {
  // Eight words cover 88 bits, or 11 whole bytes, so a key of one repeated byte gives words that
  // repeat every eight. The last word breaks the pattern because 8 of its 11 bits are checksum.
  // With every key bit set, each of the first 23 indexes is 2047, the list's last word.
  const std::pair<std::string, std::string> vectors[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon art"},
      {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
       "legal winner thank year wave sausage worth useful legal winner thank year wave sausage "
       "worth useful legal winner thank year wave sausage worth title"},
      {"8080808080808080808080808080808080808080808080808080808080808080",
       "letter advice cage absurd amount doctor acoustic avoid letter advice cage absurd amount "
       "doctor acoustic avoid letter advice cage absurd amount doctor acoustic bless"},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo "
       "zoo vote"},
      {"68a79eaca2324873eacc50cb9c6eca8cc68ea5d936f98787c60c7ebc74e6ce7c",
       "hamster diagram private dutch cause delay private meat slide toddler razor book happy "
       "fancy gospel tennis maple dilemma loan word shrug inflict delay length"},
      {"9f6a2878b2520799a44ef18bc7df394e7061a224d2c33cd015b157d746869863",
       "panda eyebrow bullet gorilla call smoke muffin taste mesh discover soft ostrich alcohol "
       "speed nation flash devote level hobby quick inner drive ghost inside"},
      {"066dca1a2bb7e8a1db2832148ce9933eea0f3ac9548d793112d9a95c9407efad",
       "all hour make first leader extend hole alien behind guard gospel lava path output census "
       "museum junior mass reopen famous sing advance salt reform"},
      {"f585c11aec520db57dd353c69554b21a89b20fb0650966fa0a9d6f74fd989d8f",
       "void come effort suffer camp survey warrior heavy shoot primary clutch crush open amazing "
       "screen patrol group space point ten exist slush involve unfold"},
  };
  for (const auto& [entropy, phrase] : vectors) {
    const auto seed = seed_of(entropy);
    EXPECT_EQ(key_to_phrase(seed.span()), phrase);
    auto back = phrase_to_key(phrase);
    // Stops before back is dereferenced if decoding failed.
    ASSERT_TRUE(back.has_value()) << error_of(back);
    EXPECT_EQ(*back, seed) << entropy;
  }
}

TEST(Mnemonic, ToleratesCaseAndWhiteSpace) {
  const auto seed = codec::crypto::Ed25519Seed::random();
  std::string phrase = key_to_phrase(seed.span());
  // White space at either end must not yield empty words, or the count would exceed 24.
  std::string messy = "\n  ";
  for (char c : phrase) {
    // The phrase contains only lower-case letters and single blanks, so whatever is not a blank
    // can be shifted to upper case.
    if (c == ' ')
      messy += "  \t\r\n ";
    else
      messy += static_cast<char>(c - 'a' + 'A');
  }
  messy += "\n";
  auto back = phrase_to_key(messy);
  ASSERT_TRUE(back.has_value()) << error_of(back);
  EXPECT_EQ(*back, seed);
  // Unicode white space separates words too (a no-break space here).
  std::string nbsp = phrase;
  // Only the first of the 23 blanks is replaced, by the two UTF-8 bytes of U+00A0. If it did not
  // separate words, the count would come out as 23.
  nbsp.replace(nbsp.find(' '), 1, "\xc2\xa0");
  EXPECT_EQ(*phrase_to_key(nbsp), seed);
}

TEST(Mnemonic, RefusalsInOrder) {
  const std::string valid =
      "hamster diagram private dutch cause delay private meat slide toddler razor book happy "
      "fancy gospel tennis maple dilemma loan word shrug inflict delay length";
  // Returns a fresh copy of the 24 words on each call, so every case below alters its own list.
  auto words = [&] {
    std::vector<std::string> w;
    std::size_t pos = 0;
    // The last word ends at valid.size(), which puts pos one past the size and ends the loop.
    while (pos <= valid.size()) {
      auto end = valid.find(' ', pos);
      if (end == std::string::npos) end = valid.size();
      w.push_back(valid.substr(pos, end - pos));
      pos = end + 1;
    }
    return w;
  };
  auto join = [](const std::vector<std::string>& w) {
    std::string s;
    for (const auto& x : w) s += (s.empty() ? "" : " ") + x;
    return s;
  };
  auto w23 = words();
  w23.pop_back();
  auto w25 = words();
  // A word from the list, so the count is the only thing wrong with this phrase.
  w25.push_back("zoo");
  auto typo = words();
  // Two bad words, at positions 7 and 21; the expected text names 7, since decoding stops at the
  // first one.
  typo[6] = "abandonn";
  typo[20] = "notaword";
  auto swapped = words();
  // Both words are in the list and the count is right, so only the checksum can refuse this. Eight
  // bits let about one wrong phrase in 256 through, so another pair is not certain to fail.
  std::swap(swapped[0], swapped[1]);  // "hamster" and "diagram"
  auto prefix = words();
  // The lookup lands on "private" and the equality test rejects it: a shortened word is not
  // accepted, even where it has a single completion.
  prefix[2] = "priv";

  const std::pair<std::string, std::string> cases[] = {
      {join(w23),
       "expected a 24-word recovery phrase, got 23 word(s) — paste all 24 words separated by "
       "spaces"},
      {join(w25),
       "expected a 24-word recovery phrase, got 25 word(s) — paste all 24 words separated by "
       "spaces"},
      {"",
       "expected a 24-word recovery phrase, got 0 word(s) — paste all 24 words separated by "
       "spaces"},
      {join(typo),
       "word 7 is not a BIP39 English word — check its spelling (the phrase itself is not shown "
       "here on purpose)"},
      {join(prefix),
       "word 3 is not a BIP39 English word — check its spelling (the phrase itself is not shown "
       "here on purpose)"},
      {join(swapped),
       "the phrase's checksum does not match — a word is mistyped, missing, or out of order"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(error_of(phrase_to_key(text)), want) << text;
}

}  // namespace
}  // namespace varn::identity
