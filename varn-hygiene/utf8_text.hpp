#pragma once
// The few UTF-8 questions the landing checks ask of text they read: is it text at all, where its
// blank edges end, and how many characters a prefix holds.

#include <cstddef>
#include <string_view>

namespace varn::hygiene {

// True when the bytes are well-formed UTF-8: no overlong form, no surrogate, nothing past
// U+10FFFF, no cut sequence.
bool is_utf8_text(std::string_view bytes);

// The text without the Unicode white space (the White_Space property) at its start, at its end,
// or at both. A byte that starts no well-formed character ends the trimming there.
std::string_view trim_start_unicode(std::string_view text);
std::string_view trim_end_unicode(std::string_view text);
std::string_view trim_unicode(std::string_view text);

// The longest prefix of the text holding at most `count` characters.
std::string_view first_characters(std::string_view text, std::size_t count);

}  // namespace varn::hygiene
