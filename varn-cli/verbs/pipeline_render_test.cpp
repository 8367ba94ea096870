/*
 * Pins the text of the pipeline renderers in the human, porcelain and JSON shapes, mostly by
 * comparing whole strings, so a changed space or key order fails a test. The helpers build rows,
 * results and byte-filled ids in memory, and no repository or spawned program is involved. The
 * first three tests cover step rows, from single outcomes to column widths and empty results; the
 * last covers the verdicts on a version.
 */
#include "varn-cli/verbs/pipeline_render.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varn::cli {
namespace {

using RenderKind = StepOutcome::Kind;

// Fills an id or key with one repeated byte, so its hex form is the same two digits over and over
// and can be written down in the expectation.
template <class Bytes>
Bytes filled_bytes(std::uint8_t byte) {
  Bytes out;
  out.bytes.fill(byte);
  return out;
}

// 32 pairs make the 64 hex digits of a 32-byte id.
std::string repeated_pair(std::string_view pair, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += pair;
  return out;
}

// The defaults describe a `change` step of kind `run`, so a case names only what it varies. Each
// row also carries a reason that no shape prints; if a renderer began to show it, the whole-string
// comparisons would fail.
PipelineRow render_row(std::string name, RenderKind kind,
                       std::optional<std::int32_t> code = std::nullopt,
                       Trigger trigger = Trigger::kChange, StepKind step_kind = StepKind::kRun,
                       std::string what = "prog") {
  return {.name = std::move(name),
          .what = std::move(what),
          .outcome = {.kind = kind, .code = code, .reason = "kept, never shown"},
          .trigger = trigger,
          .kind = step_kind};
}

// Marks the rows as run, which is what brings in the outcome column and the exit sentence, and
// leaves the version unset, so the subject is the working tree.
PipelineResult ran_result(std::vector<PipelineRow> rows) {
  return {.rows = std::move(rows), .ran = true, .subject = {}, .trigger = Trigger::kChange};
}

// Takes each kind a run can produce, with a refusal both with and without an exit code, and checks
// that the three shapes tell the same story. The human cells are written out at the full 12
// characters, so `passed` carries six spaces.
TEST(PipelineRender, EachOutcomeInTheThreeShapes) {
  struct Case {
    PipelineRow row;
    std::string_view human;
    std::string_view porcelain;
    std::string_view json;
  };
  const Case cases[] = {
      {render_row("a", RenderKind::kPassed), "passed      ", "+ a change run 0 prog\n",
       "\"outcome\":\"passed\",\"exit\":0}"},
      // A program killed without an exit code.
      {render_row("a", RenderKind::kRefused), "refused     ", "- a change run - prog\n",
       "\"outcome\":\"refused\",\"exit\":null}"},
      {render_row("a", RenderKind::kRefused, 3), "refused (3) ", "- a change run 3 prog\n",
       "\"outcome\":\"refused\",\"exit\":3}"},
      {render_row("a", RenderKind::kUnstartable), "unstartable ", "! a change run - prog\n",
       "\"outcome\":\"unstartable\",\"exit\":null}"},
      {render_row("a", RenderKind::kFailed), "failed      ", "- a change run - prog\n",
       "\"outcome\":\"failed\",\"exit\":null}"},
  };
  for (const Case& c : cases) {
    const PipelineResult result = ran_result({c.row});
    const std::string human = render_pipeline_rows(result, OutputMode::kHuman);
    // Searches for the row instead of comparing the whole table, since the sentence after it
    // differs by outcome and is absent for a pass. With one short name the columns keep their
    // least widths: `a` is padded to 4 and followed by the two-space gap.
    EXPECT_NE(human.find("a     change  run   " + std::string(c.human) + "  prog\n"),
              std::string::npos)
        << human;
    EXPECT_EQ(render_pipeline_rows(result, OutputMode::kPorcelain), c.porcelain);
    const std::string json = render_pipeline_rows(result, OutputMode::kJson);
    // With a single step its last members are followed directly by the end of the document, so
    // checking the tail is enough.
    EXPECT_TRUE(json.ends_with(std::string(c.json) + "]}\n")) << json;
  }
}

// `hygiene` stretches the step column from 4 to 7 and `check` the kind column from 4 to 5,
// headings included. The second table holds a refusal beside an unstartable step and expects only
// the exit 1 sentence.
TEST(PipelineRender, ARunTableWidensToItsCellsAndSaysWhyItExits) {
  EXPECT_EQ(render_pipeline_rows(
                ran_result({render_row("hygiene", RenderKind::kFailed, std::nullopt,
                                       Trigger::kChange, StepKind::kCheck, "line-ending"),
                            render_row("no", RenderKind::kRefused, 1, Trigger::kChange,
                                       StepKind::kRun, "false")}),
                OutputMode::kHuman),
            "step     on      kind   outcome       what\n"
            "hygiene  change  check  failed        line-ending\n"
            "no       change  run    refused (1)   false\n"
            "a step refused, so this exits 2\n");
  // An outcome longer than its column pushes only its own row's what along.
  EXPECT_EQ(render_pipeline_rows(ran_result({render_row("a", RenderKind::kRefused, -2147483647),
                                             render_row("b", RenderKind::kUnstartable)}),
                                 OutputMode::kHuman),
            "step  on      kind  outcome       what\n"
            "a     change  run   refused (-2147483647)  prog\n"
            "b     change  run   unstartable   prog\n"
            "a step could not be run (a program that never started, or a check no varn-native "
            "check is named for), so this exits 1\n");
}

TEST(PipelineRender, AListingAndAnEmptyPipeline) {
  // Without a trigger the listing covers both `change` and `main` steps, and JSON writes `on` as
  // null. As nothing ran, the human table has no outcome column, porcelain shows `.` and `-`, and
  // JSON gives null for outcome and exit.
  PipelineResult listing{
      .rows = {render_row("ok", RenderKind::kNotRun),
               render_row("smoke", RenderKind::kNotRun, std::nullopt, Trigger::kMain)},
      .ran = false,
      .subject = {},
      .trigger = std::nullopt};
  EXPECT_EQ(render_pipeline_rows(listing, OutputMode::kHuman),
            "step   on      kind  what\n"
            "ok     change  run   prog\n"
            "smoke  main    run   prog\n");
  EXPECT_EQ(render_pipeline_rows(listing, OutputMode::kPorcelain),
            ". ok change run - prog\n. smoke main run - prog\n");
  // The leading contract number comes from json_document_start, so a change there alters the JSON
  // expectations in this test and the next.
  EXPECT_EQ(render_pipeline_rows(listing, OutputMode::kJson),
            "{\"contract\":14,\"on\":null,\"ran\":false,\"subject\":{\"kind\":\"working-tree\","
            "\"version\":null},\"steps\":[{\"name\":\"ok\",\"on\":\"change\",\"kind\":\"run\","
            "\"what\":\"prog\",\"outcome\":null,\"exit\":null},{\"name\":\"smoke\",\"on\":\"main\","
            "\"kind\":\"run\",\"what\":\"prog\",\"outcome\":null,\"exit\":null}]}\n");

  // A run that found no steps on a given version: the hint names the trigger but not the version,
  // porcelain prints nothing, and JSON keeps the version beside an empty step list.
  PipelineResult empty = ran_result({});
  empty.subject.version = filled_bytes<codec::Oid>(0xab);
  EXPECT_EQ(render_pipeline_rows(empty, OutputMode::kHuman),
            "no steps declared for `change` — `.varnpipeline` declares them, one per line:\n"
            "  <name> <change|main> <check|run> <what…>\n");
  EXPECT_EQ(render_pipeline_rows(empty, OutputMode::kPorcelain), "");
  EXPECT_EQ(render_pipeline_rows(empty, OutputMode::kJson),
            "{\"contract\":14,\"on\":\"change\",\"ran\":true,\"subject\":{\"kind\":\"version\","
            "\"version\":\"" +
                repeated_pair("ab", 32) + "\"},\"steps\":[]}\n");
}

TEST(PipelineRender, StatusInTheThreeShapes) {
  // The fill bytes are chosen so that the hex order is plain: a string of `1` sorts before a
  // string of `e`.
  const auto low = filled_bytes<codec::PublicKey>(0x11),
             high = filled_bytes<codec::PublicKey>(0xee);
  const std::string low_hex(64, '1'), high_hex(64, 'e');
  PipelineStatus status{.verdicts = {}, .version = filled_bytes<codec::Oid>(0x0f)};
  const std::string version_hex = repeated_pair("0f", 32);

  // A version nobody judged.
  EXPECT_EQ(render_pipeline_status(status, OutputMode::kHuman),
            "version " + version_hex +
                "\n  change  check  no pass signed by a trusted key\n"
                "  change  run    no pass signed by a trusted key\n"
                "  main    check  no pass signed by a trusted key\n"
                "  main    run    no pass signed by a trusted key\n");
  // Passes without signers still get their rows, with a count of 0 and a dash where the signers
  // would be.
  EXPECT_EQ(render_pipeline_status(status, OutputMode::kPorcelain),
            "V change check 0 -\nV change run 0 -\nV main check 0 -\nV main run 0 -\nA 0 -\n");
  EXPECT_EQ(render_pipeline_status(status, OutputMode::kJson),
            "{\"contract\":14,\"version\":\"" + version_hex +
                "\",\"verified\":[{\"on\":\"change\",\"kind\":\"check\",\"attesters\":[]},"
                "{\"on\":\"change\",\"kind\":\"run\",\"attesters\":[]},{\"on\":\"main\","
                "\"kind\":\"check\",\"attesters\":[]},{\"on\":\"main\",\"kind\":\"run\","
                "\"attesters\":[]}],\"approved\":[]}\n");

  // The higher key comes first and signs twice, so the expected `low, high` proves both the
  // sorting and the dropping of repeats. The approval has its own role and must not count towards
  // any pass. The role names are spelled out, which ties verdict_name and kApproveVerdict to these
  // exact strings.
  status.verdicts = {{"pipeline/change/run", high},
                     {"pipeline/change/run", low},
                     {"pipeline/change/run", high},
                     {"pipeline/approve", low}};
  EXPECT_EQ(verdict_signers(status, "pipeline/change/run"),
            (std::vector<std::string>{low_hex, high_hex}));
  const std::string human = render_pipeline_status(status, OutputMode::kHuman);
  // The search begins at the line break after the version, so it covers all four passes and the
  // approval line that appears once somebody has approved.
  EXPECT_NE(human.find("\n  change  check  no pass signed by a trusted key\n"
                       "  change  run    passed — signed by " +
                       low_hex + ", " + high_hex +
                       "\n  main    check  no pass signed by a trusted key\n"
                       "  main    run    no pass signed by a trusted key\n"
                       "  approved by " +
                       low_hex + "\n"),
            std::string::npos)
      << human;
  // Three verdicts for `change run` give a count of 2, because the count is taken after repeats
  // are dropped.
  EXPECT_EQ(render_pipeline_status(status, OutputMode::kPorcelain),
            "V change check 0 -\nV change run 2 " + low_hex + "," + high_hex +
                "\nV main check 0 -\nV main run 0 -\nA 1 " + low_hex + "\n");
  const std::string json = render_pipeline_status(status, OutputMode::kJson);
  // The signers are expected as separate array entries in the same sorted order, and the approver
  // only under `approved`.
  EXPECT_NE(json.find(",\"verified\":[{\"on\":\"change\",\"kind\":\"check\",\"attesters\":[]},"
                      "{\"on\":\"change\",\"kind\":\"run\",\"attesters\":[\"" +
                      low_hex + "\",\"" + high_hex +
                      "\"]},{\"on\":\"main\",\"kind\":\"check\",\"attesters\":[]},"
                      "{\"on\":\"main\",\"kind\":\"run\",\"attesters\":[]}],\"approved\":[\"" +
                      low_hex + "\"]}\n"),
            std::string::npos)
      << json;
}

}  // namespace
}  // namespace varn::cli
