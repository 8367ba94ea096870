/*
 * Runs the uncached read_or_mint_machine_id against a real configuration file in a temporary
 * directory, comparing file contents as well as the returned id. The fixture points the
 * configuration directory there through the environment. One test also calls the cached
 * machine_id, whose value lasts for the whole process and so cannot be reset between tests.
 */
#include "varn-work/settings/machine_id.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "varn-work/settings/config.hpp"

namespace varn::work {
namespace {

namespace fs = std::filesystem;

class MachineId : public ::testing::Test {
 protected:
  // Clearing the home variables leaves XDG_CONFIG_HOME as the only one of the three set. The
  // process id and test name in the path keep parallel runs apart.
  void SetUp() override {
    ::unsetenv("HOME");
    ::unsetenv("USERPROFILE");
    dir_ = fs::path(::testing::TempDir()) /
           ("machine-id-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path file() const { return dir_ / "varn" / "config"; }
  void write(std::string_view text) const {
    fs::create_directories(file().parent_path());
    // The temporary stream is destroyed at the end of the statement, so the text is flushed and
    // closed before the code under test opens the file.
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

// Sixteen bytes at two hex digits each make 32 characters.
bool is_lower_hex32(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(MachineId, MintedOnceThenReused) {
  const auto first = read_or_mint_machine_id();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(is_lower_hex32(*first)) << *first;
  EXPECT_EQ(read(), "machine-id = " + *first + "\n");
  EXPECT_EQ(read_or_mint_machine_id(), first);
  // The process-wide value is computed once and then stays put. It is this test's id only when no
  // earlier test of the binary recorded anything (a capture asks for it), so only staying put is
  // checked.
  const auto cached = machine_id();
  // With the file gone, an equal second answer shows that machine_id did not compute a new one.
  fs::remove_all(dir_);
  EXPECT_EQ(machine_id(), cached);
}

TEST_F(MachineId, StoredValueIsTakenTrimmedWhateverItsForm) {
  write("machine-id =   not-hex-at-all  \n");
  EXPECT_EQ(read_or_mint_machine_id(), "not-hex-at-all");
}

TEST_F(MachineId, BlankValueGetsAFreshIdAndOtherKeysSurvive) {
  write("identity = alice\nmachine-id =    \n# dropped comment\n");
  const auto id = read_or_mint_machine_id();
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(is_lower_hex32(*id));
  EXPECT_EQ(read(), "identity = alice\nmachine-id = " + *id + "\n");
}

TEST_F(MachineId, UnreadableGlobalFileIsLeftAlone) {
  // The byte 0xff is never valid in UTF-8, which makes the file unreadable as configuration.
  // Minting anyway would rewrite it and lose the identity line.
  write("identity = alice\n\xff\n");
  EXPECT_EQ(read_or_mint_machine_id(), std::nullopt);
  EXPECT_EQ(read(), "identity = alice\n\xff\n");
}

TEST_F(MachineId, NoConfigurationDirectoryMeansNoIdAndNoFile) {
  ::unsetenv("XDG_CONFIG_HOME");
  const fs::path old_cwd = fs::current_path();
  fs::create_directories(dir_);
  // Working inside the test directory makes a stray relative .config visible to the check below.
  // The old directory is restored before TearDown deletes this one.
  fs::current_path(dir_);
  EXPECT_EQ(read_or_mint_machine_id(), std::nullopt);
  EXPECT_FALSE(fs::exists(dir_ / ".config"));
  fs::current_path(old_cwd);
}

}  // namespace
}  // namespace varn::work
