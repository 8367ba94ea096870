/*
 * Checks the archive writer at byte level: header fields are read back from their fixed offsets,
 * whole archives are measured block by block, and the zstd form is decompressed and compared with
 * its input. The cases sit on the limits where behaviour changes, such as 100 and 101 byte names,
 * 8 GiB less one, and content of exactly one block. Refusals are compared as complete messages, so
 * a change of wording in the writer has to be made here too.
 */
#include "varn-work/export/tar_writer.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <expected>
#include <string>
#include <vector>

namespace varn::work {
namespace {

// Reads a field up to its first NUL. When there is none, find returns npos and the whole width
// comes back, which is what a 100-byte name needs.
std::string field_text(const TarHeader& block, std::size_t offset, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(block.data()) + offset, size);
  return text.substr(0, text.find('\0'));
}

// The view borrows the string's bytes, so callers keep the string in a named variable for as long
// as the member is used.
codec::ByteView bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(UstarHeader, SplitsLongNamesAtTheEarliestSlashThatFits) {
  const std::string d99(99, 'f');
  // 100 + 1 + 54 = 155 bytes, exactly the prefix field. With a slash and a 100-byte name after it,
  // the path is the longest a header can carry.
  const std::string long_dir = std::string(100, 'a') + "/" + std::string(54, 'b');
  struct Case {
    std::string label;
    std::string name;
    std::string want_prefix;
    std::string want_name;
  };
  const Case cases[] = {
      {"100 bytes whole", std::string(100, 'n'), "", std::string(100, 'n')},
      {"101 bytes after a one-letter directory", "d/" + d99, "d", d99},
      {"backslashes joined with slashes", "a\\b\\c.txt", "", "a/b/c.txt"},
      // The first slash leaves 155 bytes after it, the second 100: the split takes the second.
      {"256 bytes", long_dir + "/" + std::string(100, 'c'), long_dir, std::string(100, 'c')},
  };
  for (const Case& c : cases) {
    auto header = ustar_header(c.name, 0);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // header that holds a value.
    ASSERT_TRUE(header.has_value()) << c.label << ": " << header.error();
    EXPECT_EQ(field_text(*header, 345, 155), c.want_prefix) << c.label;
    EXPECT_EQ(field_text(*header, 0, 100), c.want_name) << c.label;
  }
}

TEST(UstarHeader, RefusesNamesItCannotHoldOrMustNotWrite) {
  // The 39 bytes after the slash would fit the name field, but the 160 before it exceed the 155 of
  // the prefix field. The 200-byte name in the first case fails differently: it has no slash to
  // split at.
  const std::string after_155 = std::string(160, 'p') + "/" + std::string(39, 'q');
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {std::string(200, 'x'),
       "cannot archive " + std::string(200, 'x') + ": path too long for a ustar header"},
      {after_155, "cannot archive " + after_155 + ": path too long for a ustar header"},
      {"", "cannot archive : empty path"},
  };
  for (const Case& c : cases) {
    auto header = ustar_header(c.name, 0);
    ASSERT_FALSE(header.has_value()) << c.name;
    EXPECT_EQ(header.error(), c.want);
  }
  const std::string unsafe_tail =
      ": a member name must be a relative path whose components are neither empty, '.' nor "
      "'..', with no leading separator and no NUL byte";
  // Apart from the ".", ".." and NUL cases, these names fail on an empty component: a leading,
  // doubled or trailing separator, with "\x" showing that a backslash counts as one. The explicit
  // length 3 keeps the bytes after the NUL in the string.
  for (const std::string& name : std::vector<std::string>{"/etc/passwd", "a/../../b", "./a", "a//b",
                                                          "a/", "\\x", std::string("a\0b", 3)}) {
    auto header = ustar_header(name, 0);
    ASSERT_FALSE(header.has_value()) << name;
    EXPECT_EQ(header.error(), "cannot archive " + name + unsafe_tail);
  }
}

TEST(UstarHeader, FixedFieldsAndChecksum) {
  auto header = ustar_header("dir/file.txt", 1234);
  ASSERT_TRUE(header.has_value());
  const TarHeader& h = *header;
  // Compared as eight raw bytes rather than through field_text, so that the closing NUL is checked
  // as well.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.data()) + 100, 8),
            std::string("0000644\0", 8));
  EXPECT_EQ(field_text(h, 108, 8), "0000000");
  EXPECT_EQ(field_text(h, 116, 8), "0000000");
  // 1234 is 2322 in octal (1024 + 192 + 16 + 2), padded to eleven digits.
  EXPECT_EQ(field_text(h, 124, 12), "00000002322");
  EXPECT_EQ(field_text(h, 136, 12), "00000000000");
  EXPECT_EQ(h[156], '0');
  // The magic and the version are adjacent and checked together. The literal is split after "\0"
  // because "\000" would be read as a single octal escape.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.data()) + 257, 8), std::string("ustar\0"
                                                                                       "00",
                                                                                       8));
  // The checksum: the unsigned byte sum with its own field counted as eight spaces.
  unsigned sum = 0;
  for (std::size_t k = 0; k < h.size(); ++k) sum += (k >= 148 && k < 156) ? ' ' : h[k];
  char want[9];
  std::snprintf(want, sizeof want, "%06o", sum);
  // Six digits, then NUL, then a space: the order differs from the other numeric fields, which end
  // in a NUL alone.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.data()) + 148, 8),
            std::string(want, 6) + std::string("\0 ", 2));
}

TEST(UstarHeader, OwnerOnlyMemberIsModeSixHundredAndReproducible) {
  auto usual = ustar_header("sec/a.txt", 3);
  auto owner = ustar_header("sec/a.txt", 3, MemberAccess::kOwnerOnly);
  ASSERT_TRUE(usual.has_value());
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(owner->data()) + 100, 8),
            std::string("0000600\0", 8));
  // Only the mode and the checksum over it differ; the same member gives the same header again.
  for (std::size_t k = 0; k < usual->size(); ++k) {
    // Skips the mode field and the checksum field, the latter because it sums the mode digits too.
    if ((k >= 100 && k < 108) || (k >= 148 && k < 156)) continue;
    EXPECT_EQ((*usual)[k], (*owner)[k]) << "byte " << k;
  }
  EXPECT_EQ(*owner, *ustar_header("sec/a.txt", 3, MemberAccess::kOwnerOnly));
}

TEST(UstarHeader, SizeLimitIsEightGiB) {
  // 2^33 is the first value to need a twelfth octal digit; one less is eleven sevens. The header
  // takes the size as a number, so no content of that length has to exist.
  constexpr std::uint64_t kEightGiB = std::uint64_t{8} << 30;
  auto fits = ustar_header("big", kEightGiB - 1);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(field_text(*fits, 124, 12), "77777777777");
  // Passed with a backslash to show that the size refusal quotes the joined path, "a/big".
  auto refused = ustar_header("a\\big", kEightGiB);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "cannot archive a/big: 8589934592 bytes exceeds ustar's 8 GiB limit");
}

TEST(WriteUstar, LayoutAndPadding) {
  // Declared outside the case table because the members only borrow these bytes.
  const std::string full(512, 'z');
  const std::string empty;
  const std::string small = "hi\n";
  struct Case {
    std::string label;
    std::vector<ArchiveMember> members;
    std::size_t want_size;
  };
  // Each size is a 512-byte header per member, its content rounded up to 512, and 1024 bytes of
  // closing zeros. An archive of no members is the closing zeros alone.
  const Case cases[] = {
      {"nothing", {}, 1024},
      {"512 bytes unpadded", {{"a", bytes_of(full)}}, 512 + 512 + 1024},
      {"empty content, no block", {{"a", bytes_of(empty)}}, 512 + 1024},
      {"3 bytes padded",
       {{"a", bytes_of(small)}, {"b", bytes_of(full)}},
       512 + 512 + 512 + 512 + 1024},
  };
  for (const Case& c : cases) {
    auto archive = write_ustar(c.members);
    ASSERT_TRUE(archive.has_value()) << c.label;
    EXPECT_EQ(archive->size(), c.want_size) << c.label;
    EXPECT_TRUE(std::all_of(archive->end() - 1024, archive->end(), [](std::uint8_t b) {
      return b == 0;
    })) << c.label;
  }
  auto two = write_ustar(std::vector<ArchiveMember>{{"a", bytes_of(small)}});
  ASSERT_TRUE(two.has_value());
  // Content starts right after the header, at 512; its three bytes end at 514, so byte 515 is the
  // first of the padding.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(two->data()) + 512, 3), small);
  EXPECT_EQ((*two)[515], 0);
  // The first failing member ends the write.
  auto failed = write_ustar(std::vector<ArchiveMember>{{"ok", bytes_of(small)}, {"", {}}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "cannot archive : empty path");
}

TEST(WrapArchive, TarZstIsOneFrameOfTheSameBytes) {
  const std::string text(5000, 'q');
  auto archive = write_ustar(std::vector<ArchiveMember>{{"q", bytes_of(text)}});
  ASSERT_TRUE(archive.has_value());
  auto same = wrap_archive(ArchiveFormat::kUstar, *archive);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, *archive);
  auto frame = wrap_archive(ArchiveFormat::kTarZst, *archive);
  ASSERT_TRUE(frame.has_value());
  // The first frame's length equals the whole buffer, which rules out a second frame and leftover
  // bytes from the larger buffer it was compressed into.
  EXPECT_EQ(ZSTD_findFrameCompressedSize(frame->data(), frame->size()), frame->size());
  // The size is known from the input here, and ZSTD_decompress returns the number of bytes it
  // produced, so a short result fails the comparison.
  codec::Bytes back(archive->size());
  EXPECT_EQ(ZSTD_decompress(back.data(), back.size(), frame->data(), frame->size()),
            archive->size());
  EXPECT_EQ(back, *archive);
}

TEST(ArchiveFormats, NamesAreExact) {
  EXPECT_EQ(parse_archive_format("ustar"), ArchiveFormat::kUstar);
  EXPECT_EQ(parse_archive_format("tar.zst"), ArchiveFormat::kTarZst);
  // Case, surrounding space and emptiness all matter: the name is neither trimmed nor folded, and
  // an empty one does not fall back to the default.
  for (const std::string name : {"USTAR", " ustar", "zip", ""}) {
    auto refused = parse_archive_format(name);
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error(), "varn archive: no format '" + name +
                                   "' — available: ustar, tar.zst (`varn archive --list` "
                                   "describes each)");
  }
  const std::string list = list_archive_formats();
  // Names are padded to nine columns plus one space, hence five spaces after "ustar" and three
  // after "tar.zst".
  EXPECT_TRUE(list.starts_with("varn archive --format takes one of:\n  ustar     POSIX ustar"));
  EXPECT_NE(list.find("\n  tar.zst   the same ustar bytes"), std::string::npos);
}

TEST(CheckPrefix, NormalisesOrRefuses) {
  const auto absolute = [](std::string v) {
    return "--prefix " + v +
           ": a prefix is a directory INSIDE the archive, so it cannot be absolute — drop the "
           "leading separator";
  };
  const auto piece = [](std::string v, std::string p) {
    return "--prefix " + v + ": '" + p +
           "' cannot be a member-name component — a '..' extracts ABOVE the directory the "
           "recipient chose, and a '.' does not survive extraction";
  };
  const auto none = [](std::string v) {
    return "--prefix " + v +
           ": names no directory — pass a prefix or leave the flag off, rather than a spelling "
           "that silently archives at the root";
  };
  // Takes the text as the message shows it, not as it was passed: escape becomes U+241B, a line
  // feed U+240A, and a C1 control or an invalid byte U+FFFD, while a tab stays a tab.
  const auto control = [](std::string shown) {
    return "--prefix " + shown +
           ": a member name cannot hold a control character or bytes that are not UTF-8 — "
           "listing the archive would send them to the reader's terminal; name the directory in "
           "printable characters";
  };
  struct Case {
    std::string value;
    std::expected<std::string, std::string> want;
  };
  // Some values break two rules and fix the order of the checks: "/abs" with an escape is refused
  // for the control character, and "///" as absolute rather than as naming no directory.
  const Case cases[] = {
      {"rel/v1//", "rel/v1"},
      {"v\xc3\xa9/r\xc3\xa9l", "v\xc3\xa9/r\xc3\xa9l"},  // printable UTF-8 stays
      {"rel\x1b]0;owned\x07", std::unexpected(control("rel\xe2\x90\x9b]0;owned\xe2\x90\x87"))},
      {"a\nb", std::unexpected(control("a\xe2\x90\x8a"
                                       "b"))},
      {"a\tb", std::unexpected(control("a\tb"))},
      {"a\x7f", std::unexpected(control("a\xe2\x90\xa1"))},
      {"a\xc2\x9b"
       "1m",
       std::unexpected(control("a\xef\xbf\xbd"
                               "1m"))},  // C1 CSI
      {"a\xff", std::unexpected(control("a\xef\xbf\xbd"))},
      {"/abs\x1b", std::unexpected(control("/abs\xe2\x90\x9b"))},
      {"a//b/", "a/b"},
      {"a\\b", "a/b"},
      {"x", "x"},
      {"/abs", std::unexpected(absolute("/abs"))},
      {"\\share", std::unexpected(absolute("\\share"))},
      {"\\", std::unexpected(absolute("\\"))},
      {"C:stuff", std::unexpected(absolute("C:stuff"))},
      {".", std::unexpected(piece(".", "."))},
      {"a/../b", std::unexpected(piece("a/../b", ".."))},
      {"../x", std::unexpected(piece("../x", ".."))},
      {"", std::unexpected(none(""))},
      {"///", std::unexpected(absolute("///"))},
      {"a:", std::unexpected(absolute("a:"))},
  };
  // Comparing the expected objects covers both outcomes at once: the joined prefix on success, the
  // full refusal otherwise.
  for (const Case& c : cases) EXPECT_EQ(check_prefix(c.value), c.want) << c.value;
}

}  // namespace
}  // namespace varn::work
