#pragma once
// The extended regular expressions of `grep -E` and `seek --text -E`: a byte-level subset of POSIX
// EREs. A pattern is parsed once into a program and run as an automaton over each line, so a
// search costs time linear in the line and memory bounded by the program, whatever the pattern or
// the content (which may be a peer's).

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace varn::cli {

// Larger programs are refused: unrolled repetition counts are what makes a program big.
inline constexpr std::size_t kEreProgramCap = 100'000;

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
// does not stop the search for another.
bool ere_line_matches(const ErePattern& pattern, std::string_view line, bool ignore_case,
                      bool whole_word);

}  // namespace varn::cli
