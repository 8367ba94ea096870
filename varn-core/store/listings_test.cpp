/*
 * Runs the listing helpers on real temporary directories and the text and batch helpers on small
 * literals. The directory tests set the two listing styles side by side: the name listings drop
 * odd entries and swallow errors, while list_store_dir keeps every entry and reports what it
 * cannot list. The batch test counts builder calls to show where the walk stops.
 */
#include "varn-core/store/listings.hpp"

#include <gtest/gtest.h>

#include "varn-core/testing/temp_dir.hpp"

namespace varn::core {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;

// Copies the bytes into a string, so that pieces compare with literals and print readably on a
// failure.
std::string text_of(std::span<const std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Neither \xff nor \xfe can occur in UTF-8, so the second file and the second directory must
// vanish from the listings. With one valid name left of each kind, the unspecified listing order
// does not matter.
TEST(Listings, FilesAndSubdirectoriesApart) {
  TempDir dir;
  write_bytes(dir / "file", "x");
  fs::create_directories(dir / "sub");
  write_bytes(dir / std::string("bad\xff"), "x");
  fs::create_directories(dir / std::string("dir\xfe"));
  EXPECT_EQ(dir_file_names(dir.path()), std::vector<std::string>{"file"});
  EXPECT_EQ(dir_subdir_names(dir.path()), std::vector<std::string>{"sub"});
  EXPECT_EQ(lane_dir_names(dir.path()), std::vector<std::string>{"sub"});
  EXPECT_TRUE(lane_dir_names(dir / "missing").empty());
}

// A store directory's listing keeps every entry, whatever its kind or name; a missing directory
// holds nothing, and one that cannot be listed is an error naming it, never an empty listing.
TEST(Listings, AStoreDirectoryListsWholeOrFailsByName) {
  TempDir dir;
  write_bytes(dir / "file", "x");
  fs::create_directories(dir / "sub");
  write_bytes(dir / std::string("bad\xff"), "x");
  auto listed = list_store_dir(dir.path());
  ASSERT_TRUE(listed);
  // Collected into a set because the order of a directory listing is unspecified.
  std::set<fs::path> names;
  for (const fs::path& path : *listed) names.insert(path.filename());
  EXPECT_EQ(names, (std::set<fs::path>{"file", "sub", std::string("bad\xff")}));

  auto missing = list_store_dir(dir / "missing");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  // A link to a directory that is not there (an unmounted volume) hides what it held.
  fs::create_directory_symlink(dir / "unmounted", dir / "link");
  auto dangling = list_store_dir(dir / "link");
  ASSERT_FALSE(dangling);
  // Just the start is compared, which leaves the system's own error text out; the next case spells
  // out a whole message.
  EXPECT_TRUE(dangling.error().backend_message().starts_with("cannot list " +
                                                             (dir / "link").string() + ": "));

  auto not_a_directory = list_store_dir(dir / "file");
  ASSERT_FALSE(not_a_directory);
  EXPECT_EQ(not_a_directory.error().backend_message(),
            "cannot list " + (dir / "file").string() +
                ": Not a directory — a directory that cannot be read is not an empty one. Make "
                "it a readable directory (check its owner and mode) and run the command again");
}

// Nothing is written for the dock, so its slot must be there but absent, and the heads must stay
// in the first slot, as in `rows`.
TEST(Listings, ViewSnapshotReadsEveryRowOrAbsent) {
  TempDir dir;
  const StoreLayout layout = StoreLayout::primary(dir.path());
  write_bytes(dir / "heads", "hh");
  const EntryKind rows[] = {EntryKind::kHeads, EntryKind::kDock};
  const auto snapshot = view_file_snapshot(rows, layout);
  ASSERT_EQ(snapshot.size(), 2u);
  EXPECT_EQ(snapshot[0], (Bytes{'h', 'h'}));
  EXPECT_EQ(snapshot[1], std::nullopt);
}

// Lines come back last first, and the walk ends at the first blank line from the end: the subject
// above the gap is left out, and "body" is never reached when a line of spaces follows it. With
// \r\n endings the \r belongs to neither the line nor the blank test.
TEST(Listings, TrailerBlockLines) {
  struct Case {
    std::string text;
    std::vector<std::string_view> expected;
  } cases[] = {
      {"subject\n\nA: 1\nB: 2\n", {"B: 2", "A: 1"}},
      {"one line", {"one line"}},
      {"body\n   \n", {}},
      {"body\r\n\r\nT: x\r\n", {"T: x"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(trailer_block_lines(c.text), c.expected) << c.text;
}

// Splits at the newline byte alone, so the \r stays in the first piece, unlike in
// trailer_block_lines. Two newlines give three pieces, the last one empty.
TEST(Listings, NewlinePieces) {
  const std::string text = "a\r\nb\n";
  const auto pieces =
      newline_pieces({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(text_of(pieces[0]), "a\r");
  EXPECT_EQ(text_of(pieces[1]), "b");
  EXPECT_EQ(text_of(pieces[2]), "");
  EXPECT_EQ(newline_pieces({}).size(), 1u);
}

TEST(Listings, BatchBundlesStopAtTheFirstFailure) {
  using Batch = std::vector<std::array<std::uint8_t, 32>>;
  // Three batches are the fewest that show both a later batch succeeding after another and, below,
  // one that is never reached.
  const std::vector<Batch> batches(3, Batch(1));
  int calls = 0;
  auto sync = [&](const Batch&) -> std::expected<Bytes, std::string> {
    ++calls;
    return Bytes{0};
  };
  auto objects = [&](const Batch&) -> std::expected<Bytes, std::string> {
    ++calls;
    return Bytes{1};
  };
  auto built = batch_bundles(batches, sync, objects);
  ASSERT_TRUE(built);
  // The builders return different bytes, so the result shows which one made each bundle: the first
  // batch went to `sync`, the other two to `objects`.
  EXPECT_EQ(*built, (std::vector<Bytes>{{0}, {1}, {1}}));

  calls = 0;
  auto failing = [&](const Batch&) -> std::expected<Bytes, std::string> {
    ++calls;
    return std::unexpected(std::string("no"));
  };
  auto failed = batch_bundles(batches, sync, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no");
  // One call for the first batch and one for the second, which fails; the third is not built, and
  // the first bundle is dropped in favour of the error.
  EXPECT_EQ(calls, 2);

  // A lone batch goes to the sync builder, so the failing object builder is not called and cannot
  // spoil the result.
  auto single = batch_bundles(std::span(batches).first(1), sync, failing);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->size(), 1u);
}

// The verb's own words come before the group's, in their given order. A name that is not in the
// set gives an empty list, not an error.
TEST(Listings, FlagWordsAndEqualNames) {
  const std::string_view own[] = {"--json", "--porcelain"};
  const std::string_view group[] = {"--allow-demote"};
  const std::span<const std::string_view> groups[] = {group};
  EXPECT_EQ(accepted_flag_words(own, groups),
            (std::vector<std::string_view>{"--json", "--porcelain", "--allow-demote"}));
  EXPECT_EQ(names_equal_to({"a", "b"}, "b"), std::vector<std::string>{"b"});
  EXPECT_TRUE(names_equal_to({"a"}, "c").empty());
}

}  // namespace
}  // namespace varn::core
