/*
 * Checks the deepen parser, the closing line about heads, and whole fetches against a host made of
 * two lambdas that count requests and return prepared bytes. Histories are built by SignedHistory:
 * a sender supplies a genuine bundle, a test alters it, and a separate receiver fetches it through
 * the overload of fetch_changes that takes its calls as a parameter. Messages are mostly compared
 * in full, so a change of wording in the code has to be made here too.
 */
#include "varn-work/sync/fetch_changes.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "varn-codec/bundle.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-core/sync/sync_bundle.hpp"
#include "varn-work/testing/signed_history.hpp"

namespace varn::work {
namespace {

// Pins both the accepted spellings and which of the two refusals each bad value gets, since the
// order of checks in the parser decides that.
TEST(ParseDeepenValue, NumbersAllAndTheTwoRefusals) {
  const std::string zero =
      "--deepen 0 would take nothing; --deepen 1 takes the generation this position can name and "
      "cannot read";
  const auto not_whole = [](const std::string& typed) {
    return "--deepen takes a whole number of generations or `all`, not `" + typed + "`";
  };
  // `taken` and `refusal` are alternatives: a case with a number expects success and leaves the
  // refusal empty, while nullopt expects an error with exactly that message.
  struct Case {
    std::string typed;
    std::optional<std::uint32_t> taken;
    std::string refusal;
  };
  // The pair 4294967295 and 4294967296 brackets the upper bound: the first is the largest 32-bit
  // value and passes, the second would wrap to 0 if it were narrowed unchecked. `+0` and `-0`
  // differ on purpose: a plus sign is part of the accepted grammar, so the first is a zero, while
  // a minus sign makes the second no whole number at all.
  const std::vector<Case> cases{
      {"1", 1, ""},
      {"+3", 3, ""},
      {"007", 7, ""},
      {"4294967295", 4294967295U, ""},
      {"all", kDeepenAll, ""},
      {"0", std::nullopt, zero},
      {"00", std::nullopt, zero},
      {"+0", std::nullopt, zero},
      {"-1", std::nullopt, not_whole("-1")},
      {"-0", std::nullopt, not_whole("-0")},
      {"1.5", std::nullopt, not_whole("1.5")},
      {"4294967296", std::nullopt, not_whole("4294967296")},
      {"99999999999", std::nullopt, not_whole("99999999999")},
      {"", std::nullopt, not_whole("")},
      {"+", std::nullopt, not_whole("+")},
      {"-", std::nullopt, not_whole("-")},
      {"ALL", std::nullopt, not_whole("ALL")},
      {" 1", std::nullopt, not_whole(" 1")},
      // A value naming control characters is shown caged, never raw.
      {"1\x1b[2J", std::nullopt, not_whole("1␛[2J")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const auto parsed = parse_deepen_value(c.typed);
    // The ASSERT checks run before the result is dereferenced, because reading the value of a
    // failed parse, or the error of a successful one, is undefined. They also end the whole test
    // at the first wrong case, so later cases are not tried.
    if (c.taken) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
      EXPECT_EQ(*parsed, *c.taken);
      continue;
    }
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message, c.refusal);
    EXPECT_EQ(parsed.error().code, "error");
  }
}

// Makes distinct ids without any real version behind them: the first byte is the group's tag and
// the second the index, so groups with different tags cannot overlap. The index is cut to one
// byte, which keeps ids unique up to 256 per group.
std::vector<codec::Oid> some_heads(std::size_t count, std::uint8_t tag) {
  std::vector<codec::Oid> ids(count);
  for (std::size_t i = 0; i < count; ++i) {
    ids[i][0] = tag;
    ids[i][1] = static_cast<std::uint8_t>(i);
  }
  return ids;
}

// The line depends only on the sizes of the partition's groups and the head count, so made-up ids
// are enough and no history needs to be built.
TEST(IntegrationLine, WhatConvergeWouldDoWithTheHeads) {
  struct Case {
    std::size_t heads;
    std::size_t merged, retired, divergent;
    std::string line;
    // Placed last and defaulted to 0 so that the cases without unrelated heads can leave it out of
    // their initializers.
    std::size_t unrelated = 0;
  };
  const std::string no_op =
      "integrating: nothing to fold — this line already holds every head (`varn converge` is a "
      "no-op)\n";
  // The cases take the clauses one at a time and then together. In the fullest one, 5 heads split
  // into this line, 2 merged, 1 retired and 1 divergent, and the result is 1 + 1 = 2 heads after.
  // The last case has 4 heads, of which 1 is merged and 2 share no ancestor, leaving 2 + 1 = 3.
  const std::vector<Case> cases{
      {0, 0, 0, 0, no_op},
      {1, 0, 0, 0, no_op},
      {2, 1, 0, 0,
       "integrating: 2 head(s) stand; `varn converge` merges 1 of them into this line — 1 "
       "head(s) after\n"},
      {2, 0, 1, 0,
       "integrating: 2 head(s) stand; `varn converge` mints no merge (fast-forward), retires 1 "
       "superseded — 1 head(s) after\n"},
      {2, 0, 0, 1,
       "integrating: 2 head(s) stand; `varn converge` mints no merge (fast-forward), and leaves 1 "
       "divergent head(s) standing — 2 head(s) after\n"},
      {5, 2, 1, 1,
       "integrating: 5 head(s) stand; `varn converge` merges 2 of them into this line, retires 1 "
       "superseded, and leaves 1 divergent head(s) standing — 2 head(s) after\n"},
      {4, 1, 0, 0,
       "integrating: 4 head(s) stand; `varn converge` merges 1 of them into this line, and leaves "
       "2 head(s) standing that share no ancestor with this line (`varn merge <head>` folds one "
       "in by name) — 3 head(s) after\n",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    HeadPartition partition;
    partition.foldable = some_heads(c.merged, 1);
    partition.superseded = some_heads(c.retired, 2);
    partition.standing = some_heads(c.divergent, 3);
    partition.unrelated = some_heads(c.unrelated, 5);
    // The base is set only where there is a head to stand on; integration_line does not read it,
    // so it only keeps the partition plausible.
    if (c.heads > 0) partition.base = some_heads(1, 4).front();
    EXPECT_EQ(integration_line(c.heads, partition), c.line);
  }
}

// A host whose offer names nothing and whose every fetch answers `answer`, counting requests.
FetchCalls answering_with(const codec::Bytes& answer, int& requests) {
  // `requests` is captured by reference and must outlive the returned calls, while `answer` is
  // copied into the lambda, so a temporary may be passed for it. Both lambdas raise the same
  // counter, which is why the tests see one total for offers and fetches together.
  FetchCalls calls;
  calls.offer =
      [&requests](const SyncHost&,
                  std::span<const codec::Oid>) -> std::expected<std::vector<codec::Oid>, CliError> {
    ++requests;
    return std::vector<codec::Oid>{};
  };
  calls.fetch = [&requests, answer](const SyncHost&, std::span<const codec::Oid>,
                                    std::span<const codec::Oid>,
                                    std::uint32_t) -> std::expected<codec::Bytes, CliError> {
    ++requests;
    return answer;
  };
  return calls;
}

// One recorded version with no absent parents means there is no frontier, so the refusal has to
// come before either lambda is called. The answer is left empty because it should not be used, and
// the zero count at the end proves that it was not.
TEST(FetchChanges, ADeepenOfAWholeHistoryAsksNothing) {
  testing::SignedHistory receiver;
  receiver.record({{"a.txt", "one\n"}}, "base");
  int requests = 0;
  auto refused =
      fetch_changes(receiver.handle, "http://127.0.0.1:9", 3, OutputMode::kHuman,
                    SyncHost{"http://127.0.0.1:9", nullptr, nullptr}, answering_with({}, requests));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "nothing to deepen — this position holds its whole history already. `varn fetch` "
            "without --deepen takes whatever the remote has that is new");
  EXPECT_EQ(refused.error().code, "error");
  EXPECT_EQ(requests, 0);
}

// The sender's bundle keeps its version but loses its objects and keys, so the receiver learns
// that a.txt exists and cannot obtain its content. The fetch is still expected to return an
// outcome, with the gap visible in the count and in the text.
TEST(FetchChanges, ObjectsAHostWithheldAreCountedAfterTheRows) {
  testing::SignedHistory sender;
  sender.record({{"a.txt", "one\n"}}, "base");
  auto full = core::build_sync_bundle_wrapper(sender.handle.engine, {});
  ASSERT_TRUE(full.has_value());
  auto bundle = codec::decode_bundle(*full);
  ASSERT_TRUE(bundle.has_value());
  // Keys are cleared along with the objects, so the bundle carries no key for content that it does
  // not hold; it is then encoded again so that the receiver gets a well-formed answer.
  bundle->body.objects.clear();
  bundle->body.keys.clear();
  auto withheld = codec::encode_bundle(*bundle);
  ASSERT_TRUE(withheld.has_value());

  testing::SignedHistory receiver;
  int requests = 0;
  const std::string url = "http://127.0.0.1:9";
  auto fetched =
      fetch_changes(receiver.handle, url, std::nullopt, OutputMode::kHuman,
                    SyncHost{url, nullptr, nullptr}, answering_with(*withheld, requests));
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
  // The offer and the refresh, then one round more asking for what is missing, which brings none.
  EXPECT_EQ(requests, 4);
  // The sender recorded a single file, so exactly one object is named and lacking, while the
  // verdict for its path is reported all the same.
  EXPECT_EQ(fetched->missing, 1u);
  EXPECT_EQ(fetched->verdicts.size(), 1u);
  // The full text is compared to pin the order as well: the rows, then the missing objects, then
  // the integration line, then the note about the working tree, which appears because there is a
  // verdict.
  EXPECT_EQ(fetched->text,
            "fetched from " + url +
                " as me:\n"
                "  a.txt                    converged\n"
                "1 referenced object(s) did not arrive — withheld by the server, or the server "
                "predates address-answered wants; `varn pull --assume-nothing` forces a full "
                "negotiation if you believe it should have them\n"
                "integrating: nothing to fold — this line already holds every head (`varn "
                "converge` is a no-op)\n"
                "nothing was written to the working tree — `varn rehome` materializes what arrived "
                "(it refuses over uncaptured edits; `varn surface --force` overwrites them)\n");
  // The operation is recorded although an object is missing, because recording depends on the
  // verdicts and not on completeness.
  EXPECT_EQ(receiver.ops().back().kind, "fetch");
  EXPECT_EQ(receiver.ops().back().description, "fetch from " + url + " (1 path(s))");
}

// An answer damaged on the way, or one that is not the sync bundle a fetch asks for, is refused
// whole: nothing of it reaches the position and no operation is recorded.
TEST(FetchChanges, AnAnswerThatIsNotTheSyncBundleAskedForIsRefused) {
  // One good bundle is the source of the damaged variants, each with a single defect, so every
  // refusal can be traced to that one change.
  testing::SignedHistory sender;
  sender.record({{"a.txt", "one\n"}}, "base");
  auto full = core::build_sync_bundle_wrapper(sender.handle.engine, {});
  ASSERT_TRUE(full.has_value());
  auto decoded = codec::decode_bundle(*full);
  ASSERT_TRUE(decoded.has_value());
  // One file gives one key, so the first entry of the map is the only one, and its address also
  // finds the matching object below.
  ASSERT_EQ(decoded->body.keys.size(), 1u);
  const codec::Oid address = decoded->body.keys.begin()->first;

  // The map node is taken out, changed and put back under its old address. Its content now hashes
  // to another address, `moved`, which no version names, and that is the address the refusal is
  // expected to show.
  codec::Bundle flipped_object = *decoded;
  auto object = flipped_object.body.objects.extract(address);
  object.mapped().ciphertext.back() ^= 1;
  // The address has to be computed before the node is moved back into the map, because the handle
  // is empty after the insert.
  const codec::Oid moved = codec::sealed_object_address(object.mapped());
  flipped_object.body.objects.insert(std::move(object));
  codec::Bundle flipped_key = *decoded;
  // Flipping the lowest bit of the byte at index 31 leaves the key's length and its entry in the
  // map intact, so the bundle still decodes and the fault shows only when the key is tried on its
  // object.
  flipped_key.body.keys.at(address).data()[31] ^= 1;
  codec::Bytes trailing = *full;
  trailing.push_back(7);
  // Properly encoded but of another kind, so this case tests that the kind of bundle is checked
  // and not just whether it can be decoded.
  const codec::Bundle grant{codec::TargetedGrant{"me"}, {}};

  struct Case {
    std::string name;
    codec::Bytes answer;
    std::string error;
  };
  // `error` is searched for within the message rather than compared whole, so text put around it
  // does not break the test.
  const std::vector<Case> cases = {
      {"an object's byte flipped", codec::encode_bundle(flipped_object).value(),
       "bundle refused: object " + codec::oid_short_hex(moved) +
           " is named by none of its versions and was not asked for — its bytes were damaged on "
           "the way"},
      {"a key's byte flipped", codec::encode_bundle(flipped_key).value(),
       "bundle refused: the content key it carries for object " + codec::oid_short_hex(address) +
           " does not open it — the bundle was damaged on the way"},
      {"a byte after the end", trailing, "bundle has 1 trailing byte(s) after its end"},
      {"a targeted grant", codec::encode_bundle(grant).value(),
       "the host answered with a targeted grant bundle (tag 1) where a sync bundle belongs"},
  };
  // Each case gets a new receiver, so anything wrongly kept from one answer cannot affect the
  // next. Heads and operations are noted before the fetch because the later checks compare against
  // them instead of assuming that both are empty.
  for (const Case& c : cases) {
    testing::SignedHistory receiver;
    const auto ops_before = receiver.ops().size();
    const auto heads_before = receiver.handle.engine.graph_heads();
    int requests = 0;
    const std::string url = "http://127.0.0.1:9";
    auto fetched =
        fetch_changes(receiver.handle, url, std::nullopt, OutputMode::kHuman,
                      SyncHost{url, nullptr, nullptr}, answering_with(c.answer, requests));
    ASSERT_FALSE(fetched.has_value()) << c.name;
    EXPECT_NE(fetched.error().message.find(c.error), std::string::npos)
        << c.name << ": " << fetched.error().message;
    // The handle is reopened before the checks so that they look at the state found on a fresh
    // opening, not only at what the failed fetch left in memory.
    receiver.reopen();
    EXPECT_EQ(receiver.handle.engine.graph_heads(), heads_before) << c.name;
    // Asked for the sender's original address, which catches content that was stored before the
    // bundle as a whole was refused, as could happen where only the key or the end of the bytes is
    // bad.
    EXPECT_FALSE(receiver.handle.engine.objects().holds(address)) << c.name;
    EXPECT_EQ(receiver.ops().size(), ops_before) << c.name;
  }
}

}  // namespace
}  // namespace varn::work
