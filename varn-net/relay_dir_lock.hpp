#pragma once
// One relay per directory. Two relays over one directory would each write their own head list
// over the other's, and a collection beside a running relay could pack or prune objects that
// relay indexed as loose. So a running relay holds an exclusive lock on the directory's
// `serve.lock` for its whole life, and every writer that must not run beside one (a collection,
// a maintenance verb's apply) takes the same lock. The kernel releases it when its holder dies,
// so a killed relay leaves nothing stale behind.

#include <filesystem>
#include <optional>
#include <string_view>

#include "varn-net/net_error.hpp"

namespace varn::net {

inline constexpr std::string_view kServeLockName = "serve.lock";

class RelayDirLock {
 public:
  RelayDirLock(RelayDirLock&& other) noexcept;
  RelayDirLock& operator=(RelayDirLock&& other) noexcept;
  RelayDirLock(const RelayDirLock&) = delete;
  RelayDirLock& operator=(const RelayDirLock&) = delete;
  ~RelayDirLock();

  // The lock, created in the existing directory when missing; none while another holder has it
  // (another process, or another open of it in this one). Io when the file cannot be opened.
  static NetResult<std::optional<RelayDirLock>> try_take(const std::filesystem::path& dir);

 private:
  explicit RelayDirLock(int fd) : fd_(fd) {}
  void release() noexcept;

  int fd_ = -1;
};

}  // namespace varn::net
