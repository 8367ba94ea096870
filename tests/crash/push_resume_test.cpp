// A push cut short by its host: a forwarding server in front of `varn serve` answers the third
// `/stow` with 503 itself. The push fails and records nothing, and the relay declares nothing of
// it; the next one sends exactly what the relay still lacks, and the relay ends holding
// everything.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/crash/crash_harness.hpp"
#include "tests/crash/sync_crash_fixture.hpp"

namespace varn::test::crash {
namespace {

namespace fs = std::filesystem;

// The number a text carries after `label`, or -1.
long resume_count_after(const std::string& text, const std::string& label) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(label + " *([0-9]+)"))) return -1;
  return std::stol(m[1]);
}

std::string resume_pushed_line(long objects, const std::string& url, long batches) {
  return "pushed " + std::to_string(objects) + " new object(s) to " + url + " in " +
         std::to_string(batches) + " batch(es) — resumable (re-run to continue if interrupted)\n";
}

TEST(PushResume, AfterA503OnTheThirdStowTheNextPushSendsOnlyWhatIsMissing) {
  Sandbox s;
  s.varn_ok({"init", "--identity", "alice"});
  // 70 files in one change: three batches of at most 32 objects.
  for (int i = 0; i < 70; ++i) s.write_file("f" + std::to_string(i) + ".txt", std::to_string(i));
  s.varn_ok({"new", "-m", "seventy files"});
  const std::string dry = s.varn_ok({"push", "--dry-run"});
  const long total = resume_count_after(dry, "objects:");
  ASSERT_EQ(total, 70) << dry;

  ServedRelay relay(s, s.base() / "home" / "relay");
  ASSERT_NE(relay.port(), 0);
  ScriptedHost proxy(s.base() / "proxy", relay.url());
  proxy.answer("/stow", sync_busy_answer(503), 3);
  ASSERT_NE(proxy.port(), 0);
  const std::string url = proxy.url();
  const auto stows = [&] {
    std::vector<std::string> seen;
    for (const ScriptedHost::Call& call : proxy.calls()) {
      if (call.path == "/stow") seen.push_back(call.path + (call.answered ? " refused" : ""));
    }
    return seen;
  };

  const RunResult cut = s.varn({"push", url});
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(cut.out, "");
  EXPECT_NE(cut.err.find("503"), std::string::npos) << cut.err;
  EXPECT_EQ(stows(), (std::vector<std::string>{"/stow", "/stow", "/stow refused"}));
  // A failed push is no barrier: nothing of it is recorded here.
  EXPECT_EQ(s.varn({"op", "log"}).out.find("push →"), std::string::npos);

  // The two batches that went through stay on the relay. They carried objects only: the versions
  // travel in the last batch, so the relay declares nothing that names an object it lacks, and a
  // reader meanwhile is served nothing half there.
  EXPECT_EQ(sync_served_state(relay),
            "haves 200 0e00\noffered 0 objects; fetched 0 versions, 0 objects, 0 attestations\n");

  // The rest goes in one batch: the versions with the 32 objects that travel beside them.
  const RunResult resumed = s.varn({"push", url});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_TRUE(resumed.out.starts_with(resume_pushed_line(32, url, 1))) << resumed.out;
  EXPECT_EQ(stows().size(), 4u);
  EXPECT_NE(s.varn({"op", "log"}).out.find("push → " + url), std::string::npos);

  // The relay is complete: a reader holding nothing is served the change and every object, and a
  // push again has nothing to send.
  EXPECT_TRUE(
      sync_served_state(relay).ends_with("offered 70 objects; fetched 1 versions, 70 "
                                         "objects, 0 attestations\n"))
      << sync_served_state(relay);
  const RunResult again = s.varn({"push", url});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(again.out.starts_with(resume_pushed_line(0, url, 0))) << again.out;
  EXPECT_EQ(stows().size(), 4u);
  const RunResult verify = s.varn({"verify"});
  EXPECT_TRUE(verify.out.starts_with("all objects OK")) << verify.out << verify.err;
}

}  // namespace
}  // namespace varn::test::crash
