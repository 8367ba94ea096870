#pragma once
// A store file that cannot be read, written or does not decode is reported with the file's path,
// so the user knows which of the many files under `.varn/` is damaged or could not be saved.

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "varn-codec/codec_error.hpp"
#include "varn-core/store/atomic_file.hpp"

namespace varn::core {

// The error with the file named:
// - Backend: Backend "{file}: {text}";
// - a format version of 0, which no varn writes: Backend "{file} is damaged: ...";
// - a format version past what this build reads: still UnsupportedFormat (its code tells a newer
//   varn's file from damage the user can mend), its display naming the file;
// - any other kind: Backend "{file}: {display}".
codec::CodecError named_file_error(const std::filesystem::path& file,
                                   const codec::CodecError& error);

// A record file whose bytes do not decode (truncated, empty, malformed), as Backend "{file} is
// damaged: {text} — restore the file from a backup"; a format version is named_file_error's.
codec::CodecError damaged_file_error(const std::filesystem::path& file,
                                     const codec::CodecError& error);

// A file that could not be read, as Backend "{file}: {why}": the system's text, "not a regular
// file", or for a file past `bound` "larger than the {bound} this file may hold".
codec::CodecError read_file_error(const std::filesystem::path& file, const std::error_code& error,
                                  std::uint64_t bound = kNoReadBound);

// A file that could not be put in place whole (its staging file created, written, flushed or
// renamed over it), as Backend "write {file}: {why}".
codec::CodecError write_file_error(const std::filesystem::path& file, const std::error_code& error);
// A file that could not be removed, as Backend "remove {file}: {why}".
codec::CodecError remove_file_error(const std::filesystem::path& file,
                                    const std::error_code& error);
// A directory that could not be made, as Backend "create {dir}: {why}".
codec::CodecError create_dir_error(const std::filesystem::path& dir, const std::error_code& error);

// A byte count as people read a bound: "64 KiB", "16 MiB", else "{n} bytes".
std::string byte_bound_text(std::uint64_t bound);

}  // namespace varn::core
