#pragma once
// The landing walk: one pass over a tree on disk that reads, once each, the text files the
// landing checks judge, and sorts them into the lists the checks read.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace varn::hygiene {

// The largest file the walk reads (64 MiB); a larger one is passed over like an unreadable one.
inline constexpr std::uint64_t kLandingFileCap = std::uint64_t{64} << 20;

// One text file the walk read: its path below the root ("/" between components) and its text.
struct WalkedFile {
  std::string path;
  std::string text;
};

struct LandingWalk {
  std::filesystem::path root;
  // Every text file read, sorted by path (bytes compared).
  std::vector<WalkedFile> files;
  // The markdown files agents follow as procedure and the markdown files whose links are
  // checked, as indices into `files` (ascending, so also sorted by path). A file is read once and
  // may sit in both lists.
  std::vector<std::size_t> runbooks;
  std::vector<std::size_t> documents;
};

// Walks the root once: its own regular files, then "crates", "docs", ".claude", ".github" and
// "site" below it. Real directories are entered and regular files read; a link is passed over
// like a file that cannot be read, so no loop and nothing outside the tree is reached. Never
// fails: a file that is not UTF-8 or cannot be read, and a directory that cannot be listed, are
// left out.
LandingWalk walk_landing_corpus(const std::filesystem::path& root);

// Which markdown lists a walked path belongs to.
struct WalkedFileClass {
  bool runbook = false;
  bool document = false;
};
WalkedFileClass classify_walked_file(std::string_view path);

// Whether the walk reads a file of this name (its extension, compared exactly).
bool landing_extension_accepted(std::string_view file_name);

}  // namespace varn::hygiene
