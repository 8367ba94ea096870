// Setting and removing the custody passphrase: each run waits for another holder of the store
// lock before it reads what lies at rest, and a repository left half locked or half unlocked (a
// run cut short, or a writer that still saw the passphrase set) is finished, not refused.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "varn-cli/verbs/id/sub_verbs.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/custody_files.hpp"
#include "varn-core/store/lanes_registry.hpp"
#include "varn-core/store/persist_codec.hpp"
#include "varn-core/testing/fixtures.hpp"
#include "varn-identity/key_files.hpp"
#include "varn-work/testing/scratch_dir.hpp"

namespace varn::cli::verbs {
namespace {

namespace fs = std::filesystem;
using core::testing::filled::key;
using core::testing::filled::oid;
using testing::ScopedEnv;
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

identity::NewCustodyPassphrase typed(std::string passphrase) {
  return {identity::SecretText(std::move(passphrase)), false};
}

// A primary with an identity, a keyring and an escrow, and one registered lane with a keyring of
// its own; each file holds one key. The configuration directory is the test's own, and no
// passphrase is in the environment.
struct CustodyFixture {
  ScratchDir dir;
  ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
  ScopedEnv no_passphrase{"VARN_PASSPHRASE", std::nullopt};
  fs::path primary = dir.path() / "primary";
  fs::path store = primary / ".varn";
  fs::path lane = dir.path() / "lane";
  codec::IdentityKeypair keypair = codec::IdentityKeypair::generate();
  const core::PlainKeyring primary_keys{{oid(1), key(1)}};
  const core::PlainEscrow escrow_keys{{oid(2), {key(2), 1800000000}}};
  const core::PlainKeyring lane_keys{{oid(3), key(3)}};

  CustodyFixture() {
    dir.make_repo("primary");
    dir.write("primary/.varn/identity", "me");
    EXPECT_TRUE(identity::save_keypair_plain(keypair, store, "me@varn"));
    EXPECT_TRUE(core::write_lane_pointers(lane / ".varn", store, "L1"));
    EXPECT_TRUE(core::write_lane_entry(core::StoreLayout::primary(store), "L1", lane, std::nullopt,
                                       false, 0));
    put_holds(false, false);
  }

  // Writes the holds' files anew, each plain or sealed to the identity.
  void put_holds(bool primary_sealed, bool lane_sealed) const {
    const auto custody = [&](bool sealed) {
      return sealed ? core::unlocked_custody(keypair) : core::CustodyState{};
    };
    core::StoreLayout primary_hold = core::StoreLayout::primary(store);
    core::set_custody_state(primary_hold, custody(primary_sealed));
    core::StoreLayout lane_hold{store, lane / ".varn", {}};
    core::set_custody_state(lane_hold, custody(lane_sealed));
    for (const fs::path& file : {store / "keyring", store / "escrow", lane / ".varn/keyring"}) {
      fs::remove(file);
    }
    EXPECT_TRUE(core::save_keyring(primary_hold, store / "keyring", primary_keys));
    EXPECT_TRUE(core::save_escrow(primary_hold, store / "escrow", escrow_keys));
    EXPECT_TRUE(core::save_keyring(lane_hold, lane / ".varn/keyring", lane_keys));
  }

  // Whether `.varn/id` is encrypted, and whether each hold is sealed: "id=1 primary=0 lane=0".
  // The primary's keyring and escrow always agree here; "?" would say they do not.
  std::string at_rest() const {
    const auto sealed = [](const fs::path& file) {
      const auto bytes = core::read_with_retry(file);
      return bytes && core::is_sealed_record(*bytes);
    };
    const bool keyring = sealed(store / "keyring");
    const auto encrypted = identity::keypair_is_encrypted(store);
    return "id=" + std::to_string(encrypted && *encrypted) +
           " primary=" + (keyring == sealed(store / "escrow") ? std::to_string(keyring) : "?") +
           " lane=" + std::to_string(sealed(lane / ".varn/keyring"));
  }

  // Every file still holds its one key, whatever form it lies in.
  void expect_keys_kept() const {
    core::StoreLayout primary_hold = core::StoreLayout::primary(store);
    core::set_custody_state(primary_hold, core::unlocked_custody(keypair));
    EXPECT_EQ(core::load_keyring(primary_hold, store / "keyring"), primary_keys);
    EXPECT_EQ(core::load_escrow(primary_hold, store / "escrow"), escrow_keys);
    EXPECT_EQ(core::load_keyring(primary_hold, lane / ".varn/keyring"), lane_keys);
  }

  std::expected<Workspace, std::string> open() const {
    return open_workspace(primary, 1000, true, true);
  }

  // Holds the store lock as another process would: a fresh `store.lock` file.
  void hold_store_lock() const { dir.write("primary/.varn/store.lock"); }
  void release_store_lock() const { fs::remove(store / "store.lock"); }
};

TEST(CustodyAtRest, EachRunWaitsForTheStoreLockBeforeItReadsWhatLiesAtRest) {
  CustodyFixture f;
  auto workspace = f.open();
  ASSERT_TRUE(workspace.has_value()) << workspace.error();
  ASSERT_EQ(f.at_rest(), "id=0 primary=0 lane=0");

  // While this run waits, the holder sets a passphrase of its own and lets go. The run wrote
  // nothing before, and it reads the key as already encrypted: the passphrase was changed.
  std::vector<std::string> seen_while_waiting;
  f.hold_store_lock();
  {
    OnWait wait([&] {
      seen_while_waiting.push_back(f.at_rest());
      ASSERT_TRUE(identity::save_keypair_encrypted(f.keypair, f.store, "theirs", "me@varn"));
      f.release_store_lock();
    });
    auto locked = lock_custody_at_rest(*workspace, typed("mine"));
    ASSERT_TRUE(locked.has_value()) << locked.error().message;
    EXPECT_EQ(locked->lanes, 1u);
    EXPECT_TRUE(locked->was_encrypted);
  }
  EXPECT_EQ(seen_while_waiting, std::vector<std::string>{"id=0 primary=0 lane=0"});
  EXPECT_EQ(f.at_rest(), "id=1 primary=1 lane=1");
  EXPECT_TRUE(identity::read_encrypted_key_file(f.store / "id", "mine").has_value());
  EXPECT_FALSE(fs::exists(f.store / "store.lock"));

  // While this run waits, the holder removes the passphrase completely. The run wrote nothing
  // before, and what it reads then has no passphrase left to remove.
  seen_while_waiting.clear();
  f.hold_store_lock();
  {
    OnWait wait([&] {
      seen_while_waiting.push_back(f.at_rest());
      ASSERT_TRUE(identity::save_keypair_plain(f.keypair, f.store, "me@varn"));
      f.put_holds(false, false);
      f.release_store_lock();
    });
    auto refused = unlock_custody_at_rest(*workspace);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message,
              "this repo has no custody passphrase — nothing to remove (`varn id lock` sets one)");
  }
  EXPECT_EQ(seen_while_waiting, std::vector<std::string>{"id=1 primary=1 lane=1"});
  EXPECT_EQ(f.at_rest(), "id=0 primary=0 lane=0");
  EXPECT_FALSE(fs::exists(f.store / "store.lock"));

  // A key another process saved while the run waited is never overwritten with the old one.
  const codec::IdentityKeypair replacement = codec::IdentityKeypair::generate();
  f.hold_store_lock();
  {
    OnWait wait([&] {
      ASSERT_TRUE(identity::save_keypair_plain(replacement, f.store, "me@varn"));
      f.release_store_lock();
    });
    auto refused = lock_custody_at_rest(*workspace, typed("mine"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message,
              "another key was saved at .varn/id since this verb opened the repository — nothing "
              "was rewritten; run it again");
  }
  EXPECT_EQ(identity::load_identity_keypair(f.store)->public_key, replacement.public_key);
  EXPECT_EQ(f.at_rest(), "id=0 primary=0 lane=0");
}

// Every state a run cut short or an overtaken writer can leave, written directly: the repository
// opens (with the passphrase where `.varn/id` is encrypted), and either verb finishes the job.
TEST(CustodyAtRest, HalfLockedAndHalfUnlockedStatesAreFinished) {
  struct Case {
    const char* state;  // as at_rest() shows it
    bool id_encrypted;
    bool primary_sealed;
    bool lane_sealed;
  };
  const Case cases[] = {
      // `id lock` cut short after the key, or `id unlock --permanent` before it.
      {"id=1 primary=0 lane=0", true, false, false},
      // `id lock` cut short between two holds.
      {"id=1 primary=1 lane=0", true, true, false},
      // `id unlock --permanent` cut short between two holds.
      {"id=1 primary=0 lane=1", true, false, true},
      // A writer that opened the store while the passphrase was set, saving after its removal.
      {"id=0 primary=1 lane=1", false, true, true},
      {"id=0 primary=0 lane=1", false, false, true},
  };
  for (const Case& c : cases) {
    for (const bool lock : {true, false}) {
      SCOPED_TRACE(std::string(c.state) + (lock ? " then id lock" : " then id unlock"));
      CustodyFixture f;
      if (c.id_encrypted) {
        ASSERT_TRUE(identity::save_keypair_encrypted(f.keypair, f.store, "pw", "me@varn"));
      }
      f.put_holds(c.primary_sealed, c.lane_sealed);
      ASSERT_EQ(f.at_rest(), c.state);

      ScopedEnv passphrase("VARN_PASSPHRASE", "pw");
      auto workspace = f.open();
      ASSERT_TRUE(workspace.has_value()) << workspace.error();
      if (lock) {
        auto locked = lock_custody_at_rest(*workspace, typed("new"));
        ASSERT_TRUE(locked.has_value()) << locked.error().message;
        EXPECT_EQ(locked->lanes, 1u);
        EXPECT_EQ(locked->was_encrypted, c.id_encrypted);
        EXPECT_EQ(f.at_rest(), "id=1 primary=1 lane=1");
      } else {
        auto unlocked = unlock_custody_at_rest(*workspace);
        ASSERT_TRUE(unlocked.has_value()) << unlocked.error().message;
        EXPECT_EQ(unlocked->lanes, 1u);
        EXPECT_EQ(f.at_rest(), "id=0 primary=0 lane=0");
      }
      f.expect_keys_kept();
      EXPECT_TRUE(f.open().has_value());
    }
  }
}

}  // namespace
}  // namespace varn::cli::verbs
