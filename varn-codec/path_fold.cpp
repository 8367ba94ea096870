#include "varn-codec/path_fold.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "varn-codec/utf8.hpp"

namespace varn::codec {

namespace {

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string fold_name_spelling(std::string_view text) {
  // Most names are ASCII, where folding is lowering and normalisation changes nothing.
  const bool ascii = std::ranges::all_of(text, [](char c) { return (c & 0x80) == 0; });
  if (ascii || !is_valid_utf8(text)) return ascii_lowered(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return ascii_lowered(text);
  icu::UnicodeString folded = nfd->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(
                                                 text.data(), static_cast<int32_t>(text.size()))),
                                             status);
  folded.foldCase();
  folded = nfd->normalize(folded, status);
  if (U_FAILURE(status)) return ascii_lowered(text);
  std::string out;
  folded.toUTF8String(out);
  return out;
}

}  // namespace varn::codec
