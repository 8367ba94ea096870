/*
 * Turns decode, read, write, remove and directory-creation failures into errors whose text names
 * the path concerned. Decode failures pass through the two functions that take a CodecError, and
 * system failures through those that take a std::error_code. The result is a Backend error in each
 * case but one: an unsupported format version other than 0 keeps its own kind, so callers can
 * still tell it apart.
 */
#include "varn-core/store/named_file_error.hpp"

#include <fmt/format.h>

#include <string>

namespace varn::core {

codec::CodecError named_file_error(const std::filesystem::path& file,
                                   const codec::CodecError& error) {
  if (const auto* format = error.get_if<codec::codec_errors::UnsupportedFormat>()) {
    // Version 0 has to be caught before the general case below, which would pass it on as
    // UnsupportedFormat.
    if (format->found == 0) {
      return codec::CodecError::backend(fmt::format(
          "{} is damaged: its format version byte is 0, which no varn has ever written (this "
          "build reads v1 to v{}) — restore the file from a backup",
          file.string(), format->supported));
    }
    // The error is const, so the path is set on a copy.
    codec::codec_errors::UnsupportedFormat named = *format;
    named.file = file.string();
    return named;
  }
  // A Backend error already carries free text, which is taken as it is; other kinds have to be
  // rendered first.
  std::string text = error.kind() == codec::CodecErrorKind::Backend
                         ? std::string(error.backend_message())
                         : codec::codec_error_display(error);
  return codec::CodecError::backend(file.string() + ": " + text);
}

codec::CodecError damaged_file_error(const std::filesystem::path& file,
                                     const codec::CodecError& error) {
  // Handed over before any text is built, so a file with a newer version is not called damaged.
  if (error.get_if<codec::codec_errors::UnsupportedFormat>() != nullptr)
    return named_file_error(file, error);
  const std::string text = error.kind() == codec::CodecErrorKind::Backend
                               ? std::string(error.backend_message())
                               : codec::codec_error_display(error);
  return codec::CodecError::backend(
      fmt::format("{} is damaged: {} — restore the file from a backup", file.string(), text));
}

std::string byte_bound_text(std::uint64_t bound) {
  constexpr std::uint64_t kKiB = 1024;
  constexpr std::uint64_t kMiB = kKiB * 1024;
  // The larger unit goes first because a multiple of a MiB is also one of a KiB: 16777216 gives
  // "16 MiB", 65536 gives "64 KiB", and 1536 fits neither and gives "1536 bytes".
  if (bound % kMiB == 0) return fmt::format("{} MiB", bound / kMiB);
  if (bound % kKiB == 0) return fmt::format("{} KiB", bound / kKiB);
  return fmt::format("{} bytes", bound);
}

codec::CodecError read_file_error(const std::filesystem::path& file, const std::error_code& error,
                                  std::uint64_t bound) {
  // With kNoReadBound there is no limit to quote, so the system's own text is used.
  if (error == std::errc::file_too_large && bound != kNoReadBound) {
    return codec::CodecError::backend(fmt::format("{}: larger than the {} this file may hold",
                                                  file.string(), byte_bound_text(bound)));
  }
  return codec::CodecError::backend(file.string() + ": " + error.message());
}

codec::CodecError write_file_error(const std::filesystem::path& file,
                                   const std::error_code& error) {
  return codec::CodecError::backend(fmt::format("write {}: {}", file.string(), error.message()));
}

codec::CodecError remove_file_error(const std::filesystem::path& file,
                                    const std::error_code& error) {
  return codec::CodecError::backend(fmt::format("remove {}: {}", file.string(), error.message()));
}

codec::CodecError create_dir_error(const std::filesystem::path& dir, const std::error_code& error) {
  return codec::CodecError::backend(fmt::format("create {}: {}", dir.string(), error.message()));
}

}  // namespace varn::core
