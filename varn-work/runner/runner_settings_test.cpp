/*
 * Checks that a runner's settings are read from home text and from the environment, that the first
 * failing key is reported in a fixed order, and that refusals do not repeat the private key.
 * settings_home builds a valid home from a fixed seed, and the tests that use it override the keys
 * they care about. One test sets real environment variables for the whole process and removes them
 * again. The last test covers the parsers for seconds and log mode.
 */
#include "varn-work/runner/runner_settings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "varn-codec/ids.hpp"

namespace varn::work {
namespace {

constexpr std::string_view kSettingsSeedHex =
    "0101010101010101010101010101010101010101010101010101010101010101";

// Derives the public key from the seed instead of storing a second constant, so the pair passes
// the reader's comparison.
std::string settings_pubkey_hex() {
  auto seed = codec::crypto::Ed25519Seed::from_span(*codec::hex_decode(kSettingsSeedHex));
  return codec::hex_encode(codec::IdentityKeypair::from_seed(*seed).public_key);
}

// Entries in over replace or add keys; the value `<absent>` drops the line altogether, unlike a
// blank value. The map writes keys in name order, so CAN comes before KEY, although the reader
// checks KEY first.
std::string settings_home(const std::map<std::string, std::string>& over = {}) {
  std::map<std::string, std::string> keys{
      {"VARN_RUNNER_FORGE", "http://127.0.0.1:1/k/" + std::string(64, 'a') + "/demo"},
      {"VARN_RUNNER_NAME", "r1"},
      {"VARN_RUNNER_CAN", "check,run"},
      {"VARN_RUNNER_PUBKEY", settings_pubkey_hex()},
      {"VARN_RUNNER_KEY", std::string(kSettingsSeedHex)}};
  for (const auto& [key, value] : over) keys[key] = value;
  std::string text = "# varn runner home\n";
  for (const auto& [key, value] : keys) {
    if (value != "<absent>") text += key + "=" + value + "\n";
  }
  return text;
}

TEST(RunnerSettings, AGoodHomeReadsEveryKey) {
  // Outer spaces are kept in the name, removed from the URL, and removed round each kind. The
  // kinds come in reverse order, yet bits is still 3, 1 for check plus 2 for run.
  auto settings = read_runner_home(settings_home({{"VARN_RUNNER_NAME", " r 1 "},
                                                  {"VARN_RUNNER_FORGE", "  http://f/k/x/y  "},
                                                  {"VARN_RUNNER_CAN", " run , check "}}));
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->name, " r 1 ");
  EXPECT_EQ(settings->forge, "http://f/k/x/y");
  EXPECT_EQ(settings->can.bits, 3);
  EXPECT_EQ(codec::hex_encode(settings->keypair.public_key), settings_pubkey_hex());
}

// The checks run in their order: the first failing key is the one named.
TEST(RunnerSettings, ChecksRunInOrderAndNeverEchoTheKey) {
  const std::string missing_key =
      "the runner home has no VARN_RUNNER_KEY: `varn runner add` writes it, and a runner cannot "
      "claim without it";
  // The same key in upper case, which the reader's exact comparison with lower-case hex refuses.
  const std::string upper_pubkey = [] {
    std::string hex = settings_pubkey_hex();
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
  }();
  // Several cases break two keys at once, and the message must name the one checked earlier: with
  // KEY and NAME both absent, only KEY is reported. A blank value counts as missing.
  const struct {
    std::map<std::string, std::string> over;
    std::string message;
  } cases[] = {
      {{{"VARN_RUNNER_KEY", "<absent>"}, {"VARN_RUNNER_NAME", "<absent>"}}, missing_key},
      {{{"VARN_RUNNER_KEY", "   "}}, missing_key},
      {{{"VARN_RUNNER_KEY", "secretzz"}, {"VARN_RUNNER_CAN", "bad"}},
       "VARN_RUNNER_KEY is not 64 hex digits (its value is not echoed)"},
      {{{"VARN_RUNNER_PUBKEY", upper_pubkey}},
       "VARN_RUNNER_KEY is not the key VARN_RUNNER_PUBKEY names: the home file was edited or "
       "mixed with another"},
      {{{"VARN_RUNNER_PUBKEY", "<absent>"}, {"VARN_RUNNER_CAN", "bad"}},
       "the runner home has no VARN_RUNNER_PUBKEY: `varn runner add` writes it, and a runner "
       "cannot claim without it"},
      {{{"VARN_RUNNER_CAN", "check,,run"}, {"VARN_RUNNER_FORGE", "<absent>"}},
       "VARN_RUNNER_CAN names ``, and a runner can do `check` or `run`"},
      {{{"VARN_RUNNER_CAN", "check, Run"}},
       "VARN_RUNNER_CAN names `Run`, and a runner can do `check` or `run`"},
      {{{"VARN_RUNNER_FORGE", " \t"}, {"VARN_RUNNER_NAME", "<absent>"}},
       "the runner home has no VARN_RUNNER_FORGE: `varn runner add` writes it, and a runner "
       "cannot claim without it"},
      {{{"VARN_RUNNER_NAME", "   "}},
       "the runner home has no VARN_RUNNER_NAME: `varn runner add` writes it, and a runner "
       "cannot claim without it"},
  };
  for (const auto& c : cases) {
    auto settings = read_runner_home(settings_home(c.over));
    ASSERT_FALSE(settings) << c.message;
    EXPECT_EQ(settings.error(), c.message);
    EXPECT_EQ(settings.error().find("secretzz"), std::string::npos);
  }
}

TEST(RunnerSettings, HomeLinesAreSkippedSplitAndNumbered) {
  // CRLF endings, blank and comment lines, a key given twice (the later wins).
  std::string text = settings_home({{"VARN_RUNNER_NAME", "first"}});
  // The last line replaces `first`: spaces round the key are dropped, the split is at the first
  // '=', and both carriage returns are removed, leaving `later=x`.
  text += "\r\n   # a comment\r\n VARN_RUNNER_NAME =later=x\r\r\n";
  auto settings = read_runner_home(text);
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->name, "later=x");

  const std::string secret_line = "VARN_RUNNER_KEY " + std::string(kSettingsSeedHex);
  auto refused = read_runner_home("# head\n\n" + secret_line + "\n" + settings_home());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "line 3 of the runner home is not KEY=VALUE (the line is not echoed: it may hold the "
            "key)");
}

TEST(RunnerSettings, TheEnvironmentIsReadOnlyWithoutAHome) {
  std::map<std::string, std::string> env{{"VARN_RUNNER_KEY", std::string(kSettingsSeedHex)},
                                         {"VARN_RUNNER_PUBKEY", settings_pubkey_hex()},
                                         {"VARN_RUNNER_CAN", "run"},
                                         {"VARN_RUNNER_FORGE", "http://f/k/a/b"},
                                         {"VARN_RUNNER_NAME", "envname"}};
  for (const auto& [key, value] : env) ::setenv(key.c_str(), value.c_str(), 1);
  auto from_env = runner_settings_from_env();
  // Read while the variables are still set: the name must be `r1` from the home, not `envname`.
  auto from_home = read_runner_home(settings_home());
  // Comes before the assertions, because a failing ASSERT_TRUE returns at once and would leave the
  // variables set for later tests.
  for (const auto& [key, value] : env) ::unsetenv(key.c_str());
  ASSERT_TRUE(from_env) << from_env.error();
  EXPECT_EQ(from_env->name, "envname");
  EXPECT_EQ(from_env->can.bits, 2);
  ASSERT_TRUE(from_home);
  EXPECT_EQ(from_home->name, "r1");
}

TEST(RunnerSettings, SecondsAndModes) {
  // Covers both ends of the range, 1 and 86400, and the first value past each, 0 and 86401. The
  // twenty nines exceed 64 bits, but parsing stops at the fifth digit, where 99999 is already over
  // the limit.
  const struct {
    std::string_view text;
    std::optional<std::uint32_t> seconds;
  } cases[] = {{"+60", 60},
               {"86400", 86400},
               {"1", 1},
               {"0", std::nullopt},
               {"86401", std::nullopt},
               {"", std::nullopt},
               {"+", std::nullopt},
               {"-5", std::nullopt},
               {"6 0", std::nullopt},
               {"99999999999999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_runner_seconds(c.text), c.seconds) << c.text;
  EXPECT_EQ(parse_log_mode("forge"), LogMode::kForge);
  EXPECT_EQ(parse_log_mode("local"), LogMode::kLocal);
  EXPECT_EQ(parse_log_mode("file"), std::nullopt);
  EXPECT_EQ(parse_log_mode("Forge"), std::nullopt);
}

}  // namespace
}  // namespace varn::work
