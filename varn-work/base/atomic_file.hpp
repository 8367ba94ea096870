#pragma once
// Whole-file reads and atomic replacement for the files this layer owns (configuration, the
// remote registry). A crash or a full disk leaves either the old file or the new one, never a
// truncated mix that would lose the identity, the remotes or the machine id.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varn::work {

// A settings file's text; nothing when it does not exist. Any other failure is its text: a path
// that holds no regular file (never waited on), one past 16 MiB, bytes that are not UTF-8.
std::expected<std::optional<std::string>, std::string> read_text_file(
    const std::filesystem::path& path);

// What a symbolic link standing at the path means to a replacement. A settings file kept
// elsewhere and linked into place is followed; an output file written at a name anyone who can
// write the directory may have planted a link at replaces the link itself, so nothing is written
// outside the directory.
enum class LinkAtPath : std::uint8_t { kFollow, kReplace };

// Who may read the written file. Owner-only bytes get mode 0600 whatever the umask and whatever
// the file it replaces allowed: plaintext of content sealed narrower than internal.
enum class WrittenFileAccess : std::uint8_t { kUsual, kOwnerOnly };

// Writes the contents to a new file in the same directory, flushes it to disk and renames it
// over the path. With kFollow a symbolic link at the path is followed, so the file it names is
// replaced and the link kept; with kReplace the link itself gives way to the file. The parent
// directory must exist. Errors are the system's error text; on error the old file is untouched
// and no temporary file is left behind. The temporary has the working tree writer's staging shape
// (`core::tree_staging_name`), which no capture takes in, and a temporary a killed writer of the
// same file left there is removed first once that writer no longer runs.
std::expected<void, std::string> replace_file_atomically(
    const std::filesystem::path& path, std::string_view contents,
    LinkAtPath link = LinkAtPath::kFollow, WrittenFileAccess access = WrittenFileAccess::kUsual);

}  // namespace varn::work
