#pragma once
// Who may still hold bytes a burn destroyed: the hosts the operation log says this repository
// disclosed to (its pushes and proposals), each asked live how long it keeps what it was sent,
// and one sentence per host for the burn's report.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-core/oplog.hpp"
#include "varn-work/sync/grant_delivery.hpp"

namespace varn::work {

// How long a host is asked before it counts as not answering.
inline constexpr std::uint32_t kRetentionAskSeconds = 5;

struct Disclosures {
  // Each host text once, trimmed, in the order first recorded.
  std::vector<std::string> hosts;
  // Disclosure records that name no host.
  std::size_t unnamed = 0;
  bool operator==(const Disclosures&) const = default;
};

// Over the barrier records of kind "push" or "propose", in log order. A record names its host
// after its own kind's prefix ("push → " or "propose → ").
Disclosures collect_disclosures(std::span<const core::OpRecord> records);

struct RetentionClass {
  enum class Kind : std::uint8_t { kForgeWindow, kForgeNoWindow, kRelay, kCouldNotAsk };
  Kind kind = Kind::kCouldNotAsk;
  std::uint64_t days = 0;  // kForgeWindow only
  std::string reason;      // kCouldNotAsk only
  bool is_forge() const { return kind == Kind::kForgeWindow || kind == Kind::kForgeNoWindow; }
  bool operator==(const RetentionClass&) const = default;
};

// The class of an `/info` answer, or of the failure to get one (its first line is the reason).
RetentionClass classify_retention(const std::expected<RelayInfo, std::string>& answer);
// Asks the host's `/info`, waiting at most kRetentionAskSeconds. Never fails.
RetentionClass ask_retention(GrantClient& client, std::string_view host);
std::string retention_line(const RetentionClass& retention);
// The report's section: empty with no host and no unnamed disclosure.
std::string render_retention_report(std::span<const std::pair<std::string, RetentionClass>> hosts,
                                    std::size_t unnamed);

}  // namespace varn::work
