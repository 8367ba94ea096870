#include "varn-identity/file_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace varn::identity {
namespace {

namespace fs = std::filesystem;

struct SettingsDir {
  fs::path dir;
  SettingsDir() {
    char tmpl[] = "/tmp/varn-settings-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~SettingsDir() { fs::remove_all(dir); }
  fs::path write(const std::string& name, const std::string& text) const {
    std::ofstream(dir / name, std::ios::binary) << text;
    return dir / name;
  }
};

// Whatever stands where a settings file should be, the read answers at once: a FIFO is never
// waited on and a device is never drained.
TEST(SettingsFile, ReadsOnlyABoundedRegularFile) {
  SettingsDir d;
  EXPECT_EQ(read_settings_file(d.write("ok", "name = value\n")).value(), "name = value\n");
  EXPECT_EQ(read_settings_file(d.write("empty", "")).value(), "");

  ASSERT_EQ(::mkfifo((d.dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", d.dir / "zero");
  fs::create_directory(d.dir / "dir");
  for (const char* name : {"fifo", "zero", "dir"}) {
    const auto read = read_settings_file(d.dir / name);
    ASSERT_FALSE(read.has_value()) << name;
    EXPECT_EQ(read.error().text, "not a regular file") << name;
  }

  EXPECT_TRUE(read_settings_file(d.dir / "missing").error().not_found());
  const auto long_file = read_settings_file(d.write("long", "12345"), 4);
  ASSERT_FALSE(long_file.has_value());
  EXPECT_EQ(long_file.error().code, EFBIG);
  EXPECT_EQ(read_settings_file(d.write("bad", "\xff\xfe")).error().text,
            "stream did not contain valid UTF-8");
}

// A file holding only a private key, read as owner-only, is refused while the group or others
// may open it, and read once closed to them; read any other way its mode does not matter.
TEST(KeyFile, AnOwnerOnlyReadRefusesAFileOthersMayOpen) {
  SettingsDir dir;
  const fs::path home = dir.write("home", "VARN_RUNNER_KEY=00\n");
  const struct {
    mode_t mode;
    bool read;
  } cases[] = {{0600, true},  {0400, true},  {0640, false},
               {0604, false}, {0620, false}, {0601, false}};
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(home.c_str(), c.mode), 0);
    auto text = read_key_file_text(home, KeyFileOpenness::kOwnerOnly);
    EXPECT_EQ(text.has_value(), c.read) << std::oct << c.mode;
    EXPECT_TRUE(read_key_file_text(home)) << std::oct << c.mode;
    if (!text) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
      EXPECT_EQ(text.error().text, home.string() + ": open to others (mode " + mode +
                                       ") though it holds a private key, so it is not read: "
                                       "chmod 600 " +
                                       home.string());
    }
  }
}

}  // namespace
}  // namespace varn::identity
