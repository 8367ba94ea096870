#pragma once
// Whole-file reads and atomic replacement for the files of the identity layer: the key files,
// export files, the unlock session and the registries. A crash or a full disk leaves either the
// old file or the new one, never a truncated key.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/crypto.hpp"
#include "varn-identity/secret_text.hpp"

namespace varn::identity {

// A failed file operation: the system's error number and its text.
struct FileError {
  int code = 0;
  std::string text;
  bool not_found() const;
};

// The most bytes a settings file (the peer registry, the mailmap, the configuration files) may
// hold; one that size is a mistake or an attack, not a setting.
inline constexpr std::size_t kMaxSettingsFileBytes = 16 * 1024 * 1024;

// A settings file's text (UTF-8). Only a regular file of at most `bound` bytes is read, and it is
// opened without blocking: a FIFO or a link to a device in its place is refused ("not a regular
// file") rather than waited on or drained, and a longer file is refused (EFBIG).
std::expected<std::string, FileError> read_settings_file(const std::filesystem::path& path,
                                                         std::size_t bound = kMaxSettingsFileBytes);

// The most bytes a key file may hold. An OpenSSH key file is a few KiB; a path the user names
// (an export file to import) may be /dev/zero or a pipe, which must not fill memory.
inline constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;

// The one reader of key files (`id`, `id.pub`, archived pairs, export files): at most
// kMaxKeyFileBytes, read into one buffer that never grows, so no copy of a private key is left
// unwiped. A longer file is refused (EFBIG) with a text naming the file and the bound.
// Whether a key file others may read is still read. A file that is nothing but one private key
// (a runner's home file) is refused when its mode lets the group or others in, as ssh refuses
// one: the key may already be known, and the refusal says how to close the file.
enum class KeyFileOpenness : std::uint8_t { kAnyMode, kOwnerOnly };

std::expected<codec::crypto::SecretBytes, FileError> read_key_file(
    const std::filesystem::path& path, KeyFileOpenness openness = KeyFileOpenness::kAnyMode);
// The same, as text that must be UTF-8 ("stream did not contain valid UTF-8" otherwise).
std::expected<SecretText, FileError> read_key_file_text(
    const std::filesystem::path& path, KeyFileOpenness openness = KeyFileOpenness::kAnyMode);

// Who may read a file this layer writes.
enum class FileAccess : std::uint8_t {
  kOwnerOnly,  // 0600: private keys, export files, unlock sessions
  kShared,     // 0644 under the umask: public keys, registries
};

// Writes the contents to a new file beside the path, flushes it to disk and renames it over the
// path; then flushes the directory. A symbolic link at the path is replaced, not written
// through. On failure the old file is untouched and no temporary file is left behind.
std::expected<void, FileError> replace_file(const std::filesystem::path& path,
                                            std::span<const std::uint8_t> contents,
                                            FileAccess access);
inline std::expected<void, FileError> replace_file(const std::filesystem::path& path,
                                                   std::string_view contents, FileAccess access) {
  return replace_file(
      path, std::span(reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size()),
      access);
}

// Creates a new file with the contents and flushes it to disk; a file (or link) already at the
// path is never replaced: that is the error EEXIST. A failed write removes the new file.
std::expected<void, FileError> create_new_file(const std::filesystem::path& path,
                                               std::span<const std::uint8_t> contents,
                                               FileAccess access);

// Creates the folder and its missing parents; every folder created here gets mode 0700 (folders
// that exist already are left as they are).
std::expected<void, FileError> create_private_dirs(const std::filesystem::path& dir);

}  // namespace varn::identity
