/*
 * Carries out the client's side of each forge route: a payload is encoded, signed into an
 * envelope, posted, and the answer's status is checked before its body is read and decoded. Most
 * calls run through forge_call, or through the status-only post where no answer is wanted. The
 * push goes its own way, because a lost answer does not say whether the forge took it; it then
 * asks for the tip until generation and heads settle the matter or the asks run out. Thread
 * reading joins pages into one answer or fails whole, and a separate check holds each served
 * comment against its signed envelope.
 */
#include "varn-net/forge_client.hpp"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "varn-codec/signed_envelope.hpp"
#include "varn-codec/text_cage.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-identity/envelopes.hpp"
#include "varn-net/wire_codecs.hpp"

namespace varn::net {

namespace {

RouteCall forge_route(std::string_view url, Route route) {
  return route_request(HostKind::kForge, url, route);
}

// The signature covers exactly the payload bytes, and the envelope carries the public key, the
// signature and the payload together. An empty payload is signed the same way, which is how the
// tip and posture calls go out.
codec::Bytes signed_body(const codec::IdentityKeypair& identity, codec::ByteView payload) {
  return codec::build_envelope(identity.public_key, identity.sign(payload), payload);
}

// Every forge answer begins with the format version its writer used. A zero, or a byte of
// text, is no version a forge writes: what answered is a proxy's page or another service, and
// the codec's unsupported-version text would send the user to upgrade varn over it. Versions just
// past this build's stay the codec's, since a newer forge writes those. An answer too short for a
// header is left to the codec's "bundle truncated".
std::optional<NetError> not_a_forge_answer(std::string_view url, Route route,
                                           codec::ByteView answer) {
  // Splits what the codec judges from what is reported as foreign. An HTML page starts with '<',
  // 0x3c, and is foreign, as is 0x00; a first byte from 0x01 to 0x1f goes on to the codec, which
  // knows which versions it can read.
  constexpr std::uint8_t kFirstTextByte = 0x20;
  if (answer.size() < 2) return std::nullopt;
  const std::uint8_t first = answer[0];
  if (first != 0 && first < kFirstTextByte) return std::nullopt;
  return NetError::http(fmt::format(
      "the answer to {} from {} is not a forge's answer: it begins with the byte 0x{:02x}, where "
      "a forge's answer begins with its format version ({} to {}), so something other than a "
      "varn forge answered there — `varn remote info <name>` says what that host is",
      route_path(route), codec::cage_control_chars(url_for_display(url)), first,
      codec::kOldestFormatVersion, codec::kFormatVersion));
}

// A forge answer decoded, once it is known to be one.
template <class Decode>
auto decode_forge_answer(std::string_view url, Route route, codec::ByteView answer, Decode&& decode)
    -> NetResult<typename decltype(decode(codec::ByteView{}))::value_type> {
  if (auto foreign = not_a_forge_answer(url, route, answer))
    return std::unexpected(std::move(*foreign));
  auto value = decode(answer);
  if (!value) return std::unexpected(codec_error_as_http(value.error()));
  return std::move(*value);
}

// Encode, call, decode: the shape of every proposal route that reads its answer.
template <class Decode>
auto call_and_decode(std::string_view url, const codec::IdentityKeypair& identity, Route route,
                     codec::CodecResult<codec::Bytes> payload, Decode&& decode)
    -> NetResult<typename decltype(decode(codec::ByteView{}))::value_type> {
  if (!payload) return std::unexpected(codec_error_as_http(payload.error()));
  auto answer = forge_call(url, identity, route, *payload);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return decode_forge_answer(url, route, answer->view(), std::forward<Decode>(decode));
}

// Signed, sent, and only the status looked at.
NetResult<void> forge_post_checked(std::string_view url, const codec::IdentityKeypair& identity,
                                   Route route, codec::CodecResult<codec::Bytes> payload) {
  // The payload arrives as the encoder's result, so a request that cannot be encoded is reported
  // here and nothing is signed or sent.
  if (!payload) return std::unexpected(codec_error_as_http(payload.error()));
  return post_route_checked(forge_route(url, route), signed_body(identity, *payload));
}

// Sends a list of addresses and gets a list of ids back; the offer and wants calls differ only in
// the route they pass.
NetResult<std::vector<codec::Oid>> forge_addresses(std::string_view url,
                                                   const codec::IdentityKeypair& identity,
                                                   Route route,
                                                   std::span<const codec::Oid> addresses) {
  auto answer = forge_call(url, identity, route, encode_address_list(addresses));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // The foreign-answer check is made by hand here because decode_address_answer takes the whole
  // answer body and fails with plain text, so it does not fit decode_forge_answer, which expects a
  // view and a codec error.
  if (auto foreign = not_a_forge_answer(url, route, answer->view()))
    return std::unexpected(std::move(*foreign));
  auto ids = decode_address_answer(*answer);
  if (!ids) return std::unexpected(NetError::http(std::move(ids.error())));
  return std::move(*ids);
}

std::string display(const NetError& error) {
  return net_error_display(error);
}

}  // namespace

// Returns what follows the first "/k/", without trailing slashes: "…/k/ab12/tools//" gives
// "ab12/tools". Only the marker is looked for; the key and the repo name are not parsed, so a URL
// that ends at the marker gives an empty string. The caller's reason is worked into the error.
std::expected<std::string, std::string> split_forge_url(std::string_view url,
                                                        std::string_view why) {
  const std::size_t at = url.find("/k/");
  if (at == std::string_view::npos)
    return std::unexpected(fmt::format(
        "'{}' is not a repo-scoped forge URL: {}, so the remote must name one (…/k/<owner pubkey "
        "hex>/<repo>)",
        url, why));
  std::string_view ns = url.substr(at + 3);
  while (!ns.empty() && ns.back() == '/') ns.remove_suffix(1);
  return std::string(ns);
}

// Chooses the kind of answer that the transfer is told to expect. A route without a case of its
// own is treated as a record, so one that answers with a list or a bundle needs a case here.
AnswerKind forge_answer_kind(Route route) {
  switch (route) {
    case Route::kOffer:
    case Route::kWants:
      return AnswerKind::kList;
    case Route::kFetch:
      return AnswerKind::kBundle;
    default:
      // The tip, the posture, a proposal list, an extent and a thread page: records, 4 MiB.
      return AnswerKind::kJson;
  }
}

// Posts one signed request and returns the body undecoded. The timeout travels on the call itself,
// while the deadline, the minimum speed and the cap go to the transfer.
NetResult<AnswerBody> forge_call(std::string_view url, const codec::IdentityKeypair& identity,
                                 Route route, codec::ByteView payload,
                                 const ForgeCallBounds& bounds) {
  RouteCall call = forge_route(url, route);
  call.timeout = bounds.timeout;
  auto answer = send_route_request(call, signed_body(identity, payload), forge_answer_kind(route),
                                   bounds.deadline, bounds.floor_bytes_per_second, bounds.cap);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // The status comes before the body: a refusal becomes an error here, so the text of an error
  // page never reaches a decoder as if it were an answer.
  auto checked = check_route_status(std::move(*answer), call);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return read_route_answer(*checked, call);
}

// The route serves only to name the request in an error. The push uses this too, since both its
// success and its 409 carry a tip.
NetResult<codec::ForgeTip> read_forge_tip(std::string_view url, Route route,
                                          codec::ByteView answer) {
  return decode_forge_answer(url, route, answer,
                             [](codec::ByteView b) { return codec::decode_forge_tip(b); });
}

// The request has no fields, so the payload is empty and the signature is over no bytes.
NetResult<codec::ForgeTip> forge_tip_call(std::string_view url,
                                          const codec::IdentityKeypair& identity,
                                          const ForgeCallBounds& bounds) {
  auto answer = forge_call(url, identity, Route::kRef, {}, bounds);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return read_forge_tip(url, Route::kRef, answer->view());
}

std::expected<codec::ForgeTip, std::string> client_ref(std::string_view url,
                                                       const codec::IdentityKeypair& identity) {
  auto tip = forge_tip_call(url, identity);
  if (!tip) return std::unexpected(display(tip.error()));
  return std::move(*tip);
}

void sleep_for_seconds(std::chrono::seconds wait) {
  std::this_thread::sleep_for(wait);
}

// Settles a push whose answer was lost by comparing the forge's tip with the generation the push
// was based on. An unchanged generation or a failed ask leads to another ask; a moved one ends the
// matter at once, as taken if the heads are the pushed ones and as failed otherwise. The caller
// supplies both the ask and the sleep, so the loop itself touches neither network nor clock.
IngestOutcome ask_after_lost_ingest(std::string_view lost, std::uint64_t base_generation,
                                    std::span<const codec::Oid> heads,
                                    const std::function<NetResult<codec::ForgeTip>()>& ask,
                                    const RecoverySleep& sleep) {
  constexpr int kAsks = 5;
  // Sets, so that the order of the heads, or one named twice, does not make equal tips look
  // different.
  const std::set<codec::Oid> pushed(heads.begin(), heads.end());
  // Overwritten by each ask that settles nothing, so the closing message quotes the final one.
  // Every path that continues the loop must set it.
  std::string last;
  for (int i = 0; i < kAsks; ++i) {
    // The first ask goes out at once; the later ones wait 1, 2, 4 and 8 seconds, 15 in all.
    if (i > 0) sleep(std::chrono::seconds(1 << (i - 1)));
    auto tip = ask();
    if (!tip) {
      last = fmt::format("the last ask failed too ({})", display(tip.error()));
      continue;
    }
    // Tested before the heads: at the base generation the tip has not moved, so heads equal to the
    // pushed ones would not show that this push was taken.
    if (tip->generation == base_generation) {
      last = fmt::format("its tip was still generation {}", tip->generation);
      continue;
    }
    if (std::set<codec::Oid>(tip->heads.begin(), tip->heads.end()) == pushed)
      return IngestTakenAfterLostAnswer{std::move(*tip), std::string(lost)};
    // No further ask is made, because the tip has already left the base generation and asking
    // again cannot show whether this push was one of the steps in between.
    return IngestFailed{fmt::format(
        "{}\n  Asked afterwards, the forge's tip is generation {} over {} head(s) that are not "
        "this push's, so whether it took this push before its tip moved on is not known here: "
        "`varn pull`, then push again.",
        lost, tip->generation, tip->heads.size())};
  }
  return IngestFailed{
      fmt::format("{}\n  Asked {} times afterwards whether the forge took this push, and {}, so "
                  "it had not taken it and still may: `varn push` again reads where it stands.",
                  lost, kAsks, last)};
}

// Collects the ids from lines of the form "undescended head <hex id>". Other lines are passed
// over, as are ids that do not parse, so an empty result means that the body named no head that
// can be used.
std::vector<codec::Oid> undescended_heads(std::string_view body) {
  constexpr std::string_view kPrefix = "undescended head";
  std::vector<codec::Oid> heads;
  while (!body.empty()) {
    const std::size_t end = body.find('\n');
    // On a last line without a newline, end is npos: substr then takes the whole rest, and the
    // next line empties body so that the loop stops.
    std::string_view line = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view{} : body.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The length test comes first because the last test reads the character just after the prefix.
    // That character must be a space: "undescended heads: 2" has an 's' at index 16 and is
    // skipped, while in a matching line the id starts at index 17.
    if (line.size() <= kPrefix.size() || !line.starts_with(kPrefix) || line[kPrefix.size()] != ' ')
      continue;
    if (auto id = codec::parse_hex_id<codec::Oid>(line.substr(kPrefix.size() + 1)))
      heads.push_back(*id);
  }
  return heads;
}

// Sorts the forge's reply into outcomes the caller can act on. Where the forge may have taken the
// push without the client learning of it, the tip is asked for instead of reporting a failure; a
// refusal that did arrive is returned as it stands.
IngestOutcome client_ingest(std::string_view url, const codec::IdentityKeypair& identity,
                            const codec::IngestRequest& request, const RecoverySleep& sleep) {
  auto payload = codec::encode_ingest_request(request);
  if (!payload) return IngestFailed{display(codec_error_as_http(payload.error()))};
  const RouteCall call = forge_route(url, Route::kIngest);
  // Both the generation and the heads come from the request that was sent, since they are what the
  // forge's tip is compared with.
  const auto recover = [&](const NetError& lost) {
    return ask_after_lost_ingest(
        display(lost), request.base_generation, request.heads,
        [&] { return forge_tip_call(url, identity); }, sleep);
  };

  // Not sent through forge_call, which would turn 409 and 412 into plain errors and drop the
  // transport class; the steps below need all three.
  auto sent = post_route_json(call, signed_body(identity, *payload));
  if (!sent) {
    // A request that never reached the forge cannot have been taken.
    if (sent.error().transport == TransportClass::kUnreachable)
      return IngestFailed{display(sent.error().error)};
    // Any other transport failure may have struck after the forge had the request, so it has to be
    // asked.
    return recover(sent.error().error);
  }
  RouteAnswer answer = std::move(*sent);
  const int status = answer.status();
  // A server error does not show how far the push got, so it is handled like a lost answer.
  // check_route_status is called just to word the error, and error() is read without a test, so
  // this relies on it refusing every 5xx.
  if (status >= 500 && status <= 599) {
    auto rejected = check_route_status(std::move(answer), call);
    return recover(rejected.error());
  }
  if (status == 412) {
    auto body = read_route_body(answer, call);
    if (!body) return IngestFailed{display(body.error())};
    // The body is made valid UTF-8 before parsing, because the same text may end up in the message
    // shown to the user.
    const std::string text = codec::utf8_lossy(codec::as_text(*body));
    std::vector<codec::Oid> heads = undescended_heads(text);
    // A 412 that names no head gives the caller nothing to act on, so it becomes an ordinary
    // refusal. The message is built from the text already in hand, as the body has been read by
    // now.
    if (heads.empty())
      return IngestFailed{display(NetError::http(rejection_message(call, 412, text)))};
    return IngestUndescended{std::move(heads)};
  }
  // The body of a 409 is the forge's present tip, which is handed to the caller. If it cannot be
  // read or decoded the push simply fails; there is no asking afterwards, because the forge did
  // answer.
  if (status == 409) {
    auto body = read_route_body(answer, call);
    if (!body) return IngestFailed{display(body.error())};
    auto tip = read_forge_tip(url, Route::kIngest, *body);
    if (!tip) return IngestFailed{display(tip.error())};
    return IngestTipMoved{std::move(*tip)};
  }
  // Whatever is left outside 2xx, redirects included, is a plain refusal.
  if (status < 200 || status > 299) {
    auto rejected = check_route_status(std::move(answer), call);
    return IngestFailed{display(rejected.error())};
  }
  auto body = read_route_body(answer, call);
  // The status said the push succeeded but the tip was lost on the way, so the forge is asked for
  // it.
  if (!body) return recover(body.error());
  auto tip = read_forge_tip(url, Route::kIngest, *body);
  if (!tip) return IngestFailed{display(tip.error())};
  return IngestAccepted{std::move(*tip)};
}

NetResult<void> client_grants_deposit(std::string_view url, const codec::IdentityKeypair& identity,
                                      std::span<const codec::Bytes> grants) {
  return forge_post_checked(url, identity, Route::kGrantsDeposit,
                            codec::encode_grant_deposit(grants));
}

NetResult<std::vector<codec::Oid>> client_offer_list(std::string_view url,
                                                     const codec::IdentityKeypair& identity,
                                                     std::span<const codec::Oid> addresses) {
  return forge_addresses(url, identity, Route::kOffer, addresses);
}

NetResult<std::vector<codec::Oid>> client_wants_list(std::string_view url,
                                                     const codec::IdentityKeypair& identity,
                                                     std::span<const codec::Oid> addresses) {
  return forge_addresses(url, identity, Route::kWants, addresses);
}

// The bundle comes back undecoded and without the foreign-answer check that the decoding calls
// make, so reading it is up to the caller. The bounds are passed through to the transfer.
NetResult<AnswerBody> client_forge_fetch(std::string_view url,
                                         const codec::IdentityKeypair& identity,
                                         std::span<const codec::Oid> haves,
                                         std::span<const codec::Oid> wanted, std::uint32_t depth,
                                         const ForgeCallBounds& bounds) {
  auto payload = encode_fetch_request(haves, wanted, depth);
  if (!payload) return std::unexpected(codec_error_as_http(payload.error()));
  return forge_call(url, identity, Route::kFetch, *payload, bounds);
}

// The empty Bytes stands for a payload that encoded successfully, which lets a request without
// fields use the common path.
NetResult<codec::Posture> client_propose_posture(std::string_view url,
                                                 const codec::IdentityKeypair& identity) {
  return call_and_decode(url, identity, Route::kProposePosture, codec::Bytes{},
                         [](codec::ByteView b) { return codec::decode_posture(b); });
}

NetResult<codec::ProposeAnswer> client_propose(std::string_view url,
                                               const codec::IdentityKeypair& identity,
                                               const codec::ProposeRequest& request) {
  return call_and_decode(url, identity, Route::kPropose, codec::encode_propose_request(request),
                         [](codec::ByteView b) { return codec::decode_propose_answer(b); });
}

NetResult<void> client_propose_withdraw(std::string_view url,
                                        const codec::IdentityKeypair& identity,
                                        const codec::WithdrawRequest& request) {
  return forge_post_checked(url, identity, Route::kProposeWithdraw,
                            codec::encode_withdraw_request(request));
}

NetResult<void> client_propose_decline(std::string_view url, const codec::IdentityKeypair& identity,
                                       const codec::DeclineRequest& request) {
  return forge_post_checked(url, identity, Route::kProposeDecline,
                            codec::encode_decline_request(request));
}

NetResult<std::vector<codec::Proposal>> client_propose_list(std::string_view url,
                                                            const codec::IdentityKeypair& identity,
                                                            std::string_view ns) {
  return call_and_decode(url, identity, Route::kProposeList, codec::encode_list_request(ns),
                         [](codec::ByteView b) { return codec::decode_proposal_list(b); });
}

// Reads a single page, chosen by the request's cursor; read_whole_thread follows the pages to the
// end.
NetResult<codec::ReadAnswer> client_propose_read(std::string_view url,
                                                 const codec::IdentityKeypair& identity,
                                                 const codec::ReadRequest& request) {
  return call_and_decode(url, identity, Route::kProposeRead, codec::encode_read_request(request),
                         [](codec::ByteView b) { return codec::decode_read_answer(b); });
}

// Returns the complete thread or an error, never a part. Each later page is checked in full before
// it is joined on, and on success next_page is empty. The reader is passed in, so paging does not
// depend on how a page is fetched.
std::expected<codec::ReadAnswer, std::string> read_whole_thread(const ThreadPageReader& read_page,
                                                                std::string_view ns,
                                                                const codec::ChangeId& change_id) {
  // No cursor asks for the first page; the loop reuses this request and changes only the cursor.
  codec::ReadRequest request{std::string(ns), change_id, std::nullopt};
  auto first = read_page(request);
  if (!first) return std::unexpected(display(first.error()));
  codec::ReadAnswer whole = std::move(*first);
  // Serves twice: it finds repeated comments, and its size is the running count held against
  // kThreadCommentLimit.
  std::set<codec::CommentId> seen;
  std::size_t bytes = 0;
  // Counts the envelope and the about text. A comment whose body is not an envelope adds only its
  // about text, if it has one.
  const auto weigh = [](const codec::ThreadComment& comment) {
    const auto* envelope = std::get_if<codec::Bytes>(&comment.body);
    return (envelope ? envelope->size() : 0) + (comment.about ? comment.about->size() : 0);
  };
  if (whole.thread)
    for (const auto& comment : *whole.thread) {
      // The first page enters the set and the byte count as well, so a later page that repeats one
      // of its comments is caught and the totals cover the whole thread.
      seen.insert(comment.comment_id);
      bytes += weigh(comment);
    }

  while (whole.next_page) {
    const codec::ThreadCursor cursor = *whole.next_page;
    const auto fail = [&](std::string_view reason) {
      return std::unexpected(fmt::format(
          "the forge's thread page after comment {} {}, so the thread is not printed as if "
          "complete",
          codec::hex_encode(cursor.comment_id), reason));
    };
    request.cursor = cursor;
    auto page = read_page(request);
    if (!page) return fail(display(page.error()));
    // Also catches a first page that promised more but had no thread; without this the insert
    // below would go through an empty optional.
    if (!whole.thread || !page->thread) return fail("carried no thread");
    if (page->thread->empty())
      return fail("brought no comment although the forge said there was more");
    // The next cursor must be strictly greater than the one just used. One that stayed put or went
    // back would have the loop ask for pages it has already read.
    if (page->next_page && !(*page->next_page > cursor))
      return fail("named a next page that does not move forward");
    for (const auto& comment : *page->thread)
      if (!seen.insert(comment.comment_id).second) return fail("repeated a comment already read");
    // Exactly the limit is still accepted. The test comes before the page is joined on, so whole
    // does not grow past it here.
    if (seen.size() > kThreadCommentLimit)
      return fail(fmt::format("ran past {} comments, more than this build reads for one proposal",
                              kThreadCommentLimit));
    for (const auto& comment : *page->thread) bytes += weigh(comment);
    if (bytes > kThreadByteLimit)
      return fail(
          fmt::format("ran past {} bytes of comments, more than this build reads for one "
                      "proposal",
                      kThreadByteLimit));
    // Moves the comments out of the page, so the loops that read them must stay above this.
    whole.thread->insert(whole.thread->end(), std::make_move_iterator(page->thread->begin()),
                         std::make_move_iterator(page->thread->end()));
    whole.next_page = page->next_page;
  }
  return whole;
}

std::expected<codec::ReadAnswer, std::string> client_read_thread(
    std::string_view url, const codec::IdentityKeypair& identity, std::string_view ns,
    const codec::ChangeId& change_id) {
  return read_whole_thread(
      [&](const codec::ReadRequest& request) {
        // Capturing by reference is fine, since read_whole_thread has finished with the reader by
        // the time it returns.
        return client_propose_read(url, identity, request);
      },
      ns, change_id);
}

// Opens the envelope first and decodes only the payload that came out of it, so the signer and the
// fields returned together belong to the same verified envelope.
std::expected<VerifiedComment, std::string> verify_comment_envelope(codec::ByteView envelope) {
  auto opened = identity::identity_open_envelope(envelope, {});
  if (!opened)
    return std::unexpected("a comment's envelope does not verify: " +
                           identity::identity_error_display(opened.error()));
  auto payload = codec::decode_comment_payload(opened->payload);
  if (!payload) return std::unexpected(wire_codec_text(payload.error()));
  return VerifiedComment{opened->signer, std::move(*payload)};
}

// Three results: an error when the envelope fails a check, an empty optional when the comment has
// no envelope and so nothing to verify, and otherwise the words to show.
std::expected<std::optional<std::string>, std::string> check_thread_comment(
    const codec::ThreadComment& comment, std::string_view ns, const codec::ChangeId& proposal) {
  const auto* envelope = std::get_if<codec::Bytes>(&comment.body);
  if (envelope == nullptr) return std::optional<std::string>{};
  auto verified = verify_comment_envelope(*envelope);
  if (!verified) return std::unexpected(std::move(verified.error()));
  const codec::CommentPayload& signed_fields = verified->payload;
  // A good signature proves who wrote the comment, not where it belongs. A genuine envelope from
  // proposal A served in the thread of proposal B verifies, and is turned away here.
  if (signed_fields.ns != ns || signed_fields.proposal != proposal)
    return std::unexpected(fmt::format(
        "a comment's envelope was signed for proposal {} at {}, which is not the one whose "
        "thread it was served in",
        codec::hex_encode(signed_fields.proposal), codec::cage_control_chars(signed_fields.ns)));
  // The author is compared with the envelope's signer, and the other fields with the signed
  // payload. A new field shown from the thread record needs its comparison here, or it would be
  // displayed without being covered by the signature.
  if (verified->signer != comment.author || signed_fields.comment_id != comment.comment_id ||
      signed_fields.on != comment.on || signed_fields.about != comment.about ||
      signed_fields.replying_to != comment.replying_to)
    return std::unexpected(
        "a comment's signed envelope does not say what the thread beside it says");
  // The words are taken from the signed payload, so what is shown is what the author signed.
  return std::optional<std::string>(signed_fields.words);
}

}  // namespace varn::net
