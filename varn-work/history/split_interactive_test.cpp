// The interactive split over a real repository, with the terminal's answers replayed from a
// script: what the lower change and the working change hold after some, all or none of the hunks
// are accepted, that a quit or an empty selection writes nothing, and how a path this identity
// cannot open is offered.

#include "varn-work/history/split_interactive.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-work/history/hunkpick.hpp"
#include "varn-work/history/split_plan.hpp"
#include "varn-work/policy/allowances.hpp"
#include "varn-work/testing/refit_kinds_repo.hpp"
#include "varn-work/text/path_patterns.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {
namespace {

using testing::RefitFiles;
using testing::RefitKindsRepo;
using testing::RefitKindsSetting;

constexpr std::string_view kSplitTestQuestion = "split this hunk into the change below?";
constexpr std::string_view kSplitTestAbandoned =
    "varn split -p abandoned — you quit the picker, so nothing was selected. Nothing was "
    "captured, nothing was recorded, and your working tree is exactly as it was.";
constexpr std::string_view kSplitTestNothingSelected =
    "nothing selected — no hunk was chosen, so there is nothing to move down. Nothing was "
    "captured and nothing was recorded.";

// Lines "1" to "12"; the working tree edits the first and the last, two hunks apart.
std::string split_test_numbered(std::string_view first = "1", std::string_view last = "12") {
  std::string text = std::string(first) + "\n";
  for (int n = 2; n <= 11; ++n) text += std::to_string(n) + "\n";
  return text + std::string(last) + "\n";
}

// The answers a user types, replayed through the terminal's own reader; once they run out the
// reader meets end of input. Everything shown is kept.
struct ScriptedKeys {
  std::istringstream in;
  std::ostringstream out;
  explicit ScriptedKeys(std::string typed) : in(std::move(typed)) {}
  HunkKeyReader reader() {
    return [this](std::string_view question, const HunkOffer& offer, std::size_t position,
                  std::size_t total) {
      return read_hunk_key(question, offer, position, total, in, out);
    };
  }
};

// A finalized base holding f.txt (twelve lines) and g.txt; the working tree, not yet captured,
// edits both ends of f.txt and the one line of g.txt, so the offers are f.txt 1/2, f.txt 2/2 and
// g.txt.
struct SplitPickRepo {
  RefitKindsRepo r;
  codec::Oid base;
  RefitFiles edited;

  explicit SplitPickRepo(RefitKindsSetting setting = {true,
                                                      testing::RefitKindsPlace::kPrimaryNoTip})
      : r(setting) {
    base = r.finalized({}, {{"f.txt", split_test_numbered()}, {"g.txt", "g\n"}}, "base");
    r.stand(base);
    edited = {{"f.txt", split_test_numbered("ONE", "TWELVE")}, {"g.txt", "G\n"}};
    for (const auto& [path, text] : edited) r.dir.write(r.root / path, text);
  }

  std::expected<SplitReport, CliError> split(ScriptedKeys& keys,
                                             std::vector<std::string> words = {},
                                             const std::string& message = "lower",
                                             const Allowances& allowances = {}) {
    return split_interactive(r.ws, words, message, kSplitTestQuestion, keys.reader(), allowances);
  }
};

TEST(SplitInteractive, TheLowerChangeHoldsOnlyTheAcceptedHunks) {
  const struct {
    const char* name;
    std::string typed;
    std::vector<std::string> moved;
    RefitFiles lower;
  } cases[] = {
      // "?" reprints the help and asks the same question again.
      {"first hunk of f.txt, g.txt declined for its path",
       "?\ny\nn\nd\n",
       {"f.txt"},
       {{"f.txt", split_test_numbered("ONE", "12")}, {"g.txt", "g\n"}}},
      {"second hunk of f.txt only",
       "n\ny\nn\n",
       {"f.txt"},
       {{"f.txt", split_test_numbered("1", "TWELVE")}, {"g.txt", "g\n"}}},
      {"all of f.txt, then g.txt",
       "a\nyes\n",
       {"f.txt", "g.txt"},
       {{"f.txt", split_test_numbered("ONE", "TWELVE")}, {"g.txt", "G\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SplitPickRepo repo;
    ScriptedKeys keys(c.typed);
    const auto report = repo.split(keys);
    ASSERT_TRUE(report.has_value()) << report.error().message;
    EXPECT_EQ(report->paths, c.moved);

    const Workspace after = repo.r.open();
    EXPECT_EQ(after.engine.graph_parents(report->lower), std::vector<codec::Oid>{repo.base});
    EXPECT_EQ(after.engine.graph_description(report->lower), "lower");
    EXPECT_EQ(repo.r.files_of(after, report->lower), c.lower);
    // The working change keeps every edit, and the disk is as the user left it.
    EXPECT_EQ(after.engine.graph_parents(report->working), std::vector<codec::Oid>{report->lower});
    EXPECT_EQ(repo.r.files_of(after, report->working), repo.edited);
    EXPECT_EQ(repo.r.disk(), repo.edited);
    ASSERT_FALSE(repo.r.ops().empty());
    EXPECT_EQ(repo.r.ops().back().kind, "split");

    // A rebuilt path is sealed as the working entry is.
    const codec::ManifestMap lower = after.engine.graph_manifest_or_empty(report->lower);
    const codec::ManifestMap working = after.engine.graph_manifest_or_empty(report->working);
    for (const std::string& path : c.moved) {
      EXPECT_EQ(lower.at(path).visibility, working.at(path).visibility) << path;
    }
  }
}

TEST(SplitInteractive, ThePromptNamesThePositionAndTheQuestion) {
  SplitPickRepo repo;
  ScriptedKeys keys("y\nx\nn\nn\n");
  ASSERT_TRUE(repo.split(keys).has_value());
  const std::string shown = keys.out.str();
  EXPECT_NE(shown.find("hunk 1 of 2\n"), std::string::npos) << shown;
  for (const char* prompt :
       {"(1/3) split this hunk into the change below? [y,n,a,d,q,?] ",
        "(2/3) split this hunk into the change below? [y,n,a,d,q,?] unknown key `x`\n",
        "(3/3) split this hunk into the change below? [y,n,a,d,q,?] "}) {
    EXPECT_NE(shown.find(prompt), std::string::npos) << prompt << "\n" << shown;
  }
}

// Refusals that come before anything is recorded leave every store file and the disk as they
// were, and log nothing.
TEST(SplitInteractive, RefusalsBeforeTheSnapshotWriteNothing) {
  const std::string unnamed =
      "varn split finalizes the first (lower) change immediately — name it:\n  varn split -m "
      "\"<subject>\" <path...>";
  const struct {
    const char* name;
    std::string typed;
    std::string message;
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {"every hunk declined", "n\nn\nn\n", "lower", {}, std::string(kSplitTestNothingSelected)},
      {"every path declined", "d\nd\n", "lower", {}, std::string(kSplitTestNothingSelected)},
      {"quit after an accepted hunk", "y\nq\n", "lower", {}, std::string(kSplitTestAbandoned)},
      {"end of input after an accepted hunk", "y\n", "lower", {}, std::string(kSplitTestAbandoned)},
      {"no input at all", "", "lower", {}, std::string(kSplitTestAbandoned)},
      {"a blank subject, asked nothing", "y\ny\ny\n", " \t", {}, unnamed},
      {"the placeholder subject", "y\ny\ny\n", "(working change)", {}, unnamed},
      {"a PATH that matches nothing",
       "y\n",
       "lower",
       {"nowhere.txt/"},
       "pathspec 'nowhere.txt' matched no path — an empty answer here would read exactly like a "
       "clean one, so it is refused rather than printed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SplitPickRepo repo;
    const auto before = repo.r.store_files();
    const std::size_t ops = repo.r.ops().size();
    ScriptedKeys keys(c.typed);
    const auto report = repo.split(keys, c.words, c.message);
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().message, c.error);
    EXPECT_EQ(repo.r.store_files(), before);
    EXPECT_EQ(repo.r.ops().size(), ops);
    EXPECT_EQ(repo.r.disk(), repo.edited);
  }
}

TEST(SplitInteractive, ThePathArgumentsNarrowTheOffers) {
  SplitPickRepo repo;
  repo.r.dir.write(repo.r.root / "sub/h.txt", "h\n");
  // Only sub/h.txt is offered (a whole-file add), then g.txt: trailing slashes and backslashes
  // name what the plain spelling names, and a word of only slashes names nothing.
  ScriptedKeys keys("y\ny\n");
  const auto report = repo.split(keys, {"sub//", "///", "g.txt\\"});
  ASSERT_TRUE(report.has_value()) << report.error().message;
  EXPECT_EQ(report->paths, (std::vector<std::string>{"g.txt", "sub/h.txt"}));
  const std::string shown = keys.out.str();
  EXPECT_NE(shown.find("(1/2) "), std::string::npos) << shown;
  EXPECT_NE(shown.find("whole path — a whole-file add or delete — one decision, not several"),
            std::string::npos)
      << shown;
  const Workspace after = repo.r.open();
  EXPECT_EQ(repo.r.files_of(after, report->lower),
            (RefitFiles{{"f.txt", split_test_numbered()}, {"g.txt", "G\n"}, {"sub/h.txt", "h\n"}}));
}

TEST(SplitInteractive, NothingToOfferOnACleanTree) {
  testing::RefitKindsRepo r({true, testing::RefitKindsPlace::kPrimaryNoTip});
  r.stand(r.finalized({}, {{"f.txt", "f\n"}}, "base"));
  const auto before = r.store_files();
  ScriptedKeys keys("y\n");
  const auto report =
      split_interactive(r.ws, {}, "lower", kSplitTestQuestion, keys.reader(), Allowances{});
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().message,
            "nothing to split — there are no edits over the anchor to offer");
  EXPECT_EQ(keys.out.str(), "");
  EXPECT_EQ(r.store_files(), before);
}

// A path whose recorded content this identity cannot open is one whole-path offer, never hunks.
// The disk cannot hold new content over it either: the snapshot then refuses to record over what
// it cannot see, and that refusal ends the split with nothing split.
TEST(SplitInteractive, AnUnreadablePathIsOfferedOnceAsAWhole) {
  testing::RefitKindsRepo r({true, testing::RefitKindsPlace::kPrimaryNoTip});
  const codec::Oid sealed =
      core::seal_and_store(r.ws.engine, codec::as_bytes(split_test_numbered()),
                           codec::Visibility::restricted({"bob"}))
          .value();
  codec::ManifestMap tree = r.tree({{"f.txt", "f\n"}});
  tree.emplace("s.txt", codec::ManifestEntry{sealed, codec::Visibility::restricted({"bob"})});
  std::optional<codec::ChangeId> change = core::mint_change_id_if_identity(r.ws.engine);
  const codec::Oid base =
      core::add_version(r.ws.engine, {{}, "base", tree}, change, {}, {}).value();
  ASSERT_TRUE(sign_change_record(r.ws, base).has_value());
  r.stand(base);
  // Written over in the working tree: two hunks' worth of line edits, had the old side opened.
  r.dir.write(r.root / "s.txt", split_test_numbered("ONE", "TWELVE"));

  ScriptedKeys keys("y\n");
  Allowances allowances;
  allowances.demote = {"s.txt"};
  const auto report =
      split_interactive(r.ws, {}, "lower", kSplitTestQuestion, keys.reader(), allowances);
  const std::string shown = keys.out.str();
  EXPECT_NE(shown.find("(1/1) "), std::string::npos) << shown;
  EXPECT_NE(shown.find("\nwhole path — this identity cannot open it, so there are no hunks to "
                       "show — answer for the path as a whole (its entry moves by address; "
                       "nothing is decrypted)\n"),
            std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("hunk 1 of"), std::string::npos) << shown;
  ASSERT_FALSE(report.has_value());
  EXPECT_NE(report.error().message.find("cannot overwrite content you can't see"),
            std::string::npos)
      << report.error().message;
  for (const auto& op : r.ops()) EXPECT_NE(op.kind, "split");
}

TEST(SplitInteractive, AFileGoneBeforeTheSnapshotEndsTheSplit) {
  SplitPickRepo repo;
  // The file goes while the last question is on screen.
  ScriptedKeys keys("y\nn\nn\n");
  const HunkKeyReader answer = keys.reader();
  const HunkKeyReader reader = [&](std::string_view question, const HunkOffer& offer,
                                   std::size_t position, std::size_t total) {
    if (position == total) std::filesystem::remove(repo.r.root / "f.txt");
    return answer(question, offer, position, total);
  };
  const auto report =
      split_interactive(repo.r.ws, {}, "lower", kSplitTestQuestion, reader, Allowances{});
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().message, "f.txt left the working tree mid-split");
  for (const auto& op : repo.r.ops()) EXPECT_NE(op.kind, "split");
}

TEST(SplitInteractive, TheTerminalCheckNamesTheSplitAndItsAlternative) {
  const std::string refusal =
      "varn split -p asks you about each hunk and reads the answer from stdin, and this run has "
      "no terminal on stdin and stdout — a pipe, a redirect, a captured subprocess, or CI. "
      "Refusing rather than hanging on an answer that is never coming, and rather than taking "
      "everything, which would be a selection nobody made. Run it from a terminal, or use `varn "
      "split -m <subject> <path...>`, which asks nothing.";
  for (const auto& [in, out] : {std::pair{false, false}, {false, true}, {true, false}}) {
    const auto asked = require_interactive_terminal("varn split -p", kSplitTestQuestion,
                                                    "varn split -m <subject> <path...>", in, out);
    ASSERT_FALSE(asked.has_value());
    EXPECT_EQ(asked.error().message, refusal);
  }
  EXPECT_EQ(require_interactive_terminal("varn split -p", kSplitTestQuestion,
                                         "varn split -m <subject> <path...>", true, true),
            std::string(kSplitTestQuestion));
}

TEST(SplitInteractive, ThePathspecDropsTrailingSlashesAndReadsBackslashesAsSlashes) {
  const struct {
    std::vector<std::string> words;
    std::vector<std::string> patterns;
  } cases[] = {
      {{"docs/"}, {"docs"}},
      {{"docs///"}, {"docs"}},
      {{"docs\\guide.md"}, {"docs/guide.md"}},
      {{"docs\\"}, {"docs"}},
      {{"/"}, {}},
      {{"///", "\\\\"}, {}},
      {{""}, {}},
      {{"a", "", "b/*.md/"}, {"a", "b/*.md"}},
  };
  for (const auto& c : cases) {
    const Pathspec spec = split_pathspec(c.words);
    std::vector<std::string> patterns;
    for (const PathspecEntry& entry : spec.entries) patterns.push_back(entry.pattern);
    EXPECT_EQ(patterns, c.patterns) << ::testing::PrintToString(c.words);
  }
  const Pathspec slashed = split_pathspec(std::vector<std::string>{"docs//"});
  EXPECT_TRUE(pathspec_matches(slashed, std::string_view("docs/guide.md")));
  EXPECT_TRUE(pathspec_matches(slashed, std::string_view("docs")));
  EXPECT_FALSE(pathspec_matches(slashed, std::string_view("docsify.md")));
}

}  // namespace
}  // namespace varn::work
