/*
 * Runs one table of path kinds through both readers and compares their answers. Each case rebuilds
 * the same path, reads it with read_regular_file_into for shape, bytes and time, then with
 * read_control_file for bytes or refusal text. Sockets and missing paths are checked after the
 * loop, and rule files have their own test.
 */
#include "varn-core/store/regular_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "varn-core/testing/bound_socket.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace varn::core {
namespace {

namespace fs = std::filesystem;
using testing::BoundSocket;
using testing::TempDir;

TEST(RegularFile, OnlyARegularFileWithinTheBoundIsRead) {
  TempDir dir;
  const fs::path at = dir.path() / "f";
  const std::string not_regular = "read " + at.string() + ": not a regular file";
  const std::string too_large =
      "read " + at.string() + ": larger than the 16 bytes this file may hold";
  struct Case {
    const char* what;
    // Must return void, because gtest's ASSERT macros, used in the fifo case, return from the
    // function they stand in.
    std::function<void()> make;
    FileShape want;
    std::string bytes;    // when read
    std::string refusal;  // read_control_file's, when it refuses
  };
  const Case cases[] = {
      {"regular", [&] { testing::write_bytes(at, "abc"); }, FileShape::kRegular, "abc", ""},
      {"empty", [&] { testing::write_bytes(at, ""); }, FileShape::kRegular, "", ""},
      {"at the bound", [&] { testing::write_bytes(at, std::string(16, 'x')); }, FileShape::kRegular,
       std::string(16, 'x'), ""},
      {"past the bound", [&] { testing::write_bytes(at, std::string(17, 'x')); },
       FileShape::kTooLarge, "", too_large},
      {"link to a regular file",
       [&] {
         // The link's target is relative, so it resolves from the directory that holds the link.
         testing::write_bytes(dir.path() / "target", "through");
         fs::create_symlink("target", at);
       },
       FileShape::kRegular, "through", ""},
      // Neither waits for a writer that never comes nor drains a device without end.
      {"fifo", [&] { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }, FileShape::kNotRegular, "",
       not_regular},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", at); }, FileShape::kNotRegular,
       "", not_regular},
      {"directory", [&] { fs::create_directory(at); }, FileShape::kNotRegular, "", not_regular},
  };
  // One buffer serves all cases and starts with old content, so a case that reads nothing must
  // also show that the buffer was emptied.
  std::vector<std::uint8_t> out{'s', 't', 'a', 'l', 'e'};
  for (const Case& c : cases) {
    // Removes a link and not what it points to, so `target` and /dev/zero are left alone.
    fs::remove_all(at);
    c.make();
    const auto read = read_regular_file_into(at, out, 16);
    ASSERT_TRUE(read.has_value()) << c.what << ": " << read.error().message();
    EXPECT_EQ(read->shape, c.want) << c.what;
    EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes) << c.what;
    struct stat st {};
    // stat follows links, so for a linked case the expected time is that of the target, the file
    // that was opened.
    ASSERT_EQ(::stat(at.c_str(), &st), 0);
    EXPECT_EQ(read->modified.tv_sec, st.st_mtim.tv_sec) << c.what;
    EXPECT_EQ(read->modified.tv_nsec, st.st_mtim.tv_nsec) << c.what;

    const auto control = read_control_file(at, 16);
    if (c.refusal.empty()) {
      ASSERT_TRUE(control.has_value()) << c.what << ": " << control.error();
      ASSERT_TRUE(control->has_value()) << c.what;
      EXPECT_EQ(std::string((*control)->begin(), (*control)->end()), c.bytes) << c.what;
    } else {
      ASSERT_FALSE(control.has_value()) << c.what;
      EXPECT_EQ(control.error(), c.refusal) << c.what;
    }
  }
  // A socket cannot even be opened; it is no file either.
  fs::remove_all(at);
  {
    // Scoped so that the socket object is gone before the path is cleared for the next step.
    const BoundSocket socket(at);
    EXPECT_EQ(read_regular_file_into(at, out, 16)->shape, FileShape::kNotRegular);
    EXPECT_EQ(read_control_file(at, 16).error(), not_regular);
  }
  // Missing, or a dangling link: no file, which callers read as empty.
  fs::remove_all(at);
  // The two readers differ here: the lower one reports the system's error, while read_control_file
  // turns it into an empty optional.
  EXPECT_EQ(read_regular_file_into(at, out, 16).error(),
            std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(read_control_file(at, 16), std::nullopt);
  fs::create_symlink("nowhere", at);
  EXPECT_EQ(read_control_file(at, 16), std::nullopt);
}

TEST(RegularFile, RuleFilesAreReadLossilyWithinTheirBound) {
  TempDir dir;
  const fs::path at = dir.path() / "rules";
  EXPECT_EQ(read_rule_file_lossy(at), "");
  testing::write_bytes(at, "a\n\xff\nb\n");
  // The one bad byte becomes the three bytes of U+FFFD, and the lines around it are unchanged.
  EXPECT_EQ(read_rule_file_lossy(at), "a\n\xef\xbf\xbd\nb\n");
  // Extends the file to a single byte past the bound without having to write 16 MiB of content.
  fs::resize_file(at, kRuleFileBound + 1);
  EXPECT_EQ(read_rule_file_lossy(at).error(),
            "read " + at.string() + ": larger than the 16 MiB this file may hold");
}

}  // namespace
}  // namespace varn::core
