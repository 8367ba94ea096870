#pragma once
// Test helper: one check that a result is the expected value, or the expected refusal with its
// message and code.

#include <gtest/gtest.h>

#include <expected>
#include <string_view>

#include "varn-work/base/cli_error.hpp"

namespace varn::work::testing {

template <typename T>
void expect_outcome(const std::expected<T, CliError>& got,
                    const std::expected<T, CliError>& expected, std::string_view what) {
  ASSERT_EQ(got.has_value(), expected.has_value())
      << what << ": " << (got ? "passed" : got.error().message);
  if (got) {
    EXPECT_EQ(*got, *expected) << what;
  } else {
    EXPECT_EQ(got.error().message, expected.error().message) << what;
    EXPECT_EQ(got.error().code, expected.error().code) << what;
  }
}

}  // namespace varn::work::testing
