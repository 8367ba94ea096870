#pragma once
// The testing/ folder: support for the services' tests and the command line's. It includes any
// folder of the services.
//
// Test helpers: a fresh temporary directory removed at the end, and scoped changes of the
// current directory and of environment variables.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace varn::work::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "varn-cli-unit-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // Canonical, so paths compare equal to what getcwd reports inside it.
    path_ = std::filesystem::canonical(tmpl);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  void write(const std::filesystem::path& rel, std::string_view content = {}) const {
    const std::filesystem::path p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  void mkdir(const std::filesystem::path& rel) const {
    std::filesystem::create_directories(path_ / rel);
  }
  // A repository root: a `.varn/` holding an `identity` entry, and an empty graph and keyring so
  // the engine loads.
  void make_repo(const std::filesystem::path& rel = {}) const {
    write(rel / ".varn" / "identity", "me");
    write(rel / ".varn" / "graph", kEmptyRecord);
    write(rel / ".varn" / "keyring", kEmptyRecord);
  }

  // A record of the current format holding no entries.
  static constexpr std::string_view kEmptyRecord{"\x0e\0\0\0\0\0", 6};

 private:
  std::filesystem::path path_;
};

class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

// Sets an environment variable, or unsets it when given no value, until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) const {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace varn::work::testing
