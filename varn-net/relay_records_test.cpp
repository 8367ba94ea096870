/*
 * Pins the wire text of the two JSON records in both directions. The writer's output is compared
 * as whole strings, and the reader's results as whole records through their defaulted equality, so
 * a value landing in the wrong member fails the test too. Round trips feed the writer's text back
 * to the reader, while hand-written JSON covers what the writer would not produce: other member
 * orders, unknown members, duplicates, wrong types and extreme nesting. Refusals are compared by
 * their full message, so rewording an error means changing these tests as well.
 */
#include "varn-net/relay_records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "varn-net/info_answer.hpp"

namespace varn::net {
namespace {

// Filling every byte alike makes the hex form easy to write by hand: 0xaa over the whole key
// becomes 64 times the letter a, and 0x11 becomes 64 times the digit 1.
codec::PublicKey key_of(std::uint8_t fill) {
  codec::PublicKey key;
  key.bytes.fill(fill);
  return key;
}

// Member order and spelling are what peers compare, so the whole text is pinned.
TEST(RelayInfoRecord, RelayAnswersByteForByte) {
  // Default lists hold no push keys and no grant list, so both key arrays come out empty and
  // authenticated_reads is false. The format version is part of the pinned text twice, inside the
  // version string and as two numbers, so a new format changes both.
  Allowlists open;
  EXPECT_EQ(
      write_relay_info(relay_info_answer(open, "0.4.26")),
      R"j({"version":"varn relay 0.4.26 (format v14.0)","crate_version":"0.4.26",)j"
      R"j("format_major":14,"format_minor":0,"allowed_pubkeys":[],"grant_pubkeys":[],)j"
      R"j("relay_pubkey":null,"forge":false,"backup_retention_days":null,"fetch_depth":true,)j"
      R"j("late_attestations":true,"authenticated_reads":false,"grant_batch":false,)j"
      R"j("standing_supersede":false})j");

  // The a-key is listed before the 0-key on purpose: the answer keeps the order of the list, and
  // sorting would swap them. The all-zero key also shows that leading zeros are written out.
  const std::string k1(64, 'a'), k2(64, '0');
  // With no grant list of its own, the answer repeats the push keys under grant_pubkeys, and a
  // non-empty push list turns authenticated_reads on.
  Allowlists two{{key_of(0xaa), key_of(0x00)}, std::nullopt};
  const std::string listed =
      R"j({"version":"varn relay 0.4.26 (format v14.0)","crate_version":"0.4.26",)j"
      R"j("format_major":14,"format_minor":0,"allowed_pubkeys":[")j" +
      k1 + R"j(",")j" + k2 + R"j("],"grant_pubkeys":[")j" + k1 + R"j(",")j" + k2 +
      R"j("],"relay_pubkey":null,"forge":false,"backup_retention_days":null,"fetch_depth":true,)j"
      R"j("late_attestations":true,"authenticated_reads":true,"grant_batch":false,)j"
      R"j("standing_supersede":false})j";
  EXPECT_EQ(write_relay_info(relay_info_answer(two, "0.4.26")), listed);

  // The reverse case: a grant list beside an empty push list. The grant key does not leak into
  // allowed_pubkeys, and authenticated_reads stays false because it follows the push list alone.
  Allowlists grant_only{{}, std::vector<codec::PublicKey>{key_of(0x11)}};
  const RelayInfo info = relay_info_answer(grant_only, "0.4.26");
  EXPECT_TRUE(info.allowed_pubkeys.empty());
  EXPECT_EQ(info.grant_pubkeys, std::vector<std::string>{std::string(64, '1')});
  EXPECT_FALSE(info.authenticated_reads);
  // Comparing the result with a plain record also requires that the read succeeded, as a result
  // holding an error never equals a value.
  EXPECT_EQ(read_relay_info(write_relay_info(info)), info);
}

TEST(RelayInfoRecord, OptionalValuesAreWrittenWhenPresent) {
  RelayInfo info;
  info.version = "forge x";
  info.relay_pubkey = std::string(64, 'f');
  info.forge = true;
  // 4294967295 is 2^32 - 1, the largest value the member can hold. It must survive the round trip
  // below, whereas one more is refused by the reader.
  info.backup_retention_days = 4294967295u;
  EXPECT_EQ(write_relay_info(info),
            R"j({"version":"forge x","crate_version":null,"format_major":0,"format_minor":0,)j"
            R"j("allowed_pubkeys":[],"grant_pubkeys":[],"relay_pubkey":")j" +
                std::string(64, 'f') +
                R"j(","forge":true,"backup_retention_days":4294967295,"fetch_depth":false,)j"
                R"j("late_attestations":false,"authenticated_reads":false,"grant_batch":false,)j"
                R"j("standing_supersede":false})j");
  EXPECT_EQ(read_relay_info(write_relay_info(info)), info);
}

TEST(RelayInfoRecord, ReadsTheLeastObjectAndSkipsUnknownMembers) {
  RelayInfo least;
  least.version = "anything";
  least.format_major = 14;
  // The closing brace is left off so each check can append members before ending the object. Only
  // the four required members are here, in an order the writer does not use, and the optional ones
  // must come back with their defaults.
  const std::string minimal =
      R"j({"format_major":14,"allowed_pubkeys":[],"format_minor":0,"version":"anything")j";
  EXPECT_EQ(read_relay_info(minimal + "}"), least);
  EXPECT_EQ(read_relay_info(minimal + R"j(,"extra":[1,{"a":2}],"other":{"x":null}})j"), least);
  EXPECT_EQ(read_relay_info(minimal + R"j(,"backup_retention_days":null})j"), least);
}

TEST(RelayInfoRecord, RefusesMissingMembersWrongTypesAndRanges) {
  // Holds every required member but format_major, so each case can supply its own without tripping
  // over a duplicate. Cases about another member add a valid 14, which leaves a single reason to
  // refuse.
  const std::string rest = R"j("version":"v","format_minor":0,"allowed_pubkeys":[])j";
  EXPECT_EQ(read_relay_info(R"j({"version":"v","format_major":14,"format_minor":0})j").error(),
            "missing field `allowed_pubkeys`");
  // All four required members are missing here, and the message names version because it comes
  // first in the record's order.
  EXPECT_EQ(read_relay_info("{}").error(), "missing field `version`");
  struct Case {
    const char* what;
    std::string json;
  };
  const Case refused[] = {
      {"major 300", "{" + rest + R"j(,"format_major":300})j"},
      {"major -1", "{" + rest + R"j(,"format_major":-1})j"},
      {"major 14.5", "{" + rest + R"j(,"format_major":14.5})j"},
      {"major as text", "{" + rest + R"j(,"format_major":"14"})j"},
      {"retention 2^32",
       "{" + rest + R"j(,"format_major":14,"backup_retention_days":4294967296})j"},
      {"forge null", "{" + rest + R"j(,"format_major":14,"forge":null})j"},
      {"a key that is a number", R"j({"version":"v","format_major":14,"format_minor":0,)j"
                                 R"j("allowed_pubkeys":[1]})j"},
      {"version null", R"j({"version":null,"format_major":14,"format_minor":0,)j"
                       R"j("allowed_pubkeys":[]})j"},
      {"an array", "[]"},
      {"not JSON", "varn"},
  };
  // Only the refusal matters in this loop, and the label tells which case was accepted by mistake.
  // Exact messages are compared in RefusalTexts.
  for (const Case& c : refused) EXPECT_FALSE(read_relay_info(c.json)) << c.what;
  EXPECT_NE(read_relay_info("[]").error().find("struct RelayInfo"), std::string::npos);
}

// A built document would keep the last of two members silently; a reader that refuses the second
// occurrence keeps a host from hiding one value behind another.
TEST(RelayInfoRecord, RefusalTexts) {
  // The length of this text matters to the last case. It is 69 bytes, so the braces bring the
  // object to 71, the space is byte 72, and the stray x is byte 73, counting from one. Editing it
  // moves the number in that message.
  const std::string least =
      R"j("version":"v","format_major":14,"format_minor":0,"allowed_pubkeys":[])j";
  // The messages separate two kinds of bad number. An integer outside the range, such as 300 or
  // -1, is an invalid value and is quoted; 14.0 is an invalid type, since a number written with a
  // fraction is not taken as an integer even when it is whole.
  const struct {
    std::string json;
    std::string error;
  } cases[] = {
      {"{" + least + R"j(,"format_major":15})j", "duplicate field `format_major`"},
      {"{" + least + R"j(,"version":"w"})j", "duplicate field `version`"},
      {"{" + least + R"j(,"forge":true,"forge":true})j", "duplicate field `forge`"},
      {"{" + least + R"j(,"allowed_pubkeys":[]})j", "duplicate field `allowed_pubkeys`"},
      // a duplicate comes before a missing member, as the document is read in order
      {R"j({"forge":false,"forge":false})j", "duplicate field `forge`"},
      {R"j({"version":"v","format_minor":0,"allowed_pubkeys":[]})j",
       "missing field `format_major`"},
      {R"j({"version":"v","format_major":14,"allowed_pubkeys":[]})j",
       "missing field `format_minor`"},
      {R"j({"version":"v","format_major":300,"format_minor":0,"allowed_pubkeys":[]})j",
       "invalid value for `format_major`: 300, expected an integer from 0 to 255"},
      {R"j({"version":"v","format_major":-1,"format_minor":0,"allowed_pubkeys":[]})j",
       "invalid value for `format_major`: -1, expected an integer from 0 to 255"},
      {R"j({"version":"v","format_major":14.0,"format_minor":0,"allowed_pubkeys":[]})j",
       "invalid type for `format_major`: number, expected an integer from 0 to 255"},
      {R"j({"version":"v","format_major":null,"format_minor":0,"allowed_pubkeys":[]})j",
       "invalid type for `format_major`: null, expected an integer from 0 to 255"},
      {"{" + least + R"j(,"backup_retention_days":4294967296})j",
       "invalid value for `backup_retention_days`: 4294967296, expected an integer from 0 to "
       "4294967295 or null"},
      {"{" + least + R"j(,"backup_retention_days":"30"})j",
       "invalid type for `backup_retention_days`: string, expected an integer from 0 to "
       "4294967295 or null"},
      {"{" + least + R"j(,"relay_pubkey":7})j",
       "invalid type for `relay_pubkey`: number, expected a string or null"},
      {"{" + least + R"j(,"grant_pubkeys":{"a":"b"}})j",
       "invalid type for `grant_pubkeys`: object, expected a sequence of strings"},
      {"{" + least + R"j(,"grant_pubkeys":null})j",
       "invalid type for `grant_pubkeys`: null, expected a sequence of strings"},
      {"{" + least + R"j(,"grant_pubkeys":["a",["b"]]})j",
       "invalid type for `grant_pubkeys`: array, expected a string"},
      {"{" + least + R"j(,"grant_pubkeys":["a",null]})j",
       "invalid type for `grant_pubkeys`: null, expected a string"},
      {"{" + least + R"j(,"forge":[]})j", "invalid type for `forge`: array, expected a boolean"},
      {"[]", "invalid type: array, expected struct RelayInfo"},
      {"\"text\"", "invalid type: string, expected struct RelayInfo"},
      {"null", "invalid type: null, expected struct RelayInfo"},
      {"", "expected struct RelayInfo: the text is not a JSON document (it fails at byte 1)"},
      {"{" + least + "} x",
       "expected struct RelayInfo: the text is not a JSON document (it fails at byte 73)"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_relay_info(c.json).error(), c.error) << c.json;
}

TEST(RelayInfoRecord, UnknownMembersOfAnyShapeAreSkipped) {
  const std::string least =
      R"j("version":"v","format_major":14,"format_minor":0,"allowed_pubkeys":[])j";
  RelayInfo expected;
  expected.version = "v";
  expected.format_major = 14;
  // Known names nested inside an unknown member must neither fill the record nor count as
  // duplicates, as with the inner version and the doubled format_major. Names match exactly, so a
  // capital letter or a trailing space makes a name unknown.
  const std::string shapes[] = {
      R"j("x":null)j",
      R"j("x":[1,{"version":2,"forge":[true]},[[[]]]])j",
      R"j("x":{"format_major":1,"format_major":2,"y":{"z":[{}]}})j",
      // an unknown name may occur twice: nothing of it is kept
      R"j("x":1,"x":"two")j",
      R"j("Version":"w","forge ":true)j",
  };
  // Each shape is tried before and after the required members. Placed first, it shows that the
  // reader finds its way back to the outer object after skipping; placed last, that skipping does
  // not disturb what was already read.
  for (const auto& shape : shapes) {
    EXPECT_EQ(read_relay_info("{" + shape + "," + least + "}"), expected) << shape;
    EXPECT_EQ(read_relay_info("{" + least + "," + shape + "}"), expected) << shape;
  }
}

// Ten million levels of nesting, inside an unknown member or as the whole document, are passed
// over without deepening the stack.
TEST(RelayInfoRecord, DeepNestingIsSkippedWithoutRecursion) {
  constexpr std::size_t kDepth = 10'000'000;
  const std::string least =
      R"j("version":"v","format_major":14,"format_minor":0,"allowed_pubkeys":[])j";
  const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  const auto info = read_relay_info("{\"x\":" + deep + "," + least + "}");
  // The result is dereferenced next, so a failed read has to end the test here.
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->format_major, 14);
  // Skipped content must still be well formed: the same brackets left unclosed are refused.
  EXPECT_FALSE(read_relay_info("{\"x\":" + std::string(kDepth, '[') + "}"));
  EXPECT_EQ(read_stow_report(deep).error(), "invalid type: array, expected struct StowReport");
  // Objects nest through a member name, so they are tried separately from arrays, at a tenth of
  // the depth: one million levels around a single 1. The bytes_received that follows must still be
  // read as 5.
  std::string objects;
  for (std::size_t i = 0; i < kDepth / 10; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kDepth / 10, '}');
  EXPECT_EQ(read_stow_report("{\"x\":" + objects + ",\"bytes_received\":5}"), (StowReport{5, {}}));
}

TEST(StowReportRecord, WritesBytesAlwaysAndDeferredOnlyWhenKnown) {
  EXPECT_EQ(write_stow_report({120, std::nullopt}), R"j({"bytes_received":120})j");
  EXPECT_EQ(write_stow_report({}), R"j({"bytes_received":null})j");
  EXPECT_EQ(write_stow_report({1097, 3}), R"j({"bytes_received":1097,"changes_deferred":3})j");
  // A deferred count of zero is a value, not an absence, so it is written.
  EXPECT_EQ(write_stow_report({std::nullopt, 0}),
            R"j({"bytes_received":null,"changes_deferred":0})j");
}

TEST(StowReportRecord, ReadsPresentAbsentAndNullAlike) {
  // An empty object and an explicit null both give the default report, so a reader cannot tell the
  // two apart.
  EXPECT_EQ(read_stow_report("{}"), StowReport{});
  EXPECT_EQ(read_stow_report(R"j({"bytes_received":null,"x":1})j"), StowReport{});
  // 18446744073709551615 is 2^64 - 1, the top of the range, and must arrive without losing a
  // digit.
  EXPECT_EQ(read_stow_report(R"j({"bytes_received":18446744073709551615,"changes_deferred":2})j"),
            (StowReport{18446744073709551615ull, 2}));
  EXPECT_FALSE(read_stow_report("not json"));
  EXPECT_FALSE(read_stow_report(R"j({"bytes_received":-1})j"));
  EXPECT_FALSE(read_stow_report(R"j({"bytes_received":"1"})j"));
  EXPECT_EQ(read_stow_report(R"j({"bytes_received":1,"bytes_received":2})j").error(),
            "duplicate field `bytes_received`");
  // One past the 64-bit range is reported as a wrong type, without quoting the number, unlike
  // 4294967296 for backup_retention_days, which is reported as an out-of-range value.
  EXPECT_EQ(read_stow_report(R"j({"changes_deferred":18446744073709551616})j").error(),
            "invalid type for `changes_deferred`: number, expected an integer from 0 to "
            "18446744073709551615 or null");
  EXPECT_EQ(read_stow_report("[1]").error(), "invalid type: array, expected struct StowReport");
}

}  // namespace
}  // namespace varn::net
