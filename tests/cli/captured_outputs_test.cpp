// Files the verbs write for the user over a store that a primary and a lane share: none may land
// where the next capture of either working tree takes it in while it holds keys or sealed
// plaintext, nor replace the files of the store or of either tree's `.varn`. Each refusal names
// the tree and leaves nothing behind; a place outside both trees takes the same files.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOutputsAttributes = "secret.txt restricted=alice,bob,carol\n";

// alice's primary with a.txt and secret.txt (restricted to alice, bob and carol, granted to bob
// and carol and to alice herself by file), and a lane "ln" beside it that holds restricted keys.
struct TwoTrees {
  Session s;
  fs::path primary;
  fs::path lane;
  TwoTrees() {
    s.set_env("VARN_CLOCK", "1700000000");
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file(".varnattributes", kOutputsAttributes);
    s.write_file("a.txt", "a\n");
    s.write_file("secret.txt", "classified\n");
    EXPECT_EQ(s.run({"new", "-m", "base"}).status, 0);
    for (const char* grantee : {"bob", "carol", "alice"}) {
      const Result granted =
          s.run({"grant", "secret.txt", grantee, away(std::string(grantee) + ".bundle")});
      EXPECT_EQ(granted.status, 0) << granted.err;
    }
    const Result spawned = s.run({"lane", "new", "--name", "ln", "--hold-restricted", "--at",
                                  (s.work().parent_path() / "ln").string()});
    EXPECT_EQ(spawned.status, 0) << spawned.err;
    primary = fs::canonical(s.work());
    lane = fs::canonical(s.work().parent_path() / "ln");
  }
  // Outside both working trees.
  std::string away(const std::string& name) const { return (s.home() / name).string(); }
};

// Every file under `root` with its bytes, but the stat cache: grant and maroon capture before
// they refuse, and a capture of an unchanged tree may still restamp its walk.
std::map<std::string, std::string> outputs_tree_bytes(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().filename() == "stat-cache") continue;
    std::string bytes;
    if (FILE* in = std::fopen(entry.path().c_str(), "rb")) {
      char buffer[4096];
      std::size_t n = 0;
      while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) bytes.append(buffer, n);
      std::fclose(in);
    }
    files[fs::relative(entry.path(), root).generic_string()] = bytes;
  }
  return files;
}

TEST(CapturedOutputs, NoVerbWritesIntoTheOtherTreeOrItsMetadata) {
  TwoTrees t;
  const std::string in_primary = " inside the working tree at " + t.primary.string();
  const std::string in_lane = " inside the working tree at " + t.lane.string();
  const std::string bundle_tail =
      ": a grant bundle carries its content key in the clear, and the next capture would record "
      "it as `internal` content that every relay you push to can read — write it outside the "
      "repository, or where `.varnignore` excludes it";
  const std::string bundle_store =
      " inside the repository's `.varn` or `.git` directory: a grant bundle must never replace "
      "the store's own files — write it outside the repository";
  const std::string wave_tail =
      ": they carry content keys in the clear, and the next capture would record them as "
      "`internal` content that every relay you push to can read — name a directory outside the "
      "repository, or one `.varnignore` excludes";
  const std::string wave_store =
      " inside the repository's `.varn` or `.git` directory: a bundle must never replace the "
      "store's own files — name a directory outside the repository";
  const std::string archive_tail =
      ": it would hold 1 path(s) sealed narrower than internal (secret.txt) as plain bytes, and "
      "the next capture would record that file under its own rule — write it outside the working "
      "tree, or leave those paths out with a pathspec";
  const std::string archive_store =
      " inside the repository's `.varn` or `.git` directory: an archive must never replace the "
      "store's own files — write it outside the repository";

  struct Case {
    fs::path cwd;
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {t.primary,
       {"grant", "a.txt", "bob", "../ln/b.bundle"},
       "refusing to write ../ln/b.bundle" + in_lane + bundle_tail},
      {t.primary,
       {"grant", "a.txt", "bob", "../ln/.varn/b.bundle"},
       "refusing to write ../ln/.varn/b.bundle" + bundle_store},
      {t.primary,
       {"maroon", "secret.txt", "carol", "../ln/wave"},
       "refusing to write ../ln/wave/grant-bob.bundle" + in_lane + bundle_tail},
      {t.primary,
       {"maroon", "secret.txt", "carol", "../ln/.varn"},
       "refusing to write ../ln/.varn/grant-bob.bundle" + bundle_store},
      {t.primary,
       {"id", "rotate", "../ln/wave"},
       "refusing to write re-grant bundles into ../ln/wave" + in_lane + wave_tail},
      {t.primary,
       {"id", "rotate", "../ln/.varn/wave"},
       "refusing to write re-grant bundles into ../ln/.varn/wave" + wave_store},
      {t.primary,
       {"archive", "../ln/leak.tar"},
       "refusing to write ../ln/leak.tar" + in_lane + archive_tail},
      {t.lane,
       {"archive", "../" + t.primary.filename().string() + "/leak.tar"},
       "refusing to write ../" + t.primary.filename().string() + "/leak.tar" + in_primary +
           archive_tail},
      {t.lane,
       {"archive", "../" + t.primary.filename().string() + "/.varn/graph"},
       "refusing to write ../" + t.primary.filename().string() + "/.varn/graph" + archive_store},
  };
  const auto primary_before = outputs_tree_bytes(t.primary);
  const auto lane_before = outputs_tree_bytes(t.lane);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    expect_refused(t.s.run(c.args, {}, c.cwd), refusal(c.want));
  }
  EXPECT_EQ(outputs_tree_bytes(t.primary), primary_before);
  EXPECT_EQ(outputs_tree_bytes(t.lane), lane_before);

  // Outside both trees every one of them writes.
  const std::vector<std::vector<std::string>> away = {
      {"grant", "a.txt", "bob", t.away("b.bundle")},
      {"archive", t.away("all.tar")},
      {"maroon", "secret.txt", "carol", t.away("wave")},
      {"id", "rotate", t.away("rotated")},
  };
  for (const std::vector<std::string>& args : away) {
    SCOPED_TRACE(args.front());
    const Result written = t.s.run(args);
    EXPECT_EQ(written.status, 0) << written.err;
    EXPECT_TRUE(fs::exists(args.back())) << args.back();
  }
}

// `format-patch` writes where it runs, which is inside its own tree (lanes never nest in the
// primary): run from inside a store's directory, it would write among the store's files.
TEST(CapturedOutputs, FormatPatchNeverWritesIntoAStore) {
  TwoTrees t;
  for (const fs::path& cwd : {t.primary / ".varn", t.lane / ".varn"}) {
    SCOPED_TRACE(cwd.string());
    const Result refused = t.s.run({"format-patch", "HEAD"}, {}, cwd);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(refused.err.ends_with(
        " inside the repository's `.varn` or `.git` directory: a patch must never replace the "
        "store's own files — write it outside the repository\n"))
        << refused.err;
    for (const auto& entry : fs::directory_iterator(cwd)) {
      EXPECT_NE(entry.path().extension(), ".patch") << entry.path();
    }
  }
}

}  // namespace
}  // namespace varn::test
