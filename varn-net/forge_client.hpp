#pragma once
// The client half of every forge route: the repo-scoped URL, the signed call, the head set and
// its compare-and-swap ingest with the recovery of a lost answer, grant deposits, the forge's
// signed reads, and the proposal routes with the reading of a whole thread and the check of
// each comment against the row it was served in.
//
// Every request body is the caller's signed envelope over the payload. Answers are bounded by
// what they are: the tip, posture, proposal list, extent and thread page 4 MiB, an address list
// 256 MiB, a fetched bundle 4 GiB; past a cap the call fails naming it. A reader may bound a
// call tighter than its route (ForgeCallBounds).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "varn-codec/forge_payloads.hpp"
#include "varn-codec/forge_tip.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-codec/proposal_thread.hpp"
#include "varn-codec/wire.hpp"
#include "varn-net/client_pipeline.hpp"
#include "varn-net/net_error.hpp"
#include "varn-net/pipeline_texts.hpp"
#include "varn-net/routes.hpp"

namespace varn::net {

// The namespace of a repo-scoped forge URL: the text after the first "/k/", trailing "/"
// removed (empty when nothing follows). A URL without "/k/" fails with "'{url}' is not a
// repo-scoped forge URL: {why}, so the remote must name one (…/k/<owner pubkey hex>/<repo>)".
std::expected<std::string, std::string> split_forge_url(std::string_view url, std::string_view why);

// How much of a route's answer the client reads.
AnswerKind forge_answer_kind(Route route);

// A caller's own bounds on one call, for a reader that would rather go without the forge than
// wait on it: the wait for the answer to begin and each silence in it, a deadline over the whole
// exchange (fixed, or grown by a speed floor from the wait as the answer arrives), and the most
// of the answer read, which only lowers the route's cap. The defaults are the route's own.
struct ForgeCallBounds {
  Nanos timeout = kRouteTimeout;
  std::optional<Nanos> deadline;
  std::uint64_t floor_bytes_per_second = 0;
  std::optional<std::uint64_t> cap;
};

// The payload signed, POSTed to the route at the remote URL, only a 2xx accepted, the whole
// answer read within its cap.
NetResult<AnswerBody> forge_call(std::string_view url, const codec::IdentityKeypair& identity,
                                 Route route, codec::ByteView payload,
                                 const ForgeCallBounds& bounds = {});

// A forge's tip as the answer to the route at the remote URL carries it. An answer that does not
// begin with a format version a forge writes (a zero, or a byte of text: a proxy's page, another
// service's reply) is refused as no forge's answer, naming the route, rather than read as a
// format this build would need an upgrade for.
NetResult<codec::ForgeTip> read_forge_tip(std::string_view url, Route route,
                                          codec::ByteView answer);

// /ref. client_ref reports a failure as its display text ("http: " and the message);
// forge_tip_call as the error itself.
std::expected<codec::ForgeTip, std::string> client_ref(std::string_view url,
                                                       const codec::IdentityKeypair& identity);
NetResult<codec::ForgeTip> forge_tip_call(std::string_view url,
                                          const codec::IdentityKeypair& identity,
                                          const ForgeCallBounds& bounds = {});

struct IngestAccepted {
  codec::ForgeTip tip;
};
struct IngestTipMoved {
  codec::ForgeTip tip;
};
struct IngestUndescended {
  std::vector<codec::Oid> heads;  // in the order the forge listed them
};
struct IngestTakenAfterLostAnswer {
  codec::ForgeTip tip;
  std::string lost;  // the display text of the failure that lost the answer
};
struct IngestFailed {
  std::string text;  // a NetError's display text, or one of the recovery's texts
};
using IngestOutcome = std::variant<IngestAccepted, IngestTipMoved, IngestUndescended,
                                   IngestTakenAfterLostAnswer, IngestFailed>;

// The recovery's waits; tests replace the sleep.
using RecoverySleep = std::function<void(std::chrono::seconds)>;
void sleep_for_seconds(std::chrono::seconds wait);

// Whether a forge took a push whose answer was lost: up to five reads of its tip, 1, 2, 4 and 8
// seconds apart. `lost` is the failure's display text.
IngestOutcome ask_after_lost_ingest(std::string_view lost, std::uint64_t base_generation,
                                    std::span<const codec::Oid> heads,
                                    const std::function<NetResult<codec::ForgeTip>()>& ask,
                                    const RecoverySleep& sleep);

// /ingest. Never a bare error: only an answer lost on the way (a time-out, a cut answer, a 5xx)
// asks the forge again; a request that never reached it does not.
IngestOutcome client_ingest(std::string_view url, const codec::IdentityKeypair& identity,
                            const codec::IngestRequest& request,
                            const RecoverySleep& sleep = sleep_for_seconds);

// The 412 answer's "undescended head {64 hex}" lines, in order; other lines skipped.
std::vector<codec::Oid> undescended_heads(std::string_view body);

// /grants/deposit: the sealed grants in order. A 2xx status is the deposit done: the answer's
// body says nothing more, so it is not read, and an answer too long to read cannot turn grants
// the forge filed into a failure.
NetResult<void> client_grants_deposit(std::string_view url, const codec::IdentityKeypair& identity,
                                      std::span<const codec::Bytes> grants);

// The relay payloads of /offer, /wants and /fetch, always signed.
NetResult<std::vector<codec::Oid>> client_offer_list(std::string_view url,
                                                     const codec::IdentityKeypair& identity,
                                                     std::span<const codec::Oid> addresses);
NetResult<std::vector<codec::Oid>> client_wants_list(std::string_view url,
                                                     const codec::IdentityKeypair& identity,
                                                     std::span<const codec::Oid> addresses);
NetResult<AnswerBody> client_forge_fetch(std::string_view url,
                                         const codec::IdentityKeypair& identity,
                                         std::span<const codec::Oid> haves,
                                         std::span<const codec::Oid> wanted, std::uint32_t depth,
                                         const ForgeCallBounds& bounds = {});

// The proposal routes.
NetResult<codec::Posture> client_propose_posture(std::string_view url,
                                                 const codec::IdentityKeypair& identity);
NetResult<codec::ProposeAnswer> client_propose(std::string_view url,
                                               const codec::IdentityKeypair& identity,
                                               const codec::ProposeRequest& request);
NetResult<void> client_propose_withdraw(std::string_view url,
                                        const codec::IdentityKeypair& identity,
                                        const codec::WithdrawRequest& request);
NetResult<void> client_propose_decline(std::string_view url, const codec::IdentityKeypair& identity,
                                       const codec::DeclineRequest& request);
NetResult<std::vector<codec::Proposal>> client_propose_list(std::string_view url,
                                                            const codec::IdentityKeypair& identity,
                                                            std::string_view ns);
NetResult<codec::ReadAnswer> client_propose_read(std::string_view url,
                                                 const codec::IdentityKeypair& identity,
                                                 const codec::ReadRequest& request);

// The most comments one proposal's thread is read to: a forge could otherwise page forever.
inline constexpr std::size_t kThreadCommentLimit = 100'000;
// What a whole thread may hold in comment bytes (envelopes and about texts): each page is capped,
// but pages may follow one another up to the comment limit, and every one is kept.
inline constexpr std::size_t kThreadByteLimit = 256 * 1024 * 1024;

// One page of a thread, however it is fetched.
using ThreadPageReader = std::function<NetResult<codec::ReadAnswer>(const codec::ReadRequest&)>;

// The whole thread: the first page's proposal, extent and reason with the comments of every
// page, each page checked to follow on. A failure is the text to show.
std::expected<codec::ReadAnswer, std::string> read_whole_thread(const ThreadPageReader& read_page,
                                                                std::string_view ns,
                                                                const codec::ChangeId& change_id);
std::expected<codec::ReadAnswer, std::string> client_read_thread(
    std::string_view url, const codec::IdentityKeypair& identity, std::string_view ns,
    const codec::ChangeId& change_id);

// A comment envelope opened (any signer) and read.
struct VerifiedComment {
  codec::PublicKey signer;
  codec::CommentPayload payload;
};
std::expected<VerifiedComment, std::string> verify_comment_envelope(codec::ByteView envelope);

// A row's words when its envelope verifies and says what the row says; nothing for a withdrawn
// comment; else why it is not shown.
std::expected<std::optional<std::string>, std::string> check_thread_comment(
    const codec::ThreadComment& comment, std::string_view ns, const codec::ChangeId& proposal);

}  // namespace varn::net
