/*
 * Checks the cache's text format, how damaged input is read, lookups in any order, the trust rule
 * and the decision to save. Everything runs on texts and values in memory: parse_stat_cache takes
 * the file time and the cutoff as arguments, so small made-up numbers stand for moments and
 * neither a store nor the wall clock is needed. Where a test calls parse_stat_cache, the numbers
 * passed are the file's own write time, then the new capture's cutoff.
 */
#include "varn-work/tree/stat_cache.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "varn-core/testing/fixtures.hpp"

namespace varn::work {
namespace {

// The hex text of a digest whose 32 bytes are all 0xaa, matching filled::oid(0xaa) in the
// expectations below.
const std::string kHexAa(64, 'a');

FileNanos nanos(std::int64_t value) {
  return static_cast<FileNanos>(value);
}

TEST(StatCacheNumbers, SignedTimesRoundTripWithinTheirRange) {
  constexpr FileNanos kHalf = static_cast<FileNanos>(1) << 126;
  // Reached by way of two halves, because 2^127 itself would overflow the signed type.
  const FileNanos max = kHalf - 1 + kHalf;
  const FileNanos min = -max - 1;
  const std::string max_text = "170141183460469231731687303715884105727";
  const std::string min_text = "-170141183460469231731687303715884105728";
  EXPECT_EQ(nanos_text(max), max_text);
  EXPECT_EQ(nanos_text(min), min_text);
  EXPECT_EQ(nanos_text(nanos(-1)), "-1");
  EXPECT_EQ(nanos_text(0), "0");
  EXPECT_EQ(parse_nanos(max_text), max);
  EXPECT_EQ(parse_nanos(min_text), min);
  EXPECT_EQ(parse_nanos("+12"), nanos(12));
  EXPECT_EQ(parse_nanos("-0"), nanos(0));
  // The last two lie one beyond either end of the range; the others show that a sign needs digits
  // after it, that only one sign is taken, and that blanks are not skipped.
  for (const char* bad :
       {"", "+", "-", "1.5", " 1", "1 ", "0x1", "++1", "170141183460469231731687303715884105728",
        "-170141183460469231731687303715884105729"}) {
    EXPECT_EQ(parse_nanos(bad), std::nullopt) << bad;
  }
}

TEST(StatCacheFile, WrittenInPathOrderAndReadBack) {
  StatCache cache;
  cache.cutoff = nanos(1'700'000'001'000'000'000);
  // Path order puts what lies below "b/" ahead of "b.txt", although "." is a lower byte than "/".
  // The entries are recorded in that order, so both are simply appended.
  record_stat_hashed(cache, "b/with space.txt", FileMetadata{nanos(1'700'000'000'500'000'000), 12},
                     core::testing::filled::oid(0xaa));
  // A negative time with a zero size covers the sign and the single "0" digit in the written line.
  record_stat_hashed(cache, "b.txt", FileMetadata{nanos(-5'000'000'001), 0},
                     core::testing::filled::oid(0xaa));
  // None of these three may appear in the text: the first has no metadata, the others hold a line
  // break in the path.
  record_stat_hashed(cache, "no-metadata", std::nullopt, core::testing::filled::oid(1));
  record_stat_hashed(cache, "line\nbreak", FileMetadata{1, 1}, core::testing::filled::oid(1));
  record_stat_hashed(cache, "carriage\rreturn", FileMetadata{1, 1}, core::testing::filled::oid(1));
  const std::string text = stat_cache_text(cache);
  EXPECT_EQ(text, "varn-stat-cache 1\nwalked 1700000001000000000\n12 1700000000500000000 " +
                      kHexAa + " b/with space.txt\n0 -5000000001 " + kHexAa + " b.txt\n");

  // The file time equals the `walked` value, the latest walk that is still accepted. The cutoff of
  // 7 shows that the new capture's own cutoff is kept apart from the one read.
  const StatCache read = parse_stat_cache(text, cache.cutoff, nanos(7));
  EXPECT_EQ(read.previous_cutoff, cache.cutoff);
  EXPECT_EQ(read.cutoff, nanos(7));
  ASSERT_EQ(read.loaded.size(), 2u);
  EXPECT_EQ(read.loaded.at("b/with space.txt"),
            (StatEntry{nanos(1'700'000'000'500'000'000), 12, core::testing::filled::oid(0xaa)}));
  EXPECT_EQ(read.loaded.at("b.txt"),
            (StatEntry{nanos(-5'000'000'001), 0, core::testing::filled::oid(0xaa)}));
  EXPECT_TRUE(read.recorded.empty());
  EXPECT_EQ(read.racy, 0u);
}

// A capture records in path order; any other order is still written in path order, the last
// entry recorded for a path standing.
TEST(StatCacheFile, EntriesRecordedOutOfOrderAreWrittenInPathOrderOnce) {
  StatCache cache;
  cache.cutoff = nanos(50);
  record_stat_hashed(cache, "b.txt", FileMetadata{nanos(1), 1}, core::testing::filled::oid(0xaa));
  // Sorts before the "b.txt" already recorded, so it is inserted in front of it. The next call
  // then meets "b.txt" as the last entry and replaces its value instead of appending.
  record_stat_hashed(cache, "b/c", FileMetadata{nanos(2), 2}, core::testing::filled::oid(0xaa));
  record_stat_hashed(cache, "b.txt", FileMetadata{nanos(3), 3}, core::testing::filled::oid(0xaa));
  EXPECT_EQ(stat_cache_text(cache),
            "varn-stat-cache 1\nwalked 50\n2 2 " + kHexAa + " b/c\n3 3 " + kHexAa + " b.txt\n");
  StatCache same = parse_stat_cache(stat_cache_text(cache), nanos(60), nanos(70));
  // Recorded in reverse on purpose: the comparison with the loaded entries must not depend on the
  // order of recording.
  record_stat_hit(same, "b.txt", same.loaded.at("b.txt"));
  record_stat_hit(same, "b/c", same.loaded.at("b/c"));
  EXPECT_FALSE(stat_cache_changed(same));
}

TEST(StatCacheFile, BadLinesArePassedOverAndBadHeadersEmptyTheCache) {
  const std::string good = "3 10 " + kHexAa + " good\n";
  // A carriage return after the header and a plus sign before a number are both accepted, and so
  // is upper-case hex. The lines named for a fault, and the one without a path, each fail in
  // parse_entry, which leaves "good", given twice, and "upper-hex".
  const std::string text =
      "varn-stat-cache 1\r\nwalked +100\n" + good +                               //
      "3 10 " + kHexAa.substr(1) + " short-digest\n" + "3 10 " + kHexAa + "\n" +  // no path field
      "-3 10 " + kHexAa + " negative-size\n" + "+4 1x " + kHexAa + " bad-time\n" + "+4 -20 " +
      std::string(64, 'G') + " bad-hex\n" + "+5 -20 " + std::string(64, 'A') + " upper-hex\n" +  //
      "9 11 " + kHexAa + " good\n";
  const StatCache read = parse_stat_cache(text, nanos(100), 0);
  EXPECT_EQ(read.previous_cutoff, nanos(100));
  // The second "good" comes after "upper-hex" and so out of order, which sends this input through
  // the sorting and merging in parse as well.
  ASSERT_EQ(read.loaded.size(), 2u);
  // A later line for the same path replaces the earlier one.
  EXPECT_EQ(read.loaded.at("good"), (StatEntry{nanos(11), 9, core::testing::filled::oid(0xaa)}));
  EXPECT_EQ(read.loaded.at("upper-hex"),
            (StatEntry{nanos(-20), 5, core::testing::filled::oid(0xaa)}));

  struct Case {
    const char* what;
    std::string text;
    std::optional<FileNanos> file_modified;
  };
  // Each text fails one check on the file as a whole. In the UTF-8 case a single stray byte at the
  // end discards the good line before it too, unlike a malformed entry, which costs only itself.
  const Case empty_cases[] = {
      {"wrong header", "varn-stat-cache 2\nwalked 1\n" + good, nanos(5)},
      {"no walked line", "varn-stat-cache 1\n" + good, nanos(5)},
      {"walked not a number", "varn-stat-cache 1\nwalked 1e3\n" + good, nanos(5)},
      {"not UTF-8", "varn-stat-cache 1\nwalked 1\n" + good + "\xff\n", nanos(5)},
      {"file time unknown", "varn-stat-cache 1\nwalked 1\n" + good, std::nullopt},
      {"walk later than the file's own write", "varn-stat-cache 1\nwalked 6\n" + good, nanos(5)},
      {"empty", "", nanos(5)},
  };
  for (const Case& c : empty_cases) {
    const StatCache cache = parse_stat_cache(c.text, c.file_modified, nanos(42));
    EXPECT_FALSE(cache.previous_cutoff.has_value()) << c.what;
    EXPECT_TRUE(cache.loaded.empty()) << c.what;
    // The cutoff must survive a refused file, because the next save writes it as `walked`.
    EXPECT_EQ(cache.cutoff, nanos(42)) << c.what;
  }
  // A walk recorded at the file's own write time still counts.
  EXPECT_EQ(parse_stat_cache("varn-stat-cache 1\nwalked 5\n" + good, nanos(5), 0).loaded.size(),
            1u);
}

// Lookups come in the walk's order, but any order must find every entry: a capture of a tree
// whose files changed skips entries, and other callers ask in the manifest's order.
TEST(StatCacheFile, EveryEntryIsFoundWhateverTheOrderOfLookups) {
  // Five lines out of order with "b.txt" twice: parse has to bring them to a, b/c, b.txt, z, with
  // size 5 from the later "b.txt" line.
  const std::string text = "varn-stat-cache 1\nwalked 100\n1 1 " + kHexAa + " z\n2 2 " + kHexAa +
                           " b.txt\n3 3 " + kHexAa + " a\n4 4 " + kHexAa + " b/c\n5 5 " + kHexAa +
                           " b.txt\n";
  StatCache cache = parse_stat_cache(text, nanos(200), nanos(300));
  ASSERT_EQ(cache.loaded.size(), 4u);
  struct Case {
    const char* path;
    std::optional<std::uint64_t> size;  // none: not in the cache
  };
  // The lookups share one cache, so each starts from the cursor the one before it left. After "z"
  // the cursor is past the end, and the repeated "b/c" finds it one entry too far; both times the
  // binary search has to take over.
  const Case cases[] = {
      {"a", 3},   {"b/c", 4},     {"b.txt", 5}, {"z", 1},   // the walk's order
      {"z", 1},   {"a", 3},       {"b.txt", 5}, {"b", {}},  // backwards, and a directory's name
      {"b/c", 4}, {"b/c", 4},     {"zz", {}},   {"a", 3},   // the same twice, then past the end
      {"", {}},   {"b.txt ", {}},                           // nothing near enough
  };
  for (const Case& c : cases) {
    const StatEntry* found = cache.loaded.find(c.path);
    ASSERT_EQ(found != nullptr, c.size.has_value()) << c.path;
    if (found != nullptr) {
      EXPECT_EQ(found->size, *c.size) << c.path;
    }
  }
  // An entry added by hand keeps the order the lookups rely on.
  cache.loaded.emplace("b/a", StatEntry{6, 6, core::testing::filled::oid(1)});
  // This path is already there, so its entry is replaced and the count becomes five, not six.
  cache.loaded.emplace("a", StatEntry{7, 7, core::testing::filled::oid(1)});
  EXPECT_EQ(cache.loaded.size(), 5u);
  EXPECT_EQ(cache.loaded.at("b/a").size, 6u);
  EXPECT_EQ(cache.loaded.at("a").size, 7u);
  EXPECT_EQ(cache.loaded.at("b/c").size, 4u);
  EXPECT_THROW((void)cache.loaded.at("missing"), std::out_of_range);
}

TEST(StatCacheTrust, OnlyAnEntryOlderThanThePreviousCutoffVouches) {
  // Trust is measured against the 100 read from `walked`; the 300 is this capture's own cutoff and
  // plays no part in it. The three entries lie before, on and after 100.
  StatCache cache =
      parse_stat_cache("varn-stat-cache 1\nwalked 100\n3 99 " + kHexAa + " old\n3 100 " + kHexAa +
                           " edge\n3 150 " + kHexAa + " late\n",
                       nanos(200), nanos(300));
  struct Case {
    const char* path;
    std::optional<FileMetadata> metadata;
    bool vouched;
    std::uint64_t racy_after;
  };
  // `racy_after` is a running total, as the cases share one cache. It stays 0 while size, time or
  // path fails to match, since such files have changed or are new, and rises only when a full
  // match is too recent.
  const Case cases[] = {
      {"old", FileMetadata{99, 3}, true, 0},
      {"old", FileMetadata{99, 4}, false, 0},  // size changed
      {"old", FileMetadata{98, 3}, false, 0},  // time changed
      {"old", std::nullopt, false, 0},         // no metadata
      {"unknown", FileMetadata{99, 3}, false, 0},
      {"edge", FileMetadata{100, 3}, false, 1},  // not strictly earlier: racy
      {"late", FileMetadata{150, 3}, false, 2},  // written after the walk began: racy
  };
  for (const Case& c : cases) {
    const StatEntry* entry = stat_cache_vouches(cache, c.path, c.metadata);
    EXPECT_EQ(entry != nullptr, c.vouched) << c.path;
    EXPECT_EQ(cache.racy, c.racy_after) << c.path;
  }
  // Without a previous cutoff nothing vouches and nothing is racy.
  StatCache fresh;
  // Size and time match in full, so the missing previous cutoff alone must cause the refusal.
  fresh.loaded.emplace("old", StatEntry{99, 3, core::testing::filled::oid(0xaa)});
  EXPECT_EQ(stat_cache_vouches(fresh, "old", FileMetadata{99, 3}), nullptr);
  EXPECT_EQ(fresh.racy, 0u);
}

TEST(StatCacheSave, WritesOnlyWhenAnEntryChangedOrARacyFileWasMet) {
  StatCache cache = parse_stat_cache("varn-stat-cache 1\nwalked 100\n3 99 " + kHexAa + " a\n",
                                     nanos(200), nanos(300));
  record_stat_hit(cache, "a", cache.loaded.at("a"));
  EXPECT_FALSE(stat_cache_changed(cache));
  // Raised by hand while the entries are still equal, to show that a racy file alone is enough for
  // a save.
  ++cache.racy;
  EXPECT_TRUE(stat_cache_changed(cache));
  cache.racy = 0;
  // Same path, size and time with another digest: it replaces the entry recorded above, so the
  // counts still agree and only the comparison of values can notice.
  record_stat_hashed(cache, "a", FileMetadata{99, 3}, core::testing::filled::oid(1));
  EXPECT_TRUE(stat_cache_changed(cache));
  // A file gone from the tree drops out.
  StatCache gone = parse_stat_cache("varn-stat-cache 1\nwalked 100\n3 99 " + kHexAa + " a\n",
                                    nanos(200), nanos(300));
  // Nothing was recorded, so zero entries stand against one loaded and the count alone decides.
  EXPECT_TRUE(stat_cache_changed(gone));
}

}  // namespace
}  // namespace varn::work
