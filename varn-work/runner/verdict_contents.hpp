#pragma once
// What a runner's verdict carries besides its word: the public step report, the log of what the
// steps wrote (which may hold anything the version revealed, so only its tail travels, sealed to
// the repository's owner) and the pass, an attestation the runner signs over the version.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "varn-codec/attestation.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-work/pipeline/pipeline_run.hpp"

namespace varn::work {

inline constexpr std::size_t kJobLogStepBytes = 8192;
inline constexpr std::size_t kJobReportBytes = 16384;
inline constexpr std::size_t kSealedLogBytes = 0x3F000;

// The head of at most `limit` bytes, ending on a character boundary.
std::string_view utf8_head(std::string_view text, std::size_t limit);
// The tail of at most `limit` bytes, starting on a character boundary.
std::string_view utf8_tail(std::string_view text, std::size_t limit);

// "passed", "refused", "unstartable", "failed" or "not-run".
std::string_view step_outcome_word(StepOutcome::Kind kind);
// Whether the step ran a process: a `run` step that could be started.
bool step_ran_process(const RunnerStepRow& step);

// How the public report names a step: as the pipeline file writes it, or by its number ("step
// 1", …) when that file is sealed narrower than the report travels (in clear, to the forge).
enum class ReportStepNames : std::uint8_t { kAsWritten, kNumbered };
// Whether a pipeline file sealed this way, at the time `now`, may name steps in the report.
ReportStepNames report_step_names(const codec::Visibility& pipeline, std::uint64_t now);

// One line per step, "{name} {outcome} {code} {ms}ms", then the unopened count; its head of
// 16,384 bytes.
std::string job_report(std::span<const RunnerStepRow> steps, std::size_t unopened,
                       ReportStepNames names = ReportStepNames::kAsWritten);
// The unopened paths, then each step's header and the last 8,192 bytes of its output.
std::string job_log(std::span<const std::string> unopened, std::span<const RunnerStepRow> steps);
// The log's tail sealed under a fresh key wrapped for the owner, in a grant bundle the runner
// signs: only the owner can read it, and the forge cannot pass off another log as the runner's.
std::expected<codec::Bytes, std::string> seal_log_tail(std::string_view log,
                                                       const codec::PublicKey& owner,
                                                       const codec::IdentityKeypair& runner);
// The runner's pass over the version, role pipeline/<trigger>/<kind>.
codec::Attestation sign_pass(const codec::Oid& version, Trigger trigger, StepKind kind,
                             const codec::IdentityKeypair& runner);

}  // namespace varn::work
