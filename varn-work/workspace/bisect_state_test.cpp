/*
 * Pins the byte layout of the bisect session file, how that file is saved, loaded and cleared, and
 * which words may stand for a verdict. A second encoder, written out here by hand, is the
 * reference: its bytes go through the decoder, and the real encoder's output must equal them, so a
 * mistake the real encoder and decoder share still shows. The damaged inputs are cut or patched
 * from the same reference bytes. The tests that touch the disk take `.varn/bisect` in a scratch
 * repository through a chain of states, so their steps depend on their order.
 */
#include "varn-work/workspace/bisect_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "varn-codec/wire.hpp"
#include "varn-core/testing/fixtures.hpp"
#include "varn-work/testing/scratch_dir.hpp"

namespace varn::work {
namespace {

using codec::Bytes;
using codec::Oid;

using core::testing::filled::oid;

// The session file's layout, written out field by field.
Bytes encode(const BisectState& state) {
  // The format byte comes first. A file with 2 in this place must be refused.
  Bytes out{1};
  // Counts and lengths take four bytes, lowest byte first: 258 goes out as 02 01 00 00.
  auto u32 = [&](std::uint32_t n) {
    for (int shift = 0; shift < 32; shift += 8)
      out.push_back(static_cast<std::uint8_t>(n >> shift));
  };
  auto ids = [&](const std::vector<Oid>& list) {
    u32(static_cast<std::uint32_t>(list.size()));
    for (const Oid& one : list) out.insert(out.end(), one.begin(), one.end());
  };
  // The presence byte is written even when there is no id, so an absent id costs 1 byte and a
  // present one 33.
  auto optional_id = [&](const std::optional<Oid>& one) {
    out.push_back(one ? 1 : 0);
    if (one) out.insert(out.end(), one->begin(), one->end());
  };
  auto word = [&](const std::string& text) {
    u32(static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
  };
  ids(state.goods);
  ids(state.skips);
  optional_id(state.bad);
  optional_id(state.checked_out);
  optional_id(state.started_from);
  // Default terms leave no trace, so such a session ends right after `started_from`. Renamed words
  // come last in the file, although `terms` sits before `bad` in the struct.
  if (!terms_are_default(state.terms)) {
    word(state.terms.good_word);
    word(state.terms.bad_word);
  }
  return out;
}

// Fills every field and builds each id from a different number, so a decoder that swapped two
// fields would fail the comparison.
BisectState session(BisectTerms terms = default_bisect_terms()) {
  return BisectState{{oid(1), oid(2)}, {oid(3)}, std::move(terms), oid(4), oid(5), oid(6)};
}

TEST(BisectState, TheSessionFileReadsBack) {
  BisectState fresh;
  fresh.terms = default_bisect_terms();
  fresh.started_from = oid(9);
  const BisectState renamed = session(BisectTerms{"old", "new"});
  // A fresh session is 44 bytes and holds no words; renamed terms add two length-prefixed words.
  EXPECT_EQ(encode(fresh).size(), 44u);
  // 204 bytes: the format byte, two goods and one skip behind their counts, then three presence
  // bytes and three ids.
  EXPECT_EQ(encode(session()).size(), 1 + 4 + 64 + 4 + 32 + 3 + 96u);
  for (const BisectState& state : {fresh, session(), renamed}) {
    EXPECT_EQ(decode_bisect_state(encode(state)), state);
  }
  // Any nonzero presence byte is present, and bytes after the bad word are ignored.
  Bytes loose = encode(fresh);
  // Index 44 - 33 = 11 is the presence byte of `started_from`, just ahead of the 32 id bytes that
  // end the file.
  loose[loose.size() - 33] = 7;
  EXPECT_EQ(decode_bisect_state(loose), fresh);
  Bytes trailing = encode(renamed);
  trailing.push_back(0xff);
  EXPECT_EQ(decode_bisect_state(trailing), renamed);
}

TEST(BisectState, TheEncoderWritesTheLayout) {
  BisectState fresh;
  fresh.terms = default_bisect_terms();
  fresh.started_from = oid(9);
  BisectState counted;  // three goods, two skips, nothing optional
  counted.terms = default_bisect_terms();
  counted.goods = {oid(1), oid(2), oid(3)};
  counted.skips = {oid(4), oid(5)};
  struct Case {
    const char* what;
    BisectState state;
    std::size_t size;
  };
  const Case cases[] = {
      {"fresh", fresh, 44},
      {"3 goods, 2 skips", counted, 1 + 4 + 96 + 4 + 64 + 3},
      {"every field", session(), 1 + 4 + 64 + 4 + 32 + 3 + 96},
      {"renamed", session(BisectTerms{"old", "new"}), 1 + 4 + 64 + 4 + 32 + 3 + 96 + 7 + 7},
  };
  // The sizes in the table are worked out apart from both encoders, so they also catch a slip in
  // the layout that the two have in common.
  for (const Case& c : cases) {
    auto bytes = encode_bisect_state(c.state);
    // Has to stop the test on failure: the lines below dereference the result.
    ASSERT_TRUE(bytes.has_value()) << c.what;
    EXPECT_EQ(bytes->size(), c.size) << c.what;
    EXPECT_EQ(bytes->front(), 1) << c.what;
    EXPECT_EQ(*bytes, encode(c.state)) << c.what;
    EXPECT_EQ(decode_bisect_state(*bytes), c.state) << c.what;
  }
}

TEST(BisectState, SaveReplacesTheFileAndClearRemovesIt) {
  testing::ScratchDir dir;
  dir.make_repo();
  const core::StoreLayout layout = core::StoreLayout::primary(dir.path() / ".varn");
  // With no session file yet, the terms fall back to the default pair.
  EXPECT_EQ(session_terms(layout), default_bisect_terms());
  ASSERT_TRUE(save_bisect_state(session(), layout));
  EXPECT_EQ(load_bisect_state(layout), session());
  const BisectState renamed = session(BisectTerms{"old", "new"});
  // Goes over the file of the first session. That one held no words, so the load below must show
  // the whole new content.
  ASSERT_TRUE(save_bisect_state(renamed, layout));
  EXPECT_EQ(load_bisect_state(layout), renamed);
  EXPECT_EQ(session_terms(layout), renamed.terms);
  ASSERT_TRUE(clear_bisect_state(layout));
  EXPECT_EQ(load_bisect_state(layout), std::nullopt);
  EXPECT_EQ(session_terms(layout), default_bisect_terms());
  // Already gone counts as removed.
  EXPECT_TRUE(clear_bisect_state(layout));

  // Something in the way that is not a file: both report a failure rather than success.
  dir.write(".varn/bisect/in-the-way", "x");
  // The write above made `.varn/bisect` a directory with an entry in it, which was possible
  // because the clear had freed the path.
  EXPECT_FALSE(save_bisect_state(session(), layout));
  EXPECT_FALSE(clear_bisect_state(layout));
  // Clearing must not take away a directory and its content to get the path free.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / ".varn/bisect/in-the-way"));
}

TEST(BisectTerms, WhichVerdictAWordNames) {
  const BisectTerms renamed{"old", "new"};
  const BisectTerms odd{"bad",
                        "good"};  // a file made elsewhere cannot hold it, but the order shows
  struct Case {
    std::string_view word;
    const BisectTerms* terms;
    std::optional<Verdict> verdict;
  };
  // The built-in words win over the session's: under `odd`, whose good word is "bad", the word
  // "bad" still means bad. The match is exact, so a capital letter or a trailing space names no
  // verdict.
  const Case cases[] = {
      {"good", &renamed, Verdict::kGood}, {"bad", &renamed, Verdict::kBad},
      {"skip", &renamed, Verdict::kSkip}, {"old", &renamed, Verdict::kGood},
      {"new", &renamed, Verdict::kBad},   {"Old", &renamed, std::nullopt},
      {"old ", &renamed, std::nullopt},   {"old", nullptr, std::nullopt},
      {"start", &renamed, std::nullopt},  {"", &renamed, std::nullopt},
      {"bad", &odd, Verdict::kBad},       {"good", &odd, Verdict::kGood},
  };
  const BisectTerms plain = default_bisect_terms();
  for (const Case& c : cases) {
    EXPECT_EQ(classify_verdict_word(c.word, c.terms ? *c.terms : plain), c.verdict) << c.word;
  }
}

TEST(BisectState, AFileThatDoesNotDecodeIsNoSession) {
  const Bytes whole = encode(session(BisectTerms{"old", "new"}));
  const Bytes plain = encode(session());
  // `plain` ends where the words would begin, so appending them puts them where the decoder looks.
  // "old" becomes 03 00 00 00 and its three letters.
  auto with_terms = [&](std::string_view good, std::string_view bad) {
    Bytes out = plain;
    for (std::string_view w : {good, bad}) {
      const auto n = static_cast<std::uint32_t>(w.size());
      for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(n >> shift));
      out.insert(out.end(), w.begin(), w.end());
    }
    return out;
  };
  Bytes format_two = plain;
  format_two[0] = 2;
  Bytes huge_count = plain;
  // The goods count 02 00 00 00 turns into ff 00 00 7f, a claim of 2,130,706,687 ids in a file of
  // 204 bytes.
  huge_count[1] = 0xff;
  huge_count[4] = 0x7f;
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // The cut at 40 is 1 + 4 + 32 + 3, three bytes into the second good id. Dropping 33 bytes
  // removes `started_from` with its presence byte; dropping 7 from `whole` removes the bad word
  // with its length.
  const Case cases[] = {
      {"empty", {}},
      {"format byte 2", format_two},
      {"ends inside a good id", Bytes(plain.begin(), plain.begin() + 40)},
      {"ends before started_from", Bytes(plain.begin(), plain.end() - 33)},
      {"ends inside started_from", Bytes(plain.begin(), plain.end() - 1)},
      {"a count the file cannot hold", huge_count},
      {"only the good word", Bytes(whole.begin(), whole.end() - 7)},
      {"a word cut short", Bytes(whole.begin(), whole.end() - 1)},
      {"a word that is not UTF-8", with_terms("old", "\xff")},
      {"a pair the terms check refuses", with_terms("good", "new")},
      {"the same word twice", with_terms("old", "old")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_bisect_state(c.bytes), std::nullopt) << c.what;
  }
}

TEST(BisectState, LoadReadsThePositionsFile) {
  testing::ScratchDir dir;
  dir.make_repo();
  const core::StoreLayout layout = core::StoreLayout::primary(dir.path() / ".varn");
  EXPECT_EQ(load_bisect_state(layout), std::nullopt);
  const Bytes bytes = encode(session());
  // Writes the reference bytes directly, so the load is checked without help from the save.
  dir.write(".varn/bisect", std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(load_bisect_state(layout), session());
  dir.write(".varn/bisect", "\x02");
  EXPECT_EQ(load_bisect_state(layout), std::nullopt);
  // A FIFO there is no session, not a read that waits for a writer.
  std::filesystem::remove(dir.path() / ".varn/bisect");
  // `mkfifo` fails on a path that exists, hence the removal before it.
  ASSERT_EQ(::mkfifo((dir.path() / ".varn/bisect").c_str(), 0644), 0);
  EXPECT_EQ(load_bisect_state(layout), std::nullopt);
}

TEST(BisectTerms, WhichWordsMayNameAVerdict) {
  // Begins with the closing quote, so a case adds just the opening quote and the word as it is
  // echoed.
  const std::string not_usable =
      "' is not usable as a term — a term is a lowercase letter followed by letters and inner "
      "hyphens, so it can never be read as a flag";
  struct Case {
    std::string word;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"old", ""},
      {"new", ""},
      {"a--b", ""},
      {"x-y", ""},
      {"", "a term cannot be empty"},
      {"Old", "'Old" + not_usable},
      {"1st", "'1st" + not_usable},
      {"-x", "'-x" + not_usable},
      {"a_b", "'a_b" + not_usable},
      {"x-", "'x-" + not_usable},
      // The word is echoed caged and cut: a command line cannot steer the terminal with it.
      {"\x1b[31m", "'\xE2\x90\x9B[31m" + not_usable},
      {std::string(300, 'Q'), "'" + std::string(200, 'Q') + "\xE2\x80\xA6" + not_usable},
      {"good",
       "'good' is already `bisect good` — a term may not shadow a subcommand, which is what "
       "keeps `varn bisect good` meaning good in every session"},
      {"log",
       "'log' is already `bisect log` — a term may not shadow a subcommand, which is what keeps "
       "`varn bisect good` meaning good in every session"},
      {"terms",
       "'terms' is already `bisect terms` — a term may not shadow a subcommand, which is what "
       "keeps `varn bisect good` meaning good in every session"},
  };
  for (const Case& c : cases) {
    auto checked = check_term_word(c.word);
    EXPECT_EQ(checked.has_value(), c.error.empty()) << c.word;
    // `error()` may be read only when there is no value, so accepted words skip the text
    // comparison.
    if (!checked) {
      EXPECT_EQ(checked.error(), c.error) << c.word;
    }
  }

  EXPECT_EQ(validate_terms("old", "new"), (BisectTerms{"old", "new"}));
  EXPECT_EQ(validate_terms("old", "old").error(),
            "the two terms must differ — 'old' cannot name both verdicts");
  // The good word is checked first; a rename back to the default pair is refused.
  EXPECT_EQ(validate_terms("Bad", "-x").error(), "'Bad" + not_usable);
  EXPECT_FALSE(validate_terms("good", "bad").has_value());
  EXPECT_TRUE(terms_are_default(default_bisect_terms()));
  // One renamed word is enough to make the pair differ from the default.
  EXPECT_FALSE(terms_are_default(BisectTerms{"old", "bad"}));
}

}  // namespace
}  // namespace varn::work
