/*
 * Pins the retention code from log record to report text. The first three tests are pure:
 * hand-built records, answers and classes go in, and whole values or the exact report text are
 * compared. The last one covers the asking, first through a fake client that records what it was
 * asked, then through the build's real client against a local port where no host is expected to
 * answer.
 */
#include "varn-work/sync/retention.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "varn-work/testing/fake_info_client.hpp"

namespace varn::work {
namespace {

// What a host says at `/info`, as far as the retention and the delivery read it.
RelayInfo host_info(bool forge, std::optional<std::uint32_t> retention_days = std::nullopt) {
  // Only the two fields that classify_retention reads are set; the rest keep their defaults.
  RelayInfo info;
  info.forge = forge;
  info.backup_retention_days = retention_days;
  return info;
}

// Barrier defaults to true because collect_disclosures skips a record without it; a case passes
// false to show that skip.
core::OpRecord retention_op(std::string kind, std::string description, bool barrier = true) {
  core::OpRecord record;
  record.kind = std::move(kind);
  record.description = std::move(description);
  record.barrier = barrier;
  return record;
}

TEST(CollectDisclosures, HostsOnceInFirstSeenOrderAndTheUnnamedCounted) {
  // Each row's name is streamed into the failure message, since the loop would otherwise not tell
  // which row failed.
  struct Case {
    const char* name;
    std::vector<core::OpRecord> records;
    Disclosures expected;
  };
  // The rows cover the filter, the trimming, the duplicates and the nameless count. In the prefix
  // row both records pass the filter, yet neither starts with its own kind's prefix, so the count
  // is 2 and the host list stays empty.
  const std::vector<Case> cases = {
      {"no disclosure record",
       {retention_op("new", "x", false), retention_op("burn", "burn a")},
       {}},
      {"the same host twice, once padded, is one host",
       {retention_op("push", "push → https://r.example"),
        retention_op("push", "push →   https://r.example  ")},
       {{"https://r.example"}, 0}},
      {"hosts in the order first recorded",
       {retention_op("push", "push → b"), retention_op("propose", "propose → a"),
        retention_op("push", "push → b")},
       {{"b", "a"}, 0}},
      {"a push naming nothing but spaces is unnamed",
       {retention_op("push", "push →    ")},
       {{}, 1}},
      {"the prefix follows the record's kind",
       {retention_op("propose", "push → https://r.example"), retention_op("push", "pushed")},
       {{}, 2}},
      {"only barriers count", {retention_op("push", "push → r", false)}, {}},
  };
  // Disclosures compares its hosts as a vector, so a wrong order fails as surely as a wrong host.
  for (const Case& c : cases) {
    EXPECT_EQ(collect_disclosures(c.records), c.expected) << c.name;
  }
}

TEST(ClassifyRetention, TheAnswerOrTheFirstLineOfTheFailure) {
  using Kind = RetentionClass::Kind;
  struct Case {
    const char* name;
    std::expected<RelayInfo, std::string> answer;
    RetentionClass expected;
  };
  // The relay row passes 7 days and expects 0, which proves the forge flag is read before the
  // window. The last two rows differ on purpose: an empty failure becomes "no answer", while a
  // blank first line stays an empty reason and the "why" after it is not used.
  const std::vector<Case> cases = {
      {"a forge with a window", host_info(true, 30), {Kind::kForgeWindow, 30, ""}},
      {"a forge without one", host_info(true), {Kind::kForgeNoWindow, 0, ""}},
      {"a relay (a window it gives means nothing)", host_info(false, 7), {Kind::kRelay, 0, ""}},
      {"an empty failure", std::unexpected(std::string()), {Kind::kCouldNotAsk, 0, "no answer"}},
      {"the first line, trimmed, its CRLF gone",
       std::unexpected(std::string("  timed out after 5 s \r\nsecond line")),
       {Kind::kCouldNotAsk, 0, "timed out after 5 s"}},
      {"a first line of nothing but blanks",
       std::unexpected(std::string("   \nwhy")),
       {Kind::kCouldNotAsk, 0, ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_retention(c.answer), c.expected) << c.name;
}

TEST(RetentionReport, EachHostsSentenceAndTheUnnamedWarning) {
  using Kind = RetentionClass::Kind;
  // Neither hosts nor nameless records must give no text at all, not even a heading.
  EXPECT_EQ(render_retention_report({}, 0), "");
  // One host for each of the four kinds, so every branch of retention_line is rendered. The last
  // reason carries a raw escape character, which must come out below as the visible ␛ and never
  // reach a terminal as a control sequence.
  const std::vector<std::pair<std::string, RetentionClass>> hosts = {
      {"https://forge.example", {Kind::kForgeWindow, 30, ""}},
      {"https://bare.example", {Kind::kForgeNoWindow, 0, ""}},
      {"https://relay.example", {Kind::kRelay, 0, ""}},
      {"https://gone.example", {Kind::kCouldNotAsk, 0, "refused\x1b[2J"}},
  };
  // The text is compared whole, so any change to the wording, the indentation or the line feeds in
  // the renderer has to be made here too.
  EXPECT_EQ(
      render_retention_report(hosts, 2),
      "  disclosed to 4 host(s) — each bounds the destruction differently:\n"
      "    https://forge.example — FORGE — when a signed purge reaches this forge on a sync and "
      "the forge honors it, it deletes its copy of the bytes; the operator's backups retain the "
      "rows naming the object, its content key among them if it was published, for up to 30 "
      "days. A restore replays the revocation journal, so those rows cannot re-enter a running "
      "forge.\n"
      "    https://bare.example — FORGE — when a signed purge reaches this forge on a sync and the "
      "forge honors it, it deletes its copy of the bytes; UNKNOWN RETENTION: this forge "
      "advertises no window, so how long its operator's backups keep the rows naming the object "
      "cannot be known from here.\n"
      "    https://relay.example — relay — bounded by cooperation only (above); it holds no "
      "backups to advertise.\n"
      "    https://gone.example — COULD NOT ASK (refused␛[2J) — if this host is a forge, its "
      "operator's media may keep a copy for a window this burn could not learn. Re-check with "
      "`varn remote info`.\n"
      "  ⚠ 2 recorded push(es) do not name their host, so no retention window could be checked "
      "for them. If any went to a forge, its operator's media may still hold a copy.\n");
  // With no host the heading is left out and the warning opens the section.
  EXPECT_TRUE(render_retention_report({}, 1).starts_with("  ⚠ 1 recorded push(es)"));
}

TEST(AskRetention, AsksForFiveSecondsAtMost) {
  testing::FakeInfoClient client;
  client.answer = host_info(true, 14);
  // The 14 days come back through classify_retention, so this also checks that the client's answer
  // is passed on unchanged.
  EXPECT_EQ(ask_retention(client, "https://forge.example"),
            (RetentionClass{RetentionClass::Kind::kForgeWindow, 14, ""}));
  // Checks the host text and the limit, and that the client was asked exactly once. The literal 5
  // is deliberate: changing kRetentionAskSeconds fails here.
  EXPECT_EQ(client.asked,
            (std::vector<std::pair<std::string, std::uint32_t>>{{"https://forge.example", 5}}));
  // The client of this build asks for real; a host that is down reads as the transport's text.
  const RetentionClass down = ask_retention(sync_grant_client(), "http://127.0.0.1:1");
  EXPECT_EQ(down.kind, RetentionClass::Kind::kCouldNotAsk);
  // Only the start is compared, because what follows the parenthesis is the system's own wording
  // of the failure.
  EXPECT_TRUE(down.reason.starts_with(
      "http: info failed against http://127.0.0.1:1/info: could not reach it ("))
      << down.reason;
}

}  // namespace
}  // namespace varn::work
