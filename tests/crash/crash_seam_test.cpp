// The crash seam itself: armed at step n, a run ends there as if killed, and nowhere else.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/crash/crash_harness.hpp"

namespace varn::test::crash {
namespace {

namespace fs = std::filesystem;

std::string trace_text(const fs::path& trace) {
  std::ifstream in(trace);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(CrashSeam, EndsTheRunAtTheArmedStepAndNowhereElse) {
  Sandbox s;
  s.save();
  const fs::path trace = s.base() / "trace";
  const RunResult whole =
      s.varn({"init", "--identity", "alice"}, {{"VARN_CRASH_TRACE", trace.string()}});
  ASSERT_EQ(whole.status, 0) << whole.err;
  const std::string steps = trace_text(trace);
  ASSERT_GT(line_count(steps), 3u);
  EXPECT_TRUE(steps.starts_with("1\t")) << steps;

  s.restore();
  fs::remove(trace);
  const RunResult killed = s.varn({"init", "--identity", "alice"},
                                  {{"VARN_CRASH_AT", "3"}, {"VARN_CRASH_TRACE", trace.string()}});
  EXPECT_EQ(killed.status, kKilled);
  // Nothing after the step: not its own effect, not the verb's report.
  EXPECT_EQ(killed.out, "");
  const std::string cut = trace_text(trace);
  EXPECT_EQ(line_count(cut), 3u);
  EXPECT_TRUE(steps.starts_with(cut));

  // A step past the last one, or none, lets the run finish.
  s.restore();
  EXPECT_EQ(s.varn({"init", "--identity", "alice"},
                   {{"VARN_CRASH_AT", std::to_string(line_count(steps) + 1)}})
                .status,
            0);
}

}  // namespace
}  // namespace varn::test::crash
