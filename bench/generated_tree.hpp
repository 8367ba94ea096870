#pragma once
// The generated tree the whole-command benchmarks race git on: files of 4 KiB of word-like text
// in nested directories, the same bytes for the same seed on every run.

#include <cstddef>
#include <ctime>
#include <iterator>
#include <random>
#include <string>

namespace varn::bench {

inline constexpr std::size_t kFileBytes = 4096;
// 2025-12-01: far behind any capture's cutoff, so every stat-cache entry can be trusted.
inline constexpr std::time_t kLongAgo = 1764547200;

inline std::string file_text(std::uint32_t seed) {
  static const char* const kWords[] = {"static", "return", "const",  "value",    "engine",
                                       "store",  "path",   "object", "manifest", "seal"};
  std::mt19937 rng(seed);
  std::string text;
  text.reserve(kFileBytes);
  while (text.size() < kFileBytes) {
    text += kWords[rng() % std::size(kWords)];
    text += (rng() % 9 == 0) ? '\n' : ' ';
  }
  text.resize(kFileBytes);
  return text;
}

// Ten top directories, each with subdirectories of 100 files.
inline std::string file_path(int i) {
  return "src/d" + std::to_string(i % 10) + "/s" + std::to_string(i / 1000) + "/f" +
         std::to_string(i) + ".txt";
}

}  // namespace varn::bench
