#pragma once
// What a relay answers on its seven sync routes, apart from HTTP: each handler takes the whole
// request body and answers a status, a content type and the bytes. Every refusal a request can
// earn from its own bytes (the gate, a malformed payload, a request too large to serve) comes
// before the store is touched, so a refused request never waits for the store's lock.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "varn-codec/wire.hpp"
#include "varn-net/allowlists.hpp"
#include "varn-net/grant_mailbox.hpp"
#include "varn-net/relay_error.hpp"
#include "varn-net/relay_store.hpp"

namespace varn::net {

inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kBytesContentType = "application/octet-stream";

// The most objects one `/fetch` may ask for: clients ask for batches of 32, and every wanted
// object is read and encoded while the store is held.
inline constexpr std::size_t kFetchWantedLimit = 1024;

struct RelayAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
  // When set, the body instead of `body`: a bundle written as it is sent, after the store's lock
  // is let go.
  std::shared_ptr<const BundleStream> stream = nullptr;
  bool operator==(const RelayAnswer&) const = default;
};

// The answer with a streamed body written into `body`, for a caller that sends it whole. A stream
// that stops short answers 500.
RelayAnswer gathered(RelayAnswer answer);

// A refusal as it is answered: its status, plain text, its display text.
RelayAnswer relay_error_answer(const RelayError& error);

// What every handler of one running relay shares. The allowlists and the version never change
// while the relay runs; the store serialises its own operations, and the grant mailbox in its
// directory its own writers, apart from the store's lock.
struct RelayState {
  RelayStore store;
  Allowlists lists;
  std::string version;
  std::shared_ptr<MailboxStore> mailbox = std::make_shared<DirMailboxStore>(store.dir());
};

RelayAnswer handle_info(const RelayState& state);
RelayAnswer handle_stow(RelayState& state, codec::ByteView body);
RelayAnswer handle_negotiate(const RelayState& state, codec::ByteView body);
RelayAnswer handle_offer(const RelayState& state, codec::ByteView body);
RelayAnswer handle_fetch(const RelayState& state, codec::ByteView body);
RelayAnswer handle_wants(const RelayState& state, codec::ByteView body);
RelayAnswer handle_haves(const RelayState& state, codec::ByteView body);

}  // namespace varn::net
