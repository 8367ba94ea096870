#pragma once
// The history log_bench records and relay_bench pushes: change n rewrites one file of the
// generated tree with new text, under a message of its own, the same on every run.

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "bench/generated_tree.hpp"

namespace varn::bench {

inline constexpr int kLogHistoryFiles = 1000;

inline std::string change_message(int n) {
  return fmt::format("Change {}: adjust module {}", n, n % 37);
}

// The file change n rewrites (every file, for the first change).
inline int touched_file(int n) {
  return (n * 7919) % kLogHistoryFiles;
}

inline std::string touched_text(int n) {
  return file_text(static_cast<std::uint32_t>(kLogHistoryFiles + n));
}

}  // namespace varn::bench
