// `attest` and `buoy`: signing off on recorded changes in a role, and asking which change is the
// newest one trusted identities attested in it, or which landmark a change comes after.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/cli/harness.hpp"
#include "varn-core/store/attestation_files.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

// `a.txt` recorded by "first" (c1), and `plan.txt`, restricted to alice, by "second" (c2).
struct PlanRepo : RecordedLine {
  // Each `new` records what was written since the one before, so "second" lands directly after
  // "first" and HEAD~1 names "first". `read_versions` runs last because the tests look ids up by
  // message.
  PlanRepo() {
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file("a.txt", "a\n");
    EXPECT_EQ(s.run({"new", "-m", "first"}).status, 0);
    // Written before the same `new` as `plan.txt`, so the restriction and the file it covers are
    // recorded in one change.
    s.write_file(".varnattributes", "plan.txt restricted=alice\n");
    s.write_file("plan.txt", "plan\n");
    EXPECT_EQ(s.run({"new", "-m", "second"}).status, 0);
    read_versions();
  }
};

// Reads in binary so that encoded records come back byte for byte. A file that cannot be opened
// yields an empty string, not an error.
std::string bytes_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Attest, SignsOffOnRecordedChanges) {
  // No `init` is run in this session: the missing argument must be reported with the usage line
  // even without a repository.
  Session outside;
  const Result usage = outside.run({"attest"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.err, "varn: usage: varn attest <change-id> [role]\n");

  PlanRepo r;
  EXPECT_EQ(r.s.run({"attest", "HEAD~1"}).out,
            "attested " + r.hex8("first") + " as \"reviewed\"\n");
  // A free role is never gated, whatever the change records.
  const Result on_plan = r.s.run({"attest", r.hex8("second"), "deploy"});
  EXPECT_EQ(on_plan.status, 0) << on_plan.err;
  EXPECT_EQ(on_plan.out, "attested " + r.hex8("second") + " as \"deploy\"\n");

  // A snapshot of the store taken before the refused call. Comparing it afterwards shows that the
  // refusal wrote nothing, which the exit status alone would not.
  const auto before = store_file_bytes(r.s.work());
  const Result reserved = r.s.run({"attest", "HEAD", std::string("\x01") + "note"});
  EXPECT_EQ(reserved.status, 1);
  EXPECT_TRUE(reserved.err.starts_with(
      "varn: refusing this role: it begins with U+0001, which is the RESERVED namespace"));
  EXPECT_EQ(store_file_bytes(r.s.work()), before);

  ASSERT_EQ(r.s.run({"describe", "-m", "in progress"}).status, 0);
  const Result working = r.s.run({"attest", "@"});
  EXPECT_EQ(working.status, 1);
  EXPECT_EQ(working.err,
            "varn: cannot attest the working change — its id is still changing; finalize it with "
            "`varn new` first\n");

  // Attesting twice leaves one record: the file is the same bytes after the second.
  const std::string once = r.s.read_file(".varn/attestations");
  EXPECT_EQ(r.s.run({"attest", "HEAD~1"}).status, 0);
  EXPECT_EQ(r.s.read_file(".varn/attestations"), once);
  const auto held = core::decode_attestations(codec::as_bytes(std::string_view(once)));
  ASSERT_TRUE(held);
  // The two records are "reviewed" on the first change and "deploy" on the second. The reserved
  // role, the working change and the repeated call added none.
  EXPECT_EQ(held->size(), 2u);
}

// The exit status carries the outcome: 0 when a buoy is found, 2 when the role has none, 1 when
// the arguments are refused.
TEST(Buoy, ResolvesReportsAndRefuses) {
  PlanRepo r;
  const std::string c2 = r.version.at("second");
  ASSERT_EQ(r.s.run({"attest", "HEAD~1"}).status, 0);
  // Both changes now hold "reviewed", yet the answer is not ambiguous: the second comes after the
  // first, so it alone is the newest.
  ASSERT_EQ(r.s.run({"attest", "HEAD"}).status, 0);

  const Result human = r.s.run({"buoy"});
  EXPECT_EQ(human.status, 0);
  EXPECT_EQ(human.out, "buoy (reviewed): " + r.hex8("second") + " — attested by alice\n");
  const Result rows = r.s.run({"buoy", "--porcelain"});
  EXPECT_EQ(rows.status, 0);
  EXPECT_EQ(rows.out, "B\t" + c2 + "\treviewed\n");

  // `out` is the expected stdout in the first table. In the second it is the expected error text
  // without its "varn: " prefix, and stdout must be empty.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Having no buoy is an answer in every format. Porcelain prints no row at all, so a script has
  // to read status 2, while JSON still prints an object.
  const Case none[] = {
      {{"buoy", "deploy"}, "no buoy for role 'deploy'\n"},
      {{"buoy", "deploy", "--porcelain"}, ""},
      {{"buoy", "deploy", "--json"}, "{\"contract\":14,\"role\":\"deploy\",\"status\":\"none\"}\n"},
  };
  for (const Case& c : none) {
    const Result got = r.s.run(c.args);
    EXPECT_EQ(got.status, 2) << c.args.back();
    EXPECT_EQ(got.out, c.out) << c.args.back();
  }

  // Starts with a space because the name of the offending flag is put in front of it. With both
  // format flags given, the message names `--porcelain`.
  const std::string one_name =
      " describes the buoy resolution — `--nearest` prints one name, the same in every format, "
      "and reports the rest in its exit code\n";
  const Case refused[] = {
      {{"buoy", "--nearest", "HEAD", "--json"}, "--json" + one_name},
      {{"buoy", "--nearest", "HEAD", "--porcelain", "--json"}, "--porcelain" + one_name},
      {{"buoy", "--dirty"},
       "--dirty marks a nearest-landmark name — give `--nearest <selector>` too, or drop it\n"},
      {{"buoy", "--nearest", "--dirty"},
       "`--nearest` takes a selector, and `--dirty` is a flag — write `--nearest <selector>`, "
       "with any other flag ahead of it (`varn buoy --dirty --nearest HEAD`)\n"},
  };
  for (const Case& c : refused) {
    const Result got = r.s.run(c.args);
    EXPECT_EQ(got.status, 1) << c.args.back();
    EXPECT_EQ(got.out, "") << c.args.back();
    // Rows ending in `--json` are matched by substring, without their final newline, so text may
    // surround the message. The other rows must match the whole of stderr.
    if (c.args.back() == "--json") {
      EXPECT_NE(got.err.find(c.out.substr(0, c.out.size() - 1)), std::string::npos) << got.err;
    } else {
      EXPECT_EQ(got.err, "varn: " + c.out) << c.args.back();
    }
  }

  // The landmark the change comes after: "reviewed" counts as one.
  EXPECT_EQ(r.s.run({"buoy", "--nearest", "HEAD"}).out, "reviewed\n");
  // Nobody attested "deploy", so there is no landmark to name and the change's own first eight
  // digits are printed instead.
  EXPECT_EQ(r.s.run({"buoy", "--nearest", "HEAD", "deploy"}).out, r.hex8("second") + "\n");
  r.s.write_file("a.txt", "edited\n");
  EXPECT_EQ(r.s.run({"buoy", "--nearest", "HEAD", "--dirty"}).out, "reviewed-dirty\n");
}

TEST(Buoy, TwoConcurrentAttestedChangesAreAmbiguous) {
  PlanRepo r;
  // With the tip back at "first", the next `new` records "third" beside "second" and not after it.
  // Neither then precedes the other, which is what makes the two concurrent.
  r.s.pin_tip(r.version.at("first"));
  r.s.write_file("b.txt", "b\n");
  ASSERT_EQ(r.s.run({"new", "-m", "third"}).status, 0);
  // The constructor read the versions before "third" existed, so they must be read again before
  // its id can be looked up.
  r.read_versions();
  ASSERT_EQ(r.s.run({"attest", r.hex8("second")}).status, 0);
  ASSERT_EQ(r.s.run({"attest", r.hex8("third")}).status, 0);
  // Attested last, yet it must not show up in the answer: the order of changes decides, not the
  // order of attesting, and "first" comes before both others.
  ASSERT_EQ(r.s.run({"attest", r.hex8("first")}).status, 0);

  // Candidates are expected in ascending order of id, which need not be the order of recording, so
  // the pair is sorted before the expected text is built.
  std::string low = r.version.at("second"), high = r.version.at("third");
  if (high < low) std::swap(low, high);
  const Result human = r.s.run({"buoy"});
  EXPECT_EQ(human.status, 3);
  EXPECT_EQ(human.out,
            "ambiguous: reviewed is attested on 2 concurrent changes — attest one to "
            "resolve:\n  " +
                low.substr(0, 8) + " (attested by alice)\n  " + high.substr(0, 8) +
                " (attested by alice)\n  run `varn attest <id> reviewed` to pin one as "
                "the buoy\n");
  // Ambiguity has its own status, 3, and its rows start with `A` where a resolved buoy has `B`.
  // They carry full ids, not the eight digits shown to people.
  const Result rows = r.s.run({"buoy", "--porcelain"});
  EXPECT_EQ(rows.status, 3);
  EXPECT_EQ(rows.out, "A\t" + low + "\treviewed\nA\t" + high + "\treviewed\n");
}

// Another machine of this identity attested a change this repository has not fetched: the buoy
// resolves among the changes held here, and --verbose names the one it could not consider.
TEST(Buoy, VerboseNamesTrustedAttestationsOfChangesAbsentHere) {
  PlanRepo r;
  const fs::path copy = r.s.work().parent_path() / "copy";
  // Copied after `init`, so the copy keeps alice's identity, and before any attestation, so its
  // file will hold just the one record made there.
  fs::copy(r.s.work(), copy, fs::copy_options::recursive);
  r.s.write_file(copy / "c.txt", "c\n");
  ASSERT_EQ(r.s.run({"new", "-m", "third"}, {}, copy).status, 0);
  ASSERT_EQ(r.s.run({"attest", "HEAD"}, {}, copy).status, 0);
  // HEAD is still "second" here, because "third" was recorded in the copy alone.
  ASSERT_EQ(r.s.run({"attest", "HEAD"}).status, 0);
  const std::string theirs = bytes_text(copy / ".varn" / "attestations");
  auto held = core::decode_attestations(codec::as_bytes(std::string_view(theirs)));
  ASSERT_TRUE(held);
  ASSERT_EQ(held->size(), 1u);
  const std::string absent = codec::hex_encode(held->begin()->second.subject.span());
  const std::string ours = bytes_text(r.s.work() / ".varn" / "attestations");
  auto joined = core::decode_attestations(codec::as_bytes(std::string_view(ours)));
  ASSERT_TRUE(joined);
  // Adds the copy's record to the one made here, so the file written back holds both: "second",
  // which is present, and "third", which is not.
  codec::attestation_map_extend(*joined, *held);
  const codec::Bytes encoded = core::encode_attestations(*joined);
  r.s.write_file(".varn/attestations", std::string(encoded.begin(), encoded.end()));

  const std::string answer = "buoy (reviewed): " + r.hex8("second") + " — attested by alice\n";
  const Result quiet = r.s.run({"buoy"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, answer);
  EXPECT_EQ(quiet.err, "");
  // The extra detail goes to stderr, so stdout stays identical to the quiet run and can be parsed
  // either way.
  const Result verbose = r.s.run({"buoy", "--verbose"});
  EXPECT_EQ(verbose.status, 0);
  EXPECT_EQ(verbose.out, answer);
  EXPECT_EQ(verbose.err, "buoy: trusted attestations for changes absent locally:\n  " + absent +
                             " (reviewed)\n");
}

// Statements count from this identity and its peers only: a key known only as a runner signs
// pipeline verdicts and nothing else.
TEST(Buoy, OnlyThisIdentityAndItsPeersAreTrusted) {
  PlanRepo r;
  const fs::path copy = r.s.work().parent_path() / "copy";
  fs::copy(r.s.work(), copy, fs::copy_options::recursive);
  // Rotating in the copy gives it a key this repository does not know, while the change it
  // attests, "second", is held in both places.
  const Result rotated = r.s.run({"id", "rotate"}, {}, copy);
  ASSERT_EQ(rotated.status, 0) << rotated.err;
  ASSERT_EQ(r.s.run({"attest", "HEAD", "deploy"}, {}, copy).status, 0);
  const std::string pub = bytes_text(copy / ".varn" / "id.pub");
  const std::string key_line = pub.substr(0, pub.find('\n'));

  // Their records join ours: the file is a list.
  const std::string theirs = bytes_text(copy / ".varn" / "attestations");
  auto held = core::decode_attestations(codec::as_bytes(std::string_view(theirs)));
  ASSERT_TRUE(held);
  ASSERT_EQ(held->size(), 1u);
  // The encoded bytes are kept in a named local because both iterators must come from the same
  // object; two separate `encode_attestations` calls would give an invalid range.
  const std::string bytes = [&] {
    const codec::Bytes encoded = core::encode_attestations(*held);
    return std::string(encoded.begin(), encoded.end());
  }();
  r.s.write_file(".varn/attestations", bytes);

  const std::string none = "no buoy for role 'deploy'\n";
  Result got = r.s.run({"buoy", "deploy"});
  EXPECT_EQ(got.status, 2);
  EXPECT_EQ(got.out, none);
  // The signing key is now listed as a runner's, and the answer must stay the same as without it.
  // `--nearest` applies the same rule and falls back to the id.
  r.s.write_file(".varn/runners", "ci = " + key_line + "\n");
  got = r.s.run({"buoy", "deploy"});
  EXPECT_EQ(got.status, 2);
  EXPECT_EQ(got.out, none);
  EXPECT_EQ(r.s.run({"buoy", "--nearest", "HEAD", "deploy"}).out, r.hex8("second") + "\n");

  // Only the peer entry changes here; the attestation file is untouched. The same record now
  // counts, so trust is decided when the buoy is resolved, and the signer is shown under the peer
  // name.
  ASSERT_EQ(r.s.run({"peer", "add", "bob", key_line}).status, 0);
  got = r.s.run({"buoy", "deploy"});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "buoy (deploy): " + r.hex8("second") + " — attested by bob\n");
  EXPECT_EQ(r.s.run({"buoy", "--nearest", "HEAD", "deploy"}).out, "deploy\n");
}

}  // namespace
}  // namespace varn::test
