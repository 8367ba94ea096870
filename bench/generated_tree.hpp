#pragma once
// The generated tree the whole-command benchmarks race git on: files of 4 KiB of word-like text
// in nested directories, the same bytes for the same seed on every run.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <fstream>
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

// A file's whole content (empty when it cannot be read).
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Gives a file the old time, so a stat cache that recorded it vouches for it.
inline void make_old(const std::filesystem::path& file) {
  const struct timespec times[2] = {{kLongAgo, 0}, {kLongAgo, 0}};
  ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

// Generated file `index` below `root`, holding `text` and the old time.
inline void write_old_file(const std::filesystem::path& root, int index, const std::string& text) {
  const std::filesystem::path file = root / file_path(index);
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  make_old(file);
}

}  // namespace varn::bench
