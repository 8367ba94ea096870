#include "varn-core/clock.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace varn::core {
namespace {

class ClockOverride : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("VARN_CLOCK")) saved_ = v;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("VARN_CLOCK", saved_->c_str(), 1);
    } else {
      ::unsetenv("VARN_CLOCK");
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(ClockOverride, WellFormedValuesWin) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"+17", 17}, {"00042", 42}, {"0", 0}, {"18446744073709551615", 18446744073709551615ull}};
  for (const auto& [text, want] : cases) {
    ::setenv("VARN_CLOCK", text, 1);
    EXPECT_EQ(now_secs(), want) << text;
  }
}

// Anything else reads the system clock: well past 2020 on any machine that runs these tests.
TEST_F(ClockOverride, MalformedValuesFallBackToTheSystemClock) {
  constexpr std::uint64_t k2020 = 1577836800;
  for (const char* text : {"-5", "12a", "5 ", "", "+", "-", "18446744073709551616"}) {
    ::setenv("VARN_CLOCK", text, 1);
    EXPECT_GT(now_secs(), k2020) << text;
  }
  ::unsetenv("VARN_CLOCK");
  EXPECT_GT(now_secs(), k2020);
}

// The build users run never lets the environment open sealed content: there the system clock
// alone decides, whatever VARN_CLOCK holds. The test build keeps the override for opening.
TEST(OpeningTime, TheEnvironmentOpensOnlyWhereTheBuildLetsIt) {
  constexpr std::uint64_t kSystem = 1767323045;
  struct Case {
    bool environment_opens;
    const char* environment;
    std::uint64_t want;
  };
  const Case cases[] = {
      {false, "1900000001", kSystem},
      {false, "+5", kSystem},
      {false, "0", kSystem},
      {false, nullptr, kSystem},
      {true, "1900000001", 1900000001},
      {true, "+5", 5},
      {true, "0", 0},
      {true, nullptr, kSystem},
      {true, "12a", kSystem},
      {true, "18446744073709551616", kSystem},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(opening_time(c.environment_opens, c.environment, kSystem), c.want)
        << c.environment_opens << " " << (c.environment ? c.environment : "(unset)");
  }
}

// Whatever the build, the time recorded and shown follows VARN_CLOCK; the time content opens at
// follows it exactly where the build says so.
TEST_F(ClockOverride, AVerbsClockRecordsTheEnvironmentsTimeAndOpensByTheBuildsChoice) {
  ::setenv("VARN_CLOCK", "1900000001", 1);
  const VerbClock clock = read_verb_clock();
  EXPECT_EQ(clock.recorded, 1900000001u);
  if (environment_clock_opens()) {
    EXPECT_EQ(clock.opening, 1900000001u);
  } else {
    EXPECT_LT(clock.opening, 1900000001u);
  }
}

}  // namespace
}  // namespace varn::core
