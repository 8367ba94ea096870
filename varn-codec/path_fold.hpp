#pragma once
// Names compared as a person reads them: letter case and Unicode normalisation (a precomposed "é"
// against "e" and a combining accent) aside. Paths and rules are matched byte for byte; this form
// only tells that two spellings a person takes for one name differ on disk.

#include <string>
#include <string_view>

namespace varn::codec {

// The caseless, canonically decomposed form of UTF-8 text, as UTF-8: letters of ASCII, the Latin-1
// Supplement and Latin Extended-A folded to one case, and their precomposed letters split into
// base letter and combining mark. Other characters are kept as they are. Text that is not valid
// UTF-8 comes back with ASCII letters lowered and nothing else changed. "/" and "*" are left where
// they are, so the form of a glob is a glob over the form of the paths it names.
std::string fold_name_spelling(std::string_view text);

}  // namespace varn::codec
