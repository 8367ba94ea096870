// `varn format-patch` as a user runs it: the patch files and their exact bytes, a series with its
// numbering and folded messages, the fidelity rows for what cannot go out in the clear, the
// refusals, and patches that `git apply` takes in a git tree.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"
#include "varn-codec/ids.hpp"

namespace varn::test {
namespace {

// Runs the varn program through a Session and compares its output, its files and git's result with
// text built here. Each test works in its own PatchRepo, which pins the clock and creates alice's
// identity; changes are recorded first and exported afterwards. Where a whole patch is pinned,
// plain_rows() builds the expected header from the versions the log reports; elsewhere patch_row()
// picks out single rows. The last test feeds the exported patches to git and compares patch_tree()
// maps of both directories.
constexpr std::string_view kPatchClock = "1700000000";
// The same instant as kPatchClock, in UTC: 1700000000 is 19675 whole days plus 80000 seconds, and
// 80000 seconds is 22:13:20. plain_rows() uses one for `authored-at` and the other for `date`, so
// the two must change together.
constexpr std::string_view kPatchDate = "2023-11-14 22:13:20 UTC";

// A repository of alice's under the patch clock.
struct PatchRepo {
  Session s;
  // The clock is set before `init` so that every later run in this session shares it. gtest's
  // fatal assertions cannot be used in a constructor, so a failed init is reported and the test
  // body still runs.
  PatchRepo() {
    s.set_env("VARN_CLOCK", std::string(kPatchClock));
    const Result init = s.run({"init", "--identity", "alice"});
    EXPECT_EQ(init.status, 0) << init.err;
  }
  // The message is passed as a single argument, so a text of several lines arrives whole. A failed
  // ASSERT returns from this method only; the calling test carries on.
  void record(const std::string& message) const {
    const Result r = s.run({"new", "-m", message});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Hex of alice's public key, as the `author-key` row prints it, read from the file the
  // repository keeps. If the line does not parse, the result is an empty string, so the header
  // comparison fails too instead of an empty optional being read.
  std::string key_hex() const {
    std::string line = s.read_file(".varn/id.pub");
    while (!line.empty() && line.back() == '\n') line.pop_back();
    const auto key = codec::parse_openssh_public_key_line(line);
    EXPECT_TRUE(key.has_value());
    return key ? codec::hex_encode(key->span()) : std::string();
  }
  // The command prints full paths, so expected names are joined to the working directory here.
  std::string full_path(const std::string& name) const { return (s.work() / name).string(); }
};

// The header rows from `patch` through `author-key` for a change of alice's with nothing left out.
std::string plain_rows(const PatchRepo& r, const LoggedVersion& v, const std::string& position,
                       const std::string& parent) {
  // `position` is the place in the series, such as "2/4", and `parent` is a version or the word
  // "none". The omission, unchanged and lossy rows are fixed, so this header fits only a change
  // whose paths all go out in the clear and unaltered.
  return "varn-patch 1 " + v.version + "\npatch: " + position +
         "\nchange: " + change_letters(v.change) + "\nversion: " + v.version +
         "\nparent: " + parent +
         "\nomitted: 0\nomitted-reasons: none\nunchanged: 0\nlossy: none\nauthor: alice\n"
         "author-key: " +
         r.key_hex() + "\nauthored-at: " + std::string(kPatchClock) +
         "\ndate: " + std::string(kPatchDate) + "\n";
}

// The value of the first row with this key.
std::string patch_row(const std::string& text, const std::string& key) {
  for (const std::string& line : text_lines(text)) {
    // The key must open the line and be followed by a colon and a space, so "patch" does not match
    // the "varn-patch 1" line. The value starts two characters past the key: "patch: 2/4" gives
    // "2/4".
    if (line.starts_with(key + ": ")) return line.substr(key.size() + 2);
  }
  // A marker instead of an empty string, so that a missing row cannot pass for a row with an empty
  // value.
  return "<absent>";
}

TEST(FormatPatch, FirstChangeAsAFileAndOnStandardOutput) {
  PatchRepo r;
  r.s.write_file("c.txt", "hello\n");
  r.record("Fix: the parser (again)!");
  const LoggedVersion v = logged_versions(r.s).at("Fix: the parser (again)!");
  // Taken after recording and before the first export, so that the comparison at the end covers
  // both the file run and the standard output run.
  const auto store_before = store_file_bytes(r.s.work());

  // The slug is the subject in lower case with each run of other characters turned into one hyphen
  // and none left at the end: "Fix: the parser (again)!" becomes "fix-the-parser-again".
  const std::string name = "0001-fix-the-parser-again.patch";
  expect_ok(r.s.run({"format-patch", "HEAD"}), r.full_path(name) + "\n");
  const std::string expected = plain_rows(r, v, "1/1", "none") +
                               "subject: Fix: the parser (again)!\n"
                               "message: Fix: the parser (again)!\n"
                               "\n"
                               "---\n"
                               "diff --git a/c.txt b/c.txt\n"
                               "new file mode 100644\n"
                               "--- /dev/null\n"
                               "+++ b/c.txt\n"
                               "@@ -0,0 +1,1 @@\n"
                               "+hello\n"
                               "--\n"
                               "1 path rendered in the clear\n";
  EXPECT_EQ(r.s.read_file(name), expected);

  // Standard output carries the same text and no file is written; from a subdirectory too.
  std::filesystem::remove(r.s.work() / name);
  r.s.make_dir("sub");
  // The file from the first run was removed above, so its absence afterwards shows that this run
  // wrote none. `sub` is checked too, since a stray file could land in the directory the command
  // runs in.
  const Result from_sub = r.s.run({"format-patch", "HEAD", "--stdout"}, {}, "sub");
  EXPECT_EQ(from_sub.status, 0) << from_sub.err;
  EXPECT_EQ(from_sub.out, expected);
  EXPECT_FALSE(std::filesystem::exists(r.s.work() / name));
  EXPECT_TRUE(std::filesystem::is_empty(r.s.work() / "sub"));
  // The verb is read-only.
  EXPECT_EQ(store_file_bytes(r.s.work()), store_before);
}

// A patch carries anyone's bytes: shown on a terminal they are caged, so an escape sequence in a
// line cannot steer it; written to a file or a pipe they stay as recorded, for `apply-patch`.
TEST(FormatPatch, ATerminalSeesEscapesCagedWhileFilesAndPipesKeepTheBytes) {
  PatchRepo r;
  // One sequence sets the window title and ends with the bell byte, the others switch colour. Each
  // hex escape is followed by a character that is not a hex digit, otherwise the compiler would
  // read it into the escape.
  const std::string content = "title \x1b]0;owned\x07 red \x1b[31mred\x1b[0m\n";
  r.s.write_file("c.txt", content);
  r.record("paint");
  const std::string raw_line = "+" + content;
  // Each control byte becomes its visible picture at U+2400 plus its value: 0x1b turns into U+241B
  // (e2 90 9b) and 0x07 into U+2407 (e2 90 87). The printable rest of each sequence stays as it
  // was.
  const std::string caged_line =
      "+title \xe2\x90\x9b]0;owned\xe2\x90\x87 red \xe2\x90\x9b[31mred\xe2\x90\x9b[0m\n";

  const Result shown = r.s.run_in_terminal({"format-patch", "HEAD", "--stdout"});
  EXPECT_EQ(shown.status, 0) << shown.out;
  EXPECT_EQ(shown.out.find('\x1b'), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find('\x07'), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find(caged_line), std::string::npos) << shown.out;

  const Result piped = r.s.run({"format-patch", "HEAD", "--stdout"});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_NE(piped.out.find(raw_line), std::string::npos) << piped.out;

  // Run in a terminal as well, but the patch goes to a file: what decides the caging is where the
  // bytes land, not how the command was started.
  const Result filed = r.s.run_in_terminal({"format-patch", "HEAD"});
  EXPECT_EQ(filed.status, 0) << filed.out;
  EXPECT_NE(r.s.read_file("0001-paint.patch").find(raw_line), std::string::npos);
}

TEST(FormatPatch, SeriesNumberingFoldingAndSlugs) {
  PatchRepo r;
  r.s.write_file("c.txt", "hello\n");
  r.record("first");
  r.s.write_file("c.txt", "hello\nworld\n");
  // Only the first line becomes the subject, the slug and the key in logged_versions(); the rest
  // reaches the `message` row alone.
  r.record("Second change\n\nIt adds a line.\nJust one.\n");
  r.s.write_file("d.txt", "d\n");
  r.record("none");
  r.s.write_file("e.txt", "e\n");
  r.record("Été: fix it");
  const auto v = logged_versions(r.s);
  const LoggedVersion& first = v.at("first");
  const LoggedVersion& second = v.at("Second change");

  // The number is the place in the series, padded to four digits. The subject "none" yields no
  // slug of its own and falls back to "patch", and the accented letters of "Été" are dropped,
  // which leaves "t-fix-it".
  const std::vector<std::string> names = {"0001-first.patch", "0002-second-change.patch",
                                          "0003-patch.patch", "0004-t-fix-it.patch"};
  // An older file of the same name is replaced.
  r.s.write_file(names[1], "stale\n");
  std::string listed;
  for (const std::string& name : names) listed += r.full_path(name) + "\n";
  expect_ok(r.s.run({"format-patch", "ancestors(HEAD)"}), listed);

  const std::string second_text = r.s.read_file(names[1]);
  // Message lines after the first are indented by one space, so a blank line in the message
  // becomes a lone space and cannot be taken for the empty line that ends the header. The
  // message's final newline adds no row.
  EXPECT_EQ(second_text, plain_rows(r, second, "2/4", first.version) +
                             "subject: Second change\n"
                             "message: Second change\n"
                             " \n"
                             " It adds a line.\n"
                             " Just one.\n"
                             "\n"
                             "---\n"
                             "diff --git a/c.txt b/c.txt\n"
                             "--- a/c.txt\n"
                             "+++ b/c.txt\n"
                             "@@ -1,1 +1,2 @@\n"
                             " hello\n"
                             "+world\n"
                             "--\n"
                             "1 path rendered in the clear\n");
  std::string joined;
  // Checks each file's place in the series and builds the text expected on standard output. The
  // separator goes in before every patch but the first, so there is none at the end.
  for (std::size_t k = 0; k < names.size(); ++k) {
    const std::string text = r.s.read_file(names[k]);
    EXPECT_EQ(patch_row(text, "patch"), std::to_string(k + 1) + "/4") << names[k];
    if (k > 0) joined += "\n";
    joined += text;
  }
  EXPECT_EQ(patch_row(r.s.read_file(names[0]), "parent"), "none");
  // Only the file name falls back for this subject; the row keeps the word as recorded.
  EXPECT_EQ(patch_row(r.s.read_file(names[2]), "subject"), "none");

  // All four on standard output, one empty line between two.
  expect_ok(r.s.run({"format-patch", "ancestors(HEAD)", "--stdout"}), joined);

  // A selector names one change, whatever its ancestors.
  expect_ok(r.s.run({"format-patch", second.version.substr(0, 12)}),
            r.full_path("0001-second-change.patch") + "\n");
  // Exported alone, the change is numbered 1/1, and that row is the only difference from its text
  // in the series: its parent is still the first change. The 10 replaced characters are exactly
  // "patch: 2/4".
  EXPECT_EQ(r.s.read_file("0001-second-change.patch"),
            std::string(second_text).replace(second_text.find("patch: 2/4"), 10, "patch: 1/1"));
}

TEST(FormatPatch, WhatCannotGoOutInTheClearIsNamedAndCounted) {
  PatchRepo r;
  // The length is given because a plain literal would end at the zero byte, leaving "x" and
  // nothing binary to leave out.
  r.s.write_file("bin.dat", std::string("x\0y", 3));
  r.record("binary");
  // The embargo ends at 1900000000, well after the pinned clock of 1700000000, so the content is
  // still sealed when the export runs.
  r.s.write_file(".varnattributes", "later.txt embargoed=1900000000\n");
  r.s.write_file("later.txt", "not yet\n");
  r.s.write_file("dos.txt", "one\r\ntwo\r\n");
  r.record("embargo and crlf");

  const Result binary = r.s.run({"format-patch", "HEAD~1", "--stdout"});
  ASSERT_EQ(binary.status, 0) << binary.err;
  EXPECT_EQ(patch_row(binary.out, "omitted"), "1");
  EXPECT_EQ(patch_row(binary.out, "omitted-reasons"), "binary=1");
  // A path left out whole counts as omitted, not as lossy; `lossy` speaks of content that is drawn
  // but altered.
  EXPECT_EQ(patch_row(binary.out, "lossy"), "none");
  // Matching the end of the output pins the whole tail: the omission is named before the "--"
  // line, no diff stanza follows it, and the two counts add up to the change's single path.
  EXPECT_TRUE(binary.out.ends_with(
      "\n---\n"
      "omitted from the diff below — named here so that a path left out is never read as a path "
      "that did not change:\n"
      "  +  bin.dat                internal   — binary content is never encoded into a patch — "
      "varn has no binary-patch format (absent → 3 bytes)\n"
      "\n"
      "--\n"
      "0 paths rendered in the clear\n"
      "1 path omitted from the diff and named above, with the reason for each\n"))
      << binary.out;

  const Result mixed = r.s.run({"format-patch", "HEAD", "--stdout"});
  ASSERT_EQ(mixed.status, 0) << mixed.err;
  EXPECT_EQ(patch_row(mixed.out, "omitted"), "1");
  EXPECT_EQ(patch_row(mixed.out, "omitted-reasons"), "embargoed=1");
  // dos.txt is drawn, so it is not among the omitted, but its CRLF endings are lost and this row
  // says so.
  EXPECT_EQ(patch_row(mixed.out, "lossy"), "crlf-normalized");
  EXPECT_NE(mixed.out.find("content is embargoed until 1900000000 (2030-03-17 17:46:40 UTC) — "
                           "the key is withheld from everyone until then, its author included "
                           "(ADR 0007), so no grant opens it early\n"),
            std::string::npos)
      << mixed.out;
  // The CRLF file goes out with LF lines; the embargoed one has no stanza.
  EXPECT_NE(mixed.out.find("+++ b/dos.txt\n@@ -0,0 +1,2 @@\n+one\n+two\n"), std::string::npos)
      << mixed.out;
  EXPECT_EQ(mixed.out.find("diff --git a/later.txt"), std::string::npos) << mixed.out;
}

TEST(FormatPatch, Refusals) {
  PatchRepo r;
  r.s.write_file("c.txt", "hello\n");
  r.record("first");
  const auto store_before = store_file_bytes(r.s.work());
  // The second selector intersects HEAD with everything but HEAD, so it parses and is empty in any
  // repository.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"format-patch"}, "usage: varn format-patch <selector|revset> [--stdout]"},
      {{"format-patch", "HEAD & ~HEAD"},
       "revset 'HEAD & ~HEAD' named no change — an empty answer here would leave you with no "
       "files and no reason, so it is refused rather than printed"},
  };
  for (const auto& c : cases) {
    expect_refused(r.s.run(c.args), refusal(c.message));
    // The same case again with `--stdout`, on a copy of the arguments: a refusal must not depend
    // on where the patch would have gone.
    expect_refused(r.s.run([&] {
      auto args = c.args;
      args.emplace_back("--stdout");
      return args;
    }()),
                   refusal(c.message));
  }
  EXPECT_EQ(store_file_bytes(r.s.work()), store_before);
  for (const auto& entry : std::filesystem::directory_iterator(r.s.work())) {
    EXPECT_NE(entry.path().extension(), ".patch") << entry.path();
  }
}

// A patch file written in the tree is recorded by the next capture under the tree's rules, so a
// patch drawing sealed content in the clear goes to standard output or where `.varnignore` keeps
// it out; a series holding one such change writes none of its files.
TEST(FormatPatch, SealedContentInTheClearIsNeverWrittenWhereTheNextCaptureTakesIt) {
  PatchRepo r;
  // Restricting to alice seals the content while leaving her, who runs the export, able to read
  // it; that is what puts plaintext in a patch. No file is written under emb/, so the embargo rule
  // matches nothing here.
  r.s.write_file(".varnattributes", "sec/** restricted=alice\nemb/** embargoed=1800000000\n");
  r.s.write_file("plain.txt", "open\n");
  r.record("open");
  r.s.write_file("sec/a.txt", "classified\n");
  r.record("restricted");
  r.s.write_file("plain.txt", "open again\n");
  r.record("open again");
  // Builds the expected refusal, which names the full path of the one patch that draws the sealed
  // file.
  auto refused = [&](const std::string& name) {
    return "refusing to write " + r.full_path(name) +
           " inside the working tree: it draws sec/a.txt in the clear, content sealed narrower "
           "than "
           "internal, and the next capture would record the patch as `internal` content that every "
           "relay you push to can read — write it with `--stdout` to a file outside the "
           "repository, "
           "or where `.varnignore` excludes it";
  };
  // HEAD touches only plain.txt and is written, although its ancestor holds sealed content. HEAD~1
  // is the sealed change, which is second in the series of three, hence the 0002 name. With
  // `*.patch` ignored, the next capture would not take the file, so the same change is written.
  const struct {
    std::string selection;
    std::string ignore;   // .varnignore's text, none when empty
    std::string refused;  // the file named in the refusal, none when the files are written
  } cases[] = {
      {"HEAD", "", ""},
      {"HEAD~1", "", "0001-restricted.patch"},
      {"ancestors(HEAD)", "", "0002-restricted.patch"},
      {"HEAD~1", "*.patch\n", ""},
  };
  for (const auto& c : cases) {
    // The ignore file is set afresh for every case, so that one left by an earlier case cannot
    // decide a later one.
    if (c.ignore.empty()) {
      std::filesystem::remove(r.s.work() / ".varnignore");
    } else {
      r.s.write_file(".varnignore", c.ignore);
    }
    const Result run = r.s.run({"format-patch", c.selection});
    if (c.refused.empty()) {
      EXPECT_EQ(run.status, 0) << c.selection << run.err;
    } else {
      expect_refused(run, refusal(refused(c.refused)));
    }
    // Patches are removed as they are found, so each case starts from a tree without any.
    bool any = false;
    for (const auto& entry : std::filesystem::directory_iterator(r.s.work())) {
      if (entry.path().extension() == ".patch") {
        any = true;
        std::filesystem::remove(entry.path());
      }
    }
    // For the series this also shows that the harmless first patch was not written: the refusal
    // comes before any file is made.
    EXPECT_EQ(any, c.refused.empty()) << c.selection;
  }
  const Result out = r.s.run({"format-patch", "HEAD~1", "--stdout"});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_NE(out.out.find("+classified\n"), std::string::npos) << out.out;
  // The warning goes to standard error, which keeps standard output a patch that can be applied.
  EXPECT_NE(out.err.find("standard output holds restricted or embargoed content in the clear "
                         "(sec/a.txt)"),
            std::string::npos)
      << out.err;

  // Sent to a file of the user's choosing, the plaintext is still its owner's alone.
  const std::filesystem::path outside = r.s.work().parent_path() / "out.patch";
  // The shell creates the file before varn starts, with mode 0644 under umask 022. The 0600 seen
  // below is therefore varn narrowing the file behind its own standard output.
  const Result redirected =
      r.s.run_shell("umask 022\n\"$1\" format-patch HEAD~1 --stdout >" + outside.string() + "\n");
  ASSERT_EQ(redirected.status, 0) << redirected.err;
  EXPECT_EQ(redirected.err,
            "standard output holds restricted or embargoed content in the clear (sec/a.txt) — the "
            "file it goes to was made readable by you alone (0600); hand it only to those the "
            "seal names\n");
  struct stat st {};
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Content without a seal leaves the file as the umask made it.
  const std::filesystem::path open_patch = r.s.work().parent_path() / "open.patch";
  const Result plain =
      r.s.run_shell("umask 022\n\"$1\" format-patch HEAD --stdout >" + open_patch.string() + "\n");
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "");
  ASSERT_EQ(::stat(open_patch.c_str(), &st), 0);
  // 0666 less the umask's 022 is 0644, so an export without sealed content does not touch the
  // mode.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(FormatPatch, AFileThatCannotBeWrittenStopsTheRunAndKeepsTheEarlierOnes) {
  PatchRepo r;
  r.s.write_file("c.txt", "hello\n");
  r.record("first");
  r.s.write_file("c.txt", "hello\nworld\n");
  r.record("second");
  // A directory where the second patch would go cannot be replaced by a file.
  r.s.make_dir("0002-second.patch");
  // Unlike the sealed case, which is refused before anything is written, this failure is met
  // midway, after 0001 is on disk.
  const Result run = r.s.run({"format-patch", "ancestors(HEAD)"});
  EXPECT_EQ(run.status, 1);
  // No path is printed for the file that was written, so a script reading the list never sees a
  // partial series.
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("varn: " + r.full_path("0002-second.patch") + ": ")) << run.err;
  // The total stays 2: the numbering counts the selected changes, not the files that got written.
  EXPECT_EQ(patch_row(r.s.read_file("0001-first.patch"), "patch"), "1/2");
  EXPECT_TRUE(std::filesystem::is_directory(r.s.work() / "0002-second.patch"));
}

// A link planted at a patch's predictable name is replaced, never written through: the file it
// names outside the directory keeps its bytes.
TEST(FormatPatch, ALinkAtThePatchNameIsReplacedNotFollowed) {
  PatchRepo r;
  r.s.write_file("c.txt", "hello\n");
  r.record("first");
  const std::filesystem::path victim = r.s.home() / "victim";
  {
    // The inner scope closes the stream, so the bytes are on disk before the link is made and the
    // command runs.
    std::ofstream out(victim, std::ios::binary);
    out << "keep me\n";
  }
  std::filesystem::create_symlink(victim, r.s.work() / "0001-first.patch");
  expect_ok(r.s.run({"format-patch", "HEAD"}), r.full_path("0001-first.patch") + "\n");
  // is_symlink looks at the name itself and does not follow it, so this tells a replaced link from
  // one that was written through.
  EXPECT_FALSE(std::filesystem::is_symlink(r.s.work() / "0001-first.patch"));
  EXPECT_EQ(patch_row(r.s.read_file("0001-first.patch"), "patch"), "1/1");
  std::ifstream in(victim, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(bytes.str(), "keep me\n");
}

// Runs a shell command line; its exit status.
int patch_shell(const std::string& command) {
  // Compare the result with 0 only: on POSIX, std::system returns a wait status, in which an exit
  // code of 1 commonly reads as 256.
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// Every regular file under `root` with its bytes, keyed by its path from `root`, leaving out the
// directories named.
std::map<std::string, std::string> patch_tree(const std::filesystem::path& root,
                                              const std::vector<std::string>& skip) {
  std::map<std::string, std::string> files;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::string rel = std::filesystem::relative(it->path(), root).generic_string();
    // Names are compared with the whole path from `root`, so ".git" leaves out the top directory
    // only.
    if (std::find(skip.begin(), skip.end(), rel) != skip.end()) {
      // Without this the iterator would still descend into the directory after `continue`, and its
      // files would be collected under their longer paths.
      it.disable_recursion_pending();
      continue;
    }
    // Directories get no entry, so an empty one makes no difference between two trees.
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[rel] = bytes.str();
  }
  return files;
}

TEST(FormatPatch, GitApplyRebuildsEachChange) {
  if (patch_shell("git --version") != 0) GTEST_SKIP() << "git is not installed";
  PatchRepo r;
  r.s.make_dir("out");
  // The patches are written to out/, which must stay out of the recorded changes. The ignore file
  // itself is recorded, so the first patch has to carry it for the trees to match.
  r.s.write_file(".varnignore", "out/\n");
  std::vector<std::map<std::string, std::string>> trees;
  // Call this right after each record(): trees[k] has to be the state that patch k leads to.
  const auto snapshot = [&] { trees.push_back(patch_tree(r.s.work(), {".varn", "out"})); };

  // These files cover the shapes the patch format has to get right: a name with quotes, text
  // without a final newline, a file to delete, and one in a subdirectory.
  r.s.write_file("a.txt", "one\ntwo\nthree\nfour\nfive\nsix\nseven\neight\nnine\nten\n");
  r.s.write_file("say \"hi\".txt", "quoted\n");
  r.s.write_file("noeol.txt", "last line");
  r.s.write_file("gains-eol.txt", "x");
  r.s.write_file("gone.txt", "bye\n");
  r.s.make_dir("dir");
  r.s.write_file("dir/inner.txt", "inside\n");
  r.record("add files");
  snapshot();

  // The edit inserts at the top, replaces in the middle and changes the last line. The other files
  // gain or lose a final newline, one is deleted, and one is created empty, which leaves no lines
  // for a hunk to show.
  r.s.write_file("a.txt", "zero\none\ntwo\nTHREE\nfour\nfive\nsix\nseven\neight\nnine\nTEN\n");
  r.s.write_file("say \"hi\".txt", "quoted\nagain\n");
  r.s.write_file("noeol.txt", "first\nlast line");
  r.s.write_file("gains-eol.txt", "x\ny\n");
  std::filesystem::remove(r.s.work() / "gone.txt");
  r.s.write_file("empty.txt", "");
  r.s.write_file("dir/inner.txt", "inside\nmore");
  r.record("edit files");
  snapshot();

  // Run from out/, so the files land there and the printed paths can be handed to git as they are.
  const Result exported = r.s.run({"format-patch", "ancestors(HEAD)"}, {}, "out");
  ASSERT_EQ(exported.status, 0) << exported.err;
  const std::vector<std::string> patches = text_lines(exported.out);
  // Fatal, because the loop below uses the same index for patches and trees.
  ASSERT_EQ(patches.size(), trees.size()) << exported.out;
  const std::string edit = r.s.read_file("out/0002-edit-files.patch");
  EXPECT_EQ(patch_row(edit, "omitted"), "0") << edit;
  EXPECT_NE(edit.find("--- a/gains-eol.txt\n+++ b/gains-eol.txt\n@@ -1,1 +1,2 @@\n-x\n"
                      "\\ No newline at end of file\n+x\n+y\n"),
            std::string::npos)
      << edit;
  // A name with quotes is written in git's quoted form, with a backslash before each inner quote.
  EXPECT_NE(r.s.read_file("out/0001-add-files.patch").find("diff --git \"a/say \\\"hi\\\".txt\""),
            std::string::npos);

  // Beside the working tree, not in it, and given its own `git init`, so that `git apply` resolves
  // paths from this directory.
  const std::filesystem::path git_tree = r.s.work().parent_path() / "git-tree";
  std::filesystem::create_directories(git_tree);
  ASSERT_EQ(patch_shell("git init -q " + shell_word(git_tree)), 0);
  for (std::size_t k = 0; k < patches.size(); ++k) {
    const std::string in_tree = "cd " + shell_word(git_tree) + " && git apply ";
    // `--check` tests the patch without touching the tree. The order matters, since the second
    // patch applies only to what the first one built.
    ASSERT_EQ(patch_shell(in_tree + "--check " + shell_word(patches[k])), 0) << patches[k];
    ASSERT_EQ(patch_shell(in_tree + shell_word(patches[k])), 0) << patches[k];
    const std::map<std::string, std::string> got = patch_tree(git_tree, {".git"});
    // Comparing whole maps also catches a deleted file that is still there or an empty one that
    // was never created.
    EXPECT_EQ(got, trees[k]) << patches[k];
  }
}

}  // namespace
}  // namespace varn::test
