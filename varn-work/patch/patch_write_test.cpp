/*
 * Runs the patch writer and the conflict recorder against real scratch directories and checks the
 * whole tree afterwards. The tree tests lay out files, build the rows and the `before` list a
 * planner would hand over, call `write_planned_rows`, and compare a snapshot of the result with
 * the original tree or with a model tree. Failures come from the fault hook, which can refuse a
 * numbered step or change the tree just ahead of it, or from changes made between planning,
 * writing and `put_tree_back`. The conflict tests start from a recorded version, call
 * `record_patch_stop`, and compare the stored conflicts, the stop record, the tree or the store's
 * files.
 */
#include "varn-work/patch/patch_write.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-work/refit/stopped_ops.hpp"
#include "varn-work/testing/scratch_dir.hpp"
#include "varn-work/testing/signed_history.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {
namespace {

namespace fs = std::filesystem;

// The files these cases write are internal: their modes follow the umask, as the model's do.
core::TreeFileAccess shared_files(std::string_view) {
  return core::TreeFileAccess::kShared;
}

// Everything under a root, `.varn` left out: each file with its bytes and permission bits, each
// directory, each link with its target.
using PatchWriteTree = std::map<std::string, std::string>;

// Two trees are equal exactly when their maps are, so one comparison catches a leftover directory,
// a changed mode, changed bytes or a stray file.
PatchWriteTree patch_write_snapshot(const fs::path& root) {
  PatchWriteTree tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    // Without the call that stops the descent, the entries below would still be visited: their
    // relative paths start with `.varn/` and so do not match this test.
    if (rel == ".varn") {
      it.disable_recursion_pending();
      continue;
    }
    // The status is that of the entry itself, not of what it points to. A link to a directory is
    // therefore noted as a link, and the iterator does not descend into it by default.
    const fs::file_status status = it->symlink_status();
    if (fs::is_symlink(status)) {
      tree[rel] = "link -> " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      // The trailing slash keeps a directory apart from a file of the same name, and gives an
      // empty directory an entry of its own, so one that a rollback forgot shows up.
      tree[rel + "/"] = "dir";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      // Octal bits, a space, then the raw bytes: a 0755 file holding "x" becomes "755 x". Putting
      // the bytes back without the mode is thus a difference too.
      tree[rel] =
          fmt::format("{:o} ", static_cast<unsigned>(status.permissions() & fs::perms::mask)) +
          std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return tree;
}

using PatchWriteFiles = std::map<std::string, std::string>;

void patch_write_lay_out(const testing::ScratchDir& dir, const PatchWriteFiles& files) {
  for (const auto& [path, bytes] : files) dir.write(path, bytes);
}

// What the planner would have read: every row's path and old path as the tree holds it.
std::vector<TreeFileBefore> patch_write_before(const PatchWriteFiles& files,
                                               const std::vector<PlannedRow>& rows) {
  // A path can be listed twice, as `a` is when one row modifies it and another renames it away.
  // Both entries carry the same bytes, and the writer keys them by path, so the repeat changes
  // nothing. `applied` stays false, so the writer takes its steps on all of them.
  std::vector<TreeFileBefore> before;
  const auto add = [&](const std::string& path) {
    const auto found = files.find(path);
    // No bytes means nothing was there at planning time, which decides the undo: such a path is
    // removed again, while one with bytes is written back, even if those bytes are empty.
    before.push_back(
        {path, found == files.end() ? std::nullopt : std::optional<std::string>(found->second)});
  };
  for (const PlannedRow& row : rows) {
    add(row.path);
    if (row.renamed_from) add(*row.renamed_from);
  }
  return before;
}

// Passing `{}` as the content gives an empty optional, not an empty string, so the row is a
// deletion. A file meant to end up empty needs "" instead.
PlannedRow patch_write_row(std::string path, std::optional<std::string> content,
                           std::optional<std::string> from = std::nullopt) {
  return PlannedRow{std::move(path), std::move(from), RowWrite{std::move(content)}};
}

// The expected tree is laid out by the same helper in a second scratch directory, so new files on
// both sides are made under the same umask and their modes can be compared without naming them.
TEST(WritePlannedRows, EachRowKindLandsAsPlanned) {
  struct Case {
    const char* what;
    PatchWriteFiles files;
    std::vector<PlannedRow> rows;
    PatchWriteFiles after;  // the whole tree afterwards
    // Paths of the rows in row order, deletions included. The old path of a rename is not listed,
    // though the writer removes it.
    std::vector<std::string> written;
  };
  // The letter-case rename must end the same on either kind of file system. Where case is folded,
  // the content is written into the one existing file, which is then renamed to `README`;
  // elsewhere `README` is a new file and `Readme` is removed. In the `a` and `b` case the old path
  // `a` is also written by a row, so the writer skips its removal; otherwise the edited `a` would
  // be lost.
  const std::vector<Case> cases = {
      {"an add into new directories, a modify, a merge and a deletion",
       {{"keep.txt", "k\n"}, {"mod.txt", "old\n"}, {"gone.txt", "g\n"}, {"m.txt", "m\n"}},
       {patch_write_row("deep/er/new.txt", "new\n"), patch_write_row("mod.txt", "changed\n"),
        PlannedRow{"m.txt", std::nullopt, RowMerged{"merged\n"}}, patch_write_row("gone.txt", {})},
       {{"keep.txt", "k\n"},
        {"mod.txt", "changed\n"},
        {"m.txt", "merged\n"},
        {"deep/er/new.txt", "new\n"}},
       {"deep/er/new.txt", "mod.txt", "m.txt", "gone.txt"}},
      {"a rename that nothing else touches leaves only the new path",
       {{"old.txt", "body\n"}},
       {patch_write_row("sub/new.txt", "body\n", "old.txt")},
       {{"sub/new.txt", "body\n"}},
       {"sub/new.txt"}},
      {"a rename that changes only the letter case",
       {{"Readme", "text\n"}},
       {patch_write_row("README", "text\n", "Readme")},
       {{"README", "text\n"}},
       {"README"}},
      {"a modify of a beside a rename a -> b keeps a rewritten and b moved",
       {{"a", "one\n"}},
       {patch_write_row("a", "one, edited\n"), patch_write_row("b", "one, moved\n", "a")},
       {{"a", "one, edited\n"}, {"b", "one, moved\n"}},
       {"a", "b"}},
      {"an add of what is already there rewrites nothing",
       {{"same.txt", "same\n"}},
       {patch_write_row("same.txt", "same\n")},
       {{"same.txt", "same\n"}},
       {"same.txt"}},
  };
  for (const Case& c : cases) {
    const testing::ScratchDir dir;
    patch_write_lay_out(dir, c.files);
    auto written =
        write_planned_rows(dir.path(), c.rows, patch_write_before(c.files, c.rows), shared_files);
    // The streamed text is evaluated only when the assertion fails, so `error()` is not called on
    // a result that holds a value. The assertion also leaves the test before `written->` could be
    // used on an error.
    ASSERT_TRUE(written) << c.what << ": " << written.error().message;
    EXPECT_EQ(written->written, c.written) << c.what;
    const testing::ScratchDir model;
    patch_write_lay_out(model, c.after);
    EXPECT_EQ(patch_write_snapshot(dir.path()), patch_write_snapshot(model.path())) << c.what;
  }
}

// The plan every rollback case runs: it creates directories, rewrites an executable file, deletes
// one, and renames one away, so each kind of step can be the one that fails.
struct PatchWriteRollbackBed {
  const PatchWriteFiles files = {
      {"run.sh", "#!/bin/sh\n"}, {"dead.txt", "d\n"}, {"from.txt", "f\n"}, {"lib/keep.c", "c\n"}};
  // Steps follow this order: writes of `new/dir/a.txt` and `run.sh`, removal of `dead.txt`, writes
  // of `lib/to.txt` and `lib/keep.c`, and last the removal of `from.txt`, since old paths go after
  // all rows. The first row creates both `new` and `new/dir`, so the undo has to remove the deeper
  // one first. Changing the rows means changing the step count and verbs expected below.
  const std::vector<PlannedRow> rows = {
      patch_write_row("new/dir/a.txt", "a\n"), patch_write_row("run.sh", "#!/bin/sh\necho hi\n"),
      patch_write_row("dead.txt", {}), patch_write_row("lib/to.txt", "f\n", "from.txt"),
      PlannedRow{"lib/keep.c", std::nullopt, RowMerged{"c\nmerged\n"}}};
  testing::ScratchDir dir;
  PatchWriteTree original;

  PatchWriteRollbackBed() {
    patch_write_lay_out(dir, files);
    // It tells an undo that removes the directories the run created from one that removes whatever
    // directory is empty.
    dir.mkdir("empty");  // an empty directory that was there stays
    // The undo writes old bytes with owner-only access and then restores the remembered bits, so
    // an executable file shows whether that second part happened.
    fs::permissions(dir.path() / "run.sh", fs::perms(0755), fs::perm_options::replace);
    // Taken after the directory and the mode are set up; an earlier snapshot would differ from a
    // correctly restored tree.
    original = patch_write_snapshot(dir.path());
  }
  // Meant for a bed whose tree is still as the constructor left it: `before` is built from
  // `files`, not read from the disk.
  std::expected<WrittenPlan, CliError> write(const PatchWriteFault& fault = {}) {
    return write_planned_rows(dir.path(), rows, patch_write_before(files, rows), shared_files,
                              fault);
  }
};

// A first run with a hook that refuses nothing counts the steps; then each step number gets a
// fresh bed in which just that step fails. With k = 3, `new/dir/a.txt` and `run.sh` are already
// written when the removal of `dead.txt` is refused, so the undo removes the new file, restores
// `run.sh`, and removes `new/dir` and then `new`.
TEST(WritePlannedRows, AFailureAtAnyStepPutsTheTreeBackAsItWas) {
  std::size_t steps = 0;
  {
    PatchWriteRollbackBed counting;
    auto written = counting.write([&](const PatchWriteStep& step) -> std::optional<std::string> {
      // Step numbers rise by one, so the last one stored is the count.
      steps = step.number;
      return std::nullopt;
    });
    ASSERT_TRUE(written) << written.error().message;
  }
  ASSERT_EQ(steps, 6u);  // five rows, then the rename's old path removed
  // The verb each step's error starts with, in step order. Step numbers start at 1, hence the
  // index k - 1 below.
  const std::vector<std::string> first_words = {"write", "write", "remove",
                                                "write", "write", "remove"};
  for (std::size_t k = 1; k <= steps; ++k) {
    PatchWriteRollbackBed bed;
    auto written = bed.write([&](const PatchWriteStep& step) -> std::optional<std::string> {
      // The hook answers before the tree call is made, so the failing step leaves its own path as
      // it was.
      if (step.number == k) return std::string("Input/output error");
      return std::nullopt;
    });
    ASSERT_FALSE(written) << "step " << k;
    const std::string& message = written.error().message;
    EXPECT_EQ(message.substr(0, message.find(' ')), first_words[k - 1]) << message;
    // The reason must be followed directly by the put-back ending. The next check requires that
    // nothing comes after it: an exception for a path left alone would be appended there.
    EXPECT_NE(message.find(": Input/output error; the working tree was put back as it was"),
              std::string::npos)
        << message;
    EXPECT_TRUE(message.ends_with(kTreePutBack)) << message;
    EXPECT_EQ(written.error().code, "error");
    EXPECT_EQ(patch_write_snapshot(bed.dir.path()), bed.original) << "step " << k;
  }
}

// The capture that follows the writer may refuse; the caller hands its error back with the undo.
TEST(WritePlannedRows, ALaterRefusalPutsAWrittenTreeBack) {
  PatchWriteRollbackBed bed;
  auto written = bed.write();
  ASSERT_TRUE(written) << written.error().message;
  PatchWriteTree now = patch_write_snapshot(bed.dir.path());
  // Guards the last check of the test: had the run changed nothing, the tree would equal the
  // original without any undo.
  EXPECT_NE(now, bed.original);
  EXPECT_EQ(now["run.sh"], "755 #!/bin/sh\necho hi\n") << "a rewritten file keeps its mode";
  // The undo holds its own copies of paths, bytes and modes, so it can still be used after the
  // writer has returned.
  const CliError error =
      put_tree_back(bed.dir.path(), written->undo, cli_error("the capture refused"));
  EXPECT_EQ(error.message, "the capture refused; the working tree was put back as it was");
  EXPECT_EQ(patch_write_snapshot(bed.dir.path()), bed.original);
}

// A step that fails has changed nothing at its path, so only the earlier rows are undone: the
// path is not "put back" over whatever another process did to it, and a path the file system
// never took is no failure of the put-back.
TEST(WritePlannedRows, AFailedStepFailsTheRunAfterEarlierRowsAndOnlyTheyAreUndone) {
  // One name of 300 bytes, over the usual limit of 255 for a path component.
  const std::string long_name(300, 'x');
  struct Case {
    const char* what;
    std::vector<PlannedRow> rows;
    bool b_vanishes;     // b.txt is removed between planning and writing
    std::string failed;  // the failed step, its path under the root, then its reason
    PatchWriteFiles after;
  };
  // In both cases `a.txt` goes to "a2\n" and back to "a\n". The failed path has no entry among
  // what the run left, so the undo passes over it: the vanished `b.txt` is not created again from
  // its remembered bytes. In the second case `b.txt` is in no row and simply stays.
  const std::vector<Case> cases = {
      {"a deletion whose file vanished between planning and writing",
       {patch_write_row("a.txt", "a2\n"), patch_write_row("b.txt", {})},
       true,
       "remove b.txt: No such file or directory",
       {{"a.txt", "a\n"}}},
      {"a write the file system refuses for its name's length",
       {patch_write_row("a.txt", "a2\n"), patch_write_row(long_name, "long\n")},
       false,
       "write " + long_name + ": File name too long",
       {{"a.txt", "a\n"}, {"b.txt", "b\n"}}},
  };
  for (const Case& c : cases) {
    const testing::ScratchDir dir;
    const PatchWriteFiles files = {{"a.txt", "a\n"}, {"b.txt", "b\n"}};
    patch_write_lay_out(dir, files);
    // Built before `b.txt` is removed, so the writer is told the file held "b\n" and uses that
    // instead of reading the disk. The loss is thus met at the removal step, after `a.txt` was
    // written.
    const auto before = patch_write_before(files, c.rows);
    if (c.b_vanishes) fs::remove(dir.path() / "b.txt");
    auto written = write_planned_rows(dir.path(), c.rows, before, shared_files);
    ASSERT_FALSE(written) << c.what;
    // Splits the expected text so the scratch root can be put in front of the path. For "remove
    // b.txt: No such file or directory" the space is at 6 and the colon at 12, so the path is the
    // 12 - 6 - 1 = 5 characters from 7 on.
    const std::size_t space = c.failed.find(' ');
    const std::size_t colon = c.failed.find(": ");
    EXPECT_EQ(written.error().message,
              c.failed.substr(0, space) + " " +
                  (dir.path() / c.failed.substr(space + 1, colon - space - 1)).string() +
                  c.failed.substr(colon) + "; the working tree was put back as it was")
        << c.what;
    const testing::ScratchDir model;
    patch_write_lay_out(model, c.after);
    EXPECT_EQ(patch_write_snapshot(dir.path()), patch_write_snapshot(model.path())) << c.what;
  }
}

// Between the writer and a refused capture another process may change a path the run wrote:
// that path is left as it now is, and the error names it; every other path is put back.
TEST(WritePlannedRows, APathChangedAfterTheRunWroteItIsLeftAndNamed) {
  struct Case {
    const char* what;
    std::string path;                  // the path changed after the run
    std::optional<std::string> bytes;  // what it is changed to; none: removed
  };
  // The undo compares what a path holds now first with the old bytes, then with what the run left.
  // "theirs\n" matches neither in these cases, so the path counts as changed by something else.
  // Had the other process written the old bytes back, the path would count as already restored and
  // would not be named.
  const std::vector<Case> cases = {
      {"a rewritten file rewritten again", "mod.txt", "theirs\n"},
      {"a deleted file written again", "dead.txt", "theirs\n"},
      {"a created file rewritten", "new/n.txt", "theirs\n"},
      {"a rewritten file removed", "mod.txt", std::nullopt},
  };
  for (const Case& c : cases) {
    const testing::ScratchDir dir;
    const PatchWriteFiles files = {{"mod.txt", "m\n"}, {"dead.txt", "d\n"}, {"keep.txt", "k\n"}};
    patch_write_lay_out(dir, files);
    const std::vector<PlannedRow> rows = {patch_write_row("mod.txt", "m2\n"),
                                          patch_write_row("dead.txt", {}),
                                          patch_write_row("new/n.txt", "n\n")};
    auto written =
        write_planned_rows(dir.path(), rows, patch_write_before(files, rows), shared_files);
    ASSERT_TRUE(written) << c.what << ": " << written.error().message;
    // Starts from the original files, since the other paths are all put back, then takes on the
    // state of the changed path. When that is `new/n.txt`, its directory stays as well, because
    // the undo removes a created directory only while it is empty; in the other cases `new` must
    // be gone.
    PatchWriteFiles expected = files;
    expected.erase(c.path);
    if (c.bytes) {
      dir.write(c.path, *c.bytes);
      expected[c.path] = *c.bytes;
    } else {
      fs::remove(dir.path() / c.path);
    }
    const CliError error =
        put_tree_back(dir.path(), written->undo, cli_error("the capture refused"));
    // A path left alone is not a failure of the undo, so the usual ending is kept and the
    // exception follows it.
    EXPECT_EQ(error.message,
              "the capture refused; the working tree was put back as it was, "
              "except " +
                  (dir.path() / c.path).string() +
                  ": changed by something else after this run wrote it, so it "
                  "was left as it is now")
        << c.what;
    const testing::ScratchDir model;
    patch_write_lay_out(model, expected);
    EXPECT_EQ(patch_write_snapshot(dir.path()), patch_write_snapshot(model.path())) << c.what;
  }
}

TEST(WritePlannedRows, ALinkThatAppearsAfterPlanningIsNeverWrittenThrough) {
  struct Case {
    const char* what;
    bool before_the_run;  // else while the run is under way, just before the step on sub/
    std::vector<PlannedRow> rows;
    std::string refused;  // the refused step and its path under the root
  };
  // The writer checks for links twice, and the cases cover both times for both kinds of path. A
  // link already there is met while the old contents are being noted, before any write. One
  // swapped in later is met by the check made right after the hook, when `a.txt`, and in the last
  // case `b.txt`, are already written and have to be undone.
  const std::vector<Case> cases = {
      {"already there when the writer starts",
       true,
       {patch_write_row("a.txt", "a\n"), patch_write_row("sub/x", "x\n")},
       "write sub/x"},
      {"swapped in just before the write",
       false,
       {patch_write_row("a.txt", "a\n"), patch_write_row("sub/x", "x\n")},
       "write sub/x"},
      {"on the old path of a rename",
       true,
       {patch_write_row("a.txt", "a\n"), patch_write_row("b.txt", "k\n", "sub/keep")},
       "remove sub/keep"},
      {"on the old path of a rename, swapped in before its removal",
       false,
       {patch_write_row("a.txt", "a\n"), patch_write_row("b.txt", "k\n", "sub/keep")},
       "remove sub/keep"},
  };
  for (const Case& c : cases) {
    const testing::ScratchDir dir;
    const testing::ScratchDir outside;
    const PatchWriteFiles files = {{"sub/keep", "k\n"}};
    patch_write_lay_out(dir, files);
    const auto before = patch_write_before(files, c.rows);
    // The real directory is moved aside and a link to the outside directory takes its name. This
    // can run only once per tree, since `sub-moved` exists afterwards.
    const auto swap = [&] {
      fs::rename(dir.path() / "sub", dir.path() / "sub-moved");
      fs::create_directory_symlink(outside.path(), dir.path() / "sub");
    };
    if (c.before_the_run) swap();
    auto written =
        write_planned_rows(dir.path(), c.rows, before, shared_files,
                           [&](const PatchWriteStep& step) -> std::optional<std::string> {
                             // Just one step in each of these cases has a path under `sub/`, and
                             // the run stops when it is refused, so the swap is not repeated. That
                             // step is the second one for the write, and the third, after both
                             // rows, for the old path.
                             if (!c.before_the_run && step.path.starts_with("sub/")) swap();
                             return std::nullopt;
                           });
    ASSERT_FALSE(written) << c.what;
    const std::size_t space = c.refused.find(' ');
    const std::string expected =
        c.refused.substr(0, space) + " " + (dir.path() / c.refused.substr(space + 1)).string() +
        ": sub is a symbolic link here, and apply-patch does not read, write or remove a path "
        "through a link — refused (#2014); the working tree was put back as it was";
    EXPECT_EQ(written.error().message, expected) << c.what;
    // A write that followed the link would have left `x` in here.
    EXPECT_TRUE(fs::is_empty(outside.path())) << c.what;
    // Holds whether the run stopped before its first write or wrote the files and then undid them.
    EXPECT_FALSE(fs::exists(dir.path() / "a.txt")) << c.what;
    EXPECT_FALSE(fs::exists(dir.path() / "b.txt")) << c.what;
  }
}

// A restricted path's file is its owner's alone, whatever the umask; the others follow it.
TEST(WritePlannedRows, EachFileGetsTheAccessOfItsTier) {
  const testing::ScratchDir dir;
  const std::vector<PlannedRow> rows = {patch_write_row("secret.txt", "s\n"),
                                        patch_write_row("open.txt", "o\n")};
  // With a umask of 0 the modes show what the writer asked for: 0600 cannot be the result of a
  // mask, and 0666 appears uncut. The umask belongs to the whole process, so it is restored before
  // the first assertion that could leave the test early.
  const mode_t saved = ::umask(0);
  auto written =
      write_planned_rows(dir.path(), rows, patch_write_before({}, rows), [](std::string_view path) {
        return path == "secret.txt" ? core::TreeFileAccess::kOwnerOnly
                                    : core::TreeFileAccess::kShared;
      });
  ::umask(saved);
  ASSERT_TRUE(written) << written.error().message;
  for (const auto& [path, mode] : {std::pair{"secret.txt", 0600u}, std::pair{"open.txt", 0666u}}) {
    struct stat st {};
    // The mask drops the file type bits and keeps the set-id and sticky bits, so a stray one of
    // those would fail the comparison too.
    ASSERT_EQ(::lstat((dir.path() / path).c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
  }
}

TEST(WritePlannedRows, ARowThatShouldNeverReachTheWriterStopsItBeforeAnyWrite) {
  // The acceptable row comes first on purpose: a writer that checked rows as it went would have
  // written `a.txt` before meeting the bad one.
  for (const RowOutcome& outcome :
       {RowOutcome{RowConflict{"t\n", "differs", std::nullopt}}, RowOutcome{RowRefused{"no"}}}) {
    const testing::ScratchDir dir;
    const std::vector<PlannedRow> rows = {patch_write_row("a.txt", "a\n"),
                                          PlannedRow{"b.txt", std::nullopt, outcome}};
    auto written = write_planned_rows(dir.path(), rows, patch_write_before({}, rows), shared_files);
    ASSERT_FALSE(written);
    // The whole message is compared, so the put-back ending must be absent: the refusal comes
    // before there is anything to undo.
    EXPECT_EQ(written.error().message, "internal: a refused or conflicted path reached the writer");
    EXPECT_TRUE(patch_write_snapshot(dir.path()).empty());
  }
}

// c.txt and d.txt recorded by the working change; the stop's conflicts are taken against them.
struct PatchStopBed : testing::SignedHistory {
  codec::Oid version;
  PatchStopBed() { version = record({{"c.txt", "hello\n"}, {"d.txt", "dee\n"}}, "first"); }
  codec::Oid address_of(const std::string& path) {
    return handle.engine.graph_manifest_or_empty(version).at(path).address;
  }
  // A failed read is reported here and then gives an empty string, so a comparison with "" may
  // pass but the test still fails.
  std::string content(const codec::Oid& address) {
    const core::ReadView view = core::flush_escrow(handle.engine, handle.now);
    auto bytes = core::read_content(view, address, handle.engine.identity_text());
    EXPECT_TRUE(bytes.has_value());
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }
};

TEST(RecordPatchStop, ConflictsAreRecordedWithTheirSidesAndTheTreeIsUntouched) {
  PatchStopBed bed;
  const codec::Oid c_ours = bed.address_of("c.txt");
  const codec::Oid d_ours = bed.address_of("d.txt");
  // The clean row is skipped, which is why two conflicts are expected from three rows. The base of
  // `c.txt` equals its recorded address and is dropped. The empty theirs of `d.txt` has to be
  // stored as real, empty content.
  const std::vector<PlannedRow> rows = {
      patch_write_row("clean.txt", "clean\n"),
      PlannedRow{"c.txt", std::nullopt, RowConflict{"theirs c\n", "no fit", c_ours}},
      PlannedRow{"d.txt", std::nullopt, RowConflict{"", "no parent", std::nullopt}},
  };
  const PatchWriteTree tree = patch_write_snapshot(bed.dir.path());
  const std::uint32_t op = last_op_number(bed.handle);
  // A nonzero number, so the comparison with `return_to_op` at the end cannot be met by a plain
  // zero.
  ASSERT_GT(op, 0u);
  auto stopped = record_patch_stop(bed.handle, rows, "../fix.patch", op);
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(patch_write_snapshot(bed.dir.path()), tree);

  // The conflicts are looked up after reopening, so the checks do not rest on what the call left
  // in memory.
  bed.reopen();
  const core::ConflictMap& conflicts = bed.handle.engine.conflicts;
  ASSERT_EQ(conflicts.size(), 2u);
  const core::ConflictRecord& c = conflicts.at("c.txt");
  EXPECT_EQ(c.ours, c_ours);
  EXPECT_EQ(c.base, std::nullopt) << "a base equal to ours is no base";
  EXPECT_EQ(bed.content(c.theirs), "theirs c\n");
  const core::ConflictRecord& d = conflicts.at("d.txt");
  EXPECT_EQ(d.ours, d_ours);
  EXPECT_EQ(bed.content(d.theirs), "");

  auto stop = load_stop_record(bed.handle);
  // Two things are tested: that loading did not fail, and that it found a record.
  ASSERT_TRUE(stop && *stop);
  EXPECT_EQ((*stop)->verb, "apply-patch");
  EXPECT_EQ((*stop)->detail, "../fix.patch");
  EXPECT_EQ((*stop)->return_to_op, op);
}

TEST(RecordPatchStop, ABaseOtherThanOursIsKept) {
  PatchStopBed bed;
  // The address of `d.txt` serves as a base that differs from ours for `c.txt`; a base is dropped
  // only when the two are equal.
  const codec::Oid base = bed.address_of("d.txt");
  const std::vector<PlannedRow> rows = {
      PlannedRow{"c.txt", std::nullopt, RowConflict{"t\n", "no fit", base}}};
  ASSERT_TRUE(record_patch_stop(bed.handle, rows, "p.patch", 1));
  bed.reopen();
  EXPECT_EQ(bed.handle.engine.conflicts.at("c.txt").base, base);
}

TEST(RecordPatchStop, NothingIsStoredWhenAConflictCannotBeRecorded) {
  struct Case {
    const char* what;
    std::vector<PlannedRow> rows;
    bool rules_unreadable;
    std::string message;
  };
  // In the first case `c.txt` could be recorded and comes before the path that cannot, so this
  // shows that all sides are looked up before any theirs is stored. In the second, the tiers of
  // all paths are decided before the first store, so the unreadable rules stop the call with
  // nothing written.
  const std::vector<Case> cases = {
      {"a path the version read by default does not hold",
       {PlannedRow{"c.txt", std::nullopt, RowConflict{"t\n", "x", std::nullopt}},
        PlannedRow{"new.txt", std::nullopt, RowConflict{"t\n", "x", std::nullopt}}},
       false,
       "new.txt conflicts but this position records no content for it to conflict with"},
      {"a rule file that cannot be read decides no tier to seal theirs under",
       {PlannedRow{"c.txt", std::nullopt, RowConflict{"t\n", "x", std::nullopt}}},
       true,
       "cannot decide the visibility of c.txt: .varnattributes is not a regular file"},
  };
  for (const Case& c : cases) {
    PatchStopBed bed;
    // A directory under that name is enough to make the rules something other than a regular file.
    if (c.rules_unreadable) bed.dir.mkdir(".varnattributes");
    // Taken after the setup and right before the call, so any difference comes from the refused
    // stop itself.
    const auto store = bed.store_files();
    auto stopped = record_patch_stop(bed.handle, c.rows, "p.patch", 1);
    ASSERT_FALSE(stopped) << c.what;
    EXPECT_TRUE(stopped.error().message.starts_with(c.message)) << stopped.error().message;
    EXPECT_EQ(bed.store_files(), store) << c.what;
  }
}

}  // namespace
}  // namespace varn::work
