#pragma once
// The primary the lane tests spawn from: a keyed repository of alice with a finalized change
// holding an internal file (a.txt) and a restricted one (secret.txt), run by the session
// "agent-1". Lanes land in "work-lanes" beside it unless `--at` says otherwise.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {

struct LanePrimary {
  Session s;
  std::filesystem::path lanes;
  LanePrimary() {
    s.set_env("VARN_SESSION", "agent-1");
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file("a.txt", "a\n");
    s.write_file(".varnattributes", "secret.txt restricted=alice\n");
    s.write_file("secret.txt", "classified\n");
    EXPECT_EQ(s.run({"new", "-m", "base"}).status, 0);
    lanes = std::filesystem::canonical(s.work()).parent_path() / "work-lanes";
  }
};

// The number of the first durable step of `varn args...` labelled `label` whose detail (the
// path) ends in `detail_end`, traced in a fresh primary that `prepare` readies as the test's own:
// two identical primaries take the same steps. 0 in a build without crash points.
inline std::size_t lane_step_of(const std::vector<std::string>& args, std::string_view label,
                                std::string_view detail_end,
                                const std::function<void(const Session&)>& prepare = {}) {
  LanePrimary traced;
  if (prepare) prepare(traced.s);
  const std::filesystem::path trace = traced.s.home().parent_path() / "trace";
  traced.s.set_env("VARN_CRASH_TRACE", trace.string());
  const Result run = traced.s.run(args);
  EXPECT_EQ(run.status, 0) << run.err;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> fields = tab_fields(line);
    if (fields.size() == 3 && fields[1] == label && fields[2].ends_with(detail_end)) {
      return std::stoul(fields[0]);
    }
  }
  return 0;
}

// Runs `varn <words>` (shell words) stopped just before its durable step `step`; while it waits,
// runs the shell commands `meanwhile` ("$1" is varn), as another process racing it could, then
// lets it go on. Standard output ends with "exit <status>" of that run.
inline Result run_stopped_at(const Session& s, std::size_t step, const std::string& words,
                             const std::string& meanwhile) {
  return s.run_shell("VARN_CRASH_STOP_AT=" + std::to_string(step) + " \"$1\" " + words +
                     " & p=$!\n"
                     "while kill -0 $p 2>/dev/null && "
                     "! grep -q '^State:[[:space:]]*T' /proc/$p/status; do sleep 0.01; done\n" +
                     meanwhile + "\nkill -CONT $p; wait $p; echo \"exit $?\"\n");
}

}  // namespace varn::test
