// `bundle` and `apply`: alice writes her history to a file, bob takes it in, with the rows, the
// machine shapes, the stop on a conflict, a grant file, every refusal, and bundles an attacker
// shaped that must change nothing.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cli/harness.hpp"
#include "varn-codec/bundle.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-codec/wire.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSurfaceHint = "run `varn surface` to materialize what you may see\n";
constexpr std::string_view kConflictHint =
    "  once `varn conflicts` is empty, `varn apply --continue` closes the stop — or `varn apply "
    "--abort` to back out\n";

// Two repositories side by side in one session: alice/ and bob/, bundle files beside them.
struct Peers {
  Session s;
  Peers() {
    s.make_dir("alice");
    s.make_dir("bob");
    EXPECT_EQ(alice({"init", "--identity", "alice"}).status, 0);
    EXPECT_EQ(bob({"init", "--identity", "bob"}).status, 0);
  }
  Result alice(const std::vector<std::string>& args) const { return s.run(args, {}, "alice"); }
  Result bob(const std::vector<std::string>& args) const { return s.run(args, {}, "bob"); }
  void alice_records(std::string_view path, std::string_view content, const std::string& subject) {
    s.write_file(fs::path("alice") / path, content);
    const Result r = alice({"new", "-m", subject});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // alice's whole history as `bundle` writes it, at ../{name} from either repository.
  std::string alice_bundle(const std::string& name) const {
    const Result r = alice({"bundle", "../" + name});
    EXPECT_EQ(r.status, 0) << r.err;
    return s.read_file(name);
  }
  std::map<std::string, std::string> bob_store() const {
    return store_file_bytes(s.work() / "bob");
  }
  // The store without the caches a look at the working tree refreshes.
  std::map<std::string, std::string> bob_state() const {
    auto files = bob_store();
    files.erase(".varn/stat-cache");
    files.erase(".varn/object-digests");
    return files;
  }
  std::string bob_ops() const { return bob({"op", "log"}).out; }
};

TEST(Bundle, WritesEveryVersionToAFileAndChangesNothing) {
  Peers p;
  p.alice_records("a.txt", "one\n", "base");
  const auto store_before = store_file_bytes(p.s.work() / "alice");
  p.s.write_file("out.bundle", "an older file at the name\n");
  const Result r = p.alice({"bundle", "../out.bundle"});
  const std::string bytes = p.s.read_file("out.bundle");
  expect_ok(r, "wrote ../out.bundle (" + std::to_string(bytes.size()) +
                   " bytes) — copy it to a peer and `varn apply`\n");
  auto decoded = codec::decode_bundle(codec::as_bytes(bytes));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->kind(), codec::BundleKind::Sync);
  EXPECT_EQ(decoded->body.changes.size(), 1u);
  // a.txt is internal: its object travels with its key.
  EXPECT_EQ(decoded->body.objects.size(), 1u);
  EXPECT_EQ(decoded->body.keys.size(), 1u);
  EXPECT_EQ(store_file_bytes(p.s.work() / "alice"), store_before);

  // A link at the name is replaced, never written through.
  p.s.write_file("target.txt", "keep\n");
  fs::create_symlink(p.s.work() / "target.txt", p.s.work() / "link.bundle");
  ASSERT_EQ(p.alice({"bundle", "../link.bundle"}).status, 0);
  EXPECT_EQ(p.s.read_file("target.txt"), "keep\n");
  EXPECT_FALSE(fs::is_symlink(p.s.work() / "link.bundle"));
}

TEST(Bundle, Refusals) {
  Peers p;
  expect_refused(p.alice({"bundle"}), refusal("bundle requires <file>"));
  p.s.make_dir("elsewhere");
  const Result outside = p.s.run({"bundle", "x.bundle"}, {}, "elsewhere");
  EXPECT_EQ(outside.status, 1);
  EXPECT_NE(outside.err.find("not a varn repo"), std::string::npos) << outside.err;
  const Result unwritable = p.alice({"bundle", "../missing-dir/x.bundle"});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_EQ(unwritable.err.rfind("varn: write ../missing-dir/x.bundle: ", 0), 0u) << unwritable.err;
  EXPECT_EQ(unwritable.out, "");
  // A pipe standing at the name stays a pipe: renaming over it would take it from its users.
  const fs::path pipe = p.s.work() / "a.pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  expect_refused(p.alice({"bundle", "../a.pipe"}),
                 refusal("write ../a.pipe: something other than a file stands there; name a file"));
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(pipe)));
}

TEST(Apply, RefusalsBeforeTheIngest) {
  Peers p;
  const auto store = p.bob_store();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"apply"}, "apply requires <file>"},
      {{"apply", "../absent.bundle"}, "read ../absent.bundle: No such file or directory"},
      {{"apply", "x", "--abort", "--continue"},
       "varn apply: --abort and --continue are opposites — pass one"},
      {{"apply", "x", "--force"},
       "varn apply: --force says what to do about uncaptured edits an --abort would overwrite, "
       "so it means nothing on its own — pass it with --abort"},
      // No file is read: the stopped-operation layer answers.
      {{"apply", "--continue"},
       "no operation is in progress — `varn apply --abort` and `--continue` act on a apply that "
       "stopped on a conflict, and nothing has"},
  };
  for (const Case& c : cases) {
    expect_refused(p.bob(c.args), refusal(c.message));
    EXPECT_EQ(p.bob_store(), store) << c.args.front();
  }
}

TEST(Apply, TakesInAPeersBundleAndSaysNothingNewTheSecondTime) {
  Peers p;
  p.alice_records("a.txt", "one\n", "base");
  p.alice_records("a-path-longer-than-twenty-four.txt", "long\n", "long");
  p.alice_bundle("alice.bundle");
  const Result applied = p.bob({"apply", "../alice.bundle"});
  expect_ok(applied,
            "applied ../alice.bundle as bob:\n"
            "  a-path-longer-than-twenty-four.txt converged\n"
            "  a.txt                    converged\n" +
                std::string(kSurfaceHint));
  EXPECT_NE(p.bob_ops().find("apply ../alice.bundle (2 path(s))"), std::string::npos)
      << p.bob_ops();
  // Nothing reaches the working tree until surface.
  EXPECT_FALSE(fs::exists(p.s.work() / "bob" / "a.txt"));
  ASSERT_EQ(p.bob({"surface"}).status, 0);
  EXPECT_EQ(p.s.read_file("bob/a.txt"), "one\n");

  const auto state = p.bob_state();
  const std::string ops = p.bob_ops();
  expect_ok(p.bob({"apply", "../alice.bundle"}),
            "applied ../alice.bundle: nothing new (already up to date)\n");
  expect_ok(p.bob({"apply", "../alice.bundle", "--json"}), "{\"contract\":14,\"verdicts\":[]}\n");
  expect_ok(p.bob({"apply", "../alice.bundle", "--porcelain"}), "");
  EXPECT_EQ(p.bob_ops(), ops);
  EXPECT_EQ(p.bob_state(), state);
}

// Two applies of one bundle at once: one takes it in, the other finds nothing new.
TEST(Apply, TwoAppliesAtOnceRecordTheBundleOnce) {
  Peers p;
  p.alice_records("a.txt", "one\n", "base");
  p.alice_bundle("alice.bundle");
  const Result r = p.s.run_shell(
      "\"$1\" apply ../alice.bundle >../a1.out 2>&1 & a=$!\n"
      "\"$1\" apply ../alice.bundle >../a2.out 2>&1 & b=$!\n"
      "wait $a; echo \"apply $?\"; wait $b; echo \"apply $?\"\n"
      "cat ../a1.out ../a2.out\n",
      p.s.work() / "bob");
  EXPECT_TRUE(r.out.starts_with("apply 0\napply 0\n")) << r.out;
  const std::string said = r.out;
  EXPECT_EQ(said.find("converged"), said.rfind("converged")) << said;
  EXPECT_NE(said.find("nothing new (already up to date)"), std::string::npos) << said;
  const std::string ops = p.bob_ops();
  EXPECT_EQ(ops.find("apply ../alice.bundle"), ops.rfind("apply ../alice.bundle")) << ops;
}

TEST(Apply, MachineShapes) {
  Peers p;
  p.alice_records("a.txt", "one\n", "base");
  p.alice_bundle("alice.bundle");
  const Result json = p.bob({"apply", "../alice.bundle", "--json"});
  expect_ok(json,
            "{\"contract\":14,\"verdicts\":[{\"status\":\"=\",\"path\":\"a.txt\",\"base\":null,"
            "\"incoming\":null}]}\n");

  Peers q;
  q.alice_records("a.txt", "one\n", "base");
  q.alice_bundle("alice.bundle");
  expect_ok(q.bob({"apply", "../alice.bundle", "--porcelain"}), "=\ta.txt\t-\t-\n");
}

TEST(Apply, CapturesUncapturedEditsFirstAndRecordsTheOperation) {
  Peers p;
  p.alice_records("a.txt", "one\n", "base");
  p.alice_bundle("alice.bundle");
  ASSERT_EQ(p.bob({"apply", "../alice.bundle"}).status, 0);
  ASSERT_EQ(p.bob({"surface"}).status, 0);
  p.s.write_file("bob/b.txt", "bob's own\n");
  const Result r = p.bob({"apply", "../alice.bundle"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = text_lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0].rfind("captured working change ", 0), 0u);
  EXPECT_EQ(lines[0].substr(32), " (uncaptured edits) before applying");
  EXPECT_EQ(lines[1], "applied ../alice.bundle: nothing new (already up to date)");
  EXPECT_NE(p.bob_ops().find("apply ../alice.bundle (0 path(s))"), std::string::npos);
}

// alice and bob both change a.txt after taking the same base: bob's apply stops on it.
struct Conflicted : Peers {
  Result applied;
  explicit Conflicted(std::vector<std::string> flags = {}) {
    alice_records("a.txt", "one\n", "base");
    alice_bundle("base.bundle");
    EXPECT_EQ(bob({"apply", "../base.bundle"}).status, 0);
    EXPECT_EQ(bob({"surface"}).status, 0);
    s.write_file("bob/a.txt", "bob\n");
    EXPECT_EQ(bob({"new", "-m", "bob's line"}).status, 0);
    alice_records("a.txt", "alice\n", "alice's line");
    alice_bundle("alice.bundle");
    std::vector<std::string> args = {"apply", "../alice.bundle"};
    args.insert(args.end(), flags.begin(), flags.end());
    applied = bob(args);
  }
};

TEST(Apply, AConflictStopsTheApplyUntilItIsResolvedOrAborted) {
  Conflicted c;
  expect_ok(c.applied,
            "applied ../alice.bundle as bob:\n"
            "  a.txt                    conflict (needs resolution)\n" +
                std::string(kConflictHint) + std::string(kSurfaceHint));
  const Result conflicts = c.bob({"conflicts"});
  EXPECT_NE(conflicts.out.find("a.txt"), std::string::npos) << conflicts.out;
  const Result again = c.bob({"apply", "../alice.bundle"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("cannot run while `apply ../alice.bundle` is stopped"),
            std::string::npos)
      << again.err;
  expect_refused(c.bob({"apply", "--continue"}),
                 refusal("cannot continue `apply ../alice.bundle`: 1 path(s) still need "
                         "resolution — `varn conflicts` lists them, `varn resolve <path> <file>` "
                         "settles each, and `varn apply --abort` backs the whole operation out"));
  const Result aborted = c.bob({"apply", "--abort"});
  ASSERT_EQ(aborted.status, 0) << aborted.err;
  EXPECT_EQ(aborted.out.rfind("aborted apply ../alice.bundle — the view and the working tree are "
                              "back where it started\n",
                              0),
            0u)
      << aborted.out;
  EXPECT_EQ(c.s.read_file("bob/a.txt"), "bob\n");
}

TEST(Apply, ResolvingEveryConflictLetsContinueCloseTheStop) {
  Conflicted c;
  ASSERT_EQ(c.applied.status, 0) << c.applied.err;
  c.s.write_file("resolved.txt", "both\n");
  const Result resolved = c.bob({"resolve", "a.txt", "../resolved.txt"});
  ASSERT_EQ(resolved.status, 0) << resolved.err;
  const Result continued = c.bob({"apply", "--continue"});
  ASSERT_EQ(continued.status, 0) << continued.err;
  EXPECT_EQ(continued.out.rfind("continued apply ../alice.bundle — every conflict it recorded is "
                                "resolved, so the operation is closed\n",
                                0),
            0u)
      << continued.out;
  EXPECT_EQ(c.bob({"apply", "../alice.bundle"}).out,
            "applied ../alice.bundle: nothing new (already up to date)\n");
}

TEST(Apply, AFastForwardNamesTheFilesTheDiskStillShowsFromBefore) {
  Peers p;
  p.alice_records("a.txt", "one\n", "base");
  p.alice_bundle("base.bundle");
  ASSERT_EQ(p.bob({"apply", "../base.bundle"}).status, 0);
  ASSERT_EQ(p.bob({"surface"}).status, 0);
  p.alice_records("a.txt", "two\n", "next");
  p.alice_bundle("next.bundle");
  expect_ok(p.bob({"apply", "../next.bundle"}),
            "applied ../next.bundle as bob:\n"
            "  a.txt                    merged\n" +
                std::string(kSurfaceHint) +
                "1 path(s) on disk still show pre-pull content; a capture keeps the pulled "
                "version(s), and an edit made before `varn surface` becomes a conflict for `varn "
                "resolve`\n");
  EXPECT_EQ(p.s.read_file("bob/a.txt"), "one\n");
  ASSERT_EQ(p.bob({"surface"}).status, 0);
  EXPECT_EQ(p.s.read_file("bob/a.txt"), "two\n");
}

TEST(Apply, AConflictShowsBothAddressesInTheMachineShapes) {
  Conflicted c({"--porcelain"});
  const Result& r = c.applied;
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> fields = tab_fields(text_lines(r.out).at(0));
  ASSERT_EQ(fields.size(), 4u) << r.out;
  EXPECT_EQ(fields[0], "C");
  EXPECT_EQ(fields[1], "a.txt");
  EXPECT_EQ(fields[2].size(), 64u);
  EXPECT_EQ(fields[3].size(), 64u);
  EXPECT_NE(fields[2], fields[3]);

  // Backed out, the same bundle stops on the same conflict again; JSON carries both addresses.
  ASSERT_EQ(c.bob({"apply", "--abort"}).status, 0);
  expect_ok(c.bob({"apply", "../alice.bundle", "--json"}),
            "{\"contract\":14,\"verdicts\":[{\"status\":\"C\",\"path\":\"a.txt\",\"base\":\"" +
                fields[2] + "\",\"incoming\":\"" + fields[3] + "\"}]}\n");
}

TEST(Apply, AGrantFileMakesARestrictedPathReadableAndAForgedOneBlocksNothing) {
  Peers p;
  p.alice_records(".varnattributes", "secret.txt restricted=alice\n", "rules");
  p.alice_records("secret.txt", "for bob only\n", "secret");
  p.alice_bundle("alice.bundle");
  ASSERT_EQ(p.bob({"apply", "../alice.bundle"}).status, 0);
  ASSERT_EQ(p.bob({"surface"}).status, 0);
  EXPECT_FALSE(fs::exists(p.s.work() / "bob" / "secret.txt"));

  ASSERT_EQ(p.alice({"grant", "secret.txt", "bob", "../grant.bundle"}).status, 0);
  const std::string genuine = p.s.read_file("grant.bundle");
  auto forged = codec::decode_bundle(codec::as_bytes(genuine));
  ASSERT_TRUE(forged.has_value());
  ASSERT_EQ(forged->body.keys.size(), 1u);
  forged->body.keys.begin()->second.data()[0] ^= 0x01;
  auto forged_bytes = codec::encode_bundle(*forged);
  ASSERT_TRUE(forged_bytes.has_value());
  p.s.write_file("forged.bundle", std::string(forged_bytes->begin(), forged_bytes->end()));

  const std::string object = codec::oid_short_hex(forged->body.keys.begin()->first);
  expect_refused(p.bob({"apply", "../forged.bundle"}),
                 refusal("backend error: bundle refused: the content key it carries for object " +
                         object + " does not open it — the bundle was damaged on the way"));
  expect_ok(p.bob({"apply", "../grant.bundle"}),
            "applied ../grant.bundle: grant for bob filed\n  secret.txt               key filed "
            "(object " +
                object + ")\nrun `varn surface` to materialize what you may see\n");
  ASSERT_EQ(p.bob({"surface"}).status, 0);
  EXPECT_EQ(p.s.read_file("bob/secret.txt"), "for bob only\n");
}

// Each hostile bundle is refused, leaves bob's store byte for byte as it was, and writes nothing
// outside bob's tree.
TEST(Apply, HostileBundlesAreRefusedWithTheStoreUnchanged) {
  Peers p;
  p.alice_records("abcdefghijkl", "x\n", "the first one");
  p.alice_records("qqqq", "y\n", "second");
  const std::string good = p.alice_bundle("alice.bundle");
  std::string format15 = good;
  format15[0] = 15;
  // One bit of the tag byte: the sync bundle reads as a targeted grant naming nobody.
  std::string retagged = good;
  retagged[2] ^= 1;
  // A sealed-key grant belongs to the grant mailbox's road, never to apply.
  auto sealed = codec::encode_bundle(codec::Bundle{codec::SealedKeyGrant{}, {}});
  ASSERT_TRUE(sealed.has_value());
  // Bytes damaged on the way: an object's last ciphertext byte (its bytes then hash to another
  // address), a key's first byte, a byte after the end.
  auto reencoded = [&](const auto& change) {
    auto bundle = codec::decode_bundle(codec::as_bytes(good));
    EXPECT_TRUE(bundle.has_value());
    change(*bundle);
    auto bytes = codec::encode_bundle(*bundle);
    EXPECT_TRUE(bytes.has_value());
    return std::string(bytes->begin(), bytes->end());
  };
  codec::Oid keyed;
  codec::Oid moved;
  const std::string flipped_object = reencoded([&](codec::Bundle& bundle) {
    keyed = bundle.body.keys.begin()->first;
    auto object = bundle.body.objects.extract(keyed);
    object.mapped().ciphertext.back() ^= 1;
    moved = codec::sealed_object_address(object.mapped());
    bundle.body.objects.insert(std::move(object));
  });
  const std::string flipped_key =
      reencoded([&](codec::Bundle& bundle) { bundle.body.keys.at(keyed).data()[0] ^= 1; });
  // The compressed flag, which neither the address nor the cipher's tag covers: the text was too
  // short to compress, so its body is no frame.
  const std::string flagged_object =
      reencoded([&](codec::Bundle& bundle) { bundle.body.objects.at(keyed).compressed = true; });
  struct Case {
    const char* name;
    std::string bytes;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"escape.bundle", replace_bytes(good, "qqqq", "../q"),
       "backend error: unsafe repository path \"../q\": it has a \".\" or \"..\" component"},
      {"store.bundle", replace_bytes(good, "abcdefghijkl", ".varn/config"),
       "backend error: unsafe repository path \".varn/config\": it names a \".varn\" or \".git\" "
       "directory"},
      {"described.bundle", replace_bytes(good, "the first one", "the first One"),
       "has a missing or invalid author signature"},
      {"format15.bundle", format15,
       "unsupported format version v15 — upgrade varn (this build reads up to v14)"},
      {"retagged.bundle", retagged,
       "backend error: bundle refused: it reads as a targeted grant bundle (tag 1) naming no "
       "grantee, which no grant does — its header was damaged on the way"},
      {"truncated.bundle", good.substr(0, good.size() / 2), "backend error: bundle truncated"},
      {"empty.bundle", "", "backend error: bundle truncated"},
      {"sealed.bundle", std::string(sealed->begin(), sealed->end()),
       "backend error: this is a sealed-key grant bundle (tag 3), not a sync bundle: a sealed "
       "grant reaches its identity through the grant mailbox (`varn pull-grants`)"},
      {"flipped-object.bundle", flipped_object,
       "backend error: bundle refused: object " + codec::oid_short_hex(moved) +
           " is named by none of its versions and was not asked for — its bytes were damaged on "
           "the way"},
      {"flipped-key.bundle", flipped_key,
       "backend error: bundle refused: the content key it carries for object " +
           codec::oid_short_hex(keyed) + " does not open it — the bundle was damaged on the way"},
      {"flagged-object.bundle", flagged_object,
       "backend error: bundle refused: the content key it carries for object " +
           codec::oid_short_hex(keyed) +
           " does not open it whole — the bundle was damaged on the way"},
      {"trailing.bundle", good + "\n",
       "backend error: bundle has 1 trailing byte(s) after its end"},
  };
  const auto store = p.bob_store();
  for (const Case& c : cases) {
    p.s.write_file(c.name, c.bytes);
    const Result r = p.bob({"apply", std::string("../") + c.name});
    EXPECT_EQ(r.status, 1) << c.name << r.out;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_NE(r.err.find(c.error_part), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(p.bob_store(), store) << c.name;
  }
  EXPECT_FALSE(fs::exists(p.s.work() / "q"));
}

TEST(Apply, AnIncomingPathUnderALinkOutOfTheTreeWritesNothingOutside) {
  Peers p;
  p.alice_records("d/x.txt", "inside\n", "nested");
  p.alice_bundle("alice.bundle");
  p.s.make_dir("outside");
  fs::create_directory_symlink(p.s.work() / "outside", p.s.work() / "bob" / "d");
  const Result applied = p.bob({"apply", "../alice.bundle"});
  ASSERT_EQ(applied.status, 0) << applied.err;
  (void)p.bob({"surface"});
  (void)p.bob({"surface", "--force"});
  EXPECT_TRUE(fs::is_empty(p.s.work() / "outside"));
}

TEST(Apply, ABisectInProgressRefusesTheApplyBeforeAnythingIsRead) {
  Peers p;
  p.alice_records("a.txt", "alice\n", "alice's");
  p.alice_bundle("alice.vb");
  for (int n = 1; n <= 3; ++n) {
    p.s.write_file("bob/v", std::to_string(n) + "\n");
    EXPECT_EQ(p.bob({"new", "-m", "c" + std::to_string(n)}).status, 0);
  }
  for (const std::vector<std::string>& step : {std::vector<std::string>{"bisect", "start"},
                                               {"bisect", "bad", "HEAD"},
                                               {"bisect", "good", "HEAD~2"}}) {
    const Result r = p.bob(step);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const std::string midpoint = p.s.read_file("bob/v");
  const auto state = p.bob_state();
  expect_refused(
      p.bob({"apply", "../alice.vb"}),
      refusal("a bisect is already in progress — `varn bisect reset` to end it first "
              "(`varn apply` would capture the change the search checked out as your work)"));
  EXPECT_EQ(p.bob_state(), state);
  EXPECT_EQ(p.s.read_file("bob/v"), midpoint);
  EXPECT_FALSE(fs::exists(p.s.work() / "bob" / "a.txt"));
}

}  // namespace
}  // namespace varn::test
