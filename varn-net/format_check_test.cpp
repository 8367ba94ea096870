/*
 * Drives `check_format_version_with` with hand-written askers in place of a real `/info` call, so
 * each test decides what the host answers and counts how often it is asked. The verified set
 * belongs to the process and has no reset, so tests stay independent only by taking a fresh URL
 * each. Asking twice with one URL then shows whether the first answer was recorded: the count
 * stays at 1 after a pass and reaches 2 after a refusal or a failed ask.
 */
#include "varn-net/format_check.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>

namespace varn::net {
namespace {

RelayInfo info_with_major(std::uint8_t major) {
  RelayInfo info;
  info.version = "varn relay";
  info.format_major = major;
  return info;
}

// A fresh URL per check, since the verified set lives as long as the process.
std::string unchecked_url(std::string_view what) {
  // One counter serves every label, so two calls with the same `what` still differ: `/major/0`,
  // then `/major/1`.
  static std::atomic<int> next{0};
  return fmt::format("http://127.0.0.1:1/{}/{}", what, next++);
}

// 13 and 14 sit on either side of the written major, 14; 0 and 255 are the ends of the byte the
// major is given in. A newer host passes, since only a lower major is refused.
TEST(FormatCheck, ByTheHostsMajorFormat) {
  const struct {
    std::uint8_t major;
    bool refused;
  } cases[] = {{0, true}, {13, true}, {14, false}, {15, false}, {255, false}};
  for (const auto& c : cases) {
    const std::string url = unchecked_url("major");
    int calls = 0;
    const InfoAsker ask = [&](std::string_view asked) -> NetResult<RelayInfo> {
      EXPECT_EQ(asked, url);
      ++calls;
      return info_with_major(c.major);
    };
    const FormatCheck first = check_format_version_with(url, ask);
    const FormatCheck second = check_format_version_with(url, ask);
    if (c.refused) {
      // The unary plus promotes the byte to int, so a failure prints 13 rather than the character
      // with that code.
      ASSERT_TRUE(std::holds_alternative<NetError>(first)) << +c.major;
      EXPECT_EQ(std::get<NetError>(first).message, format_behind_error(c.major).message);
      // a refusal records nothing: the host is asked again
      EXPECT_EQ(calls, 2) << +c.major;
    } else {
      ASSERT_TRUE(std::holds_alternative<FormatPassed>(first)) << +c.major;
      EXPECT_FALSE(std::get<FormatPassed>(first).skip_reason);
      ASSERT_TRUE(std::holds_alternative<FormatPassed>(second));
      EXPECT_EQ(calls, 1) << +c.major;
    }
  }
}

TEST(FormatCheck, AFailingAskPassesWithItsReasonAndIsAskedAgain) {
  const std::string url = unchecked_url("timeout");
  int calls = 0;
  bool host_up = false;
  const InfoAsker ask = [&](std::string_view) -> NetResult<RelayInfo> {
    ++calls;
    if (!host_up) return std::unexpected(NetError::http("info failed against x: it timed out"));
    return info_with_major(14);
  };
  const FormatCheck skipped = check_format_version_with(url, ask);
  ASSERT_TRUE(std::holds_alternative<FormatPassed>(skipped));
  // The asker's error carries no prefix; `http: ` comes from displaying it. An empty optional
  // would compare unequal here, so this also proves a reason was given.
  EXPECT_EQ(std::get<FormatPassed>(skipped).skip_reason,
            "http: info failed against x: it timed out");
  host_up = true;
  const FormatCheck asked = check_format_version_with(url, ask);
  ASSERT_TRUE(std::holds_alternative<FormatPassed>(asked));
  EXPECT_FALSE(std::get<FormatPassed>(asked).skip_reason);
  // The set answers this third check: the count is one failed ask plus one successful ask.
  check_format_version_with(url, ask);
  EXPECT_EQ(calls, 2);
  // The key is the URL unchanged: a trailing slash is another host to ask.
  check_format_version_with(url + "/", ask);
  EXPECT_EQ(calls, 3);
}

TEST(FormatCheck, TheRefusalText) {
  const NetError error = format_behind_error(13);
  EXPECT_EQ(error.kind, NetError::Kind::kHttp);
  EXPECT_EQ(error.message,
            "this host is behind on varn's format version: it reads format v13, this build "
            "writes v14 — nothing pushed would be readable, so nothing was sent and your own "
            "repo is untouched.\n  the stale side is the host, not this build: a client always "
            "writes the current format, so upgrading varn changes nothing, and unless you run "
            "this host it is not yours to fix.\n  if you operate this host: redeploy it with a "
            "varn build that reads format v14 or newer.");
}

}  // namespace
}  // namespace varn::net
