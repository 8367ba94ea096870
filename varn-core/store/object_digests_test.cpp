/*
 * Exercises the digest record through real files in a temporary position: round trips, forgetting,
 * damaged or irregular files, and the record bound. Addresses and digests are hashes of small
 * seeds, so they are repeatable yet spread out. One instance reads its file at most once, so the
 * tests open a new ObjectDigests on the same layout to see what a save left behind.
 */
#include "varn-core/store/object_digests.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

#include "varn-codec/crypto.hpp"
#include "varn-core/testing/lane_position.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace varn::core {
namespace {

namespace fs = std::filesystem;
using codec::Oid;
using testing::LanePosition;
using testing::read_bytes;
using testing::write_bytes;

// The salt keeps the hashes of one seed apart, so the address (salt 1) and the digest (salt 2) of
// a record differ.
Oid digests_test_oid(std::uint32_t seed, std::uint8_t salt) {
  const std::uint8_t bytes[5] = {
      static_cast<std::uint8_t>(seed), static_cast<std::uint8_t>(seed >> 8),
      static_cast<std::uint8_t>(seed >> 16), static_cast<std::uint8_t>(seed >> 24), salt};
  return codec::crypto::blake3(bytes);
}

// Records in the order learned: random addresses, and two sharing their first two bytes.
std::vector<ObjectDigest> digests_test_records(std::size_t count) {
  std::vector<ObjectDigest> records;
  for (std::uint32_t i = 0; i < count; ++i) {
    records.push_back({digests_test_oid(i, 1), digests_test_oid(i, 2)});
  }
  // The twin differs from the first record in its last byte only, so both land in the same bucket
  // and just the full comparison tells them apart. It also makes the result one longer than count.
  Oid twin = records.front().address;
  twin[31] ^= 0xff;
  records.push_back({twin, digests_test_oid(0, 3)});
  return records;
}

TEST(ObjectDigests, LearnedRecordsSurviveASaveAndEveryOneIsFound) {
  LanePosition pos;
  // 301 records with the twin, enough for 8 index bits and 256 buckets.
  const std::vector<ObjectDigest> records = digests_test_records(300);
  {
    const ObjectDigests digests = object_digests_at(pos.layout);
    EXPECT_FALSE(digests.learned_new());
    for (const ObjectDigest& r : records) digests.learn(r.address, r.digest);
    EXPECT_TRUE(digests.learned_new());
    EXPECT_EQ(digests.find(records[7].address), records[7].digest);
    save_object_digests(digests);
  }
  const std::string file = read_bytes(pos.at("object-digests"));
  // 22 header bytes, 301 records of 64 and a 32-byte checksum: 19318 bytes.
  ASSERT_EQ(file.size(), kObjectDigestsHeader.size() + records.size() * 64 + 32);
  EXPECT_TRUE(file.starts_with("varn-object-digests 1\n"));

  const ObjectDigests reread = object_digests_at(pos.layout);
  // Nothing has been learned in this instance, so each hit comes from the loaded records and their
  // buckets.
  for (const ObjectDigest& r : records) EXPECT_EQ(reread.find(r.address), r.digest);
  EXPECT_EQ(reread.find(digests_test_oid(9999, 1)), std::nullopt);
  EXPECT_FALSE(reread.learned_new());

  // Nothing new learned, nothing written: what the file already holds changes nothing either.
  write_bytes(pos.at("object-digests"), "sentinel");
  // reread took in the real file before the sentinel replaced it, so learn() finds the same digest
  // among the loaded records and drops it.
  reread.learn(records[3].address, records[3].digest);
  save_object_digests(reread);
  EXPECT_EQ(read_bytes(pos.at("object-digests")), "sentinel");

  // One new record: the save writes it with all the file held when it was read.
  const ObjectDigest extra{digests_test_oid(5000, 1), digests_test_oid(5000, 2)};
  reread.learn(extra.address, extra.digest);
  // Written from memory, so the sentinel is replaced and the 301 earlier records come back with
  // the new one.
  save_object_digests(reread);
  const ObjectDigests third = object_digests_at(pos.layout);
  EXPECT_EQ(third.find(extra.address), extra.digest);
  EXPECT_EQ(third.find(records.back().address), records.back().digest);
  EXPECT_EQ(parse_object_digests(codec::as_bytes(read_bytes(pos.at("object-digests")))).size(),
            records.size() + 1);
}

// A forgotten record (a burned object's) is gone from the lookups and from the next save, whether
// the file held it or the verb had just learned it.
TEST(ObjectDigests, AForgottenRecordLeavesTheNextSave) {
  LanePosition pos;
  const std::vector<ObjectDigest> records = digests_test_records(20);
  {
    const ObjectDigests digests = object_digests_at(pos.layout);
    for (const ObjectDigest& r : records) digests.learn(r.address, r.digest);
    save_object_digests(digests);
  }
  const ObjectDigests reread = object_digests_at(pos.layout);
  const ObjectDigest fresh{digests_test_oid(7000, 1), digests_test_oid(7000, 2)};
  reread.learn(fresh.address, fresh.digest);
  // This record came from the file and gets a forgotten mark, while the fresh one below exists
  // only among the learned and is simply erased.
  reread.forget(records[4].address);
  reread.forget(fresh.address);
  reread.forget(digests_test_oid(8000, 1));  // never held: nothing to forget
  EXPECT_EQ(reread.find(records[4].address), std::nullopt);
  EXPECT_EQ(reread.find(fresh.address), std::nullopt);
  // The learned map is empty again by now, so only the forgotten mark makes the save run.
  EXPECT_TRUE(reread.learned_new());
  save_object_digests(reread);

  const ObjectDigests third = object_digests_at(pos.layout);
  EXPECT_EQ(third.find(records[4].address), std::nullopt);
  EXPECT_EQ(third.find(fresh.address), std::nullopt);
  EXPECT_EQ(third.find(records[5].address), records[5].digest);
  // 21 records were loaded and one was dropped, which leaves 20.
  EXPECT_EQ(parse_object_digests(codec::as_bytes(read_bytes(pos.at("object-digests")))).size(),
            records.size() - 1);
}

TEST(ObjectDigests, ADamagedFileReadsAsEmptyAndIsReplacedWhole) {
  std::vector<ObjectDigest> sorted = digests_test_records(20);
  // encode_object_digests expects sorted input, and these records do not pass through the learned
  // map that would order them.
  std::ranges::sort(
      sorted, [](const ObjectDigest& a, const ObjectDigest& b) { return a.address < b.address; });
  const codec::Bytes good = encode_object_digests(sorted);
  const auto text = [](const codec::Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
  };
  codec::Bytes flipped = good;
  // Byte 40 of a record lies in its digest (bytes 32 to 63), so the addresses stay in order and
  // only the checksum can catch the change.
  flipped[kObjectDigestsHeader.size() + 40] ^= 1;
  std::string wrong_header = text(good);
  // Index 20 is the version digit. The length is unchanged, so the size checks pass and the header
  // comparison has to reject it.
  wrong_header[20] = '2';
  // Out of order but with a checksum that matches: never trusted for a lookup by halves.
  std::vector<ObjectDigest> unordered = sorted;
  std::swap(unordered[0], unordered[1]);

  // The empty and header-only files are shorter than the 54 bytes of header and checksum. The
  // truncated and cut-short ones leave a body one byte less than a multiple of 64. The last three
  // have a valid length and get as far as the checksum, header or order check.
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
  } cases[] = {
      {"missing", std::nullopt},
      {"empty", ""},
      {"header only", std::string(kObjectDigestsHeader)},
      {"truncated", text(good).substr(0, good.size() - 1)},
      {"a record cut short",
       text(good).substr(0, good.size() - 33) + text(good).substr(good.size() - 32)},
      {"checksum mismatch", text(flipped)},
      {"wrong header", wrong_header},
      {"out of order", text(encode_object_digests(unordered))},
  };
  for (const Case& c : cases) {
    LanePosition pos;
    if (c.content) write_bytes(pos.at("object-digests"), *c.content);
    const ObjectDigests digests = object_digests_at(pos.layout);
    EXPECT_EQ(digests.find(sorted[0].address), std::nullopt) << c.name;
    EXPECT_EQ(digests.find(sorted[5].address), std::nullopt) << c.name;
    // Learning still works over a damaged file. The save then writes this one record alone, so the
    // address checked last must stay unknown.
    digests.learn(sorted[5].address, sorted[5].digest);
    save_object_digests(digests);
    const ObjectDigests reread = object_digests_at(pos.layout);
    EXPECT_EQ(reread.find(sorted[5].address), sorted[5].digest) << c.name;
    EXPECT_EQ(reread.find(sorted[0].address), std::nullopt) << c.name;
  }

  // What is no regular file is no record, and a FIFO is never waited on; a save that cannot
  // write is passed over.
  LanePosition pos;
  fs::create_directory(pos.at("object-digests"));
  const ObjectDigests over_directory = object_digests_at(pos.layout);
  EXPECT_EQ(over_directory.find(sorted[0].address), std::nullopt);
  over_directory.learn(sorted[0].address, sorted[0].digest);
  save_object_digests(over_directory);
  EXPECT_TRUE(fs::is_directory(pos.at("object-digests")));
  fs::remove(pos.at("object-digests"));
  // With no writer on the FIFO, a blocking open for reading would hang the test here instead of
  // failing it.
  ASSERT_EQ(::mkfifo(pos.at("object-digests").c_str(), 0644), 0);
  EXPECT_EQ(object_digests_at(pos.layout).find(sorted[0].address), std::nullopt);
}

TEST(ObjectDigests, PastTheBoundASaveKeepsOnlyWhatTheVerbLearned) {
  std::vector<ObjectDigest> loaded(kObjectDigestsBound);
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    // Ascending addresses: the index in the leading bytes.
    loaded[i].address[0] = static_cast<std::uint8_t>(i >> 16);
    // Record 123457 is 0x01E241, so its address starts 01 E2 41.
    loaded[i].address[1] = static_cast<std::uint8_t>(i >> 8);
    loaded[i].address[2] = static_cast<std::uint8_t>(i);
  }
  const ObjectDigests digests = ObjectDigests::from_records(loaded);
  // The index stops at 16 bits, so 256 records share the bucket 0x01E2 and the search inside it
  // has to find the right one.
  EXPECT_EQ(digests.find(loaded[123457].address), loaded[123457].digest);
  // A count equal to the bound still fits; only a larger one starts over.
  EXPECT_EQ(digests.records_to_save().size(), kObjectDigestsBound);
  const ObjectDigest extra{digests_test_oid(1, 9), digests_test_oid(2, 9)};
  // Now 524289 records would be written, one past the bound, so the loaded ones are left out.
  digests.learn(extra.address, extra.digest);
  EXPECT_EQ(digests.records_to_save(), std::vector<ObjectDigest>{extra});
}

}  // namespace
}  // namespace varn::core
