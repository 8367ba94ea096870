#pragma once
// What a relay answers on its four grant mailbox routes, apart from HTTP: a deposit of a
// sealed-key grant for a recipient (`/grant`), and the recipient's count (`/grants/peek`),
// collection (`/pull-grants`) and acknowledgement (`/grants/ack`) of what waits for it. The
// recipient is the key that signed the request; a mailbox opens only to a request its owner
// signed for that very route. None of them takes the relay store's lock.

#include <string_view>

#include "varn-codec/wire.hpp"
#include "varn-net/sync_routes.hpp"

namespace varn::net {

inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

RelayAnswer handle_grant(const RelayState& state, codec::ByteView body);
RelayAnswer handle_pull_grants(const RelayState& state, codec::ByteView body);
RelayAnswer handle_grants_peek(const RelayState& state, codec::ByteView body);
RelayAnswer handle_grants_ack(const RelayState& state, codec::ByteView body);

}  // namespace varn::net
