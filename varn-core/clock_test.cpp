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

}  // namespace
}  // namespace varn::core
