/*
 * Pins the wording of the three reports by comparing whole texts where the layout matters and
 * fragments where one detail does. The reports are built by hand, and small lambdas stand in for
 * key names and retirements, so no repository or key store takes part. A change of wording in the
 * renderer has to be repeated here.
 */
#include "varn-work/render/id_reports.hpp"

#include <gtest/gtest.h>

#include "varn-work/render/test_fixtures.hpp"

namespace varn::work {
namespace {

using namespace testing;

// As long as a real key in hex, and made only of characters that need no shell quoting, so the
// expected command shows it bare.
const std::string kKey(64, 'c');

// Cuts away everything before the steps, so a match cannot come from the upper part of the report.
// If the heading is missing, substr throws and the test fails.
std::string steps_from(const std::string& text) {
  return text.substr(text.find("next steps:"));
}

// The smallest report: no bundles, nothing skipped, no mailmap text. The full comparison also
// proves that the optional parts leave no blank line or gap in the numbering behind.
TEST(RotateReport, NoBundlesFourSteps) {
  RotateReport r{"alice", kKey, "/repo/.varn/id.rotated-1", {}, 0, 0, ""};
  EXPECT_EQ(
      render_rotate_report(r),
      "rotated identity keypair for alice\n"
      "  new public key: " +
          kKey + "\n" +
          "  old key archived at /repo/.varn/id.rotated-1 — archived, not deleted; copy it back "
          "over .varn/id to roll back\n"
          "  re-grant wave: nothing to re-issue (no live grants held by this identity)\n"
          "\nnext steps:\n"
          "  1. peers must re-verify you out-of-band, then replace the old key (paste-ready):\n"
          "       varn peer add alice " +
          kKey + "\n" +
          "  2. carry each re-grant bundle to your other machine(s) running this identity:\n"
          "       varn apply <bundle>   then `varn surface`\n"
          "  3. push so relays and peers see activity signed by the new key:\n"
          "       varn push\n"
          "  4. maroon the old key: it still opens everything it could read. If it may be\n"
          "     compromised, re-seal that content (`varn maroon <path> <peer>` per revoked\n"
          "     reader, `varn burn <path>` for a leaked secret), then move the archived key\n"
          "     offline once you no longer need the rollback.\n");
}

// The key line holds blanks, and a name may hold a quote: the step's command pastes as printed.
TEST(RotateReport, ThePasteReadyLineIsQuotedForTheShell) {
  RotateReport r{"o'neil", "ssh-ed25519 AAAAC3Nz o'neil@varn", "/repo/.varn/id.rotated-1", {}, 0, 0,
                 ""};
  const std::string text = render_rotate_report(r);
  // Inside single quotes the shell has no escape, so each quote closes the string, adds \' and
  // opens it again. The newlines around the command show that it stands alone on its line.
  EXPECT_NE(
      text.find("\n       varn peer add 'o'\\''neil' 'ssh-ed25519 AAAAC3Nz o'\\''neil@varn'\n"),
      std::string::npos)
      << text;
  // The display line above the steps keeps the plain form; quoting belongs to the command only.
  EXPECT_NE(text.find("  new public key: ssh-ed25519 AAAAC3Nz o'neil@varn\n"), std::string::npos);
}

TEST(RotateReport, BundlesExpiriesSkipsAndMailmap) {
  const std::string mailmap = "       " + std::string(64, 'a') + " = alice\n";
  // Mixes dated and undated bundles and gives the two skip counts different values, 2 and 1, so
  // that swapping them would be noticed.
  RotateReport r{
      "alice", kKey,
      "old",   {{"g1.bundle", 1700000000}, {"g2.bundle", std::nullopt}, {"g3.bundle", 5}},
      2,       1,
      mailmap};
  const std::string text = render_rotate_report(r);
  const std::string warning = "  warning: expiry does not travel in a file bundle (#368).";
  // The warning is matched directly after the last bundle, which fixes its place as well as its
  // text.
  EXPECT_NE(text.find("  re-grant wave: 3 bundle(s), skip-expired honored (#20):\n"
                      "    g1.bundle  (original grant expires at 1700000000)\n"
                      "    g2.bundle\n"
                      "    g3.bundle  (original grant expires at 5)\n" +
                      warning),
            std::string::npos);
  // First and last position agree only if there is a single occurrence; the check before this one
  // has already shown that there is one.
  EXPECT_EQ(text.find(warning), text.rfind(warning));  // once
  EXPECT_NE(text.find("  skipped 2 expired grant(s) — rotation never revives a lapsed grant\n"
                      "  skipped 1 grant(s) whose key this repo does not hold\n\nnext steps:"),
            std::string::npos);
  const std::string steps = steps_from(text);
  EXPECT_NE(steps.find("  2. tell THIS repo the two keys are one author, or `varn log`, `varn "
                       "blame` and\n     `varn shortlog` will show you as two people from here "
                       "on. Append to\n     .varn/mailmap:\n" +
                       mailmap + "     Both lines — an entry"),
            std::string::npos);
  // The mailmap text became step 2, so the later steps moved up by one and the last is now 5.
  EXPECT_NE(steps.find("  5. maroon the old key"), std::string::npos);

  // The same report with a single undated bundle: the list still prints, but the warning must be
  // gone.
  r.bundles = {{"g.bundle", std::nullopt}};
  EXPECT_EQ(render_rotate_report(r).find("warning: expiry"), std::string::npos);
}

// The fixtures repeat their second byte, so ab and cd give abcdcdcd. The version appears twice in
// the text and the change once, each in its own alphabet.
TEST(EditReport, ShortForms) {
  EXPECT_EQ(render_edit_report({oid(0xab, 0xcd), change_id(0x01, 0x23)}),
            "editing change klmnmnmn — reopened version abcdcdcd as the working change\n"
            "  finalize (`varn new`) to supersede abcdcdcd with your amended version; `varn undo` "
            "walks this back\n");
}

// Uses version 0x10 both as a resolved buoy and as a candidate, so the same two notes are seen
// with two and with four blanks of indent.
TEST(BuoyReport, ResolvedAmbiguousNone) {
  // Names a key after its first byte: 0 is a, 1 is b, 2 is c.
  const KeyFormatter names = [](const codec::PublicKey& k) {
    return std::string(1, static_cast<char>('a' + k.bytes[0]));
  };
  // Covers the three cases of a source: two notes, one of them without a reason; one note with a
  // line break in its reason; and no notes for other versions such as 0x30. The break must come
  // out as ␊, so that a note cannot start a line of its own.
  const RetirementSource retirements = [](const codec::Oid& v) -> std::vector<RetirementNote> {
    if (v.bytes[0] == 0x10) return {{key(2), ""}, {key(3), "superseded by v2"}};
    if (v.bytes[0] == 0x20) return {{key(1), "bad\nreason"}};
    return {};
  };
  const std::string tail =
      " — still resolves; a retirement annotates, it does not withdraw (ADR 0025)\n";
  EXPECT_EQ(render_buoy_report(BuoyResolvedReport{"release", {key(0), key(1)}, oid(0x10)}, names,
                               retirements),
            "buoy (release): 10000000 — attested by a, b\n"
            "  retired by c" +
                tail + "  retired by d: \"superseded by v2\"" + tail);
  EXPECT_EQ(render_buoy_report(
                BuoyAmbiguousReport{
                    "release",
                    {{oid(0x20), {key(0)}}, {oid(0x30), {key(1), key(2)}}, {oid(0x10), {key(3)}}}},
                names, retirements),
            "ambiguous: release is attested on 3 concurrent changes — attest one to resolve:\n"
            "  20000000 (attested by a)\n"
            "    retired by b: \"bad␊reason\"" +
                tail +
                "  30000000 (attested by b, c)\n"
                "  10000000 (attested by d)\n"
                "    retired by c" +
                tail + "    retired by d: \"superseded by v2\"" + tail +
                "  run `varn attest <id> release` to pin one as the buoy\n");
  EXPECT_EQ(render_buoy_report(BuoyNoneReport{"stable"}, names, retirements),
            "no buoy for role 'stable'\n");
}

}  // namespace
}  // namespace varn::work
