/*
 * Exercises both holding trees against a temporary store directory. Entries go in through the
 * public functions, while stray files, short files and links are planted directly, so the tests
 * see what loading passes over and what dropping leaves alone. Several tests also look at the raw
 * bytes or directories, which fixes the on-disk layout and not just the round trip.
 */
#include "varn-core/store/quarantine_files.hpp"

#include <gtest/gtest.h>

#include "varn-core/testing/temp_dir.hpp"

namespace varn::core {
namespace {

namespace fs = std::filesystem;
using codec::Bytes;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

const std::string kSender(64, 'a');
const std::string kOtherSender(64, 'b');
std::string name(char c) {
  return std::string(64, c);
}

// A fresh store for each test. `dir` must stay declared before `layout`, because members are
// initialised in declaration order and the layout is built from the directory's path.
struct QuarantineStore {
  TempDir dir;
  StoreLayout layout = StoreLayout::primary(dir.path());
};

TEST(QuarantineNames, ExactlySixtyFourHexDigitsLowerCased) {
  const std::string upper = "ABCDEF" + std::string(58, '0');
  EXPECT_EQ(quarantine_key_name(upper), "abcdef" + std::string(58, '0'));
  EXPECT_EQ(quarantine_key_name(kSender), kSender);
  // Covers the empty string, one digit too few and one too many, and strings of the right length
  // with a single wrong character: a letter past 'f', a slash, a dot and a zero byte.
  for (const std::string& bad :
       {std::string(), std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'g'),
        "../" + std::string(61, 'a'), std::string(63, 'a') + "/", std::string(63, 'a') + '\0'}) {
    EXPECT_EQ(quarantine_key_name(bad), std::nullopt) << bad;
  }
}

TEST(QuarantineNames, BadNamesTouchNothing) {
  QuarantineStore s;
  write_bytes(s.dir / "victim", "keep");
  // The first two pairs would resolve to the victim file if they were joined to the tree
  // unchecked: quarantine/../victim, and quarantine/SENDER/../../victim. The third pairs a bad
  // sender with a good name.
  for (const auto& [sender, file] : std::vector<std::pair<std::string, std::string>>{
           {"..", "victim"}, {kSender, "../../victim"}, {"x", name('1')}}) {
    auto refused = quarantine_grant(s.layout, sender, file, 1, Bytes{1});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), codec::CodecErrorKind::Backend);
    EXPECT_TRUE(load_quarantine(s.layout, sender).empty());
    drop_quarantined_grant(s.layout, sender, file);
    drop_held_purge(s.layout, sender, file);
  }
  EXPECT_EQ(read_bytes(s.dir / "victim"), "keep");
  // Refusal comes before any directory is made, so not even the tree's root exists.
  EXPECT_FALSE(fs::exists(s.dir / "quarantine"));
}

TEST(Quarantine, HeldGrantsRoundTripInNameOrder) {
  QuarantineStore s;
  ASSERT_TRUE(quarantine_grant(s.layout, kSender, name('2'), 0x0102, Bytes{9, 9}));
  // An upper-case spelling files under the lower-case name.
  ASSERT_TRUE(quarantine_grant(s.layout, kSender, std::string(64, 'C'), 7, Bytes{}));
  // Time 0x0102 is stored low byte first and padded to 8 bytes, then come the two grant bytes: 10
  // in total.
  const std::string on_disk = read_bytes(s.dir / "quarantine" / kSender / name('2'));
  EXPECT_EQ(on_disk, std::string("\x02\x01\0\0\0\0\0\0\x09\x09", 10));

  write_bytes(s.dir / "quarantine" / kSender / name('1'), std::string(7, 'x'));  // too short
  // Exactly the length of the time prefix, so this is a valid entry with time 0 and an empty
  // grant.
  write_bytes(s.dir / "quarantine" / kSender / name('3'), std::string(8, '\0'));
  // Long enough to be an entry, so only its name keeps it out.
  write_bytes(s.dir / "quarantine" / kSender / "not-a-key", std::string(9, '\0'));

  // The sender is looked up in upper case and still matches the lower-case directory. The entries
  // come back in the order 2, 3, c, whatever order they were written in.
  const auto held = load_quarantine(s.layout, std::string(64, 'A'));
  ASSERT_EQ(held.size(), 3u);
  EXPECT_EQ(held[0], (HeldGrant{kSender, name('2'), 0x0102, {9, 9}}));
  EXPECT_EQ(held[1], (HeldGrant{kSender, name('3'), 0, {}}));
  EXPECT_EQ(held[2], (HeldGrant{kSender, name('c'), 7, {}}));

  // A new grant for the same pair replaces the held one.
  ASSERT_TRUE(quarantine_grant(s.layout, kSender, name('3'), 5, Bytes{1}));
  EXPECT_EQ(load_quarantine(s.layout, kSender)[1], (HeldGrant{kSender, name('3'), 5, {1}}));
}

TEST(Quarantine, AllSendersSkipStrayEntries) {
  QuarantineStore s;
  // The later sender is stored first, so the ascending order expected below cannot come from the
  // order of writing.
  ASSERT_TRUE(quarantine_grant(s.layout, kOtherSender, name('1'), 1, Bytes{}));
  ASSERT_TRUE(quarantine_grant(s.layout, kSender, name('1'), 2, Bytes{}));
  // The name is a valid key, so what rules this entry out is that it is not a directory. The next
  // one is the reverse: a real directory holding a well-named file, under a name that is no key.
  write_bytes(s.dir / "quarantine" / name('d'), "a plain file lying in quarantine/");
  write_bytes(s.dir / "quarantine" / "bad\xff" / name('1'), std::string(8, '\0'));
  const auto all = load_all_quarantine(s.layout);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].sender, kSender);
  EXPECT_EQ(all[1].sender, kOtherSender);
  QuarantineStore empty;
  EXPECT_TRUE(load_all_quarantine(empty.layout).empty());
}

TEST(Quarantine, DroppingTheLastGrantRemovesTheSenderDirectory) {
  QuarantineStore s;
  ASSERT_TRUE(quarantine_grant(s.layout, kSender, name('1'), 1, Bytes{}));
  ASSERT_TRUE(quarantine_grant(s.layout, kSender, name('2'), 1, Bytes{}));
  drop_quarantined_grant(s.layout, kSender, name('1'));
  EXPECT_TRUE(fs::is_directory(s.dir / "quarantine" / kSender));
  drop_quarantined_grant(s.layout, kSender, name('1'));  // already gone: nothing happens
  // Dropping accepts upper-case names as well. This was the last grant, so the sender's directory
  // goes with it, while the tree's root stays.
  drop_quarantined_grant(s.layout, std::string(64, 'A'), std::string(64, '2'));
  EXPECT_FALSE(fs::exists(s.dir / "quarantine" / kSender));
  EXPECT_TRUE(fs::is_directory(s.dir / "quarantine"));
}

TEST(QuarantinePurges, HeldRequestsKeepTheirTimePrefix) {
  QuarantineStore s;
  codec::BurnRecord burn;
  burn.burner.bytes.fill(0xab);
  burn.target.bytes.fill(0x01);
  burn.path = "secret.txt";
  burn.at = 77;
  ASSERT_TRUE(hold_purge_request(s.layout, burn, 3));
  const std::string burner = codec::hex_encode(burn.burner);
  const std::string target = codec::hex_encode(burn.target);
  const auto held = load_quarantine_purges(s.layout);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].burner, burner);
  EXPECT_EQ(held[0].name, target);
  // With the 10-byte path this comes to 160 bytes, the first 8 of them the received time.
  ASSERT_EQ(held[0].bytes.size(), 8u + 142 + burn.path.size());
  // The prefix holds the received time 3 and not the record's own time, 77.
  EXPECT_EQ(Bytes(held[0].bytes.begin(), held[0].bytes.begin() + 8),
            (Bytes{3, 0, 0, 0, 0, 0, 0, 0}));
  codec::ByteCursor cursor(codec::ByteView(held[0].bytes).subspan(8));
  EXPECT_EQ(codec::read_purge_record(cursor), codec::PurgeRecord(burn));

  // A second request for the same pair replaces the first.
  burn.at = 78;
  ASSERT_TRUE(hold_purge_request(s.layout, burn, 4));
  ASSERT_EQ(load_quarantine_purges(s.layout).size(), 1u);
  // The first byte is the low byte of the received time, so 4 shows that the second request's file
  // is the one on disk.
  EXPECT_EQ(load_quarantine_purges(s.layout)[0].bytes[0], 4);

  drop_held_purge(s.layout, burner, target);
  EXPECT_TRUE(load_quarantine_purges(s.layout).empty());
  EXPECT_FALSE(fs::exists(s.dir / "quarantine-purges" / burner));
}

// Links planted in the holding tree are neither read nor followed by a removal: what they point
// to outside the store stays as it is.
TEST(QuarantinePurges, LinksInTheTreeAreNotHeldEntries) {
  QuarantineStore s;
  TempDir outside;
  const std::string burner(64, 'a'), target(64, 'b'), other(64, 'c');
  write_bytes(outside.path() / burner / target, std::string(200, 'x'));
  write_bytes(outside.path() / "victim", std::string(200, 'y'));
  fs::create_directories(s.dir / "quarantine-purges");
  // The two links test separate checks: here the burner's directory is itself a link, while below
  // a real directory holds a linked file. Both use valid key names, so the name filter does not
  // hide them.
  fs::create_directory_symlink(outside.path() / burner, s.dir / "quarantine-purges" / burner);
  fs::create_directories(s.dir / "quarantine-purges" / other);
  fs::create_symlink(outside.path() / "victim", s.dir / "quarantine-purges" / other / target);

  EXPECT_TRUE(load_quarantine_purges(s.layout).empty());
  drop_held_purge(s.layout, burner, target);
  // The directory is real here, so the removal goes ahead, but it deletes the link and leaves the
  // file it points to.
  drop_held_purge(s.layout, other, target);
  EXPECT_EQ(read_bytes(outside.path() / burner / target), std::string(200, 'x'));
  EXPECT_EQ(read_bytes(outside.path() / "victim"), std::string(200, 'y'));
}

}  // namespace
}  // namespace varn::core
