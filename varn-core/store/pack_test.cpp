/*
 * Exercises packs through their public functions on files in a temporary directory: a round trip,
 * the listing, damage to the header and table, a changed body and a missing file. The damage tests
 * start from good bytes of encode_pack or write_pack, alter chosen positions and put the result
 * back under the same name. They compare whole error messages, so a change of wording in pack.cpp
 * has to be made here too.
 */
#include "varn-core/store/pack.hpp"

#include <gtest/gtest.h>

#include "varn-core/store/persist_codec.hpp"
#include "varn-core/testing/fixtures.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace varn::core {
namespace {

namespace fs = std::filesystem;
using codec::Oid;
using testing::read_bytes;
using testing::sealed_in_bucket;
using testing::TempDir;
using testing::write_bytes;

// Repeats the text that malformed() builds in pack.cpp; the two must stay word for word alike.
std::string malformed_text(const fs::path& path, std::string_view detail) {
  return "malformed pack " + path.string() + ": " + std::string(detail) +
         ". Run `varn verify` — a pack is not content-addressed at its name, so a torn or "
         "truncated one is damage the store cannot detect by looking at the filename";
}

// The number in the text makes the objects differ. The map orders them by address, so the first
// entry need not be object 0.
std::map<Oid, codec::SealedObject> bucket_objects(std::uint8_t bucket, int n) {
  std::map<Oid, codec::SealedObject> out;
  for (int i = 0; i < n; ++i) {
    auto [address, object] = sealed_in_bucket(bucket, "object " + std::to_string(i) + " ");
    out.emplace(address, std::move(object));
  }
  return out;
}

// Overwrites four bytes in place, lowest first as the pack stores them: 1000 becomes e8 03 00 00.
// The buffer must already reach past them.
void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(Bytes& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(Pack, WrittenThenReadBack) {
  TempDir dir;
  const auto objects = bucket_objects(0x3f, 3);
  auto written = write_pack(dir.path(), 0x3f, objects);
  ASSERT_TRUE(written) << codec::codec_error_display(written.error());
  ASSERT_TRUE(*written);
  EXPECT_EQ(**written, dir / "pack" / "3f");
  // Nothing staged is left behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "pack")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"3f"});

  auto pack = read_pack(**written, 0x3f);
  ASSERT_TRUE(pack);
  EXPECT_EQ(pack->bucket, 0x3f);
  ASSERT_EQ(pack->entries.size(), 3u);
  // The first body belongs at 11 + 3 * 44 = 143. Adding each length in turn requires the bodies to
  // lie back to back in address order, and the file size compared after the loop rules out bytes
  // behind the last one.
  std::uint64_t expected_offset = kPackHeaderBytes + 3 * kPackEntryBytes;
  for (const auto& [address, entry] : pack->entries) {
    EXPECT_EQ(entry.offset, expected_offset);
    expected_offset += entry.length;
    auto object = read_packed_object(pack->path, address, entry.offset, entry.length);
    ASSERT_TRUE(object);
    EXPECT_EQ(*object, objects.at(address));
  }
  EXPECT_EQ(fs::file_size(pack->path), expected_offset);
  // The body of a packed object is byte for byte its loose file.
  const auto& [first, first_entry] = *pack->entries.begin();
  EXPECT_EQ(*read_pack_range(pack->path, first_entry.offset, first_entry.length),
            *encode_stored_object(objects.at(first)));

  auto listed = list_packs(dir.path());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().entries, pack->entries);

  // An empty bucket loses its pack; removing it twice is fine.
  auto removed = write_pack(dir.path(), 0x3f, {});
  ASSERT_TRUE(removed);
  EXPECT_FALSE(removed->has_value());
  EXPECT_FALSE(fs::exists(dir / "pack" / "3f"));
  // There is no file left to remove by now, and this must still succeed.
  EXPECT_TRUE(write_pack(dir.path(), 0x3f, {}));
}

TEST(Pack, ListingSkipsOtherNamesAndReadsEitherCase) {
  TempDir dir;
  EXPECT_TRUE(list_packs(dir.path())->empty());  // no pack directory at all
  const Bytes bytes = encode_pack(0xab, bucket_objects(0xab, 1));
  // Written by hand because write_pack would name this bucket ab in lower case.
  write_bytes(dir / "pack" / "AB", std::string(bytes.begin(), bytes.end()));
  // A staging name, a name of three hex digits and one of two letters that are not hex. Their
  // content is no pack, so the listing would fail if it tried to read one of them.
  for (const char* name : {"ab.12.0.tmp", "abc", "zz"}) write_bytes(dir / "pack" / name, "junk");
  auto listed = list_packs(dir.path());
  ASSERT_TRUE(listed) << codec::codec_error_display(listed.error());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().bucket, 0xab);

  // A directory named by two hex digits does count as a pack. It still exists after the failed
  // read, so it is not taken for one removed meanwhile, and the whole listing fails.
  fs::create_directories(dir / "pack" / "01");
  auto broken = list_packs(dir.path());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().backend_message(),
            "read pack " + (dir / "pack" / "01").string() + ": Is a directory");
}

TEST(Pack, StructuralDamageIsNamed) {
  TempDir dir;
  const auto objects = bucket_objects(0x10, 2);
  const Bytes good = encode_pack(0x10, objects);
  const fs::path path = dir / "10";
  const Oid first = objects.begin()->first;
  const Oid second = std::next(objects.begin())->first;

  // An empty message marks the case whose error is checked by kind and prefix instead of by its
  // full text.
  struct Case {
    std::string name;
    Bytes bytes;
    std::string message;
  };
  std::vector<Case> cases;
  // Every damage names the pack it is in.
  cases.push_back({"empty", {}, path.string() + ": bundle truncated"});
  // Here the format header itself is cut short, so the error carries just the path and not the
  // malformed-pack text.
  cases.push_back({"one byte", {14}, path.string() + ": bundle truncated"});
  // With both format bytes present, the cut is met in the magic and reported as a malformed pack.
  cases.push_back({"short header", {14, 0, 'V', 'N'}, malformed_text(path, "bundle truncated")});
  cases.push_back({"bad magic",
                   {14, 0, 'X', 'N', 'P', 'K'},
                   malformed_text(path, "not a pack file (bad magic)")});
  cases.push_back({"bucket",
                   {14, 0, 'V', 'N', 'P', 'K', 0x11},
                   malformed_text(path, "header declares bucket 11 but the file is named for 10")});
  {
    // Keeps only the 11 header bytes, so reading the first entry's address already runs out.
    Bytes b(good.begin(), good.begin() + kPackHeaderBytes);
    put_u32(b, 7, 1000);  // more entries than the file holds
    cases.push_back({"count", b, malformed_text(path, "bundle truncated")});
  }
  {
    Bytes b = good;
    // Both entries now carry the second address. The first passes, having nothing before it, and
    // the second fails because equal is not ascending.
    std::copy(second.begin(), second.end(), b.begin() + kPackHeaderBytes);  // duplicate
    cases.push_back({"order", b,
                     malformed_text(path, "entry " + codec::oid_short_hex(second) +
                                              " does not follow " + codec::oid_short_hex(second) +
                                              " in ascending address order. ADR 0083: a pack's "
                                              "order is the address order, so any other order "
                                              "carries information")});
  }
  {
    Bytes b = good;
    // Byte 11 is the first byte of the first address, the one that decides its bucket; the header
    // still says 10.
    b[kPackHeaderBytes] = 0x11;
    Oid foreign = first;
    foreign[0] = 0x11;
    cases.push_back({"foreign", b,
                     malformed_text(path, "entry " + codec::oid_short_hex(foreign) +
                                              " is not in bucket 10. ADR 0083: a pack's "
                                              "membership is the address's first byte and "
                                              "nothing else, so a foreign entry is a channel")});
  }
  {
    Bytes b = good;
    // An entry's offset follows its 32-byte address, here at byte 11 + 32 = 43; the lowest offset
    // accepted is 11.
    put_u64(b, kPackHeaderBytes + 32, 5);  // inside the header
    cases.push_back({"low offset", b,
                     malformed_text(path, "entry " + codec::oid_short_hex(first) +
                                              " spans past the end of the file")});
  }
  {
    Bytes b = good;
    // The length follows the eight offset bytes, here at byte 11 + 40 = 51. A body of 2^30 bytes
    // ends far beyond this small file.
    put_u32(b, kPackHeaderBytes + 40, 1u << 30);
    cases.push_back({"long body", b,
                     malformed_text(path, "entry " + codec::oid_short_hex(first) +
                                              " spans past the end of the file")});
  }
  {
    Bytes b = good;
    // Raises the low byte of the format version from 14 to 15; the rest of the pack stays good.
    b[0] = 15;
    cases.push_back({"future", b, ""});
  }
  for (const Case& c : cases) {
    write_bytes(path, std::string(c.bytes.begin(), c.bytes.end()));
    auto pack = read_pack(path, 0x10);
    ASSERT_FALSE(pack) << c.name;
    if (c.message.empty()) {
      // A newer varn's pack keeps its kind (a newer build reads it), and names the file.
      EXPECT_EQ(pack.error().kind(), codec::CodecErrorKind::UnsupportedFormat) << c.name;
      EXPECT_TRUE(codec::codec_error_display(pack.error())
                      .starts_with(path.string() + ": unsupported format version v15"))
          << codec::codec_error_display(pack.error());
    } else {
      EXPECT_EQ(pack.error().backend_message(), c.message) << c.name;
    }
  }

  // A count of 0 with no bodies is an empty pack.
  write_bytes(path, std::string("\x0e\x00VNPK\x10\x00\x00\x00\x00", 11));
  // The explicit length of 11 above keeps the zero bytes, which a plain C string would cut off
  // after its first byte.
  auto empty = read_pack(path, 0x10);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());
}

TEST(Pack, AlteredBodyStaysReadableButIsHeldUnreadable) {
  TempDir dir;
  const auto objects = bucket_objects(0x20, 1);
  auto written = write_pack(dir.path(), 0x20, objects);
  ASSERT_TRUE(written && *written);
  std::string bytes = read_bytes(**written);
  bytes[bytes.size() - 1] ^= 0x01;  // last recipient byte: still decodes
  // The changes so far are only in memory, so this reads the intact file to learn where the body
  // lies.
  auto pack_before = read_pack(**written, 0x20);
  const auto& [address, entry] = *pack_before->entries.begin();
  bytes[entry.offset + 2] ^= 0x01;  // a nonce byte: decodes, hashes elsewhere
  write_bytes(**written, bytes);
  // Both changed bytes lie in the body, so the header and table still check out and only hashing
  // the object can notice.
  auto pack = read_pack(**written, 0x20);
  ASSERT_TRUE(pack);
  auto object = read_packed_object(pack->path, address, entry.offset, entry.length);
  ASSERT_FALSE(object);
  // The error names the address that was asked for, not the one the altered body hashes to.
  EXPECT_EQ(object.error(), codec::CodecError::held_unreadable(address));
}

TEST(Pack, AMissingPackFailsAtOnceWithItsPath) {
  TempDir dir;
  // A missing pack is not retried.
  auto missing = read_pack(dir / "pack" / "00", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().backend_message(),
            "read pack " + (dir / "pack" / "00").string() + ": No such file or directory");
  auto range = read_pack_range(dir / "none", 0, 4);
  EXPECT_FALSE(range);
}

}  // namespace
}  // namespace varn::core
