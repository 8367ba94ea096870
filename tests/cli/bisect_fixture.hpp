#pragma once
// Five finalized changes c1 .. c5 in a line, each writing its own number into the file `v`, so
// a test can tell from `v` which change the working tree shows.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {

struct BisectLine {
  Session s;
  std::map<int, std::string> hex;  // c<n>'s version id, 64 hex digits

  // With `adds_at`, that change also adds the file `added` ("tracked\n"), which later ones keep.
  explicit BisectLine(int adds_at = 0, const std::string& added = "f") {
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    for (int n = 1; n <= 5; ++n) {
      s.write_file("v", std::to_string(n) + "\n");
      if (n == adds_at) s.write_file(added, "tracked\n");
      const Result made = s.run({"new", "-m", "c" + std::to_string(n)});
      EXPECT_EQ(made.status, 0) << made.err;
    }
    for (const auto& [subject, logged] : logged_versions(s)) {
      hex[std::stoi(subject.substr(1))] = logged.version;
    }
    EXPECT_EQ(hex.size(), 5U);
  }

  std::string hex8(int n) const { return hex.at(n).substr(0, 8); }
  std::string v() const { return s.read_file("v"); }
  std::filesystem::path session_file() const { return s.work() / ".varn" / "bisect"; }
  bool in_session() const { return std::filesystem::exists(session_file()); }
  std::uintmax_t session_bytes() const { return std::filesystem::file_size(session_file()); }
  // Every store file with its bytes but the stat cache, which a mere comparison of the tree may
  // refresh: what a refused step must leave as it was.
  std::map<std::string, std::string> store_state() const {
    std::map<std::string, std::string> files = store_file_bytes(s.work());
    files.erase(".varn/stat-cache");
    return files;
  }
  // A path beside the working tree, outside it.
  std::filesystem::path outside(const std::string& name) const {
    return s.work().parent_path() / name;
  }
  // Lines of `varn op log` that are bisect operations, oldest first, as their descriptions.
  std::vector<std::string> bisect_ops() const {
    std::vector<std::string> out;
    const std::string marker = " bisect      ";
    for (const std::string& line : text_lines(s.run({"op", "log"}).out)) {
      const std::size_t at = line.find(marker);
      if (at == std::string::npos) continue;
      std::string description = line.substr(at + marker.size());
      description = description.substr(0, description.find("  heads {"));
      out.insert(out.begin(), description);
    }
    return out;
  }

  // `start`, `bad HEAD` (c5) and `good HEAD~4` (c1): c3 is checked out.
  void start_and_mark() const {
    for (const auto& words : {std::vector<std::string>{"bisect", "start"},
                              std::vector<std::string>{"bisect", "bad", "HEAD"},
                              std::vector<std::string>{"bisect", "good", "HEAD~4"}}) {
      const Result r = s.run(words);
      EXPECT_EQ(r.status, 0) << r.err;
    }
  }
};

}  // namespace varn::test
