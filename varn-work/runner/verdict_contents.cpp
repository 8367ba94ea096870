/*
 * Turns finished pipeline steps into what accompanies a verdict: a short text report, a longer
 * log, a sealed and signed tail of that log, and a signed attestation. The report and the log are
 * built from the same step rows, but the report holds no step output, while the log quotes it.
 * seal_log_tail takes the log as plain text, so job_log's result is cut a second time there.
 * Nothing is kept between calls, and the clock time, where one is needed, comes from the caller.
 */
#include "varn-work/runner/verdict_contents.hpp"

#include <fmt/format.h>

#include "varn-codec/bundle.hpp"
#include "varn-codec/codec_error.hpp"
#include "varn-codec/readers_now.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-codec/signed_envelope.hpp"
#include "varn-identity/envelopes.hpp"
#include "varn-identity/identity_error.hpp"

namespace varn::work {

namespace {

// UTF-8 continuation bytes have the bit pattern 10xxxxxx, so masking the top two bits finds them
// whether char is signed or not.
bool is_utf8_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// A passed run step shows "0" without looking at its stored code, while a passed check shows "-"
// because no process ran. A refusal shows its own code, negative ones included, and "-" when it
// has none.
std::string step_code_column(const RunnerStepRow& step) {
  const StepOutcome& outcome = step.row.outcome;
  if (outcome.kind == StepOutcome::Kind::kPassed && step_ran_process(step)) return "0";
  if (outcome.kind == StepOutcome::Kind::kRefused && outcome.code)
    return std::to_string(*outcome.code);
  return "-";
}

}  // namespace

std::string_view utf8_head(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[limit] exists because the text is longer than the limit. It is the first byte left out,
  // so if it continues a character the cut backs up to that character's lead: "abécd" with limit 3
  // gives "ab".
  std::size_t end = limit;
  while (end > 0 && is_utf8_continuation(text[end])) --end;
  return text.substr(0, end);
}

std::string_view utf8_tail(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // Moves forward, so the result can only get shorter than the limit: the last 3 bytes of "abécd"
  // begin inside "é", and "cd" is kept.
  std::size_t start = text.size() - limit;
  while (start < text.size() && is_utf8_continuation(text[start])) ++start;
  return text.substr(start);
}

std::string_view step_outcome_word(StepOutcome::Kind kind) {
  switch (kind) {
    case StepOutcome::Kind::kPassed:
      return "passed";
    case StepOutcome::Kind::kRefused:
      return "refused";
    case StepOutcome::Kind::kUnstartable:
      return "unstartable";
    case StepOutcome::Kind::kFailed:
      return "failed";
    // Leaves the switch for the shared return below, which also answers for a value outside the
    // enumerators.
    case StepOutcome::Kind::kNotRun:
      break;
  }
  return "not-run";
}

bool step_ran_process(const RunnerStepRow& step) {
  const StepOutcome::Kind kind = step.row.outcome.kind;
  return step.row.kind == StepKind::kRun &&
         (kind == StepOutcome::Kind::kPassed || kind == StepOutcome::Kind::kRefused);
}

ReportStepNames report_step_names(const codec::Visibility& pipeline, std::uint64_t now) {
  // Names are written out only when the file's reach at `now` is kEveryone or higher; a narrower
  // reach gives numbers.
  return codec::readers_now(pipeline, false, now).reach >= codec::Reach::kEveryone
             ? ReportStepNames::kAsWritten
             : ReportStepNames::kNumbered;
}

std::string job_report(std::span<const RunnerStepRow> steps, std::size_t unopened,
                       ReportStepNames names) {
  std::string report;
  std::size_t number = 0;
  for (const RunnerStepRow& step : steps) {
    // Whole milliseconds, rounded down: 1 s and 999,900,000 ns give 1000 + 999 = 1999.
    const std::uint64_t millis = step.seconds * 1000 + step.nanos / 1'000'000;
    // Counts every row, also those that did not run, so "step 3" is the third row of the pipeline
    // whatever happened before it.
    ++number;
    const std::string name =
        names == ReportStepNames::kNumbered ? fmt::format("step {}", number) : step.row.name;
    report += fmt::format("{} {} {} {}ms\n", name, step_outcome_word(step.row.outcome.kind),
                          step_code_column(step), millis);
  }
  if (unopened != 0) report += fmt::format("unopened {} path(s)\n", unopened);
  // The cut comes after the unopened count is appended, so a long report loses its end, that count
  // included, and may stop in the middle of a line.
  if (report.size() > kJobReportBytes) report.resize(utf8_head(report, kJobReportBytes).size());
  return report;
}

std::string job_log(std::span<const std::string> unopened, std::span<const RunnerStepRow> steps) {
  std::string log;
  if (!unopened.empty()) {
    log += fmt::format("== unopened ({})\n", unopened.size());
    // Manifest paths are already "/"-separated.
    for (const std::string& path : unopened) log += path + '\n';
  }
  for (const RunnerStepRow& step : steps) {
    log += fmt::format("== {} ({})\n", step.row.name, step_outcome_word(step.row.outcome.kind));
    // Each step is cut on its own, so one noisy step cannot push the output of the others out of
    // the log.
    const std::string_view kept = utf8_tail(step.output, kJobLogStepBytes);
    log += kept;
    // Closes an unfinished last line so that the next "==" header starts on a line of its own;
    // empty output adds nothing.
    if (!kept.empty() && !kept.ends_with('\n')) log += '\n';
  }
  return log;
}

std::expected<codec::Bytes, std::string> seal_log_tail(std::string_view log,
                                                       const codec::PublicKey& owner,
                                                       const codec::IdentityKeypair& runner) {
  // Cut before sealing, so the limit applies to the plain text and the newest output is what
  // survives.
  const std::string_view kept = utf8_tail(log, kSealedLogBytes);
  // Sealed at the owner's own tier: the log may quote anything the steps could read.
  auto sealed = codec::seal_object(codec::as_bytes(kept), codec::Visibility::internal());
  if (!sealed)
    return std::unexpected(
        fmt::format("could not seal the log tail: {}", codec::codec_error_display(sealed.error())));
  auto x25519 = identity::peer_x25519_public(owner);
  if (!x25519)
    return std::unexpected(fmt::format("the owner key has no x25519 form: {}",
                                       identity::identity_error_display(x25519.error())));
  // The object is encrypted under its own content key, and only that key is wrapped for the owner.
  // The wrapping needs the x25519 form derived just above, not the signing key itself.
  auto envelope = identity::seal_key_for(sealed->key.span(), *x25519);
  if (!envelope)
    return std::unexpected(fmt::format("could not wrap the log key: {}",
                                       identity::identity_error_display(envelope.error())));
  codec::Bundle bundle;
  // The grant names the object by its content address, the same key under which the body stores
  // it, so a reader can go from one to the other. The time is fixed at 0 with no expiry, so no
  // clock reading enters the bundle.
  bundle.fields = codec::SealedKeyGrant{.grantee_key = owner,
                                        .envelope = *envelope,
                                        .content_address = sealed->address,
                                        .granted_at = 0,
                                        .expires_at = std::nullopt};
  bundle.body.objects.emplace(sealed->address, std::move(sealed->object));
  auto encoded = codec::encode_bundle(bundle);
  if (!encoded)
    return std::unexpected(fmt::format("could not seal the log tail: {}",
                                       codec::codec_error_display(encoded.error())));
  // Signing comes last, over the encoded bytes, so the signature covers the grant and the sealed
  // object together.
  return codec::sign_envelope(runner, *encoded);
}

codec::Attestation sign_pass(const codec::Oid& version, Trigger trigger, StepKind kind,
                             const codec::IdentityKeypair& runner) {
  codec::Attestation pass{.body = verdict_name(trigger, kind),
                          .subject = version,
                          .signer = runner.public_key,
                          .signature = {}};
  // The signature is computed from the subject, signer and body already set above; changing one of
  // them afterwards would make it fail verification.
  pass.signature =
      runner.sign(codec::attestation_signed_bytes(pass.subject, pass.signer, pass.body));
  return pass;
}

}  // namespace varn::work
