#include "varn-codec/path_fold.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "varn-codec/plain_text.hpp"

namespace varn::codec {

// What this form leaves out, on purpose: it feeds a warning, never a gate, so a spelling it does
// not know only goes untold. Letters of other scripts (Greek, Cyrillic, Latin Extended-B and
// beyond) keep their case and their precomposed form; marks after a base letter are not put in
// canonical order, so two marks typed in two orders stay two spellings; compatibility forms
// (ligatures, full-width letters) and Hangul syllables are not decomposed.

namespace {

constexpr char32_t kFirstLatin = 0xC0;
constexpr char32_t kLastLatin = 0x17F;

// One row per code point from U+00C0 to U+017F, two characters each: the lower-case base letter
// of its canonical decomposition, and a key to its combining mark (`kMarks`). A row starting with a
// blank has no decomposition: × and ÷, and the letters `kCaseOnly` folds.
constexpr std::string_view kLatin =
    // U+00C0: À Á Â Ã Ä Å Æ Ç È É Ê Ë Ì Í Î Ï
    "a`a'a^a~a:ao =c,e`e'e^e:i`i'i^i:"
    // U+00D0: Ð Ñ Ò Ó Ô Õ Ö × Ø Ù Ú Û Ü Ý Þ ß
    " =n~o`o'o^o~o: ! =u`u'u^u:y' = ="
    // U+00E0: à á â ã ä å æ ç è é ê ë ì í î ï
    "a`a'a^a~a:ao =c,e`e'e^e:i`i'i^i:"
    // U+00F0: ð ñ ò ó ô õ ö ÷ ø ù ú û ü ý þ ÿ
    " =n~o`o'o^o~o: ! =u`u'u^u:y' =y:"
    // U+0100: Ā ā Ă ă Ą ą Ć ć Ĉ ĉ Ċ ċ Č č Ď ď
    "a-a-auaua;a;c'c'c^c^c.c.cvcvdvdv"
    // U+0110: Đ đ Ē ē Ĕ ĕ Ė ė Ę ę Ě ě Ĝ ĝ Ğ ğ
    " = =e-e-eueue.e.e;e;evevg^g^gugu"
    // U+0120: Ġ ġ Ģ ģ Ĥ ĥ Ħ ħ Ĩ ĩ Ī ī Ĭ ĭ Į į
    "g.g.g,g,h^h^ = =i~i~i-i-iuiui;i;"
    // U+0130: İ ı Ĳ ĳ Ĵ ĵ Ķ ķ ĸ Ĺ ĺ Ļ ļ Ľ ľ Ŀ
    "i. = = =j^j^k,k, =l'l'l,l,lvlv ="
    // U+0140: ŀ Ł ł Ń ń Ņ ņ Ň ň ŉ Ŋ ŋ Ō ō Ŏ ŏ
    " = = =n'n'n,n,nvnv = = =o-o-ouou"
    // U+0150: Ő ő Œ œ Ŕ ŕ Ŗ ŗ Ř ř Ś ś Ŝ ŝ Ş ş
    "o\"o\" = =r'r'r,r,rvrvs's's^s^s,s,"
    // U+0160: Š š Ţ ţ Ť ť Ŧ ŧ Ũ ũ Ū ū Ŭ ŭ Ů ů
    "svsvt,t,tvtv = =u~u~u-u-uuuuuouo"
    // U+0170: Ű ű Ų ų Ŵ ŵ Ŷ ŷ Ÿ Ź ź Ż ż Ž ž ſ
    "u\"u\"u;u;w^w^y^y^y:z'z'z.z.zvzv =";
static_assert(kLatin.size() == 2 * (kLastLatin - kFirstLatin + 1));

struct Mark {
  char key;
  char32_t mark;
};
constexpr std::array<Mark, 13> kMarks{{{'`', 0x300},
                                       {'\'', 0x301},
                                       {'^', 0x302},
                                       {'~', 0x303},
                                       {'-', 0x304},
                                       {'u', 0x306},
                                       {'.', 0x307},
                                       {':', 0x308},
                                       {'o', 0x30A},
                                       {'"', 0x30B},
                                       {'v', 0x30C},
                                       {',', 0x327},
                                       {';', 0x328}}};

// The letters with no decomposition whose folded form is another text: the upper case of a pair
// folds to its lower case, and a few fold to letters of their own.
struct CaseOnly {
  char32_t from;
  std::u32string_view to;
};
constexpr std::array<CaseOnly, 16> kCaseOnly{{{0xB5, U"\u03BC"},
                                              {0xC6, U"\u00E6"},
                                              {0xD0, U"\u00F0"},
                                              {0xD8, U"\u00F8"},
                                              {0xDE, U"\u00FE"},
                                              {0xDF, U"ss"},
                                              {0x110, U"\u0111"},
                                              {0x126, U"\u0127"},
                                              {0x132, U"\u0133"},
                                              {0x13F, U"\u0140"},
                                              {0x141, U"\u0142"},
                                              {0x149, U"\u02BCn"},
                                              {0x14A, U"\u014B"},
                                              {0x152, U"\u0153"},
                                              {0x166, U"\u0167"},
                                              {0x17F, U"s"}}};

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The code point starting at `at` in valid UTF-8, and the index past it.
char32_t next_code_point(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (byte(at + i) & 0x3F);
  at += length;
  return c;
}

void append_folded(std::string& out, char32_t c) {
  if (c >= 'A' && c <= 'Z') return append_utf8(out, c - 'A' + 'a');
  if (c >= kFirstLatin && c <= kLastLatin) {
    const std::size_t row = 2 * (c - kFirstLatin);
    const char base = kLatin[row];
    const auto mark = std::ranges::find(kMarks, kLatin[row + 1], &Mark::key);
    if (base != ' ' && mark != kMarks.end()) {
      append_utf8(out, static_cast<char32_t>(base));
      return append_utf8(out, mark->mark);
    }
  }
  if (const auto folded = std::ranges::find(kCaseOnly, c, &CaseOnly::from);
      folded != kCaseOnly.end()) {
    for (const char32_t f : folded->to) append_utf8(out, f);
    return;
  }
  append_utf8(out, c);
}

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string fold_name_spelling(std::string_view text) {
  // Most names are ASCII, where folding is lowering and decomposition changes nothing.
  const bool ascii = std::ranges::all_of(text, [](char c) { return (c & 0x80) == 0; });
  if (ascii || !is_valid_utf8(text)) return ascii_lowered(text);
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (std::size_t at = 0; at < text.size();) append_folded(out, next_code_point(text, at));
  return out;
}

}  // namespace varn::codec
