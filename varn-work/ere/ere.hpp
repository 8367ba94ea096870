#pragma once
// The ere/ folder: the linear-time extended regular expressions grep and seek match with. It
// includes nothing of the services.
//
// The extended regular expressions of `grep -E` and `seek --text -E`: a byte-level subset of POSIX
// EREs. A pattern is parsed once into a program and run as an automaton over each line, so a
// search costs time linear in the line and memory bounded by the program, whatever the pattern or
// the content (which may be a peer's). Linear is not yet bounded: a program near the cap over a
// long line is still steps × bytes, so a search carries a budget of steps and stops past it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace varn::work {

// Larger programs are refused: unrolled repetition counts are what makes a program big.
inline constexpr std::size_t kEreProgramCap = 100'000;

// The steps one search may take over all the lines it asks about: each instruction of the program
// visited at a position of a line, and each live thread tried against a byte, is one step (a line
// the cache of automaton states already knows the way through costs none). A program of n
// instructions over b bytes takes up to about 2 × n × b of them; this many take about a second.
inline constexpr std::uint64_t kEreSearchStepCap = 500'000'000;

// What one search has spent of its steps. Shared by the lines of one search, on one thread.
struct EreBudget {
  std::uint64_t cap = kEreSearchStepCap;
  std::uint64_t spent = 0;
};

enum class EreAnswer : std::uint8_t {
  kNoMatch,
  kMatch,
  // The line would take the search past its budget: the search must stop and say so.
  kOverBudget,
};

// Why a pattern was refused, worded for the user (the caller wraps it in its "bad pattern" text).
struct EreError {
  std::string message;
  bool operator==(const EreError&) const = default;
};

struct EreProgram;

// A compiled pattern. Immutable once compiled; copies share the program.
class ErePattern {
 public:
  explicit ErePattern(std::shared_ptr<const EreProgram> program) : program_(std::move(program)) {}
  const EreProgram& program() const { return *program_; }

 private:
  std::shared_ptr<const EreProgram> program_;
};

// Parses and compiles `pattern` (its bytes, not empty: the empty pattern has a kind of its own in
// the caller). Fails with the parser's first error reading left to right, or with the program cap.
std::expected<ErePattern, EreError> ere_compile(std::string_view pattern);

// Whether some start s and end e of a match of `pattern` lie in `line` (bytes without the line
// feed). `ignore_case` folds ASCII letters only. With `whole_word`, s must not follow a word byte
// and e must not precede one (word bytes: ASCII letters, digits and '_'); a match failing that
// does not stop the search for another. No budget bounds it: searches of content go through
// ere_search_line.
bool ere_line_matches(const ErePattern& pattern, std::string_view line, bool ignore_case,
                      bool whole_word);

// The same question within a search's budget: the steps the line took are added to it, and a line
// that would pass the cap is answered kOverBudget, as is every line once the cap is passed.
EreAnswer ere_search_line(const ErePattern& pattern, std::string_view line, bool ignore_case,
                          bool whole_word, EreBudget& budget);

}  // namespace varn::work
