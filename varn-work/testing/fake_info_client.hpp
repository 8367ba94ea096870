#pragma once
// Stands in for the sync client where a verb asks hosts for their `/info`: answers as told and
// notes every question with the time-out it was asked under.

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-work/sync/grant_delivery.hpp"

namespace varn::work::testing {

class FakeInfoClient final : public GrantClient {
 public:
  std::expected<RelayInfo, std::string> answer = std::unexpected(std::string("down"));
  std::vector<std::pair<std::string, std::uint32_t>> asked;

  std::expected<RelayInfo, std::string> client_info(std::string_view) override {
    ADD_FAILURE() << "a host's retention is asked with its own time-out";
    return answer;
  }
  std::expected<RelayInfo, std::string> client_info_within(std::string_view url,
                                                           std::uint32_t seconds) override {
    asked.emplace_back(url, seconds);
    return answer;
  }
  std::expected<void, std::string> client_grant(const GrantHost&, const codec::PublicKey&,
                                                codec::ByteView) override {
    ADD_FAILURE() << "asking for retention delivers no grant";
    return std::unexpected(std::string("no"));
  }
  std::expected<void, std::string> client_grants_deposit(const GrantHost&,
                                                         std::span<const codec::Bytes>) override {
    ADD_FAILURE() << "asking for retention delivers no grant";
    return std::unexpected(std::string("no"));
  }
};

}  // namespace varn::work::testing
