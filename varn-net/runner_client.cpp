/*
 * Builds the binary requests about runners and their jobs, posts them signed to a forge, and
 * decodes what comes back. A call starts from a RunnerTarget, which runner_target cuts out of a
 * forge URL. An encode function then writes the shared head and its own fields, runner_client
 * signs and sends the bytes, and, where the answer matters, a decode function reads it field by
 * field. Each stage hands its failure back as a value, and the first failure ends the call.
 */
#include "varn-net/runner_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "varn-codec/plain_text.hpp"
#include "varn-codec/signed_envelope.hpp"
#include "varn-codec/text_cage.hpp"
#include "varn-codec/wire.hpp"
#include "varn-net/client_pipeline.hpp"
#include "varn-net/client_version.hpp"
#include "varn-net/forge_client.hpp"
#include "varn-net/host_kind.hpp"
#include "varn-net/http_exchange.hpp"
#include "varn-net/pipeline_texts.hpp"
#include "varn-net/wire_codecs.hpp"

namespace varn::net {

namespace {

using codec::ByteCursor;
using codec::ByteWriter;
using codec::CodecResult;

// The least a runner entry takes: key, name length, capabilities, scope count, wake URL flag,
// enroller, enrolment time, and the retired and last-seen flags.
constexpr std::size_t kRunnerEntryMinBytes = 32 + 4 + 1 + 4 + 1 + 32 + 8 + 1 + 1;
// The least a listed text or byte string takes: its length.
constexpr std::size_t kLengthPrefixBytes = 4;

// The head each request body opens with: format header, operation code, repo key. The route must
// be one that runner_operation_code has a code for, since the result is dereferenced unchecked;
// kRunnersRetire, for one, has none. The writes report nothing here, so an encoding failure
// reaches the caller through finish().
ByteWriter runner_head(Route route, std::string_view repo_key) {
  ByteWriter out;
  out.write_format_header();
  out.write_u8(*runner_operation_code(route));
  out.write_text(repo_key);
  return out;
}

// Carries an encoding failure, met before anything is sent, into the result type of the call. T
// appears only in the return type, so callers have to name it.
template <class T>
NetResult<T> refused(const codec::CodecError& error) {
  return std::unexpected(codec_error_as_http(error));
}

// A field of a forge's answer that could not be read, in a runner's words: the codec's own text
// speaks of bundles and of upgrading varn, which says nothing true of a forge sending garbage.
NetError runner_answer_field_refusal(const codec::CodecError& error) {
  // Matches the codec's text word for word; if that wording changes, a cut-off answer falls
  // through to the general translation below.
  if (error.backend_message() == "bundle truncated")
    return NetError::http("the forge's answer ends in the middle of a field");
  return codec_error_as_http(error);
}

// Reads one field of an answer, or returns the refusal from the decoder.
#define VARN_RUNNER_READ(var, expr) \
  auto var = (expr);                \
  if (!var) return std::unexpected(runner_answer_field_refusal(var.error()))

NetResult<std::vector<std::string>> read_text_list(ByteCursor& in) {
  VARN_RUNNER_READ(count, in.read_u32());
  std::vector<std::string> texts;
  // The count comes from the forge, so the reservation is capped by what the remaining bytes could
  // hold. A count of 4,000,000,000 with 40 bytes left reserves room for 40 / 4 = 10 texts, and the
  // loop ends with an error once a read fails.
  texts.reserve(std::min<std::size_t>(*count, in.remaining() / kLengthPrefixBytes));
  for (std::uint32_t i = 0; i < *count; ++i) {
    VARN_RUNNER_READ(text, in.read_len_string());
    texts.push_back(std::move(*text));
  }
  return texts;
}

NetResult<std::optional<std::string>> read_optional_text(ByteCursor& in) {
  VARN_RUNNER_READ(present, in.read_presence());
  // One optional built in place: the fuzzing build's compiler takes a returned temporary for one
  // read before it is set.
  NetResult<std::optional<std::string>> out{std::in_place};
  // An absent text is a success holding an empty optional, which differs both from a read error
  // and from a text that is present with length zero.
  if (*present) {
    VARN_RUNNER_READ(text, in.read_len_string());
    out->emplace(std::move(*text));
  }
  return out;
}

// The reads follow the wire order, and nothing in the bytes names a field, so moving or skipping
// one read makes the ones after it take the wrong bytes.
NetResult<RunnerEntry> read_runner_entry(ByteCursor& in) {
  RunnerEntry entry;
  VARN_RUNNER_READ(pubkey, in.read_fixed<codec::PublicKey>());
  entry.pubkey = *pubkey;
  VARN_RUNNER_READ(name, in.read_len_string());
  entry.name = std::move(*name);
  VARN_RUNNER_READ(kinds, in.read_u8());
  // A kind this build cannot name must not read as a runner able to do less than it is.
  if (*kinds > kJobKindsMax) {
    // The format prints the 0b prefix and at least two digits, so a value of 4 shows as 0b100.
    return std::unexpected(NetError::http(fmt::format(
        "capability bits {:#04b} name a step kind this build does not know — upgrade rather "
        "than reading the runner as covering less than it does",
        *kinds)));
  }
  entry.kinds = JobKinds{*kinds};
  // The two helpers already return a translated NetError, so their errors are passed on as they
  // are; VARN_RUNNER_READ expects a codec error to translate.
  auto scope = read_text_list(in);
  if (!scope) return std::unexpected(std::move(scope.error()));
  entry.path_scope = std::move(*scope);
  auto wake = read_optional_text(in);
  if (!wake) return std::unexpected(std::move(wake.error()));
  entry.wake_url = std::move(*wake);
  VARN_RUNNER_READ(registered_by, in.read_fixed<codec::PublicKey>());
  entry.registered_by = *registered_by;
  VARN_RUNNER_READ(registered_at, in.read_u64());
  entry.registered_at = *registered_at;
  VARN_RUNNER_READ(retired_at, in.read_opt_u64());
  entry.retired_at = *retired_at;
  VARN_RUNNER_READ(last_seen_at, in.read_opt_u64());
  entry.last_seen_at = *last_seen_at;
  return entry;
}

// Every answer that is read opens with the format header.
NetResult<void> read_answer_header(ByteCursor& in, codec::ByteView answer) {
  if (in.read_format_header()) return {};
  // Has to come before the message below, which reads answer[0].
  if (answer.empty()) return std::unexpected(NetError::http("the forge's answer is empty"));
  return std::unexpected(NetError::http(
      fmt::format("the forge's answer is not in this client's format (it opens with byte {}, "
                  "where this client reads {} 0)",
                  answer[0], codec::kFormatVersion)));
}

// For calls whose answer holds nothing the caller needs: the body is dropped and just success or
// the error comes back. It takes the encoder's result whole, so callers can pass the encode call
// straight in, and a failed encoding returns before any network traffic.
NetResult<void> post_runner_call(const RunnerTarget& target, const codec::IdentityKeypair& identity,
                                 Route route, CodecResult<codec::Bytes> body) {
  if (!body) return refused<void>(body.error());
  auto answer = runner_client(target.base_url, route, *body, identity);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

}  // namespace

namespace {

// What makes a forge URL unfit for a runner: every call goes to the part before "/k/" and the
// forge files the runner under the part after it, so a query, a fragment, a dot segment or an
// empty owner would have the calls and the key name another place than the URL reads.
std::optional<std::string_view> runner_url_fault(std::string_view url) {
  // Each returned phrase completes the sentence that runner_target builds, "cannot name a runner's
  // forge: ...".
  if (url.find('?') != std::string_view::npos) return "it holds a query ('?')";
  if (url.find('#') != std::string_view::npos) return "it holds a fragment ('#')";
  const std::size_t scheme = url.find("://");
  std::string_view path = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  path.remove_prefix(std::min(path.size(), path.find('/')));
  while (!path.empty()) {
    // Each pass starts on a '/', so there is always one character to drop. A trailing slash gives
    // one last empty segment, which matches none of the spellings below.
    path.remove_prefix(1);
    const std::string_view segment = path.substr(0, path.find('/'));
    // Percent-encoding ignores the case of its hex digits, so %2E has to compare equal to %2e.
    // Only ASCII letters are changed, whatever the locale.
    std::string lower(segment);
    std::ranges::transform(lower, lower.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; });
    // One dot or two, each plain or percent-encoded: two spellings of the first and four of the
    // second.
    for (const std::string_view dots : {".", "..", "%2e", "%2e%2e", ".%2e", "%2e."}) {
      if (lower == dots) return "it holds a '.' or '..' path segment";
    }
    path.remove_prefix(segment.size());
  }
  const std::size_t at = url.find("/k/");
  if (at != std::string_view::npos && url.substr(at + 3).starts_with('/'))
    return "it names no owner after /k/";
  return std::nullopt;
}

}  // namespace

// The split runs first, so its error wins when a URL has several faults; the runner's stricter
// rules apply only to a URL that has passed it.
std::expected<RunnerTarget, std::string> runner_target(std::string_view url, std::string_view why) {
  auto repo_key = split_forge_url(url, why);
  if (!repo_key) return std::unexpected(std::move(repo_key.error()));
  if (const auto fault = runner_url_fault(url))
    return std::unexpected(
        fmt::format("'{}' cannot name a runner's forge: {}", url_for_display(url), *fault));
  return RunnerTarget{std::string(url.substr(0, url.find("/k/"))), std::move(*repo_key)};
}

// These codes are not the route ids: kRunnersAdd has id 23 but code 3. The code is written into
// the body that gets signed, so encoders must use this function and not route_id.
std::optional<std::uint8_t> runner_operation_code(Route route) {
  switch (route) {
    case Route::kRunnersAdd:
      return 3;
    case Route::kRunnersList:
      return 5;
    case Route::kJobsClaim:
      return 6;
    case Route::kJobsVerdict:
      return 7;
    case Route::kRunnersDeposit:
      return 12;
    case Route::kJobsFetch:
      return 13;
    default:
      return std::nullopt;
  }
}

// Names the feature for missing_runner_route_text. A route not tested for here gets the second
// wording, so a route that arrives with a later feature needs its own case.
std::string_view runner_route_feature(Route route) {
  if (route == Route::kRunnersDeposit || route == Route::kJobsFetch)
    return "runner deposits and fetches (#2130)";
  return "runners (#2158)";
}

// For kJobsFetch the text opens "this forge has no runner fetch route (/jobs/fetch)", using the
// operation word and path from the route table.
std::string missing_runner_route_text(Route route) {
  return fmt::format(
      "this forge has no {} route ({}): it predates {}, which this client, varn {}, speaks — its "
      "operator upgrades it to a release carrying them",
      route_operation(route), route_path(route), runner_route_feature(route), kVersion);
}

CodecResult<codec::Bytes> encode_runner_add(std::string_view repo_key,
                                            const RunnerAddRequest& request) {
  ByteWriter out = runner_head(Route::kRunnersAdd, repo_key);
  out.write_fixed(request.runner_key);
  out.write_text(request.name);
  out.write_u8(request.can.bits);
  // The count goes before the paths so a reader knows where the list ends. An empty scope is sent
  // as a count of zero, and path_in_scope takes an empty scope to cover every path.
  out.write_u32_len(request.path_scope.size());
  for (const std::string& path : request.path_scope) out.write_text(path);
  // The flag is written even when there is no URL; without it a reader could not tell whether a
  // text follows.
  out.write_presence(request.wake_url.has_value());
  if (request.wake_url) out.write_text(*request.wake_url);
  return std::move(out).finish();
}

CodecResult<codec::Bytes> encode_runner_list(std::string_view repo_key) {
  // A list request has no fields beyond the head.
  return runner_head(Route::kRunnersList, repo_key).finish();
}

CodecResult<codec::Bytes> encode_job_claim(std::string_view repo_key, StepKind kind,
                                           TrustFloor floor, std::uint32_t lease_seconds) {
  ByteWriter out = runner_head(Route::kJobsClaim, repo_key);
  // The enumerators' numeric values are the wire codes here, so renumbering StepKind or TrustFloor
  // would change the request.
  out.write_u8(static_cast<std::uint8_t>(kind));
  out.write_u8(static_cast<std::uint8_t>(floor));
  out.write_u32(lease_seconds);
  return std::move(out).finish();
}

CodecResult<codec::Bytes> encode_job_fetch(std::string_view repo_key, const codec::Oid& version) {
  ByteWriter out = runner_head(Route::kJobsFetch, repo_key);
  // Written at its fixed width, with no length in front.
  out.write_fixed(version);
  return std::move(out).finish();
}

CodecResult<codec::Bytes> encode_job_verdict(std::string_view repo_key,
                                             const JobVerdictRequest& request) {
  ByteWriter out = runner_head(Route::kJobsVerdict, repo_key);
  out.write_fixed(request.version);
  out.write_u8(static_cast<std::uint8_t>(request.trigger));
  out.write_u8(static_cast<std::uint8_t>(request.kind));
  out.write_u8(static_cast<std::uint8_t>(request.result));
  out.write_text(request.report);
  // The attestation and the sealed log are independent: each has its own flag, and either may be
  // sent without the other.
  out.write_presence(request.pass.has_value());
  if (request.pass) codec::write_attestation(out, *request.pass);
  out.write_presence(request.sealed_log.has_value());
  if (request.sealed_log) out.write_len_bytes(*request.sealed_log);
  return std::move(out).finish();
}

// Encodes as many deposits as it is given; keeping a request to a bounded number is the work of
// client_runner_deposit.
CodecResult<codec::Bytes> encode_runner_deposit(std::string_view repo_key,
                                                std::span<const codec::Bytes> deposits) {
  ByteWriter out = runner_head(Route::kRunnersDeposit, repo_key);
  out.write_u32_len(deposits.size());
  for (const codec::Bytes& deposit : deposits) out.write_len_bytes(deposit);
  return std::move(out).finish();
}

// One unreadable entry fails the whole list, so a caller never gets part of it as if it were
// complete.
NetResult<std::vector<RunnerEntry>> decode_runner_list(codec::ByteView answer) {
  ByteCursor in(answer);
  if (auto header = read_answer_header(in, answer); !header) return std::unexpected(header.error());
  VARN_RUNNER_READ(count, in.read_u32());
  std::vector<RunnerEntry> entries;
  // The same cap as for texts, with the 84 bytes of the smallest entry: 840 bytes left reserve at
  // most 10 entries, whatever the count claims.
  entries.reserve(std::min<std::size_t>(*count, in.remaining() / kRunnerEntryMinBytes));
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto entry = read_runner_entry(in);
    if (!entry) return std::unexpected(std::move(entry.error()));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

NetResult<std::optional<RunnerJob>> decode_job_claim(codec::ByteView answer) {
  ByteCursor in(answer);
  if (auto header = read_answer_header(in, answer); !header) return std::unexpected(header.error());
  VARN_RUNNER_READ(present, in.read_u8());
  // Having no job is a success with an empty optional, so callers must test both the result and
  // the optional inside it.
  if (*present == 0) return std::optional<RunnerJob>{};
  RunnerJob job;
  VARN_RUNNER_READ(version, in.read_id32());
  job.version = *version;
  VARN_RUNNER_READ(trigger, in.read_u8());
  // Checked before the cast, which would otherwise accept a byte that names no enumerator. The
  // step kind below is held to 0 and 1 in the same way.
  if (*trigger > 1)
    return std::unexpected(NetError::http(fmt::format("unknown trigger code {}", *trigger)));
  job.trigger = static_cast<Trigger>(*trigger);
  VARN_RUNNER_READ(kind, in.read_u8());
  if (*kind > 1)
    return std::unexpected(NetError::http(fmt::format("unknown step kind code {}", *kind)));
  job.kind = static_cast<StepKind>(*kind);
  VARN_RUNNER_READ(member, in.read_u8());
  // Any value but zero counts as true, here and for approved.
  job.member = *member != 0;
  VARN_RUNNER_READ(approved, in.read_u8());
  job.approved = *approved != 0;
  VARN_RUNNER_READ(number, in.read_u64());
  job.number = *number;
  return std::optional<RunnerJob>(job);
}

// The bundle and the grants come back as the raw bytes received; decoding them is left to the
// caller.
NetResult<FetchedJob> decode_job_fetch(codec::ByteView answer) {
  ByteCursor in(answer);
  if (auto header = read_answer_header(in, answer); !header) return std::unexpected(header.error());
  FetchedJob job;
  VARN_RUNNER_READ(bundle, in.read_len_bytes());
  job.bundle = std::move(*bundle);
  VARN_RUNNER_READ(count, in.read_u32());
  job.grants.reserve(std::min<std::size_t>(*count, in.remaining() / kLengthPrefixBytes));
  for (std::uint32_t i = 0; i < *count; ++i) {
    VARN_RUNNER_READ(grant, in.read_len_bytes());
    job.grants.push_back(std::move(*grant));
  }
  return job;
}

#undef VARN_RUNNER_READ

// The one path by which the calls below reach the forge. It returns the answer's body undecoded,
// and turns a refusal by the forge into an error that carries the forge's reason where it gave
// one.
NetResult<AnswerBody> runner_client(std::string_view base_url, Route route, codec::ByteView body,
                                    const codec::IdentityKeypair& identity, Nanos timeout) {
  RouteCall call = route_request(HostKind::kForge, base_url, route);
  call.timeout = timeout;
  const bool fetch = route == Route::kJobsFetch;
  const AnswerKind kind = fetch ? AnswerKind::kBundle : AnswerKind::kJson;
  const codec::Bytes signed_body = codec::sign_envelope(identity, body);
  // A forge that trickles a small answer must not hold a push for ever: the deadline covers the
  // whole exchange, upload included, as the body's own deadline allows for it. A fetched job may
  // be large, so its deadline grows with what arrived, as long as it arrives at the floor's pace.
  std::optional<Nanos> whole;
  // Measured on the signed envelope rather than the bare body, because the envelope is what gets
  // uploaded.
  if (!fetch) whole = post_deadline(timeout, signed_body.size());
  // Exactly one of the two limits is set: a fetch has no overall deadline but a minimum pace, and
  // any other route has a deadline and a pace of 0.
  auto answer =
      send_route_request(call, signed_body, kind, whole, fetch ? kJobFetchFloorBytesPerSecond : 0);
  if (!answer) return std::unexpected(std::move(answer.error()));
  const int status = answer->status();
  if (!status_is_answer(status)) {
    // The text must be read first, because the next statement moves the answer away.
    const std::string text = read_error_body(*answer);
    // Called for its timing line: the message is built below from the clipped reason.
    (void)check_route_status(std::move(*answer), call);
    // A forge that knows the route says why it refuses; one that predates it says nothing.
    if (status == 404 && codec::trim_white_space(text).empty())
      return std::unexpected(NetError::http(missing_runner_route_text(route)));
    // A 404 that comes with a reason ends up here too, since a forge that explains itself does
    // know the route.
    return std::unexpected(NetError::http(rejection_message(call, status, codec::cage_echo(text))));
  }
  auto checked = check_route_status(std::move(*answer), call);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return read_route_answer(*checked, call);
}

NetResult<void> client_runner_add(const RunnerTarget& target,
                                  const codec::IdentityKeypair& identity,
                                  const RunnerAddRequest& request) {
  return post_runner_call(target, identity, Route::kRunnersAdd,
                          encode_runner_add(target.repo_key, request));
}

// Encode, send, decode, with a return at the first failure; the claim and fetch calls below have
// the same shape. The answer owns the bytes its view shows, so it has to live until the decoder
// returns.
NetResult<std::vector<RunnerEntry>> fetch_runner_list(const RunnerTarget& target,
                                                      const codec::IdentityKeypair& identity) {
  auto body = encode_runner_list(target.repo_key);
  if (!body) return refused<std::vector<RunnerEntry>>(body.error());
  auto answer = runner_client(target.base_url, Route::kRunnersList, *body, identity);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return decode_runner_list(answer->view());
}

// An empty optional from the decoder passes through unchanged, so a claim that brings no job is
// not an error.
NetResult<std::optional<RunnerJob>> client_job_claim(const RunnerTarget& target,
                                                     const codec::IdentityKeypair& identity,
                                                     StepKind kind, TrustFloor floor,
                                                     std::uint32_t lease_seconds) {
  auto body = encode_job_claim(target.repo_key, kind, floor, lease_seconds);
  if (!body) return refused<std::optional<RunnerJob>>(body.error());
  auto answer = runner_client(target.base_url, Route::kJobsClaim, *body, identity);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return decode_job_claim(answer->view());
}

NetResult<FetchedJob> client_job_fetch(const RunnerTarget& target,
                                       const codec::IdentityKeypair& identity,
                                       const codec::Oid& version) {
  auto body = encode_job_fetch(target.repo_key, version);
  if (!body) return refused<FetchedJob>(body.error());
  // The route passed here also makes runner_client expect a bundle instead of JSON and apply the
  // pace limit.
  auto answer = runner_client(target.base_url, Route::kJobsFetch, *body, identity);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return decode_job_fetch(answer->view());
}

NetResult<void> client_job_verdict(const RunnerTarget& target,
                                   const codec::IdentityKeypair& identity,
                                   const JobVerdictRequest& request) {
  return post_runner_call(target, identity, Route::kJobsVerdict,
                          encode_job_verdict(target.repo_key, request));
}

NetResult<void> client_runner_deposit(const RunnerTarget& target,
                                      const codec::IdentityKeypair& identity,
                                      std::span<const codec::Bytes> deposits) {
  // Sends at most kRunnerDepositChunk deposits per request, in order. An empty span makes no
  // request and succeeds.
  for (std::size_t at = 0; at < deposits.size(); at += kRunnerDepositChunk) {
    // The last chunk may be short, and subspan must not reach past the end.
    const std::size_t count = std::min(kRunnerDepositChunk, deposits.size() - at);
    // Stops at the first failed chunk. Chunks before it have already been posted, and the error
    // does not say how many.
    if (auto sent =
            post_runner_call(target, identity, Route::kRunnersDeposit,
                             encode_runner_deposit(target.repo_key, deposits.subspan(at, count)));
        !sent)
      return sent;
  }
  return {};
}

bool path_in_scope(std::span<const std::string> scope, std::string_view path) {
  if (scope.empty()) return true;
  // The entry is a view taken by value, so trimming its slashes leaves the caller's list alone.
  // "src/" becomes "src"; an entry of "/" becomes empty and covers every path.
  return std::ranges::any_of(scope, [&](std::string_view entry) {
    while (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
    if (entry.empty() || entry == path) return true;
    // The slash test keeps the match on whole segments: "src" covers "src/a.c" but not "srcs/a.c".
    // The size test comes first so that the index stays inside the path.
    return path.size() > entry.size() && path.starts_with(entry) && path[entry.size()] == '/';
  });
}

}  // namespace varn::net
