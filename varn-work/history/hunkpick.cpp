/*
 * Turns the rows of a difference into a list of offers, asks about them one at a time, and turns
 * the answers into one decision per path. Rows become offers in hunk_offers or
 * hunk_offers_for_paths, pick_offers puts them to a question function such as one built on
 * read_hunk_key, and rebuild_from_choices groups the answers by path. complement_choice can sit
 * between the last two to invert the selection. A choice holds nothing but indexes into the offer
 * list, so the same list in the same order has to go to each step. Offers point at their rows, so
 * the rows must stay alive and in place until the decisions are used.
 */
#include "varn-work/history/hunkpick.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <istream>
#include <map>
#include <ostream>
#include <utility>

#include "varn-codec/utf8.hpp"
#include "varn-identity/terminal.hpp"
#include "varn-work/render/path_rows.hpp"

namespace varn::work {

namespace {

// One row serves both the help text and the key lookup in read_hunk_key, so a key added to the
// table is listed and accepted together. The prompt's "[y,n,a,d,q,?]" is spelled out separately
// and has to be kept in step by hand.
struct HunkpickKeyHelp {
  char key;
  HunkAnswer answer;
  std::string_view help;
};

// In the order the help lists them.
constexpr std::array<HunkpickKeyHelp, 5> kHunkpickKeys{{
    {'y', HunkAnswer::kYes, "yes, this one"},
    {'n', HunkAnswer::kNo, "no, not this one"},
    {'a', HunkAnswer::kAllInPath, "yes to this one and all the rest in this path"},
    {'d', HunkAnswer::kNoneInPath, "no to this one and all the rest in this path"},
    {'q', HunkAnswer::kQuit, "quit — nothing is selected and nothing is written"},
}};

// The `?` line is appended by hand because that key has no HunkAnswer: it prints help and asks
// again, so it cannot be a table row.
std::string hunkpick_help_text() {
  std::string out;
  for (const HunkpickKeyHelp& k : kHunkpickKeys) out += fmt::format("{} - {}\n", k.key, k.help);
  out += "? - print this help\n";
  return out;
}

// An absent, unreadable or empty side counts as having no final line feed. The empty test must
// come before back(), which is undefined on an empty container.
bool hunkpick_ends_with_lf(const DeltaSide& side) {
  return side.kind == DeltaSide::Kind::kReadable && !side.bytes.empty() &&
         side.bytes.back() == '\n';
}

// The span views the side's own bytes, so it is valid only while the side is. A side that is not
// readable gives an empty span, which survives_line_split accepts.
std::span<const std::uint8_t> hunkpick_side_bytes(const DeltaSide& side) {
  if (side.kind != DeltaSide::Kind::kReadable) return {};
  return side.bytes;
}

// The hunk, number and count keep their defaults here; code that reads an offer has to look at
// whole_path first.
HunkOffer hunkpick_whole(const DeltaRow& entry, WholePathReason reason) {
  HunkOffer offer;
  offer.entry = &entry;
  offer.path = entry.change.path;
  offer.whole_path = reason;
  return offer;
}

// The offers of one entry, by the rung its comparison stopped on.
void hunkpick_entry_offers(const DeltaRow& entry, std::vector<HunkOffer>& out) {
  // Stays empty on one route only, the hunk loop that returns early. Each other branch sets it,
  // which is what makes the dereference at the end valid; a new branch must do one or the other.
  std::optional<WholePathReason> whole;
  if (std::holds_alternative<UnreadableRung>(entry.rung)) {
    whole = WholePathReason::kUnreadable;
  } else if (std::holds_alternative<IdenticalRung>(entry.rung)) {
    whole = WholePathReason::kNoLineChange;
  } else if (std::holds_alternative<EmptyRung>(entry.rung)) {
    whole = WholePathReason::kWholeFile;
  } else if (std::holds_alternative<BinaryRung>(entry.rung)) {
    whole = WholePathReason::kBinary;
  } else if (std::holds_alternative<TooLargeRung>(entry.rung)) {
    whole = WholePathReason::kTooLarge;
  } else {
    // std::get throws if the rung holds anything but LinesRung, so a further rung type needs its
    // own branch above.
    const std::vector<Hunk>& hunks = std::get<LinesRung>(entry.rung).hunks;
    // Deletes are settled first, so a path with no new side is never split into hunks, however
    // many lines it had.
    if (entry.new_side.kind == DeltaSide::Kind::kAbsent) {
      whole = hunks.empty() ? WholePathReason::kNoLineChange : WholePathReason::kWholeFile;
    } else if (hunks.empty()) {
      // Tested before the absent old side, so an added path with no hunks is reported as having no
      // line change rather than as a whole-file add.
      whole = WholePathReason::kNoLineChange;
    } else if (entry.old_side.kind == DeltaSide::Kind::kAbsent) {
      whole = WholePathReason::kWholeFile;
    } else if (!survives_line_split(hunkpick_side_bytes(entry.old_side)) ||
               !survives_line_split(hunkpick_side_bytes(entry.new_side))) {
      // Both sides have to pass, because a rebuilt text mixes lines from the old and the new side.
      // One side with CRLF endings is enough to make the path a single question.
      whole = WholePathReason::kNoLineRoundTrip;
    } else {
      // The hunks of a row are pushed one after another, in order. The "rest of this path" answers
      // in pick_offers and the cursor in hunkpick_rebuild both depend on that.
      for (std::size_t i = 0; i < hunks.size(); ++i) {
        HunkOffer offer;
        offer.entry = &entry;
        offer.path = entry.change.path;
        offer.hunk = hunks[i];
        offer.number = i + 1;
        offer.count = hunks.size();
        offer.old_ends_with_lf = hunkpick_ends_with_lf(entry.old_side);
        offer.new_ends_with_lf = hunkpick_ends_with_lf(entry.new_side);
        out.push_back(std::move(offer));
      }
      return;
    }
  }
  out.push_back(hunkpick_whole(entry, *whole));
}

// The blanks include a carriage return, so an answer typed as "y\r\n" still reads as "y" once
// getline has removed the line feed. The result is a view into the argument and must not outlive
// it.
std::string_view hunkpick_trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kBlanks);
  // For " a " both positions are 1, so the length is 1 - 1 + 1 = 1 and the result is "a".
  return text.substr(first, last - first + 1);
}

// The first character of valid UTF-8 text, with all its bytes.
std::string_view hunkpick_first_char(std::string_view text) {
  // The text must not be empty, since front() has no check; read_hunk_key handles an empty answer
  // before it gets here. The lead byte alone gives the width: 0xc3 is at least 0xc0 but below
  // 0xe0, so "é" is taken as 2 bytes.
  const auto lead = static_cast<unsigned char>(text.front());
  std::size_t width = 1;
  if (lead >= 0xf0) {
    width = 4;
  } else if (lead >= 0xe0) {
    width = 3;
  } else if (lead >= 0xc0) {
    width = 2;
  }
  return text.substr(0, std::min(width, text.size()));
}

// Line feeds go between lines, and one more at the end if final_lf is set: {"a", "b"} gives
// "a\nb\n" with it and "a\nb" without.
std::string hunkpick_join(const std::vector<std::string>& lines, bool final_lf) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  // With no lines the result stays empty whatever final_lf says; otherwise an empty text would
  // turn into a lone line feed.
  if (!lines.empty() && final_lf) out += '\n';
  return out;
}

// The path's content from its hunk offers (all of one path, in order) and the choice.
std::string hunkpick_rebuild(std::span<const HunkOffer* const> offers,
                             std::span<const char> chosen) {
  // Needs at least one offer, hunk offers only, and one flag in `chosen` for each offer. The
  // result is the old text with the chosen hunks applied to it.
  const DeltaRow& entry = *offers.front()->entry;
  const std::vector<std::string>& old_lines = entry.old_lines;
  const std::vector<std::string>& new_lines = entry.new_lines;
  std::vector<std::string> lines;
  // The 0-based index of the first old line not yet dealt with.
  std::size_t cursor = 0;
  bool final_lf = offers.front()->old_ends_with_lf;
  for (std::size_t i = 0; i < offers.size(); ++i) {
    const Hunk& hunk = offers[i]->hunk;
    const std::size_t first =
        hunk.old_count == 0 ? hunk.old_start : static_cast<std::size_t>(hunk.old_start - 1);
    for (std::size_t c = cursor; c < first && c < old_lines.size(); ++c) {
      lines.push_back(old_lines[c]);
    }
    // A chosen hunk drops its old lines and adds its new ones; an unchosen one does the reverse,
    // which reproduces the old text. Kept lines are read from the old side either way. at() throws
    // if an index does not fit the entry's lines.
    for (const LineOp& op : hunk.entries) {
      switch (op.kind) {
        case LineOpKind::kKeep:
          lines.push_back(old_lines.at(op.index));
          break;
        case LineOpKind::kOld:
          if (!chosen[i]) lines.push_back(old_lines.at(op.index));
          break;
        case LineOpKind::kNew:
          if (chosen[i]) lines.push_back(new_lines.at(op.index));
          break;
      }
    }
    // The cursor moves past the hunk's old lines whether or not it was chosen, since both outcomes
    // stand for the same stretch of the old text.
    cursor = first + hunk.old_count;
    if (i + 1 == offers.size()) {
      // The new side decides the final line feed only if the last hunk is chosen and reaches the
      // end of the old lines. If old lines remain after it, they are copied below and the text
      // ends as the old side did.
      final_lf = cursor >= old_lines.size() && chosen[i] ? offers[i]->new_ends_with_lf
                                                         : offers[i]->old_ends_with_lf;
    }
  }
  for (std::size_t c = cursor; c < old_lines.size(); ++c) lines.push_back(old_lines[c]);
  return hunkpick_join(lines, final_lf);
}

}  // namespace

std::string_view whole_path_reason_text(WholePathReason reason) {
  switch (reason) {
    case WholePathReason::kUnreadable:
      return "this identity cannot open it, so there are no hunks to show — answer for the path "
             "as a whole (its entry moves by address; nothing is decrypted)";
    case WholePathReason::kWholeFile:
      return "a whole-file add or delete — one decision, not several";
    case WholePathReason::kBinary:
      return "binary content, which has no hunks";
    case WholePathReason::kTooLarge:
      return "too large to diff line by line";
    case WholePathReason::kNoLineChange:
      return "the bytes moved but the lines did not";
    case WholePathReason::kNoLineRoundTrip:
      return "its bytes do not survive a line split (a carriage return, or a byte that is not "
             "text), so rebuilding it from hunks would rewrite lines you did not choose";
  }
  // Reached only by a value that is none of the enumerators. The switch has no default, so
  // compilers that check enum switches can point out a reason added without a text.
  return "";
}

std::expected<std::string, CliError> require_interactive_terminal(std::string_view invocation,
                                                                  std::string_view question,
                                                                  std::string_view alternative) {
  // The real terminal is consulted only here; the decision itself is in the overload below, which
  // takes the two results as arguments.
  return require_interactive_terminal(invocation, question, alternative,
                                      identity::terminal::stdin_is_terminal(),
                                      identity::terminal::stdout_is_terminal());
}

std::expected<std::string, CliError> require_interactive_terminal(std::string_view invocation,
                                                                  std::string_view question,
                                                                  std::string_view alternative,
                                                                  bool stdin_terminal,
                                                                  bool stdout_terminal) {
  // Both streams are needed, as the question is written to stdout and the answer read from stdin.
  // The question comes back unchanged, so a caller holding a value has its prompt ready.
  if (stdin_terminal && stdout_terminal) return std::string(question);
  return std::unexpected(cli_error(fmt::format(
      "{} asks you about each hunk and reads the answer from stdin, and this run has no terminal "
      "on stdin and stdout — a pipe, a redirect, a captured subprocess, or CI. Refusing rather "
      "than hanging on an answer that is never coming, and rather than taking everything, which "
      "would be a selection nobody made. Run it from a terminal, or use `{}`, which asks nothing.",
      invocation, alternative)));
}

// The final line feed is read from the bytes themselves because the joined lines alone cannot tell
// "a" from "a\n". Empty input passes.
bool survives_line_split(std::span<const std::uint8_t> bytes) {
  const std::vector<std::string> lines = split_lines(bytes);
  const bool final_lf = !bytes.empty() && bytes.back() == '\n';
  const std::string joined = hunkpick_join(lines, final_lf);
  // The sizes are compared first because std::equal takes its length from `joined` and would run
  // past the end of a shorter `bytes`. The cast matters where char is signed: byte 0xff would
  // otherwise compare as -1 against 255.
  return joined.size() == bytes.size() &&
         std::equal(joined.begin(), joined.end(), bytes.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

std::vector<HunkOffer> hunk_offers(std::span<const DeltaRow> entries) {
  std::vector<HunkOffer> offers;
  for (const DeltaRow& entry : entries) hunkpick_entry_offers(entry, offers);
  return offers;
}

// The result follows the order of the entries, not that of the set, and a path in the set with no
// entry is passed over.
std::vector<HunkOffer> hunk_offers_for_paths(std::span<const DeltaRow> entries,
                                             const std::set<std::string, codec::PathLess>& paths) {
  std::vector<HunkOffer> offers;
  for (const DeltaRow& entry : entries) {
    if (paths.contains(entry.change.path)) hunkpick_entry_offers(entry, offers);
  }
  return offers;
}

// The question gets positions from 1 while the choice stores them from 0. With three offers for
// one path and one for the next, kAllInPath at the first stores 0, 1 and 2, and the next question
// is number 4.
HunkChoice pick_offers(std::span<const HunkOffer> offers, const HunkQuestion& ask) {
  HunkChoice choice;
  std::size_t i = 0;
  while (i < offers.size()) {
    const HunkAnswer answer = ask(offers[i], i + 1, offers.size());
    switch (answer) {
      case HunkAnswer::kYes:
        choice.chosen.insert(i);
        ++i;
        break;
      case HunkAnswer::kNo:
        ++i;
        break;
      case HunkAnswer::kAllInPath:
      case HunkAnswer::kNoneInPath: {
        const std::string& path = offers[i].path;
        // Starts at the current offer, so the answer covers the hunk just shown as well as the
        // rest, and the outer loop always moves forward.
        std::size_t j = i;
        // "The same path" is the run of offers that share it, which is every offer of that path.
        for (; j < offers.size() && offers[j].path == path; ++j) {
          if (answer == HunkAnswer::kAllInPath) choice.chosen.insert(j);
        }
        i = j;
        break;
      }
      case HunkAnswer::kQuit:
        // A fresh choice is returned, so whatever was picked before the quit is dropped.
        return HunkChoice{.quit = true, .chosen = {}};
    }
  }
  return choice;
}

std::string hunk_offer_text(const HunkOffer& offer) {
  std::string out = render_path_row(offer.entry->change);
  if (offer.whole_path) {
    out += fmt::format("\nwhole path — {}\n", whole_path_reason_text(*offer.whole_path));
    return out;
  }
  out += fmt::format("\nhunk {} of {}\n", offer.number, offer.count);
  out += write_hunk_lines(offer.hunk, offer.entry->old_lines, offer.entry->new_lines, "");
  return out;
}

HunkAnswer read_hunk_key(std::string_view question, const HunkOffer& offer, std::size_t position,
                         std::size_t total) {
  return read_hunk_key(question, offer, position, total, std::cin, std::cout);
}

HunkAnswer read_hunk_key(std::string_view question, const HunkOffer& offer, std::size_t position,
                         std::size_t total, std::istream& in, std::ostream& out) {
  // The offer is shown once; an unknown key or a request for help repeats only the prompt line.
  out << '\n' << hunk_offer_text(offer) << '\n';
  for (;;) {
    out << fmt::format("({}/{}) {} [y,n,a,d,q,?] ", position, total, question);
    out.flush();
    // Error bits left on the stream would make it discard every later prompt and help text, so
    // they are reset on each round.
    out.clear();  // a failed flush is no answer
    std::string line;
    // getline fails only when there is nothing left to read, so a last line without a line feed
    // still counts as an answer.
    if (!std::getline(in, line)) return HunkAnswer::kQuit;
    // Checked before anything looks at the characters, because hunkpick_first_char relies on valid
    // UTF-8 and an unknown key is echoed to the output.
    if (codec::find_utf8_fault(line)) return HunkAnswer::kQuit;
    const std::string_view answer = hunkpick_trim(line);
    if (answer.empty() || answer.front() == '?') {
      out << hunkpick_help_text() << '\n';
      continue;
    }
    // Only the first character counts, so "yes please" is a yes. Case matters: "Y" is an unknown
    // key.
    const std::string_view first = hunkpick_first_char(answer);
    for (const HunkpickKeyHelp& k : kHunkpickKeys) {
      // The size test keeps the lead byte of a longer character from being compared with a key.
      if (first.size() == 1 && first.front() == k.key) return k.answer;
    }
    out << fmt::format("unknown key `{}`\n", first) << hunkpick_help_text() << '\n';
  }
}

std::vector<PathDecision> rebuild_from_choices(std::span<const HunkOffer> offers,
                                               const HunkChoice& choice) {
  std::map<std::string, std::vector<std::size_t>, codec::PathLess> by_path;
  // Indexes are appended in rising order, so each path's hunks stay in the order hunkpick_rebuild
  // needs, while the map's ordering sets the order of the decisions.
  for (std::size_t i = 0; i < offers.size(); ++i) by_path[offers[i].path].push_back(i);
  std::vector<PathDecision> decisions;
  decisions.reserve(by_path.size());
  for (const auto& [path, positions] : by_path) {
    PathDecision decision;
    decision.path = path;
    decision.entry = offers[positions.front()].entry;
    std::vector<const HunkOffer*> group;
    std::vector<char> chosen_flags;  // not vector<bool>, so it views as a span
    std::size_t chosen = 0;
    for (std::size_t p : positions) {
      group.push_back(&offers[p]);
      // After a quit nothing counts as picked, even if the choice still carries positions, so each
      // path comes out unchanged.
      const bool picked = !choice.quit && choice.chosen.contains(p);
      chosen_flags.push_back(picked ? 1 : 0);
      if (picked) ++chosen;
    }
    // A path with a single offer, as a whole-path one normally is, has either none or all chosen
    // and so never reaches the rebuild, which has no hunk to work from in that case.
    if (chosen == 0) {
      decision.kind = PathDecision::Kind::kUnchanged;
    } else if (chosen == positions.size()) {
      decision.kind = PathDecision::Kind::kTakeNew;
    } else {
      decision.kind = PathDecision::Kind::kRebuilt;
      decision.text = hunkpick_rebuild(group, chosen_flags);
    }
    decisions.push_back(std::move(decision));
  }
  return decisions;
}

HunkChoice complement_choice(std::span<const HunkOffer> offers, const HunkChoice& choice) {
  // A quit has an empty chosen set, whose complement would be every offer; returning early keeps a
  // quit from turning into a full selection.
  if (choice.quit) return choice;
  HunkChoice out;
  for (std::size_t i = 0; i < offers.size(); ++i) {
    if (!choice.chosen.contains(i)) out.chosen.insert(i);
  }
  return out;
}

// The message states that nothing was captured or recorded, so it holds only for a caller that has
// done neither before the picker ran.
std::string picker_quit_text(std::string_view invocation) {
  return fmt::format(
      "{} abandoned — you quit the picker, so nothing was selected. Nothing was captured, nothing "
      "was recorded, and your working tree is exactly as it was.",
      invocation);
}

}  // namespace varn::work
