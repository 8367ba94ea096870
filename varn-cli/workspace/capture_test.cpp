/*
 * Checks tree captures against real files in a scratch repository. Most tests write files,
 * capture, and compare paths, digests, bytes and visibilities. The cache tests depend on order:
 * each capture may save the stat cache that the next one loads, and file times are set by hand to
 * decide whether an entry can be trusted. The last tests open a workspace to compare the tree with
 * a version, look up the published flag and resolve path flags.
 */
#include "varn-cli/workspace/capture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "varn-cli/testing/scratch_dir.hpp"
#include "varn-cli/workspace/workspace.hpp"
#include "varn-codec/crypto.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/store/position_files.hpp"

namespace varn::cli {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Copies the text without a terminator, so digests and sizes match what was written to the file.
codec::Bytes bytes_of(std::string_view text) {
  return codec::Bytes(text.begin(), text.end());
}

// Sets access and modification time to a whole second. The assertion leaves only this helper when
// it fails; the calling test goes on.
void set_mtime(const fs::path& file, std::int64_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// 2001-09-09: long before any capture a test makes.
constexpr std::int64_t kLongAgo = 1'000'000'000;
// 2100: after every capture a test makes, so such a file is always racy.
constexpr std::int64_t kFarAhead = 4'102'444'800;

struct Repo {
  ScratchDir dir;
  core::StoreLayout layout;
  Repo() {
    dir.make_repo();
    layout = core::StoreLayout::primary(dir.path() / ".varn");
  }
  const fs::path& root() const { return dir.path(); }
  // Uses EXPECT because a fatal assertion cannot return from a function with a result. A failed
  // capture is reported and an empty one returned, so the test can run on.
  TreeCapture capture(bool keep_cache_unsaved = false) const {
    auto captured = capture_tree(root(), layout, keep_cache_unsaved);
    EXPECT_TRUE(captured.has_value()) << captured.error();
    return captured ? std::move(*captured) : TreeCapture{};
  }
  // Gives the saved cache as raw text, or an empty string when none could be loaded, so tests can
  // compare it byte for byte.
  std::string cache_file() const {
    const auto file = core::load_stat_cache(layout);
    return file ? std::string(file->bytes.begin(), file->bytes.end()) : std::string();
  }
};

TEST(Capture, BothCapturesAgreeOnEntriesAndVisibilities) {
  Repo repo;
  // The two rules match different files, and neither matches src/x.c, which is left to the default
  // visibility.
  repo.dir.write(".varnattributes", "docs/** published\n*.md restricted=alice\n");
  repo.dir.write(".varnignore", "*.tmp\nbuild/\n");
  repo.dir.write("README.md", "readme");
  repo.dir.write("docs/a.txt", "a");
  repo.dir.write("src/x.c", "int x;");
  repo.dir.write("x.tmp", "ignored");
  repo.dir.write("build/out.o", "ignored");
  // No ignore rule names this file, yet it is missing from the expected list: the walk leaves out
  // .git by itself, also below the root.
  repo.dir.write("src/.git/HEAD", "never");

  auto read = read_working_tree(repo.root());
  ASSERT_TRUE(read.has_value()) << read.error();
  const TreeCapture captured = repo.capture();
  // Passes a copy, since the conversion empties its argument and the original is compared below.
  auto converted = capture_to_working_entries(captured);
  ASSERT_TRUE(converted.has_value()) << converted.error().message;

  // Path order puts the dot files first and the capital R of README.md before the lowercase d of
  // docs.
  const std::vector<std::string> want = {".varnattributes", ".varnignore", "README.md",
                                         "docs/a.txt", "src/x.c"};
  // The sizes are asserted fatally because the loop below indexes all three lists.
  ASSERT_EQ(read->entries.size(), want.size());
  ASSERT_EQ(captured.entries.size(), want.size());
  ASSERT_EQ(converted->entries.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const capture::WorkingEntry& entry = read->entries[i];
    EXPECT_EQ(entry.path, want[i]);
    EXPECT_EQ(converted->entries[i].path, entry.path);
    EXPECT_EQ(converted->entries[i].bytes, entry.bytes);
    EXPECT_EQ(converted->entries[i].visibility, entry.visibility);
    EXPECT_EQ(captured.entries[i].path, entry.path);
    // The digest is computed from the bytes the other capture read, which ties the two ways of
    // reading together.
    EXPECT_EQ(captured.entries[i].content_digest, codec::crypto::blake3(entry.bytes));
    EXPECT_EQ(captured.entries[i].visibility, entry.visibility);
  }
  // Index 2 is README.md, matched by *.md; index 4 is src/x.c, matched by no rule.
  EXPECT_EQ(read->entries[2].visibility, codec::Visibility::restricted({"alice"}));
  EXPECT_EQ(read->entries[4].visibility, codec::Visibility::internal());
  EXPECT_EQ(read->visibilities, captured.visibilities);
  EXPECT_EQ(converted->visibilities, captured.visibilities);
  EXPECT_EQ(read->attribute_rules.rules.size(), 2u);
  EXPECT_EQ(captured.root, repo.root());
}

TEST(Capture, IgnoringEverythingStillCapturesTheControlFiles) {
  Repo repo;
  repo.dir.write(".varnignore", "*\n");
  repo.dir.write(".varnattributes", "* published\n");
  repo.dir.write("top.txt", "t");
  // Shows that the * rule does not stop the walk from entering docs: the control file inside is
  // still found, while top.txt is dropped.
  repo.dir.write("docs/.varnignore", "nested");
  auto read = read_working_tree(repo.root());
  ASSERT_TRUE(read.has_value()) << read.error();
  std::vector<std::string> paths;
  for (const auto& entry : read->entries) paths.push_back(entry.path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{".varnattributes", ".varnignore", "docs/.varnignore"}));
  // Control files get their visibility from the rules like any other path; being kept despite the
  // ignore rules does not exempt them.
  EXPECT_TRUE(codec::path_is_published(read->attribute_rules, ".varnignore"));
  // Without a .varnattributes every path is Internal.
  fs::remove(repo.root() / ".varnattributes");
  const auto plain = read_working_tree(repo.root());
  ASSERT_TRUE(plain.has_value());
  for (const auto& [path, visibility] : plain->visibilities) {
    EXPECT_EQ(visibility, codec::Visibility::internal()) << path;
  }
}

TEST(Capture, AWarmCacheOpensNoUnchangedFile) {
  Repo repo;
  repo.dir.write("f", "hello");
  // An old time keeps the file from counting as racy, so the cache entry made by the first capture
  // can vouch for it in the second.
  set_mtime(repo.root() / "f", kLongAgo);
  const TreeCapture first = repo.capture();
  // Nothing is cached for f yet, so it is read and its bytes are kept.
  EXPECT_EQ(first.contents.count("f"), 1u);

  // Same size and time, other bytes: only a read could notice, and none is made.
  repo.dir.write("f", "jello");
  set_mtime(repo.root() / "f", kLongAgo);
  const TreeCapture second = repo.capture();
  ASSERT_EQ(second.entries.size(), 1u);
  // The digest still belongs to "hello" although the disk says "jello": it came from the cache,
  // where size 5 and the time both match.
  EXPECT_EQ(second.entries[0].content_digest, codec::crypto::blake3(bytes_of("hello")));
  EXPECT_TRUE(second.contents.empty());
  // Turning the capture back into bytes reads the file now.
  auto converted = capture_to_working_entries(second);
  // The converted bytes are "jello" while the capture's digest is that of "hello", because the
  // file is opened only at this point.
  ASSERT_TRUE(converted.has_value());
  EXPECT_EQ(converted->entries[0].bytes, bytes_of("jello"));

  // A new size is a miss.
  repo.dir.write("f", "hello!");
  set_mtime(repo.root() / "f", kLongAgo);
  // The time is the same again, so the size alone, 6 bytes instead of 5, makes the cache entry
  // miss.
  EXPECT_EQ(repo.capture().entries[0].content_digest, codec::crypto::blake3(bytes_of("hello!")));
}

TEST(Capture, RacyFilesAreReadAgainAndForceASaveWhileAnIdleCaptureWritesNothing) {
  Repo repo;
  repo.dir.write("old", "o");
  set_mtime(repo.root() / "old", kLongAgo);
  (void)repo.capture();
  const std::string after_first = repo.cache_file();
  // The second line, starting with "walked ", is the part that changes from save to save; the
  // comparison at the end of the test relies on this layout.
  ASSERT_TRUE(after_first.starts_with("varn-stat-cache 1\nwalked "));

  // Nothing changed and nothing racy: the file is left as it was.
  EXPECT_TRUE(repo.capture().contents.empty());
  // Equality covers the "walked" line too, so a rewrite with a new value there would show even
  // with the same entries.
  EXPECT_EQ(repo.cache_file(), after_first);

  // A new file is recorded only when the capture may save.
  repo.dir.write("new", "n");
  set_mtime(repo.root() / "new", kLongAgo);
  (void)repo.capture(/*keep_cache_unsaved=*/true);
  EXPECT_EQ(repo.cache_file(), after_first);

  // A file whose time is not before the cutoff is read every time, and each such capture
  // rewrites the cache although its entries stay the same.
  repo.dir.write("racy", "r");
  // Any time later than the capture will do; a far future one keeps the file racy however slowly
  // the test runs.
  set_mtime(repo.root() / "racy", kFarAhead);
  (void)repo.capture();
  // This save also takes in new, which the unsaved capture left out. The baseline is therefore
  // read here, so that only the racy file can cause the next rewrite.
  const std::string with_racy = repo.cache_file();
  const TreeCapture again = repo.capture();
  EXPECT_EQ(again.contents.count("racy"), 1u);
  // One racy file does not cost the others their cache entries: old is still vouched for and not
  // read.
  EXPECT_EQ(again.contents.count("old"), 0u);
  const std::string rewritten = repo.cache_file();
  EXPECT_NE(rewritten, with_racy);
  // The first line is 17 characters with its newline at index 17, so a search from 18 finds the
  // end of the "walked" line. Everything from there on must match. Each text is searched
  // separately, as that line may differ in length.
  EXPECT_EQ(rewritten.substr(rewritten.find('\n', 18)), with_racy.substr(with_racy.find('\n', 18)));
}

TEST(Capture, AFileThatCannotBeReadFailsTheWholeCapture) {
  Repo repo;
  repo.dir.write("ok", "x");
  // The walk lists the link, and opening it follows it to a target that does not exist, which
  // gives a read error that does not depend on file permissions.
  fs::create_symlink("nowhere", repo.root() / "dangling");
  const std::string want =
      "read " + (repo.root() / "dangling").string() + ": No such file or directory";
  // The readable file ok does not rescue the capture: no partial result comes back, and both ways
  // of reading give the same message.
  auto read = read_working_tree(repo.root());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), want);
  auto captured = capture_tree(repo.root(), repo.layout, false);
  ASSERT_FALSE(captured.has_value());
  EXPECT_EQ(captured.error(), want);
}

TEST(Capture, UncapturedEditsAgainstAVersion) {
  Repo repo;
  auto workspace = open_workspace(repo.root(), 1000, true, true);
  ASSERT_TRUE(workspace.has_value()) << workspace.error();
  // A version with no files, so that the new repository matches it and the first file written
  // counts as an edit.
  const codec::Oid empty = core::add_version_default(workspace->engine, {{}, "v", {}}).value();
  // Compares the whole expected value with false. A failed capture would not equal false, so it
  // cannot pass for an unchanged tree.
  EXPECT_EQ(has_uncaptured_edits(*workspace, empty), false);
  repo.dir.write("a.txt", "edit");
  EXPECT_EQ(has_uncaptured_edits(*workspace, empty), true);
  fs::create_symlink("nowhere", repo.root() / "dangling");
  // a.txt is still an edit, but the unreadable link makes the answer an error instead of true: the
  // capture must succeed before anything is compared.
  const auto failed = has_uncaptured_edits(*workspace, empty);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message.starts_with("read ")) << failed.error().message;
}

TEST(Capture, PublishedFlagOfTheAttributesOnDisk) {
  Repo repo;
  auto workspace = open_workspace(repo.root(), 1000, true, true);
  ASSERT_TRUE(workspace.has_value()) << workspace.error();
  EXPECT_FALSE(path_is_published_on_disk(*workspace, "docs/a.md"));
  repo.dir.write(".varnattributes", "docs/private.md internal\ndocs/** published\n");
  // The same open workspace sees the new rules, since they are read from disk on each call.
  EXPECT_TRUE(path_is_published_on_disk(*workspace, "docs/a.md"));
  EXPECT_FALSE(path_is_published_on_disk(*workspace, "docs/private.md"));
  EXPECT_FALSE(path_is_published_on_disk(*workspace, "src/a.c"));
}

TEST(Capture, FlagPathsInOrderOfAppearance) {
  Repo repo;
  auto workspace = open_workspace(repo.root(), 1000, true, true);
  ASSERT_TRUE(workspace.has_value()) << workspace.error();
  // The -m pair in the middle shows that other flags and their values are passed over without
  // disturbing the order of the results.
  const std::vector<std::string> words = {"--allow-demote", "a", "-m", "msg", "--allow-demote", "b",
                                          "--allow-demote"};
  EXPECT_EQ(flag_paths(*workspace, words, "--allow-demote").value(),
            (std::vector<std::string>{"a", "b"}));
  // A flag that does not occur gives an empty list, not an error.
  EXPECT_TRUE(flag_paths(*workspace, words, "--allow-reveal").value().empty());
  // Stays set for the rest of the test, so the refusal below is resolved from sub too.
  workspace->found_from = fs::path("sub");
  EXPECT_EQ(flag_paths(*workspace, words, "--allow-demote").value(),
            (std::vector<std::string>{"sub/a", "sub/b"}));
  // From sub, the first .. reaches the root and the second leaves it, so the path lies outside the
  // repository. The message quotes the word as typed.
  const std::vector<std::string> outside = {"--allow-demote", "../../x"};
  const auto refused = flag_paths(*workspace, outside, "--allow-demote");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "error");
  EXPECT_TRUE(refused.error().message.starts_with("../../x is outside the repo at "));
}

}  // namespace
}  // namespace varn::cli
