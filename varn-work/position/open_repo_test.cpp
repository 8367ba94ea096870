/*
 * Checks the found-from note alone, then opens scratch repositories through the process's current
 * directory. That directory is shared by the whole process, so the fixture saves it before each
 * test and puts it back afterwards.
 */
#include "varn-work/position/open_repo.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace varn::work {
namespace {

namespace fs = std::filesystem;

TEST(RepoFoundNote, OnlyWhenFoundAbove) {
  EXPECT_EQ(repo_found_note(".", std::nullopt), std::nullopt);
  EXPECT_EQ(repo_found_note("/work/repo", fs::path("a/b")), "repo: /work/repo (found from a/b)");
}

class OpenRepoForVerb : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    // The process id and test name keep runs that share a temporary directory apart.
    dir_ = fs::path(::testing::TempDir()) /
           ("open-repo-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Step out first: the test may still be standing inside the directory about to be removed.
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  fs::path old_cwd_;
  fs::path dir_;
};

TEST_F(OpenRepoForVerb, OutsideAnyRepositoryTheCodeIsNoRepo) {
  // Holds only while no parent of the temporary directory has a .varn of its own.
  fs::current_path(dir_);
  const auto opened = open_repo_for_verb();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().code, "no_repo");
  EXPECT_EQ(opened.error().message,
            "not a varn repo at . or any parent directory (no .varn/). Run `varn init` first.");
}

TEST_F(OpenRepoForVerb, OpensFromTheRootAndFromBelow) {
  fs::create_directories(dir_ / ".varn");
  std::ofstream(dir_ / ".varn" / "identity") << "me\n";
  // The length is spelled out because the bytes hold zeros; measured as a C string, the view would
  // end after one byte.
  const std::string_view empty_record("\x0e\0\0\0\0\0", 6);
  std::ofstream(dir_ / ".varn" / "graph", std::ios::binary) << empty_record;
  std::ofstream(dir_ / ".varn" / "keyring", std::ios::binary) << empty_record;
  fs::create_directories(dir_ / "a" / "b");

  fs::current_path(dir_);
  auto opened = open_repo_for_verb();
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(opened->root, fs::path("."));
  EXPECT_EQ(opened->found_from, std::nullopt);

  fs::current_path(dir_ / "a" / "b");
  opened = open_repo_for_verb();
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  // The path runs from the root down to the starting directory, not upwards.
  EXPECT_EQ(opened->found_from, fs::path("a/b"));
  EXPECT_EQ(repo_found_note(opened->root, opened->found_from),
            "repo: " + fs::canonical(dir_).string() + " (found from a/b)");
}

}  // namespace
}  // namespace varn::work
