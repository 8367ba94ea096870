// `.varnignore`, read as a capture and `clean` read it: from a file (16 MiB at most, each byte
// that is not UTF-8 as U+FFFD), one glob per line, a trailing "/" meaning the subtree. The rules'
// lines, written back where they stood, read to the same rules; each rule matches as the plain
// reference glob says; a directory the walk prunes holds nothing the rules keep; the two
// control files are never ignored.

#include <string>
#include <string_view>

#include "fuzz/targets/text_support.hpp"
#include "varn-codec/attributes.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-work/tree/ignore.hpp"

using namespace varn;

namespace {

std::string ignore_written_back(const work::IgnoreRules& rules) {
  std::string text;
  std::size_t line = 1;
  for (const auto& rule : rules) {
    for (; line < rule.line; ++line) text += '\n';
    text += rule.text + '\n';
    ++line;
  }
  return text;
}

void ignore_check_path(const work::IgnoreRules& rules, std::string_view path) {
  const auto match = work::match_path_rules(rules, path);
  const std::string slash = codec::slash_path_cow(path);
  if (slash == ".varnignore" || slash == ".varnattributes") {
    VARN_FUZZ_EXPECT(match.kind == work::RuleMatch::Kind::kControlFile);
    return;
  }
  const work::IgnoreRule* first = nullptr;
  for (const auto& rule : rules) {
    if (rule.pattern.size() <= varn::fuzz::kReferenceGlobLimit &&
        slash.size() <= varn::fuzz::kReferenceGlobLimit) {
      VARN_FUZZ_EXPECT(rule.glob.matches(slash) == varn::fuzz::reference_glob(rule.pattern, slash));
    }
    if (first == nullptr && rule.glob.matches(slash)) first = &rule;
  }
  VARN_FUZZ_EXPECT(match.kind ==
                   (first ? work::RuleMatch::Kind::kMatched : work::RuleMatch::Kind::kUnmatched));
  VARN_FUZZ_EXPECT(match.rule == first);
  // What a pruned directory holds is never walked, so the rules must ignore it all.
  if (!slash.empty() && work::dir_pruned_by_rules(rules, slash)) {
    for (const char* below : {"/f", "/d/f.txt"}) {
      VARN_FUZZ_EXPECT(work::match_path_rules(rules, slash + below).kind !=
                       work::RuleMatch::Kind::kUnmatched);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = varn::fuzz::text_input(data, size);
  auto file = work::read_ignore_file(varn::fuzz::scratch_file(".varnignore", text));
  VARN_FUZZ_EXPECT(file.has_value());
  const work::IgnoreRules& rules = file->rules;
  for (const auto& rule : rules) {
    VARN_FUZZ_EXPECT(rule.pattern.find('\\') == std::string::npos);
    VARN_FUZZ_EXPECT(!rule.pattern.ends_with('/'));
    VARN_FUZZ_EXPECT(codec::is_valid_utf8(rule.text));
  }
  VARN_FUZZ_EXPECT(work::parse_ignore_rules(ignore_written_back(rules)) == rules);

  for (const auto& path : varn::fuzz::fixed_paths()) ignore_check_path(rules, path);
  for (const char* control : {".varnignore", ".varnattributes", ".varnattributes\\"}) {
    ignore_check_path(rules, control);
  }
  std::size_t asked = 0;
  for (const auto& rule : rules) {
    if (++asked > 16) break;
    for (const std::string& path :
         {varn::fuzz::without_stars(rule.pattern), varn::fuzz::stars_filled(rule.pattern)}) {
      if (path == ".varnignore" || path == ".varnattributes") continue;
      VARN_FUZZ_EXPECT(work::match_path_rules(rules, path).kind == work::RuleMatch::Kind::kMatched);
      ignore_check_path(rules, path);
    }
    if (rule.subtree) {
      const std::string dir = varn::fuzz::stars_filled(
          std::string_view(rule.pattern).substr(0, rule.pattern.size() - 3));
      if (!dir.empty()) VARN_FUZZ_EXPECT(work::dir_pruned_by_rules(rules, dir));
      ignore_check_path(rules, dir);
    }
  }
  return 0;
}
