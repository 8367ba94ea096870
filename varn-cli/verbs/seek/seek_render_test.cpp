#include "varn-cli/verbs/seek/seek_render.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn-cli/verbs/seek/seek_schema.hpp"

namespace varn::cli {
namespace {

SeekAnswer listing_answer() {
  SeekAnswer answer;
  answer.kind = SeekTargetKind::kVarnLocal;
  answer.resolved = "/work/repo";
  answer.at = {"c1"};
  answer.rows = {{"c1", "docs/a.md", "internal", {}}, {"c1", "docs/b.md", "restricted=alice", {}}};
  answer.reader = "bob";
  answer.skipped_sealed = 1;
  return answer;
}

SeekAnswer empty_answer() {
  SeekAnswer answer;
  answer.resolved = "/work/repo";
  answer.at = {"c1"};
  answer.reader = "bob";
  return answer;
}

// Two asked changes, a clipped hit, a bound that dropped rows, answered inside --fresh.
SeekAnswer cached_search_answer() {
  SeekAnswer answer;
  answer.freshness = Freshness::from_cache(12, 1700000000);
  answer.kind = SeekTargetKind::kGitRemote;
  answer.spelling = "git@host.example:t/p.git";
  answer.resolved = "git@host.example:t/p.git";
  answer.at = {"0123456789ab", "fedcba987654"};
  answer.rows = {{"0123456789ab", "a.txt", "internal", {{1, "x", false}, {3, "na", true}}}};
  answer.reader = "bob";
  answer.truncated = true;
  return answer;
}

SeekAnswer shaped(HitShape shape) {
  SeekAnswer answer;
  answer.freshness = Freshness::refreshed_at(99);
  answer.kind = SeekTargetKind::kVarnRemote;
  answer.spelling = "origin";
  answer.resolved = "varn+https://relay.example/r";
  answer.at = {"c1"};
  answer.rows = {{"c1", "a.txt", "internal", {{1, "one", false}, {4, "four", false}}}};
  answer.reader = "bob";
  answer.shape = shape;
  return answer;
}

SeekAnswer git_listing() {
  SeekAnswer answer;
  answer.kind = SeekTargetKind::kGitLocal;
  answer.spelling = ".";
  answer.resolved = "/g";
  answer.at = {"c0ffee"};
  answer.rows = {{"c0ffee", "src/main.c", "-", {}}};
  return answer;
}

// Names and lines as a peer may record them: a TAB or line feed in a path, escapes in a line.
SeekAnswer hostile_answer() {
  SeekAnswer answer;
  answer.at = {"c1"};
  answer.rows = {
      {"c1", "a\tb\nP\tc1\tinternal\tforged", "restricted=e\tve", {{1, "keeps\ta tab", false}}},
      {"c1", "z.txt", "internal", {{2, "clear \x1b[2J screen", false}, {3, "cr\r", true}}},
  };
  answer.reader = "m\x1b]0;x\x07";
  answer.skipped_sealed = 2;
  return answer;
}

TEST(SeekRender, EveryShapeOfEveryAnswer) {
  const std::string json_local_head =
      R"({"contract":14,"target":{"kind":"varn-local","spelling":"-","resolved":"/work/repo"},)";
  const struct {
    const char* name;
    SeekAnswer answer;
    std::string human;
    std::string porcelain;
    std::string json;
  } cases[] = {
      {"listing", listing_answer(),
       "docs/a.md\tinternal\ndocs/b.md\trestricted=alice\n"
       "(1 sealed path(s) skipped — not readable by bob)\n",
       "P\tc1\tinternal\tdocs/a.md\nP\tc1\trestricted=alice\tdocs/b.md\nS\t1\t-\n",
       json_local_head +
           R"("at":["c1"],"rows":[{"change":"c1","path":"docs/a.md","visibility":"internal","hits":[]},)"
           R"({"change":"c1","path":"docs/b.md","visibility":"restricted=alice","hits":[]}],)"
           R"("skipped_sealed":1,"truncated":false})"
           "\n"},
      {"nothing found", empty_answer(), "nothing found\n", "S\t0\t-\n",
       json_local_head + R"("at":["c1"],"rows":[],"skipped_sealed":0,"truncated":false})" + "\n"},
      {"cached search over two changes", cached_search_answer(),
       "01234567:a.txt:1:x\n01234567:a.txt:3:na…\n(truncated: 1 row(s) shown)\n"
       "(answered from a cache refreshed 12 s ago, inside --fresh; --fresh 0 refreshes)\n",
       "P\t0123456789ab\tinternal\ta.txt\nT\t1\tx\nC\t3\tna\nS\t0\ttruncated\n",
       R"({"contract":14,"target":{"kind":"git-remote","spelling":"git@host.example:t/p.git",)"
       R"("resolved":"git@host.example:t/p.git","refreshed":1700000000},)"
       R"("at":["0123456789ab","fedcba987654"],"rows":[{"change":"0123456789ab","path":"a.txt",)"
       R"("visibility":"internal","hits":[{"line":1,"text":"x"},)"
       R"({"line":3,"text":"na","clipped":true}]}],"skipped_sealed":0,"truncated":true})"
       "\n"},
      {"names", shaped(HitShape::kNames), "a.txt\n", "P\tc1\tinternal\ta.txt\nS\t0\t-\n",
       R"({"contract":14,"target":{"kind":"varn-remote","spelling":"origin",)"
       R"("resolved":"varn+https://relay.example/r","refreshed":99},"at":["c1"],)"
       R"("rows":[{"change":"c1","path":"a.txt","visibility":"internal","hits":[]}],)"
       R"("skipped_sealed":0,"truncated":false})"
       "\n"},
      {"counts", shaped(HitShape::kCounts), "a.txt:2\n", "P\tc1\tinternal\ta.txt\nN\t2\nS\t0\t-\n",
       R"({"contract":14,"target":{"kind":"varn-remote","spelling":"origin",)"
       R"("resolved":"varn+https://relay.example/r","refreshed":99},"at":["c1"],)"
       R"("rows":[{"change":"c1","path":"a.txt","visibility":"internal","hits":[],"hit_count":2}],)"
       R"("skipped_sealed":0,"truncated":false})"
       "\n"},
      {"lines", shaped(HitShape::kLines), "a.txt:1:one\na.txt:4:four\n",
       "P\tc1\tinternal\ta.txt\nT\t1\tone\nT\t4\tfour\nS\t0\t-\n",
       R"({"contract":14,"target":{"kind":"varn-remote","spelling":"origin",)"
       R"("resolved":"varn+https://relay.example/r","refreshed":99},"at":["c1"],)"
       R"("rows":[{"change":"c1","path":"a.txt","visibility":"internal","hits":[)"
       R"({"line":1,"text":"one"},{"line":4,"text":"four"}]}],)"
       R"("skipped_sealed":0,"truncated":false})"
       "\n"},
      {"git listing", git_listing(), "src/main.c\t-\n", "P\tc0ffee\t-\tsrc/main.c\nS\t0\t-\n",
       R"({"contract":14,"target":{"kind":"git-local","spelling":".","resolved":"/g"},)"
       R"("at":["c0ffee"],"rows":[{"change":"c0ffee","path":"src/main.c","visibility":null,)"
       R"("hits":[]}],"skipped_sealed":0,"truncated":false})"
       "\n"},
      {"hostile names", hostile_answer(),
       "a\tb\xe2\x90\x8aP\tc1\tinternal\tforged:1:keeps\ta tab\n"
       "z.txt:2:clear \xe2\x90\x9b[2J screen\n"
       "z.txt:3:cr\xe2\x90\x8d…\n"
       "(2 sealed path(s) skipped — not readable by m\xe2\x90\x9b]0;x\xe2\x90\x87)\n",
       "P\tc1\t-\t-\nT\t1\tkeeps\ta tab\nP\tc1\tinternal\tz.txt\nT\t2\t-\nC\t3\t-\nS\t2\t-\n",
       R"({"contract":14,"target":{"kind":"varn-local","spelling":"-","resolved":""},)"
       R"("at":["c1"],"rows":[{"change":"c1",)"
       R"("path":"a\tb\nP\tc1\tinternal\tforged","visibility":"restricted=e\tve",)"
       R"("hits":[{"line":1,"text":"keeps\ta tab"}]},{"change":"c1","path":"z.txt",)"
       R"("visibility":"internal","hits":[{"line":2,"text":"clear \u001b[2J screen"},)"
       R"({"line":3,"text":"cr\r","clipped":true}]}],"skipped_sealed":2,"truncated":false})"
       "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_seek_answer(c.answer, OutputMode::kHuman), c.human) << c.name;
    EXPECT_EQ(render_seek_answer(c.answer, OutputMode::kPorcelain), c.porcelain) << c.name;
    EXPECT_EQ(render_seek_answer(c.answer, OutputMode::kJson), c.json) << c.name;
    EXPECT_EQ(seek_answer_json(c.answer) + "\n", c.json) << c.name;
  }
}

TEST(SeekRender, AUrlsPasswordIsNeverWritten) {
  SeekAnswer answer = empty_answer();
  answer.kind = SeekTargetKind::kGitRemote;
  answer.spelling = "git+https://alice:s3cret@host.example/x.git";
  answer.resolved = "https://alice:s3cret@host.example/x.git";
  const std::string json = render_seek_answer(answer, OutputMode::kJson);
  EXPECT_NE(json.find("\"spelling\":\"git+https://alice:***@host.example/x.git\",\"resolved\":"
                      "\"https://alice:***@host.example/x.git\""),
            std::string::npos)
      << json;
  EXPECT_EQ(json.find("s3cret"), std::string::npos);
}

TEST(SeekRender, TheOutcomeCarriesOnlyTheRenderedAnswer) {
  const OutcomePtr outcome = seek_answer_outcome(listing_answer());
  for (const OutputMode mode : {OutputMode::kHuman, OutputMode::kPorcelain, OutputMode::kJson}) {
    EXPECT_EQ(outcome->render(mode), render_seek_answer(listing_answer(), mode));
  }
  EXPECT_FALSE(outcome->raw_bytes());
  EXPECT_FALSE(outcome->note());
  EXPECT_EQ(outcome->exit_status(), 0);
}

TEST(SeekSchema, TheFrozenDocument) {
  std::string ab;
  for (int i = 0; i < 32; ++i) ab += "ab";
  const std::string head =
      R"({"contract":14,"verb":"seek","flags":{"valued":["--in","--at","--text","--read","--limit","--identity-from","--max-line","--fresh","--name"],"bare":["-E","-F","-i","-w","-l","--count","--first","--last","--porcelain","--json","--schema"],"pathspec":["--path"]},"maintenance":{"valued":["--older-than","--cap"],"bare":["--gc","--dry-run"],"porcelain":{"G":["kind","bytes","refreshed","action","reason","target"],"H":["before","after","removed"]}},"porcelain":{"P":["change","visibility","path"],"T":["line","text"],"C":["line","text"],"N":["hits"],"S":["skipped_sealed","flags"]},"verb_codes":["conflicting_flags","read_is_bytes","no_identity","multi_head","bad_revision","no_such_remote"],"shared_codes":["no_repo","unknown_flag","bad_flag_value","error"],"example":{"answer":)";
  const std::string target =
      R"({"contract":14,"target":{"kind":"varn-remote","spelling":"origin","resolved":"varn+https://forge.example/ns/repo","refreshed":1700000000},"at":[")" +
      ab + R"("],"rows":[{"change":")" + ab + R"(","path":"docs/plan.md","visibility":"internal",)";
  const std::string answer =
      target +
      R"("hits":[{"line":2,"text":"needle here"},{"line":9,"text":"a line","clipped":true}]}],"skipped_sealed":1,"truncated":false})";
  const std::string counted =
      target + R"("hits":[],"hit_count":1}],"skipped_sealed":1,"truncated":false})";
  const std::string refusal =
      R"({"contract":14,"error":{"code":"multi_head","message":"origin holds 2 heads and this cache pins none; name one with --at <id>:\n  0f9bb5802b85  fork B\n  2e496b093a6c  seal"}})";
  const std::string document =
      head + answer + R"(,"counted":)" + counted + R"(,"refusal":)" + refusal + "}}";
  EXPECT_EQ(seek_schema(), document);
  EXPECT_EQ(seek_schema().find('\n'), std::string::npos);
}

}  // namespace
}  // namespace varn::cli
