#pragma once
// A bisect session's state: the position's `bisect` file, present exactly while a session is in
// progress. Besides the bisect verb, the working version reads it: while a session has a change
// checked out, that change is what the working copy shows.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/layout.hpp"

namespace varn::work {

// The session's two verdict words; "good", "bad" and "skip" keep their meaning whatever they are.
struct BisectTerms {
  std::string good_word;
  std::string bad_word;
  bool operator==(const BisectTerms&) const = default;
};

struct BisectState {
  std::vector<codec::Oid> goods;  // first-marked order
  std::vector<codec::Oid> skips;  // first-marked order
  BisectTerms terms;
  std::optional<codec::Oid> bad;
  // The change checked out into the working tree: the midpoint under test, or the first bad
  // change once found.
  std::optional<codec::Oid> checked_out;
  // The working version when the session began.
  std::optional<codec::Oid> started_from;
  bool operator==(const BisectState&) const = default;
};

// The kind of a mark.
enum class Verdict : std::uint8_t { kGood, kBad, kSkip };

// "good" and "bad".
BisectTerms default_bisect_terms();
bool terms_are_default(const BisectTerms& terms);

// The terms of the session on disk, or the default pair when there is none; output worded after
// an operation uses them.
BisectTerms session_terms(const core::StoreLayout& layout);

// Marks the change in the session: a good or skip mark joins its list once, a bad mark replaces
// the bad change.
void mark_bisect_verdict(BisectState& state, Verdict verdict, const codec::Oid& id);

// The verdict a word names: "bad", "good" and "skip" always, then the session's own good and bad
// words; none for anything else. Compared byte for byte.
std::optional<Verdict> classify_verdict_word(std::string_view word, const BisectTerms& terms);

// The words `varn bisect` takes as sub-commands, in the order its help lists them; the command
// table's bisect leaves are checked against this list, and no term may be one of them.
inline constexpr std::string_view kBisectSubcommandWords[] = {
    "start", "good", "bad", "skip", "run", "status", "reset", "log", "replay", "terms"};

// Nothing, or why the word cannot name a verdict: empty, not a lowercase letter followed by
// letters and inner hyphens, or one of the bisect sub-command words.
std::expected<void, std::string> check_term_word(std::string_view word);
// Both words checked (the good one first), then refused when they are the same.
std::expected<BisectTerms, std::string> validate_terms(std::string_view good_word,
                                                       std::string_view bad_word);

// The session file's bytes as a session; none when they do not decode (another format byte, a
// field cut short, a word that is not UTF-8, or a word pair validate_terms refuses). Bytes after
// the bad word are ignored.
std::optional<BisectState> decode_bisect_state(codec::ByteView bytes);
// The position's session, read with the store's retried read; none when the file is missing,
// unreadable or does not decode: every caller reads that as no session in progress.
std::optional<BisectState> load_bisect_state(const core::StoreLayout& layout);

// The session file's bytes; the words follow only when they are not the default pair. Fails only
// for a list or word too long for its 32-bit count.
codec::CodecResult<codec::Bytes> encode_bisect_state(const BisectState& state);
// Replaces the session file whole through the atomic write, so a failure leaves the previous
// one in place. Callers word a failure "write bisect: {}".
core::IoResult save_bisect_state(const BisectState& state, const core::StoreLayout& layout);
// Removes the session file; one already missing counts as removed. Callers word a failure
// "clear bisect: {}".
core::IoResult clear_bisect_state(const core::StoreLayout& layout);

}  // namespace varn::work
