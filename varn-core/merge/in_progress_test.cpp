/*
 * Tests the stopped-operation record on three levels: its byte form, its load from a store
 * position, and the rule for noting resolutions. A small byte builder writes records by hand, so
 * decoding is checked against a separate layout as well as the encoder, and records of older
 * versions or with odd bytes can be made. Most checks compare whole InProgressOp values, so a
 * field lost on the way fails the test. The load test uses a real file in a temporary directory;
 * the resolution test works in memory.
 */
#include "varn-core/merge/in_progress.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/testing/fixtures.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace varn::core {
namespace {

using codec::Bytes;

// The record's bytes built field by field, the way the file layout lists them.
struct InProgressBytes {
  Bytes bytes;
  // The version goes in the first header byte and zero in the second. The methods below only
  // append, so the order of the calls is the order of the fields.
  explicit InProgressBytes(std::uint8_t version = 14) { bytes = {version, 0}; }
  InProgressBytes& u8(std::uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  InProgressBytes& u32(std::uint32_t v) {
    // Low byte first on whichever machine runs the test: 7 becomes 07 00 00 00.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  InProgressBytes& text(std::string_view t) {
    u32(static_cast<std::uint32_t>(t.size()));
    bytes.insert(bytes.end(), t.begin(), t.end());
    return *this;
  }
  InProgressBytes& id(const codec::Oid& o) {
    bytes.insert(bytes.end(), o.begin(), o.end());
    return *this;
  }
  // One map entry: path, base byte (and base), second address, theirs.
  InProgressBytes& entry(std::string_view path, std::uint8_t base_byte,
                         std::optional<codec::Oid> base, const codec::Oid& second,
                         const codec::Oid& theirs) {
    // The base byte and the base are separate arguments so that a test can write a byte other than
    // 0 or 1, as the entry for y.txt with 2 and no base does.
    text(path).u8(base_byte);
    if (base) id(*base);
    return id(second).id(theirs);
  }
};

std::string in_progress_error_text(const codec::CodecResult<InProgressOp>& decoded) {
  if (decoded) return "decoded";
  return codec::codec_error_display(decoded.error());
}

TEST(InProgressCodec, RoundTripsEveryFieldAndWritesTheCurrentHeader) {
  ConflictMap at_stop;
  at_stop["src/a.txt"] = {testing::filled::oid(1), testing::filled::oid(2), testing::filled::oid(3)};
  at_stop["b.txt"] = {std::nullopt, testing::filled::oid(4), testing::filled::oid(5)};
  InProgressOp op = in_progress_with_target("cherry-pick", "HEAD~2", 7, testing::filled::oid(9), at_stop);
  op.resolutions["src/a.txt"] = {testing::filled::oid(1), testing::filled::oid(6), testing::filled::oid(3)};

  const Bytes bytes = encode_in_progress(op);
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes[0], 14);
  EXPECT_EQ(bytes[1], 0);
  // Comparing the result with a plain value also requires success, since an error is equal to no
  // value.
  EXPECT_EQ(decode_in_progress(bytes), op);

  const InProgressOp plain = in_progress_new("move", "", 0);
  EXPECT_EQ(decode_in_progress(encode_in_progress(plain)), plain);
  // Exactly the layout: header, two texts, the number, a zero target byte, two empty maps.
  InProgressBytes expected;
  // Worked out: 2 header bytes, 4 + 4 for the verb, 4 + 0 for the detail, 4 for the number, 1 for
  // the target and 4 for each map, 27 in all.
  expected.text("move").text("").u32(0).u8(0).u32(0).u32(0);
  EXPECT_EQ(encode_in_progress(plain), expected.bytes);

  EXPECT_EQ(in_progress_label(plain), "move");
  EXPECT_EQ(in_progress_label(op), "cherry-pick HEAD~2");
}

TEST(InProgressCodec, ReadsWhatOlderAndOddWritersLeft) {
  // The short form: nothing after the operation number.
  InProgressBytes short_form(3);
  short_form.text("squash").text("").u32(4);
  const auto short_read = decode_in_progress(short_form.bytes);
  ASSERT_TRUE(short_read);
  // In version 3 the end after the number is no truncation: the target reads as unset and both
  // maps as empty.
  EXPECT_EQ(*short_read, in_progress_new("squash", "", 4));

  // A version 8 header still carries the base byte in both maps; a base byte of 2 is no base;
  // a backslash becomes a slash; the later of two entries for one path wins; trailing bytes are
  // ignored; the header's second byte is not read.
  InProgressBytes odd(8);
  odd.bytes[1] = 0x7f;
  odd.text("revert").text("abc").u32(12).u8(1).id(testing::filled::oid(9));
  // The count is 3 but two paths come out: the backslash path turns into dir/x.txt, and the last
  // entry, with no base and sides 6 and 7, replaces the first.
  odd.u32(3)
      .entry("dir\\x.txt", 1, testing::filled::oid(1), testing::filled::oid(2), testing::filled::oid(3))
      .entry("y.txt", 2, std::nullopt, testing::filled::oid(4), testing::filled::oid(5))
      .entry("dir/x.txt", 0, std::nullopt, testing::filled::oid(6), testing::filled::oid(7));
  // The resolution has a base though the conflict at y.txt has none; decoding does not hold the
  // two maps against each other.
  odd.u32(1).entry("y.txt", 1, testing::filled::oid(8), testing::filled::oid(10), testing::filled::oid(5));
  odd.u8(0xee).u8(0xff);
  const auto odd_read = decode_in_progress(odd.bytes);
  ASSERT_TRUE(odd_read) << in_progress_error_text(odd_read);
  InProgressOp expected = in_progress_with_target("revert", "abc", 12, testing::filled::oid(9), {});
  expected.conflicts_at_stop["dir/x.txt"] = {std::nullopt, testing::filled::oid(6), testing::filled::oid(7)};
  expected.conflicts_at_stop["y.txt"] = {std::nullopt, testing::filled::oid(4), testing::filled::oid(5)};
  expected.resolutions["y.txt"] = {testing::filled::oid(8), testing::filled::oid(10), testing::filled::oid(5)};
  EXPECT_EQ(*odd_read, expected);
}

TEST(InProgressCodec, RefusesWhatItCannotRead) {
  InProgressBytes whole;
  whole.text("cherry-pick").text("x").u32(2).u8(1).id(testing::filled::oid(9));
  whole.u32(1).entry("a.txt", 1, testing::filled::oid(1), testing::filled::oid(2), testing::filled::oid(3));
  whole.u32(0);
  ASSERT_TRUE(decode_in_progress(whole.bytes));

  const std::string truncated =
      codec::codec_error_display(codec::CodecError::backend("bundle truncated"));
  // Cuts inside each item: the header, the verb's length and text, the detail, the number, the
  // target's id, the first map's entry and the second map's count.
  for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{10},
                                std::size_t{19}, std::size_t{23}, std::size_t{30}, std::size_t{60},
                                std::size_t{80}, whole.bytes.size() - 2}) {
    // With the 11-letter verb the number starts at byte 22 and the target byte is at 26, so cut 23
    // leaves one byte of the number and cut 30 three bytes of the id.
    const Bytes head(whole.bytes.begin(), whole.bytes.begin() + static_cast<long>(cut));
    EXPECT_EQ(in_progress_error_text(decode_in_progress(head)), truncated) << "cut at " << cut;
  }

  InProgressBytes tag_two;
  // Both map counts follow, so the record is complete and only the tag can be the reason for the
  // refusal.
  tag_two.text("merge").text("h").u32(1).u8(2).u32(0).u32(0);
  const auto tag_read = decode_in_progress(tag_two.bytes);
  ASSERT_FALSE(tag_read);
  EXPECT_EQ(tag_read.error().kind(), codec::CodecErrorKind::Backend);
  EXPECT_EQ(tag_read.error().backend_message(), "in-progress target tag 2");

  InProgressBytes not_utf8;
  not_utf8.text("apply").text("\xff\xfe").u32(1);
  const auto utf8_read = decode_in_progress(not_utf8.bytes);
  ASSERT_FALSE(utf8_read);
  EXPECT_EQ(utf8_read.error().kind(), codec::CodecErrorKind::Backend);
  // These bytes also end right after the number, in a version that goes on from there; the message
  // shows that the text was refused before the end was missed.
  EXPECT_NE(utf8_read.error().backend_message(), "bundle truncated");

  // 15 is one past the version the encoder writes. The error kind, not a message, tells an unknown
  // version from damaged bytes.
  for (const std::uint8_t version : {std::uint8_t{0}, std::uint8_t{15}}) {
    InProgressBytes future(version);
    future.text("apply").text("").u32(1);
    const auto read = decode_in_progress(future.bytes);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), codec::CodecErrorKind::UnsupportedFormat);
  }
}

TEST(InProgressCodec, LoadsThePositionsRecord) {
  testing::TempDir dir;
  const StoreLayout layout = StoreLayout::primary(dir.path());
  const auto missing = load_in_progress_op(layout);
  ASSERT_TRUE(missing);
  // A missing file is success holding no record, which keeps "nothing stopped" apart from "cannot
  // be read".
  EXPECT_EQ(*missing, std::nullopt);
  const InProgressOp op = in_progress_new("apply", "bundle.vb", 3);
  testing::write_bytes(in_progress_path(layout), codec::as_text(encode_in_progress(op)));
  const auto loaded = load_in_progress_op(layout);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, std::optional(op));
  // A version 14 header and one byte of the verb's four-byte length. The explicit 3 is needed
  // because the text holds a zero byte, at which a plain C string would end.
  testing::write_bytes(in_progress_path(layout), std::string("\x0e\x00\x05", 3));
  const auto damaged = load_in_progress_op(layout);
  ASSERT_FALSE(damaged);
  // A damaged record names its file.
  EXPECT_EQ(damaged.error().backend_message(),
            in_progress_path(layout).string() + ": bundle truncated");
}

TEST(InProgressResolutions, RememberedOnlyWhileTheConflictIsTheStopsOwn) {
  ConflictMap at_stop;
  at_stop["a.txt"] = {testing::filled::oid(1), testing::filled::oid(2), testing::filled::oid(3)};
  at_stop["b.txt"] = {std::nullopt, testing::filled::oid(4), testing::filled::oid(5)};
  // Each refused case differs from the recorded stop in one respect: the path, the base or one of
  // the sides.
  const struct {
    const char* name;
    const char* path;
    ConflictRecord conflict;
    bool noted;
  } cases[] = {
      {"same sides with a base", "a.txt", {testing::filled::oid(1), testing::filled::oid(2), testing::filled::oid(3)}, true},
      {"same sides without a base", "b.txt", {std::nullopt, testing::filled::oid(4), testing::filled::oid(5)}, true},
      {"path the stop did not record", "c.txt", {testing::filled::oid(1), testing::filled::oid(2), testing::filled::oid(3)}, false},
      {"base gone", "a.txt", {std::nullopt, testing::filled::oid(2), testing::filled::oid(3)}, false},
      {"base appeared", "b.txt", {testing::filled::oid(9), testing::filled::oid(4), testing::filled::oid(5)}, false},
      {"other base", "a.txt", {testing::filled::oid(9), testing::filled::oid(2), testing::filled::oid(3)}, false},
      {"ours changed", "a.txt", {testing::filled::oid(1), testing::filled::oid(9), testing::filled::oid(3)}, false},
      {"theirs changed", "b.txt", {std::nullopt, testing::filled::oid(4), testing::filled::oid(9)}, false},
  };
  for (const auto& c : cases) {
    InProgressOp op = in_progress_with_target("revert", "x", 1, testing::filled::oid(7), at_stop);
    // An earlier resolution of another path: it has to survive a noted case, giving two entries,
    // and a refused one unchanged.
    op.resolutions["z.txt"] = {std::nullopt, testing::filled::oid(8), testing::filled::oid(8)};
    const InProgressOp before = op;
    EXPECT_EQ(note_resolution_at_stop(op, c.path, c.conflict, testing::filled::oid(0xaa)), c.noted) << c.name;
    if (!c.noted) {
      EXPECT_EQ(op, before) << c.name;
      continue;
    }
    EXPECT_EQ(op.conflicts_at_stop, at_stop) << c.name;
    EXPECT_EQ(op.resolutions.size(), 2u) << c.name;
    EXPECT_EQ(op.resolutions.at(c.path),
              (ConflictRecord{c.conflict.base, testing::filled::oid(0xaa), c.conflict.theirs}))
        << c.name;
  }

  // A second resolution of the same path replaces the first.
  InProgressOp op = in_progress_with_target("revert", "x", 1, testing::filled::oid(7), at_stop);
  ASSERT_TRUE(note_resolution_at_stop(op, "a.txt", at_stop.at("a.txt"), testing::filled::oid(0xaa)));
  // The conflict handed in is still the stop's, not the first resolution, so the second call
  // matches as well.
  ASSERT_TRUE(note_resolution_at_stop(op, "a.txt", at_stop.at("a.txt"), testing::filled::oid(0xbb)));
  EXPECT_EQ(op.resolutions.size(), 1u);
  EXPECT_EQ(op.resolutions.at("a.txt").ours, testing::filled::oid(0xbb));
}

}  // namespace
}  // namespace varn::core
