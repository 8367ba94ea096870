// `.varnattributes`, the tracked file that gives each path its visibility, read from a working
// tree's root as a capture and a sealing verb read it. The rules, written back one per line
// where they stood, read to the same rules; each rule's visibility goes through the record codec
// unchanged; every pattern matches as the plain reference glob says, on fixed paths and on
// paths made from the pattern itself, and the first rule that matches decides the path.

#include <algorithm>
#include <string>
#include <string_view>

#include "fuzz/targets/text_support.hpp"
#include "varn-codec/attributes.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-codec/wire.hpp"
#include "varn-work/position/path_policy.hpp"
#include "varn-work/tree/capture.hpp"

using namespace varn;

namespace {

// The rules as lines at their own line numbers, blank lines between.
std::string attributes_written_back(const codec::AttributeRules& rules) {
  std::string text;
  std::size_t line = 1;
  for (const auto& rule : rules.rules) {
    for (; line < rule.line; ++line) text += '\n';
    text += rule.pattern + ' ' + rule.spec + '\n';
    ++line;
  }
  return text;
}

void attributes_check_paths(const codec::AttributeRules& rules, std::string_view path) {
  const auto first = codec::first_matching_rule(rules, path);
  const auto all = codec::matching_rules(rules, path);
  VARN_FUZZ_EXPECT(first.has_value() == !all.empty());
  if (first) {
    VARN_FUZZ_EXPECT(first->rule == all.front());
    VARN_FUZZ_EXPECT(codec::visibility_for_path(rules, path) == first->rule->visibility);
    VARN_FUZZ_EXPECT(codec::path_is_published(rules, path) == first->rule->published);
  } else {
    VARN_FUZZ_EXPECT(codec::visibility_for_path(rules, path).is_internal());
    VARN_FUZZ_EXPECT(codec::path_at_default_tier(rules, path));
  }
  for (const auto& rule : rules.rules) {
    if (rule.pattern.size() > varn::fuzz::kReferenceGlobLimit ||
        path.size() > varn::fuzz::kReferenceGlobLimit) {
      continue;
    }
    const std::string slash = codec::slash_path_cow(path);
    VARN_FUZZ_EXPECT(codec::glob_match_path(rule, path) ==
                     varn::fuzz::reference_glob(rule.pattern, slash));
    VARN_FUZZ_EXPECT(codec::Glob(rule.pattern).matches(slash) ==
                     codec::glob_match(rule.pattern, slash));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = varn::fuzz::text_input(data, size);
  varn::fuzz::scratch_file(".varnattributes", text);
  const auto strict = work::attribute_rules_strictly(varn::fuzz::scratch_dir());
  const auto lenient = work::attribute_rules_on_disk(varn::fuzz::scratch_dir());
  VARN_FUZZ_EXPECT(lenient.has_value());
  if (!strict) {
    // Only text that is not UTF-8 is refused here; the lenient reader names a line that is not,
    // so the capture refuses it too.
    VARN_FUZZ_EXPECT(!codec::is_valid_utf8(text));
    VARN_FUZZ_EXPECT(std::ranges::any_of(lenient->problems, [](const auto& problem) {
      return problem.kind == codec::AttributeProblem::Kind::kNotUtf8;
    }));
    return 0;
  }
  const codec::AttributeRules& rules = *strict;
  VARN_FUZZ_EXPECT(lenient->rules == rules.rules && lenient->problems == rules.problems);

  const auto again = codec::parse_attributes(attributes_written_back(rules));
  VARN_FUZZ_EXPECT(again.rules == rules.rules);
  // Only a rule's pattern can still be at fault once written back.
  for (const auto& problem : again.problems) {
    VARN_FUZZ_EXPECT(problem.kind == codec::AttributeProblem::Kind::kTrailingSeparator ||
                     problem.kind == codec::AttributeProblem::Kind::kUnmatchablePattern);
  }
  for (const auto& problem : rules.problems) {
    VARN_FUZZ_EXPECT(!codec::attribute_problem_line(problem).empty());
  }

  for (const auto& rule : rules.rules) {
    codec::ByteWriter out;
    codec::write_visibility(out, rule.visibility);
    auto bytes = std::move(out).finish();
    VARN_FUZZ_EXPECT(bytes.has_value());
    codec::ByteCursor in(*bytes);
    auto read = codec::read_visibility(in);
    VARN_FUZZ_EXPECT(read.has_value() && in.at_end() && *read == rule.visibility);
  }

  // Paths asked of every rule are bounded: each costs a pass over the rules.
  std::size_t asked = 0;
  for (const auto& path : varn::fuzz::fixed_paths()) attributes_check_paths(rules, path);
  for (std::size_t i = 0; i < rules.rules.size() && asked < 16; ++i, ++asked) {
    const auto& rule = rules.rules[i];
    for (const std::string& path :
         {varn::fuzz::without_stars(rule.pattern), varn::fuzz::stars_filled(rule.pattern)}) {
      VARN_FUZZ_EXPECT(codec::glob_match(rule.pattern, path));
      const auto first = codec::first_matching_rule(rules, path);
      VARN_FUZZ_EXPECT(first && first->index <= i);
      attributes_check_paths(rules, path);
    }
  }
  return 0;
}
