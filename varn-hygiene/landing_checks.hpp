#pragma once
// varn-hygiene: the landing checks, the built-in text checks a `check` step of `.varnpipeline`
// names. One walk of a tree on disk (landing_walk.hpp) reads every text file once; each check
// then only reads the walk and answers nothing (the tree passes) or one finding text. The folder
// uses the standard library and the platform's file calls, and nothing of the repository.

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn-hygiene/landing_walk.hpp"

namespace varn::hygiene {

// The findings each check reports, for callers and tests that want them as values.
struct CountFinding {  // a file and how many CRLF pairs it holds
  std::string path;
  std::size_t count = 0;
};
struct LineFinding {  // a file, a line (from 1) and the excerpt or link target found there
  std::string path;
  std::size_t line = 0;
  std::string text;
};

std::vector<CountFinding> crlf_findings(const LandingWalk& walk);
std::vector<std::string> nul_findings(const LandingWalk& walk);
std::vector<LineFinding> runbook_findings(const LandingWalk& walk);
std::vector<LineFinding> doc_link_findings(const LandingWalk& walk);

// The relative links of one markdown text, in order: (line from 1, target). Fenced lines, anchors,
// web and mail addresses and rooted paths are not links here.
struct MarkdownLink {
  std::size_t line = 0;
  std::string target;
};
std::vector<MarkdownLink> markdown_links(std::string_view text);

// The checks: nothing when the walk passes, else the finding text.
std::optional<std::string> check_line_endings(const LandingWalk& walk);
std::optional<std::string> check_runbook_portability(const LandingWalk& walk);
std::optional<std::string> check_doc_links(const LandingWalk& walk);

using CheckFunction = std::optional<std::string> (*)(const LandingWalk&);

struct CorpusCheck {
  std::string_view name;
  CheckFunction check;
};

inline constexpr std::array<CorpusCheck, 3> CORPUS_CHECKS{{
    {"line-ending", &check_line_endings},
    {"runbook-portability", &check_runbook_portability},
    {"doc-link", &check_doc_links},
}};

// The check with exactly this name, or null.
const CorpusCheck* find_corpus_check(std::string_view name);

// "`line-ending`, `runbook-portability`, `doc-link`".
std::string corpus_check_names();

// What one named check made of a tree.
struct CheckRun {
  enum class Result : unsigned char { kPassed, kFailed, kUnknown };
  Result result = Result::kPassed;
  // Failed: the finding text. Unknown: "no varn-native check is named `{}`; the set is {}".
  // Passed: empty.
  std::string text;
};

// Runs the named check over `root`. `walk` is the run's shared walk: when empty it is filled by
// walking `root`, and when already filled it is read as it is, so any number of check steps of
// one run walk the tree once. An unknown name answers kUnknown without walking.
CheckRun run_corpus_check(std::string_view name, const std::filesystem::path& root,
                          std::optional<LandingWalk>& walk);

}  // namespace varn::hygiene
