#include "varn-codec/directory_flush.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace varn::codec {
namespace {

namespace fs = std::filesystem;

std::vector<std::string>& flush_told() {
  static std::vector<std::string> lines;
  return lines;
}

// A flush that fails is told once per directory, naming it; one that succeeds, or one the file
// system cannot do at all, is not told.
TEST(DirectoryFlush, AFailureIsToldOncePerDirectory) {
  flush_told().clear();
  const DirectoryFlushNotice before =
      set_directory_flush_notice([](std::string_view line) { flush_told().emplace_back(line); });
  const fs::path gone =
      fs::temp_directory_path() / ("varn-flush-gone-" + std::to_string(::getpid())) / "never-made";
  flush_directory(fs::temp_directory_path());
  // /proc answers a directory flush with EINVAL: nothing there can be flushed.
  if (fs::is_directory("/proc")) flush_directory("/proc");
  EXPECT_TRUE(flush_told().empty());

  flush_directory(gone);
  flush_directory(gone);
  set_directory_flush_notice(before);
  ASSERT_EQ(flush_told().size(), 1u);
  EXPECT_EQ(flush_told()[0], directory_flush_warning(
                                 gone, std::make_error_code(std::errc::no_such_file_or_directory)));
  EXPECT_EQ(flush_told()[0],
            "warning: could not flush the directory " + gone.string() +
                " to disk: No such file or directory\n  the files just written there are in "
                "place, but a power loss before the system writes it out may undo their last "
                "change");
}

}  // namespace
}  // namespace varn::codec
