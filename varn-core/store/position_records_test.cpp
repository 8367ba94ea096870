/*
 * Pins the byte layout of the conflict, stale-disk and never-materialized records from both sides.
 * Round trips run the encoder and decoder together; other cases build a file by hand with the
 * append helpers, which do not go through ByteWriter, so a mistake shared by encoder and decoder
 * still shows. Hand-built files also reach what the encoders do not produce, such as old versions,
 * repeated paths, odd tags and counts that are too high.
 */
#include "varn-core/store/position_records.hpp"

#include <gtest/gtest.h>

#include "varn-core/testing/fixtures.hpp"

namespace varn::core {
namespace {

using codec::Bytes;

void append(Bytes& out, std::initializer_list<std::uint8_t> bytes) {
  out.insert(out.end(), bytes);
}
// Low byte first, as the wire has it: 1 becomes 1, 0, 0, 0.
void append_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The text goes in as given, with neither slash conversion nor a UTF-8 check, so a test can place
// a backslash or a broken byte in a path.
void append_text(Bytes& out, std::string_view text) {
  append_u32(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}
void append_id(Bytes& out, const codec::Oid& id) {
  out.insert(out.end(), id.begin(), id.end());
}

TEST(ConflictRecords, RoundTripInPathOrderWithAndWithoutBase) {
  ConflictMap map;
  map["a-b"] = {std::nullopt, testing::filled::oid(1), testing::filled::oid(2)};
  map["a/b"] = {testing::filled::oid(3), testing::filled::oid(4), testing::filled::oid(5)};
  map["a"] = {std::nullopt, testing::filled::oid(6), testing::filled::oid(7)};
  const Bytes bytes = encode_conflicts(map);
  // 2 header + 4 count + (69 + 1) + (101 + 3) + (69 + 3)
  EXPECT_EQ(bytes.size(), 2u + 4 + 70 + 104 + 72);
  // Component order: "a", then "a/b", then "a-b".
  EXPECT_EQ(bytes[10], 'a');
  // Offset 80 is where the second path's text starts: 10 bytes up to the first path's text, then
  // its one letter, its base byte, two ids and the next length. The slash after it tells "a/b"
  // from "a-b", which plain byte order would put first, as '-' is below '/'.
  EXPECT_EQ(bytes[10 + 1 + 1 + 64 + 4], 'a');
  EXPECT_EQ(bytes[10 + 1 + 1 + 64 + 4 + 1], '/');
  EXPECT_EQ(decode_conflicts(bytes), map);
  EXPECT_EQ(decode_resolution_map(encode_resolution_map(map)), map);
  EXPECT_EQ(decode_conflicts(encode_conflicts({})), ConflictMap{});
}

TEST(ConflictRecords, ResolvedMapBytes) {
  codec::ByteWriter empty;
  encode_resolved(empty, {});
  // An empty map is its zero count alone; the format header is left to the caller.
  EXPECT_EQ(empty.buffer(), (Bytes{0, 0, 0, 0}));

  ConflictMap one;
  one["a.txt"] = {std::nullopt, testing::filled::oid(1), testing::filled::oid(2)};
  codec::ByteWriter w;
  encode_resolved(w, one);
  // Count 1, text length 5, the five letters, then 0 for no base: 14 bytes, and the two ids bring
  // it to 78.
  Bytes expected = {1, 0, 0, 0, 5, 0, 0, 0, 'a', '.', 't', 'x', 't', 0};
  append_id(expected, testing::filled::oid(1));
  append_id(expected, testing::filled::oid(2));
  EXPECT_EQ(w.buffer(), expected);
  EXPECT_EQ(expected.size(), 78u);

  one["a.txt"].base = testing::filled::oid(3);
  codec::ByteWriter with_base;
  encode_resolved(with_base, one);
  EXPECT_EQ(with_base.buffer().size(), 110u);
  // The base byte follows the count, the length and the five letters: 4 + 4 + 5 = 13.
  EXPECT_EQ(with_base.buffer()[13], 1);

  ConflictMap order;
  // The last key goes into the map with its backslash, so a slash in the output comes from the
  // encoding.
  for (const char* path : {"a-b", "a.txt", "a/b", "dir\\file"}) order[path] = {};
  codec::ByteWriter ordered;
  encode_resolved(ordered, order);
  codec::ByteCursor cursor(ordered.buffer());
  auto decoded = decode_conflict_map(cursor);
  ASSERT_TRUE(decoded);
  std::vector<std::string> paths;
  for (const auto& [path, record] : *decoded) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a/b", "a-b", "a.txt", "dir/file"}));
  // Searching the raw buffer shows that the writer itself converts the slash and orders the paths;
  // the decoded map alone could owe both to the reader.
  const std::string_view text = codec::as_text(ordered.buffer());
  EXPECT_NE(text.find("dir/file"), std::string_view::npos);
  EXPECT_LT(text.find("a/b"), text.find("a-b"));
  EXPECT_LT(text.find("a-b"), text.find("a.txt"));
}

TEST(ConflictRecords, OlderFilesHaveNoBaseByteButResolvedAlwaysDoes) {
  // One entry without a base byte: path, ours, theirs.
  Bytes v8 = {8, 0};
  append_u32(v8, 1);
  append_text(v8, "x\\y");
  append_id(v8, testing::filled::oid(1));
  append_id(v8, testing::filled::oid(2));
  auto conflicts = decode_conflicts(v8);
  ASSERT_TRUE(conflicts) << codec::codec_error_display(conflicts.error());
  ASSERT_EQ(conflicts->size(), 1u);
  EXPECT_EQ(conflicts->begin()->first, "x/y");
  EXPECT_EQ(conflicts->begin()->second,
            (ConflictRecord{std::nullopt, testing::filled::oid(1), testing::filled::oid(2)}));

  // The same bytes under version 9 read a base byte (0x01 from the first id) and then run short.
  Bytes v9 = v8;
  // With a base the entry needs 1 + 96 bytes after its path and only 64 are left. The tag and the
  // base use 33 of them, so the read of `ours` fails with 31 remaining.
  v9[0] = 9;
  auto short_read = decode_conflicts(v9);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().backend_message(), "bundle truncated");

  // A resolution map reads its base byte whatever the header says; a tag other than 1 is none.
  Bytes resolved = {3, 0};
  append_u32(resolved, 1);
  append_text(resolved, "p");
  append(resolved, {7});
  append_id(resolved, testing::filled::oid(8));
  append_id(resolved, testing::filled::oid(9));
  auto map = decode_resolution_map(resolved);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->at("p"),
            (ConflictRecord{std::nullopt, testing::filled::oid(8), testing::filled::oid(9)}));
}

TEST(ConflictRecords, LaterEntryForAPathWinsAndTrailingBytesAreIgnored) {
  Bytes bytes = {14, 0};
  append_u32(bytes, 2);
  // Both entries have the same path and differ only in the fill of their ids, so the ids tell
  // which one was kept.
  for (std::uint8_t fill : {1, 2}) {
    append_text(bytes, "same");
    append(bytes, {0});
    append_id(bytes, testing::filled::oid(fill));
    append_id(bytes, testing::filled::oid(fill));
  }
  // Decoding stops once the counted entries are read, so these two bytes are not looked at.
  append(bytes, {0xff, 0xff});
  auto map = decode_conflicts(bytes);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->at("same").ours, testing::filled::oid(2));
}

TEST(StaleDisk, RoundTripAndRefusals) {
  StaleDiskMap map;
  map["dir/file"] = {testing::filled::oid(1), testing::filled::oid(2)};
  map["dir"] = {testing::filled::oid(3), testing::filled::oid(4)};
  EXPECT_EQ(decode_stale_disk(encode_stale_disk(map)), map);

  Bytes v15 = encode_stale_disk(map);
  // The first header byte is the low byte of the version. 15 is one above the highest supported,
  // and the refusal comes before the count is read.
  v15[0] = 15;
  auto refused = decode_stale_disk(v15);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), codec::CodecError::unsupported_format(15, 14));

  Bytes bad_utf8 = {14, 0};
  append_u32(bad_utf8, 1);
  // 0xff occurs nowhere in valid UTF-8. The two ids after it complete the entry, which leaves the
  // path text as the only cause of the error.
  append_text(bad_utf8, "\xff");
  append_id(bad_utf8, testing::filled::oid(1));
  append_id(bad_utf8, testing::filled::oid(1));
  auto not_text = decode_stale_disk(bad_utf8);
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().backend_message(), "invalid utf-8 sequence of 1 bytes from index 0");
}

TEST(NeverMaterialized, RoundTripBackslashesAndShortCount) {
  const PathSet paths = {"b", "a/c", "a"};
  const Bytes bytes = encode_never_materialized(paths);
  EXPECT_EQ(decode_never_materialized(bytes), paths);

  // A count of zero is a valid file and gives an empty set, not an error.
  Bytes empty = {14, 0};
  append_u32(empty, 0);
  EXPECT_EQ(decode_never_materialized(empty), PathSet{});

  Bytes backslash = {14, 0};
  append_u32(backslash, 1);
  append_text(backslash, "dir\\file");
  EXPECT_EQ(decode_never_materialized(backslash), PathSet{"dir/file"});

  Bytes short_count = {14, 0};
  // The count promises two paths and one follows. The decoder returns the error and drops the path
  // it has already read.
  append_u32(short_count, 2);
  append_text(short_count, "only");
  auto refused = decode_never_materialized(short_count);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().backend_message(), "bundle truncated");
}

}  // namespace
}  // namespace varn::core
