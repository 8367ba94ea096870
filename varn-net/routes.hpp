#pragma once
// The thirty endpoints every conversation with a relay, a forge or a runner endpoint goes through:
// each one's id, path, method and the operation name its failure messages use. Ids 0 to 10 are
// the relay's, 11 to 22 the forge's, 23 to 29 the runner endpoints'.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace varn::net {

enum class Route : std::uint8_t {
  kInfo = 0,
  kStow = 1,
  kNegotiate = 2,
  kOffer = 3,
  kFetch = 4,
  kWants = 5,
  kHaves = 6,
  kGrant = 7,
  kPullGrants = 8,
  kGrantsPeek = 9,
  kGrantsAck = 10,
  kGrantsDeposit = 11,
  kRef = 12,
  kIngest = 13,
  kPropose = 14,
  kProposePosture = 15,
  kProposeWithdraw = 16,
  kProposeDecline = 17,
  kProposeRead = 18,
  kProposeList = 19,
  kProposeComment = 20,
  kProposeCommentEdit = 21,
  kProposeCommentWithdraw = 22,
  kRunnersAdd = 23,
  kRunnersRetire = 24,
  kRunnersList = 25,
  kJobsClaim = 26,
  kJobsVerdict = 27,
  kRunnersDeposit = 28,
  kJobsFetch = 29,
};

inline constexpr std::size_t kRouteCount = 30;

enum class HttpMethod : std::uint8_t { kGet, kPost };

inline constexpr std::uint8_t route_id(Route route) {
  return static_cast<std::uint8_t>(route);
}
// The route with that id; none past the table.
std::optional<Route> route_from_id(std::uint8_t id);
// Every route in id order.
const std::array<Route, kRouteCount>& all_routes();

std::string_view route_path(Route route);
HttpMethod route_method(Route route);
// The word failure messages use for the call ("push" for /stow, "pull" for /negotiate).
std::string_view route_operation(Route route);
// "GET" or "POST".
std::string_view http_method_word(HttpMethod method);

// The route whose path is exactly this one, whatever the method.
std::optional<Route> route_for_path(std::string_view path);
// Routes 0 to 10, the ones a relay answers.
inline constexpr bool relay_serves(Route route) {
  return route_id(route) <= route_id(Route::kGrantsAck);
}

}  // namespace varn::net
