#pragma once
// The settings/ folder: where a repository is and how it is configured: repository discovery,
// the configuration scopes and their lock, remotes, the machine id, the file size cap, the
// ledger and the peer registry's update. It includes base/ and text/.
//
// The lock of a settings file that lives outside any store (the global configuration) or beside
// the store's own files without the store lock's protocol (the remote registry): a `<file>.lock`
// beside it, held with an advisory lock from the read of the file to the rename of its
// replacement, so two writers never write back a copy that lacks the other's change. The kernel
// drops the lock when its holder exits, so a killed writer leaves nothing to clear; the empty
// lock file itself stays.

#include <expected>
#include <filesystem>
#include <string>

namespace varn::work {

class SettingsLock {
 public:
  SettingsLock() = default;
  SettingsLock(SettingsLock&& other) noexcept;
  SettingsLock& operator=(SettingsLock&& other) noexcept;
  SettingsLock(const SettingsLock&) = delete;
  SettingsLock& operator=(const SettingsLock&) = delete;
  ~SettingsLock();

  const std::filesystem::path& path() const { return path_; }

 private:
  friend std::expected<SettingsLock, std::string> lock_settings_file(
      const std::filesystem::path& file);
  std::filesystem::path path_;
  int fd_ = -1;
};

// The lock file's path for a settings file: the same name with ".lock" appended.
std::filesystem::path settings_lock_path(const std::filesystem::path& file);

// Blocks until this process holds the lock beside `file`; the folder must exist. After two
// seconds of waiting it says once on standard error what it waits for. A lock path that holds
// something other than a regular file (a directory, a link, a FIFO) is refused with a text that
// names it and says to remove it; any other failure is "lock {path}: {error}".
std::expected<SettingsLock, std::string> lock_settings_file(const std::filesystem::path& file);

}  // namespace varn::work
