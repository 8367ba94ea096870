// A verb runs with exactly the parts of the repository its COMMANDS row declares: a row that
// withholds the graph or the object store from a verb that reads it stops the program with the
// invariant's message, and is never reported as a user error.

#include <gtest/gtest.h>

#include "varn-cli/commands.hpp"
#include "varn-cli/dispatch.hpp"
#include "varn-core/process_state.hpp"
#include "varn-work/testing/scratch_dir.hpp"

namespace varn::cli {
namespace {

const std::string kGraphMessage =
    "this verb declared `RepoNeed` without `graph` in `COMMANDS` \\(crates/varn-cli/src/main\\) "
    "and then read history. A withheld graph is not an empty one: add `graph` to the verb's row "
    "\\(#1536\\).";
const std::string kObjectsMessage =
    "this verb declared `RepoNeed` without `objects` in `COMMANDS` "
    "\\(crates/varn-cli/src/main\\) and then read content. A withheld store is not an empty one: "
    "add `objects` to the verb's row \\(#1536\\).";

CommandSpec row_with(std::string_view verb, RepoNeed need) {
  CommandSpec row = *find_row(verb);
  row.need = need;
  return row;
}

TEST(RepoNeedDeathTest, AVerbReadingAWithheldPartStops) {
  testing::ScratchDir dir;
  dir.make_repo();
  testing::ScopedCwd in(dir.path());

  // As declared, the verbs run.
  const VerbResult counted = run_verb(*find_row("count-objects"), {});
  ASSERT_TRUE(counted.has_value()) << counted.error().message;
  core::set_current_repo_need(core::kNeedGraph | core::kNeedObjects);

  // count-objects reads history for its keep set before it lists a single object.
  EXPECT_DEATH(run_verb(row_with("count-objects", {.graph = false, .objects = true}), {}),
               kGraphMessage);
  // gc's collection is the object store's own work, refused before anything is deleted.
  EXPECT_DEATH(run_verb(row_with("gc", {.graph = true, .objects = false}), {}), kObjectsMessage);
  core::set_current_repo_need(core::kNeedGraph | core::kNeedObjects);
}

}  // namespace
}  // namespace varn::cli
