/*
 * Turns the body of a relay request into a RelayAnswer. Apart from the info handler, a handler
 * first passes the body through push_gate or read_gate and then works from the payload the gate
 * hands back. Payload errors are answered through bad_request and store errors through fault; stow
 * alone sorts its store errors between the two. Results leave as encoded ids, as JSON, or as a
 * stream that gathered can flatten into a plain body. Stow also compares the burn log before and
 * after the push, then clears grants from the mailbox.
 */
#include "varn-net/sync_routes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <vector>

#include "varn-core/engine/engine.hpp"

#include "varn-net/gates.hpp"
#include "varn-net/info_answer.hpp"
#include "varn-net/relay_records.hpp"
#include "varn-net/wire_codecs.hpp"

namespace varn::net {

namespace {

// The length is passed along with the pointer, so zero bytes inside an encoding do not cut the
// body short.
RelayAnswer bytes_answer(const codec::Bytes& bytes) {
  return {200, std::string(kBytesContentType),
          std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())};
}

RelayAnswer bad_request(const NetError& error) {
  return relay_error_answer(net_error_as_bad_request(error));
}

RelayAnswer fault(const NetError& error) {
  return relay_error_answer(net_error_as_fault(error));
}

// Only a failure to build the stream becomes a fault here. One that stops short while being
// written shows up later, to whoever reads it, as in gathered.
RelayAnswer stream_or_fault(NetResult<std::shared_ptr<const BundleStream>> built) {
  if (!built) return fault(built.error());
  RelayAnswer answer{200, std::string(kBytesContentType), {}};
  answer.stream = std::move(*built);
  return answer;
}

// An address list is encoded once the store is let go: the store's work is the answer's ids.
RelayAnswer address_list_or_fault(const NetResult<std::vector<codec::Oid>>& ids) {
  if (!ids) return fault(ids.error());
  return bytes_answer(encode_address_list(*ids));
}

// The addresses the store's burn log records.
std::set<codec::Oid> burned_here(const RelayStore& store) {
  // Ordered, because handle_stow gives two of these sets to set_difference, which needs both
  // sorted alike.
  std::set<codec::Oid> out;
  (void)store.with_engine([&](const core::Engine& engine) {
    for (const auto& [address, tombstone] : engine.burn) out.insert(address);
  });
  return out;
}

}  // namespace

RelayAnswer gathered(RelayAnswer answer) {
  // Error answers and id lists carry no stream and pass through unchanged.
  if (!answer.stream) return answer;
  const std::optional<codec::Bytes> whole = answer.stream->whole();
  // A set stream takes the place of body, so it has to be cleared before the answer goes back with
  // its body filled.
  answer.stream.reset();
  if (!whole) return fault(NetError::engine("the bundle could not be written whole"));
  answer.body = std::string(codec::as_text(*whole));
  return answer;
}

RelayAnswer relay_error_answer(const RelayError& error) {
  return {relay_error_status(error), std::string(kRelayErrorContentType),
          relay_error_display(error)};
}

RelayAnswer handle_info(const RelayState& state) {
  return {200, std::string(kJsonContentType),
          write_relay_info(relay_info_answer(state.lists, state.version))};
}

RelayAnswer handle_stow(RelayState& state, codec::ByteView body) {
  auto gated = push_gate(state.lists, body);
  if (!gated) return relay_error_answer(gated.error());
  // Taken before the stow, since afterwards old burns and new ones look the same in the log.
  const std::set<codec::Oid> burned_before = burned_here(state.store);
  auto stowed = state.store.relay_stow(gated->payload, gated->signer);
  if (!stowed) {
    // What the bundle got wrong is the pusher's; a save that failed is the relay's.
    if (stowed.error().kind == NetError::Kind::kEngine) return bad_request(stowed.error());
    return fault(stowed.error());
  }
  // A burn this push brought takes every waiting grant of its object with it, the owner's
  // standing self-grant included: a key left in a mailbox would open any saved ciphertext.
  std::set<codec::Oid> burned_now;
  // With A and B burned before and A, B and C after, only C is left. A burn that another push
  // lands between the two snapshots is included as well.
  std::ranges::set_difference(burned_here(state.store), burned_before,
                              std::inserter(burned_now, burned_now.end()));
  // By now the push is stored, so a mailbox failure is answered as the relay's fault, with a text
  // that says the push was saved.
  if (auto dropped = drop_burned_grants(*state.mailbox, burned_now); !dropped) {
    return fault(NetError::io(fmt::format(
        "the push was saved, but the grants waiting for the content it burned were not all "
        "removed: {}",
        net_error_display(dropped.error()))));
  }
  StowReport report;
  // Counts the body as it arrived, before the gate took the payload out of it.
  report.bytes_received = body.size();
  return {200, std::string(kJsonContentType), write_stow_report(report)};
}

RelayAnswer handle_negotiate(const RelayState& state, codec::ByteView body) {
  auto payload = read_gate(state.lists.push, body);
  if (!payload) return relay_error_answer(payload.error());
  auto ids = parse_negotiate_body(*payload);
  if (!ids) return bad_request(ids.error());
  return stream_or_fault(state.store.relay_negotiate_stream(std::move(*ids)));
}

RelayAnswer handle_offer(const RelayState& state, codec::ByteView body) {
  auto payload = read_gate(state.lists.push, body);
  if (!payload) return relay_error_answer(payload.error());
  auto have = decode_address_list(*payload);
  // The address list decoder reports bare text, so it is wrapped as an Http error first;
  // parse_negotiate_body already returns a NetError.
  if (!have) return bad_request(NetError::http(std::move(have.error())));
  return address_list_or_fault(state.store.relay_offer(std::move(*have)));
}

RelayAnswer handle_wants(const RelayState& state, codec::ByteView body) {
  auto payload = read_gate(state.lists.push, body);
  if (!payload) return relay_error_answer(payload.error());
  auto offered = decode_address_list(*payload);
  if (!offered) return bad_request(NetError::http(std::move(offered.error())));
  return address_list_or_fault(state.store.relay_wants(std::move(*offered)));
}

RelayAnswer handle_haves(const RelayState& state, codec::ByteView body) {
  auto payload = read_gate(state.lists.push, body);
  if (!payload) return relay_error_answer(payload.error());
  // The wire keeps this payload unread, but a captured signed body of another route must not
  // become a read credential here: only an envelope signed over nothing is one.
  if (!payload->empty()) {
    return bad_request(NetError::http(
        fmt::format("a /haves request carries an empty payload, and this one carries {} byte(s) "
                    "— an envelope signed for another request is no read credential",
                    payload->size())));
  }
  auto heads = state.store.relay_heads();
  if (!heads) return fault(heads.error());
  return bytes_answer(encode_address_list(*heads));
}

RelayAnswer handle_fetch(const RelayState& state, codec::ByteView body) {
  auto payload = read_gate(state.lists.push, body);
  if (!payload) return relay_error_answer(payload.error());
  auto request = decode_fetch_request(*payload);
  if (!request) return bad_request(request.error());
  // The limit counts wanted entries as sent, repeats included, and leaves the haves out: 1024
  // pass, 1025 are refused.
  if (request->wanted.size() > kFetchWantedLimit) {
    return bad_request(NetError::http(
        fmt::format("a /fetch body asks for {} objects, and this relay serves at most {} per "
                    "request",
                    request->wanted.size(), kFetchWantedLimit)));
  }
  return stream_or_fault(
      state.store.relay_fetch_stream(std::move(request->haves), request->wanted, request->depth));
}

}  // namespace varn::net
