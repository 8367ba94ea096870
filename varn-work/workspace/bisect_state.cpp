/*
 * Holds the rules for a bisect session's marks and verdict words, and turns the session into its
 * file and back. The file is a format byte, the good and skip lists, three optional ids and, for a
 * renamed pair, the two words; encode_bisect_state and decode_bisect_state must keep the same
 * order. Marking changes only the state in memory, so a caller has to pass it to save_bisect_state
 * for the mark to last. Words read from the file go through validate_terms, the same check that
 * builds a renamed pair.
 */
#include "varn-work/workspace/bisect_state.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/file_removal.hpp"
#include "varn-core/store/regular_file.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::work {

namespace {

// The file's first byte. Decoding refuses any other value, so raising it makes existing session
// files read as no session.
constexpr std::uint8_t kFormat = 1;
// Two million marked versions; a larger file is no session rather than a huge read.
constexpr std::uint64_t kBisectFileBound = std::uint64_t{64} << 20;

std::optional<std::vector<codec::Oid>> read_id_list(codec::ByteCursor& in) {
  auto count = in.read_u32();
  // A count the remaining bytes cannot hold is refused before anything is allocated for it.
  if (!count || *count > in.remaining() / codec::Oid::kSize) return std::nullopt;
  std::vector<codec::Oid> ids;
  ids.reserve(*count);
  // The dereference has no check of its own: it relies on the count having been held against the
  // remaining bytes above. A count of zero gives an empty list, not a failure.
  for (std::uint32_t i = 0; i < *count; ++i) ids.push_back(*in.read_id32());
  return ids;
}

// Plain byte comparison, so capitals, digits and the bytes of non-ASCII letters all fail.
bool is_term_letter(char c) {
  return c >= 'a' && c <= 'z';
}

}  // namespace

BisectTerms default_bisect_terms() {
  return BisectTerms{"good", "bad"};
}

bool terms_are_default(const BisectTerms& terms) {
  return terms == default_bisect_terms();
}

BisectTerms session_terms(const core::StoreLayout& layout) {
  if (auto state = load_bisect_state(layout)) return std::move(state->terms);
  return default_bisect_terms();
}

// An id is not taken out of the other places: one marked good and later skip stands in both lists.
// Marking it good again keeps its first position.
void mark_bisect_verdict(BisectState& state, Verdict verdict, const codec::Oid& id) {
  const auto add_once = [&](std::vector<codec::Oid>& list) {
    if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
  };
  switch (verdict) {
    case Verdict::kGood:
      add_once(state.goods);
      break;
    case Verdict::kSkip:
      add_once(state.skips);
      break;
    case Verdict::kBad:
      state.bad = id;
      break;
  }
}

std::optional<Verdict> classify_verdict_word(std::string_view word, const BisectTerms& terms) {
  // The canonical words come first, so they keep their meaning whatever the session renamed.
  if (word == "bad") return Verdict::kBad;
  if (word == "good") return Verdict::kGood;
  if (word == "skip") return Verdict::kSkip;
  // With the terms "fixed" and "broken", "fixed" gets here and means good, while "good" was
  // already settled above.
  if (word == terms.good_word) return Verdict::kGood;
  if (word == terms.bad_word) return Verdict::kBad;
  return std::nullopt;
}

std::expected<void, std::string> check_term_word(std::string_view word) {
  if (word.empty()) return std::unexpected(std::string("a term cannot be empty"));
  // Relies on the empty check above, since front and back need at least one character. "pre-fix"
  // passes, while "-x", "x-" and "v2" do not.
  bool usable = is_term_letter(word.front()) && word.back() != '-';
  for (char c : word) usable = usable && (is_term_letter(c) || c == '-');
  if (!usable) {
    return std::unexpected(fmt::format(
        "'{}' is not usable as a term — a term is a lowercase letter followed by letters and "
        "inner hyphens, so it can never be read as a flag",
        cage_echo(word)));
  }
  // By now the word holds nothing but lowercase letters and hyphens, so the message can quote it
  // without cage_echo.
  if (std::ranges::find(kBisectSubcommandWords, word) != std::end(kBisectSubcommandWords)) {
    return std::unexpected(fmt::format(
        "'{}' is already `bisect {}` — a term may not shadow a subcommand, which is what keeps "
        "`varn bisect good` meaning good in every session",
        word, word));
  }
  return {};
}

std::expected<BisectTerms, std::string> validate_terms(std::string_view good_word,
                                                       std::string_view bad_word) {
  if (auto good = check_term_word(good_word); !good) return std::unexpected(good.error());
  if (auto bad = check_term_word(bad_word); !bad) return std::unexpected(bad.error());
  if (good_word == bad_word) {
    return std::unexpected(
        fmt::format("the two terms must differ — '{}' cannot name both verdicts", good_word));
  }
  return BisectTerms{std::string(good_word), std::string(bad_word)};
}

std::optional<BisectState> decode_bisect_state(codec::ByteView bytes) {
  codec::ByteCursor in(bytes);
  if (auto format = in.read_u8(); !format || *format != kFormat) return std::nullopt;
  BisectState state;
  auto goods = read_id_list(in);
  if (!goods) return std::nullopt;
  auto skips = read_id_list(in);
  if (!skips) return std::nullopt;
  state.goods = std::move(*goods);
  state.skips = std::move(*skips);
  // Same order as the writes in encode_bisect_state. The outer optional is empty when the field
  // cannot be read, the inner one when the session has no such id.
  for (std::optional<codec::Oid>* field : {&state.bad, &state.checked_out, &state.started_from}) {
    auto id = in.read_opt_fixed<codec::Oid>();
    if (!id) return std::nullopt;
    *field = *id;
  }
  // The default pair is never written: a file that ends here holds it.
  if (in.at_end()) {
    state.terms = default_bisect_terms();
    return state;
  }
  // Anything after the ids must begin with both words; one word alone makes the whole file
  // undecodable.
  auto good = in.read_len_string();
  if (!good) return std::nullopt;
  auto bad = in.read_len_string();
  if (!bad) return std::nullopt;
  auto terms = validate_terms(*good, *bad);
  if (!terms) return std::nullopt;
  state.terms = std::move(*terms);
  return state;
}

std::optional<BisectState> load_bisect_state(const core::StoreLayout& layout) {
  codec::Bytes bytes;
  auto read = core::run_with_retry(core::kStateFileAttempts, false, [&] {
    return core::read_regular_file_into(core::bisect_path(layout), bytes, kBisectFileBound);
  });
  // A path that is not a regular file counts as no session, just like a failed read.
  if (!read || read->shape != core::FileShape::kRegular) return std::nullopt;
  return decode_bisect_state(bytes);
}

codec::CodecResult<codec::Bytes> encode_bisect_state(const BisectState& state) {
  codec::ByteWriter out;
  out.write_u8(kFormat);
  for (const std::vector<codec::Oid>* list : {&state.goods, &state.skips}) {
    // No write is checked on its own; a length too large for its count surfaces as the failure of
    // finish.
    out.write_u32_len(list->size());
    for (const codec::Oid& id : *list) out.write_fixed(id);
  }
  out.write_opt_fixed(state.bad);
  out.write_opt_fixed(state.checked_out);
  out.write_opt_fixed(state.started_from);
  // Leaving the default pair out is required, not just shorter: "good" and "bad" are sub-command
  // words, so validate_terms would refuse them on reading and the session would be lost. Other
  // pairs must likewise be ones validate_terms accepts.
  if (!terms_are_default(state.terms)) {
    out.write_text(state.terms.good_word);
    out.write_text(state.terms.bad_word);
  }
  return std::move(out).finish();
}

core::IoResult save_bisect_state(const BisectState& state, const core::StoreLayout& layout) {
  // Encoding finishes before the file is touched, so a refused state leaves the previous session
  // in place.
  auto bytes = encode_bisect_state(state);
  // A list too long for its 32-bit count is refused, never written cut short.
  if (!bytes) return std::unexpected(std::make_error_code(std::errc::value_too_large));
  return core::write_atomic(core::bisect_path(layout), *bytes);
}

core::IoResult clear_bisect_state(const core::StoreLayout& layout) {
  // Saving an empty state would not end the session, because empty lists and absent ids still
  // decode as one.
  return core::remove_state_file(core::bisect_path(layout));
}

}  // namespace varn::work
