#pragma once
// A store file that cannot be read or does not decode is reported with the file's path, so the
// user knows which of the many files under `.varn/` is damaged.

#include <filesystem>

#include "varn-codec/codec_error.hpp"

namespace varn::core {

// Backend "{file}: {text}": the text is a Backend error's own message, or the display of an
// error of any other kind.
codec::CodecError named_file_error(const std::filesystem::path& file,
                                   const codec::CodecError& error);

}  // namespace varn::core
