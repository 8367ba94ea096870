// `varn adopt` as a user runs it where no git mirror is bound: the refusals of a named version
// that cannot be settled onto, and of the catch-up with nothing landed to catch up to.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

// The setup gives each row of the table something real to name: a superseded id, an unsigned
// working change and a finalized base. It is built once, because a refused run must leave nothing
// behind for the next row.
TEST(Adopt, RefusesWhatCannotBeSettledOntoAndWritesNothing) {
  Session s;
  init_three_change_line(s);
  // Read before the squash, which gives "third" a new version. Read afterwards, the log would list
  // the replacement, and the superseded row below would name a live version.
  const std::string third = logged_versions(s).at("third").version;
  s.write_file("a.txt", "edited\n");
  ASSERT_EQ(s.run({"squash"}).status, 0);
  s.write_file("d.txt", "d\n");
  ASSERT_EQ(s.run({"describe", "-m", "wip"}).status, 0);
  std::string working;
  for (const std::string& line : text_lines(s.run({"log", "--porcelain"}).out)) {
    // The working change's row starts with `~`, and its second field is the full version id.
    if (line.starts_with("~\t")) working = tab_fields(line)[1];
  }
  // If no row had matched, `working` would be empty and the unsigned-change case would adopt an
  // empty prefix instead of a real id.
  ASSERT_EQ(working.size(), 64u);
  const std::string base = logged_versions(s).at("base").version;

  // Control characters of the argument come back as their visible pictures.
  constexpr std::string_view caged_escape = "\u241b]0;x\u2407";
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no match",
       {"adopt", "0000zz"},
       "no version matching '0000zz' in this repo's shared graph — nothing here has ever carried "
       "that id (mistyped?), or it was pruned; recover pruned content by re-adopting a baseline "
       "with `varn ferry` (#263)"},
      {"no match, with a terminal escape in the prefix",
       {"adopt", "\x1b]0;x\x07"},
       "no version matching '" + std::string(caged_escape) +
           "' in this repo's shared graph — nothing here has ever carried that id (mistyped?), or "
           "it was pruned; recover pruned content by re-adopting a baseline with `varn ferry` "
           "(#263)"},
      {"a superseded version",
       {"adopt", third},
       third.substr(0, 8) +
           " is in the shared graph but is not live — it was abandoned or superseded, so there is "
           "nothing to settle onto; name the version that replaced it"},
      {"the unsigned working change",
       {"adopt", working.substr(0, 12), "--discard-wip"},
       "cannot adopt onto an unsigned working change — adopt settles a dock on landed work; "
       "finalize it (`varn new`) to make it a target"},
      {"no mirror main",
       {"adopt", base},
       "no mirror main to settle onto — bind and `varn ferry` a mirror first; `adopt <version>` "
       "settles a dock onto landed git-main work"},
      {"a bare adopt",
       {"adopt"},
       "no mirror main to catch up to — bind and `varn ferry` a mirror first, or name a landed "
       "change: `varn adopt <version-id>`"},
      {"--discard-wip without a version",
       {"adopt", "--discard-wip"},
       "`--discard-wip` applies only to `varn adopt <version-id>`; the no-arg catch-up merge "
       "folds your working change in rather than dropping it"},
  };
  // Taken after the setup and compared once after the last case, so a write by any refused run
  // shows up. d.txt is checked too, because one case passes `--discard-wip` along with a valid
  // prefix and must still leave the edit on disk.
  const std::string ops = s.run({"op", "log"}).out;
  const std::string heads = s.read_file(".varn/heads");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(s.run(c.words), "varn: " + c.message + "\n");
  }
  EXPECT_EQ(s.run({"op", "log"}).out, ops);
  EXPECT_EQ(s.read_file(".varn/heads"), heads);
  EXPECT_EQ(s.read_file("d.txt"), "d\n");
}

// Inside a repository this command line is refused for its flag, as the table above shows. Here
// the message about the missing repository has to win, which pins the order of the two checks.
TEST(Adopt, OutsideARepositoryIsRefusedBeforeAnythingElse) {
  Session s;
  const Result outside = s.run({"adopt", "--discard-wip"});
  EXPECT_EQ(outside.status, 1);
  EXPECT_TRUE(outside.err.starts_with("varn: not a varn repo at ")) << outside.err;
}

}  // namespace
}  // namespace varn::test
