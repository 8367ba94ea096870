#pragma once
// The runner client: the calls the repository side and a runner make to a forge's seven runner
// routes (ids 23 to 29), their request bodies and the decoders of their answers. Every call goes
// to the forge's base URL (a repo-scoped remote URL cut before its first "/k/"), carries the repo
// key in its body, and is signed by the caller's identity. A runner list and a job claim are read
// to 4 MiB, a job's fetch as a bundle.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/attestation.hpp"
#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-codec/wire.hpp"
#include "varn-net/answer_body.hpp"
#include "varn-net/job_codes.hpp"
#include "varn-net/net_error.hpp"
#include "varn-net/pipeline_texts.hpp"
#include "varn-net/routes.hpp"

namespace varn::net {

// Where runner calls go: the forge's base URL and the repo key the bodies name.
struct RunnerTarget {
  std::string base_url;
  std::string repo_key;
  bool operator==(const RunnerTarget&) const = default;
};

// The target of a repo-scoped forge URL: the text before the first "/k/", and after it with
// trailing "/" removed; a URL without "/k/" is split_forge_url's refusal with the reason.
std::expected<RunnerTarget, std::string> runner_target(std::string_view url, std::string_view why);

// The body's operation code of a runner route; none for /runners/retire and non-runner routes.
std::optional<std::uint8_t> runner_operation_code(Route route);
// "runners (#2158)" or "runner deposits and fetches (#2130)".
std::string_view runner_route_feature(Route route);
// The error of a runner route the forge does not know (a 404 with an empty body).
std::string missing_runner_route_text(Route route);

struct RunnerEntry {
  std::optional<std::uint64_t> retired_at;
  std::optional<std::uint64_t> last_seen_at;
  std::string name;
  std::vector<std::string> path_scope;
  std::optional<std::string> wake_url;
  codec::PublicKey pubkey;
  codec::PublicKey registered_by;
  std::uint64_t registered_at = 0;
  JobKinds kinds;
  bool operator==(const RunnerEntry&) const = default;
};

struct RunnerAddRequest {
  codec::PublicKey runner_key;
  std::string name;
  JobKinds can;
  std::vector<std::string> path_scope;
  std::optional<std::string> wake_url;
};

struct RunnerJob {
  codec::Oid version;
  Trigger trigger = Trigger::kChange;
  StepKind kind = StepKind::kCheck;
  bool member = false;
  bool approved = false;
  std::uint64_t number = 0;
  bool operator==(const RunnerJob&) const = default;
};

struct FetchedJob {
  codec::Bytes bundle;
  std::vector<codec::Bytes> grants;
  bool operator==(const FetchedJob&) const = default;
};

enum class VerdictResult : std::uint8_t { kPassed = 0, kFailed = 1, kUnrunnable = 2 };

struct JobVerdictRequest {
  codec::Oid version;
  Trigger trigger = Trigger::kChange;
  StepKind kind = StepKind::kCheck;
  VerdictResult result = VerdictResult::kPassed;
  std::string report;
  std::optional<codec::Attestation> pass;
  std::optional<codec::Bytes> sealed_log;
};

// The request bodies before signing: [14, 0], the operation code, the repo key (u32 length and
// bytes), then the route's payload. A length past 32 bits fails.
codec::CodecResult<codec::Bytes> encode_runner_add(std::string_view repo_key,
                                                   const RunnerAddRequest& request);
codec::CodecResult<codec::Bytes> encode_runner_list(std::string_view repo_key);
codec::CodecResult<codec::Bytes> encode_job_claim(std::string_view repo_key, StepKind kind,
                                                  TrustFloor floor, std::uint32_t lease_seconds);
codec::CodecResult<codec::Bytes> encode_job_fetch(std::string_view repo_key,
                                                  const codec::Oid& version);
codec::CodecResult<codec::Bytes> encode_job_verdict(std::string_view repo_key,
                                                    const JobVerdictRequest& request);
codec::CodecResult<codec::Bytes> encode_runner_deposit(std::string_view repo_key,
                                                       std::span<const codec::Bytes> deposits);

// The answer decoders: the header (format 1 to 14), then the fields in order; bytes after the
// last are ignored. A malformed answer is refused whole, as the client's own `Http` error: the
// codec's text, or the capability, trigger and step kind messages.
NetResult<std::vector<RunnerEntry>> decode_runner_list(codec::ByteView answer);
NetResult<std::optional<RunnerJob>> decode_job_claim(codec::ByteView answer);
NetResult<FetchedJob> decode_job_fetch(codec::ByteView answer);

// One call: the body signed with the identity, POSTed to the route at the base URL; a 404 with
// an empty body is the missing-route error, any other status outside 2xx the route's rejection
// (the forge's reason clipped, so a long one cannot flood a note); the answer's body within its
// cap. Every answer but a fetched job is small, so the time-out (30 s; tests set it small, and a
// large request body earns more) bounds the whole exchange; a job's bundle gets the time-out
// plus a second for each floor's worth of bytes that arrived, so a trickle ends and `serve` goes
// on.
inline constexpr std::uint64_t kJobFetchFloorBytesPerSecond = 64 * 1024;
NetResult<AnswerBody> runner_client(std::string_view base_url, Route route, codec::ByteView body,
                                    const codec::IdentityKeypair& identity,
                                    Nanos timeout = kRouteTimeout);

NetResult<void> client_runner_add(const RunnerTarget& target,
                                  const codec::IdentityKeypair& identity,
                                  const RunnerAddRequest& request);
NetResult<std::vector<RunnerEntry>> fetch_runner_list(const RunnerTarget& target,
                                                      const codec::IdentityKeypair& identity);
NetResult<std::optional<RunnerJob>> client_job_claim(const RunnerTarget& target,
                                                     const codec::IdentityKeypair& identity,
                                                     StepKind kind, TrustFloor floor,
                                                     std::uint32_t lease_seconds);
NetResult<FetchedJob> client_job_fetch(const RunnerTarget& target,
                                       const codec::IdentityKeypair& identity,
                                       const codec::Oid& version);
NetResult<void> client_job_verdict(const RunnerTarget& target,
                                   const codec::IdentityKeypair& identity,
                                   const JobVerdictRequest& request);

// The most deposits one /runners/deposit request carries.
inline constexpr std::size_t kRunnerDepositChunk = 1024;
// The signed deposits in order, in requests of at most 1024; the first failing request ends the
// call, and the requests before it stay delivered. An empty list sends nothing.
NetResult<void> client_runner_deposit(const RunnerTarget& target,
                                      const codec::IdentityKeypair& identity,
                                      std::span<const codec::Bytes> deposits);

// Whether a runner whose scope is this list may see the path: an empty list, or an entry that,
// with every trailing "/" removed, is empty, is the path, or is a directory above it.
bool path_in_scope(std::span<const std::string> scope, std::string_view path);

}  // namespace varn::net
