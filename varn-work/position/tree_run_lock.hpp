#pragma once
// One tree-moving run at a time in a working tree. The working tree's `.varn` directory carries
// the lock: nothing is added to the store, and a run that dies releases it with its descriptor.

#include <expected>
#include <filesystem>
#include <string>

#include "varn-work/base/cli_error.hpp"

namespace varn::work {

class TreeRunLock {
 public:
  // Takes the lock of the working tree around the current directory, refusing at once with
  // `busy` (never waiting) when another run holds it. Holds nothing where no repository is found;
  // opening the repository then says what is wrong.
  static std::expected<TreeRunLock, CliError> take_here(std::string busy);
  // The same for a working tree's `.varn` directory.
  static std::expected<TreeRunLock, CliError> take(const std::filesystem::path& varn_dir,
                                                   std::string busy);
  // Waits until the run holding the lock has finished, then takes it.
  static std::expected<TreeRunLock, CliError> wait_here();

  TreeRunLock(TreeRunLock&& other) noexcept;
  TreeRunLock& operator=(TreeRunLock&&) = delete;
  TreeRunLock(const TreeRunLock&) = delete;
  TreeRunLock& operator=(const TreeRunLock&) = delete;
  ~TreeRunLock();

 private:
  explicit TreeRunLock(int fd) : fd_(fd) {}
  static std::expected<TreeRunLock, CliError> lock(const std::filesystem::path& varn_dir,
                                                   const std::string* busy);
  int fd_ = -1;
};

}  // namespace varn::work
