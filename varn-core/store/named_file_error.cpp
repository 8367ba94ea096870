#include "varn-core/store/named_file_error.hpp"

#include <string>

namespace varn::core {

codec::CodecError named_file_error(const std::filesystem::path& file,
                                   const codec::CodecError& error) {
  std::string text = error.kind() == codec::CodecErrorKind::Backend
                         ? std::string(error.backend_message())
                         : codec::codec_error_display(error);
  return codec::CodecError::backend(file.string() + ": " + text);
}

}  // namespace varn::core
