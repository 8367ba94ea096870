#pragma once
// The bisect transcript: the plain text `varn bisect log` prints and `varn bisect replay` reads,
// one directive per line, every change named by its full 64 hex digits so that it means the same
// on the machine that reads it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-work/workspace/bisect_state.hpp"

namespace varn::work {

// The meaning of one transcript line.
struct BisectDirective {
  enum class Kind : std::uint8_t {
    kStart,  // `varn bisect start`
    kTerms,  // the session renames its verdicts from here on: `terms`
    kMark,   // a mark of `id` with `verdict`
  };
  Kind kind = Kind::kStart;
  BisectTerms terms;                 // kTerms only
  Verdict verdict = Verdict::kGood;  // kMark only
  codec::Oid id{};                   // kMark only
  // 1-based, counting every line of the file, blank and comment lines included.
  std::uint64_t line = 0;
  bool operator==(const BisectDirective&) const = default;
};

// The transcript of the session: the header comment, `start`, the terms when renamed, the bad
// mark, the good marks and the skips in list order. Where the tree stands is not written: a
// replay computes its own midpoint from the working version of the machine that reads it.
std::string write_bisect_transcript(const BisectState& state);

// The directives in file order, or the first error's text ("line {}: {}\n  {}", or the refusal of
// a file without any directive). Checks form only: it reads no repository.
std::expected<std::vector<BisectDirective>, std::string> parse_bisect_transcript(
    std::string_view text);

}  // namespace varn::work
