// `varn telemetry` and the steps around every verb: the verb log (bounded), the report the
// channel would send and does send, once a day, to a listener on 127.0.0.1.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/cli/harness.hpp"
#include "tests/support/scripted_host.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

// The .invalid top-level domain is reserved and never resolves, so a test that leaves the endpoint
// unset cannot reach a real collector.
constexpr std::string_view kDefaultEndpoint = "https://telemetry.varn.invalid/api/telemetry";
// Several expectations spell out times derived from this value, such as 1700086400 for one day
// later and 1700172800 for two, so changing it means changing those literals too.
constexpr std::uint64_t kStart = 1700000000;
constexpr std::uint64_t kMiB = 1024 * 1024;

// A file that is missing reads as an empty string, the same as an empty file, so a caller that
// must tell them apart checks existence separately.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One user with a private home, config and spool. The clock is pinned at kStart from construction
// and moves only through at(), which lets a test cross the daily send limit without waiting. The
// config directory is a sibling of the home, not inside it.
struct TelemetryUser {
  Session s;

  TelemetryUser() { s.set_env("VARN_CLOCK", std::to_string(kStart)); }
  fs::path config_dir() const { return s.home().parent_path() / "config" / "varn"; }
  fs::path spool() const { return config_dir() / "telemetry"; }
  std::string config() const { return file_text(config_dir() / "config"); }
  void at(std::uint64_t clock) { s.set_env("VARN_CLOCK", std::to_string(clock)); }
  // The error_code overload turns a missing spool into an empty range, so a test may ask before
  // anything was written. Directory order is unspecified, hence the sort. A full file name such as
  // sent.json also works as the prefix, which makes this an existence check.
  std::vector<std::string> spool_names(std::string_view prefix) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(spool(), ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(prefix)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Matching the key together with " = " keeps a key from matching a longer one that starts the
  // same way; the 3 skips that separator. An absent key and an empty value both come back as an
  // empty string.
  std::string config_value(std::string_view key) const {
    for (const std::string& line : text_lines(config())) {
      if (line.starts_with(std::string(key) + " = ")) return line.substr(key.size() + 3);
    }
    return {};
  }
};

// Only the exact word "on" selects the first closing text; anything else gets the "nothing is
// sent" one. The endpoint and last_send go in verbatim, so callers pass a whole "REFUSED: ..."
// message or "1700000000 (unix seconds)" where the report has one.
std::string status_human(std::string_view on, std::string_view endpoint, std::string_view last_send,
                         const fs::path& spool) {
  return "telemetry: " + std::string(on) + "\nendpoint:  " + std::string(endpoint) +
         "\nlast send: " + std::string(last_send) + "\nspool:     " + spool.string() + "\n" +
         (on == "on" ? "`varn telemetry show` prints exactly what the next report will contain; "
                       "`varn telemetry off` stops it and deletes the id.\n"
                     : "nothing is sent. `varn telemetry show` prints what would be; `varn "
                       "telemetry on` starts it.\n");
}

// Both `telemetry show` and `telemetry on` print this block, so a change to its wording has to
// hold for the two of them. It is a std::string so that the expectations can join it with +.
const std::string kFields =
    "  version       the varn version (compile-time constant)\n"
    "  platform      the build target (compile-time constant)\n"
    "  class         'internal' on our own machines, else 'unknown'\n"
    "  telemetry_id  16 random bytes minted by `varn telemetry on`, deleted by `off`\n"
    "  verbs         a count per verb since the last send; burn and maroon count as 'other'\n"
    "  changes       how many changes the last-opened repo holds, as a bucket\n"
    "  repo_open     how long the last repo open took, as a bucket\n"
    "  never: paths, messages, names, arguments, timestamps, or your machine-id\n\n";

TEST(Telemetry, AnUnknownSubcommandIsNamed) {
  TelemetryUser u;
  expect_refused(u.s.run({"telemetry", "x"}),
                 refusal("unknown telemetry subcommand 'x': use on | off | status | show"));
}

TEST(Telemetry, OffLogsVerbsLocallyAndNothingLeaves) {
  TelemetryUser u;
  ScriptedHost host(u.s.home() / "host");
  ASSERT_NE(host.port(), 0);
  host.answer("/t", {.status = 200});
  // The endpoint is a live listener that would accept a report, so the empty call list below shows
  // that being off stops the send. This command is also the first verb logged.
  ASSERT_EQ(u.s.run({"config", "set", "telemetry-endpoint", host.url() + "/t"}).status, 0);
  u.s.run({"lane", "list"});
  ASSERT_EQ(u.s.run({"init", "--identity", "alice"}).status, 0);
  u.s.run({"burn", "x"});
  // A version or help request, an unknown verb and a known verb with a bad flag leave no line in
  // the log, while `burn` above is logged under "other" rather than by name.
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"--version"}, {"--help"}, {"frobnicate"}, {"status", "--bogus"}}) {
    u.s.run(words);
  }
  EXPECT_EQ(file_text(u.spool() / "verbs.log"), "config\nlane\ninit\nother\n");
  // Three days is well past the 24-hour interval, so a report would be due here if telemetry were
  // on.
  u.at(kStart + 3 * 86'400);
  ASSERT_EQ(u.s.run({"status"}).status, 0);
  EXPECT_TRUE(host.calls().empty());
  EXPECT_TRUE(u.spool_names("report-").empty());
  EXPECT_TRUE(u.spool_names("sent.json").empty());
  EXPECT_EQ(u.config().find("telemetry-last-send"), std::string::npos);
  EXPECT_EQ(fs::status(u.spool()).permissions() & fs::perms::all, fs::perms::owner_all);
}

// The log is filled to exactly 1 MiB, so the next verb moves it to verbs.log.1 and starts a fresh
// file with its own line. The second round fills with a different letter to show that the older
// file is replaced, not appended to.
TEST(Telemetry, TheVerbLogKeepsOneOlderFileOfAtMostOneMebibyte) {
  TelemetryUser u;
  fs::create_directories(u.spool());
  std::ofstream(u.spool() / "verbs.log", std::ios::binary) << std::string(kMiB, 'a');
  ASSERT_EQ(u.s.run({"config", "list"}).status, 0);
  EXPECT_EQ(file_text(u.spool() / "verbs.log"), "config\n");
  EXPECT_EQ(fs::file_size(u.spool() / "verbs.log.1"), kMiB);

  std::ofstream(u.spool() / "verbs.log", std::ios::binary) << std::string(kMiB, 'b');
  ASSERT_EQ(u.s.run({"telemetry"}).status, 0);
  EXPECT_EQ(file_text(u.spool() / "verbs.log"), "telemetry\n");
  EXPECT_EQ(file_text(u.spool() / "verbs.log.1"), std::string(kMiB, 'b'));
}

TEST(Telemetry, AVerbLogPastTheFileSizeLimitNeverEndsTheVerb) {
  // The append fails with the file-size limit's error and is dropped; the verb's own work stands.
  TelemetryUser u;
  fs::create_directories(u.spool());
  // 600000 bytes lies above the limit set below whether the shell counts `ulimit -f` in 512-byte
  // units (256000) or 1024-byte units (512000), and under the 1 MiB at which the log would rotate.
  // The small config file still fits.
  std::ofstream(u.spool() / "verbs.log", std::ios::binary) << std::string(600000, '\n');
  // The limit survives exec, so it applies to varn itself and the status checked is varn's own.
  // Crossing it raises SIGXFSZ, whose default action ends the process, so a zero status means the
  // signal did not do so.
  const Result set = u.s.run_shell("ulimit -f 500; exec \"$1\" config set user.name ann");
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(fs::file_size(u.spool() / "verbs.log"), 600000u);
  EXPECT_NE(u.config().find("ann"), std::string::npos);
}

// A send that never happened has a form per output: "never" for people, "-" in porcelain and null
// in JSON. When both flags are given, JSON wins.
TEST(Telemetry, StatusInItsThreeShapesWithTheReservedDefault) {
  TelemetryUser u;
  const std::string human = status_human("off", kDefaultEndpoint, "never", u.spool());
  expect_ok(u.s.run({"telemetry"}), human);
  expect_ok(u.s.run({"telemetry", "status"}), human);
  expect_ok(u.s.run({"telemetry", "status", "--porcelain"}),
            "on\tfalse\nendpoint\t" + std::string(kDefaultEndpoint) + "\nlast_send\t-\nspool\t" +
                u.spool().string() + "\n");
  expect_ok(u.s.run({"telemetry", "--porcelain", "--json"}),
            "{\"contract\":14,\"on\":false,\"endpoint\":\"" + std::string(kDefaultEndpoint) +
                "\",\"last_send\":null,\"spool\":\"" + u.spool().string() + "\"}\n");
}

// Turning on succeeds without any error text even though nothing can be delivered. The one report
// stays under its report- name, and with no sent.json and no last-send time nothing claims it went
// out.
TEST(Telemetry, OnWithTheReservedDefaultKeepsItsReportInTheSpool) {
  TelemetryUser u;
  const Result on = u.s.run({"telemetry", "on"});
  ASSERT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.err, "");
  EXPECT_TRUE(
      on.out.starts_with("telemetry: on\nendpoint:  " + std::string(kDefaultEndpoint) + "\n\n"))
      << on.out;
  EXPECT_EQ(u.spool_names("report-").size(), 1U);
  EXPECT_TRUE(u.spool_names("sent.json").empty());
  EXPECT_EQ(u.config_value("telemetry-last-send"), "");
}

TEST(Telemetry, ShowPreviewsWhatWouldBeSentAndKeepsItLocal) {
  TelemetryUser u;
  fs::create_directories(u.spool());
  // The quote and the backslash in these seeded entries check that verb names are escaped when
  // they become JSON keys.
  std::ofstream(u.spool() / "verbs.log", std::ios::binary) << "log\nsay \"hi\"\nback\\slash\n";
  // The preview's name carries the process id. exec keeps the shell's id, so the $$ written to the
  // pid file is also varn's.
  const Result shown = u.s.run_shell("echo $$ >pid; exec \"$1\" telemetry show", u.s.home());
  ASSERT_EQ(shown.status, 0) << shown.err;
  const std::string pid = text_lines(file_text(u.s.home() / "pid")).at(0);
  const std::string preview = "preview-1700000000-" + pid + ".json";
  ASSERT_TRUE(fs::exists(u.spool() / preview)) << preview;
  const std::string json = file_text(u.spool() / preview);
  EXPECT_EQ(shown.out,
            "what varn WOULD send (telemetry is off; this preview never leaves the "
            "machine):\n" +
                kFields + json + "\n");
  const auto parsed = nlohmann::json::parse(json, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << json;
  EXPECT_EQ(parsed["verbs"]["say \"hi\""], 1);
  EXPECT_EQ(parsed["verbs"]["back\\slash"], 1);
  // The `show` being run counts itself, as its verb is logged before the preview is built.
  EXPECT_EQ(parsed["verbs"]["telemetry"], 1);
  EXPECT_TRUE(parsed["telemetry_id"].is_null());
  EXPECT_EQ(parsed["version"], "0.4.26");

  const Result tsv = u.s.run({"telemetry", "show", "--porcelain"});
  ASSERT_EQ(tsv.status, 0) << tsv.err;
  const std::vector<std::string> rows = text_lines(tsv.out);
  // Four fixed fields, four distinct verbs (three seeded plus telemetry) and two buckets make ten
  // rows. This second `show` can raise the telemetry count but adds no row.
  ASSERT_EQ(rows.size(), 10U) << tsv.out;
  EXPECT_EQ(rows[0], "version\t0.4.26");
  EXPECT_EQ(rows[3], "telemetry_id\t-");
  EXPECT_EQ(rows[4], "verb\tback\\slash\t1");
  EXPECT_EQ(rows[8], "changes\t0");
  EXPECT_EQ(rows[9], "repo_open\t<100ms");
}

TEST(Telemetry, ShowPrunesTheSpoolToThirtyReports) {
  TelemetryUser u;
  fs::create_directories(u.spool());
  // Thirty .json files already fill the allowance, so the preview written by `show` is the
  // thirty-first and a-10.json, the earliest, goes. The .txt file sorts before it yet stays,
  // because pruning takes only reports.
  for (int i = 10; i < 40; ++i) std::ofstream(u.spool() / ("a-" + std::to_string(i) + ".json"));
  std::ofstream(u.spool() / "a-00.txt");
  ASSERT_EQ(u.s.run({"telemetry", "show"}).status, 0);
  EXPECT_FALSE(fs::exists(u.spool() / "a-10.json"));
  EXPECT_TRUE(fs::exists(u.spool() / "a-11.json"));
  EXPECT_TRUE(fs::exists(u.spool() / "a-00.txt"));
  EXPECT_EQ(u.spool_names("preview-").size(), 1U);
}

// `config set` accepts each of these values; the refusal comes from `telemetry on`, which leaves
// the config byte for byte as it was, so no id is minted. `telemetry status` still succeeds and
// shows the refusal in place of the endpoint, or "-" and null in the machine forms.
TEST(Telemetry, RefusedOverridesAreShownAndNeverTurnedOn) {
  for (const std::string url :
       {"http://localhost:9/t", "HTTP://127.0.0.1:9/t", "ftp://127.0.0.1:9/t"}) {
    SCOPED_TRACE(url);
    TelemetryUser u;
    ASSERT_EQ(u.s.run({"config", "set", "telemetry-endpoint", url}).status, 0);
    const std::string before = u.config();
    const std::string message =
        "telemetry-endpoint = " + url +
        " is refused (NotHttps): https only, or plain http to the loopback literal 127.0.0.1 "
        "for a local listener";
    expect_refused(u.s.run({"telemetry", "on"}), refusal(message));
    EXPECT_EQ(u.config(), before);
    EXPECT_TRUE(u.spool_names("show-").empty());
    expect_ok(u.s.run({"telemetry", "status"}),
              status_human("off", "REFUSED: " + message, "never", u.spool()));
    const Result porcelain = u.s.run({"telemetry", "status", "--porcelain"});
    EXPECT_EQ(text_lines(porcelain.out).at(1), "endpoint\t-");
    const Result json = u.s.run({"telemetry", "status", "--json"});
    EXPECT_NE(json.out.find(",\"endpoint\":null,"), std::string::npos) << json.out;
  }
}

TEST(Telemetry, OnSendsOnceADayToTheNamedListenerAndOffStops) {
  TelemetryUser u;
  ScriptedHost host(u.s.home() / "host");
  ASSERT_NE(host.port(), 0);
  host.answer("/api/telemetry", {.status = 200});
  const std::string endpoint = host.url() + "/api/telemetry";
  ASSERT_EQ(u.s.run({"config", "set", "telemetry-endpoint", endpoint}).status, 0);
  ASSERT_EQ(u.s.run({"init", "--identity", "alice"}).status, 0);
  u.s.write_file("plan-notes.txt", "the plan\n");
  ASSERT_EQ(u.s.run({"new", "-m", "confidential message"}).status, 0);

  const Result on = u.s.run({"telemetry", "on"});
  ASSERT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.err, "");
  const std::string id = u.config_value("telemetry-id");
  ASSERT_EQ(id.size(), 32U);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  // Turning on sends the first report at once. calls() is indexed from 0, while request_body and
  // request_content_type number requests from 1.
  ASSERT_EQ(host.calls().size(), 1U);
  EXPECT_EQ(host.calls()[0].method, "POST");
  EXPECT_EQ(host.calls()[0].path, "/api/telemetry");
  EXPECT_EQ(host.request_content_type(1), "application/json");
  const std::string body = host.request_body(1);
  EXPECT_EQ(body, file_text(u.spool() / "sent.json"));
  EXPECT_NE(body.find("\"telemetry_id\":\"" + id + "\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"verbs\":{\"config\":1,\"init\":1,\"new\":1,\"telemetry\":1}"),
            std::string::npos)
      << body;
  // The file name, the change message and the identity used above must not appear in the report.
  // The bare slash catches a path of any kind.
  for (const std::string_view secret : {"plan-notes", "confidential", "alice", "/"}) {
    EXPECT_EQ(body.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(on.out,
            "telemetry: on\nendpoint:  " + endpoint +
                "\n\nwhat varn sends, at most once "
                "per 24 hours, after a verb has finished:\n" +
                kFields + file_text(u.spool() / u.spool_names("show-").at(0)) +
                "\n\nsends happen at most once per 24 hours, after a verb finishes, and never "
                "delay one.\n`varn telemetry off` deletes the id; `varn telemetry show` "
                "prints the next report.\n");
  EXPECT_EQ(u.config_value("telemetry-last-send"), "1700000000");
  expect_ok(u.s.run({"telemetry", "status"}),
            status_human("on", endpoint, "1700000000 (unix seconds)", u.spool()));

  // While on, a repository open records its buckets.
  ASSERT_EQ(u.s.run({"log"}).status, 0);
  // The repository holds one change, which falls in the 1-9 bucket.
  EXPECT_TRUE(file_text(u.spool() / "last-open").starts_with("1-9 "))
      << file_text(u.spool() / "last-open");

  // Turning on again while on keeps the id and sends nothing, since the day has not passed; the
  // call count is checked after the next step.
  ASSERT_EQ(u.s.run({"telemetry", "on", "--json"}).status, 0);
  EXPECT_EQ(u.config_value("telemetry-id"), id);
  // One second short of a day sends nothing, and exactly 86400 seconds after the last send is due.
  u.at(kStart + 86'399);
  ASSERT_EQ(u.s.run({"status"}).status, 0);
  EXPECT_EQ(host.calls().size(), 1U);
  u.at(kStart + 86'400);
  ASSERT_EQ(u.s.run({"status"}).status, 0);
  ASSERT_EQ(host.calls().size(), 2U);
  // Counts restart after an accepted send. Since then came one log, two status runs including the
  // one that triggers this report, and two telemetry commands: `telemetry status` and the repeated
  // `on`.
  EXPECT_NE(host.request_body(2).find("\"verbs\":{\"log\":1,\"status\":2,\"telemetry\":2}"),
            std::string::npos)
      << host.request_body(2);
  EXPECT_EQ(u.config_value("telemetry-last-send"), "1700086400");

  // A refusing collector: the report stays in the spool and the last send stands.
  host.answer("/api/telemetry", {.status = 500});
  // Exactly one day after the last accepted send, so a report is due and is attempted once. The
  // verb still exits 0 although the collector refuses.
  u.at(kStart + 2 * 86'400);
  ASSERT_EQ(u.s.run({"status"}).status, 0);
  EXPECT_EQ(host.calls().size(), 3U);
  EXPECT_EQ(u.spool_names("report-1700172800-").size(), 1U);
  EXPECT_EQ(u.config_value("telemetry-last-send"), "1700086400");

  const std::string off_json =
      "{\"contract\":14,\"on\":false,\"spool\":\"" + u.spool().string() + "\"}\n";
  expect_ok(u.s.run({"telemetry", "off", "--json"}), off_json);
  // Off removes the id but keeps the last-send time and the spool. Running it again succeeds with
  // the same JSON; only the text for people says it was already off.
  EXPECT_EQ(u.config_value("telemetry-id"), "");
  EXPECT_EQ(u.config_value("telemetry-last-send"), "1700086400");
  EXPECT_TRUE(fs::exists(u.spool() / "sent.json"));
  expect_ok(u.s.run({"telemetry", "off", "--json"}), off_json);
  expect_ok(u.s.run({"telemetry", "off"}),
            "telemetry: off (it was already off)\nthe telemetry_id is deleted; nothing is sent "
            "from now on.\nyour spool of past reports is kept at " +
                u.spool().string() + " — it is your record, not ours to delete.\n");
  // Far past the interval, so the unchanged call count comes from being off and not from the daily
  // limit.
  u.at(kStart + 10 * 86'400);
  ASSERT_EQ(u.s.run({"status"}).status, 0);
  EXPECT_EQ(host.calls().size(), 3U);
}

}  // namespace
}  // namespace varn::test
