#pragma once
// The file name of an exported patch: its place in the run, zero-padded to four digits, and a
// slug of its subject — ASCII letters and digits lower-cased, every other run of characters one
// hyphen — so a directory listing sorts the series and still says what each patch is.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace varn::work {

// The most letters and digits a slug keeps.
inline constexpr std::size_t kPatchSlugLimit = 52;
// The slug of a patch whose subject gives nothing to keep.
inline constexpr std::string_view kPatchSlugFallback = "patch";
inline constexpr std::string_view kPatchFileExtension = ".patch";

// The value of the patch text's first subject row; none when there is no such row or it reads
// "none".
std::optional<std::string_view> patch_subject_of(std::string_view patch_text);

// The slug of a subject (none: no subject); never empty.
std::string patch_slug(std::optional<std::string_view> subject);

// "{:04}-{slug}.patch" for the position (from 1) and the patch's text.
std::string patch_file_name(std::size_t position, std::string_view patch_text);

}  // namespace varn::work
