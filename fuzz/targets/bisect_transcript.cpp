// The bisect transcript `bisect replay` reads (text `bisect log` wrote, or a person edited): what
// parses is folded into a session as a replay folds it, written back as `bisect log` writes it,
// and must parse and fold to the same session; that written form is a fixed point. Every
// directive's line number lies within the text and increases.

#include <string>
#include <string_view>
#include <vector>

#include "fuzz/targets/text_support.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-work/bisect/transcript.hpp"
#include "varn-work/workspace/bisect_state.hpp"

using namespace varn;

namespace {

// The session a replay builds from the directives, before it adds where it started.
work::BisectState transcript_fold(const std::vector<work::BisectDirective>& directives) {
  work::BisectState state;
  state.terms = work::default_bisect_terms();
  for (const work::BisectDirective& directive : directives) {
    switch (directive.kind) {
      case work::BisectDirective::Kind::kStart:
        break;
      case work::BisectDirective::Kind::kTerms:
        state.terms = directive.terms;
        break;
      case work::BisectDirective::Kind::kMark:
        work::mark_bisect_verdict(state, directive.verdict, directive.id);
        break;
    }
  }
  return state;
}

std::size_t transcript_line_count(std::string_view text) {
  std::size_t lines = 0;
  for (const char c : text) lines += c == '\n' ? 1 : 0;
  return lines + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_input(data, size);
  // The verb refuses a file that is not UTF-8 before it parses.
  if (!codec::is_valid_utf8(text)) return 0;
  const auto first = work::parse_bisect_transcript(text);
  if (!first) {
    VARN_FUZZ_EXPECT(!first.error().empty());
    return 0;
  }
  VARN_FUZZ_EXPECT(!first->empty());
  std::uint64_t previous = 0;
  for (const work::BisectDirective& directive : *first) {
    VARN_FUZZ_EXPECT(directive.line > previous);
    previous = directive.line;
  }
  VARN_FUZZ_EXPECT(previous <= transcript_line_count(text));

  const work::BisectState state = transcript_fold(*first);
  const std::string written = work::write_bisect_transcript(state);
  const auto second = work::parse_bisect_transcript(written);
  VARN_FUZZ_EXPECT(second.has_value());
  VARN_FUZZ_EXPECT(transcript_fold(*second) == state);
  VARN_FUZZ_EXPECT(work::write_bisect_transcript(transcript_fold(*second)) == written);
  return 0;
}
