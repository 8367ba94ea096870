/*
 * Checks the error document, the rendering of outcomes, the note about a shallow position and the
 * repository need that run_verb publishes. The last two read process-wide state, so their steps
 * depend on order and on what ran earlier in the same process.
 */
#include "varn-cli/outcome.hpp"

#include <gtest/gtest.h>

#include "varn-cli/dispatch.hpp"
#include "varn-core/process_state.hpp"

namespace varn::cli {
namespace {

TEST(ErrorJson, OneDocumentWithCodeThenMessage) {
  EXPECT_EQ(error_json(cli_error("nope")),
            R"({"contract":14,"error":{"code":"error","message":"nope"}})");
  // Quotes, line feeds and the backslash inside the message must come out escaped, and the given
  // code replaces the default "error".
  EXPECT_EQ(error_json(cli_error("a \"b\"\n\nc\\", "unknown_flag")),
            R"({"contract":14,"error":{"code":"unknown_flag","message":"a \"b\"\n\nc\\"}})");
  // A word that is not UTF-8 cannot break the document.
  EXPECT_EQ(error_json(cli_error("unknown command '\xff'")),
            "{\"contract\":14,\"error\":{\"code\":\"error\",\"message\":\"unknown command "
            "'\xEF\xBF\xBD'\"}}");
}

TEST(Outcomes, TextRendersTheSameForEveryModeBytesPassThrough) {
  const TextOutcome text("hello\n", "a note", 3);
  for (OutputMode mode : {OutputMode::kHuman, OutputMode::kPorcelain, OutputMode::kJson}) {
    EXPECT_EQ(text.render(mode), "hello\n");
  }
  EXPECT_EQ(text.note(), "a note");
  EXPECT_EQ(text.exit_status(), 3);

  // 0xff never occurs in valid UTF-8: raw_bytes must keep it, while render turns it into U+FFFD,
  // the bytes EF BF BD.
  const std::vector<std::uint8_t> raw{'a', 0xff, 'b'};
  const BytesOutcome bytes(raw);
  ASSERT_TRUE(bytes.raw_bytes().has_value());
  EXPECT_TRUE(std::equal(raw.begin(), raw.end(), bytes.raw_bytes()->begin()));
  EXPECT_EQ(bytes.render(OutputMode::kHuman),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(ShallowNote, CountsTheMissingParents) {
  // The count is process-wide, so the test sets zero itself rather than rely on the starting
  // value.
  core::set_shallow_missing_parents(0);
  EXPECT_EQ(shallow_note(), std::nullopt);
  core::set_shallow_missing_parents(1);
  EXPECT_EQ(shallow_note(),
            "note: this position is shallow — 1 parent named by changes it holds is not held "
            "here, so any answer drawn from history before that point is PARTIAL and not an "
            "absence. Run `varn fetch --deepen <n>` to take more, or `varn fetch --deepen all` "
            "for the whole DAG");
  // Only the plural wording is checked here; the full text is pinned by the singular case above.
  core::set_shallow_missing_parents(3);
  EXPECT_NE(shallow_note()->find("— 3 parents named by changes it holds are not held here,"),
            std::string::npos);
  // Puts the count back to zero so that later tests see no shallow position.
  core::set_shallow_missing_parents(0);
}

TEST(RunVerb, PublishesTheRowsRepoNeed) {
  // Before a verb has run, the published need is both graph and objects. This holds only while no
  // earlier test in the process has left another value.
  EXPECT_EQ(core::current_repo_need(), core::kNeedGraph | core::kNeedObjects);
  (void)run_verb(*find_row("whoami"), {});
  // The need is replaced on each run, not accumulated: whoami drops it to 0 and status raises both
  // bits again. The verbs' own results are discarded, as only the published need matters here.
  EXPECT_EQ(core::current_repo_need(), 0);
  (void)run_verb(*find_row("status"), {});
  EXPECT_EQ(core::current_repo_need(), core::kNeedGraph | core::kNeedObjects);
}

}  // namespace
}  // namespace varn::cli
