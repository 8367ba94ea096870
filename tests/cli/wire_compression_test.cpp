// Sync through a relay with compression negotiated: alice pushes a history whose versions repeat
// each other, bob clones it, and both read the same files. The push's bodies cross the wire
// smaller than the relay counts them once decoded.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>

#include "tests/cli/harness.hpp"
#include "tests/cli/relay_peers.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

// The bytes the timing lines of one route say were sent.
std::uint64_t sent_on_route(const std::string& err, const std::string& path) {
  const std::regex line("#\\d+ POST " + path + " -> 200 [^;]*; sent (\\d+)B");
  std::uint64_t total = 0;
  for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator();
       ++it) {
    total += std::stoull((*it)[1].str());
  }
  return total;
}

std::uint64_t counted_by_receiver(const std::string& out) {
  std::smatch found;
  const std::regex line("(\\d+) byte\\(s\\) received, counted by the receiver");
  if (!std::regex_search(out, found, line)) return 0;
  return std::stoull(found[1].str());
}

TEST(WireCompression, APushAndACloneCarryCompressedBodiesAndLoseNothing) {
  RelayPeers peers;
  peers.s.set_env("VARN_NET_TIMING", "1");
  std::string shared;
  for (int line = 0; line < 200; ++line)
    shared += "the same line of text, number " + std::to_string(line) + "\n";
  for (int round = 0; round < 3; ++round) {
    for (int file = 0; file < 20; ++file) {
      peers.s.write_file(fs::path("alice") / ("f" + std::to_string(file) + ".txt"),
                         shared + "round " + std::to_string(round) + "\n");
    }
    ASSERT_EQ(peers.alice({"new", "-m", "round " + std::to_string(round)}).status, 0);
  }
  const Result pushed = peers.alice({"push"});
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  const std::uint64_t sent = sent_on_route(pushed.err, "/stow");
  const std::uint64_t received = counted_by_receiver(pushed.out);
  ASSERT_GT(sent, 0u) << pushed.err;
  // The relay counts what it read, decoded: more than crossed the wire.
  EXPECT_LT(sent, received) << pushed.out << pushed.err;

  const Result cloned = peers.s.run({"clone", peers.url, "copy", "--identity", "bob"}, {}, "bob");
  ASSERT_EQ(cloned.status, 0) << cloned.err;
  for (int file = 0; file < 20; ++file) {
    const fs::path name = "f" + std::to_string(file) + ".txt";
    EXPECT_EQ(peers.s.read_file(fs::path("bob") / "copy" / name), shared + "round 2\n") << name;
  }
  EXPECT_NE(cloned.err.find("POST /fetch -> 200"), std::string::npos) << cloned.err;
}

}  // namespace
}  // namespace varn::test
