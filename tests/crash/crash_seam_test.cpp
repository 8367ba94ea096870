// The crash seam itself: armed at step n, a run ends just before that step as if killed, and
// nowhere else.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/crash/crash_harness.hpp"

namespace varn::test::crash {
namespace {

namespace fs = std::filesystem;

struct Step {
  std::string label;
  std::string path;
};

// The steps a trace file lists, checking they are numbered 1, 2, ... in order.
std::vector<Step> traced_steps(const fs::path& trace) {
  std::ifstream in(trace);
  std::vector<Step> steps;
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t first = line.find('\t');
    const std::size_t second = line.find('\t', first + 1);
    EXPECT_EQ(line.substr(0, first), std::to_string(steps.size() + 1)) << line;
    steps.push_back({line.substr(first + 1, second - first - 1), line.substr(second + 1)});
  }
  return steps;
}

std::vector<std::string> labels_of(const std::vector<Step>& steps, std::size_t count) {
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < count && i < steps.size(); ++i) labels.push_back(steps[i].label);
  return labels;
}

TEST(CrashSeam, EndsTheRunBeforeTheArmedStepAndNowhereElse) {
  Sandbox s;
  s.save();
  const fs::path trace = s.base() / "trace";
  const std::vector<std::string> init = {"init", "--identity", "alice"};
  const RunResult whole = s.varn(init, {{"VARN_CRASH_TRACE", trace.string()}});
  ASSERT_EQ(whole.status, 0) << whole.err;
  const std::vector<Step> steps = traced_steps(trace);
  const auto rename = std::ranges::find(steps, std::string("rename"), &Step::label);
  ASSERT_NE(rename, steps.end());
  const std::size_t at = static_cast<std::size_t>(rename - steps.begin()) + 1;

  // Killed before its first rename: the steps up to it are taken, the rename is not, and
  // nothing of the verb's report is written.
  s.restore();
  fs::remove(trace);
  const RunResult killed =
      s.varn(init, {{"VARN_CRASH_AT", std::to_string(at)}, {"VARN_CRASH_TRACE", trace.string()}});
  EXPECT_EQ(killed.status, kKilled);
  EXPECT_EQ(killed.out, "");
  const std::vector<Step> cut = traced_steps(trace);
  EXPECT_EQ(labels_of(cut, cut.size()), labels_of(steps, at));
  ASSERT_EQ(cut.size(), at);
  EXPECT_FALSE(fs::exists(s.work() / cut.back().path)) << cut.back().path;
  EXPECT_TRUE(fs::exists(s.work() / cut[at - 4].path)) << "the staged file " << cut[at - 4].path;

  // Armed past the last step, the run finishes; unarmed, it keeps no trace.
  s.restore();
  fs::remove(trace);
  EXPECT_EQ(s.varn(init, {{"VARN_CRASH_AT", std::to_string(steps.size() + 1)}}).status, 0);
  s.restore();
  EXPECT_EQ(s.varn(init).status, 0);
  EXPECT_FALSE(fs::exists(trace));
}

}  // namespace
}  // namespace varn::test::crash
