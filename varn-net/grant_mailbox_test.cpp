/*
 * Tests the mailbox from its text format up to its reaps. The index text and the batch check are
 * tested on plain values. The other tests run deposit, pull, peek, acknowledge, burn and reap over
 * a real directory, and then look at the files and the index text left there. Blobs are envelopes
 * signed by keys made from fixed seeds, so a test decides who signed what and therefore which
 * grants are self-grants. Time is passed in as `now`, while a blob's age lies in its file's
 * modification time, so a test sets that time after the last deposit, which would renew it.
 */
#include "varn-net/grant_mailbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "varn-codec/bundle.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-codec/signed_envelope.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace varn::net {
namespace {

namespace fs = std::filesystem;
using core::testing::entry_names;
using core::testing::read_bytes;
using core::testing::TempDir;
using core::testing::write_bytes;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each is 64 lower-case hex digits, so it passes both as a blob name and as a recipient key
// without any blob or key pair behind it. As map keys they sort '1', '2', 'a', 'b', 'c'.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');
const std::string kKey1(64, '1');
const std::string kKey2(64, '2');

// The same fill gives the same identity, so separate calls to mailbox_key(1) name one granter. A
// different fill gives another.
codec::IdentityKeypair mailbox_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return codec::IdentityKeypair::from_seed(codec::crypto::Ed25519Seed(seed));
}

// The recipient text to deposit under when a test needs a self-grant: the envelope's signer has to
// be the recipient, which the repeated-digit keys above do not provide.
std::string hex_key(const codec::IdentityKeypair& key) {
  return codec::hex_encode(key.public_key);
}

// A blob as a granter deposits it: an envelope the key signs over the payload.
codec::Bytes mailbox_envelope(const codec::IdentityKeypair& key, std::string_view payload) {
  // The signature covers the payload bytes alone. Different payloads under one key give different
  // envelopes and so different blob names, which is how tests get several distinct blobs from one
  // granter.
  const codec::ByteView bytes = codec::as_bytes(payload);
  return codec::build_envelope(key.public_key, key.sign(bytes), bytes);
}

// `expected` is compared with the whole parsed index, so an extra key, a lost entry or a changed
// order within a list fails the case.
struct IndexCase {
  std::string label;
  std::string text;
  MailboxIndex expected;
};

// Layout faults are forgiven here because no name is in doubt. An unreadable time costs only the
// withholding: the entry stays and reads as 0, deliverable at once.
TEST(MailboxIndex, ReadsEveryLayoutItsWritersAndEditorsLeave) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Times must be digits to the end, with at most one leading plus: ":+5" is 5, while ":++5",
  // ":-5" and ":5s" are 0. 18446744073709551615 is the largest 64-bit value and is kept; one more
  // does not fit and reads as 0 rather than wrapping or sticking at the maximum. A line splits at
  // its first "=", so in ":0=" the second one belongs to the time. An empty list replaces an
  // earlier one and leaves no key at all.
  const std::vector<IndexCase> cases = {
      {"as written", kKey1 + " = " + kA + ":0," + kB + ":7\n", {{kKey1, {{kA, 0}, {kB, 7}}}}},
      {"carriage returns",
       kKey1 + " = " + kA + ":5\r\n" + kKey2 + " = " + kB + ":0\r\n",
       {{kKey1, {{kA, 5}}}, {kKey2, {{kB, 0}}}}},
      {"blank lines and spaces around = and ,",
       "\n  \n\t" + kKey1 + "   =   " + kA + ":1 ,  " + kB + ":2 , ,\n\n",
       {{kKey1, {{kA, 1}, {kB, 2}}}}},
      {"no space around =", kKey1 + "=" + kA + ":3", {{kKey1, {{kA, 3}}}}},
      {"entry without a colon", kKey1 + " = " + kA, {{kKey1, {{kA, 0}}}}},
      {"plus sign", kKey1 + " = " + kA + ":+5", {{kKey1, {{kA, 5}}}}},
      {"two plus signs", kKey1 + " = " + kA + ":++5", {{kKey1, {{kA, 0}}}}},
      {"minus sign", kKey1 + " = " + kA + ":-5", {{kKey1, {{kA, 0}}}}},
      {"not a number", kKey1 + " = " + kA + ":soon", {{kKey1, {{kA, 0}}}}},
      {"digits then letters", kKey1 + " = " + kA + ":5s", {{kKey1, {{kA, 0}}}}},
      {"empty time", kKey1 + " = " + kA + ":", {{kKey1, {{kA, 0}}}}},
      {"largest time", kKey1 + " = " + kA + ":18446744073709551615", {{kKey1, {{kA, kMax}}}}},
      {"overflowing time", kKey1 + " = " + kA + ":18446744073709551616", {{kKey1, {{kA, 0}}}}},
      {"line without =", "nothing here\n" + kKey1 + " = " + kA + ":0", {{kKey1, {{kA, 0}}}}},
      {"later line replaces",
       kKey1 + " = " + kA + ":0\n" + kKey1 + " = " + kB + ":0",
       {{kKey1, {{kB, 0}}}}},
      {"empty list drops the key", kKey1 + " = " + kA + ":0\n" + kKey1 + " = ", {}},
      {"a second = belongs to the value", kKey1 + " = " + kA + ":0=", {{kKey1, {{kA, 0}}}}},
      {"empty file", "", {}},
  };
  for (const IndexCase& c : cases) {
    auto index = parse_mailbox_index(c.text);
    // The streamed text is evaluated only when the assertion fails, which matters because error()
    // may not be called on a result that holds a value.
    ASSERT_TRUE(index.has_value()) << c.label << ": " << index.error();
    EXPECT_EQ(*index, c.expected) << c.label;
  }
}

// One bad name refuses the whole text, even when other lines are good. Skipping just that entry
// would lose it at the next write, since writers save the index whole.
TEST(MailboxIndex, RefusesTextThatIsNotUtf8OrNamesABlobAnotherWay) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kKey1 + " = " + kA + ":0\n" + kKey2 + " = " + std::string(64, 'A') + ":0",
       "line 2 names a blob other than by 64 lower-case hex digits"},
      {kKey1 + " = " + kA + ":0,../../identity:0",
       "line 1 names a blob other than by 64 lower-case hex digits"},
      {kKey1 + " = " + std::string(63, 'a') + ":0",
       "line 1 names a blob other than by 64 lower-case hex digits"},
      {"\n\n" + kKey1 + " = " + kA + " :0",
       "line 3 names a blob other than by 64 lower-case hex digits"},
      {kKey1 + " = " + kA + ":0\n\xff\n", "invalid utf-8 sequence of 1 bytes from index 134"},
  };
  for (const auto& [text, reason] : cases) {
    auto index = parse_mailbox_index(text);
    ASSERT_FALSE(index.has_value()) << text;
    EXPECT_EQ(index.error(), reason);
  }
}

TEST(MailboxIndex, WritesOneLinePerRecipientInKeyOrder) {
  // kKey2 is listed first to show that the map, not the insertion, sets the line order. kA stands
  // here as a recipient with an empty list.
  const MailboxIndex index = {{kKey2, {{kB, 0}}}, {kKey1, {{kA, 9}, {kC, 0}}}, {kA, {}}};
  const std::string text = write_mailbox_index(index);
  // The recipient with no entries gets no line, while kC follows kA in list order after its time
  // of 9.
  EXPECT_EQ(text, kKey1 + " = " + kA + ":9," + kC + ":0\n" + kKey2 + " = " + kB + ":0\n");
  auto again = parse_mailbox_index(text);
  ASSERT_TRUE(again);
  // Two recipients and not three: an empty list does not survive a write and a read.
  EXPECT_EQ(again->size(), 2u);
  EXPECT_EQ(write_mailbox_index(MailboxIndex{}), "");
}

// An answer carries no names of its own, so a blob can be tied to its name only by its position
// and its hash. Both the length and each present blob are checked.
TEST(MailboxBatch, AnAnswerMustMatchWhatWasAskedPositionByPosition) {
  const codec::Bytes one = {1};
  const codec::Bytes two = {2};
  const std::string n1 = grant_blob_name(one);
  const std::string n2 = grant_blob_name(two);
  const std::vector<std::string> asked = {n1, n2};
  struct Case {
    std::string label;
    std::vector<std::optional<codec::Bytes>> answer;
    std::string error;  // empty: accepted
  };
  // An absent blob is a valid answer at its position and has nothing to hash, so even all absent
  // passes. Positions count from 0: in the last case the first item is absent and the second holds
  // the bytes of n1 where n2 was asked, so the refusal names position 1.
  const std::vector<Case> cases = {
      {"in order", {one, two}, ""},
      {"a blob not found", {std::nullopt, two}, ""},
      {"none found", {std::nullopt, std::nullopt}, ""},
      {"short",
       {one},
       "io: the relay store answered `get_grant_blobs` 1 time(s) for 2 address(es) asked about — "
       "a batched answer is positional, so one of the wrong length cannot be joined back onto "
       "what it was asked for. Refusing rather than truncating: this join decides which grants "
       "a reap destroys, and the ADR 0057 standing-self-custody exemption (#980) is read off "
       "it."},
      {"long", {one, two, two}, "`get_grant_blobs` 3 time(s) for 2 address(es)"},
      {"swapped",
       {two, one},
       "io: the relay store answered `get_grant_blobs` position 0 — address " + n1 +
           " — with bytes that address " + n2 +
           ". A batched answer must come back in the order it was asked for. Refusing rather "
           "than joining: a reordered answer mis-reads whose grant is whose, and a reap joining "
           "one would destroy the standing self-grant it is supposed to be exempting (#980, ADR "
           "0057) while keeping the delivery."},
      {"second position wrong", {std::nullopt, one}, "position 1 — address " + n2},
  };
  for (const Case& c : cases) {
    auto checked = check_batch_answer("get_grant_blobs", asked, c.answer);
    // An empty `error` needs its own branch, because every message contains the empty string and
    // the substring check below would prove nothing.
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.label;
      continue;
    }
    ASSERT_FALSE(checked.has_value()) << c.label;
    EXPECT_THAT(net_error_display(checked.error()), HasSubstr(c.error)) << c.label;
  }
  // Nothing asked and nothing answered is a match, not a short answer.
  EXPECT_TRUE(check_batch_answer("get_grant_blobs", {}, {}).has_value());
}

// A mailbox over a fresh relay directory.
struct Mailbox {
  // Declared first because members are initialised in declaration order and the three below take
  // their paths from it.
  TempDir tmp;
  DirMailboxStore store{tmp.path()};
  fs::path grants = mailbox_dir(tmp.path());
  fs::path index_path = mailbox_index_path(tmp.path());

  std::string index_text() const { return read_bytes(index_path); }
  // Dates a blob's deposit `secs` after the Unix epoch.
  void date(const std::string& name, std::int64_t secs) const {
    // The first pair is the access time and the second the modification time. The second is the
    // one the store reads as the deposit time.
    const timeval times[2] = {{secs, 0}, {secs, 0}};
    // A failed assertion leaves only this helper, not the test that called it, so the test then
    // runs on with the blob undated.
    ASSERT_EQ(::utimes((grants / name).c_str(), times), 0);
  }
  std::optional<std::uint64_t> deposited_at(const std::string& name) const {
    // One name is asked, so the answer has one item. The temporary vector lives until the end of
    // the full expression, long enough for the span that views it.
    return store.grant_blobs_deposited_at(std::vector{name})[0];
  }
};

TEST(GrantMailbox, TheSameDepositTwiceKeepsOneEntryAndRenewsTheBlob) {
  Mailbox m;
  const codec::Bytes blob = mailbox_envelope(mailbox_key(1), "grant");
  auto name = deposit_grant(m.store, kKey1, blob, 0);
  ASSERT_TRUE(name) << net_error_display(name.error());
  EXPECT_EQ(*name, grant_blob_name(blob));
  // Puts the first deposit far in the past, so that a renewal shows as a later time even when both
  // deposits fall within the same second.
  m.date(*name, 1000);
  ASSERT_TRUE(deposit_grant(m.store, kKey1, blob, 0));
  EXPECT_EQ(m.index_text(), kKey1 + " = " + *name + ":0\n");
  EXPECT_EQ(entry_names(m.grants), (std::set<std::string>{"index", *name}));
  EXPECT_GT(*m.deposited_at(*name), 1000u);
}

// A blob file is shared by all entries that name it, so an acknowledgement may remove it only once
// no recipient is left waiting for it.
TEST(GrantMailbox, OneBlobForTwoRecipientsGoesWithTheLastAcknowledgement) {
  Mailbox m;
  const codec::Bytes blob = mailbox_envelope(mailbox_key(1), "grant");
  const std::string name = grant_blob_name(blob);
  ASSERT_TRUE(deposit_grant(m.store, kKey1, blob, 0));
  ASSERT_TRUE(deposit_grant(m.store, kKey2, blob, 0));
  EXPECT_EQ(*ack_grants(m.store, kKey1, std::vector{name}), 1u);
  // kKey2 still names the blob, so only the entry of kKey1 has gone.
  EXPECT_TRUE(fs::exists(m.grants / name));
  EXPECT_EQ(*pull_grants(m.store, kKey2, 0), std::vector<codec::Bytes>{blob});
  EXPECT_EQ(*ack_grants(m.store, kKey2, std::vector{name}), 1u);
  EXPECT_FALSE(fs::exists(m.grants / name));
  // The last entry takes its recipient's line with it, leaving an empty index text.
  EXPECT_EQ(m.index_text(), "");
}

// A sealed-key grant for the address, signed by the key.
codec::Bytes address_grant(const codec::IdentityKeypair& key, std::uint8_t fill) {
  // The grantee is the signer itself, and the address is one byte repeated. Grants from different
  // keys with the same fill are therefore different blobs for the same object, which is what a
  // burn has to match on.
  codec::SealedKeyGrant grant;
  grant.grantee_key = key.public_key;
  grant.content_address.bytes.fill(fill);
  const codec::Bytes payload = codec::encode_bundle(codec::Bundle{grant, {}}).value();
  return codec::build_envelope(key.public_key, key.sign(payload), payload);
}

// A burn takes every waiting grant of its object, self-grants and timed ones alike, from every
// recipient; grants of other objects and blobs that are no grant stay.
TEST(GrantMailbox, ABurnDropsEveryGrantOfItsObjectAndNothingElse) {
  Mailbox m;
  const codec::Bytes burned_self = address_grant(mailbox_key(1), 0xb1);
  const codec::Bytes burned_timed = address_grant(mailbox_key(2), 0xb1);
  const codec::Bytes kept = address_grant(mailbox_key(1), 0xc2);
  const codec::Bytes not_a_grant = mailbox_envelope(mailbox_key(1), "grant");
  ASSERT_TRUE(deposit_grant(m.store, hex_key(mailbox_key(1)), burned_self, 0));
  ASSERT_TRUE(deposit_grant(m.store, hex_key(mailbox_key(1)), kept, 0));
  // The grant is withheld until 9000, but a burn looks at the address and not at the reveal time,
  // so it goes too.
  ASSERT_TRUE(deposit_grant(m.store, kKey2, burned_timed, 9000));
  // The payload is plain text and no encoded bundle, so it has no address to compare. The burn
  // must pass over it and not fail on it.
  ASSERT_TRUE(deposit_grant(m.store, kKey2, not_a_grant, 0));
  codec::Oid burned;
  burned.bytes.fill(0xb1);
  codec::Oid never_granted;
  never_granted.bytes.fill(0xd3);

  // A burn that matches nothing drops nothing; the next call then shows that an unmatched address
  // in the set does not disturb a matched one.
  EXPECT_EQ(*drop_burned_grants(m.store, {never_granted}), 0u);
  auto dropped = drop_burned_grants(m.store, {burned, never_granted});
  ASSERT_TRUE(dropped) << net_error_display(dropped.error());
  EXPECT_EQ(*dropped, 2u);
  // Comparing through the writer spares the test from knowing whether the derived key sorts before
  // or after kKey2.
  const MailboxIndex left{{kKey2, {{grant_blob_name(not_a_grant), 0}}},
                          {hex_key(mailbox_key(1)), {{grant_blob_name(kept), 0}}}};
  EXPECT_EQ(m.index_text(), write_mailbox_index(left));
  EXPECT_EQ(entry_names(m.grants),
            (std::set<std::string>{"index", grant_blob_name(kept), grant_blob_name(not_a_grant)}));
}

TEST(GrantMailbox, AGrantIsWithheldUntilItsRevealTime) {
  Mailbox m;
  const codec::IdentityKeypair me = mailbox_key(3);
  const codec::Bytes timed = mailbox_envelope(me, "timed");
  const codec::Bytes untimed = mailbox_envelope(mailbox_key(1), "untimed");
  ASSERT_TRUE(deposit_grant(m.store, hex_key(me), timed, 500));
  ASSERT_TRUE(deposit_grant(m.store, hex_key(me), untimed, 0));
  EXPECT_EQ(*pull_grants(m.store, hex_key(me), 499), std::vector<codec::Bytes>{untimed});
  // The withheld grant is missing from both counts. The one that is waiting was signed by another
  // key, so it is no self-grant.
  EXPECT_EQ(*peek_grants(m.store, hex_key(me), 499), (PeekCountsAt{1, 0}));
  // Deposit order, again and again until acknowledged; the self-grant is counted apart.
  EXPECT_EQ(*pull_grants(m.store, hex_key(me), 500), (std::vector{timed, untimed}));
  EXPECT_EQ(*pull_grants(m.store, hex_key(me), 500), (std::vector{timed, untimed}));
  EXPECT_EQ(*peek_grants(m.store, hex_key(me), 500), (PeekCountsAt{2, 1}));
  EXPECT_EQ(*peek_grants(m.store, kKey2, 500), (PeekCountsAt{0, 0}));
  EXPECT_TRUE(pull_grants(m.store, kKey2, 500)->empty());
}

// Deposits and acknowledgements each read the index and write it whole: on one store they take
// turns, so none of them is lost to another's write.
TEST(GrantMailbox, ConcurrentDepositsAndAcknowledgementsLoseNothing) {
  // All threads must use this one store, since its lock excludes only callers that go through the
  // same object.
  Mailbox m;
  constexpr int kThreads = 8;
  constexpr int kEach = 6;
  const codec::IdentityKeypair granter = mailbox_key(1);
  std::vector<codec::Bytes> acked;
  // These are filed before any thread starts, so that each acknowledgement has exactly one entry
  // to drop while the deposits run beside it.
  for (int i = 0; i < kEach; ++i) {
    acked.push_back(mailbox_envelope(granter, "acked " + std::to_string(i)));
    ASSERT_TRUE(deposit_grant(m.store, kKey2, acked.back(), 0));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while earlier threads run. Together
    // with `i` it makes each payload unique, since equal blobs for one recipient would merge into
    // one entry and spoil the count.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string payload = std::to_string(t) + "/" + std::to_string(i);
        EXPECT_TRUE(deposit_grant(m.store, kKey1, mailbox_envelope(granter, payload), 0));
      }
    });
  }
  threads.emplace_back([&] {
    for (const codec::Bytes& blob : acked)
      EXPECT_EQ(*ack_grants(m.store, kKey2, std::vector{grant_blob_name(blob)}), 1u);
  });
  // Joining comes before the next ASSERT: one that returned from the test with threads still
  // joinable would end the program in their destructors.
  for (std::thread& thread : threads) thread.join();
  auto index = m.store.load_mailbox_index();
  ASSERT_TRUE(index);
  // Only kKey1 is left, because a recipient whose last entry is acknowledged loses its key.
  ASSERT_EQ(index->size(), 1u);
  EXPECT_EQ(index->at(kKey1).size(), std::size_t{kThreads * kEach});
  // 8 threads with 6 deposits each leave 48 blobs, and the index file makes 49. The six
  // acknowledged blobs are gone, and no temporary file stays behind.
  EXPECT_EQ(entry_names(m.grants).size(), std::size_t{kThreads * kEach + 1});
}

TEST(GrantMailbox, AcknowledgementsOfWhatIsNotHeld) {
  Mailbox m;
  const codec::Bytes blob = mailbox_envelope(mailbox_key(1), "grant");
  const std::string name = grant_blob_name(blob);
  // A key the index does not hold: nothing written.
  EXPECT_EQ(*ack_grants(m.store, kKey1, std::vector{name}), 0u);
  // Had the call saved the unchanged index, an index file would now exist.
  EXPECT_FALSE(fs::exists(m.index_path));
  ASSERT_TRUE(deposit_grant(m.store, kKey1, blob, 0));
  // A held key naming another blob: the index is saved and that blob's file, named by nobody,
  // goes.
  write_bytes(m.grants / kC, "stray");
  // The answer counts entries dropped and not files removed, so it is 0 although the file goes.
  EXPECT_EQ(*ack_grants(m.store, kKey1, std::vector{kC}), 0u);
  EXPECT_FALSE(fs::exists(m.grants / kC));
  EXPECT_EQ(m.index_text(), kKey1 + " = " + name + ":0\n");
}

TEST(GrantMailbox, ADamagedIndexIsRefusedAndLeftAsItIs) {
  Mailbox m;
  const std::string damaged = kKey1 + " = " + kA + ":0\n" + kKey2 + " = ../identity:0\n";
  // The first line is sound and the second is not. The sound entry is what a rewrite from a partly
  // read index would put at risk.
  write_bytes(m.index_path, damaged);
  const std::string text = "io: the grant mailbox index " + m.index_path.string() +
                           " is damaged (line 2 names a blob other than by 64 lower-case hex "
                           "digits) — refusing rather than rewriting it, which would drop every "
                           "entry it holds; repair it or move it aside";
  const codec::Bytes blob = mailbox_envelope(mailbox_key(1), "grant");
  // Reading and writing operations alike stop at loading the index, so they all return the same
  // refusal.
  EXPECT_EQ(net_error_display(deposit_grant(m.store, kKey1, blob, 0).error()), text);
  EXPECT_EQ(net_error_display(pull_grants(m.store, kKey1, 0).error()), text);
  EXPECT_EQ(net_error_display(peek_grants(m.store, kKey1, 0).error()), text);
  EXPECT_EQ(net_error_display(ack_grants(m.store, kKey1, std::vector{kA}).error()), text);
  // This opens a store of its own over the same directory and must reach the same refusal. With a
  // window of 0 and `apply` set, a reap that went on could remove files.
  EXPECT_EQ(net_error_display(reap_grants(m.tmp.path(), 0, 10, true).error()), text);
  EXPECT_EQ(m.index_text(), damaged);

  // One that cannot be read at all.
  fs::remove(m.index_path);
  // A directory in the file's place makes the read fail whatever rights the test runs with, where
  // withdrawn permissions would not stop a privileged user. It must not pass for a missing index,
  // which counts as empty.
  fs::create_directory(m.index_path);
  auto refused = pull_grants(m.store, kKey1, 0);
  ASSERT_FALSE(refused);
  EXPECT_THAT(net_error_display(refused.error()),
              StartsWith("io: the grant mailbox index " + m.index_path.string() +
                         " is damaged (Is a directory) — refusing"));
}

TEST(GrantMailbox, ABlobWhoseBytesNoLongerHashToItsNameReadsAsAbsentUntilDepositedAgain) {
  Mailbox m;
  const codec::IdentityKeypair me = mailbox_key(3);
  const codec::Bytes blob = mailbox_envelope(me, "grant");
  const std::string name = *deposit_grant(m.store, hex_key(me), blob, 0);
  write_bytes(m.grants / name, "rotten");
  EXPECT_FALSE(m.store.get_grant_blob(name));
  EXPECT_TRUE(pull_grants(m.store, hex_key(me), 0)->empty());
  // The entry still counts as waiting although a pull returns nothing. It is not counted as a
  // self-grant, because its signer cannot be read from bytes that fail the hash.
  EXPECT_EQ(*peek_grants(m.store, hex_key(me), 0), (PeekCountsAt{1, 0}));
  ASSERT_TRUE(deposit_grant(m.store, hex_key(me), blob, 0));
  EXPECT_EQ(read_bytes(m.grants / name), std::string(blob.begin(), blob.end()));
  // Exactly one blob comes back: the second deposit repaired the file and added no second entry.
  EXPECT_EQ(*pull_grants(m.store, hex_key(me), 0), std::vector<codec::Bytes>{blob});
}

TEST(GrantMailbox, AReapTakesIdleEntriesButNeverASelfGrantOrAMissingBlob) {
  Mailbox m;
  const codec::IdentityKeypair alice = mailbox_key(1);
  const codec::IdentityKeypair bob = mailbox_key(2);
  const codec::IdentityKeypair carol = mailbox_key(7);
  const codec::Bytes old_for_both = mailbox_envelope(carol, "old, for both");
  const codec::Bytes self_grant = mailbox_envelope(bob, "bob's own");
  const codec::Bytes fresh = mailbox_envelope(alice, "fresh");
  const codec::Bytes late = mailbox_envelope(alice, "revealed late");
  const codec::Bytes gone = mailbox_envelope(alice, "gone");
  const std::string both = *deposit_grant(m.store, hex_key(bob), old_for_both, 0);
  ASSERT_TRUE(deposit_grant(m.store, hex_key(alice), old_for_both, 0));
  const std::string own = *deposit_grant(m.store, hex_key(bob), self_grant, 0);
  const std::string recent = *deposit_grant(m.store, hex_key(bob), fresh, 0);
  const std::string revealed = *deposit_grant(m.store, hex_key(bob), late, 9'000);
  const std::string missing = *deposit_grant(m.store, hex_key(bob), gone, 0);
  // The dates are set after all the deposits, since the second deposit of the shared blob renewed
  // its time.
  for (const std::string& name : {both, own, revealed, missing}) m.date(name, 1'000);
  // This one is idle 500 at 10 000, well inside the window.
  m.date(recent, 9'500);
  // The entry stays in the index without its file, so there is neither a deposit time to count
  // from nor a signer to read.
  fs::remove(m.grants / missing);
  const std::string before = m.index_text();

  // At 10 000 with a window of 5 000: the shared old blob is idle 9 000 for both recipients; the
  // late one counts from its reveal time (idle 1 000), the fresh one from its deposit.
  auto dry = reap_grants(m.tmp.path(), 5'000, 10'000, false);
  ASSERT_TRUE(dry) << net_error_display(dry.error());
  const std::uint64_t size = old_for_both.size();
  const std::vector<ReapedEntry> reaped = {{hex_key(alice), both, size, 9'000},
                                           {hex_key(bob), both, size, 9'000}};
  std::vector<ReapedEntry> expected = reaped;
  // Which of the two derived keys sorts first is not apparent from the seeds, so the expected
  // entries are put into the report's key order here.
  std::sort(expected.begin(), expected.end(),
            [](const ReapedEntry& x, const ReapedEntry& y) { return x.recipient < y.recipient; });
  // Two entries are reaped but they share one file, so the blob and its bytes are counted once.
  EXPECT_EQ(*dry, (ReapReport{expected, 1, size}));
  EXPECT_EQ(m.index_text(), before);
  EXPECT_TRUE(fs::exists(m.grants / both));

  auto applied = reap_grants(m.tmp.path(), 5'000, 10'000, true);
  ASSERT_TRUE(applied);
  // The dry run must have changed nothing and must predict the same removals for the two reports
  // to agree.
  EXPECT_EQ(*applied, *dry);
  EXPECT_FALSE(fs::exists(m.grants / both));
  // What is left keeps its deposit order: the self-grant although it is idle 9 000, the fresh and
  // the late one, and the entry whose file is missing. The other recipient has no entries left and
  // so no line.
  EXPECT_EQ(m.index_text(), hex_key(bob) + " = " + own + ":0," + recent + ":0," + revealed +
                                ":9000," + missing + ":0\n");

  // A blob another recipient still names stays; the report counts the entry, not the blob.
  ASSERT_TRUE(deposit_grant(m.store, hex_key(alice), self_grant, 0));
  // The deposit above renewed the blob, so it has to be dated back before it can count as idle.
  m.date(own, 1'000);
  auto shared = reap_grants(m.tmp.path(), 5'000, 10'000, true);
  ASSERT_TRUE(shared);
  // The same blob is a self-grant for its signer and an ordinary grant for the other recipient.
  // Only the second entry is reaped, and since the signer's entry still names the file, no blob
  // and no bytes are counted.
  EXPECT_EQ(*shared, (ReapReport{{{hex_key(alice), own, self_grant.size(), 9'000}}, 0, 0}));
  EXPECT_TRUE(fs::exists(m.grants / own));

  // An empty mailbox reaps nothing.
  Mailbox empty;
  EXPECT_EQ(*reap_grants(empty.tmp.path(), 0, 10'000, true), ReapReport{});
}

// A blob file no entry names (a reap killed between saving the index and removing its blobs
// leaves one) is listed by a dry run and removed by an apply run, whether or not anything else is
// reaped; a temporary file and the index are never taken for one.
TEST(GrantMailbox, AReapRemovesBlobFilesNoEntryNames) {
  struct Case {
    const char* name;
    bool with_entry;  // an entry that stays, so the index is not empty
  };
  for (const Case& c : {Case{"beside a kept entry", true}, Case{"in an empty index", false}}) {
    SCOPED_TRACE(c.name);
    Mailbox m;
    const codec::Bytes kept = mailbox_envelope(mailbox_key(1), "kept");
    const codec::Bytes stray = mailbox_envelope(mailbox_key(1), "stray");
    if (c.with_entry) {
      // Its file is dated by the real clock, far later than the 10 000 passed as `now`. It must
      // count as not idle: an unsigned subtraction would wrap to a huge idle time and reap it.
      ASSERT_TRUE(deposit_grant(m.store, kKey1, kept, 0));
    }
    const std::string stray_name = grant_blob_name(stray);
    // Without a deposit nothing has made the directory yet, so the second case needs it created
    // before files are written into it.
    fs::create_directories(m.grants);
    const std::string stray_text(stray.begin(), stray.end());
    write_bytes(m.grants / stray_name, stray_text);
    // The leading dot and the extra length keep this from being a 64-digit name, so it is left out
    // of the blob listing although it holds the same bytes.
    write_bytes(m.grants / ("." + stray_name + ".77.0.tmp"), stray_text);
    const std::string before = c.with_entry ? m.index_text() : "";

    // Strays are counted only in their own two fields; `reaped`, `blobs_removed` and `bytes_freed`
    // stay empty because no entry was dropped.
    ReapReport expected;
    expected.unreferenced_removed = 1;
    expected.unreferenced_bytes = stray.size();
    auto dry = reap_grants(m.tmp.path(), 5'000, 10'000, false);
    ASSERT_TRUE(dry) << net_error_display(dry.error());
    EXPECT_EQ(*dry, expected);
    EXPECT_TRUE(fs::exists(m.grants / stray_name));

    auto applied = reap_grants(m.tmp.path(), 5'000, 10'000, true);
    ASSERT_TRUE(applied) << net_error_display(applied.error());
    EXPECT_EQ(*applied, expected);
    EXPECT_FALSE(fs::exists(m.grants / stray_name));
    EXPECT_TRUE(fs::exists(m.grants / ("." + stray_name + ".77.0.tmp")));
    if (c.with_entry) {
      EXPECT_EQ(m.index_text(), before);
      EXPECT_TRUE(fs::exists(m.grants / grant_blob_name(kept)));
    }
    // A second run finds nothing more to do, which also shows that neither the temporary file nor
    // the kept blob is counted as a stray.
    EXPECT_EQ(*reap_grants(m.tmp.path(), 5'000, 10'000, true), ReapReport{});
  }
}

}  // namespace
}  // namespace varn::net
