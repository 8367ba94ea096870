// Setting and removing the custody passphrase while another process holds the store lock: each
// keyring-and-escrow rewrite waits for the holder instead of interleaving with its writes.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "varn-cli/testing/scratch_dir.hpp"
#include "varn-cli/verbs/id/sub_verbs.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/lanes_registry.hpp"
#include "varn-core/store/persist_codec.hpp"
#include "varn-identity/key_files.hpp"

namespace varn::cli::verbs {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// While installed, each wait on a live store lock runs the test's callback instead of sleeping.
std::function<void()> g_on_wait;
void on_wait_hook(std::chrono::milliseconds) {
  g_on_wait();
}
class OnWait {
 public:
  explicit OnWait(std::function<void()> f) : previous_(core::set_retry_sleep_hook(&on_wait_hook)) {
    g_on_wait = std::move(f);
  }
  ~OnWait() { core::set_retry_sleep_hook(previous_); }
  OnWait(const OnWait&) = delete;
  OnWait& operator=(const OnWait&) = delete;

 private:
  core::SleepHook previous_;
};

// A primary with a plain identity and a keyring, and one registered lane with a keyring of its
// own.
struct CustodyFixture {
  ScratchDir dir;
  fs::path primary = dir.path() / "primary";
  fs::path store = primary / ".varn";
  fs::path lane = dir.path() / "lane";
  Workspace workspace;

  CustodyFixture() {
    dir.make_repo("primary");
    dir.write("primary/.varn/identity", "me");
    EXPECT_TRUE(identity::save_keypair_plain(codec::IdentityKeypair::generate(), store, "me@varn"));
    EXPECT_TRUE(core::write_lane_pointers(lane / ".varn", store, "L1"));
    EXPECT_TRUE(core::write_lane_entry(core::StoreLayout::primary(store), "L1", lane, std::nullopt,
                                       false, 0));
    dir.write("lane/.varn/keyring", ScratchDir::kEmptyRecord);
    auto opened = open_workspace(primary, 1000, true, true);
    EXPECT_TRUE(opened.has_value()) << opened.error();
    if (opened) workspace = std::move(*opened);
  }

  // Whether `.varn/id` is encrypted, and whether each keyring is sealed: "id=1 primary=0 lane=0".
  std::string at_rest() const {
    const auto sealed = [](const fs::path& file) {
      const auto bytes = core::read_with_retry(file);
      return bytes && core::is_sealed_record(*bytes);
    };
    const auto encrypted = identity::keypair_is_encrypted(store);
    return "id=" + std::to_string(encrypted && *encrypted) +
           " primary=" + std::to_string(sealed(store / "keyring")) +
           " lane=" + std::to_string(sealed(lane / ".varn/keyring"));
  }

  // Holds the store lock as another process would: a fresh `store.lock` file.
  void hold_store_lock() const { dir.write("primary/.varn/store.lock"); }

  // Runs the verb's core while the lock is held; at each wait records what is at rest, then
  // releases the lock. Answers the records.
  template <class Core>
  std::vector<std::string> run_against_holder(Core&& run) {
    hold_store_lock();
    std::vector<std::string> seen_while_waiting;
    OnWait wait([&] {
      seen_while_waiting.push_back(at_rest());
      fs::remove(store / "store.lock");
    });
    auto lanes = run();
    EXPECT_EQ(lanes ? std::to_string(*lanes) : lanes.error().message, "1");
    return seen_while_waiting;
  }
};

TEST(CustodyAtRest, EachRewriteWaitsForTheStoreLockHolder) {
  CustodyFixture f;
  ASSERT_TRUE(f.workspace.keypair);
  ASSERT_EQ(f.at_rest(), "id=0 primary=0 lane=0");

  // The key file takes no lock and is encrypted first; no keyring is touched while the holder
  // holds the lock.
  EXPECT_EQ(f.run_against_holder([&] { return lock_custody_at_rest(f.workspace, "pw"); }),
            std::vector<std::string>{"id=1 primary=0 lane=0"});
  EXPECT_EQ(f.at_rest(), "id=1 primary=1 lane=1");
  EXPECT_FALSE(fs::exists(f.store / "store.lock"));

  // Unlocking rewrites the keyrings first and the key file last: all still sealed at the wait.
  EXPECT_EQ(f.run_against_holder([&] { return unlock_custody_at_rest(f.workspace); }),
            std::vector<std::string>{"id=1 primary=1 lane=1"});
  EXPECT_EQ(f.at_rest(), "id=0 primary=0 lane=0");
  EXPECT_FALSE(fs::exists(f.store / "store.lock"));
}

}  // namespace
}  // namespace varn::cli::verbs
