/*
 * Tests the codecs, recording rules and file routines of the grant trail, deposits, purges and
 * grant cursors. Codec tests build byte strings by hand with the `append_` helpers, so older
 * formats, duplicate entries and cut-off input can be fed to decoders whose encoders would not
 * write them. File tests each work in their own `TempDir`, and their steps build on one another: a
 * later check relies on what an earlier save or overwrite left on disk.
 */
#include "varn-core/store/grant_files.hpp"

#include <gtest/gtest.h>

#include "varn-core/store/grant_cursors.hpp"
#include "varn-core/testing/fixtures.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace varn::core {
namespace {

namespace fs = std::filesystem;
using codec::Bytes;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

namespace filled = testing::filled;

// A key filled with one repeated byte, so two keys are equal just when their fill numbers are.
codec::PublicKey pk(std::uint8_t fill) {
  codec::PublicKey k;
  k.bytes.fill(fill);
  return k;
}

// Lowest byte first, as the store's integers are laid out: 14 becomes 14, 0, 0, 0.
void append_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void append_u64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// A four-byte length, then the characters with no terminator: "bob" takes 4 + 3 = 7 bytes.
void append_text(Bytes& out, std::string_view text) {
  append_u32(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}
template <class Fixed>
void append_fixed(Bytes& out, const Fixed& v) {
  out.insert(out.end(), v.begin(), v.end());
}

// The first key is pk(1) in each row built here, so rows differ by grantee name, grantor and times
// alone.
GrantAuditRow row(std::string grantee, std::uint64_t at, std::optional<std::uint64_t> expires,
                  std::uint8_t grantor) {
  return {std::move(grantee), pk(1), pk(grantor), at, expires};
}

TEST(GrantAudit, EmptyTrailIsSixBytesAndRowsRoundTrip) {
  // Two header bytes for version 14, then a four-byte count of zero.
  EXPECT_EQ(encode_custody_manifest({}), (Bytes{14, 0, 0, 0, 0, 0}));
  GrantAuditTrail trail;
  manifest_record_grant(trail, filled::oid(2), row("bob", 10, 20, 3));
  manifest_record_grant(trail, filled::oid(1), row("carol", 11, std::nullopt, 0));
  manifest_record_grant(trail, filled::oid(1), row("alice", 12, std::nullopt, 4));
  const Bytes bytes = encode_custody_manifest(trail);
  EXPECT_EQ(decode_custody_manifest(bytes), trail);
  // "carol" was recorded before "alice", so the rows of an address do not come back in recording
  // order.
  EXPECT_EQ(grants_for_address(trail, filled::oid(1)).front().grantee, "alice");
  EXPECT_TRUE(grants_for_address(trail, filled::oid(9)).empty());
  // A fatal assertion, because the next line dereferences the pointer.
  ASSERT_NE(grant_record_get(trail, filled::oid(2), "bob"), nullptr);
  EXPECT_EQ(grant_record_get(trail, filled::oid(2), "bob")->expires_at, 20u);
  // "alice" holds a grant on oid(1), not on oid(2): the lookup must match address and name
  // together.
  EXPECT_EQ(grant_record_get(trail, filled::oid(2), "alice"), nullptr);
}

TEST(GrantAudit, OlderFormatsAndTheExpiryFlag) {
  // Version 7: no expiry flag; written back as version 14 with a 0 flag.
  Bytes v7 = {7, 0};
  append_u32(v7, 1);
  append_fixed(v7, filled::oid(1));
  append_text(v7, "bob");
  append_fixed(v7, pk(2));
  append_fixed(v7, pk(3));
  append_u64(v7, 99);
  auto old = decode_custody_manifest(v7);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->at(filled::oid(1)).at("bob"),
            (GrantAuditRow{"bob", pk(2), pk(3), 99, std::nullopt}));
  // With a single row, its expiry flag is the last byte of the file, so a new version number and
  // one appended 0 are the whole difference between the two formats.
  Bytes v14 = v7;
  v14[0] = 14;
  v14.push_back(0);
  EXPECT_EQ(encode_custody_manifest(*old), v14);

  // A flag byte of 2 counts as present.
  Bytes flag2 = v7;
  // Version 8 already has the flag; a nonzero one is followed by the eight-byte expiry.
  flag2[0] = 8;
  flag2.push_back(2);
  append_u64(flag2, 1234);
  EXPECT_EQ(decode_custody_manifest(flag2)->at(filled::oid(1)).at("bob").expires_at, 1234u);

  // 15 is one above the version the encoder writes; the error carries the version found and the
  // highest supported.
  for (std::uint8_t version : {0, 15}) {
    Bytes bad = v14;
    bad[0] = version;
    auto refused = decode_custody_manifest(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), codec::CodecError::unsupported_format(version, 14));
  }
  // Cuts off just the expiry flag, so the fields before it are complete and the read fails at the
  // very end of the row.
  Bytes truncated(v14.begin(), v14.end() - 1);
  EXPECT_EQ(decode_custody_manifest(truncated).error().backend_message(), "bundle truncated");
}

// Expiry is judged at the incoming grant's own time. Against a grant made at 20, one expiring at
// 30 is still live, while one expiring at 20 has already expired.
TEST(GrantAudit, RecordingRuleKeepsLiveGrantsAndRelayGrants) {
  struct Case {
    GrantAuditRow existing;
    GrantAuditRow incoming;
    bool replaced;
  } cases[] = {
      // An unexpiring grant is never overwritten.
      {row("b", 10, std::nullopt, 5), row("b", 20, std::nullopt, 5), false},
      // A still-live grant is not either.
      {row("b", 10, 30, 5), row("b", 20, std::nullopt, 5), false},
      // An expired grant gives way to a later live one.
      {row("b", 10, 20, 5), row("b", 20, std::nullopt, 5), true},
      // ... but not to one already expired at its own time.
      {row("b", 10, 20, 5), row("b", 30, 30, 5), false},
      // ... nor to an older one.
      {row("b", 10, 10, 5), row("b", 10, std::nullopt, 5), false},
      // A file grant never displaces an expired relay grant; a relay grant displaces a file one.
      {row("b", 10, 20, 5), row("b", 30, std::nullopt, 0), false},
      {row("b", 10, 20, 0), row("b", 30, std::nullopt, 5), true},
      // A relay grant takes a live file grant's place, made at the same time or before it, as
      // it alone records the grantee's key; one already expired at its own time does not.
      {row("b", 10, std::nullopt, 0), row("b", 10, std::nullopt, 5), true},
      {row("b", 10, std::nullopt, 0), row("b", 9, 40, 5), true},
      {row("b", 10, std::nullopt, 0), row("b", 20, 20, 5), false},
  };
  // Each case starts from an empty trail, so the first call stores `existing` unopposed and the
  // second alone puts the rule to work.
  for (const Case& c : cases) {
    GrantAuditTrail trail;
    manifest_record_grant(trail, filled::oid(1), c.existing);
    manifest_record_grant(trail, filled::oid(1), c.incoming);
    EXPECT_EQ(*grant_record_get(trail, filled::oid(1), "b"), c.replaced ? c.incoming : c.existing)
        << c.incoming.granted_at;
  }
}

TEST(Deposits, SpellingsOfOneRemoteMergeAndLookupsCanonicalise) {
  EXPECT_EQ(encode_deposits({}), (Bytes{14, 0, 0, 0, 0, 0}));
  // Written by hand because a `DepositSet` holding canonical URLs could not produce two spellings
  // of one relay. Both entries become the same triple once decoded, so a count of 2 yields a set
  // of one.
  Bytes bytes = {14, 0};
  append_u32(bytes, 2);
  for (std::string_view url : {"HTTPS://Relay.Example/", "https://relay.example"}) {
    append_text(bytes, url);
    append_fixed(bytes, filled::oid(1));
    append_fixed(bytes, pk(2));
  }
  auto deposits = decode_deposits(bytes);
  ASSERT_TRUE(deposits);
  EXPECT_EQ(*deposits, (DepositSet{{"https://relay.example", filled::oid(1), pk(2)}}));
  // Neither the host's letter case nor the number of trailing slashes matters to the lookup,
  // though the key must match.
  EXPECT_TRUE(has_deposit(*deposits, "https://RELAY.example///", filled::oid(1), pk(2)));
  EXPECT_FALSE(has_deposit(*deposits, "https://relay.example", filled::oid(1), pk(3)));
  EXPECT_EQ(decode_deposits(encode_deposits(*deposits)), deposits);
}

TEST(GrantFiles, LoadersAndSavers) {
  TempDir dir;
  const StoreLayout layout = StoreLayout::primary(dir.path());
  EXPECT_EQ(load_manifest(layout), GrantAuditTrail{});
  EXPECT_EQ(load_deposits(layout), DepositSet{});

  GrantAuditTrail trail;
  manifest_record_grant(trail, filled::oid(1), row("bob", 1, std::nullopt, 2));
  ASSERT_TRUE(save_manifest(layout, trail));
  EXPECT_EQ(load_manifest(layout), trail);
  const DepositSet deposits = {{"https://r", filled::oid(1), pk(1)}};
  ASSERT_TRUE(save_deposits(layout, deposits));
  EXPECT_EQ(load_deposits(layout), deposits);

  write_bytes(dir / "manifest", "");
  EXPECT_EQ(load_manifest(layout).error().backend_message(), "bundle truncated");
  // The saved file has to go before a directory can take its name. Reading a directory fails with
  // something other than "no such file", which reaches the Backend branch without depending on
  // file permissions.
  fs::remove(dir / "deposits");
  fs::create_directories(dir / "deposits");
  auto unreadable = load_deposits(layout);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), codec::CodecErrorKind::Backend);
  EXPECT_NE(unreadable.error().backend_message(), "");
}

TEST(GrantFiles, PurgesFile) {
  TempDir dir;
  const StoreLayout layout = StoreLayout::primary(dir.path());
  EXPECT_EQ(load_purges(layout), std::vector<codec::PurgeRecord>{});

  codec::BurnRecord burn;
  burn.target = filled::oid(1);
  burn.path = "a/b";
  burn.tier = codec::BurnTier::BestEffort;
  codec::MaroonRecord maroon;
  maroon.target = filled::oid(2);
  maroon.cut_off = pk(3);
  maroon.signer = pk(4);
  maroon.at = 5;
  const std::vector<codec::PurgeRecord> purges = {burn, maroon};
  ASSERT_TRUE(save_purges(layout, purges));
  const std::string bytes = read_bytes(dir / "purges");
  // Header 2, count 4, a burn record of 142 bytes plus the 3 of its path "a/b", and a maroon
  // record of 169: 320 bytes in total.
  EXPECT_EQ(bytes.size(), 2u + 4 + (142 + 3) + 169);
  EXPECT_EQ(load_purges(layout), purges);

  // Lists written before format 10 hold an older entry form, read and discarded.
  Bytes v9 = {9, 0};
  // One entry of an address and a text. `load_purges` passes on version 9 from the header, which
  // is what selects the older form.
  append_u32(v9, 1);
  append_fixed(v9, filled::oid(7));
  append_text(v9, "old");
  write_bytes(dir / "purges", std::string(v9.begin(), v9.end()));
  EXPECT_EQ(load_purges(layout), std::vector<codec::PurgeRecord>{});

  write_bytes(dir / "purges", "");
  auto empty = load_purges(layout);
  ASSERT_FALSE(empty);
  EXPECT_EQ(codec::codec_error_display(empty.error()), "backend error: bundle truncated");
  // The explicit length of 7 keeps the zero bytes, at which a plain C string would end. The bytes
  // are version 14, a count of 1 and the tag 7.
  write_bytes(dir / "purges", std::string("\x0e\0\x01\0\0\0\x07", 7));
  EXPECT_EQ(load_purges(layout).error().backend_message(), "unknown purge event tag 7");
}

TEST(GrantCursors, CodecRefusalsAndLaterEntriesWin) {
  GrantCursors cursors;
  cursors[{"https://r", pk(1)}] = {1, 2};
  // An empty cursor is still an entry and must survive the round trip.
  cursors[{"https://r", pk(2)}] = {};
  const Bytes bytes = encode_grant_cursors(cursors);
  EXPECT_EQ(decode_grant_cursors(bytes), cursors);

  // Two entries with the same URL and key, holding cursors 1 and 2; the map keeps the second.
  Bytes twice = {14, 0};
  append_u32(twice, 2);
  for (std::uint8_t c : {1, 2}) {
    append_text(twice, "HTTPS://R");  // kept as stored: the decoder does not canonicalise
    append_fixed(twice, pk(1));
    append_u32(twice, 1);
    twice.push_back(c);
  }
  auto decoded = decode_grant_cursors(twice);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (GrantCursors{{{"HTTPS://R", pk(1)}, {2}}}));

  // Keeps exactly one entry: header 2, count 4, URL length 4, URL 9, key 32, and 5 for the
  // cursor's length and its one byte, 56 in total. The count still promises two, so decoding runs
  // out of bytes at the second.
  Bytes short_count(twice.begin(), twice.begin() + 2 + 4 + 4 + 9 + 32 + 5);
  short_count[2] = 2;
  EXPECT_EQ(decode_grant_cursors(short_count).error().backend_message(), "bundle truncated");
}

TEST(GrantCursors, SavingUnderTheLockAndLookingUp) {
  TempDir dir;
  const StoreLayout layout = StoreLayout::primary(dir.path());
  EXPECT_EQ(load_grant_cursors(layout), GrantCursors{});
  EXPECT_EQ(lookup_grant_cursor(layout, "https://r", pk(1)), std::nullopt);

  // The first two saves spell one relay differently under the same key, so the second overwrites
  // the first; the third differs by key and adds an entry. Three saves leave two entries.
  ASSERT_TRUE(save_grant_cursors(layout, "HTTPS://Relay.Example/", pk(1), Bytes{1}));
  ASSERT_TRUE(save_grant_cursors(layout, "https://relay.example", pk(1), Bytes{2}));
  ASSERT_TRUE(save_grant_cursors(layout, "https://relay.example", pk(2), Bytes{3}));
  // The lock file must be gone once the saves have returned.
  EXPECT_FALSE(fs::exists(dir / "store.lock"));
  EXPECT_EQ(load_grant_cursors(layout), (GrantCursors{{{"https://relay.example", pk(1)}, {2}},
                                                      {{"https://relay.example", pk(2)}, {3}}}));
  EXPECT_EQ(lookup_grant_cursor(layout, "https://RELAY.EXAMPLE/", pk(1)), Bytes{2});

  // A damaged file reads as no cursor and is replaced by one holding only the new cursor.
  Bytes v15 = encode_grant_cursors(*load_grant_cursors(layout));
  // The version's low byte is the first of the file, so this turns a well-formed map into one the
  // decoder refuses.
  v15[0] = 15;
  write_bytes(dir / "grant-cursors", std::string(v15.begin(), v15.end()));
  EXPECT_EQ(lookup_grant_cursor(layout, "https://relay.example", pk(1)), std::nullopt);
  // This save succeeds despite the damage, and the cursors of pk(1) and pk(2) are lost with the
  // old file.
  ASSERT_TRUE(save_grant_cursors(layout, "https://other", pk(3), Bytes{4}));
  EXPECT_EQ(load_grant_cursors(layout), (GrantCursors{{{"https://other", pk(3)}, {4}}}));
}

}  // namespace
}  // namespace varn::core
