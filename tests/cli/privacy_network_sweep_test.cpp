// The privacy sweep on the network side: what a relay's store, a forge and a host that lies about
// what it is end up holding, searched for marker texts and for grants a reader is not entitled to.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/cli/relay_peers.hpp"
#include "tests/support/forge_double_process.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNetMarker = "mk-net-restricted-4b7e";

std::string net_sweep_slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Every regular file under the directory whose bytes hold the text.
std::vector<std::string> net_sweep_holders(const fs::path& dir, std::string_view text) {
  std::vector<std::string> found;
  if (!fs::exists(dir)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    if (net_sweep_slurp(entry.path()).find(text) != std::string::npos)
      found.push_back(entry.path().string());
  }
  return found;
}

// The grant blobs a relay's mailbox holds (its index aside).
std::size_t net_sweep_blob_count(const fs::path& relay_dir) {
  std::size_t count = 0;
  const fs::path grants = relay_dir / "grants";
  if (!fs::exists(grants)) return 0;
  for (const auto& entry : fs::directory_iterator(grants))
    if (entry.is_regular_file() && entry.path().filename().string().size() == 64) ++count;
  return count;
}

// alice's restricted file reaches the relay with her standing self-grant; burning it and pushing
// takes the grant out of the mailbox as well as the object, so no machine can collect its key.
TEST(PrivacyNetworkSweep, ABurnPushedTakesTheStandingSelfGrantOffTheRelay) {
  RelayPeers p;
  p.s.write_file("alice/.varnattributes", "sec/** restricted=alice\n");
  p.alice_pushes("sec/a.txt", std::string(kNetMarker) + "\n", "secret");
  const fs::path relay_dir = p.s.home() / "relay-store";
  ASSERT_GT(net_sweep_blob_count(relay_dir), 0u);

  const Result burned = p.alice({"burn", "sec/a.txt"});
  ASSERT_EQ(burned.status, 0) << burned.err;
  const Result pushed = p.alice({"push"});
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  EXPECT_EQ(net_sweep_blob_count(relay_dir), 0u);
  EXPECT_EQ(net_sweep_holders(relay_dir, kNetMarker), std::vector<std::string>{});
  // A stranger clones what is left and reads nothing of it.
  const Result cloned = p.s.run({"clone", p.url, "bob-clone", "--identity", "carol"});
  ASSERT_EQ(cloned.status, 0) << cloned.err;
  EXPECT_EQ(net_sweep_holders(p.s.work() / "bob-clone", kNetMarker), std::vector<std::string>{});
}

// A host at a URL shaped as a forge repository's that says it is a relay (a proxy rewrote its
// /info) is refused before anything travels: it would be handed the keys of internal content.
TEST(PrivacyNetworkSweep, AForgeShapedUrlThatClaimsARelayGetsNothing) {
  Session s;
  s.set_env("VARN_CLOCK", std::string(kFixedClock));
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file("notes.txt", "internal notes\n");
  ASSERT_EQ(s.run({"new", "-m", "one"}).status, 0);
  std::optional<ForgeDoubleProcess> host;
  host.emplace(forge_double_beside(varn_binary()), s.home() / "host",
               std::vector<std::string>{"--not-forge"});
  ASSERT_NE(host->port(), 0) << host->line();
  const std::string url = host->base_url() + "/k/" + identity_key_hex(s.work()) + "/repo";
  const Result pushed = s.run({"push", url});
  EXPECT_EQ(pushed.status, 1);
  EXPECT_NE(pushed.err.find(url + " names a repository on a forge (…/k/<owner>/<repo>), but its "
                                  "/info says it is a relay"),
            std::string::npos)
      << pushed.err;
  EXPECT_EQ(net_sweep_holders(s.home() / "host", "internal notes"), std::vector<std::string>{});
  // Nothing was stowed there: the double files each body it takes as "<n>-<route>".
  const fs::path received = s.home() / "host" / "received";
  if (fs::exists(received)) {
    for (const auto& entry : fs::directory_iterator(received))
      EXPECT_FALSE(entry.path().filename().string().ends_with("-stow")) << entry.path();
  }
}

}  // namespace
}  // namespace varn::test
