/*
 * Exercises the order in which the shown version is chosen, and the three results of the edit
 * check: unchanged, changed and failed. Both tests work on real scratch repositories; the first
 * also sets the handle's slot and tip directly, so each source can be present or absent at will.
 */
#include "varn-work/workspace/working_version.hpp"

#include <gtest/gtest.h>

#include <string>

#include "varn-core/engine/version_building.hpp"
#include "varn-work/testing/scratch_dir.hpp"

namespace varn::work {
namespace {

using codec::Oid;

// A session file with nothing marked and, when given, a checked-out candidate.
std::string bisect_file(const std::optional<Oid>& checked_out) {
  // The length is given because the bytes contain zeros: built from the pointer alone, the string
  // would end after the first byte.
  std::string bytes("\x01\0\0\0\0\0\0\0\0\0", 10);  // format, no goods, no skips, no bad
  bytes.push_back(checked_out ? 1 : 0);
  if (checked_out) bytes.append(checked_out->begin(), checked_out->end());
  bytes.push_back(0);  // started_from
  return bytes;
}

TEST(WorkingVersion, TheBisectCandidateFirstThenSlotTipAndHead) {
  testing::ScratchDir dir;
  dir.make_repo();
  auto opened = open_workspace(dir.path(), 1000, true, true);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  Workspace& handle = *opened;
  const Oid head = core::add_version_default(handle.engine, {{}, "head", {}}).value();
  const Oid working = core::add_version_default(handle.engine, {{head}, "working", {}}).value();
  const Oid tip = core::add_version_default(handle.engine, {{}, "tip", {}}).value();
  const Oid candidate = core::add_version_default(handle.engine, {{}, "candidate", {}}).value();
  // Several versions are added without parents, so the expected first head is asked of the engine
  // instead of assumed from the order of adding.
  const std::optional<Oid> first_head = handle.engine.graph_heads().front();

  struct Case {
    const char* what;
    std::optional<std::string> bisect;
    WorkingSlot slot;
    std::optional<Oid> tip;
    std::optional<Oid> shown;
  };
  // Lower-ranked sources stay filled in where they should lose: the first row has a candidate, a
  // working change and a tip, and expects the candidate. An undecodable session must act like
  // none.
  const Case cases[] = {
      {"bisect candidate", bisect_file(candidate), WorkingSlot::working(working), tip, candidate},
      {"session with nothing checked out", bisect_file(std::nullopt), WorkingSlot::working(working),
       tip, working},
      {"undecodable session", std::string("\x02"), WorkingSlot::working(working), tip, working},
      {"working change", std::nullopt, WorkingSlot::working(working), tip, working},
      {"pending change: the tip", std::nullopt, WorkingSlot::next({}), tip, tip},
      {"first head", std::nullopt, WorkingSlot::none(), std::nullopt, first_head},
  };
  for (const Case& c : cases) {
    // The session is read from disk on every call, so the previous case's file has to go first;
    // removing a file that is not there is no error.
    std::filesystem::remove(dir.path() / ".varn/bisect");
    if (c.bisect) dir.write(".varn/bisect", *c.bisect);
    handle.working_slot = c.slot;
    handle.tip = c.tip;
    EXPECT_EQ(working_version(handle), c.shown) << c.what;
  }

  // With no version added there is no head either, so the last fallback yields nothing.
  testing::ScratchDir empty;
  empty.make_repo();
  auto bare = open_workspace(empty.path(), 1000, true, true);
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_EQ(working_version(*bare), std::nullopt);
}

TEST(WorkingVersion, UncapturedEditsAgainstAVersion) {
  testing::ScratchDir dir;
  dir.make_repo();
  auto workspace = open_workspace(dir.path(), 1000, true, true);
  ASSERT_TRUE(workspace.has_value()) << workspace.error();
  // This version holds no files, so a fresh repository matches it, and the single file written
  // next is enough to make an edit.
  const codec::Oid empty = core::add_version_default(workspace->engine, {{}, "v", {}}).value();
  EXPECT_EQ(has_uncaptured_edits(*workspace, empty), false);
  dir.write("a.txt", "edit");
  EXPECT_EQ(has_uncaptured_edits(*workspace, empty), true);
  // The byte ff is never valid in UTF-8. a.txt still differs from the version, yet the result must
  // be the capture's error and not true.
  dir.write("bad\xff", "x");
  const auto failed = has_uncaptured_edits(*workspace, empty);
  ASSERT_FALSE(failed.has_value());
  // The bytes ef bf bd are U+FFFD, the replacement character, standing where the name had ff.
  EXPECT_TRUE(failed.error().message.starts_with("bad\xef\xbf\xbd: a repository path cannot"))
      << failed.error().message;
}

}  // namespace
}  // namespace varn::work
