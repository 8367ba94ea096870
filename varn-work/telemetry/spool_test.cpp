/*
 * Checks the telemetry spool and its configuration readers through their public functions, mostly
 * with tables of inputs and expected answers. Label, configuration and URL tests need no disk. The
 * fixture tests point the configuration folder at a scratch folder and fix the clock, so paths and
 * entry names are known in advance, while one further test unsets the environment variables to
 * show that nothing gets written.
 */
#include "varn-work/telemetry/spool.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "varn-work/testing/scratch_dir.hpp"

namespace varn::work {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ScratchDir;

// Binary mode keeps sizes and line ends exactly as written. A missing file reads as an empty
// string, so a comparison fails instead of throwing.
std::string spool_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A configuration folder of the test's own, with the clock fixed.
class TelemetrySpool : public ::testing::Test {
 protected:
  // With HOME unset, XDG_CONFIG_HOME is what leads to the folder, and the user's own configuration
  // stays out of the test.
  TelemetrySpool()
      : xdg_("XDG_CONFIG_HOME", scratch_.path().string()),
        home_("HOME", std::nullopt),
        clock_("VARN_CLOCK", "1700000000") {}
  // Spelled out independently of telemetry_dir, so a change of location there shows up as failures
  // here.
  fs::path dir() const { return scratch_.path() / "varn" / "telemetry"; }

  // Must be declared before xdg_, whose initialiser reads its path. Members are destroyed in
  // reverse, so the folder object also outlasts the environment overrides.
  ScratchDir scratch_;
  ScopedEnv xdg_;
  ScopedEnv home_;
  ScopedEnv clock_;
};

TEST(TelemetryLabels, ChangesAndRepoOpenBuckets) {
  // Bucket edges are tested from both sides, such as 9 and 10 or 9999 and 10000, to catch a bound
  // that is off by one.
  const struct {
    std::uint64_t versions;
    std::string_view label;
  } changes[] = {{0, "0"},          {1, "1-9"},       {9, "1-9"},          {10, "10-99"},
                 {99, "10-99"},     {100, "100-999"}, {999, "100-999"},    {1000, "1k-9999"},
                 {9999, "1k-9999"}, {10000, "10k+"},  {UINT64_MAX, "10k+"}};
  for (const auto& c : changes) EXPECT_EQ(changes_label(c.versions), c.label) << c.versions;

  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  // One nanosecond short of 100 ms must stay in the lowest bucket, which pins the truncating
  // division; the negative value pins the clamp to zero.
  const struct {
    nanoseconds elapsed;
    std::string_view label;
  } opens[] = {
      {nanoseconds(0), "<100ms"},       {milliseconds(100) - nanoseconds(1), "<100ms"},
      {milliseconds(100), "100-299ms"}, {milliseconds(299), "100-299ms"},
      {milliseconds(300), "300-999ms"}, {milliseconds(1000), "1-3s"},
      {milliseconds(2999), "1-3s"},     {milliseconds(3000), "3s+"},
      {nanoseconds::max(), "3s+"},      {nanoseconds(-5), "<100ms"},
  };
  for (const auto& c : opens) EXPECT_EQ(repo_open_label(c.elapsed), c.label) << c.elapsed.count();
}

TEST(TelemetryLabels, LastOpenRecordReadsTwoLabelsOrTheDefaults) {
  // One unknown token costs both labels: "42 3s+" has a valid second label yet gives the defaults.
  // Matching is case-sensitive, so "10K+" is unknown, while a third token is ignored and tabs and
  // line ends separate like spaces.
  const struct {
    std::optional<std::string_view> text;
    std::string_view changes;
    std::string_view repo_open;
  } cases[] = {
      {std::nullopt, "0", "<100ms"},
      {"", "0", "<100ms"},
      {"10k+", "0", "<100ms"},
      {"42 3s+\n", "0", "<100ms"},
      {"1-9 slow\n", "0", "<100ms"},
      {"10K+ 3s+\n", "0", "<100ms"},
      {"10k+ 3s+ extra\n", "10k+", "3s+"},
      {"  1k-9999\t100-299ms\r\n", "1k-9999", "100-299ms"},
  };
  for (const auto& c : cases) {
    const OpenBuckets buckets = parse_last_open(c.text);
    EXPECT_EQ(buckets.changes, c.changes) << c.text.value_or("(none)");
    EXPECT_EQ(buckets.repo_open, c.repo_open) << c.text.value_or("(none)");
  }
}

TEST(TelemetryConfig, OnOffIdAndLastSend) {
  const struct {
    std::string_view id;
    std::optional<std::string> read;
  } ids[] = {{"", std::nullopt}, {"  \t", std::nullopt}, {" abc ", "abc"}};
  for (const auto& c : ids) {
    const codec::KeyValues config{{"telemetry-id", std::string(c.id)}};
    EXPECT_EQ(telemetry_id_of(config), c.read) << c.id;
    EXPECT_EQ(telemetry_is_on(config), c.read.has_value()) << c.id;
  }
  EXPECT_FALSE(telemetry_is_on({}));

  // The two twenty-digit values are the largest that fits and the first that overflows. A lone
  // plus leaves no digits, and inner spaces are not trimmed, so both read as none.
  const struct {
    std::string_view value;
    std::optional<std::uint64_t> read;
  } sends[] = {
      {"1700000000", 1700000000},
      {" +5 ", 5},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {"12a", std::nullopt},
      {"1 2", std::nullopt},
  };
  for (const auto& c : sends) {
    EXPECT_EQ(telemetry_last_send({{"telemetry-last-send", std::string(c.value)}}), c.read)
        << c.value;
  }
  EXPECT_EQ(telemetry_last_send({}), std::nullopt);
}

TEST(TelemetryConfig, EndpointRule) {
  const std::string tail =
      "): https only, or plain http to the loopback literal 127.0.0.1 for a local listener";
  const struct {
    std::optional<std::string> override_value;
    std::string answer;  // the endpoint, or "!" and the refusal
  } cases[] = {
      {std::nullopt, std::string(default_telemetry_endpoint())},
      {"   ", std::string(default_telemetry_endpoint())},
      {" https://t.example/api ", "https://t.example/api"},
      {"http://127.0.0.1:8080/t", "http://127.0.0.1:8080/t"},
      {"http://127.0.0.1/t", "http://127.0.0.1/t"},
      {"http://127.0.0.1", "!telemetry-endpoint = http://127.0.0.1 is refused (NotHttps" + tail},
      {"http://localhost:80/",
       "!telemetry-endpoint = http://localhost:80/ is refused (NotHttps" + tail},
      {"HTTP://127.0.0.1:1/",
       "!telemetry-endpoint = HTTP://127.0.0.1:1/ is refused (NotHttps" + tail},
      {"ftp://127.0.0.1:1/",
       "!telemetry-endpoint = ftp://127.0.0.1:1/ is refused (NotHttps" + tail},
      {"t.example", "!telemetry-endpoint = t.example is refused (NotHttps" + tail},
  };
  for (const auto& c : cases) {
    codec::KeyValues config;
    if (c.override_value) config.emplace("telemetry-endpoint", *c.override_value);
    const auto endpoint = telemetry_endpoint(config);
    // Folding both outcomes into one string lets a single comparison check whether the call
    // succeeded and the exact endpoint or message.
    const std::string got = endpoint ? *endpoint : "!" + endpoint.error();
    EXPECT_EQ(got, c.answer) << c.override_value.value_or("(none)");
  }
}

TEST(TelemetryConfig, ReservedHostsAreNeverContacted) {
  // The default's host depends on the build, so only its scheme is checked here; a build given a
  // plain http loopback default fails this line.
  EXPECT_TRUE(default_telemetry_endpoint().starts_with("https://"));
  // The reserved cases surround the host with user info, a port, a query or a trailing dot. The
  // near misses carry the word as the start of a longer label, as a label that is not last, or in
  // the path.
  const struct {
    std::string_view url;
    bool reserved;
  } cases[] = {
      {"https://telemetry.varn.invalid/api/telemetry", true},
      {"https://T.EXAMPLE.INVALID./x", true},
      {"https://user@x.invalid:443/", true},
      {"https://invalid/", true},
      {"https://x.invalid?q", true},
      {"https://invalid.example/", false},
      {"https://x.invalidate.example/", false},
      {"https://t.example/x.invalid", false},
      {"http://127.0.0.1:9/", false},
      {"https://[::1]:443/", false},
      {"no scheme.invalid", false},
  };
  for (const auto& c : cases) EXPECT_EQ(endpoint_host_is_reserved(c.url), c.reserved) << c.url;
}

TEST_F(TelemetrySpool, VerbLogAppendsWordsWithBurnAndMaroonAsOther) {
  // The folder does not exist yet, so the first call also covers the failed open, the folder's
  // creation and the second open.
  for (const char* verb : {"config", "lane", "burn", "maroon", "init"}) telemetry_log_verb(verb);
  EXPECT_EQ(spool_read(dir() / "verbs.log"), "config\nlane\nother\nother\ninit\n");
  // Masking with perms::all leaves out the set-id and sticky bits, so this compares the plain mode
  // with 0700.
  EXPECT_EQ(fs::status(dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(read_verbs_logs(), "config\nlane\nother\nother\ninit\n");
}

TEST_F(TelemetrySpool, VerbLogRotatesBeforePassingOneMebibyte) {
  fs::create_directories(dir());
  // One byte short of the cap: "x\n" would pass it.
  std::ofstream(dir() / "verbs.log", std::ios::binary) << std::string(kVerbsLogCap - 1, 'a');
  // 1048575 bytes plus the two of "x\n" make 1048577, one past the cap, so the old log moves aside
  // before the word is written.
  telemetry_log_verb("x");
  EXPECT_EQ(spool_read(dir() / "verbs.log"), "x\n");
  EXPECT_EQ(fs::file_size(dir() / "verbs.log.1"), kVerbsLogCap - 1);

  // Exactly at the cap after the append: no rotation.
  std::ofstream(dir() / "verbs.log", std::ios::binary) << std::string(kVerbsLogCap - 2, 'b');
  telemetry_log_verb("y");
  EXPECT_EQ(fs::file_size(dir() / "verbs.log"), kVerbsLogCap);
  telemetry_log_verb("z");
  EXPECT_EQ(spool_read(dir() / "verbs.log"), "z\n");
  // Its tail of "by\n" shows that this is the second log; the first held nothing but the letter a.
  const std::string older = spool_read(dir() / "verbs.log.1");
  EXPECT_EQ(older.size(), kVerbsLogCap) << "the second rotation replaces the first file";
  EXPECT_TRUE(older.ends_with("by\n"));
  EXPECT_TRUE(read_verbs_logs().ends_with("by\nz\n"));
}

TEST_F(TelemetrySpool, TimingRecordIsStaleFromAnHourOn) {
  // No record exists at this point, so its time cannot be read and it counts as stale.
  EXPECT_TRUE(last_open_is_stale());
  record_repo_open_timing(std::chrono::milliseconds(150), 1000);
  EXPECT_EQ(spool_read(dir() / "last-open"), "1k-9999 100-299ms\n");
  EXPECT_EQ(load_last_open(), "1k-9999 100-299ms\n");

  const auto now = fs::file_time_type::clock::now();
  const struct {
    std::chrono::seconds age;
    bool stale;
  } cases[] = {{std::chrono::seconds(0), false},
               {std::chrono::seconds(3599), false},
               {std::chrono::seconds(3601), true},
               {std::chrono::seconds(-600), true}};
  for (const auto& c : cases) {
    // Ages are set on the file instead of waited for. The check reads the file clock itself, not
    // VARN_CLOCK, so some time has passed by then: 3599 leaves one second of slack before the
    // hour.
    fs::last_write_time(dir() / "last-open", now - c.age);
    EXPECT_EQ(last_open_is_stale(), c.stale) << c.age.count();
  }
}

TEST(TelemetryHomeless, NothingIsReadOrWrittenWithoutAConfigurationFolder) {
  const ScratchDir scratch;
  // Moving into the empty scratch folder means a file written to a relative path by mistake would
  // show in the final emptiness check.
  const testing::ScopedCwd cwd(scratch.path());
  const ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  const ScopedEnv home("HOME", std::nullopt);
  const ScopedEnv profile("USERPROFILE", std::nullopt);
  EXPECT_EQ(telemetry_dir(), std::nullopt);
  telemetry_log_verb("status");
  record_repo_open_timing(std::chrono::seconds(1), 5);
  // Without a folder the answer is false, although a missing record inside an existing folder
  // counts as stale.
  EXPECT_FALSE(last_open_is_stale());
  EXPECT_EQ(write_spool_entry("show", "{}"), std::nullopt);
  EXPECT_EQ(load_last_open(), std::nullopt);
  EXPECT_EQ(read_verbs_logs(), "");
  EXPECT_TRUE(fs::is_empty(scratch.path()));
}

TEST_F(TelemetrySpool, EntriesAreNamedByKindTimeAndProcessAndPrunedToThirty) {
  fs::create_directories(dir());
  // Numbers from 100 to 129 have equal width, so the order by name is also the numeric order and
  // a-100.json is first to go.
  for (int i = 0; i < 30; ++i) {
    std::ofstream(dir() / ("a-" + std::to_string(100 + i) + ".json")) << "{}";
  }
  // This name sorts before all the others, so its survival shows that pruning looks at the
  // extension.
  std::ofstream(dir() / "a-000.txt") << "kept";
  // This is the 31st ".json" entry, so exactly one must go; "preview" sorts after "a", which keeps
  // the new entry itself.
  const auto entry = write_spool_entry("preview", R"({"k":1})");
  const std::string name = "preview-1700000000-" + std::to_string(::getpid()) + ".json";
  ASSERT_EQ(entry, dir() / name);
  EXPECT_EQ(spool_read(*entry), R"({"k":1})");
  EXPECT_FALSE(fs::exists(dir() / "a-100.json"));
  EXPECT_TRUE(fs::exists(dir() / "a-101.json"));
  EXPECT_TRUE(fs::exists(dir() / "a-000.txt"));
  std::size_t json = 0;
  // The comparison adds one for a ".json" file and zero otherwise, leaving the text file out of
  // the count.
  for (const auto& e : fs::directory_iterator(dir())) json += e.path().extension() == ".json";
  EXPECT_EQ(json, kSpoolEntryCap);
}

}  // namespace
}  // namespace varn::work
