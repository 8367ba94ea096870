/*
 * Exercises the remote registry through real files, comparing the exact bytes left on disk and the
 * exact refusal texts. Each test gets its own store directory, seeds a `config` file where it
 * needs one, calls the public functions as a primary or as a lane, and reads the file back raw.
 * One test forks real processes to put the lock under contention. The wording of the messages is
 * part of what is checked, so changing a text means changing it here too.
 */
#include "varn-work/settings/remotes.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace varn::work {
namespace {

namespace fs = std::filesystem;

class Remotes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes that run side by side, and tests within one
    // process, out of each other's directories.
    store_ = fs::path(::testing::TempDir()) /
             ("remotes-test-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left after dying before
    // TearDown.
    fs::remove_all(store_);
    fs::create_directories(store_);
  }
  void TearDown() override { fs::remove_all(store_); }
  std::string registry_text() const {
    std::ifstream in(store_ / "config", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write_registry(std::string_view text) const {
    std::ofstream(store_ / "config", std::ios::binary) << text;
  }
  RemoteConfig primary() const { return {store_ / "config", std::nullopt}; }
  // Same file as primary(); only the lane id differs, so a difference in behaviour comes from that
  // field alone.
  RemoteConfig lane() const { return {store_ / "config", "lane-7"}; }

  fs::path store_;
};

TEST_F(Remotes, AddReplacesRemoveRewritesAndNamesAreCaseSensitive) {
  write_registry("# my relays\norigin = https://old\n");
  ASSERT_TRUE(add_remote(primary(), "origin", "https://relay/x?a=b").has_value());
  ASSERT_TRUE(add_remote(primary(), "Origin", "https://other").has_value());
  // "Origin" was added last but stands first, as uppercase letters sort before lowercase ones. The
  // "# my relays" line is gone because the file is rebuilt from its entries.
  EXPECT_EQ(registry_text(), "Origin = https://other\norigin = https://relay/x?a=b\n");
  EXPECT_EQ(remote_url(primary(), "origin"), "https://relay/x?a=b");
  EXPECT_EQ(remote_url(primary(), "ORIGIN"), std::nullopt);

  const auto listed = list_remotes(primary());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "Origin");
  EXPECT_EQ(listed[1].url, "https://relay/x?a=b");

  ASSERT_TRUE(remove_remote(primary(), "Origin").has_value());
  ASSERT_TRUE(remove_remote(primary(), "never-there").has_value());
  EXPECT_EQ(registry_text(), "origin = https://relay/x?a=b\n");
}

// Writers started at once, each in a process of its own, each keep their remote: the lock beside
// the registry is held from the read to the rename.
TEST_F(Remotes, ConcurrentAddsKeepEveryRemote) {
  write_registry("origin = https://relay\n");
  constexpr int kWriters = 16;
  std::vector<pid_t> children;
  for (int i = 0; i < kWriters; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child must leave through _exit: returning into the loop would fork more children, and
      // running TearDown would delete the store the others are still using. Names are padded to
      // two digits, r00 to r15.
      const std::string name = "r" + std::string(i < 10 ? "0" : "") + std::to_string(i);
      ::_exit(add_remote(primary(), name, "https://" + name).has_value() ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    // All children are reaped before the registry is read, so the count below sees finished writes
    // only.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto listed = list_remotes(primary());
  // 16 writers and the seeded origin make 17 entries; a lost update would show as a smaller count.
  ASSERT_EQ(listed.size(), kWriters + 1u);
  for (int i = 0; i < kWriters; ++i) {
    const std::string name = "r" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    EXPECT_EQ(remote_url(primary(), name), "https://" + name);
  }
  // Releasing the lock does not unlink its file, so it is still there after the last writer has
  // gone.
  EXPECT_TRUE(fs::is_regular_file(store_ / "config.lock"));
}

TEST_F(Remotes, RemovingFromAMissingRegistryCreatesIt) {
  ASSERT_TRUE(remove_remote(primary(), "x").has_value());
  EXPECT_TRUE(fs::exists(store_ / "config"));
  EXPECT_EQ(registry_text(), "");
  // A lookup in a missing file gives an empty list and no error.
  EXPECT_TRUE(list_remotes({store_ / "absent", std::nullopt}).empty());
}

TEST_F(Remotes, LanesReadButNeverWrite) {
  write_registry("origin = https://relay\n");
  EXPECT_EQ(add_remote(lane(), "x", "u").error(),
            "`varn remote add` must run from the primary directory — this is lane 'lane-7', and "
            "the shared config has one writer (ADR 0034)");
  EXPECT_EQ(remove_remote(lane(), "origin").error(),
            "`varn remote remove` must run from the primary directory — this is lane 'lane-7', "
            "and the shared config has one writer (ADR 0034)");
  EXPECT_EQ(remote_url(lane(), "origin"), "https://relay");
  // The refusals come before any write, so the seeded bytes are unchanged.
  EXPECT_EQ(registry_text(), "origin = https://relay\n");
}

TEST_F(Remotes, UnreadableRegistryIsNeverReplaced) {
  // The byte 0xff cannot occur in UTF-8. One bad line spoils the whole file, so the well-formed
  // origin line is not found either.
  write_registry("origin = https://relay\n\xff\n");
  EXPECT_EQ(remote_url(primary(), "origin"), std::nullopt);
  const std::string want = "refusing to rewrite " + (store_ / "config").string() +
                           ": it exists but could not be read (stream did not contain valid "
                           "UTF-8), and rewriting it would drop every remote it holds — repair "
                           "or move the file, then run this again";
  EXPECT_EQ(add_remote(primary(), "x", "u").error(), want);
  EXPECT_EQ(remove_remote(primary(), "x").error(), want);
  EXPECT_EQ(registry_text(), "origin = https://relay\n\xff\n");
}

TEST_F(Remotes, NamesAndUrlsThatWouldPlantEntriesAreRefused) {
  EXPECT_EQ(add_remote(primary(), "a=b", "u").error(),
            "remote name 'a=b' holds `=`, where each line's first `=` ends the key, so it would "
            "read back as another entry — choose a remote name without `=`");
  EXPECT_EQ(add_remote(primary(), "origin", "https://x\nevil = https://y").error(),
            "remote URL for 'origin' holds a line break: written as-is it would end its line and "
            "plant what follows as another entry — give the value on one line");
  EXPECT_EQ(add_remote(primary(), "origin", "https://x/\xff").error(),
            "remote URL is not valid UTF-8 text: written as-is it would leave the file "
            "unreadable, and every entry in it with it — give the remote URL as UTF-8 text");
  // None of the three refused adds got as far as creating the registry.
  EXPECT_FALSE(fs::exists(store_ / "config"));
}

}  // namespace
}  // namespace varn::work
