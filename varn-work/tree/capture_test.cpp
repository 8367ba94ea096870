#include "varn-work/tree/capture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>

#include "varn-codec/crypto.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-core/testing/bound_socket.hpp"
#include "varn-work/testing/scratch_dir.hpp"

namespace varn::work {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

codec::Bytes bytes_of(std::string_view text) {
  return codec::Bytes(text.begin(), text.end());
}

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
  TreeCapture capture(bool keep_cache_unsaved = false) const {
    auto captured = capture_tree(root(), layout, keep_cache_unsaved);
    EXPECT_TRUE(captured.has_value()) << captured.error().message;
    return captured ? std::move(*captured) : TreeCapture{};
  }
  std::string cache_file() const {
    const auto file = core::load_stat_cache(layout);
    return file ? std::string(file->bytes.begin(), file->bytes.end()) : std::string();
  }
};

TEST(Capture, BothCapturesAgreeOnEntriesAndVisibilities) {
  Repo repo;
  repo.dir.write(".varnattributes", "docs/** published\n*.md restricted=alice\n");
  repo.dir.write(".varnignore", "*.tmp\nbuild/\n");
  repo.dir.write("README.md", "readme");
  repo.dir.write("docs/a.txt", "a");
  repo.dir.write("src/x.c", "int x;");
  repo.dir.write("x.tmp", "ignored");
  repo.dir.write("build/out.o", "ignored");
  repo.dir.write("src/.git/HEAD", "never");

  auto read = read_working_tree(repo.root());
  ASSERT_TRUE(read.has_value()) << read.error().message;
  const TreeCapture captured = repo.capture();
  auto converted = capture_to_working_entries(captured);
  ASSERT_TRUE(converted.has_value()) << converted.error().message;

  const std::vector<std::string> want = {".varnattributes", ".varnignore", "README.md",
                                         "docs/a.txt", "src/x.c"};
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
    EXPECT_EQ(captured.entries[i].content_digest, codec::crypto::blake3(entry.bytes));
    EXPECT_EQ(captured.entries[i].visibility, entry.visibility);
  }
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
  repo.dir.write("docs/.varnignore", "nested");
  auto read = read_working_tree(repo.root());
  ASSERT_TRUE(read.has_value()) << read.error().message;
  std::vector<std::string> paths;
  for (const auto& entry : read->entries) paths.push_back(entry.path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{".varnattributes", ".varnignore", "docs/.varnignore"}));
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
  set_mtime(repo.root() / "f", kLongAgo);
  const TreeCapture first = repo.capture();
  EXPECT_EQ(first.contents.count("f"), 1u);

  // Same size and time, other bytes: only a read could notice, and none is made.
  repo.dir.write("f", "jello");
  set_mtime(repo.root() / "f", kLongAgo);
  const TreeCapture second = repo.capture();
  ASSERT_EQ(second.entries.size(), 1u);
  EXPECT_EQ(second.entries[0].content_digest, codec::crypto::blake3(bytes_of("hello")));
  EXPECT_TRUE(second.contents.empty());
  // Turning the capture back into bytes reads the file now.
  auto converted = capture_to_working_entries(second);
  ASSERT_TRUE(converted.has_value());
  EXPECT_EQ(converted->entries[0].bytes, bytes_of("jello"));

  // A new size is a miss.
  repo.dir.write("f", "hello!");
  set_mtime(repo.root() / "f", kLongAgo);
  EXPECT_EQ(repo.capture().entries[0].content_digest, codec::crypto::blake3(bytes_of("hello!")));
}

TEST(Capture, RacyFilesAreReadAgainAndForceASaveWhileAnIdleCaptureWritesNothing) {
  Repo repo;
  repo.dir.write("old", "o");
  set_mtime(repo.root() / "old", kLongAgo);
  (void)repo.capture();
  const std::string after_first = repo.cache_file();
  ASSERT_TRUE(after_first.starts_with("varn-stat-cache 1\nwalked "));

  // Nothing changed and nothing racy: the file is left as it was.
  EXPECT_TRUE(repo.capture().contents.empty());
  EXPECT_EQ(repo.cache_file(), after_first);

  // A new file is recorded only when the capture may save.
  repo.dir.write("new", "n");
  set_mtime(repo.root() / "new", kLongAgo);
  (void)repo.capture(/*keep_cache_unsaved=*/true);
  EXPECT_EQ(repo.cache_file(), after_first);

  // A file whose time is not before the cutoff is read every time, and each such capture
  // rewrites the cache although its entries stay the same.
  repo.dir.write("racy", "r");
  set_mtime(repo.root() / "racy", kFarAhead);
  (void)repo.capture();
  const std::string with_racy = repo.cache_file();
  const TreeCapture again = repo.capture();
  EXPECT_EQ(again.contents.count("racy"), 1u);
  EXPECT_EQ(again.contents.count("old"), 0u);
  const std::string rewritten = repo.cache_file();
  EXPECT_NE(rewritten, with_racy);
  EXPECT_EQ(rewritten.substr(rewritten.find('\n', 18)), with_racy.substr(with_racy.find('\n', 18)));
}

#if defined(VARN_CRASH_POINTS)
// A file whose time alone changed is read and hashed once, without its bytes being kept when
// only digests are asked for, and its refreshed entry lets the next capture trust it again
// without a read or a write.
TEST(Capture, ATouchedFileIsHashedOnceThenTrustedAgain) {
  Repo repo;
  repo.dir.write("a", "same");
  repo.dir.write("b", "kept");
  set_mtime(repo.root() / "a", kLongAgo);
  set_mtime(repo.root() / "b", kLongAgo);
  (void)repo.capture();
  std::vector<std::string> read;
  set_capture_read_hook_for_testing([&](std::string_view path) { read.emplace_back(path); });
  set_mtime(repo.root() / "a", kLongAgo + 1);
  auto touched = capture_tree(repo.root(), repo.layout, false, CaptureBytes::kDigestsOnly);
  ASSERT_TRUE(touched.has_value());
  EXPECT_EQ(read, std::vector<std::string>{"a"});
  EXPECT_TRUE(touched->contents.empty());
  EXPECT_EQ(touched->entries[0].content_digest, codec::crypto::blake3(bytes_of("same")));
  const std::string refreshed = repo.cache_file();
  read.clear();
  auto again = capture_tree(repo.root(), repo.layout, false, CaptureBytes::kDigestsOnly);
  set_capture_read_hook_for_testing({});
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(read.empty());
  EXPECT_EQ(repo.cache_file(), refreshed);
}
#endif

// A FIFO hung the read, a socket or an editor's dangling lock link failed every capture, and a
// file reached through a link to a directory of the tree was recorded where nothing can be
// written back.
TEST(Capture, OnlyRegularFilesAreCaptured) {
  Repo repo;
  repo.dir.write("ok", "x");
  repo.dir.write("src/x.c", "int x;");
  const fs::path root = repo.root();
  fs::create_symlink("nowhere", root / ".#ok");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);
  fs::create_symlink("pipe", root / "pipe-link");
  const core::testing::BoundSocket socket(root / "sock");
  fs::create_directory_symlink("src", root / "docs");
  fs::create_symlink("ok", root / "ok-link");

  const std::vector<std::string> want = {"ok", "ok-link", "src/x.c"};
  auto read = read_working_tree(root);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  std::vector<std::string> read_paths;
  for (const auto& entry : read->entries) read_paths.push_back(entry.path);
  EXPECT_EQ(read_paths, want);
  EXPECT_EQ(read->entries[1].bytes, bytes_of("x"));
  const TreeCapture captured = repo.capture();
  std::vector<std::string> captured_paths;
  for (const auto& entry : captured.entries) captured_paths.push_back(entry.path);
  EXPECT_EQ(captured_paths, want);
}

TEST(Capture, ANameNoRepositoryPathCarriesIsRefusedUnlessIgnored) {
  struct Case {
    const char* name;
    const char* refusal;
    const char* rule;  // a rule that ignores the file
  };
  const Case cases[] = {
      {"a\\b",
       "a\\b: a repository path cannot carry this file name — it holds a `\\`, which reads as a "
       "directory separator, so two files could become one path. Rename the file, or list it in "
       "`.varnignore` so that varn leaves it alone.",
       "a\\b"},
      {"bad\xff.txt",
       "bad\xef\xbf\xbd.txt: a repository path cannot carry this file name — it is not valid "
       "UTF-8, so it would be recorded under another name. Rename the file, or list it in "
       "`.varnignore` so that varn leaves it alone.",
       "bad*"},
      // A directory whose name cannot be carried is refused through the files below it.
      {"d\\e/f", "d\\e/f: a repository path cannot carry this file name", "d\\e/"},
  };
  for (const Case& c : cases) {
    Repo repo;
    repo.dir.write(c.name, "x");
    auto read = read_working_tree(repo.root());
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_TRUE(read.error().message.starts_with(c.refusal)) << read.error().message;
    auto captured = capture_tree(repo.root(), repo.layout, false);
    ASSERT_FALSE(captured.has_value()) << c.name;
    EXPECT_EQ(captured.error().message, read.error().message);
    // Ignored, the same file is no obstacle.
    repo.dir.write(".varnignore", c.rule);
    auto ignored = read_working_tree(repo.root());
    ASSERT_TRUE(ignored.has_value()) << ignored.error().message;
    EXPECT_EQ(ignored->entries.size(), 1u) << c.name;  // `.varnignore` alone
  }
}

// A file the stat cache vouched for is read when its bytes are asked for; by then it may be gone
// or no longer a file.
TEST(Capture, AFileThatCannotBeReadFailsTheConversion) {
  struct Case {
    std::function<void(const fs::path&)> change;
    std::string reason;
  };
  ScratchDir outside;
  outside.write("elsewhere", "outside bytes");
  const Case cases[] = {
      {[](const fs::path& file) { fs::remove(file); }, "No such file or directory"},
      {[](const fs::path& file) {
         fs::remove(file);
         ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
       },
       "not a regular file"},
      // Read through, the link would hand the conversion bytes from outside the tree.
      {[&](const fs::path& file) {
         fs::remove(file);
         fs::create_symlink(outside.path() / "elsewhere", file);
       },
       "it became a symbolic link after the working tree was listed; nothing is read through a "
       "link the listing did not hold, so no byte from outside the tree is captured — run the "
       "command again"},
  };
  for (const Case& c : cases) {
    Repo repo;
    repo.dir.write("f", "hello");
    set_mtime(repo.root() / "f", kLongAgo);
    (void)repo.capture();
    TreeCapture vouched = repo.capture();
    ASSERT_TRUE(vouched.contents.empty());
    c.change(repo.root() / "f");
    const auto failed = capture_to_working_entries(std::move(vouched));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "read " + (repo.root() / "f").string() + ": " + c.reason);
    EXPECT_EQ(failed.error().code, "error");
  }
}

// A link records its target's bytes at its own path: it is sealed by the stricter of its own
// rule and its target's, published only when both are, and a pair of rules neither of which is
// at least as strict as the other refuses the capture by name.
TEST(Capture, ALinkIsSealedAtTheStricterOfItsOwnRuleAndItsTargets) {
  struct Case {
    const char* attributes;
    const char* target;                       // as the link `plain/l` holds it
    std::optional<codec::Visibility> sealed;  // none: refused
    bool published = false;
  };
  const Case cases[] = {
      {"secret/** restricted=alice\n", "../secret/a.txt", codec::Visibility::restricted({"alice"})},
      {"plain/** published\nsecret/** restricted=alice\n", "../secret/a.txt",
       codec::Visibility::restricted({"alice"})},
      {"plain/** restricted=alice\nsecret/** restricted=alice,bob\n", "../secret/a.txt",
       codec::Visibility::restricted({"alice"})},
      {"plain/** restricted=alice,bob\nsecret/** restricted=bob\n", "../secret/a.txt",
       codec::Visibility::restricted({"bob"})},
      {"pub/** published\n", "../pub/p.txt", codec::Visibility::internal(), false},
      {"pub/** published\nplain/** published\n", "../pub/p.txt", codec::Visibility::internal(),
       true},
      {"plain/** restricted=bob\nsecret/** restricted=alice\n", "../secret/a.txt", std::nullopt},
      {"plain/** embargoed=9\nsecret/** restricted=alice\n", "../secret/a.txt", std::nullopt},
  };
  for (const Case& c : cases) {
    Repo repo;
    repo.dir.write(".varnattributes", c.attributes);
    repo.dir.write("secret/a.txt", "restricted bytes");
    repo.dir.write("pub/p.txt", "published bytes");
    repo.dir.mkdir("plain");
    fs::create_symlink(c.target, repo.root() / "plain" / "l");
    const std::string target_path = fs::path(c.target).lexically_relative("..").generic_string();
    auto read = read_working_tree(repo.root());
    auto captured = capture_tree(repo.root(), repo.layout, false);
    if (!c.sealed) {
      ASSERT_FALSE(read.has_value()) << c.attributes;
      ASSERT_FALSE(captured.has_value()) << c.attributes;
      EXPECT_EQ(read.error().code, "link_seal");
      EXPECT_EQ(captured.error().message, read.error().message);
      EXPECT_TRUE(read.error().message.starts_with("refusing to capture `plain/l` → `" +
                                                   target_path + "` ("))
          << read.error().message;
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error().message;
    ASSERT_TRUE(captured.has_value()) << captured.error().message;
    const auto entry =
        std::ranges::find(read->entries, std::string("plain/l"), &capture::WorkingEntry::path);
    ASSERT_NE(entry, read->entries.end()) << c.attributes;
    EXPECT_EQ(entry->visibility, *c.sealed) << c.attributes;
    EXPECT_EQ(entry->bytes,
              bytes_of(target_path == "secret/a.txt" ? "restricted bytes" : "published bytes"));
    EXPECT_EQ(read->visibilities, captured->visibilities) << c.attributes;
    EXPECT_EQ(captured_path_published(read->attribute_rules, read->links, "plain/l"), c.published)
        << c.attributes;
    EXPECT_EQ(captured->links, read->links);
    EXPECT_EQ(read->links.at("plain/l").source, target_path);
    // The bytes read again later come through the target's own path too.
    auto converted = capture_to_working_entries(std::move(*captured));
    ASSERT_TRUE(converted.has_value()) << converted.error().message;
  }
}

#if defined(VARN_CRASH_POINTS)
// Another process swaps what the walk listed, or a directory above it, for a link to outside the
// tree before the capture reads it: nothing is read through the link, and the capture says what
// changed. A link inside the tree is read through its target's own path, which a swap of a
// directory on that path cannot lead outside either. A directory the capture already holds open
// is read on from where it was listed.
TEST(Capture, WhatTheWalkListedSwappedForALinkIsNeverReadThrough) {
  struct Case {
    const char* swapped;  // what becomes a link to the outside
    const char* listed;   // the file whose read the swap comes just before
    const char* refused;  // the path the refusal names; none: the capture goes on
    const char* what;
  };
  const Case cases[] = {
      {"d/f.txt", "d/f.txt", "d/f.txt", "it"},
      {"d", "d/e/f.txt", "d/e/f.txt", "the directory `d` above it"},
      {"d/e", "d/e/f.txt", "d/e/f.txt", "the directory `d/e` above it"},
      {"x", "l.txt", "x/f.txt", "the directory `x` above it"},
      {"d", "d/f.txt", nullptr, ""},
  };
  ScratchDir outside;
  for (const char* file : {"d/f.txt", "d/e/f.txt", "x/f.txt"}) outside.write(file, "OUTSIDE");
  for (const Case& c : cases) {
    for (const bool digests : {false, true}) {
      Repo repo;
      repo.dir.write("d/f.txt", "inside");
      repo.dir.write("d/e/f.txt", "inside");
      repo.dir.write("x/f.txt", "inside");
      fs::create_symlink("x/f.txt", repo.root() / "l.txt");
      bool swapped = false;
      set_capture_read_hook_for_testing([&](std::string_view relative) {
        if (swapped || relative != c.listed) return;
        swapped = true;
        const fs::path at = repo.root() / c.swapped;
        fs::rename(at, repo.root() / "moved-away");
        fs::create_symlink(outside.path() / c.swapped, at);
      });
      std::optional<CliError> failed;
      std::map<std::string, codec::Bytes> bytes;
      if (digests) {
        auto captured = capture_tree(repo.root(), repo.layout, true);
        if (!captured) failed = captured.error();
        if (captured) bytes.insert(captured->contents.begin(), captured->contents.end());
      } else {
        auto read = read_working_tree(repo.root());
        if (!read) failed = read.error();
        if (read) {
          for (const auto& entry : read->entries) bytes.emplace(entry.path, entry.bytes);
        }
      }
      set_capture_read_hook_for_testing({});
      ASSERT_TRUE(swapped) << c.swapped;
      for (const auto& [path, held] : bytes) {
        EXPECT_NE(held, bytes_of("OUTSIDE")) << path << " of " << c.swapped << " via " << c.listed;
      }
      if (c.refused == nullptr) {
        ASSERT_FALSE(failed.has_value()) << failed->message;
        EXPECT_EQ(bytes.at(c.listed), bytes_of("inside"));
        continue;
      }
      ASSERT_TRUE(failed.has_value()) << c.swapped << " via " << c.listed;
      EXPECT_EQ(failed->message,
                "read " + (repo.root() / c.refused).string() + ": " + c.what +
                    " became a symbolic link after the working tree was listed; nothing is read "
                    "through a link the listing did not hold, so no byte from outside the tree "
                    "is captured — run the command again");
      EXPECT_EQ(failed->code, "error");
    }
  }
}
#endif

TEST(Capture, PublishedFlagOfTheAttributesOnDisk) {
  Repo repo;
  EXPECT_FALSE(path_is_published_on_disk(repo.root(), "docs/a.md"));
  repo.dir.write(".varnattributes", "docs/private.md internal\ndocs/** published\n");
  EXPECT_TRUE(path_is_published_on_disk(repo.root(), "docs/a.md"));
  EXPECT_FALSE(path_is_published_on_disk(repo.root(), "docs/private.md"));
  EXPECT_FALSE(path_is_published_on_disk(repo.root(), "src/a.c"));
}

}  // namespace
}  // namespace varn::work
