/*
 * Tests the position files' loaders and savers, each test on a LanePosition of its own. Files are
 * planted with write_bytes or a saver, then read back through the loader or as raw bytes, so that
 * the stored format and the treatment of bad input are checked separately. The cases cover
 * missing, empty, short, overlong and malformed files, as well as directories and FIFOs in a
 * file's place.
 */
#include "varn-core/store/position_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "varn-core/store/working_change_file.hpp"
#include "varn-core/testing/fixtures.hpp"
#include "varn-core/testing/lane_position.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace varn::core {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

using testing::LanePosition;
namespace filled = testing::filled;

// The value of a load that must succeed.
template <class T>
T value_of(codec::CodecResult<T> result) {
  // This only records the failure and goes on, so the next line falls back to an empty T instead
  // of dereferencing a failed result. The streamed text is evaluated only when the check fails,
  // which error() needs.
  EXPECT_TRUE(result.has_value()) << codec::codec_error_display(result.error());
  return result ? std::move(*result) : T{};
}

// One id per fill byte: {5, 4} gives 32 bytes of 5, then 32 of 4, the same layout save_heads
// writes.
std::string ids_text(std::initializer_list<std::uint8_t> fills) {
  std::string out;
  for (auto f : fills) out.append(32, static_cast<char>(f));
  return out;
}

TEST(PositionFiles, HeadsMissingEmptyWholeAndMalformed) {
  LanePosition pos;
  EXPECT_EQ(value_of(load_heads(pos.layout)), std::optional<std::vector<codec::Oid>>{});

  // An empty list leaves a file behind, but it reads the same as no file.
  ASSERT_TRUE(save_heads(pos.layout, {}));
  EXPECT_EQ(read_bytes(pos.at("heads")), "");
  EXPECT_EQ(value_of(load_heads(pos.layout)), std::optional<std::vector<codec::Oid>>{});

  // The repeated id and the unsorted order must survive: heads are a list, not a set.
  write_bytes(pos.at("heads"), ids_text({2, 1, 2}));
  EXPECT_EQ(value_of(load_heads(pos.layout)),
            std::optional(std::vector{filled::oid(2), filled::oid(1), filled::oid(2)}));
  ASSERT_TRUE(save_heads(pos.layout, {filled::oid(5), filled::oid(4)}));
  EXPECT_EQ(read_bytes(pos.at("heads")), ids_text({5, 4}));

  // Three ids make 96 bytes; without the first byte 95 remain, which is no multiple of 32.
  write_bytes(pos.at("heads"), ids_text({1, 2, 3}).substr(1));
  auto malformed = load_heads(pos.layout);
  ASSERT_FALSE(malformed);
  // The message names the file under .varn/ even in a lane.
  EXPECT_EQ(codec::codec_error_display(malformed.error()),
            "backend error: malformed .varn/heads: 95 bytes is not a whole number of 32-byte ids "
            "— refusing rather than misreading (ADR 0019); if a newer varn wrote this repo, "
            "upgrade varn");
}

TEST(PositionFiles, UnreadableHeadsIsAnErrorNamingTheFileWithTheSystemText) {
  LanePosition pos;
  fs::create_directories(pos.at("heads"));  // reading a directory fails, and not as missing
  auto failed = load_heads(pos.layout);
  ASSERT_FALSE(failed);
  // Taking the text from make_error_code avoids tying the test to one platform's wording.
  EXPECT_EQ(
      failed.error().backend_message(),
      pos.at("heads").string() + ": " + std::make_error_code(std::errc::is_a_directory).message());
}

TEST(PositionFiles, RawValuesOfTheWrongLengthReadAsAbsent) {
  LanePosition pos;
  EXPECT_EQ(load_working(pos.layout), std::nullopt);
  ASSERT_TRUE(save_working(pos.layout, filled::oid(7)));
  EXPECT_EQ(read_bytes(pos.at("working")), ids_text({7}));
  EXPECT_EQ(load_working(pos.layout), filled::oid(7));
  ASSERT_TRUE(save_working(pos.layout, std::nullopt));
  EXPECT_FALSE(fs::exists(pos.at("working")));
  ASSERT_TRUE(save_working(pos.layout, std::nullopt));  // already gone: still fine

  // One byte short of an id, so the read stays within the bound and the length check has to turn
  // it down.
  write_bytes(pos.at("tip"), std::string(31, 'x'));
  EXPECT_EQ(load_tip(pos.layout), std::nullopt);
  ASSERT_TRUE(save_tip(pos.layout, filled::oid(9)));
  EXPECT_EQ(load_tip(pos.layout), filled::oid(9));

  codec::ChangeId change;
  change.bytes.fill(0x42);
  ASSERT_TRUE(save_next_change(pos.layout, change));
  EXPECT_EQ(read_bytes(pos.at("next-change")).size(), 16u);
  EXPECT_EQ(load_next_change(pos.layout), change);
  write_bytes(pos.at("next-change"), std::string(17, 'x'));
  EXPECT_EQ(load_next_change(pos.layout), std::nullopt);
}

// A raw value's file past the value's size is not read at all: a huge `tip` costs nothing.
TEST(PositionFiles, AnOversizedRawValueReadsAsAbsent) {
  LanePosition pos;
  for (const char* name : {"working", "tip", "next-change"}) {
    // resize_file needs an existing file, so one byte is written before it is stretched to 1 GiB.
    write_bytes(pos.at(name), "x");
    fs::resize_file(pos.at(name), std::uint64_t{1} << 30);  // sparse: no gigabyte on disk
  }
  EXPECT_EQ(load_working(pos.layout), std::nullopt);
  EXPECT_EQ(load_tip(pos.layout), std::nullopt);
  EXPECT_EQ(load_next_change(pos.layout), std::nullopt);
}

// A pipe or a directory in the place of a file that must read is refused naming the file, and
// nothing waits on the pipe.
TEST(PositionFiles, ANonFileInPlaceOfARecordIsRefusedByName) {
  LanePosition pos;
  // The load's error text; empty when it loaded.
  const auto error_text = [](const auto& result) {
    return result ? std::string() : std::string(result.error().backend_message());
  };
  // The loaders return different types; wrapping each in a function that gives only the error text
  // lets one loop run them. An empty text means that the load succeeded, which fails the
  // comparisons below.
  const struct {
    const char* name;
    std::function<std::string()> load;
  } cases[] = {
      {"heads", [&] { return error_text(load_heads(pos.layout)); }},
      {"abandoned", [&] { return error_text(load_abandoned(pos.layout)); }},
      {"conflicts", [&] { return error_text(load_conflicts(pos.layout)); }},
  };
  for (const auto& c : cases) {
    const fs::path file = pos.at(c.name);
    // Opening a FIFO for reading normally blocks until a writer appears, so a loader that did that
    // would hang the test here.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0) << c.name;
    EXPECT_EQ(c.load(), file.string() + ": not a regular file");
    fs::remove(file);
    fs::create_directory(file);
    EXPECT_EQ(c.load(),
              file.string() + ": " + std::make_error_code(std::errc::is_a_directory).message());
    fs::remove(file);
  }
}

TEST(PositionFiles, AbandonedSetCollapsesDuplicatesAndEmptyDeletes) {
  LanePosition pos;
  EXPECT_EQ(load_abandoned(pos.layout), std::set<codec::Oid>{});
  // Two equal ids, 64 bytes, load as a set of one, and saving that set writes 32.
  write_bytes(pos.at("abandoned"), ids_text({3, 3}));
  EXPECT_EQ(load_abandoned(pos.layout), std::set{filled::oid(3)});
  ASSERT_TRUE(save_abandoned(pos.layout, {filled::oid(3)}));
  EXPECT_EQ(read_bytes(pos.at("abandoned")).size(), 32u);
  ASSERT_TRUE(save_abandoned(pos.layout, {}));
  EXPECT_FALSE(fs::exists(pos.at("abandoned")));

  // 32 + 1 bytes: one whole id and a stray byte. The whole file is refused rather than just the
  // tail.
  write_bytes(pos.at("abandoned"), std::string(33, 'x'));
  auto malformed = load_abandoned(pos.layout);
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().backend_message().starts_with(
      "malformed .varn/abandoned: 33 bytes is not a whole number of 32-byte ids"));
}

TEST(PositionFiles, ConflictsFailOnGarbageWhileResolvedReadsEmpty) {
  LanePosition pos;
  EXPECT_EQ(load_conflicts(pos.layout), ConflictMap{});
  EXPECT_EQ(load_resolved(pos.layout), ConflictMap{});

  ASSERT_TRUE(save_conflicts(pos.layout, {}));
  // The record of an empty map is the format version 14, a zero byte and a four-byte count of 0.
  // The length 6 is passed because the text would otherwise end at the first zero.
  EXPECT_EQ(read_bytes(pos.at("conflicts")), std::string("\x0e\0\0\0\0\0", 6));
  ASSERT_TRUE(save_resolved(pos.layout, {}));
  EXPECT_EQ(read_bytes(pos.at("resolved")), std::string("\x0e\0\0\0\0\0", 6));

  ConflictMap map;
  map["f"] = {filled::oid(1), filled::oid(2), filled::oid(3)};
  ASSERT_TRUE(save_conflicts(pos.layout, map));
  ASSERT_TRUE(save_resolved(pos.layout, map));
  EXPECT_EQ(load_conflicts(pos.layout), map);
  EXPECT_EQ(load_resolved(pos.layout), map);

  // Both files get the same damaged content, so the different outcomes come from the loaders:
  // conflicts fails with its path in front, resolved reads as empty.
  write_bytes(pos.at("conflicts"), "\x0e\x00\x01");
  write_bytes(pos.at("resolved"), "\x0e\x00\x01");
  auto garbage = load_conflicts(pos.layout);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().backend_message(), pos.at("conflicts").string() + ": bundle truncated");
  EXPECT_EQ(load_resolved(pos.layout), ConflictMap{});
}

TEST(PositionFiles, InProgressIsCarriedAsCheckedBytes) {
  LanePosition pos;
  EXPECT_EQ(value_of(load_in_progress(pos.layout)), std::optional<InProgressRecord>{});

  // Only the first two bytes are the header; 1, 2, 3 stand for a body that is carried through
  // unread.
  const InProgressRecord record{{14, 0, 1, 2, 3}};
  ASSERT_TRUE(save_in_progress(pos.layout, record));
  EXPECT_EQ(value_of(load_in_progress(pos.layout)), std::optional(record));
  ASSERT_TRUE(save_in_progress(pos.layout, std::nullopt));
  EXPECT_FALSE(fs::exists(pos.at("in-progress")));

  // An empty file is an error here, not an absent record. One byte cuts the two-byte header short,
  // and version 15 is one above the limit of 14.
  struct Case {
    std::string bytes;
    std::string display;
  } cases[] = {
      {"", "backend error: bundle truncated"},
      {"\x0e", "backend error: bundle truncated"},
      {std::string("\x0f\0", 2),
       codec::codec_error_display(codec::CodecError::unsupported_format(15, 14))},
  };
  for (const Case& c : cases) {
    write_bytes(pos.at("in-progress"), c.bytes);
    auto refused = load_in_progress(pos.layout);
    ASSERT_FALSE(refused) << c.display;
    EXPECT_EQ(codec::codec_error_display(refused.error()), c.display);
  }
}

TEST(PositionFiles, StatCacheTreeHashAndForgeView) {
  LanePosition pos;
  EXPECT_EQ(load_stat_cache(pos.layout), std::nullopt);
  write_bytes(pos.at("stat-cache"), "");
  EXPECT_EQ(load_stat_cache(pos.layout), std::nullopt);
  const codec::Bytes cache = {1, 2, 3};
  ASSERT_TRUE(save_stat_cache(pos.layout, cache));
  auto loaded = load_stat_cache(pos.layout);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->bytes, cache);
  struct stat st {};
  ASSERT_EQ(::stat(pos.at("stat-cache").c_str(), &st), 0);
  // Seconds and nanoseconds are both compared, so that a loss of the sub-second part would show.
  EXPECT_EQ(loaded->modified.tv_sec, st.st_mtim.tv_sec);
  EXPECT_EQ(loaded->modified.tv_nsec, st.st_mtim.tv_nsec);
  ASSERT_TRUE(save_stat_cache(pos.layout, {}));
  EXPECT_FALSE(fs::exists(pos.at("stat-cache")));
  // What is no regular file is no cache, and a FIFO is never waited on.
  fs::create_directory(pos.at("stat-cache"));
  EXPECT_EQ(load_stat_cache(pos.layout), std::nullopt);
  fs::remove(pos.at("stat-cache"));
  ASSERT_EQ(::mkfifo(pos.at("stat-cache").c_str(), 0644), 0);
  EXPECT_EQ(load_stat_cache(pos.layout), std::nullopt);
  fs::remove(pos.at("stat-cache"));

  EXPECT_EQ(load_tree_hash(pos.layout), codec::Bytes{});
  // Saving an empty digest creates the file, whereas the stat cache above and the forge view below
  // delete theirs for empty bytes.
  ASSERT_TRUE(save_tree_hash(pos.layout, {}));
  EXPECT_TRUE(fs::exists(pos.at("tree-hash")));
  ASSERT_TRUE(save_tree_hash(pos.layout, cache));
  EXPECT_EQ(load_tree_hash(pos.layout), cache);
  ASSERT_TRUE(remove_tree_hash(pos.layout));
  EXPECT_FALSE(fs::exists(pos.at("tree-hash")));

  ASSERT_TRUE(save_forge_view(pos.layout, cache));
  EXPECT_EQ(load_forge_view(pos.layout), cache);
  ASSERT_TRUE(save_forge_view(pos.layout, {}));
  EXPECT_FALSE(fs::exists(pos.at("forge-view")));
  EXPECT_EQ(load_forge_view(pos.layout), codec::Bytes{});
}

TEST(PositionFiles, PathSetAndStaleMapsDeleteWhenEmpty) {
  LanePosition pos;
  EXPECT_EQ(load_never_materialized(pos.layout), PathSet{});
  ASSERT_TRUE(save_never_materialized(pos.layout, {"a", "b/c"}));
  EXPECT_EQ(load_never_materialized(pos.layout), (PathSet{"a", "b/c"}));
  ASSERT_TRUE(save_never_materialized(pos.layout, {}));
  EXPECT_FALSE(fs::exists(pos.at("never-materialized")));

  StaleDiskMap map;
  map["x"] = {filled::oid(1), filled::oid(2)};
  // One map is filled and the other empty, to show that the two files do not affect each other.
  ASSERT_TRUE(save_stale_disk(pos.layout, map));
  ASSERT_TRUE(save_stale_disk_unverified(pos.layout, {}));
  EXPECT_EQ(load_stale_disk(pos.layout), map);
  EXPECT_EQ(load_stale_disk_unverified(pos.layout), StaleDiskMap{});
  EXPECT_FALSE(fs::exists(pos.at("stale-disk-unverified")));

  // One byte is too short for the header. The message comes without a path, unlike that of
  // conflicts.
  write_bytes(pos.at("stale-disk-unverified"), "\x0e");
  auto truncated = load_stale_disk_unverified(pos.layout);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().backend_message(), "bundle truncated");
}

TEST(PositionFiles, DockDefaultsToMain) {
  LanePosition pos;
  // nullopt plants no file. The others cover trimming of the line end, blank or empty content, and
  // a byte that is not valid UTF-8.
  struct Case {
    std::optional<std::string> content;
    std::string dock;
  } cases[] = {
      {std::nullopt, "main"}, {"side\n", "side"},  {"  \n", "main"},
      {"", "main"},           {"bad\xff", "main"},
  };
  for (const Case& c : cases) {
    // Clears what the previous case left; fs::remove does not mind a missing file.
    fs::remove(pos.at("dock"));
    if (c.content) write_bytes(pos.at("dock"), *c.content);
    EXPECT_EQ(load_dock(pos.layout), c.dock);
  }
}

TEST(PositionFiles, AFailedDeleteIsReportedNotPassedOver) {
  LanePosition pos;
  // A directory where the file should be cannot be unlinked, whoever runs the test.
  write_bytes(pos.at("working") / "inside", "x");
  // With a file inside, not even a call that removes empty directories can delete it, so the
  // failure has a reason other than the file being gone.
  auto result = save_working(pos.layout, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_TRUE(fs::exists(pos.at("working")));

  // The same must hold for savers that delete on an empty value or on none.
  write_bytes(pos.at("abandoned") / "inside", "x");
  EXPECT_FALSE(save_abandoned(pos.layout, {}));
  write_bytes(pos.at("stat-cache") / "inside", "x");
  EXPECT_FALSE(save_stat_cache(pos.layout, {}));
  write_bytes(pos.at("working-change") / "inside", "x");
  EXPECT_FALSE(save_working_change(pos.layout, std::nullopt));
}

}  // namespace
}  // namespace varn::core
