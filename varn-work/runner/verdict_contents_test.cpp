/*
 * Pins down the exact text and bytes of what goes with a verdict. The report and log tests build
 * step rows with verdict_step and compare whole strings, so a change of spacing, order or newline
 * shows up. The size tests place characters across the limits to see which side of the cut they
 * fall on. The sealing test walks the whole way back, from the signed envelope through the bundle
 * and the wrapped key to the plain log, and the last test verifies a signed pass.
 */
#include "varn-work/runner/verdict_contents.hpp"

#include <gtest/gtest.h>

#include "varn-codec/bundle.hpp"
#include "varn-codec/signed_envelope.hpp"
#include "varn-identity/envelopes.hpp"

namespace varn::work {
namespace {

// The defaults describe a step with no code, no output and no duration, so each case spells out
// only what it is about.
RunnerStepRow verdict_step(std::string name, StepKind kind, StepOutcome::Kind outcome,
                           std::optional<std::int32_t> code = std::nullopt, std::string output = {},
                           std::uint64_t seconds = 0, std::uint32_t nanos = 0) {
  RunnerStepRow step;
  step.row.name = std::move(name);
  step.row.kind = kind;
  step.row.outcome.kind = outcome;
  step.row.outcome.code = code;
  step.output = std::move(output);
  step.seconds = seconds;
  step.nanos = nanos;
  return step;
}

TEST(VerdictContents, ReportCodeColumnAndDurations) {
  using K = StepOutcome::Kind;
  // Covers the outcome kinds and both sources of a "-" code: steps that ran no process, and
  // "killed", a refusal without a code. "build" lasts 1 s and 999,900,000 ns and must read 1999ms,
  // which shows that the duration is cut off, not rounded to 2000.
  const std::vector<RunnerStepRow> steps = {
      verdict_step("hyg", StepKind::kCheck, K::kPassed, std::nullopt, {}, 0, 4'000'000),
      verdict_step("build", StepKind::kRun, K::kPassed, std::nullopt, {}, 1, 999'900'000),
      verdict_step("neg", StepKind::kRun, K::kRefused, -1),
      verdict_step("three", StepKind::kRun, K::kRefused, 3),
      verdict_step("killed", StepKind::kRun, K::kRefused),
      verdict_step("gone", StepKind::kRun, K::kUnstartable),
      verdict_step("lint", StepKind::kCheck, K::kFailed),
      verdict_step("later", StepKind::kRun, K::kNotRun),
  };
  EXPECT_EQ(job_report(steps, 2),
            "hyg passed - 4ms\nbuild passed 0 1999ms\nneg refused -1 0ms\nthree refused 3 0ms\n"
            "killed refused - 0ms\ngone unstartable - 0ms\nlint failed - 0ms\n"
            "later not-run - 0ms\nunopened 2 path(s)\n");
  // Without steps or unopened paths there is no header or placeholder line, just an empty report.
  EXPECT_EQ(job_report({}, 0), "");
}

TEST(VerdictContents, CutsFallOnCharacterBoundaries) {
  // "é" is two bytes: a cut inside it moves to the character's edge, shortening what is kept.
  const std::string text =
      "ab\xC3\xA9"
      "cd";
  // The text is six bytes, with "é" at offsets 2 and 3. Limit 4 falls on an edge from both ends
  // and keeps "é" twice; limit 3 falls inside it from both ends, so head and tail each shrink to
  // two bytes. Limit 6 equals the size and leaves the text whole.
  const struct {
    std::size_t limit;
    std::string head;
    std::string tail;
  } cases[] = {{6, text, text},
               {4, "ab\xC3\xA9",
                "\xC3\xA9"
                "cd"},
               {3, "ab", "cd"},
               {0, "", ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_head(text, c.limit), c.head) << c.limit;
    EXPECT_EQ(utf8_tail(text, c.limit), c.tail) << c.limit;
  }

  // Enough rows to pass the report limit using single-byte characters alone, so no boundary shift
  // can shorten the result and its size must equal the limit exactly.
  std::vector<RunnerStepRow> long_names;
  for (int i = 0; i < 1000; ++i)
    long_names.push_back(
        verdict_step(std::string(14, 'x'), StepKind::kCheck, StepOutcome::Kind::kPassed));
  // A 14-byte name followed by " passed - 0ms" and a newline makes 28 bytes, so the cut at 16,384
  // falls four bytes into the 586th line.
  const std::string report = job_report(long_names, 0);  // 1000 lines of 26 bytes: 26,000
  EXPECT_EQ(report.size(), kJobReportBytes);
  // A two-byte character across the limit: the head stops before it.
  std::vector<RunnerStepRow> straddle = {
      verdict_step(std::string(kJobReportBytes - 1, 'y') + "\xC3\xA9", StepKind::kCheck,
                   StepOutcome::Kind::kPassed)};
  // The limit lands on the second byte of "é", so the head backs up by one and ends after the last
  // "y", one byte short of the limit.
  EXPECT_EQ(job_report(straddle, 0), std::string(kJobReportBytes - 1, 'y'));
}

TEST(VerdictContents, LogKeepsEachStepsTail) {
  using K = StepOutcome::Kind;
  // One byte over the limit, so exactly the leading "A" must go.
  const std::string ascii = "A" + std::string(kJobLogStepBytes, 'b');             // 8,193 bytes
  // Also 8,193 bytes, but the cut falls on the second byte of "é"; the tail skips that byte and
  // keeps 8,191 characters.
  const std::string split = "\xC3\xA9" + std::string(kJobLogStepBytes - 1, 'c');  // cut inside é
  const std::vector<RunnerStepRow> steps = {
      verdict_step("empty", StepKind::kRun, K::kPassed),
      verdict_step("ended", StepKind::kRun, K::kPassed, std::nullopt, "line\n"),
      verdict_step("open", StepKind::kRun, K::kRefused, 1, "no end"),
      verdict_step("ascii", StepKind::kRun, K::kPassed, std::nullopt, ascii),
      verdict_step("split", StepKind::kRun, K::kPassed, std::nullopt, split),
  };
  const std::vector<std::string> unopened = {"secret/a.txt", "z"};
  const std::string log = job_log(unopened, steps);
  // "ended" keeps its single newline, while "open" and the two long outputs gain one. "empty" has
  // a header and no body line, not even a blank one.
  EXPECT_EQ(log,
            "== unopened (2)\nsecret/a.txt\nz\n== empty (passed)\n== ended (passed)\nline\n"
            "== open (refused)\nno end\n== ascii (passed)\n" +
                std::string(kJobLogStepBytes, 'b') + "\n== split (passed)\n" +
                std::string(kJobLogStepBytes - 1, 'c') + "\n");
}

TEST(VerdictContents, TheSealedLogOpensForTheOwnerAlone) {
  const auto owner = codec::IdentityKeypair::generate();
  const auto runner = codec::IdentityKeypair::generate();
  // One byte more than the sealed limit, so the "x" in front must be missing from the text
  // recovered at the end.
  const std::string log = "x" + std::string(kSealedLogBytes, 'L');
  auto first = seal_log_tail(log, owner.public_key, runner);
  auto second = seal_log_tail(log, owner.public_key, runner);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);  // a fresh content key each time

  // The runner is the only signer in the list, so the envelope is opened against its key and no
  // other.
  const codec::PublicKey signers[] = {runner.public_key};
  auto opened = identity::identity_open_envelope(*first, signers);
  ASSERT_TRUE(opened);
  auto bundle = codec::decode_bundle(opened->payload);
  ASSERT_TRUE(bundle);
  ASSERT_EQ(bundle->kind(), codec::BundleKind::SealedKeyGrant);
  const auto& grant = std::get<codec::SealedKeyGrant>(bundle->fields);
  EXPECT_EQ(grant.grantee_key, owner.public_key);
  EXPECT_EQ(grant.granted_at, 0u);
  EXPECT_FALSE(grant.expires_at);
  // The content key must not lie in the bundle in clear; it travels only inside the grant's
  // envelope.
  EXPECT_TRUE(bundle->body.keys.empty());
  // The runner made the bundle, yet its own keypair must not unwrap the key.
  EXPECT_FALSE(identity::unseal_with_identity(runner, grant.envelope));
  auto key = identity::unseal_with_identity(owner, grant.envelope);
  ASSERT_TRUE(key);
  // The keyring maps the object's content address to the unwrapped key, which is how
  // read_sealed_object finds the key for the object.
  const codec::Keyring keyring{{grant.content_address, codec::crypto::ContentKey(key->span())}};
  auto plain = codec::read_sealed_object(bundle->body.objects.at(grant.content_address),
                                         grant.content_address, keyring, 0);
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->end()), std::string(kSealedLogBytes, 'L'));

  auto refused = seal_log_tail("x", codec::PublicKey{}, runner);
  ASSERT_FALSE(refused);
  // Compares only the prefix that seal_log_tail writes itself, since the rest is worded by
  // identity_error_display.
  EXPECT_TRUE(refused.error().starts_with("the owner key has no x25519 form: ")) << refused.error();
}

TEST(VerdictContents, ThePassNamesTriggerAndKind) {
  const auto runner = codec::IdentityKeypair::generate();
  codec::Oid version{};
  // Sets the version apart from a default one, so a pass that never filled in its subject would
  // fail the comparison below.
  version[0] = 7;
  const codec::Attestation pass = sign_pass(version, Trigger::kMain, StepKind::kRun, runner);
  EXPECT_EQ(pass.body, "pipeline/main/run");
  EXPECT_EQ(pass.subject, version);
  EXPECT_EQ(pass.signer, runner.public_key);
  EXPECT_TRUE(codec::verify_attestation(pass));
  // A second pair of trigger and kind shows that both parts of the role follow the arguments.
  EXPECT_EQ(sign_pass(version, Trigger::kChange, StepKind::kCheck, runner).body,
            "pipeline/change/check");
}

}  // namespace
}  // namespace varn::work
