/*
 * Lays out ustar archives in memory and optionally compresses them. write_ustar asks ustar_header
 * for one block per member, which normalises the name through member_path and fills fixed offsets;
 * the finished bytes then go to wrap_archive, which returns them as they are or as a zstd frame.
 * Separately, the command's text values are turned into a format or a clean prefix, with refusals
 * returned as message strings. Nothing is shared between calls but the constant format table.
 */
#include "varn-work/export/tar_writer.hpp"

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <vector>

#include "varn-codec/invariant.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::work {

namespace {

// Together with the "/" that is implied between the two fields, the longest path a header can hold
// is 155 + 1 + 100 = 256 bytes.
constexpr std::size_t kNameField = 100;
constexpr std::size_t kPrefixField = 155;
constexpr int kTarZstLevel = 6;

struct FormatRow {
  std::string_view name;
  std::string_view description;
};

// parse_archive_format ties row 0 to kUstar and row 1 to kTarZst by position, so a reordered or
// inserted row changes what a name selects.
constexpr FormatRow kFormats[] = {
    {"ustar",
     "POSIX ustar, uncompressed. The default, and the byte-reproducible one: the same change "
     "archives to the same bytes on any machine at any hour"},
    {"tar.zst",
     "the same ustar bytes inside one zstd frame. Extracted directly by GNU tar 1.31+ (`tar xf`) "
     "and bsdtar, or by `zstd -d` into any tar. ⚠ The FRAMING is reproducible only for a given "
     "zstd build — compare hashes of the inner tar, not of this"},
};

// Octal digits with leading zeros filling the field but its last byte, which stays NUL; false
// when the value needs more digits than that.
bool put_octal(TarHeader& block, std::size_t offset, std::size_t width, std::uint64_t value) {
  const std::size_t digits = width - 1;
  // Fills from the right, three bits a digit: 0644 in a field of 8 becomes "0000644". Whatever is
  // left in value afterwards did not fit, and by then the field already holds the truncated low
  // digits, so a false result means the block must be dropped.
  for (std::size_t k = digits; k-- > 0;) {
    block[offset + k] = static_cast<std::uint8_t>('0' + (value & 7u));
    value >>= 3;
  }
  return value == 0;
}

// Copies without a bound or a terminator: the caller makes sure the text fits its field, and the
// zeroed block supplies the NULs after it. A name of exactly 100 bytes fills its field with no
// NUL.
void put_text(TarHeader& block, std::size_t offset, std::string_view text) {
  std::copy(text.begin(), text.end(), block.begin() + static_cast<std::ptrdiff_t>(offset));
}

// The name's components joined by "/"; a component that could leave the directory the archive
// is extracted into, or would not survive extraction, is refused rather than written.
std::expected<std::string, std::string> member_path(std::string_view name) {
  if (name.empty()) return std::unexpected(fmt::format("cannot archive {}: empty path", name));
  const auto unsafe = [&] {
    return std::unexpected(fmt::format(
        "cannot archive {}: a member name must be a relative path whose components are neither "
        "empty, '.' nor '..', with no leading separator and no NUL byte",
        name));
  };
  std::string joined;
  joined.reserve(name.size());
  std::size_t start = 0;
  while (true) {
    // Both separators split, so "a\b\c.txt" becomes "a/b/c.txt". A leading, doubled or trailing
    // separator yields an empty piece and is refused below.
    const std::size_t end = name.find_first_of("/\\", start);
    const std::string_view piece =
        name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (piece.empty() || piece == "." || piece == ".." ||
        piece.find('\0') != std::string_view::npos) {
      return unsafe();
    }
    if (!joined.empty()) joined += '/';
    joined += piece;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return joined;
}

}  // namespace

std::expected<TarHeader, std::string> ustar_header(std::string_view name, std::uint64_t size,
                                                   MemberAccess access) {
  auto joined = member_path(name);
  if (!joined) return std::unexpected(std::move(joined.error()));
  const std::string& path = *joined;

  std::string_view prefix;
  std::string_view last = path;
  if (path.size() > kNameField) {
    // Takes the earliest slash that leaves at most 100 bytes after it. That gives the shortest
    // possible prefix, so if it exceeds 155 bytes no later slash could help. For "d/" and 99 more
    // bytes the split is at index 1.
    std::size_t slash = path.find('/');
    while (slash != std::string::npos && path.size() - slash - 1 > kNameField) {
      slash = path.find('/', slash + 1);
    }
    if (slash == std::string::npos || slash == 0 || slash > kPrefixField) {
      return std::unexpected(
          fmt::format("cannot archive {}: path too long for a ustar header", path));
    }
    prefix = std::string_view(path).substr(0, slash);
    last = std::string_view(path).substr(slash + 1);
  }

  TarHeader block{};
  put_text(block, 0, last);
  const std::uint64_t mode = access == MemberAccess::kOwnerOnly ? 0600 : 0644;
  if (!put_octal(block, 100, 8, mode)) invariant_broken("mode fits");
  if (!put_octal(block, 108, 8, 0)) invariant_broken("uid fits");
  if (!put_octal(block, 116, 8, 0)) invariant_broken("gid fits");
  // Eleven octal digits hold 33 bits, so the largest size that fits is 8 GiB less one byte.
  if (!put_octal(block, 124, 12, size)) {
    return std::unexpected(
        fmt::format("cannot archive {}: {} bytes exceeds ustar's 8 GiB limit", path, size));
  }
  if (!put_octal(block, 136, 12, 0)) invariant_broken("mtime fits");
  block[156] = '0';
  put_text(block, 257, std::string_view("ustar\0", 6));
  put_text(block, 263, "00");
  put_text(block, 345, prefix);

  // The checksum is defined over the block with its own field read as spaces, so this must follow
  // every other field; a later change to the block would make the sum wrong.
  std::fill_n(block.begin() + 148, 8, std::uint8_t{' '});
  std::uint32_t sum = 0;
  for (const std::uint8_t byte : block) sum += byte;
  put_octal(block, 148, 7, sum);  // six digits; 512 bytes of 255 need no more
  // With a width of 7, put_octal leaves byte 154 alone, and it still holds a space from the fill
  // above.
  block[154] = 0;
  block[155] = ' ';
  return block;
}

std::expected<codec::Bytes, std::string> write_ustar(std::span<const ArchiveMember> members) {
  std::vector<TarHeader> headers;
  headers.reserve(members.size());
  // Starts at the two closing zero blocks. Building all the headers first also means a refused
  // member ends the call before any content is copied.
  std::uint64_t total = 2 * kTarBlock;
  for (const ArchiveMember& member : members) {
    auto header = ustar_header(member.name, member.content.size(), member.access);
    if (!header) return std::unexpected(std::move(header.error()));
    headers.push_back(*header);
    // Rounds content up to whole blocks: 3 bytes add 512 + 512, while empty content adds the
    // header alone.
    total += kTarBlock + (member.content.size() + kTarBlock - 1) / kTarBlock * kTarBlock;
  }
  // One allocation: the size of every header and padded content is known before a byte is
  // copied.
  codec::Bytes out;
  out.reserve(total);
  for (std::size_t k = 0; k < members.size(); ++k) {
    const codec::ByteView content = members[k].content;
    out.insert(out.end(), headers[k].begin(), headers[k].end());
    out.insert(out.end(), content.begin(), content.end());
    // The outer modulo turns a padding of 512 into 0 when the content already ends on a block
    // boundary.
    out.resize(out.size() + (kTarBlock - content.size() % kTarBlock) % kTarBlock, 0);
  }
  out.resize(out.size() + 2 * kTarBlock, 0);
  return out;
}

std::expected<codec::Bytes, std::string> wrap_archive(ArchiveFormat format, codec::Bytes archive) {
  if (format == ArchiveFormat::kUstar) return archive;
  // ZSTD_compressBound gives the worst-case size for one call, so incompressible input still fits;
  // the buffer is cut to the real length below.
  codec::Bytes frame(ZSTD_compressBound(archive.size()));
  const std::size_t n =
      ZSTD_compress(frame.data(), frame.size(), archive.data(), archive.size(), kTarZstLevel);
  // The same return value carries either a length or an error code, so it is tested before it is
  // used as a size.
  if (ZSTD_isError(n)) {
    return std::unexpected(
        fmt::format("compress the archive as tar.zst: {}", ZSTD_getErrorName(n)));
  }
  frame.resize(n);
  return frame;
}

std::expected<ArchiveFormat, std::string> parse_archive_format(std::string_view name) {
  if (name == kFormats[0].name) return ArchiveFormat::kUstar;
  if (name == kFormats[1].name) return ArchiveFormat::kTarZst;
  std::string names;
  for (const FormatRow& row : kFormats) {
    if (!names.empty()) names += ", ";
    names += row.name;
  }
  return std::unexpected(fmt::format(
      "varn archive: no format '{}' — available: {} (`varn archive --list` describes each)", name,
      names));
}

std::expected<std::string, std::string> check_prefix(std::string_view text) {
  // Every member name starts with the prefix, and `tar -tv` prints names raw: an escape sequence
  // in it would steer the terminal of whoever lists the archive.
  if (text.find('\t') != std::string_view::npos || has_unprintable(text)) {
    return std::unexpected(fmt::format(
        "--prefix {}: a member name cannot hold a control character or bytes that are not UTF-8 "
        "— listing the archive would send them to the reader's terminal; name the directory in "
        "printable characters",
        cage_control_chars(text)));
  }
  // Any first character followed by ":" counts as a drive, so "C:stuff" and "a:" are both refused
  // on every platform.
  const bool absolute = (!text.empty() && text.front() == '/') ||
                        (text.size() > 1 && (text.front() == '\\' || text[1] == ':')) ||
                        text == "\\";
  if (absolute) {
    return std::unexpected(fmt::format(
        "--prefix {}: a prefix is a directory INSIDE the archive, so it cannot be absolute — drop "
        "the leading separator",
        text));
  }
  std::string joined;
  std::size_t start = 0;
  // At the last piece end is text.size(), which moves start past it and ends the loop. Unlike
  // member_path, empty pieces are skipped here, so "rel/v1//" gives "rel/v1".
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    if (piece == "." || piece == "..") {
      return std::unexpected(fmt::format(
          "--prefix {}: '{}' cannot be a member-name component — a '..' extracts ABOVE the "
          "directory the recipient chose, and a '.' does not survive extraction",
          text, piece));
    }
    if (!joined.empty()) joined += '/';
    joined += piece;
  }
  // Reached by empty text; a value made of separators alone has already been refused as absolute.
  if (joined.empty()) {
    return std::unexpected(fmt::format(
        "--prefix {}: names no directory — pass a prefix or leave the flag off, rather than a "
        "spelling that silently archives at the root",
        text));
  }
  return joined;
}

std::string list_archive_formats() {
  std::string out = "varn archive --format takes one of:\n";
  for (const FormatRow& row : kFormats) {
    fmt::format_to(std::back_inserter(out), "  {:<9} {}\n", row.name, row.description);
  }
  return out;
}

}  // namespace varn::work
