#include "varn-hygiene/landing_checks.hpp"

namespace varn::hygiene {

// Bodies follow; until then the walk finds nothing and every check passes.
LandingWalk walk_landing_corpus(const std::filesystem::path& root) {
  return LandingWalk{.root = root};
}
std::vector<CountFinding> crlf_findings(const LandingWalk&) {
  return {};
}
std::vector<std::string> nul_findings(const LandingWalk&) {
  return {};
}
std::vector<LineFinding> runbook_findings(const LandingWalk&) {
  return {};
}
std::vector<LineFinding> doc_link_findings(const LandingWalk&) {
  return {};
}
std::optional<std::string> check_line_endings(const LandingWalk&) {
  return std::nullopt;
}
std::optional<std::string> check_runbook_portability(const LandingWalk&) {
  return std::nullopt;
}
std::optional<std::string> check_doc_links(const LandingWalk&) {
  return std::nullopt;
}

const CorpusCheck* find_corpus_check(std::string_view name) {
  for (const CorpusCheck& check : CORPUS_CHECKS) {
    if (check.name == name) return &check;
  }
  return nullptr;
}

std::string corpus_check_names() {
  return "`line-ending`, `runbook-portability`, `doc-link`";
}

CheckRun run_corpus_check(std::string_view name, const std::filesystem::path& root,
                          std::optional<LandingWalk>& walk) {
  const CorpusCheck* check = find_corpus_check(name);
  if (check == nullptr) {
    return {CheckRun::Result::kUnknown, "no varn-native check is named `" + std::string(name) +
                                            "`; the set is " + corpus_check_names()};
  }
  if (!walk) walk = walk_landing_corpus(root);
  auto finding = check->check(*walk);
  if (!finding) return {};
  return {CheckRun::Result::kFailed, std::move(*finding)};
}

}  // namespace varn::hygiene
