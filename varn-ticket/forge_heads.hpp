#pragma once
// The forge's heads as a ticket read takes them: the cached view of them (`forge-view`: the URL,
// when they were asked for, the heads and the bundles that came with them) in its text-and-bytes
// form, and the choice of the heads whose new versions may be read over this position.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/fixed_bytes.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-ticket/load.hpp"

namespace varn::ticket {

inline constexpr std::string_view kForgeViewHeader = "varn forge view 1";
// How long a read of the forge's heads stands in for asking again, in seconds.
inline constexpr std::uint64_t kForgeViewFreshSeconds = 30;

struct ForgeViewRecord {
  std::string url;
  std::uint64_t at = 0;  // Unix seconds when the heads were asked for
  std::vector<codec::Oid> heads;
  std::vector<codec::Bytes> bundles;  // in the order they were fetched
  bool operator==(const ForgeViewRecord&) const = default;
};

// The file's bytes.
codec::Bytes format_forge_view(const ForgeViewRecord& record);
// The record, or nothing when the bytes are not exactly what the writer produces or the record
// was read from another URL.
std::optional<ForgeViewRecord> parse_forge_view(codec::ByteView bytes, std::string_view url);

// Whether a cached view taken at `at` may answer for the forge at `now`: not from the future,
// and at most the fresh window old.
bool forge_view_fresh(std::uint64_t at, std::uint64_t now);

// The accepted heads with the two counts of a read.
struct ForgeHeadsRead {
  std::vector<ForgeChange> changes;
  std::uint64_t read_count = 0;
  std::uint64_t not_read_count = 0;
};

// Which of the forge's heads are read over this position. A head every version of which the
// position or landed main already reaches is passed over; any other is read only when each
// version it adds is ticket-only and signed by a trusted key, and when landing it would change
// nothing outside `tickets` against its base (the merge base with landed main, else with the
// position).
ForgeHeadsRead accept_forge_heads(const core::Engine& engine,
                                  const std::set<codec::PublicKey>& trusted,
                                  std::span<const codec::Oid> heads,
                                  const std::optional<codec::Oid>& landed_main,
                                  const std::optional<codec::Oid>& position);

}  // namespace varn::ticket
