#pragma once
// The export/ folder: one change's readable tree written out as an archive — the ustar writer
// and its zstd wrapping, and the archive a verb plans, checks and writes. It includes position/,
// compare/, text/, render/, base/ and the folders below them.
//
// The ustar writer: members in the order given, every header field that could differ between
// machines or runs held constant, so the same members always give the same bytes. Everything is
// built in memory; the caller writes the result.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "varn-codec/wire.hpp"

namespace varn::work {

// Who may read a member once it is extracted. Content sealed narrower than internal is its
// owner's alone (0600); everything else is 0644. The mode is the member's own, never the time
// or the machine's, so the archive stays byte-reproducible.
enum class MemberAccess : std::uint8_t { kUsual, kOwnerOnly };

struct ArchiveMember {
  std::string name;         // a relative path, either separator accepted
  codec::ByteView content;  // borrowed: the caller keeps the bytes alive over the write
  MemberAccess access = MemberAccess::kUsual;
};

enum class ArchiveFormat : std::uint8_t { kUstar = 0, kTarZst = 1 };

inline constexpr std::size_t kTarBlock = 512;
using TarHeader = std::array<std::uint8_t, kTarBlock>;

// One member's header block for content of `size` bytes; or the refusal naming the member.
std::expected<TarHeader, std::string> ustar_header(std::string_view name, std::uint64_t size,
                                                   MemberAccess access = MemberAccess::kUsual);

// Each member's header, content and padding, then two zero blocks; the first member that fails
// ends the write with its refusal and nothing else.
std::expected<codec::Bytes, std::string> write_ustar(std::span<const ArchiveMember> members);

// The bytes to write: the archive itself, or one zstd frame of it (level 6).
std::expected<codec::Bytes, std::string> wrap_archive(ArchiveFormat format, codec::Bytes archive);

std::expected<ArchiveFormat, std::string> parse_archive_format(std::string_view name);

// The `--prefix` value's components joined by "/" (never empty), or the refusal.
std::expected<std::string, std::string> check_prefix(std::string_view text);

// The text `--list` prints: each format's name and description.
std::string list_archive_formats();

}  // namespace varn::work
