/*
 * Makes a uniquely named temporary directory and puts the tree under test one level below it, so
 * files planted outside the tree still lie inside what the destructor deletes. The writing and
 * linking helpers create missing parent directories first, so a test can name nested paths
 * directly. Writing to an existing path replaces its content.
 */
#pragma once
// A throwaway directory tree for the landing-check tests, removed with everything in it.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace varn::hygiene::test_support {

class LandingTestTree {
 public:
  LandingTestTree() {
    // mkdtemp overwrites the trailing X's in this string's own buffer, so the string must be
    // mutable and holds the real path only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "varn-hygiene-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    base_ = pattern;
    std::filesystem::create_directory(base_ / "tree");
  }
  ~LandingTestTree() {
    // With an error_code, a filesystem error during removal does not throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
  }
  LandingTestTree(const LandingTestTree&) = delete;
  LandingTestTree& operator=(const LandingTestTree&) = delete;

  // The tree the checks walk; `outside()` sits beside it.
  std::filesystem::path root() const { return base_ / "tree"; }
  std::filesystem::path outside() const { return base_; }

  void write(std::string_view relative, std::string_view bytes) const {
    write_at(root() / relative, bytes);
  }
  static void write_at(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  void link(std::string_view relative, const std::filesystem::path& target) const {
    std::filesystem::create_directories((root() / relative).parent_path());
    std::filesystem::create_symlink(target, root() / relative);
  }

 private:
  std::filesystem::path base_;
};

}  // namespace varn::hygiene::test_support
