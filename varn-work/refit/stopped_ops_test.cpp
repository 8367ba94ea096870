/*
 * Checks that a stop record survives the trip through its file in a scratch store, and pins the
 * wording built for each verb. The file tests work on the path given by the store layout: each
 * step starts from what the one before left on disk, so their order matters. The advice tests
 * touch no disk; they compare whole sentences, with the expected text filled in from two
 * templates, one for closing a stop and one for replaying it.
 */
#include "varn-work/refit/stopped_ops.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "varn-core/store/layout.hpp"
#include "varn-work/testing/scratch_dir.hpp"

namespace varn::work {
namespace {

namespace fs = std::filesystem;

TEST(StopRecordFile, WritesReplacesAndDeletesThroughThePositionsFile) {
  testing::ScratchDir dir;
  Workspace workspace;
  workspace.layout = core::StoreLayout::primary(dir.path());
  const fs::path file = core::in_progress_path(workspace.layout);

  ASSERT_TRUE(record_stop(workspace, "squash", "", 4));
  EXPECT_EQ(load_stop_record(workspace).value(), core::in_progress_new("squash", "", 4));
  core::ConflictMap at_stop;
  at_stop["a.txt"] = {std::nullopt, codec::Oid{}, codec::Oid{}};
  const codec::Oid target = *codec::Oid::from_span(std::vector<std::uint8_t>(32, 7));
  // Written over the squash record without deleting it first, so the comparison below also shows
  // that nothing of the old record survives.
  ASSERT_TRUE(record_stop_with_target(workspace, "revert", "HEAD", 2, target, at_stop));
  EXPECT_EQ(load_stop_record(workspace).value(),
            core::in_progress_with_target("revert", "HEAD", 2, target, at_stop));

  ASSERT_TRUE(record_in_progress_op(workspace, std::nullopt));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(load_stop_record(workspace).value(), std::nullopt);
  // A file already gone is no failure.
  EXPECT_TRUE(record_in_progress_op(workspace, std::nullopt));

  // A delete that fails for another reason is one: the stop would otherwise stand unseen behind
  // a report that closed it.
  fs::create_directories(file / "inside");
  // The path now holds a non-empty directory, which can neither be removed as a single file nor
  // replaced by one; this delete and the write further down must both report that, under the same
  // message prefix.
  const auto refused = record_in_progress_op(workspace, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("record the in-progress operation: "))
      << refused.error().message;
  EXPECT_EQ(refused.error().code, "error");
  EXPECT_TRUE(fs::exists(file / "inside"));
  const auto unwritable = record_stop(workspace, "move", "", 1);
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().message.starts_with("record the in-progress operation: "));
}

TEST(StopRecordFile, TheLastOperationNumberIsZeroWithoutAReadableLog) {
  testing::ScratchDir dir;
  Workspace workspace;
  workspace.layout = core::StoreLayout::primary(dir.path());
  EXPECT_EQ(last_op_number(workspace), 0u);
  // The length is passed explicitly because the literal contains a NUL, where the plain C-string
  // constructor would stop after one byte.
  dir.write("ops", std::string("\x63\x00", 2));
  EXPECT_EQ(last_op_number(workspace), 0u);
}

TEST(StopAdvice, SaysWhatContinueWillDoForEachVerb) {
  const std::string closes =
      "`varn {} --continue` CLOSES the stop without performing the {} — each resolution is "
      "signed as it is made and is all that lands";
  const std::string replays =
      "`varn {} --continue` REPLAYS the {}, taking each resolution given at this stop as its "
      "path's answer and asking again about any path changed since";
  // Each search restarts at the front of the text, so the loop ends only because no verb contains
  // {} itself. Filling "move" into the closing template replaces both of its placeholders.
  const auto fill = [](std::string text, const std::string& verb) {
    for (std::size_t at = text.find("{}"); at != std::string::npos; at = text.find("{}")) {
      text.replace(at, 2, verb);
    }
    return text;
  };
  const struct {
    std::string verb;
    std::string advice_sentence;  // what stopped_op_advice says --continue does
  } cases[] = {
      {"apply", "`varn apply --continue` closes the stop"},
      {"merge", "`varn merge --continue` closes the stop"},
      {"apply-patch", fill(closes, "apply-patch")},
      {"squash", fill(closes, "squash")},
      {"move", fill(closes, "move")},
      {"cherry-pick", fill(replays, "cherry-pick")},
      {"revert", fill(replays, "revert")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stopped_op_advice(c.verb),
              c.advice_sentence + " — or `varn " + c.verb + " --abort` to back out");
    // Passing true forces the replay wording even for verbs such as apply, whose own advice says
    // it closes the stop.
    EXPECT_EQ(continue_sentence(c.verb, true), fill(replays, c.verb));
  }
  EXPECT_EQ(continue_sentence("squash", false), fill(closes, "squash"));

  // The record's own target decides the hint, whatever its verb.
  core::InProgressOp op = core::in_progress_new("move", "", 3);
  EXPECT_EQ(continue_after_conflicts_hint(op), "once `varn conflicts` is empty, " +
                                                   fill(closes, "move") +
                                                   " — or `varn move --abort` to back out");
  EXPECT_EQ(stopped_op_line(op), "move in progress — " + continue_after_conflicts_hint(op) + "\n");
  // The verb stays move, yet the presence of a target switches the sentence from closing to
  // replaying. The detail only joins the label.
  op.target = codec::Oid{};
  op.detail = "x y";
  EXPECT_EQ(stopped_op_line(op), "move x y in progress — once `varn conflicts` is empty, " +
                                     fill(replays, "move") +
                                     " — or `varn move --abort` to back out\n");
}

}  // namespace
}  // namespace varn::work
