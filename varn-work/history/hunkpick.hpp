#pragma once
// Asking about each hunk of a difference instead of whole paths (`split -p`, `restore -p`): the
// offers a difference becomes (one per hunk where a path can be rebuilt from its hunks, one for
// the whole path where it cannot), the one-key prompt on standard input and output, and each
// path's content rebuilt from the answers. What the rebuilt content then becomes is the caller's.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/path_order.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/text/delta.hpp"
#include "varn-work/text/hunks.hpp"

namespace varn::work {

// Why a path is offered whole rather than hunk by hunk.
enum class WholePathReason : std::uint8_t {
  kUnreadable,
  kWholeFile,  // a whole-file add or delete
  kBinary,
  kTooLarge,
  kNoLineChange,
  kNoLineRoundTrip,
};

// The text shown after "whole path — ".
std::string_view whole_path_reason_text(WholePathReason reason);

// One question: a hunk of a path, or the path as a whole. The entry is borrowed from the list the
// offers were made from, which must outlive them.
struct HunkOffer {
  const DeltaRow* entry = nullptr;
  std::string path;
  std::optional<WholePathReason> whole_path;  // set for a whole-path offer
  // A hunk offer only: the hunk, its number within its path (from 1) and the path's hunk count,
  // and whether each side's bytes end with a line feed. The lines are the entry's.
  Hunk hunk;
  std::size_t number = 0;
  std::size_t count = 0;
  bool old_ends_with_lf = false;
  bool new_ends_with_lf = false;

  bool is_whole_path() const { return whole_path.has_value(); }
};

enum class HunkAnswer : std::uint8_t { kYes, kNo, kAllInPath, kNoneInPath, kQuit };

// The chosen offer positions (0-based over the whole offer list), or a quit.
struct HunkChoice {
  bool quit = false;
  std::set<std::size_t> chosen;
};

// One per path with offers, in path order, against the entry's old side: unchanged (nothing
// chosen, the old content stands), take new (everything chosen), or the rebuilt text.
struct PathDecision {
  enum class Kind : std::uint8_t { kUnchanged, kTakeNew, kRebuilt };
  std::string path;
  const DeltaRow* entry = nullptr;
  Kind kind = Kind::kUnchanged;
  std::string text;  // kRebuilt only
};

// The question for the prompt, or the refusal when standard input or output is no terminal.
std::expected<std::string, CliError> require_interactive_terminal(std::string_view invocation,
                                                                  std::string_view question,
                                                                  std::string_view alternative);
// The same over known answers to the two terminal tests.
std::expected<std::string, CliError> require_interactive_terminal(std::string_view invocation,
                                                                  std::string_view question,
                                                                  std::string_view alternative,
                                                                  bool stdin_terminal,
                                                                  bool stdout_terminal);

// Whether splitting the bytes into lines and joining them with line feeds gives them back.
bool survives_line_split(std::span<const std::uint8_t> bytes);

std::vector<HunkOffer> hunk_offers(std::span<const DeltaRow> entries);
// Only the entries whose path is in the set; an empty set gives no offer.
std::vector<HunkOffer> hunk_offers_for_paths(std::span<const DeltaRow> entries,
                                             const std::set<std::string, codec::PathLess>& paths);

// Asked with the offer, its position (from 1) and the total number of offers.
using HunkQuestion = std::function<HunkAnswer(const HunkOffer&, std::size_t, std::size_t)>;
HunkChoice pick_offers(std::span<const HunkOffer> offers, const HunkQuestion& ask);

// The offer's text as the prompt shows it: the path's row, then the hunk or the reason.
std::string hunk_offer_text(const HunkOffer& offer);

// One question on standard output, the answer read from standard input; end of input or a read
// error answers quit.
HunkAnswer read_hunk_key(std::string_view question, const HunkOffer& offer, std::size_t position,
                         std::size_t total);
// The same over given streams.
HunkAnswer read_hunk_key(std::string_view question, const HunkOffer& offer, std::size_t position,
                         std::size_t total, std::istream& in, std::ostream& out);

std::vector<PathDecision> rebuild_from_choices(std::span<const HunkOffer> offers,
                                               const HunkChoice& choice);

// The offers not chosen. Discarding the chosen hunks from the new side is rebuilding from this
// complement: the unchosen hunks stay applied, the chosen ones go back to the old lines. A quit
// stays a quit.
HunkChoice complement_choice(std::span<const HunkOffer> offers, const HunkChoice& choice);

// "{invocation} abandoned — you quit the picker, ..." for a caller whose picker run was quit.
std::string picker_quit_text(std::string_view invocation);

}  // namespace varn::work
