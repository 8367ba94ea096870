// `varn pipeline`: the steps the tracked `.varnpipeline` declares, listed, run over the working
// tree or a recorded version's own tree, and the pipeline verdicts trusted keys signed.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <csignal>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

// Printed when no trigger is named. With `--on`, or for `run`, the sentence gains "for
// `<trigger>`", so the tests spell that form out instead of reusing this text.
constexpr std::string_view kNoSteps =
    "no steps declared — `.varnpipeline` declares them, one per line:\n"
    "  <name> <change|main> <check|run> <what…>\n";

// Three `change` steps and one `main` step make filtering by trigger visible. `no` exits 1, so a
// whole `change` run over this text ends with status 2, while `--only ok` or `--on main` still
// succeeds.
constexpr std::string_view kFourSteps =
    "hygiene change check line-ending\n"
    "ok change run true\n"
    "no change run false\n"
    "smoke main run true\n";

// A repository whose working tree holds `.varnpipeline` with the text.
struct PipelineRepo {
  // Open to the tests, which write files and run other commands through it. They hold the
  // repository const, so what they call on the session has to be const as well.
  Session s;
  explicit PipelineRepo(std::string_view pipeline = {}) {
    // A fatal ASSERT cannot be used in a constructor, so a failed `init` is recorded as a failure
    // and the test body still runs.
    const Result init = s.run({"init", "--identity", "alice"});
    EXPECT_EQ(init.status, 0) << init.err;
    // Empty text writes no file at all, so the default repository has no `.varnpipeline`, which is
    // not the same as having an empty one.
    if (!pipeline.empty()) s.write_file(".varnpipeline", pipeline);
  }
  // The arguments are taken by value, so the inserted word lands in this call's own copy. An empty
  // list becomes the bare `varn pipeline`.
  Result run(std::vector<std::string> args) const {
    args.insert(args.begin(), "pipeline");
    return s.run(args);
  }
};

TEST(PipelineList, WithoutAFileNothingIsDeclared) {
  const PipelineRepo repo;
  expect_ok(repo.run({"list"}), kNoSteps);
  // The bare command and `ls` both have to match `list` byte for byte.
  expect_ok(repo.run({}), kNoSteps);
  expect_ok(repo.run({"ls"}), kNoSteps);
  expect_ok(repo.run({"list", "--on", "main"}),
            "no steps declared for `main` — `.varnpipeline` declares them, one per line:\n"
            "  <name> <change|main> <check|run> <what…>\n");
  // No `--on` is given, yet the message names `change`: that is the trigger `run` falls back to,
  // whereas `list` without one covers both.
  expect_ok(repo.run({"run"}),
            "no steps declared for `change` — `.varnpipeline` declares them, one per line:\n"
            "  <name> <change|main> <check|run> <what…>\n");
  expect_ok(repo.run({"run", "--porcelain"}), "");
  // `ran` tells which subcommand answered, not whether a step started: it is true here with an
  // empty `steps`, and false in the JSON of `list`.
  expect_ok(repo.run({"run", "--json"}),
            "{\"contract\":14,\"on\":\"change\",\"ran\":true,\"subject\":{\"kind\":"
            "\"working-tree\",\"version\":null},\"steps\":[]}\n");
}

TEST(PipelineArgs, ATriggerIsATreeAndTheSubcommandIsOneOfThree) {
  // No `init` is run in this session, so these refusals must come from the arguments alone, before
  // a repository is needed.
  const Session outside;
  const std::string later =
      "--on later: a step judges `change` or `main` — the tree, never the moment (ADR 0091 §6)";
  expect_refused(outside.run({"pipeline", "run", "--on", "later"}), refusal(later));
  // With `--json` the refusal is still looked for on stderr. The test pins its code and leaves the
  // wording to the plain form above.
  const Result json = outside.run({"pipeline", "list", "--on", "later", "--json"});
  EXPECT_NE(json.err.find("\"code\":\"bad_flag_value\""), std::string::npos) << json.err;
  EXPECT_EQ(json.status, 1);
  expect_refused(
      outside.run({"pipeline", "sync"}),
      refusal("unknown pipeline subcommand 'sync'\n\nusage: varn pipeline [list] [--on "
              "<change|main>] | run [--on <change|main>] [--only <step>] [--version <id>] | "
              "status [<selector>]"));
}

TEST(PipelineList, AMalformedFileIsRefusedWholeWithEveryBadLine) {
  const PipelineRepo repo(
      "lint change run\n"
      "x later run true\n"
      "approval change run true\n"
      "ok change run true\n"
      "ok main run true\n"
      "require smoke\n"
      "smoke main run true\n");
  const std::string message =
      "`.varnpipeline` holds a line that is not a step, so no step ran:\n"
      "  line 1: a step is a name, a trigger, a kind and what to run or check — lint change run\n"
      "  line 2: the trigger must be `change` or `main` — the tree a step judges, never the "
      "moment (ADR 0091 §6); `later` is neither — x later run true\n"
      "  line 3: `approval` is reserved — `require approval` names the owner's sign-off, so no "
      "step may share the word — approval change run true\n"
      "  line 5: that name is already declared, and a refusal names one step — ok main run true\n"
      "  line 6: `smoke` runs on `main`, after a land — only an `on change` step can gate one, "
      "because its pass has to exist before the land decides — require smoke\n"
      "  a declared check that cannot be read is not a check — fix the line or delete it";
  // Listing starts no step, yet it refuses with the same text as `run`, so a broken file cannot be
  // shown as a shorter pipeline.
  expect_refused(repo.run({"list"}), refusal(message));
  expect_refused(repo.run({"run"}), refusal(message));
  const Result json = repo.run({"run", "--json"});
  EXPECT_NE(json.err.find("\"code\":\"pipeline_malformed\""), std::string::npos) << json.err;
}

TEST(PipelineList, TheStepsInThreeShapesAndNoneRuns) {
  const PipelineRepo repo(kFourSteps);
  // The columns before the last are as wide as their longest shown cell plus two spaces: `hygiene`
  // has 7 letters, so `on` starts at offset 9. Filtered to `main` below, `smoke` is the longest
  // and it starts at offset 7.
  expect_ok(repo.run({"list"}),
            "step     on      kind   what\n"
            "hygiene  change  check  line-ending\n"
            "ok       change  run    true\n"
            "no       change  run    false\n"
            "smoke    main    run    true\n");
  expect_ok(repo.run({"list", "--on", "main"}),
            "step   on    kind  what\n"
            "smoke  main  run   true\n");
  // The fields are mark, name, trigger, kind, exit and what. A listed step has the mark `.` and
  // `-` for its exit, because nothing ran. The free text comes last, since it may contain spaces.
  expect_ok(repo.run({"list", "--porcelain"}),
            ". hygiene change check - line-ending\n"
            ". ok change run - true\n"
            ". no change run - false\n"
            ". smoke main run - true\n");
  expect_ok(repo.run({"list", "--on", "change", "--json"}),
            "{\"contract\":14,\"on\":\"change\",\"ran\":false,\"subject\":{\"kind\":"
            "\"working-tree\",\"version\":null},\"steps\":["
            "{\"name\":\"hygiene\",\"on\":\"change\",\"kind\":\"check\",\"what\":\"line-ending\","
            "\"outcome\":null,\"exit\":null},"
            "{\"name\":\"ok\",\"on\":\"change\",\"kind\":\"run\",\"what\":\"true\",\"outcome\":"
            "null,\"exit\":null},"
            "{\"name\":\"no\",\"on\":\"change\",\"kind\":\"run\",\"what\":\"false\",\"outcome\":"
            "null,\"exit\":null}]}\n");
}

TEST(PipelineRun, ARefusalExitsTwoInEveryShape) {
  const PipelineRepo repo(kFourSteps);
  // The trigger defaults to `change`, so `smoke` has no row. The closing sentence belongs to the
  // human shape only; the other two carry the verdict in the rows and the exit status.
  expect_ok(repo.run({"run"}),
            "step     on      kind   outcome       what\n"
            "hygiene  change  check  passed        line-ending\n"
            "ok       change  run    passed        true\n"
            "no       change  run    refused (1)   false\n"
            "a step refused, so this exits 2\n",
            2);
  // The mark is `+` for a pass and `-` for a refusal, followed by the exit code: 0 for `true`, 1
  // for `false`. A check that passes reports 0 as well, though it is no program.
  expect_ok(repo.run({"run", "--porcelain"}),
            "+ hygiene change check 0 line-ending\n"
            "+ ok change run 0 true\n"
            "- no change run 1 false\n",
            2);
  expect_ok(repo.run({"run", "--json"}),
            "{\"contract\":14,\"on\":\"change\",\"ran\":true,\"subject\":{\"kind\":"
            "\"working-tree\",\"version\":null},\"steps\":["
            "{\"name\":\"hygiene\",\"on\":\"change\",\"kind\":\"check\",\"what\":\"line-ending\","
            "\"outcome\":\"passed\",\"exit\":0},"
            "{\"name\":\"ok\",\"on\":\"change\",\"kind\":\"run\",\"what\":\"true\",\"outcome\":"
            "\"passed\",\"exit\":0},"
            "{\"name\":\"no\",\"on\":\"change\",\"kind\":\"run\",\"what\":\"false\",\"outcome\":"
            "\"refused\",\"exit\":1}]}\n",
            2);
  // Only the steps of the chosen trigger count towards the status, so the refusing `no` does not
  // spoil a `main` run.
  expect_ok(repo.run({"run", "--on", "main", "--porcelain"}), "+ smoke main run 0 true\n");

  // CRLF in a walked file fails the check: its finding is kept in the row, not printed.
  repo.s.write_file("docs/guide.md", "one\r\ntwo\n");
  // A failed check has `-` where a refused program has its exit code, so the two can be told apart
  // even though both lead to status 2.
  expect_ok(repo.run({"run", "--porcelain"}),
            "- hygiene change check - line-ending\n"
            "+ ok change run 0 true\n"
            "- no change run 1 false\n",
            2);
  // The outcome column keeps a fixed width of 14, unlike its neighbours: `failed` is padded just
  // as `refused (1)` is in the full run. Empty stderr shows that the finding was not printed there
  // either.
  const Result human = repo.run({"run", "--only", "hygiene"});
  EXPECT_EQ(human.out,
            "step     on      kind   outcome       what\n"
            "hygiene  change  check  failed        line-ending\n"
            "a step refused, so this exits 2\n");
  EXPECT_EQ(human.err, "");
  EXPECT_EQ(human.status, 2);
}

TEST(PipelineRun, AStepThatCannotRunOutranksARefusal) {
  // The refusal comes first and the passing step last, so the test shows two things: a later step
  // that cannot start still turns status 2 into 1, and neither kind of trouble stops the steps
  // after it.
  const PipelineRepo repo(
      "no change run false\n"
      "odd change check nope\n"
      "gone change run varn-no-such-step-program\n"
      "ok change run true\n");
  expect_ok(repo.run({"run"}),
            "step  on      kind   outcome       what\n"
            "no    change  run    refused (1)   false\n"
            "odd   change  check  unstartable   nope\n"
            "gone  change  run    unstartable   varn-no-such-step-program\n"
            "ok    change  run    passed        true\n"
            "a step could not be run (a program that never started, or a check no varn-native "
            "check is named for), so this exits 1\n",
            1);
  // `!` marks a step that could not run, and `-` stands for the exit code it never produced.
  expect_ok(repo.run({"run", "--porcelain", "--only", "odd"}), "! odd change check - nope\n", 1);
}

TEST(PipelineRun, OnlyNamesAStepOfTheTrigger) {
  const PipelineRepo repo(kFourSteps);
  // The selected step alone decides the status: `no` would have refused, but it is left out.
  expect_ok(repo.run({"run", "--only", "ok", "--porcelain"}), "+ ok change run 0 true\n");
  // The names follow the order of declaration and leave out `smoke`, which belongs to the other
  // trigger.
  const std::string nope = "no step named `nope` runs on `change`; declared there: hygiene, ok, no";
  expect_refused(repo.run({"run", "--only", "nope"}), refusal(nope));
  const Result json = repo.run({"run", "--only", "nope", "--json"});
  EXPECT_NE(json.err.find("\"code\":\"pipeline_no_such_step\""), std::string::npos) << json.err;
  expect_refused(repo.run({"run", "--on", "main", "--only", "ok"}),
                 refusal("no step named `ok` runs on `main`; declared there: smoke"));
  // The file now has a step but none on `change`. Naming a step is then a refusal that ends in
  // `none`, not the "no steps declared" answer that a plain `run` gives.
  repo.s.write_file(".varnpipeline", "smoke main run true\n");
  expect_refused(repo.run({"run", "--only", "smoke"}),
                 refusal("no step named `smoke` runs on `change`; declared there: none"));
}

// `{paths}` names what the working tree changed against the working change's base, sorted, one
// argument each; a name that reads like an option reaches the program as a file.
TEST(PipelineRun, APathsStepReceivesTheTouchedPathsSortedEachOnce) {
  // `printf` repeats its format for each argument, so each bracket pair in the output is one
  // argument. The doubled backslash puts a literal `\n` in the file for `printf` to interpret; the
  // last `\n` ends the line.
  const PipelineRepo repo("args change run printf [%s]\\n {paths}\n");
  // Recording first puts `.varnpipeline` into the base. Otherwise it would count as a touched path
  // and show up in the output.
  ASSERT_EQ(repo.s.run({"new", "-m", "base"}).status, 0);
  repo.s.write_file("b.txt", "b\n");
  repo.s.write_file("-n", "an option?\n");
  repo.s.write_file("a dir/z.txt", "z\n");
  // The step's own output comes before its row. `a dir/z.txt` stays within one pair of brackets,
  // so the space does not split it, and the row shows `{paths}` as declared, not expanded.
  expect_ok(repo.run({"run", "--porcelain"}),
            "[./-n]\n[a dir/z.txt]\n[b.txt]\n+ args change run 0 printf [%s]\\n {paths}\n");
}

TEST(PipelineRun, TheMarkdownChecksReportFindingsAndPassOverLinks) {
  const PipelineRepo repo(
      "port change check runbook-portability\n"
      "links change check doc-link\n");
  // The absolute home path is what `runbook-portability` reports.
  repo.s.write_file("AGENTS.md", "run it from /home/alice/repo\n");
  // Only the first link needs a file, and `b.md` has no `top` heading, so the fragment is not
  // checked. The web link, the link within the page and the one inside the fence must be passed
  // over, or the expected pass below would fail.
  repo.s.write_file("docs/a.md",
                    "see [b](b.md#top), [web](https://example.com) and [anchor](#here)\n"
                    "```\n[fenced](missing.md)\n```\n");
  repo.s.write_file("docs/b.md", "fine\n");
  expect_ok(repo.run({"run", "--porcelain"}),
            "- port change check - runbook-portability\n"
            "+ links change check 0 doc-link\n",
            2);
  repo.s.write_file("docs/b.md", "see [gone](gone.md)\n");
  expect_ok(repo.run({"run", "--porcelain", "--only", "links"}),
            "- links change check - doc-link\n", 2);
  // A link is never followed: a loop ends, and a file outside the tree is never read.
  repo.s.write_file("docs/b.md", "fine\n");
  // This one file has both a broken link and a CRLF, so either check would fail if it followed the
  // symlink made below.
  repo.s.write_file(repo.s.home() / "outside.md", "[gone](nowhere.md)\r\n");
  // The target is relative to the link's own folder, so `docs/loop` leads back to the top of the
  // working tree.
  fs::create_directory_symlink("..", repo.s.work() / "docs" / "loop");
  fs::create_symlink(repo.s.home() / "outside.md", repo.s.work() / "docs" / "outside.md");
  // The portability step is dropped because `AGENTS.md` still holds its home path and would turn
  // the run into a refusal.
  repo.s.write_file(".varnpipeline",
                    "links change check doc-link\nends change check line-ending\n");
  expect_ok(repo.run({"run", "--porcelain"}),
            "+ links change check 0 doc-link\n+ ends change check 0 line-ending\n");
}

// `--version` judges the version's own tree, written under the store in a private directory of
// its own that is gone when the run ends.
TEST(PipelineRunVersion, TheVersionsOwnPipelineRunsInAPrivateScratchTree) {
  const PipelineRepo repo;
  // The record lies outside the repository, because whatever the probe wrote into the scratch tree
  // would vanish with it.
  const fs::path record = repo.s.home() / "where";
  // The probe writes three things in order: the directory it runs in, that directory's mode, and
  // the note as that tree holds it. The checks on `where` below rely on this order.
  repo.s.write_file("probe.sh", "pwd > " + record.string() + "\nstat -c %a . >> " +
                                    record.string() + "\ncat note.txt >> " + record.string() +
                                    "\n");
  repo.s.write_file("note.txt", "recorded\n");
  repo.s.write_file(".varnpipeline", "probe change run sh probe.sh\n");
  ASSERT_EQ(repo.s.run({"new", "-m", "with a probe"}).status, 0);
  // The disk now declares another pipeline, and the note changed: neither is the version's.
  repo.s.write_file(".varnpipeline", "other change run false\n");
  repo.s.write_file("note.txt", "on disk\n");

  const std::string version = logged_versions(repo.s).at("with a probe").version;
  const Result r = repo.run({"run", "--version", "HEAD"});
  // A `subject:` line comes before the table when a version is judged; runs over the working tree
  // print none.
  EXPECT_EQ(r.out, "subject: version " + version +
                       "\n"
                       "step   on      kind  outcome       what\n"
                       "probe  change  run   passed        sh probe.sh\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  const std::string where = repo.s.read_file(record);
  // The probe's path is compared as text, so the expected root is resolved first in case the
  // session's folder is reached through a symlink.
  const fs::path scratch_root = fs::canonical(repo.s.work()) / ".varn" / "pipeline-scratch";
  EXPECT_TRUE(where.starts_with((scratch_root / "varn-pipeline-").string())) << where;
  // Mode 700 keeps other users out of the tree, and `recorded` proves that the note came from the
  // version and not from the disk.
  EXPECT_TRUE(where.ends_with("\n700\nrecorded\n")) << where;
  // The first line of the record is the scratch directory itself, cut at the first newline.
  const fs::path dir = where.substr(0, where.find('\n'));
  EXPECT_FALSE(fs::exists(dir));
  // The shared root outlives the run; only the run's own directory inside it is removed.
  // `is_empty` throws on a missing path, so the root has to exist here.
  EXPECT_TRUE(fs::is_empty(scratch_root));

  expect_ok(repo.run({"run", "--version", "HEAD", "--json"}),
            "{\"contract\":14,\"on\":\"change\",\"ran\":true,\"subject\":{\"kind\":\"version\","
            "\"version\":\"" +
                version +
                "\"},\"steps\":[{\"name\":\"probe\",\"on\":\"change\",\"kind\":\"run\","
                "\"what\":\"sh probe.sh\",\"outcome\":\"passed\",\"exit\":0}]}\n");
}

TEST(PipelineRunVersion, AVersionNotHeldIsRefusedWithTheHint) {
  const PipelineRepo repo("ok change run true\n");
  ASSERT_EQ(repo.s.run({"new", "-m", "base"}).status, 0);
  // 64 hex digits have the shape of a full version id, so the refusal is about a version that is
  // not held and not about a malformed selector.
  const Result missing = repo.run({"run", "--version", std::string(64, 'e')});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.ends_with(
      "\n  `--version` judges a version this position already holds — pull it first\n"))
      << missing.err;
  // `show` is given the same id, and the first lines must agree: `--version` keeps the usual
  // selector error and only adds its hint on the next line.
  const Result selector = repo.s.run({"show", std::string(64, 'e')});
  EXPECT_EQ(missing.err.substr(0, missing.err.find('\n')),
            selector.err.substr(0, selector.err.find('\n')));
}

// A run ended by a signal it can catch removes the tree, starts no further step and then ends by
// that signal.
TEST(PipelineRunVersion, AnInterruptedRunRemovesItsTree) {
  const PipelineRepo repo;
  const fs::path marker = repo.s.home() / "second-ran";
  // `$PPID` is the process that started the shell, here the `varn` run itself. The sleep keeps the
  // step alive for a moment, so the signal arrives while it is still running.
  repo.s.write_file("stop.sh", "kill -TERM $PPID\nsleep 1\n");
  repo.s.write_file("after.sh", "touch " + marker.string() + "\n");
  repo.s.write_file(".varnpipeline", "stop change run sh stop.sh\nafter change run sh after.sh\n");
  ASSERT_EQ(repo.s.run({"new", "-m", "stops itself"}).status, 0);
  const Result r = repo.run({"run", "--version", "HEAD"});
  // Death by a signal is reported as 128 plus its number, as shells do: SIGTERM is 15, so 143. An
  // ordinary error exit of 1 would not match.
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
  // The marker lies outside the scratch tree, so its absence means that the second step never ran,
  // not that its trace was cleaned up.
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(fs::is_empty(repo.s.work() / ".varn" / "pipeline-scratch"));
}

// A run killed outright leaves its scratch tree; the next run and `varn gc` take it away.
TEST(PipelineRunVersion, ATreeLeftByAKilledRunIsSwept) {
  const PipelineRepo repo("ok change run true\n");
  ASSERT_EQ(repo.s.run({"new", "-m", "base"}).status, 0);
  // The name has the same prefix as a real run's directory, in the same root, to look like one
  // left behind.
  const fs::path left = repo.s.work() / ".varn" / "pipeline-scratch" / "varn-pipeline-999999999-0";
  repo.s.write_file(left / "secret.txt", "plaintext\n");
  EXPECT_EQ(repo.run({"run", "--version", "HEAD", "--porcelain"}).status, 0);
  EXPECT_FALSE(fs::exists(left));
  // The run above has already removed the tree, so it is planted again to test `gc` on its own.
  repo.s.write_file(left / "secret.txt", "plaintext\n");
  const Result gc = repo.s.run({"gc"});
  EXPECT_EQ(gc.status, 0) << gc.err;
  EXPECT_FALSE(fs::exists(left));
}

TEST(PipelineStatus, AVersionNobodyJudgedInThreeShapes) {
  const PipelineRepo repo;
  repo.s.write_file("a.txt", "a\n");
  ASSERT_EQ(repo.s.run({"new", "-m", "base"}).status, 0);
  const std::string version = logged_versions(repo.s).at("base").version;
  // This repository declares no pipeline, yet all four pairs of trigger and kind are listed:
  // status reports signed verdicts, not declared steps. The human form leaves out approvals when
  // there are none.
  expect_ok(repo.run({"status"}), "version " + version +
                                      "\n"
                                      "  change  check  no pass signed by a trusted key\n"
                                      "  change  run    no pass signed by a trusted key\n"
                                      "  main    check  no pass signed by a trusted key\n"
                                      "  main    run    no pass signed by a trusted key\n");
  // Each `V` row gives a trigger, a kind, a count of signers and `-` for no names; the `A` row
  // does the same for approvals. No selector, `HEAD` and the 12-character prefix below all lead to
  // the same version.
  expect_ok(repo.run({"status", "HEAD", "--porcelain"}),
            "V change check 0 -\nV change run 0 -\nV main check 0 -\nV main run 0 -\nA 0 -\n");
  expect_ok(repo.run({"status", version.substr(0, 12), "--json"}),
            "{\"contract\":14,\"version\":\"" + version +
                "\",\"verified\":[{\"on\":\"change\",\"kind\":\"check\",\"attesters\":[]},"
                "{\"on\":\"change\",\"kind\":\"run\",\"attesters\":[]},{\"on\":\"main\",\"kind\":"
                "\"check\",\"attesters\":[]},{\"on\":\"main\",\"kind\":\"run\",\"attesters\":[]}],"
                "\"approved\":[]}\n");
}

}  // namespace
}  // namespace varn::test
