#pragma once
// varn-hygiene: the landing checks, the built-in text checks a `check` step of `.varnpipeline`
// names. One walk of a tree on disk (walk_landing_corpus) reads every text file once; each check
// then only reads the walk and answers nothing (the tree passes) or one finding text. The folder
// uses the standard library and the platform's file calls, and nothing of the repository.

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varn::hygiene {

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

// Walks the root once. Real directories are entered and regular files read; a link is passed
// over like a file that cannot be read. Never fails: what cannot be read is left out.
LandingWalk walk_landing_corpus(const std::filesystem::path& root);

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
