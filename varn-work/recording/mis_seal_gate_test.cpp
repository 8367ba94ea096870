/*
 * Exercises the signing gates against a repository with a known base version. The table feeds
 * hand-made records to mis_seal_gate, and further tests change the disk or the stale-copy list to
 * see when a path is judged at all. Another runs signing_gates_for_version over manifests of
 * stored objects, up to the publish gate and a missing object. The last checks how rows are
 * flagged as fallthrough.
 */
#include "varn-work/recording/mis_seal_gate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/crypto.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/testing/expect_outcome.hpp"
#include "varn-work/testing/sealed_repo.hpp"

namespace varn::work {
namespace {

using codec::Visibility;

Visibility restricted_to(std::vector<std::string> holders) {
  return Visibility::restricted(std::move(holders));
}

// Expected errors go through the same conversion the gate uses, so the tests need not spell out
// the message, and the order of the paths counts.
CliError mis_seal_error(std::vector<std::string> paths) {
  return cli_error_from_codec(codec::codec_errors::MisSeal{std::move(paths)});
}
// The name has to match the identity of the repository's workspace, because the gate puts that
// name into the error.
CliError lockout_error(std::vector<std::string> paths) {
  return cli_error_from_codec(codec::codec_errors::Lockout{std::move(paths), "me"});
}

// The identity "me" with a base version recording `.env` at Internal, `team.txt` restricted to
// someone else, and `mine.txt` restricted to this identity.
struct MisSealRepo : testing::SealedRepo {
  MisSealRepo() {
    version({{".env", seal("old secret")},
             {"team.txt", seal("t", restricted_to({"ann"}))},
             {"mine.txt", seal("m", restricted_to({"me"}))}});
  }
};

// `expected` holds either the new paths the gate answers or the refusal, so passing and failing
// rows share one table.
struct MisSealCase {
  const char* what;
  std::vector<GateRecord> records;
  Allowances allowances;
  std::expected<PathVisibilities, CliError> expected;
};

void check_gate(const Workspace& workspace, const MisSealCase& c) {
  testing::expect_outcome(mis_seal_gate(workspace, c.records, c.allowances), c.expected, c.what);
}

// Lets a row state a bare error where the table needs the full expected type.
std::expected<PathVisibilities, CliError> gate_refused(CliError error) {
  return std::unexpected(std::move(error));
}

TEST(MisSealGate, SecretShapedNamesAndHolderListsAgainstTheBase) {
  MisSealRepo repo;
  const Visibility internal = Visibility::internal();
  // The base decides much of the table: `.env` is recorded there, so it passes without a flag and
  // is missing from the last row's answer, while `config/.env` is new and is judged. The allowance
  // written `config//.env` shows that allowed paths are matched as paths and not as raw text.
  const MisSealCase cases[] = {
      {"a new secret-shaped name at Internal by fallthrough",
       {{"config/.env", internal, true}},
       {},
       gate_refused(mis_seal_error({"config/.env"}))},
      {"the same name allowed by --allow-reveal",
       {{"config/.env", internal, true}},
       {.reveal = {"config//.env"}},
       PathVisibilities{{"config/.env", internal}}},
      {"the same name recorded at Internal by the base passes without the flag",
       {{".env", internal, true}},
       {},
       PathVisibilities{}},
      {"a rule that names the path is consent",
       {{"config/.env", internal, false}},
       {},
       PathVisibilities{{"config/.env", internal}}},
      {"a secret-shaped name sealed to holders is no mis-seal",
       {{"id_rsa", restricted_to({"me"}), true}},
       {},
       PathVisibilities{{"id_rsa", restricted_to({"me"})}}},
      {"a new path sealed to holders without this identity",
       {{"notes.txt", restricted_to({"ann", "bob"}), false}},
       {},
       gate_refused(lockout_error({"notes.txt"}))},
      {"the same allowed by --allow-lockout",
       {{"notes.txt", restricted_to({"ann"}), false}},
       {.lockout = {"notes.txt"}},
       PathVisibilities{{"notes.txt", restricted_to({"ann"})}}},
      {"a holder list naming every identity keeps the author",
       {{"notes.txt", restricted_to({"*"}), false}},
       {},
       PathVisibilities{{"notes.txt", restricted_to({"*"})}}},
      {"unreadable before and after is no lockout",
       {{"team.txt", restricted_to({"bob"}), false}},
       {},
       PathVisibilities{}},
      {"readable before, locked out after, though the base records the path",
       {{"mine.txt", restricted_to({"ann"}), false}},
       {},
       gate_refused(lockout_error({"mine.txt"}))},
      {"every offending path is named, and the mis-seal wins",
       {{"a.txt", restricted_to({"ann"}), false},
        {"b/.env", internal, true},
        {"c/.env", internal, true}},
       {},
       gate_refused(mis_seal_error({"b/.env", "c/.env"}))},
      {"new paths come back in record order",
       {{"z.txt", internal, true}, {".env", internal, true}, {"a.txt", internal, true}},
       {},
       PathVisibilities{{"z.txt", internal}, {"a.txt", internal}}},
  };
  for (const MisSealCase& c : cases) check_gate(repo.handle, c);
}

TEST(MisSealGate, AStaleCopyOfAPullIsNotGated) {
  MisSealRepo repo;
  repo.dir.write("new/.env", "bytes from before the pull");
  const codec::Oid digest = codec::crypto::blake3(codec::as_bytes("bytes from before the pull"));
  // The entry carries the digest of the very bytes now on disk, which is what makes the file a
  // stale copy.
  repo.handle.engine.stale_disk_paths["new/.env"] = {digest, digest};
  const GateRecord record{"new/.env", Visibility::internal(), true};
  check_gate(repo.handle, {"stale bytes", {record}, {}, PathVisibilities{}});
  // The stale entry stays in the list and only the bytes change, so the second check shows that
  // the content decides, not the entry's presence.
  repo.dir.write("new/.env", "an edit since");
  check_gate(repo.handle,
             {"edited since", {record}, {}, gate_refused(mis_seal_error({"new/.env"}))});
}

TEST(MisSealGate, AttributesItCannotApplyRefuseFirst) {
  MisSealRepo repo;
  repo.dir.write(".varnattributes", "secrets/** restricted-to-nobody\n");
  // No records are passed, so the refusal can come only from the rules file.
  auto got = mis_seal_gate(repo.handle, {}, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "malformed_attrs");
  EXPECT_NE(got.error().message.find("line 1"), std::string::npos) << got.error().message;
}

TEST(SigningGatesForVersion, JudgesWhatTheVersionAddsOrChanges) {
  testing::SealedRepo repo;
  const codec::Oid kept = repo.seal("k");
  const codec::Oid env = repo.seal("TOKEN=1");
  repo.version({{"kept.txt", kept}, {".env", env}});
  auto gates = [&](codec::ManifestMap manifest, const Allowances& allowances) {
    return signing_gates_for_version(repo.handle, manifest, allowances);
  };
  // The visibility written here does not steer the gates, which read it from the stored object and
  // take only the address from the entry.
  auto entry = [](const codec::Oid& address) {
    return codec::ManifestEntry{address, Visibility::internal()};
  };

  // Entries the base records with the same object are passed over, secret-shaped or not.
  EXPECT_EQ(gates({{"kept.txt", entry(kept)}, {".env", entry(env)}}, {}),
            std::vector<std::string>{});

  // New content at a path the base lacks, with no rules file written by this test yet: the
  // secret-shaped name is Internal by default and is refused.
  const codec::Oid other_env = repo.seal("TOKEN=2");
  auto refused = gates({{"b/.env", entry(other_env)}}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, mis_seal_error({"b/.env"}).message);

  // Internal where the rules now seal otherwise is no rule's choice either.
  repo.dir.write(".varnattributes", "b/.env restricted=me\n");
  // The manifest is the same as before, but a rule now names the path. The refusal holds because
  // that rule would not have chosen Internal.
  refused = gates({{"b/.env", entry(other_env)}}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "mis_seal");
  // The allowance lets the path through, and the answer is empty because it lists published paths
  // and this object is not one.
  EXPECT_EQ(gates({{"b/.env", entry(other_env)}}, {.reveal = {"b/.env"}}),
            std::vector<std::string>{});

  // The last argument stores the object as published. Its path does not look like a secret, so it
  // clears the first gate and the refusal comes from the publish gate.
  const codec::Oid published = core::store_file_content(repo.handle.engine, codec::as_bytes("p"),
                                                        Visibility::internal(), true)
                                   .value();
  refused = gates({{"pub.txt", entry(published)}}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "publish");
  // With consent, the published path comes back as the gate's answer.
  EXPECT_EQ(gates({{"pub.txt", entry(published)}}, {.publish = {"pub.txt"}}),
            std::vector<std::string>{"pub.txt"});

  // An address for which nothing was stored. Reading its record fails before either gate runs, so
  // the codec error is what comes back.
  codec::Oid missing;
  missing.bytes.fill(0x3c);
  refused = gates({{"gone.txt", entry(missing)}}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            cli_error_from_codec(codec::CodecError::not_found(missing)).message);
}

TEST(DefaultTierRows, FlagsPathsNoSpecificRuleNames) {
  // `src/a` meets the specific rule first and is not flagged. `b` matches only the Internal
  // catch-all, which counts as the default tier just as no match would.
  const codec::AttributeRules rules =
      codec::parse_attributes("src/** restricted=me\n** internal\n");
  const PathVisibilities rows = {{"src/a", restricted_to({"me"})}, {"b", Visibility::internal()}};
  // The row already in the list must survive in front, since records are appended and nothing is
  // cleared.
  std::vector<GateRecord> out = {{"kept", Visibility::internal(), false}};
  default_tier_rows(rows, rules, out);
  EXPECT_EQ(out, (std::vector<GateRecord>{{"kept", Visibility::internal(), false},
                                          {"src/a", restricted_to({"me"}), false},
                                          {"b", Visibility::internal(), true}}));
}

}  // namespace
}  // namespace varn::work
