// `varn apply-patch` end to end with patches written by hand, by git and by `varn format-patch`:
// the rows a run reports and the tree it leaves, the working change it records, every refusal
// with its exact text (and nothing written), a stop on a parent this repository does not hold,
// and patches that cross between repositories and tools.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

// A version id this repository never holds, and its first eight digits.
const std::string kShowForeign = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kShowForeign8 = "01234567";

const std::string kShowUsage = "usage: varn apply-patch <file> [--check]";
// Begins with a blank because callers put the number of paths directly in front. That number
// counts deleted paths as well: three written files and one deletion print "4 path(s) sealed".
const std::string kShowSealedLine =
    " path(s) sealed under THIS repo's .varnattributes, never the patch author's — a patch "
    "carries no tier, so the policy that applied is today's here\n";
const std::string kShowCheckTail =
    "nothing was written — `--check` decides and reports, and that is all\n";

// The marker line and the `version` row of a patch from kShowForeign, then `rows`, `---` and
// `diff`.
std::string show_patch(const std::string& rows, const std::string& diff) {
  // `rows` is pasted right before the `---` separator, so it is either empty or ends with a
  // newline. Without that newline the separator would run into the last row and no longer stand on
  // a line of its own.
  return "varn-patch 1 " + kShowForeign + "\nversion: " + kShowForeign + "\n" + rows + "---\n" +
         diff;
}

// The stanza that makes c.txt's "hello" "hello" and "world".
std::string show_hello_world(const std::string& path = "c.txt") {
  return "diff --git a/" + path + " b/" + path + "\n--- a/" + path + "\n+++ b/" + path +
         "\n@@ -1,1 +1,2 @@\n hello\n+world\n";
}

// The stanza that adds `path` holding the line `line`.
std::string show_add(const std::string& path, const std::string& line) {
  // `line` comes without its newline, which is added here. The hunk header declares exactly one
  // added line, so a text with a newline inside would no longer match its own header.
  return "diff --git a/" + path + " b/" + path + "\nnew file mode 100644\n--- /dev/null\n+++ b/" +
         path + "\n@@ -0,0 +1,1 @@\n+" + line + "\n";
}

// A text between double quotes with its backslashes and double quotes escaped: how a message
// quotes a line holding neither control characters nor anything unprintable.
std::string show_quoted(std::string_view text) {
  // For example, the line `a "b"` comes back as `"a \"b\""`. Escaping the backslash as well keeps
  // a quote that was already escaped in the input apart from one that was not.
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The first lines of a refusal that lists the refused paths of a run.
std::string show_refused_head(const std::string& file, std::size_t refused, std::size_t rows) {
  // `refused` and `rows` count stanzas, not distinct paths: a patch that changes c.txt twice is
  // reported as 2 of the 2 path(s), with c.txt listed two times.
  return "refused " + file + ": " + std::to_string(refused) + " of the " + std::to_string(rows) +
         " path(s) it touches cannot be written here, so NONE of them were — a patch that wrote "
         "the openable paths and refused the rest would leave a tree no change records and no "
         "patch describes\n";
}

// The working change's row of `log --porcelain`, cut at its tabs.
std::vector<std::string> show_working_row(const Session& s) {
  // Callers use field 1, the full version id, and the last field, the subject. When there is no
  // such row the test is marked failed but goes on with an empty vector, so callers assert the
  // size before they index into it.
  for (const std::string& line : text_lines(s.run({"log", "--porcelain"}).out)) {
    if (line.starts_with("~\t")) return tab_fields(line);
  }
  ADD_FAILURE() << "no working change in the log";
  return {};
}

// The newest line of `op log`.
std::string show_last_op(const Session& s) {
  // The log lists the newest operation first, so the front line is the one the last command added.
  const std::vector<std::string> lines = text_lines(s.run({"op", "log"}).out);
  return lines.empty() ? std::string() : lines.front();
}

// Bob's repository recording c.txt ("hello") and any further files given, all with `new -m base`.
void show_repo(Session& s, const std::map<std::string, std::string>& more = {}) {
  // A failed ASSERT leaves only this helper, not the test that called it. The two commands here
  // are operations 1 and 2 of the log, which is why the first apply in a fresh repository is
  // expected as op 3.
  ASSERT_EQ(s.run({"init", "--identity", "bob"}).status, 0);
  s.write_file("c.txt", "hello\n");
  for (const auto& [path, content] : more) s.write_file(path, content);
  const Result base = s.run({"new", "-m", "base"});
  ASSERT_EQ(base.status, 0) << base.err;
}

// Every regular file under `root` with its bytes, keyed by its path from `root`, leaving out the
// store and git's directory.
std::map<std::string, std::string> show_tree(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  // The iterator is kept by name, rather than hidden in a range-for, because skipping a directory
  // needs a call on the iterator itself.
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::string rel = std::filesystem::relative(it->path(), root).generic_string();
    // The comparison is with the path from `root`, so only the top-level directories are left out;
    // one of the same name deeper down would be listed. Without the call that stops the descent,
    // `continue` would skip the directory's own entry and still visit its contents.
    if (rel == ".varn" || rel == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    // is_regular_file follows links, so a link to a file would pass it; the symlink test has to be
    // there as well. Linked directories are not entered by default, so what lies behind one never
    // appears in the map.
    if (it->is_symlink() || !it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[rel] = bytes.str();
  }
  return files;
}

TEST(ApplyPatchShow, AddDeleteAndRenameRowsApplyAndTheMessageNamesTheChange) {
  Session s;
  show_repo(s, {{"g.txt", "gone\n"}, {"o.txt", "old\n"}});
  // The patch lies beside the working tree, not in it, because the whole tree is compared below
  // and the patch file would otherwise count as part of it. The rename has no hunks, and the lines
  // after `--` are a trailer that must not end up in r.txt.
  s.write_file("../rows.patch",
               show_patch("subject: rework\nmessage: rework things\n second line\n",
                          show_hello_world() + show_add("n.txt", "new") +
                              "diff --git a/g.txt b/g.txt\ndeleted file mode 100644\n--- a/g.txt\n"
                              "+++ /dev/null\n@@ -1,1 +0,0 @@\n-gone\n"
                              "diff --git a/o.txt b/r.txt\nrename from o.txt\nrename to r.txt\n"
                              "--\n1 path rendered in the clear\n"));
  const std::string rows =
      "  clean    c.txt\n"
      "  clean    n.txt\n"
      "  delete   g.txt\n"
      "  clean    r.txt (renamed from o.txt)\n";
  // Both snapshots are taken before `--check`, which has to report the same rows as the real run
  // while leaving the store and the files as they were.
  const auto store_before = store_file_bytes(s.work());
  const auto tree_before = show_tree(s.work());
  expect_ok(s.run({"apply-patch", "../rows.patch", "--check"}),
            "../rows.patch applies to this tree as:\n" + rows + kShowCheckTail);
  EXPECT_EQ(store_file_bytes(s.work()), store_before);
  EXPECT_EQ(show_tree(s.work()), tree_before);

  const Result applied = s.run({"apply-patch", "../rows.patch"});
  ASSERT_EQ(applied.status, 0) << applied.err;
  // The recorded id is not known before the run, so the expected output is put together afterwards
  // from the id in the log. That ties the id the command prints to the one the repository holds.
  const std::vector<std::string> working = show_working_row(s);
  ASSERT_GE(working.size(), 2u);
  const std::string recorded8 = working[1].substr(0, 8);
  expect_ok(applied,
            "applied ../rows.patch:\n"
            "  clean    c.txt  internal\n"
            "  clean    n.txt  internal\n"
            "  delete   g.txt\n"
            "  clean    r.txt (renamed from o.txt)  internal\n"
            "4" + kShowSealedLine + "recorded change " + recorded8 + "\n");
  EXPECT_EQ(show_tree(s.work()), (std::map<std::string, std::string>{
                                     {"c.txt", "hello\nworld\n"}, {"n.txt", "new\n"}, {"r.txt", "old\n"}}));
  // The message row, not the subject row, names the recorded change; its first line is the subject.
  EXPECT_EQ(working.back(), "rework things");
  EXPECT_EQ(show_last_op(s), "op 3    apply-patch apply-patch ../rows.patch (4 path(s))  heads {" +
                                 recorded8 + "}");
  expect_ok(s.run({"cat", "r.txt", "@"}), "old\n");
  expect_ok(s.run({"cat", "n.txt", "@"}), "new\n");
  // The deleted path and the old name of the renamed one must both be gone from the recorded
  // change, not just from the disk.
  EXPECT_EQ(s.run({"cat", "g.txt", "@"}).status, 1);
  EXPECT_EQ(s.run({"cat", "o.txt", "@"}).status, 1);
}

// Without a message the capture is named after the start of the patch's version; the op text
// counts the patch's paths.
TEST(ApplyPatchShow, TheCaptureTextIsTheMessageRowElseTheShortVersion) {
  struct Case {
    std::string rows;
    std::string subject;
  };
  // A row reading `message: none` counts as no message at all, so the word itself does not become
  // the subject. A `subject:` row alone does not name the capture either; both cases fall back to
  // the first eight digits of the version.
  const std::vector<Case> cases = {
      {"message: fix it\n", "fix it"},
      {"", "apply patch " + kShowForeign8},
      {"message: none\n", "apply patch " + kShowForeign8},
      {"subject: a subject alone\n", "apply patch " + kShowForeign8},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh repository: a second apply in the same one would find "world" already
    // in c.txt, and its operation would no longer be number 3.
    Session s;
    show_repo(s);
    s.write_file("fix.patch", show_patch(c.rows, show_hello_world()));
    const Result applied = s.run({"apply-patch", "fix.patch"});
    ASSERT_EQ(applied.status, 0) << c.rows << applied.err;
    const std::vector<std::string> working = show_working_row(s);
    ASSERT_GE(working.size(), 2u);
    EXPECT_EQ(working.back(), c.subject) << c.rows;
    EXPECT_EQ(show_last_op(s), "op 3    apply-patch apply-patch fix.patch (1 path(s))  heads {" +
                                   working[1].substr(0, 8) + "}")
        << c.rows;
  }
}

// A line recorded above "hello" moves the hunk off its declared line; the parent row names the
// base by its full version id, so the hunk applies there and merges three-way over the local line.
TEST(ApplyPatchShow, ALocalLineShiftsTheHunkAndItMergesAgainstTheParent) {
  Session s;
  show_repo(s);
  const std::string base = logged_versions(s).at("base").version;
  s.write_file("c.txt", "local\nhello\n");
  ASSERT_EQ(s.run({"new", "-m", "local"}).status, 0);
  s.write_file("fix.patch", show_patch("parent: " + base + "\n", show_hello_world()));

  // The row says `merged` rather than `clean`, which shows that the three-way path was taken and
  // not a direct application of the hunk.
  expect_ok(s.run({"apply-patch", "fix.patch", "--check"}),
            "fix.patch applies to this tree as:\n  merged   c.txt\n" + kShowCheckTail);
  const Result applied = s.run({"apply-patch", "fix.patch"});
  ASSERT_EQ(applied.status, 0) << applied.err;
  const std::vector<std::string> working = show_working_row(s);
  ASSERT_GE(working.size(), 2u);
  expect_ok(applied, "applied fix.patch:\n  merged   c.txt  internal\n1" + kShowSealedLine +
                         "recorded change " + working[1].substr(0, 8) + "\n");
  EXPECT_EQ(s.read_file("c.txt"), "local\nhello\nworld\n");
  expect_ok(s.run({"cat", "c.txt", "@"}), "local\nhello\nworld\n");
}

// A local edit of the very line the hunk changes contends with it even though the parent is
// held: the stop records the parent's content as the conflict's base, which a parent this
// repository does not hold (below) cannot give.
TEST(ApplyPatchShow, AContendedLineAgainstAHeldParentStopsWithItsBase) {
  Session s;
  show_repo(s);
  const std::string base = logged_versions(s).at("base").version;
  s.write_file("c.txt", "HELLO\n");
  ASSERT_EQ(s.run({"new", "-m", "loud"}).status, 0);
  s.write_file("fix.patch",
               show_patch("parent: " + base + "\n",
                          "diff --git a/c.txt b/c.txt\n--- a/c.txt\n+++ b/c.txt\n"
                          "@@ -1,1 +1,1 @@\n-hello\n+hello there\n"));
  const std::string detail = "line 1 is \"HELLO\" here, and the patch expects \"hello\"";
  expect_ok(s.run({"apply-patch", "fix.patch", "--check"}),
            "fix.patch applies to this tree as:\n  conflict c.txt\n             " + detail +
                "\n1 path(s) would conflict, so a real run would record them and stop without "
                "writing\n" + kShowCheckTail);
  const Result stopped = s.run({"apply-patch", "fix.patch"});
  // A stop ends with status 0, just like a completed apply, so the output and the untouched file
  // are what tell the two apart.
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_TRUE(stopped.out.starts_with("stopped applying fix.patch: 1 path(s) need resolution and "
                                      "the working tree was left untouched\n  c.txt — " +
                                      detail + "\n"))
      << stopped.out;
  EXPECT_EQ(s.read_file("c.txt"), "HELLO\n");
  const std::vector<std::string> listed = text_lines(s.run({"conflicts"}).out);
  // The five lines are one about the operation in progress, then the path, the base, ours and
  // theirs. Without a held parent the base line would be absent.
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[1], "conflict at c.txt");
  // The label takes 10 characters and a short id 8, which makes 18. The exact length shows that an
  // id stands there and nothing follows it.
  EXPECT_TRUE(listed[2].starts_with("  base:   ") && listed[2].size() == 18) << listed[2];
  EXPECT_TRUE(listed[3].starts_with("  ours:   ")) << listed[3];
  EXPECT_TRUE(listed[4].starts_with("  theirs: ")) << listed[4];
  ASSERT_EQ(s.run({"apply-patch", "--abort"}).status, 0);
  EXPECT_EQ(s.read_file("c.txt"), "HELLO\n");
}

// Every refusal leaves the tree, the store and the op log as they were, and writes nothing
// outside the tree.
TEST(ApplyPatchShow, RefusalsWriteNothing) {
  Session s;
  show_repo(s, {{"crlf.txt", "a\r\nb\r\n"}});
  const std::filesystem::path outside = s.home() / "outside";
  std::filesystem::create_directories(outside);
  // The link is made after the base was recorded, so it is on disk but in no change. It points out
  // of the tree, which gives the "link" case a target where a write that followed it would be
  // noticed.
  std::filesystem::create_directory_symlink(outside, s.work() / "link");
  const std::string absolute = (s.home() / "abs-evil.txt").string();

  // Used both in the patch text and in the expected message, so the row that is refused and the
  // row that is quoted cannot drift apart.
  const std::string hunk_rows_line = "old mode 100755";
  const std::string crlf_reason =
      "its bytes here use CRLF line endings and a patch's line space is LF-only, so applying would "
      "silently rewrite every line ending in the file — a whole-file change no hunk in this patch "
      "describes (#1513)";
  const std::string twice_reason =
      "more than one stanza of this patch writes or deletes it, so no one result is the patch's — "
      "refused (#1997)";
  const std::string absent_reason =
      "the stanza modifies it and it is absent here, so there is no file for its hunks to be a "
      "change to — refused rather than writing a new file with nothing checked (#2005)";
  const std::string link_reason =
      "link is a symbolic link here, and apply-patch does not read, write or remove a path through "
      "a link — refused (#2014)";
  // The path is repeated in the message exactly as the patch spells it. The upper-case spelling is
  // refused like the lower-case one; on a file system that ignores case both name the same
  // directory.
  const auto will_not_write = [](const std::string& path) {
    return "the patch names a path apply-patch will not write (" + path +
           "): unsafe repository path \"" + path +
           "\": it names a \".varn\" or \".git\" directory — refused";
  };

  // `name` also becomes the name of the patch file, `../<name>.patch`, so it has to be unique and
  // usable as a file name.
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  // The cases cover refusals of the whole text (its marker line, format number, separator, rows or
  // path names) and refusals of single paths. In "absent" one path of three is refused, and c.txt
  // and n.txt, which could be written on their own, must stay untouched too.
  const std::vector<Case> cases = {
      {"hello", "hello\n",
       "not a varn patch: the first line must be `varn-patch <format> <version>` and this file "
       "opens with \"hello\" — `varn apply` is the verb for a ciphertext bundle"},
      {"empty", "",
       "not a varn patch: the first line must be `varn-patch <format> <version>` and this file "
       "opens with \"\" — `varn apply` is the verb for a ciphertext bundle"},
      {"format2", "varn-patch 2 " + kShowForeign + "\nversion: " + kShowForeign + "\n---\n--\n",
       "this patch is format 2 and this varn reads 1 — the number is the patch header's own (never "
       "FORMAT_MAJOR), so a newer varn wrote it and refusing is the only honest answer"},
      {"no-separator", "varn-patch 1 " + kShowForeign + "\nversion: " + kShowForeign + "\n",
       "malformed varn patch: no `---` between the header block and the diff"},
      {"no-version", "varn-patch 1 " + kShowForeign + "\nsubject: s\n---\n" + show_hello_world(),
       "malformed varn patch: no `version:` row"},
      {"copy",
       show_patch("", "diff --git a/c.txt b/d.txt\ncopy from c.txt\ncopy to d.txt\n"),
       "the patch carries a copy (\"copy from c.txt\"), and a varn patch has no copy stanza — "
       "format-patch never writes one, and apply-patch refuses it rather than write the copy's "
       "path from nothing (#1995)"},
      {"old-mode",
       show_patch("", "diff --git a/c.txt b/c.txt\n" + hunk_rows_line +
                          "\nnew mode 100644\n--- a/c.txt\n+++ b/c.txt\n@@ -1,1 +1,2 @@\n hello\n"
                          "+world\n"),
       "the patch carries a row apply-patch does not read (" + show_quoted(hunk_rows_line) +
           ") above a stanza's hunks, so those hunks would be skipped — refused rather than "
           "applied without them (#1997)"},
      {"lossy", show_patch("lossy: crlf-normalized\n", show_hello_world()),
       "@F declares `lossy: crlf-normalized`: its author's content used CRLF line endings "
       "and a patch's line space is LF-only, so this text cannot reconstruct the bytes the change "
       "at " +
           kShowForeign8 +
           " recorded. Refused rather than applied — a silently normalized tree is not something a "
           "later capture can undo. Export from an LF tree, or move the change as a bundle (`varn "
           "bundle` / `varn apply`), which carries content verbatim (#1513, ADR 0082)"},
      {"absent",
       show_patch("", show_hello_world() + show_add("n.txt", "n") + show_hello_world("missing.txt")),
       show_refused_head("@F", 1, 3) + "  missing.txt — " + absent_reason + "\n"},
      {"crlf",
       show_patch("", "diff --git a/crlf.txt b/crlf.txt\n--- a/crlf.txt\n+++ b/crlf.txt\n"
                      "@@ -1,2 +1,2 @@\n a\n-b\n+c\n"),
       show_refused_head("@F", 1, 1) + "  crlf.txt — " + crlf_reason + "\n"},
      {"twice", show_patch("", show_hello_world() + show_hello_world()),
       show_refused_head("@F", 2, 2) + "  c.txt — " + twice_reason + "\n  c.txt — " +
           twice_reason + "\n"},
      {"evil", show_patch("", show_add("../evil", "evil")),
       "the patch names a path outside the repo (../evil) — refused"},
      {"absolute", show_patch("", show_add(absolute, "evil")),
       "the patch names an absolute path (" + absolute + ") — refused"},
      {"gates", show_patch("", show_add(".varn/gates", "finalize: touch pwned")),
       will_not_write(".varn/gates")},
      {"gates-upper", show_patch("", show_add(".VARN/gates", "finalize: touch pwned")),
       will_not_write(".VARN/gates")},
      {"link", show_patch("", show_add("link/x", "through the link")),
       show_refused_head("@F", 1, 1) + "  link/x — " + link_reason + "\n"},
  };

  // Taken once and compared after every case. Since all cases share one repository, anything a
  // refused run left behind fails the comparison under that case's name.
  const auto store_before = store_file_bytes(s.work());
  const auto tree_before = show_tree(s.work());
  const std::string ops_before = s.run({"op", "log"}).out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The messages name the patch as typed: "@F" stands for it.
    const std::string typed = "../" + c.name + ".patch";
    std::string expected = c.message;
    // The search goes on behind the inserted name, so replaced text is never scanned again. In the
    // "absent" case "refused @F: 1 of the 3" becomes "refused ../absent.patch: 1 of the 3".
    for (std::size_t at = expected.find("@F"); at != std::string::npos;
         at = expected.find("@F", at + typed.size())) {
      expected.replace(at, 2, typed);
    }
    s.write_file(typed, c.text);
    // The dry run and the real run must refuse with the same text, so `--check` is a reliable
    // forecast of a refusal.
    expect_refused(s.run({"apply-patch", typed, "--check"}), refusal(expected));
    expect_refused(s.run({"apply-patch", typed}), refusal(expected));
    EXPECT_EQ(show_tree(s.work()), tree_before);
    EXPECT_EQ(store_file_bytes(s.work()), store_before);
    EXPECT_EQ(s.run({"op", "log"}).out, ops_before);
  }
  expect_refused(s.run({"apply-patch"}), refusal(kShowUsage));
  // These targets need checks of their own: show_tree does not follow the link, leaves out
  // `.varn`, and sees nothing outside the working tree.
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  EXPECT_FALSE(std::filesystem::exists(s.work().parent_path() / "evil"));
  EXPECT_FALSE(std::filesystem::exists(absolute));
  EXPECT_FALSE(std::filesystem::exists(s.work() / ".varn" / "gates"));
}

// A file past the bound is refused from its size alone: a sparse file of 65 MiB holds no data.
TEST(ApplyPatchShow, APatchFileOver64MiBIsRefusedBeforeItIsRead) {
  Session s;
  show_repo(s);
  const std::filesystem::path big = s.work() / "big.patch";
  s.write_file("big.patch", show_patch("", show_hello_world()));
  // The file starts as a patch that would apply and is then extended to 65 * 1048576 = 68157440
  // bytes, just over the limit of 67108864. Its size is therefore what the refusal has to rest on,
  // as the expected message says.
  std::filesystem::resize_file(big, std::uintmax_t{65} << 20);
  const auto store_before = store_file_bytes(s.work());
  expect_refused(s.run({"apply-patch", "big.patch"}),
                 refusal("big.patch is larger than the 64 MiB a patch file may hold — refused "
                         "before reading it"));
  EXPECT_EQ(s.read_file("c.txt"), "hello\n");
  EXPECT_EQ(store_file_bytes(s.work()), store_before);
}

// The patch names a parent this repository does not hold and its hunk does not apply here: the
// run stops with nothing written, `conflicts` lists the path, and the stop flags act on it.
TEST(ApplyPatchShow, AStopOnAParentNotHeldHereAndItsFlags) {
  Session s;
  show_repo(s);
  s.write_file("c.txt", "hola\n");
  ASSERT_EQ(s.run({"new", "-m", "hola"}).status, 0);
  s.write_file("../stop.patch", show_patch("parent: " + kShowForeign + "\nmessage: add world\n",
                                           show_hello_world()));
  // The first half is the wording a contended line gets with a held parent as well. The second
  // half is added because the named parent is missing, and it explains why no base can be offered.
  const std::string detail =
      "line 1 is \"hola\" here, and the patch expects \"hello\", and this repo does not hold the "
      "change the patch names as its parent (" +
      kShowForeign + "), so there is no base for a three-way";
  // The stop itself and `conflicts` both print this advice, so one string is compared with both
  // outputs.
  const std::string advice =
      "`varn apply-patch --continue` CLOSES the stop without performing the apply-patch — each "
      "resolution is signed as it is made and is all that lands — or `varn apply-patch --abort` "
      "to back out";

  expect_ok(s.run({"apply-patch", "../stop.patch", "--check"}),
            "../stop.patch applies to this tree as:\n  conflict c.txt\n             " + detail +
                "\n1 path(s) would conflict, so a real run would record them and stop without "
                "writing\n" +
                kShowCheckTail);
  expect_ok(s.run({"apply-patch", "../stop.patch"}),
            "stopped applying ../stop.patch: 1 path(s) need resolution and the working tree was "
            "left untouched\n  c.txt — " +
                detail + "\nresolve them (`varn resolve <path> <file>`), then " + advice + "\n");
  EXPECT_EQ(s.read_file("c.txt"), "hola\n");
  const Result listed = s.run({"conflicts"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_TRUE(listed.out.starts_with("apply-patch ../stop.patch in progress — once `varn conflicts` "
                                     "is empty, " + advice + "\nconflict at c.txt\n  ours:   "))
      << listed.out;
  // With the parent unknown there is no content to record as a base, so the line is left out
  // instead of being printed empty.
  EXPECT_EQ(listed.out.find("  base:   "), std::string::npos) << listed.out;
  // A refused `--continue` must leave the stop as it was: the `--abort` further down still finds
  // the operation and its starting point. The same holds for the refused pair of flags that
  // follows.
  expect_refused(s.run({"apply-patch", "--continue"}),
                 refusal("cannot continue `apply-patch ../stop.patch`: 1 path(s) still need "
                         "resolution — `varn conflicts` lists them, `varn resolve <path> <file>` "
                         "settles each, and `varn apply-patch --abort` backs the whole operation "
                         "out"));
  expect_refused(s.run({"apply-patch", "--abort", "--continue"}),
                 refusal("varn apply-patch: --abort and --continue are opposites — pass one"));

  // The abort goes back to the state before the apply. Init, "base" and "hola" are operations 1 to
  // 3, so it reports op 3 and the version of "hola" as the head.
  const std::string hola8 = logged_versions(s).at("hola").version.substr(0, 8);
  expect_ok(s.run({"apply-patch", "--abort"}),
            "aborted apply-patch ../stop.patch — the view and the working tree are back where it "
            "started\nrestored to op 3 — now at op 3, head " + hola8 + "\n");
  EXPECT_EQ(s.read_file("c.txt"), "hola\n");
  expect_ok(s.run({"conflicts"}), "no conflicts\n");
  // The abort has closed the operation, so `--continue` now fails for a different reason than
  // before: there is nothing left to continue, rather than a path still unresolved.
  expect_refused(s.run({"apply-patch", "--continue"}),
                 refusal("no operation is in progress — `varn apply-patch --abort` and "
                         "`--continue` act on a apply-patch that stopped on a conflict, and "
                         "nothing has"));
}

// Runs a shell command line quietly; its exit status.
int show_shell(const std::string& command) {
  // Callers only compare the result with 0, which means success. Other values are in the
  // platform's own form and are not to be read as plain exit codes.
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// The standard output of a shell command line.
std::string show_shell_out(const std::string& command) {
  std::string out;
  // If the pipe cannot be opened the result is an empty text, with no other sign of the failure.
  // Callers therefore check that the text holds what they need before they build on it.
  if (FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    ::pclose(pipe);
  }
  return out;
}

// git run in `dir` with no configuration of the user's or the system's.
std::string show_git(const std::filesystem::path& dir) {
  // Callers append a blank and the subcommand. The directory is put between single quotes, so its
  // path must not contain one. Name and mail address are passed on the command line because, with
  // the configuration files shut out, git would have no identity to commit with.
  return "cd '" + dir.string() +
         "' && GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git -c user.name=t "
         "-c user.email=t@example.com -c init.defaultBranch=main";
}

// git's own diff, and its format-patch mail, put behind the three lines a varn patch opens with,
// apply in a varn tree and leave git's bytes; the raw diff alone is not a varn patch.
TEST(ApplyPatchShow, GitDiffAndGitMailApplyBehindAVarnHeader) {
  if (show_shell("git --version") != 0) GTEST_SKIP() << "git is not installed";
  // The names hold blanks and double quotes on purpose, as git writes such names differently in
  // its headers. Each file stands for one kind of change: a one-line addition, a replaced line, a
  // deletion and a rename.
  const std::map<std::string, std::string> before = {
      {"c.txt", "hello\n"},
      {"say \"hi\".txt", "one\ntwo\nthree\n"},
      {"gone me.txt", "bye\n"},
      {"mv me.txt", "move\nme\nalong\n"},
  };
  Session g;
  const std::filesystem::path gdir = g.work();
  for (const auto& [path, content] : before) g.write_file(path, content);
  ASSERT_EQ(show_shell(show_git(gdir) + " init -q . && " + show_git(gdir) +
                       " add -A && " + show_git(gdir) + " commit -q -m base"),
            0);
  g.write_file("c.txt", "hello\nworld\n");
  g.write_file("say \"hi\".txt", "one\nTWO\nthree\n");
  std::filesystem::remove(gdir / "gone me.txt");
  // The content stays the same, so git reports a pure rename with no hunks, and the patch must
  // carry the old bytes over to the new name.
  std::filesystem::rename(gdir / "mv me.txt", gdir / "moved \"x\".txt");
  g.write_file("new \"q\" file.txt", "fresh\n");
  ASSERT_EQ(show_shell(show_git(gdir) + " add -A"), 0);
  // Staging comes first because a new file is not in a plain diff until it is added. `-M` pairs
  // the removed and the added path into rename lines; without it they would be a deletion and a
  // new file, and the expected "renamed from" row would not appear.
  const std::string diff = show_shell_out(show_git(gdir) + " diff --cached -M");
  // git quotes the names holding a double quote, rename lines included, and puts a tab after a
  // `---`/`+++` name holding a blank.
  ASSERT_NE(diff.find("rename to \"moved \\\"x\\\".txt\"\n"), std::string::npos) << diff;
  ASSERT_NE(diff.find("--- a/gone me.txt\t\n"), std::string::npos) << diff;
  ASSERT_NE(diff.find("\"b/say \\\"hi\\\".txt\""), std::string::npos) << diff;
  // The commit comes only after the diff was taken: once it is made, the index equals HEAD and
  // `diff --cached` would be empty. `format-patch -1` in turn needs the commit to exist.
  ASSERT_EQ(show_shell(show_git(gdir) + " commit -q -m 'rework by git'"), 0);
  const std::string mail = show_shell_out(show_git(gdir) + " format-patch -1 -M --stdout");
  ASSERT_TRUE(mail.starts_with("From ")) << mail;
  // git's own result is the expected tree, so the comparison below is between what the two tools
  // leave on disk, byte for byte.
  std::map<std::string, std::string> after = show_tree(gdir);

  // The version is just "x", which shows up again below as the subject "apply patch x": it is
  // shorter than eight characters and is used whole.
  const std::string header = "varn-patch 1 x\nversion: x\n---\n";
  struct Case {
    std::string name;
    std::string text;
  };
  // The mail case also checks that what git puts around the diff is passed over: the mail headers,
  // a `---` line of its own and the summary before the first stanza, and the signature after the
  // last.
  for (const Case& c : {Case{"raw", diff}, Case{"diff", header + diff}, Case{"mail", header + mail}}) {
    SCOPED_TRACE(c.name);
    Session v;
    ASSERT_EQ(v.run({"init", "--identity", "bob"}).status, 0);
    for (const auto& [path, content] : before) v.write_file(path, content);
    ASSERT_EQ(v.run({"new", "-m", "base"}).status, 0);
    v.write_file("../git.patch", c.text);
    const Result r = v.run({"apply-patch", "../git.patch"});
    // Without the header git's output is refused and its first line quoted back, and the tree must
    // still equal the starting files. The other two cases go on to the checks after this block.
    if (c.name == "raw") {
      const std::string first = diff.substr(0, diff.find('\n'));
      expect_refused(r, refusal("not a varn patch: the first line must be `varn-patch <format> "
                                "<version>` and this file opens with " +
                                show_quoted(first) +
                                " — `varn apply` is the verb for a ciphertext bundle"));
      EXPECT_EQ(show_tree(v.work()), before);
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(show_tree(v.work()), after);
    const std::vector<std::string> working = show_working_row(v);
    ASSERT_GE(working.size(), 2u);
    expect_ok(r, "applied ../git.patch:\n"
                 "  clean    c.txt  internal\n"
                 "  delete   gone me.txt\n"
                 "  clean    moved \"x\".txt (renamed from mv me.txt)  internal\n"
                 "  clean    new \"q\" file.txt  internal\n"
                 "  clean    say \"hi\".txt  internal\n"
                 "5" + kShowSealedLine + "recorded change " + working[1].substr(0, 8) + "\n");
    // The header has no message row, so the name comes from the version. The subject of git's
    // mail, "rework by git", is not taken over.
    EXPECT_EQ(working.back(), "apply patch x");
    // The tree on disk was compared above; this reads every file back from the recorded change, so
    // a capture that missed a path would be caught.
    for (const auto& [path, content] : after) {
      expect_ok(v.run({"cat", path, "@"}), content);
    }
  }
}

// `varn format-patch` in alice's repository, `varn apply-patch` in bob's: every kind of row, a
// name git would quote, and a folded message crossing intact.
TEST(ApplyPatchShow, AVarnPatchFromOneRepositoryAppliesInAnother) {
  Session a;
  ASSERT_EQ(a.run({"init", "--identity", "alice"}).status, 0);
  const std::map<std::string, std::string> before = {
      {"c.txt", "hello\n"}, {"gone.txt", "bye\n"}, {"say \"hi\".txt", "one\ntwo\n"}};
  for (const auto& [path, content] : before) a.write_file(path, content);
  ASSERT_EQ(a.run({"new", "-m", "base"}).status, 0);
  a.write_file("c.txt", "hello\nworld\n");
  a.write_file("say \"hi\".txt", "one\nTWO\n");
  a.write_file("new \"q\".txt", "fresh\n");
  std::filesystem::remove(a.work() / "gone.txt");
  // A message of several lines has to be folded to fit into the patch's header rows. Only its
  // first line is expected as the subject on bob's side.
  ASSERT_EQ(a.run({"new", "-m", "rework\n\nthe body"}).status, 0);
  // Made after the change was finalized, so the directory and the patch written into it are not
  // part of what is exported.
  a.make_dir("out");
  const Result exported = a.run({"format-patch", "HEAD"}, {}, "out");
  ASSERT_EQ(exported.status, 0) << exported.err;
  // The first line that `format-patch` prints is the path of the file it wrote. Its bytes are read
  // in binary mode and handed to bob's repository unchanged.
  const std::filesystem::path file = std::filesystem::path(text_lines(exported.out).at(0));
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();

  Session b;
  ASSERT_EQ(b.run({"init", "--identity", "bob"}).status, 0);
  for (const auto& [path, content] : before) b.write_file(path, content);
  ASSERT_EQ(b.run({"new", "-m", "base"}).status, 0);
  b.write_file("../rework.patch", bytes.str());
  const Result applied = b.run({"apply-patch", "../rework.patch"});
  ASSERT_EQ(applied.status, 0) << applied.err;
  const std::vector<std::string> working = show_working_row(b);
  ASSERT_GE(working.size(), 2u);
  expect_ok(applied, "applied ../rework.patch:\n"
                     "  clean    c.txt  internal\n"
                     "  delete   gone.txt\n"
                     "  clean    new \"q\".txt  internal\n"
                     "  clean    say \"hi\".txt  internal\n"
                     "4" + kShowSealedLine + "recorded change " + working[1].substr(0, 8) + "\n");
  std::map<std::string, std::string> expected = show_tree(a.work());
  // The exported patch lies inside alice's working tree, so it is taken out before her tree serves
  // as the expected one. The empty `out` directory needs no such step, because show_tree lists
  // only files.
  expected.erase("out/" + file.filename().string());
  EXPECT_EQ(show_tree(b.work()), expected);
  EXPECT_EQ(working.back(), "rework");
}

}  // namespace
}  // namespace varn::test
