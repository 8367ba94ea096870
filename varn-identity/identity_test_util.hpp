#pragma once
// Helpers shared by the identity layer's unit tests: a scratch folder, the passphrase variable
// and running the independent OpenSSH tools against our files.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace varn::identity::testing {

namespace fs = std::filesystem;

// A fresh folder for one test, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ =
        fs::path(::testing::TempDir()) / ("varn-identity-" + std::string(info->test_suite_name()) +
                                          "-" + info->name() + "-" + std::to_string(::getpid()));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Runs a shell command with standard input from the file (/dev/null when none is given, so
// nothing can wait on a prompt); its standard output and exit status.
struct RunResult {
  int status = -1;
  std::string out;
};
inline RunResult run(const std::string& command, const fs::path& input = "/dev/null") {
  RunResult r;
  FILE* pipe = ::popen((command + " <" + quote(input.string()) + " 2>/dev/null").c_str(), "r");
  if (!pipe) return r;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) r.out.append(buf.data(), n);
  const int status = ::pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sets (or, with nothing, unsets) VARN_PASSPHRASE for one test.
struct EnvPassphrase {
  explicit EnvPassphrase(const char* value) {
    if (value)
      ::setenv("VARN_PASSPHRASE", value, 1);
    else
      ::unsetenv("VARN_PASSPHRASE");
  }
  ~EnvPassphrase() { ::unsetenv("VARN_PASSPHRASE"); }
};

// The first two fields of an OpenSSH public-key line (type and key), without the comment.
inline std::string key_fields(const std::string& line) {
  const auto first = line.find(' ');
  if (first == std::string::npos) return line;
  const auto second = line.find_first_of(" \n", first + 1);
  return line.substr(0, second);
}

}  // namespace varn::identity::testing
