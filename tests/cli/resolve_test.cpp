// `varn resolve <path> <file>` and `varn resolve --tool <cmd> <path>`: each settles one open
// conflict as a new signed version, writes it to the working tree and logs it; the refusals leave
// the conflict, the working tree and the stop record as they were.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/conflict_fixture.hpp"
#include "tests/cli/harness.hpp"
#include "varn-core/merge/in_progress.hpp"
#include "varn-core/oplog.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

// A conflict repository whose merge tools lay their scratch files out in a directory of the
// session, so a test sees what is left there.
struct ResolveRepo : ConflictRepo {
  fs::path tmp = s.work().parent_path() / "tmp";
  ResolveRepo() {
    fs::create_directories(tmp);
    s.set_env("TMPDIR", tmp.string());
    write_conflicts(both());
  }
  // A resolution file outside the working tree.
  std::string answer(std::string_view name, std::string_view content) const {
    const fs::path file = s.home() / name;
    s.write_file(file, content);
    return file.string();
  }
  std::string conflicts_file() const { return s.read_file(".varn/conflicts"); }
  std::vector<std::string> scratch_left() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  core::OpRecord last_op() const { return core::load_op_log(layout()).value().back(); }
  // The two lines every resolution prints, for the address the path's settled entry holds now.
  std::string resolved_lines(const std::string& path, const std::string& description) const {
    const core::ConflictMap settled = engine().resolved;
    const auto found = settled.find(path);
    if (found == settled.end()) return "(" + path + " was not settled)";
    return "resolved " + path + " (new oid: " + hex8(found->second.ours) + ")\nrecorded as \"" +
           description + "\"\n";
  }
};

TEST(Resolve, RecordsASignedVersionWritesTheFileAndSettlesTheConflict) {
  ResolveRepo r;
  const Result first = r.s.run({"resolve", "a.txt", r.answer("merged", "merged\n")});
  expect_ok(first, r.resolved_lines("a.txt", "resolve conflict at a.txt"));
  EXPECT_EQ(r.s.read_file("a.txt"), "merged\n");

  const core::Engine e = r.engine();
  ASSERT_EQ(e.graph_heads().size(), 1u);
  const codec::Oid resolution = e.graph_heads()[0];
  const codec::ChangeNode* node = e.graph_node(resolution);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->parents, std::vector<codec::Oid>{r.version});
  EXPECT_TRUE(node->signature.has_value());
  EXPECT_EQ(node->message, "resolve conflict at a.txt");
  const codec::ManifestMap tree = e.graph_manifest_or_empty(resolution);
  EXPECT_EQ(tree.at("a.txt").address, e.resolved.at("a.txt").ours);
  EXPECT_EQ(tree.at("b.txt").address, r.b_ours);
  EXPECT_EQ(e.resolved.at("a.txt").base, r.base);
  EXPECT_EQ(e.resolved.at("a.txt").theirs, r.theirs);
  EXPECT_FALSE(e.conflicts.contains("a.txt"));
  EXPECT_EQ(r.last_op().kind, "resolve");
  EXPECT_EQ(r.last_op().description, "resolve a.txt");

  // The last one says that nothing is left.
  const Result last = r.s.run({"resolve", "b.txt", r.answer("b-merged", "b merged\n")});
  expect_ok(last,
            r.resolved_lines("b.txt", "resolve conflict at b.txt") + "all conflicts resolved\n");
  expect_ok(r.s.run({"conflicts"}), "no conflicts\n");
}

TEST(Resolve, ResolutionsOnATipKeepNamingTheWorkAndAnotherDockSaysItAdvanced) {
  ResolveRepo r;
  r.s.pin_tip(ConflictRepo::hex(r.version));
  r.s.write_file(".varn/dock", "feature");
  const Result resolved1 = r.s.run({"resolve", "a.txt", r.answer("merged", "merged\n")});
  expect_ok(resolved1, r.resolved_lines("a.txt", "fix parser (conflict resolution: a.txt)"));
  const Result resolved2 = r.s.run({"resolve", "b.txt", r.answer("b-merged", "b merged\n")});
  expect_ok(resolved2, r.resolved_lines("b.txt", "fix parser (conflict resolution: b.txt)") +
                           "all conflicts resolved — dock tip advanced\n");
  // Each resolution became the tip the next one built on.
  const core::Engine e = r.engine();
  const codec::Oid tip = e.graph_heads().at(0);
  EXPECT_EQ(r.s.read_file(".varn/tip"),
            std::string(reinterpret_cast<const char*>(tip.span().data()), tip.span().size()));
  const std::vector<codec::Oid> parents = e.graph_parents(tip);
  ASSERT_EQ(parents.size(), 1u);
  EXPECT_EQ(e.graph_parents(parents[0]), std::vector<codec::Oid>{r.version});
}

TEST(Resolve, AnUnrecordedEditThatIsNotTheResolutionIsRefused) {
  ResolveRepo r;
  r.s.write_file("a.txt", "edited\n");
  const std::string conflicts = r.conflicts_file();
  const std::string hint =
      "refusing to resolve a.txt: it holds an edit no change records, and it is not the "
      "resolution, so writing the resolution would destroy it\ncapture it first (`varn "
      "describe{} -m \"<subject>\"`), or pass the edited file as the resolution (`varn resolve "
      "a.txt a.txt`)";
  const auto with_flag = [&](std::string_view flag) {
    std::string text = hint;
    text.replace(text.find("{}"), 2, flag);
    return refusal(text);
  };
  const std::string merged = r.answer("merged", "merged\n");
  expect_refused(r.s.run({"resolve", "a.txt", merged}), with_flag(""));
  // On a primary that lanes share, describing takes the override.
  r.s.write_file(".varn/lanes/lane1/path", (r.s.work().parent_path() / "lane1").string());
  r.s.write_file(".varn/lanes/lane1/heartbeat", "1");
  expect_refused(r.s.run({"resolve", "a.txt", merged}), with_flag(" --allow-primary"));
  EXPECT_EQ(r.s.read_file("a.txt"), "edited\n");
  EXPECT_EQ(r.conflicts_file(), conflicts);

  // The edited file is its own resolution.
  const Result resolved3 = r.s.run({"resolve", "a.txt", "a.txt"});
  expect_ok(resolved3, r.resolved_lines("a.txt", "resolve conflict at a.txt"));
  EXPECT_EQ(r.s.read_file("a.txt"), "edited\n");
}

TEST(Resolve, TheVisibilityComesFromTheAttributesOnDiskAndAnUndecodableFileIsRefused) {
  ResolveRepo r;
  r.s.write_file(".varnattributes", "a.txt restricted=alice\n\xff\xfe\n");
  const std::string conflicts = r.conflicts_file();
  const std::string refused = refusal(
      "cannot decide the visibility of a.txt: .varnattributes is not valid UTF-8 text — mend it, "
      "then resolve again");
  expect_refused(r.s.run({"resolve", "a.txt", r.answer("merged", "merged\n")}), refused);
  // Refused before the tool runs, so no merge work is thrown away.
  expect_refused(r.s.run({"resolve", "--tool", "touch tool-ran; cp $LOCAL $MERGED", "a.txt"}),
                 refused);
  EXPECT_FALSE(fs::exists(r.s.work() / "tool-ran"));
  EXPECT_EQ(r.conflicts_file(), conflicts);
  EXPECT_TRUE(r.scratch_left().empty());

  // Edited on disk and not captured, the rules still decide.
  r.s.write_file(".varnattributes", "a.txt restricted=alice\n");
  ASSERT_EQ(r.s.run({"resolve", "a.txt", r.answer("merged", "merged\n")}).status, 0);
  const core::Engine e = r.engine();
  const codec::ManifestMap tree = e.graph_manifest_or_empty(e.graph_heads().at(0));
  EXPECT_EQ(tree.at("a.txt").visibility, codec::Visibility::restricted({"alice"}));
}

// Refusals of what recording the resolution would break: a restricted path re-sealed for every
// reader because its rule is gone from disk, a tree holding one path as file and directory, and
// a store that cannot take the record (the file goes back as it was).
TEST(Resolve, NeverLowersAVisibilityBreaksTheTreeOrLeavesAnUnrecordedFile) {
  ResolveRepo r;
  r.write_conflicts({{"sides/secret.txt", std::nullopt, r.secret, r.secret},
                     {"sides", std::nullopt, r.ours, r.theirs},
                     {"a.txt", r.base, r.ours, r.theirs}});
  const std::string conflicts = r.conflicts_file();
  fs::remove(r.s.work() / ".varnattributes");
  expect_refused(
      r.s.run({"resolve", "sides/secret.txt", r.answer("s", "settled\n")}),
      refusal("refusing to resolve sides/secret.txt: its content is sealed restricted=alice, and "
              "this resolution would be sealed internal — a resolution never lowers a path's "
              "visibility; put back the `.varnattributes` rule that seals it (is the file missing "
              "from disk, or outside the view?), then resolve again"));

  fs::remove_all(r.s.work() / "sides");
  expect_refused(r.s.run({"resolve", "sides", r.answer("s", "settled\n")}),
                 refusal("refusing to resolve sides: the recorded tree also holds "
                         "sides/b-theirs.txt, and a tree cannot hold a path both as a file and as "
                         "a directory"));
  EXPECT_FALSE(fs::exists(r.s.work() / "sides"));
  EXPECT_EQ(r.conflicts_file(), conflicts);

  // A position file cannot be replaced: the resolve fails, and a.txt is as it was.
  fs::remove(r.s.work() / ".varn/resolved");
  fs::create_directories(r.s.work() / ".varn/resolved/blocked");
  const Result failed = r.s.run({"resolve", "a.txt", r.answer("merged", "merged\n")});
  EXPECT_EQ(failed.status, 1) << failed.out;
  EXPECT_EQ(r.s.read_file("a.txt"), "ours\n");
}

// A device that never ends is refused rather than read until memory runs out; a pipe is read.
TEST(Resolve, TheResolutionFileIsARegularFileOrAPipe) {
  ResolveRepo r;
  const std::string conflicts = r.conflicts_file();
  expect_refused(r.s.run({"resolve", "a.txt", "/dev/zero"}),
                 refusal("read /dev/zero: not a regular file or a pipe"));
  EXPECT_EQ(r.conflicts_file(), conflicts);
  // A pipe is read to its end.
  const Result piped = r.s.run({"resolve", "a.txt", "/dev/stdin"}, "piped\n");
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(r.s.read_file("a.txt"), "piped\n");
}

// A resolution is bounded by the largest file a recording takes (and never held past 256 MiB):
// a larger file is refused before it is read, and a pipe that goes on, endless or not, as soon as
// it passes the bound.
TEST(Resolve, AResolutionPastTheFileSizeCapIsRefusedEarly) {
  ResolveRepo r;
  ASSERT_EQ(r.s.run({"config", "set", "max-file-size", "1K"}).status, 0);
  const std::string conflicts = r.conflicts_file();
  const std::string bound =
      "1024 bytes (the smaller of the `max-file-size` setting and 256 MiB) — nothing was recorded";
  const std::string big = r.answer("big", std::string(1025, 'x'));
  const struct {
    std::string name;
    Result run;
    std::string message;
  } cases[] = {
      {"a file one byte past the cap", r.s.run({"resolve", "a.txt", big}),
       "read " + big + ": it is 1025 bytes, more than a resolution may be, " + bound},
      {"a pipe one byte past the cap",
       r.s.run({"resolve", "a.txt", "/dev/stdin"}, std::string(1025, 'x')),
       "read /dev/stdin: more came through it than a resolution may be, " + bound},
      {"a pipe that never ends", r.s.run_shell("yes 2>/dev/null | \"$1\" resolve a.txt /dev/stdin"),
       "read /dev/stdin: more came through it than a resolution may be, " + bound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(c.run, refusal(c.message));
    EXPECT_EQ(r.conflicts_file(), conflicts);
  }
  const Result at_cap = r.s.run({"resolve", "a.txt", "/dev/stdin"}, std::string(1024, 'x'));
  EXPECT_EQ(at_cap.status, 0) << at_cap.err;
  EXPECT_EQ(r.s.read_file("a.txt"), std::string(1024, 'x'));
}

TEST(Resolve, TheStopRecordLearnsAResolutionOnlyWhileItsConflictIsTheOneItStoppedOn) {
  ResolveRepo r;
  // b.txt's conflict has changed since the stop recorded it.
  r.write_stop("cherry-pick", "HEAD", 2, r.version,
               {{"a.txt", r.base, r.ours, r.theirs}, {"b.txt", std::nullopt, r.ours, r.b_theirs}});
  ASSERT_EQ(r.s.run({"resolve", "a.txt", r.answer("merged", "merged\n")}).status, 0);
  const codec::Oid answer = r.engine().resolved.at("a.txt").ours;
  auto stop = core::load_in_progress_op(r.layout());
  ASSERT_TRUE(stop.has_value() && stop->has_value());
  EXPECT_EQ((*stop)->resolutions,
            (core::ConflictMap{{"a.txt", core::ConflictRecord{r.base, answer, r.theirs}}}));
  EXPECT_EQ((*stop)->conflicts_at_stop.size(), 2u);

  const std::string before = r.s.read_file(".varn/in-progress");
  ASSERT_EQ(r.s.run({"resolve", "b.txt", r.answer("b-merged", "b merged\n")}).status, 0);
  EXPECT_EQ(r.s.read_file(".varn/in-progress"), before);
}

TEST(Resolve, RefusalsBeforeAnythingIsRead) {
  ResolveRepo r;
  const struct {
    std::vector<std::string> args;
    std::string message;
  } usage[] = {
      {{"resolve"}, "resolve requires <path> <file>"},
      {{"resolve", "a.txt"}, "resolve requires <path> <file>"},
      {{"resolve", "--tool", "true"}, "usage: varn resolve --tool <cmd> <path>"},
      // A value flag typed last is refused for itself, in a repository or not.
      {{"resolve", "a.txt", "b.txt", "--allow-reveal"}, "--allow-reveal was given without a value"},
      {{"resolve", "--allow-reveal"}, "--allow-reveal was given without a value"},
  };
  // Outside any repository too: the words are checked before one is looked for.
  for (const fs::path& cwd : {r.s.work(), r.s.home()}) {
    for (const auto& c : usage) expect_refused(r.s.run(c.args, {}, cwd), refusal(c.message));
  }
  const std::string conflicts = r.conflicts_file();
  expect_refused(r.s.run({"resolve", "a.txt", "missing.txt"}),
                 refusal("read missing.txt: No such file or directory"));
  expect_refused(r.s.run({"resolve", "c.txt", r.answer("merged", "x\n")}),
                 refusal("backend error: no conflict recorded at c.txt"));
  expect_refused(r.s.run({"resolve", "--tool", "true", "c.txt"}),
                 refusal("no conflict at c.txt — run `varn conflicts` to list them"));
  EXPECT_EQ(r.conflicts_file(), conflicts);
  EXPECT_FALSE(fs::exists(r.s.work() / "c.txt"));
}

TEST(ResolveTool, AToolThatFailsLeavesTheConflictAndNoScratchFiles) {
  const std::string kLinkedOutput =
      "merge tool left a symbolic link as the output ($MERGED / $VARN_OUTPUT), which is never "
      "followed — the tool must write the merged text into that file; conflict left unresolved";
  ResolveRepo r;
  const std::string conflicts = r.conflicts_file();
  const struct {
    const char* tool;
    std::string message;
  } cases[] = {
      {"exit 1", "merge tool exited with status 1 — conflict left unresolved"},
      {"printf merged > $MERGED; exit 3",
       "merge tool exited with status 3 — conflict left unresolved"},
      {"true",
       "merge tool wrote nothing to the output ($MERGED / $VARN_OUTPUT) — conflict left "
       "unresolved"},
      {"kill -KILL $$", "merge tool exited with status 137 — conflict left unresolved"},
      // A link as the output is never read through: to a file of the tree, a system file, or a
      // side the tool was given.
      {"ln -sf \"$PWD/b.txt\" $MERGED", kLinkedOutput},
      {"ln -sf /etc/hostname $MERGED", kLinkedOutput},
      {"ln -sf $LOCAL $MERGED", kLinkedOutput},
  };
  for (const auto& c : cases) {
    expect_refused(r.s.run({"resolve", "--tool", c.tool, "a.txt"}), refusal(c.message));
    EXPECT_EQ(r.conflicts_file(), conflicts) << c.tool;
    EXPECT_EQ(r.s.read_file("a.txt"), "ours\n") << c.tool;
    EXPECT_TRUE(r.scratch_left().empty()) << c.tool;
  }
}

TEST(ResolveTool, TheToolSeesEachSideUnderBothNamesInPrivateFiles) {
  ResolveRepo r;
  const fs::path seen = r.s.home() / "seen";
  fs::create_directories(seen);
  r.s.set_env("SEEN", seen.string());
  const std::string tool =
      "for f in $LOCAL $REMOTE $BASE \"$VARN_OURS\" \"$VARN_THEIRS\" \"$VARN_BASE\"; do cat "
      "\"$f\"; "
      "echo '|'; done > \"$SEEN/sides\" && stat -c %a $BASE $LOCAL $REMOTE $MERGED "
      "\"$(dirname \"$VARN_OUTPUT\")\" > \"$SEEN/modes\" && echo $MERGED > \"$SEEN/output\" && "
      "printf 'merged\\n' > $MERGED";
  const Result resolved4 = r.s.run({"resolve", "--tool", tool, "a.txt"});
  expect_ok(resolved4, r.resolved_lines("a.txt", "resolve conflict at a.txt"));
  EXPECT_EQ(r.s.read_file(seen / "sides"),
            "ours\n|\ntheirs\n|\nbase\n|\nours\n|\ntheirs\n|\nbase\n|\n");
  EXPECT_EQ(r.s.read_file(seen / "modes"), "600\n600\n600\n600\n700\n");
  const fs::path output = text_lines(r.s.read_file(seen / "output")).at(0);
  EXPECT_EQ(output.filename(), "output");
  EXPECT_EQ(output.parent_path().parent_path(), r.s.work() / ".varn" / "resolve-scratch");
  EXPECT_EQ(output.parent_path().filename().string().rfind("varn-resolve-", 0), 0u);
  EXPECT_TRUE(r.scratch_left().empty());
  EXPECT_EQ(r.s.read_file("a.txt"), "merged\n");
  EXPECT_EQ(r.last_op().description, "resolve a.txt (--tool)");

  // A conflict without a base hands the tool an empty base file.
  const Result resolved5 = r.s.run({"resolve", "--tool", tool, "b.txt"});
  expect_ok(resolved5,
            r.resolved_lines("b.txt", "resolve conflict at b.txt") + "all conflicts resolved\n");
  EXPECT_EQ(r.s.read_file(seen / "sides"),
            "b ours\n|\nb theirs\n|\n|\nb ours\n|\nb theirs\n|\n|\n");
}

// Whatever ends the session while the tool runs, varn outlives the tool and takes the decrypted
// sides off the disk.
TEST(ResolveTool, AnInterruptWhileTheToolRunsReachesTheToolAlone) {
  ResolveRepo r;
  const Result resolved = r.s.run({"resolve", "--tool",
                                   "kill -INT $PPID; kill -QUIT $PPID; kill -HUP $PPID; "
                                   "kill -TERM $PPID; cp $LOCAL $MERGED",
                                   "a.txt"});
  expect_ok(resolved, r.resolved_lines("a.txt", "resolve conflict at a.txt"));
  EXPECT_TRUE(r.scratch_left().empty());
}

// A kill nothing can catch leaves the decrypted sides behind: under the store, owner-only, never in
// the shared temporary directory, and taken away by `gc` or by the next run once the killed run
// has ended.
TEST(ResolveTool, SidesAKillLeftBehindStayPrivateUnderTheStoreUntilSwept) {
  ResolveRepo r;
  const std::string conflicts = r.conflicts_file();
  const fs::path scratch = r.s.work() / ".varn" / "resolve-scratch";
  const auto killed_run = [&] {
    const Result killed = r.s.run({"resolve", "--tool", "kill -KILL $PPID", "a.txt"});
    EXPECT_NE(killed.status, 0);
    EXPECT_TRUE(r.scratch_left().empty());
    EXPECT_EQ(r.conflicts_file(), conflicts);
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(scratch)) left.push_back(entry.path());
    return left;
  };
  const auto mode = [](const fs::path& path) {
    return static_cast<unsigned>(fs::symlink_status(path).permissions() & fs::perms::all);
  };

  const std::vector<fs::path> left = killed_run();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(mode(scratch), 0700u);
  EXPECT_EQ(mode(left[0]), 0700u);
  for (const char* side : {"base", "ours", "theirs", "output"}) {
    EXPECT_EQ(mode(left[0] / side), 0600u) << side;
  }
  EXPECT_EQ(r.s.read_file(left[0] / "ours"), "ours\n");
  // Something that is no run's directory is never swept.
  r.s.make_dir(".varn/resolve-scratch/keep-me");

  expect_ok(r.s.run({"gc", "--dry-run"}), "would sweep 1 interrupted write(s), 17 B (17 bytes)\n");
  EXPECT_TRUE(fs::exists(left[0]));
  expect_ok(r.s.run({"gc"}), "swept 1 interrupted write(s), 17 B (17 bytes)\n");
  EXPECT_FALSE(fs::exists(left[0]));
  EXPECT_TRUE(fs::exists(scratch / "keep-me"));

  const std::vector<fs::path> again = killed_run();
  ASSERT_EQ(again.size(), 2u);
  const Result resolved = r.s.run({"resolve", "--tool", "cp $LOCAL $MERGED", "a.txt"});
  expect_ok(resolved, r.resolved_lines("a.txt", "resolve conflict at a.txt"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(scratch)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"keep-me"});
}

TEST(ResolveTool, SidesSealedAtDifferentTiersAreWarnedAbout) {
  ResolveRepo r;
  r.write_conflicts({{"a.txt", std::nullopt, r.ours, r.secret}});
  const Result resolved6 = r.s.run({"resolve", "--tool", "cp $REMOTE $MERGED", "a.txt"});
  expect_ok(resolved6,
            "warning: ours and theirs were sealed under different visibility policies (internal "
            "vs restricted) — the resolution is sealed under this path's `.varnattributes` "
            "policy\n" +
                r.resolved_lines("a.txt", "resolve conflict at a.txt") +
                "all conflicts resolved\n");
  EXPECT_EQ(r.s.read_file("a.txt"), "secret\n");
}

TEST(ResolveTool, ATemporaryDirectoryNamedLikeACommandRunsNothing) {
  ResolveRepo r;
  const fs::path hostile = r.s.work().parent_path() / "$(touch pwned) `touch pwned`";
  fs::create_directories(hostile);
  r.s.set_env("TMPDIR", hostile.string());
  const Result resolved7 = r.s.run({"resolve", "--tool", "cp $LOCAL $MERGED", "a.txt"});
  expect_ok(resolved7, r.resolved_lines("a.txt", "resolve conflict at a.txt"));
  for (const auto& entry : fs::recursive_directory_iterator(r.s.work().parent_path())) {
    EXPECT_NE(entry.path().filename(), "pwned") << entry.path();
  }
  EXPECT_TRUE(fs::is_empty(hostile));
}

}  // namespace
}  // namespace varn::test
