#pragma once
// A repository `varn seek` is asked about: internal texts, one restricted to its own identity,
// one under an embargo that lifts 300,000,000 seconds after the session's clock, and paths whose
// order tells component order from byte order ("a/b" before "a.b").

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {

// The JSON error object a refusal writes under --json, and its line feed.
inline std::string seek_json_refusal(std::string_view code, std::string_view message) {
  std::string text =
      "{\"contract\":14,\"error\":{\"code\":\"" + std::string(code) + "\",\"message\":\"";
  for (const char ch : message) {
    switch (ch) {
      case '"':
        text += "\\\"";
        break;
      case '\\':
        text += "\\\\";
        break;
      case '\n':
        text += "\\n";
        break;
      case '\t':
        text += "\\t";
        break;
      default:
        text += ch;
    }
  }
  return text + "\"}}\n";
}

// The pathspec refusal, for the patterns as the message quotes them ("'a', 'b'").
inline std::string seek_unmatched(std::string_view quoted) {
  return "pathspec " + std::string(quoted) +
         " matched no path — an empty answer here would read exactly like a clean one, so it is "
         "refused rather than printed";
}

struct SeekRepo {
  Session s;
  std::string one;  // the version "one" in 64 hex digits

  static constexpr std::string_view kSkipped =
      "(1 sealed path(s) skipped — not readable by alice)\n";

  SeekRepo() {
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file(".varnattributes", "notes.md restricted=alice\nlater.txt embargoed=2067323045\n");
    s.write_file("docs/guide.md", "intro\nneedle one\nplain\nneedle two\n");
    s.write_file("docs/naive.txt", "naïve text\n");
    s.write_file("a/b", "needle b\n");
    s.write_file("a.b", "Needle dot\n");
    s.write_file("notes.md", "needle restricted\n");
    s.write_file("later.txt", "needle later\n");
    EXPECT_EQ(s.run({"new", "-m", "one"}).status, 0);
    one = logged_versions(s).at("one").version;
  }

  // The directory the JSON shape names for this repository.
  std::string resolved() const { return std::filesystem::canonical(s.work()).string(); }
  // The cache home, which no question on a repository on disk may touch.
  std::filesystem::path cache_home() const { return s.work().parent_path() / "cache"; }
};

}  // namespace varn::test
