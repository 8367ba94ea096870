#include "varn-net/relay_records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "varn-net/info_answer.hpp"

namespace varn::net {
namespace {

codec::PublicKey key_of(std::uint8_t fill) {
  codec::PublicKey key;
  key.bytes.fill(fill);
  return key;
}

// Member order and spelling are what peers compare, so the whole text is pinned.
TEST(RelayInfoRecord, RelayAnswersByteForByte) {
  Allowlists open;
  EXPECT_EQ(
      write_relay_info(relay_info_answer(open, "0.4.26")),
      R"j({"version":"varn relay 0.4.26 (format v14.0)","crate_version":"0.4.26",)j"
      R"j("format_major":14,"format_minor":0,"allowed_pubkeys":[],"grant_pubkeys":[],)j"
      R"j("relay_pubkey":null,"forge":false,"backup_retention_days":null,"fetch_depth":true,)j"
      R"j("late_attestations":true,"authenticated_reads":false,"grant_batch":false,)j"
      R"j("standing_supersede":false})j");

  const std::string k1(64, 'a'), k2(64, '0');
  Allowlists two{{key_of(0xaa), key_of(0x00)}, std::nullopt};
  const std::string listed =
      R"j({"version":"varn relay 0.4.26 (format v14.0)","crate_version":"0.4.26",)j"
      R"j("format_major":14,"format_minor":0,"allowed_pubkeys":[")j" +
      k1 + R"j(",")j" + k2 + R"j("],"grant_pubkeys":[")j" + k1 + R"j(",")j" + k2 +
      R"j("],"relay_pubkey":null,"forge":false,"backup_retention_days":null,"fetch_depth":true,)j"
      R"j("late_attestations":true,"authenticated_reads":true,"grant_batch":false,)j"
      R"j("standing_supersede":false})j";
  EXPECT_EQ(write_relay_info(relay_info_answer(two, "0.4.26")), listed);

  Allowlists grant_only{{}, std::vector<codec::PublicKey>{key_of(0x11)}};
  const RelayInfo info = relay_info_answer(grant_only, "0.4.26");
  EXPECT_TRUE(info.allowed_pubkeys.empty());
  EXPECT_EQ(info.grant_pubkeys, std::vector<std::string>{std::string(64, '1')});
  EXPECT_FALSE(info.authenticated_reads);
  EXPECT_EQ(read_relay_info(write_relay_info(info)), info);
}

TEST(RelayInfoRecord, OptionalValuesAreWrittenWhenPresent) {
  RelayInfo info;
  info.version = "forge x";
  info.relay_pubkey = std::string(64, 'f');
  info.forge = true;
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
  const std::string minimal =
      R"j({"format_major":14,"allowed_pubkeys":[],"format_minor":0,"version":"anything")j";
  EXPECT_EQ(read_relay_info(minimal + "}"), least);
  EXPECT_EQ(read_relay_info(minimal + R"j(,"extra":[1,{"a":2}],"other":{"x":null}})j"), least);
  EXPECT_EQ(read_relay_info(minimal + R"j(,"backup_retention_days":null})j"), least);
}

TEST(RelayInfoRecord, RefusesMissingMembersWrongTypesAndRanges) {
  const std::string rest = R"j("version":"v","format_minor":0,"allowed_pubkeys":[])j";
  EXPECT_EQ(read_relay_info(R"j({"version":"v","format_major":14,"format_minor":0})j").error(),
            "missing field `allowed_pubkeys`");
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
  for (const Case& c : refused) EXPECT_FALSE(read_relay_info(c.json)) << c.what;
  EXPECT_NE(read_relay_info("[]").error().find("struct RelayInfo"), std::string::npos);
}

TEST(StowReportRecord, WritesBytesAlwaysAndDeferredOnlyWhenKnown) {
  EXPECT_EQ(write_stow_report({120, std::nullopt}), R"j({"bytes_received":120})j");
  EXPECT_EQ(write_stow_report({}), R"j({"bytes_received":null})j");
  EXPECT_EQ(write_stow_report({1097, 3}), R"j({"bytes_received":1097,"changes_deferred":3})j");
  EXPECT_EQ(write_stow_report({std::nullopt, 0}),
            R"j({"bytes_received":null,"changes_deferred":0})j");
}

TEST(StowReportRecord, ReadsPresentAbsentAndNullAlike) {
  EXPECT_EQ(read_stow_report("{}"), StowReport{});
  EXPECT_EQ(read_stow_report(R"j({"bytes_received":null,"x":1})j"), StowReport{});
  EXPECT_EQ(read_stow_report(R"j({"bytes_received":18446744073709551615,"changes_deferred":2})j"),
            (StowReport{18446744073709551615ull, 2}));
  EXPECT_FALSE(read_stow_report("not json"));
  EXPECT_FALSE(read_stow_report(R"j({"bytes_received":-1})j"));
  EXPECT_FALSE(read_stow_report(R"j({"bytes_received":"1"})j"));
}

}  // namespace
}  // namespace varn::net
