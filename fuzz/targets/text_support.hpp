#pragma once
// What the targets of text decoders share: the input as text, a scratch directory for decoders
// that only read a path, and a plain glob matcher to hold the compiled one against.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz.hpp"
#include "fuzz/scratch.hpp"

namespace varn::fuzz {

inline std::string_view text_input(const std::uint8_t* data, std::size_t size) {
  return size == 0 ? std::string_view{}
                   : std::string_view(reinterpret_cast<const char*>(data), size);
}

// The process's scratch directory (scratch.hpp).
inline const std::filesystem::path& scratch_dir() {
  return scratch_root();
}

// The bytes as the file `name` in the scratch directory, replacing what an earlier input left.
inline std::filesystem::path scratch_file(std::string_view name, std::string_view bytes) {
  const std::filesystem::path path = scratch_dir() / std::string(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "varn-fuzz: cannot write %s\n", path.c_str());
    std::abort();
  }
  return path;
}

// The text split at each of the separator's bytes.
inline std::vector<std::string_view> split_at(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(
        text.substr(start, end == std::string_view::npos ? text.size() - start : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// A key and a value, when the input asks for one: a NUL, the key, a NUL, the value. The targets
// of key-value stores feed such pairs to their writers, which the file readers alone never reach.
struct KeyValueInput {
  std::string_view key;
  std::string_view value;
  bool complete = false;  // false when the second NUL is missing
};
inline std::optional<KeyValueInput> key_value_input(std::string_view text) {
  if (text.empty() || text.front() != '\0') return std::nullopt;
  const std::string_view rest = text.substr(1);
  const std::size_t split = rest.find('\0');
  if (split == std::string_view::npos) return KeyValueInput{};
  return KeyValueInput{rest.substr(0, split), rest.substr(split + 1), true};
}

// The glob dialect as plainly as it can be written, by dynamic programming over (pattern
// position, path position): "**" (pairing from the left) is any run, "*" any run without "/",
// every other byte itself. Quadratic, so only for the short patterns and paths a target asks.
inline bool reference_glob(std::string_view pattern, std::string_view path) {
  const std::size_t p = pattern.size();
  const std::size_t n = path.size();
  // at[i][j]: pattern[i..] matches path[j..]; only rows i and i + 1, i + 2 are needed, but the
  // sizes asked are small.
  std::vector<std::vector<char>> at(p + 2, std::vector<char>(n + 1, 0));
  at[p][n] = 1;
  for (std::size_t i = p; i-- > 0;) {
    // Whether pattern[i] starts a "**": the stars before it pair from the left.
    std::size_t run_start = i;
    while (run_start > 0 && pattern[run_start - 1] == '*') --run_start;
    const bool star = pattern[i] == '*';
    const bool pair_start = star && (i - run_start) % 2 == 0 && i + 1 < p && pattern[i + 1] == '*';
    for (std::size_t j = n + 1; j-- > 0;) {
      bool ok = false;
      if (pair_start) {
        ok = at[i + 2][j] || (j < n && at[i][j + 1]);
      } else if (star) {
        ok = at[i + 1][j] || (j < n && path[j] != '/' && at[i][j + 1]);
      } else {
        ok = j < n && path[j] == pattern[i] && at[i + 1][j + 1];
      }
      at[i][j] = ok ? 1 : 0;
    }
  }
  return at[0][0] != 0;
}

// The pattern with every star taken out: a path every glob matches, since each wildcard may
// match nothing.
inline std::string without_stars(std::string_view pattern) {
  std::string out;
  for (const char c : pattern)
    if (c != '*') out.push_back(c);
  return out;
}

// The pattern with each "**" run standing for "x/y" and each lone "*" for "x": another path the
// glob must match.
inline std::string stars_filled(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '*') {
      out.push_back(pattern[i]);
    } else if (i + 1 < pattern.size() && pattern[i + 1] == '*') {
      out += "x/y";
      ++i;
    } else {
      out.push_back('x');
    }
  }
  return out;
}

// Paths every pattern target asks about, beside those it derives from its input.
inline const std::vector<std::string>& fixed_paths() {
  static const std::vector<std::string> paths = {"",
                                                 "a",
                                                 "a/b",
                                                 "src/main.cpp",
                                                 "docs/guide/intro.md",
                                                 "build/",
                                                 ".env",
                                                 "x/y/z.txt",
                                                 "secret/key.pem",
                                                 "a\\b",
                                                 "ünï/cödé.txt",
                                                 "a//b"};
  return paths;
}

// Only patterns and paths this short go through the quadratic reference.
inline constexpr std::size_t kReferenceGlobLimit = 256;

}  // namespace varn::fuzz
