/*
 * Checks the report's three text forms and the sender's rules without any network. The report
 * tests build from literal configuration entries and log text, then compare the resulting strings
 * whole or by fragment. The sender tests replace the post with a recording function and use
 * environment variables to fix the clock and move the configuration into a scratch folder. They
 * write a configuration, and a log where the case has one, call send(), and judge the run by the
 * recorded posts and by what is left in the spool and the configuration.
 */
#include "varn-cli/telemetry.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <vector>

#include "varn-cli/version.hpp"
#include "varn-work/settings/config.hpp"
#include "varn-work/telemetry/spool.hpp"
#include "varn-work/testing/scratch_dir.hpp"

namespace varn::cli {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ScratchDir;

// Binary mode keeps the bytes as they are on disk. A missing file reads as an empty string, so
// comparing with non-empty text also proves that the file exists.
std::string report_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// After trimming, the log gives `log`, `log`, an empty line, `new` and another empty line, hence
// log 2 and new 1. The first word of the last-open record is the changes bucket, the second the
// open time, and `more` is ignored.
TEST(TelemetryReport, CountsTrimmedLinesAndReadsTheBuckets) {
  const TelemetryReport report = build_report(
      {{"telemetry-id", " 00112233445566778899aabbccddeeff "}, {"telemetry-class", " internal "}},
      "log\nlog\r\n\n  new  \n\t\n", "10k+ 3s+ more\n");
  EXPECT_EQ(report.version, kVersion);
  EXPECT_EQ(report.platform, work::telemetry_platform());
  EXPECT_EQ(report.report_class, "internal");
  EXPECT_EQ(report.telemetry_id, "00112233445566778899aabbccddeeff");
  EXPECT_EQ(report.verbs, (decltype(report.verbs){{"log", 2}, {"new", 1}}));
  EXPECT_EQ(report.changes, "10k+");
  EXPECT_EQ(report.repo_open, "3s+");

  const std::string platform(work::telemetry_platform());
  // The version is spelled out in this text and in the rows below, so raising kVersion means
  // editing both literals as well.
  EXPECT_EQ(report_json(report),
            "{\"version\":\"0.4.26\",\"platform\":\"" + platform +
                "\",\"class\":\"internal\",\"telemetry_id\":\"00112233445566778899aabbccddeeff\","
                "\"verbs\":{\"log\":2,\"new\":1},\"changes\":\"10k+\",\"repo_open\":\"3s+\"}");
  EXPECT_EQ(report_tsv(report), "version\t0.4.26\nplatform\t" + platform +
                                    "\nclass\tinternal\ntelemetry_id\t"
                                    "00112233445566778899aabbccddeeff\nverb\tlog\t2\nverb\tnew\t1\n"
                                    "changes\t10k+\nrepo_open\t3s+\n");
}

// The class is matched by exact case. An id of blanks counts as no id.
TEST(TelemetryReport, ClassIdAndEmptyLog) {
  const struct {
    std::optional<std::string> klass;
    std::string_view want;
  } classes[] = {{std::nullopt, "unknown"}, {"Internal", "unknown"}, {"internal", "internal"}};
  for (const auto& c : classes) {
    codec::KeyValues config{{"telemetry-id", "  "}};
    // With no value the key is left out altogether, which tests a missing entry rather than an
    // empty one.
    if (c.klass) config.emplace("telemetry-class", *c.klass);
    const TelemetryReport report = build_report(config, "", std::nullopt);
    EXPECT_EQ(report.report_class, c.want);
    EXPECT_EQ(report.telemetry_id, std::nullopt);
    EXPECT_TRUE(report.verbs.empty());
    const std::string json = report_json(report);
    // A missing last-open record falls back to the lowest buckets, and a missing id is a JSON
    // null, not an empty string.
    EXPECT_NE(json.find(",\"telemetry_id\":null,\"verbs\":{},\"changes\":\"0\",\"repo_open\":"
                        "\"<100ms\"}"),
              std::string::npos)
        << json;
    const std::string tsv = report_tsv(report);
    // An empty log gives no verb row at all, so `changes` follows the id directly.
    EXPECT_NE(tsv.find("telemetry_id\t-\nchanges\t0\nrepo_open\t<100ms\n"), std::string::npos)
        << tsv;
  }
}

TEST(TelemetryReport, HostileLogLinesKeepTheFormsWellFormed) {
  const TelemetryReport report =
      build_report({}, "a\"b\nc\\d\ne\tf\ng\x1b[2Jh\n\xff\n", std::nullopt);
  const std::string json = report_json(report);
  // The last argument turns parse exceptions off: a malformed document comes back as a discarded
  // value, which the next line can report together with its text.
  const auto parsed = nlohmann::json::parse(json, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << json;
  EXPECT_EQ(parsed["verbs"]["a\"b"], 1);
  EXPECT_EQ(parsed["verbs"]["c\\d"], 1);
  EXPECT_EQ(parsed["verbs"]["e\tf"], 1);
  // Five log lines must stay five keys, including the one made of the single byte 0xFF, which is
  // not valid UTF-8.
  EXPECT_EQ(parsed["verbs"].size(), 5U);
  const std::string tsv = report_tsv(report);
  // The map sorts by byte value, so the tab, escape and 0xFF names come last. Each becomes `-` but
  // keeps its own row; their counts are not added together.
  EXPECT_NE(tsv.find("verb\ta\"b\t1\nverb\tc\\d\t1\nverb\t-\t1\nverb\t-\t1\nverb\t-\t1\n"),
            std::string::npos)
      << tsv;
  EXPECT_EQ(print_telemetry_preview(report, true).find('\x1b'), std::string::npos);
}

// Only the header depends on the on/off flag; the field list and the JSON line are the same in
// both.
TEST(TelemetryReport, PreviewHeaderFieldsAndJson) {
  const TelemetryReport report = build_report({}, "status\n", std::nullopt);
  const std::string fields =
      "  version       the varn version (compile-time constant)\n"
      "  platform      the build target (compile-time constant)\n"
      "  class         'internal' on our own machines, else 'unknown'\n"
      "  telemetry_id  16 random bytes minted by `varn telemetry on`, deleted by `off`\n"
      "  verbs         a count per verb since the last send; burn and maroon count as 'other'\n"
      "  changes       how many changes the last-opened repo holds, as a bucket\n"
      "  repo_open     how long the last repo open took, as a bucket\n"
      "  never: paths, messages, names, arguments, timestamps, or your machine-id\n\n";
  EXPECT_EQ(print_telemetry_preview(report, true),
            "what varn WOULD send (telemetry is off; this preview never leaves the machine):\n" +
                fields + report_json(report) + "\n");
  EXPECT_EQ(print_telemetry_preview(report, false),
            "what varn sends, at most once per 24 hours, after a verb has finished:\n" + fields +
                report_json(report) + "\n");
}

// The sender against a fake poster, in a configuration folder of the test's own.
class TelemetrySender : public ::testing::Test {
 protected:
  // The fixed clock in seconds, from which the day rule's boundary values are computed.
  static constexpr std::uint64_t kNow = 1700000000;

  TelemetrySender()
      : xdg_("XDG_CONFIG_HOME", scratch_.path().string()),
        clock_("VARN_CLOCK", std::to_string(kNow)) {
    // Also creates the parent `varn` folder that write_config needs, as an output stream creates
    // no folders.
    fs::create_directories(spool());
  }
  fs::path spool() const { return scratch_.path() / "varn" / "telemetry"; }
  fs::path config_file() const { return scratch_.path() / "varn" / "config"; }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // sender runs. Earlier content is replaced.
  void write_config(const std::string& text) const {
    std::ofstream(config_file(), std::ios::binary) << text;
  }
  void write_log(const std::string& text) const {
    std::ofstream(spool() / "verbs.log", std::ios::binary) << text;
  }
  // Loads from disk on each call, so a test sees what the sender wrote.
  codec::KeyValues config() const { return work::load_global_config().entries; }
  // Directory order is unspecified, so callers look only at how many names come back.
  std::vector<std::string> entries(std::string_view prefix) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(spool())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(prefix)) names.push_back(name);
    }
    return names;
  }
  // The views are copied because posts_ outlives the call. The hook runs after the body is
  // recorded and before the answer is returned, which is the moment another process could change
  // the configuration.
  void send() {
    telemetry_send(
        [this](std::string_view url, std::string_view body) -> std::expected<int, std::string> {
          posts_.push_back({std::string(url), std::string(body)});
          if (during_post_) during_post_();
          return answer_;
        });
  }

  struct Post {
    std::string url;
    std::string body;
  };
  std::vector<Post> posts_;
  std::expected<int, std::string> answer_ = 200;
  std::function<void()> during_post_;
  // Must stay above xdg_, whose initializer reads its path; members are built in declaration
  // order.
  ScratchDir scratch_;
  ScopedEnv xdg_;
  ScopedEnv clock_;
};

constexpr std::string_view kOn =
    "telemetry-id = 00112233445566778899aabbccddeeff\n"
    "telemetry-endpoint = http://127.0.0.1:9/api/telemetry\n";

// An endpoint and a log are both present, so the blank id alone is what keeps telemetry off.
TEST_F(TelemetrySender, OffReadsNothingAndSendsNothing) {
  write_config("telemetry-endpoint = http://127.0.0.1:9/t\ntelemetry-id =  \n");
  write_log("status\n");
  send();
  EXPECT_TRUE(posts_.empty());
  EXPECT_EQ(report_read(spool() / "verbs.log"), "status\n");
  EXPECT_TRUE(entries("report-").empty());
}

TEST_F(TelemetrySender, AcceptedSendSetsTheTimeAndKeepsTheBodyAsSent) {
  write_config(std::string(kOn));
  write_log("status\nlog\nstatus\n");
  // A second log file without a closing line feed: its one verb must still be counted, as `init` 1
  // beside the counts from verbs.log.
  std::ofstream(spool() / "verbs.log.1") << "init";
  send();
  ASSERT_EQ(posts_.size(), 1U);
  EXPECT_EQ(posts_[0].url, "http://127.0.0.1:9/api/telemetry");
  EXPECT_NE(posts_[0].body.find("\"verbs\":{\"init\":1,\"log\":1,\"status\":2}"), std::string::npos)
      << posts_[0].body;
  EXPECT_EQ(report_read(spool() / "sent.json"), posts_[0].body);
  EXPECT_EQ(work::telemetry_last_send(config()), kNow);
  EXPECT_FALSE(fs::exists(spool() / "verbs.log"));
  EXPECT_FALSE(fs::exists(spool() / "verbs.log.1"));
  EXPECT_TRUE(entries("report-").empty());
  EXPECT_TRUE(entries("sending-").empty());

  // Within the day nothing more is claimed or sent.
  write_log("status\n");
  send();
  EXPECT_EQ(posts_.size(), 1U);
  EXPECT_EQ(report_read(spool() / "verbs.log"), "status\n");
}

// The boundary is inclusive: 86,399 seconds after the last send is too early, 86,400 is enough. A
// value that is no number does not block a send, while a time in the future does.
TEST_F(TelemetrySender, TheDayRuleAndTheLastSendValue) {
  const struct {
    std::string last_send;
    bool sends;
  } cases[] = {
      {std::to_string(kNow - 86'399), false},
      {std::to_string(kNow - 86'400), true},
      {"yesterday", true},
      {std::to_string(kNow + 10), false},
  };
  for (const auto& c : cases) {
    posts_.clear();
    // Rewritten for each case, because an accepted send has changed the last-send value in the
    // file.
    write_config(std::string(kOn) + "telemetry-last-send = " + c.last_send + "\n");
    write_log("status\n");
    send();
    EXPECT_EQ(posts_.size(), c.sends ? 1U : 0U) << c.last_send;
    EXPECT_EQ(fs::exists(spool() / "verbs.log"), !c.sends) << c.last_send;
  }
}

TEST_F(TelemetrySender, OnlyA2xxAnswerCountsAsAccepted) {
  const struct {
    std::expected<int, std::string> answer;
    bool accepted;
  } cases[] = {
      {204, true},
      {299, true},
      {301, false},
      {500, false},
      {std::unexpected(std::string("connection refused")), false},
  };
  for (const auto& c : cases) {
    // An accepted case leaves `sent.json` behind, which would spoil the check in the refused cases
    // after it.
    fs::remove_all(spool());
    fs::create_directories(spool());
    // Also drops the last-send time set by the case before; with it, the 299 case would fall
    // within the day and post nothing.
    write_config(std::string(kOn));
    write_log("status\n");
    answer_ = c.answer;
    send();
    EXPECT_EQ(work::telemetry_last_send(config()).has_value(), c.accepted);
    EXPECT_EQ(fs::exists(spool() / "sent.json"), c.accepted);
    // A refused report stays in the spool for the user; its counts are not put back.
    EXPECT_EQ(entries("report-").size(), c.accepted ? 0U : 1U);
    EXPECT_FALSE(fs::exists(spool() / "verbs.log"));
  }
}

TEST_F(TelemetrySender, NothingIsClaimedOrPostedWhenThereIsNothingToSay) {
  const struct {
    std::string config_text;
    std::optional<std::string> log;
    bool log_kept;
  } cases[] = {
      // A refused override stops the sender before the log is touched.
      {"telemetry-id = ab\ntelemetry-endpoint = http://localhost:9/\n", "status\n", true},
      {"telemetry-id = ab\ntelemetry-endpoint = ftp://127.0.0.1:9/\n", "status\n", true},
      // Blank lines are claimed and dropped, and no report is made.
      {std::string(kOn), " \n\r\n\n", false},
      // No log at all.
      {std::string(kOn), std::nullopt, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(spool());
    fs::create_directories(spool());
    write_config(c.config_text);
    if (c.log) write_log(*c.log);
    send();
    EXPECT_TRUE(posts_.empty()) << c.config_text;
    // In the last case the log is absent simply because none was written.
    EXPECT_EQ(fs::exists(spool() / "verbs.log"), c.log_kept) << c.config_text;
    EXPECT_TRUE(entries("report-").empty()) << c.config_text;
    EXPECT_TRUE(entries("sending-").empty()) << c.config_text;
    // A run with nothing to report does not start a new day, so it cannot delay the next real
    // send.
    EXPECT_EQ(work::telemetry_last_send(config()), std::nullopt);
  }
}

TEST_F(TelemetrySender, AReservedHostIsNeverPostedToAndTheReportStays) {
  write_config("telemetry-id = ab\n");
  // The configuration names no endpoint, so the default applies. This stops the test if that
  // default ever stops being a reserved host, as the checks below depend on it.
  ASSERT_TRUE(work::endpoint_host_is_reserved(work::default_telemetry_endpoint()));
  write_log("status\n");
  send();
  EXPECT_TRUE(posts_.empty());
  EXPECT_EQ(entries("report-").size(), 1U);
  EXPECT_FALSE(fs::exists(spool() / "verbs.log"));
  EXPECT_EQ(work::telemetry_last_send(config()), std::nullopt);
}

TEST_F(TelemetrySender, AKeyWrittenDuringThePostIsKept) {
  write_config(std::string(kOn));
  write_log("status\n");
  // Replaces the file while the post is under way. A sender that wrote back the entries it had
  // read before the post would lose the new key.
  during_post_ = [this] { write_config(std::string(kOn) + "identity = alice\n"); };
  send();
  ASSERT_EQ(posts_.size(), 1U);
  const codec::KeyValues after = config();
  EXPECT_EQ(after.count("identity"), 1U);
  EXPECT_EQ(work::telemetry_last_send(after), kNow);
}

}  // namespace
}  // namespace varn::cli
