/*
 * Checks the two string steps that turn a tool text into a shell command, preset lookup and then
 * placeholder substitution, each by a table of inputs and exact results, without starting a tool.
 */
#include "varn-cli/verbs/resolve/merge_tool.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varn::cli {
namespace {

// The lookup compares the whole text, case included, so "Code" and "code " with its trailing space
// miss the preset and come back unchanged.
TEST(MergeToolCommand, PresetWordsStandForTheirCommandsAndAnythingElseIsItself) {
  const struct {
    const char* tool;
    const char* command;
  } cases[] = {
      {"code", "code --wait --merge $REMOTE $LOCAL $BASE $MERGED"},
      {"idea", "idea merge $LOCAL $REMOTE $BASE $MERGED"},
      {"vimdiff", "vimdiff $LOCAL $BASE $REMOTE $MERGED"},
      {"kaleidoscope",
       "ksdiff --merge --output $MERGED --base $BASE -- $LOCAL --snapshot $REMOTE --snapshot"},
      {"Code", "Code"},
      {"code ", "code "},
      {"meld $LOCAL", "meld $LOCAL"},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_tool_command(c.tool), c.command) << c.tool;
}

// The search resumes after each inserted reference, so "$BASE$BASE" yields two adjacent quoted
// words.
TEST(MergeToolCommand, PlaceholdersBecomeQuotedVariablesTheShellSubstitutes) {
  const struct {
    const char* command;
    const char* expanded;
  } cases[] = {
      {"code --wait --merge $REMOTE $LOCAL $BASE $MERGED",
       "code --wait --merge \"$VARN_THEIRS\" \"$VARN_OURS\" \"$VARN_BASE\" \"$VARN_OUTPUT\""},
      {"cp $LOCAL $MERGED; cat $LOCAL", "cp \"$VARN_OURS\" \"$VARN_OUTPUT\"; cat \"$VARN_OURS\""},
      {"$BASE$BASE", "\"$VARN_BASE\"\"$VARN_BASE\""},
      // Every occurrence, even inside a longer word, as the placeholders are plain text.
      {"echo $BASENAME", "echo \"$VARN_BASE\"NAME"},
      {"sh ./merge.sh", "sh ./merge.sh"},
      {"", ""},
  };
  // EXPECT_EQ lets later rows run after a mismatch, and the streamed command tells which row
  // failed.
  for (const auto& c : cases) {
    EXPECT_EQ(expand_merge_tool_placeholders(c.command), c.expanded) << c.command;
  }
}

}  // namespace
}  // namespace varn::cli
