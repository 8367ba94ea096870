#pragma once
// Two users side by side, alice/ and bob/, each with `origin` set to one relay that `varn serve`
// runs on 127.0.0.1 port 0 from the session's home, stopped by its process id at the end.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {

class RelayPeers {
 public:
  Session s;
  std::optional<BackgroundServer> relay;
  std::string url;

  // Both users are made at `clock`, which every later run keeps.
  explicit RelayPeers(std::string_view clock = kFixedClock) {
    s.set_env("VARN_CLOCK", std::string(clock));
    s.make_dir("alice");
    s.make_dir("bob");
    EXPECT_EQ(alice({"init", "--identity", "alice"}).status, 0);
    EXPECT_EQ(bob({"init", "--identity", "bob"}).status, 0);
    relay.emplace(s, "relay", "\"$1\" serve --addr 127.0.0.1:0 --dir relay-store");
    url = relay->url();
    EXPECT_EQ(alice({"remote", "add", "origin", url}).status, 0);
    EXPECT_EQ(bob({"remote", "add", "origin", url}).status, 0);
  }
  RelayPeers(const RelayPeers&) = delete;
  RelayPeers& operator=(const RelayPeers&) = delete;

  Result alice(const std::vector<std::string>& args) const { return s.run(args, {}, "alice"); }
  Result bob(const std::vector<std::string>& args) const { return s.run(args, {}, "bob"); }
  // alice records the file as a change of its own and pushes it.
  void alice_pushes(std::string_view path, std::string_view content, const std::string& subject) {
    s.write_file(std::filesystem::path("alice") / path, content);
    const Result recorded = alice({"new", "-m", subject});
    EXPECT_EQ(recorded.status, 0) << recorded.err;
    const Result pushed = alice({"push"});
    EXPECT_EQ(pushed.status, 0) << pushed.err;
  }
};

}  // namespace varn::test
