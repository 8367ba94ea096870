/*
 * Runs `varn verify` against small repositories and compares its standard output, standard error
 * and exit status with what is expected. HandStore writes objects, packs and graphs straight into
 * `.varn`, so a test can leave an object out, store wrong bytes under an address or damage a store
 * file before the command reads it. Findings go to standard output and the closing failure summary
 * to standard error, with status 1. Objects are sorted into OK, corrupt, missing, burned and
 * acknowledged as lost, and the later tests turn to damage in the change graph itself.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "tests/cli/harness.hpp"
#include "tests/cli/store_fixture.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-codec/version_id.hpp"
#include "varn-core/store/burn_file.hpp"
#include "varn-core/store/pack.hpp"
#include "varn-core/store/persist_codec.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;
using codec::Oid;

std::string hex(const Oid& o) {
  return codec::hex_encode(o);
}

// The tail of the pack refusal. It starts with the full stop that ends the specific complaint and
// has no newline, so the test adds both the front and the "\n".
const std::string kPackAdvice =
    ". Run `varn verify` — a pack is not content-addressed at its name, so a torn or truncated "
    "one is damage the store cannot detect by looking at the filename";

TEST(Verify, EveryObjectHeldLooseOrPackedIsOk) {
  Session s;
  HandStore store(s.work() / ".varn");
  const Oid loose = store.content("readme");
  // The same bucket number goes to content_in_bucket and put_packed, because a pack file is named
  // for its bucket and its header declares that bucket too.
  const Oid packed = store.content_in_bucket(0x3f, "main.c ");
  store.put_loose(loose);
  store.put_packed(0x3f, {packed});
  store.write_graph({HandStore::version(1, "first", {{"README", loose}, {"src/main.c", packed}})});
  s.make_dir("src/deep");

  // Running two directories below the root makes the command find `.varn` by walking up. A plain
  // verify says nothing about that on standard error, unlike the `--accept-loss` run from `sub`
  // further down.
  const Result r = s.run({"verify"}, {}, "src/deep");
  EXPECT_EQ(r.out, "all objects OK — 2 object(s) verified\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(Verify, ACorruptObjectFailsAfterItIsListed) {
  Session s;
  HandStore store(s.work() / ".varn");
  const Oid good = store.content("good");
  const Oid damaged = store.content("damaged");
  store.put_loose(good);
  // The bytes are a valid stored object, but of `good`, so they only show as corrupt once their
  // content is hashed and compared with the address they lie under.
  store.put_loose_bytes(damaged, store.stored(good));
  store.write_graph({HandStore::version(1, "one", {{"a", good}, {"b", damaged}})});

  const Result r = s.run({"verify"});
  EXPECT_EQ(r.out, "corrupt: " + hex(damaged) + "\n");
  EXPECT_EQ(r.err, "varn: object store failed verification: 1 corrupt, 0 missing (1 OK)\n");
  EXPECT_EQ(r.status, 1);
}

TEST(Verify, MissingObjectsListTheChangesThatNameThem) {
  Session s;
  HandStore store(s.work() / ".varn");
  const Oid held = store.content("held");
  const Oid gone = store.content("gone");
  const Oid gone_too = store.content("gone too");
  store.put_loose(held);
  std::vector<codec::ChangeNode> nodes;
  // All five versions name `gone` at a path of their own and `held` at the same path. `held` still
  // counts as one object, which gives the "(1 OK)" in the summary.
  for (std::uint8_t i = 1; i <= 5; ++i) {
    // Only the text before the first newline is quoted in a reference, so "body" must not show up
    // in the output.
    nodes.push_back(HandStore::version(i, "change " + std::to_string(i) + "\nbody",
                                       {{"docs/f" + std::to_string(i), gone}, {"keep", held}}));
  }
  // Two edge cases in one node: an empty description is printed as "" and the backslash in the
  // path comes out as a slash. The id prints as 09ab0000, its first byte being the number given to
  // version().
  nodes.push_back(HandStore::version(9, "", {{"x\\y", gone_too}}));
  store.write_graph(nodes);
  // The primary's working change holds the last node again: its reference counts once.
  store.write_graph({nodes.back()}, "working-change");

  const Result r = s.run({"verify"});
  // The addresses follow from the content, so the source does not show which of the two sorts
  // first. Keying the blocks by address puts them in the order verify prints them.
  std::map<Oid, std::string> blocks;
  std::string first = "missing: " + hex(gone) + "\n";
  for (int i = 1; i <= 3; ++i) {
    // A version is shown by the first 4 bytes of its id, which make 8 hex digits. The numbers
    // start at 1 and the vector at 0, hence i - 1.
    first += "    referenced by " +
             codec::hex_encode(std::span(nodes[i - 1].version_id.data(), 4)) + " \"change " +
             std::to_string(i) + "\" at docs/f" + std::to_string(i) + "\n";
  }
  // Five versions name the object and three are listed, so 5 - 3 = 2 remain for this line.
  first += "    ... and 2 more reference(s)\n";
  blocks[gone] = first;
  blocks[gone_too] = "missing: " + hex(gone_too) + "\n    referenced by 09ab0000 \"\" at x/y\n";
  std::string expected;
  for (const auto& [_, block] : blocks) expected += block;  // ascending address order
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "varn: object store failed verification: 0 corrupt, 2 missing (1 OK)\n");
  EXPECT_EQ(r.status, 1);
}

// None of the three objects is stored, hence "0 OK", and each absence is treated differently:
// `lost` is counted as acknowledged, `burned` is not mentioned at all, and only `gone` is missing
// and fails the run.
TEST(Verify, BurnedAndAcknowledgedAbsencesAreNotMissing) {
  Session s;
  HandStore store(s.work() / ".varn");
  const Oid gone = store.content("gone");
  const Oid burned = store.content("burned");
  const Oid lost = store.content("lost");
  // A lone carriage return does not end the description's first line; "\r\n" does.
  store.write_graph({HandStore::version(4, "fix\rdone\r\nbody",
                                        {{"gone", gone}, {"burned", burned}, {"lost", lost}})});
  // The loss ledger is nothing but raw 32-byte ids one after another, with no header or separator,
  // so a single id is the whole file.
  s.write_file(".varn/lost", std::string(lost.begin(), lost.end()));
  core::Tombstone tombstone;
  tombstone.target = burned;
  tombstone.path = "burned";
  // The burn file maps an object's id to its tombstone, and here the tombstone's target repeats
  // that key.
  const core::Bytes burn = core::encode_burn_file({{burned, tombstone}});
  s.write_file(".varn/burn", std::string(burn.begin(), burn.end()));

  const Result r = s.run({"verify"});
  EXPECT_EQ(r.out,
            "lost (acknowledged): 1 object(s) — unrecoverable, recorded in .varn/lost\n"
            "missing: " +
                hex(gone) + "\n    referenced by 04ab0000 \"fix\rdone\" at gone\n");
  EXPECT_EQ(r.err, "varn: object store failed verification: 0 corrupt, 1 missing (0 OK)\n");
  EXPECT_EQ(r.status, 1);
}

TEST(Verify, AcceptLossRecordsTheMissingAndThenPasses) {
  Session s;
  HandStore store(s.work() / ".varn");
  const Oid held = store.content("held");
  const Oid gone = store.content("gone");
  store.put_loose(held);
  store.write_graph({HandStore::version(1, "lost one", {{"held", held}, {"gone", gone}})});
  s.make_dir("sub");

  // One run does both steps: it records the missing object first and verifies afterwards, so the
  // object already counts as acknowledged and the status is 0.
  const Result r = s.run({"verify", "--accept-loss"}, {}, "sub");
  EXPECT_EQ(r.out,
            "accepted 1 missing object(s) as lost — recorded in .varn/lost:\n"
            "missing: " +
                hex(gone) +
                "\n"
                "    referenced by 01ab0000 \"lost one\" at gone\n"
                "lost (acknowledged): 1 object(s) — unrecoverable, recorded in .varn/lost\n"
                "all objects OK — 1 object(s) verified\n");
  EXPECT_EQ(r.err, "repo: " + s.work().string() + " (found from sub)\n");
  EXPECT_EQ(r.status, 0);
  // Exactly one id, 32 raw bytes, is in the ledger.
  EXPECT_EQ(s.read_file(".varn/lost"), std::string(gone.begin(), gone.end()));
  // The lock must not outlive the command.
  EXPECT_FALSE(fs::exists(s.work() / ".varn/store.lock"));

  // Accepting again must not append the id a second time, which would make the ledger 64 bytes.
  // This run starts at the root, so no "repo:" line is expected.
  const Result again = s.run({"verify", "--accept-loss"});
  EXPECT_EQ(again.out,
            "nothing missing — loss ledger unchanged\n"
            "lost (acknowledged): 1 object(s) — unrecoverable, recorded in .varn/lost\n"
            "all objects OK — 1 object(s) verified\n");
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(s.read_file(".varn/lost"), std::string(gone.begin(), gone.end()));

  // The acceptance lasts beyond the run that made it: a plain verify passes too, but still reports
  // the loss.
  const Result plain = s.run({"verify"});
  EXPECT_EQ(plain.out,
            "lost (acknowledged): 1 object(s) — unrecoverable, recorded in .varn/lost\n"
            "all objects OK — 1 object(s) verified\n");
  EXPECT_EQ(plain.status, 0);
}

// A corrupt object is present under its address, so it is not missing and `--accept-loss` has
// nothing to record. The run still fails.
TEST(Verify, AcceptLossDoesNotAcknowledgeCorruption) {
  Session s;
  HandStore store(s.work() / ".varn");
  const Oid good = store.content("good");
  const Oid damaged = store.content("damaged");
  store.put_loose(good);
  store.put_loose_bytes(damaged, store.stored(good));
  store.write_graph({HandStore::version(1, "one", {{"a", good}, {"b", damaged}})});

  const Result r = s.run({"verify", "--accept-loss"});
  EXPECT_EQ(r.out, "nothing missing — loss ledger unchanged\ncorrupt: " + hex(damaged) + "\n");
  EXPECT_EQ(r.err, "varn: object store failed verification: 1 corrupt, 0 missing (1 OK)\n");
  EXPECT_EQ(r.status, 1);
  // With nothing to accept, the ledger is not even created as an empty file.
  EXPECT_FALSE(fs::exists(s.work() / ".varn/lost"));
}

TEST(Verify, LanesReadTheSharedStoreButMayNotAcceptLoss) {
  Session s;
  HandStore store(s.work() / ".varn");
  const Oid held = store.content("held");
  const Oid lane_only = store.content("lane only");
  store.put_loose(held);
  store.write_graph({HandStore::version(1, "main", {{"a", held}})});
  // A registered lane whose working change names an object nobody stored.
  const fs::path lane = s.work() / "lanes-area" / "lane-00ab12";
  // The link between lane and primary goes both ways: the lane's `store` file holds the path of
  // the shared `.varn`, and the primary's `lanes` directory holds the path of the lane.
  s.write_file("lanes-area/lane-00ab12/.varn/store", (s.work() / ".varn").string());
  s.write_file("lanes-area/lane-00ab12/.varn/lane-id", "lane-00ab12");
  s.write_file(".varn/lanes/lane-00ab12/path", lane.string());
  store.write_graph({HandStore::version(2, "lane work", {{"new.txt", lane_only}})},
                    lane / ".varn/working-change");

  // An object really is missing here, so an acceptance would have something to write. The refusal
  // comes with no findings printed and leaves no ledger behind.
  const Result refused = s.run({"verify", "--accept-loss"}, {}, lane);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "varn: `varn verify --accept-loss` writes the shared store's loss ledger — run it from "
            "the primary, not a lane (ADR 0034 single-writer)\n");
  EXPECT_EQ(refused.status, 1);
  EXPECT_FALSE(fs::exists(s.work() / ".varn/lost"));

  // The walk covers the shared graph, which gives the one OK object, as well as the lane's own
  // working change, which names the missing one.
  const Result plain = s.run({"verify"}, {}, lane);
  EXPECT_EQ(plain.out, "missing: " + hex(lane_only) +
                           "\n    referenced by 02ab0000 \"lane work\" at new.txt\n");
  EXPECT_EQ(plain.err, "varn: object store failed verification: 0 corrupt, 1 missing (1 OK)\n");
  EXPECT_EQ(plain.status, 1);
}

// The damage comes in stages, each leaving one bad file. The file of the stage before is repaired
// or removed first, otherwise its error would come up again in place of the next one.
TEST(Verify, DamagedStoreFilesAreRefusedByName) {
  Session s;
  HandStore store(s.work() / ".varn");
  const Oid held = store.content("held");
  store.put_loose(held);
  const core::Bytes good = HandStore::graph_bytes({HandStore::version(1, "x", {{"a", held}})});

  core::Bytes future = good;
  // The first byte is the format version. 15 is one above the newest this build reads, so the file
  // is refused before its contents are decoded.
  future[0] = 15;
  s.write_file(".varn/graph", std::string(future.begin(), future.end()));
  Result r = s.run({"verify"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "varn: ./.varn/graph: unsupported format version v15 — upgrade varn (this build reads "
            "up to v14); if no newer varn has written this repository, the file is damaged\n");
  EXPECT_EQ(r.status, 1);

  // Only the last 10 bytes are cut, so the version byte is still accepted and decoding runs out of
  // input later.
  s.write_file(".varn/graph", std::string(good.begin(), good.end() - 10));
  r = s.run({"verify"});
  EXPECT_EQ(
      r.err,
      "varn: backend error: the graph file ./.varn/graph does not decode: bundle truncated\n");
  EXPECT_EQ(r.status, 1);

  s.write_file(".varn/graph", std::string(good.begin(), good.end()));
  // 0x0e is 14, a version this build reads, but nothing follows it.
  s.write_file(".varn/working-change", std::string(1, '\x0e'));
  r = s.run({"verify"});
  EXPECT_EQ(r.err, "varn: backend error: ./.varn/working-change: bundle truncated\n");
  EXPECT_EQ(r.status, 1);
  fs::remove(s.work() / ".varn/working-change");

  // 40 = 32 + 8, so one whole id would be followed by 8 bytes that cannot be another.
  s.write_file(".varn/lost", std::string(40, 'x'));
  r = s.run({"verify"});
  EXPECT_EQ(r.err,
            "varn: backend error: malformed .varn/lost: 40 bytes is not a whole number of 32-byte "
            "ids — refusing rather than misreading (ADR 0019); if a newer varn wrote this repo, "
            "upgrade varn\n");
  EXPECT_EQ(r.status, 1);
  fs::remove(s.work() / ".varn/lost");

  const Oid packed = store.content_in_bucket(0x40, "packed ");
  store.put_packed(0x40, {packed});
  // Renaming changes only the file's name, and the header inside still says 40. No version names
  // the packed object, yet the pack is refused all the same.
  fs::rename(s.work() / ".varn/objects/pack/40", s.work() / ".varn/objects/pack/3f");
  r = s.run({"verify"});
  EXPECT_EQ(r.err,
            "varn: backend error: malformed pack ./.varn/objects/pack/3f: header declares "
            "bucket 40 but the file is named for 3f" +
                kPackAdvice + "\n");
  EXPECT_EQ(r.status, 1);
}

// Shared by both parent link cases. The three objects still count as OK because the damage lies in
// a change record and not in an object.
const std::string kOneDamagedRecord =
    "varn: change graph failed verification: 1 damaged change record(s) — a parent link cut off "
    "or bytes changed; restore the named file from a backup or another copy of this repository "
    "(3 object(s) OK)\n";

// The bytes of a file.
std::string file_bytes(const fs::path& path) {
  // A file that cannot be opened gives an empty string here, not an error.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Damage no object re-hash sees: a parent link cut by one changed byte, which would read as a
// shallow history's edge, and bytes after a loose object's record. Bytes after the graph file's
// counted nodes are what an interrupted append leaves, and readers stop before them.
TEST(Verify, DamageOutsideTheObjectsIsNamedAndAnInterruptedAppendIsNot) {
  struct Case {
    std::string name;
    bool shallow;  // a `.varn/shallow` record of a fetch stands
    std::function<void(Session&, const std::string& second, const std::string& third)> damage;
    // The text the output must start with, not necessarily the whole of it.
    std::function<std::string(const std::string& second, const std::string& third)> out;
    // Empty when verify is expected to pass, and the loop derives the expected status from that.
    std::string err;
  };
  const auto flip_parent = [](Session& s, const std::string& second, const std::string&) {
    // The last copy of the second version's id is the third change's parent link.
    const fs::path graph = s.work() / ".varn/graph";
    std::string bytes = file_bytes(graph);
    const std::vector<std::uint8_t> decoded = *codec::hex_decode(second);
    const std::string id(decoded.begin(), decoded.end());
    const std::size_t at = bytes.rfind(id);
    // A failed ASSERT leaves only this lambda, which has to return void for it, and the loop that
    // called it carries on.
    ASSERT_NE(at, std::string::npos);
    ASSERT_NE(at, bytes.find(id)) << "the parent link is a second copy of the id";
    // Index 31 is the last byte of the 32-byte id. Flipping one bit there keeps the length, so the
    // graph still decodes but names a parent that nobody holds.
    bytes[at + 31] = static_cast<char>(bytes[at + 31] ^ 0x01);
    s.write_file(".varn/graph", bytes);
  };
  // Repeats the flip on the hex id to get the parent verify should name, after the first 8 digits
  // of the third change's id.
  const auto cut_parent = [](const std::string& second, const std::string& third) {
    std::vector<std::uint8_t> flipped = *codec::hex_decode(second);
    flipped[31] ^= 0x01;
    return third.substr(0, 8) + " names parent " + codec::hex_encode(flipped);
  };
  const std::vector<Case> cases = {
      {"a parent link changed", false, flip_parent,
       [&](const std::string& second, const std::string& third) {
         return "damaged: ./.varn/graph — change " + cut_parent(second, third) +
                ", which the store does not hold, and the change's recorded bytes no longer give "
                "its version id\n";
       },
       kOneDamagedRecord},
      {"a parent link changed in a shallow store", true, flip_parent,
       [&](const std::string& second, const std::string& third) {
         // The shallow record does not excuse this absent parent. The link is part of what the
         // version id is computed from, so the changed byte also breaks the id, which a true
         // shallow edge does not.
         return "damaged: ./.varn/graph — change " + cut_parent(second, third) +
                ", which the store does not hold, and the change's recorded bytes no longer give "
                "its version id\n";
       },
       kOneDamagedRecord},
      {"bytes after a loose object", false,
       [](Session& s, const std::string&, const std::string&) {
         for (const auto& entry : fs::directory_iterator(s.work() / ".varn/objects")) {
           // Loose objects are named by their 64 hex digits, so other entries are skipped. The
           // iteration order is unspecified and any object may be hit, which is why the expected
           // text stops before the id.
           if (entry.path().filename().string().size() != 64) continue;
           // The temporary stream closes at the end of the statement, so the bytes are on disk
           // before verify runs.
           std::ofstream(entry.path(), std::ios::binary | std::ios::app) << "junk";
           return;
         }
       },
       [](const std::string&, const std::string&) { return std::string("corrupt: "); },
       "varn: object store failed verification: 1 corrupt, 0 missing (2 OK)\n"},
      {"bytes after the graph's counted nodes", false,
       [](Session& s, const std::string&, const std::string&) {
         std::ofstream(s.work() / ".varn/graph", std::ios::binary | std::ios::app)
             << "an append cut short";
       },
       [](const std::string&, const std::string&) {
         return std::string("all objects OK — 3 object(s) verified\n");
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    init_three_change_line(s);
    const std::map<std::string, LoggedVersion> logged = logged_versions(s);
    const std::string second = logged.at("second").version;
    const std::string third = logged.at("third").version;
    ASSERT_EQ(s.run({"describe", "-m", "draft"}).status, 0);
    if (c.shallow) s.write_file(".varn/shallow", "width = 2\nasked = 2\n");
    // Verify has to pass before the damage, with the shallow record already in place, so that a
    // later failure can only come from the damage.
    ASSERT_EQ(s.run({"verify"}).status, 0);
    c.damage(s, second, third);
    const Result r = s.run({"verify"});
    EXPECT_TRUE(r.out.starts_with(c.out(second, third))) << r.out;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
  }
}

// A parent the store never fetched is a shallow history's edge, not damage.
TEST(Verify, AShallowEdgeIsNotDamage) {
  Session s;
  HandStore store(s.work() / ".varn");
  const Oid held = store.content("held");
  store.put_loose(held);
  codec::ChangeNode node = HandStore::version(1, "edge", {{"a", held}});
  // Version 7 is built only for its id and never written, so the parent is absent from the store.
  node.parents.push_back(HandStore::version(7, "", {}).version_id);
  // The id must be computed again after the parent is added. Otherwise the record would not match
  // its own id and would be damaged for that reason.
  node.version_id = *codec::compute_node_version_id(node);
  store.write_graph({node});
  s.write_file(".varn/shallow", "width = 1\nasked = 1\n");
  expect_ok(s.run({"verify"}), "all objects OK — 1 object(s) verified\n");

  // The graph stays the same and only the shallow record goes, which turns the same absent parent
  // into damage. The message names the lacking record and no id mismatch.
  fs::remove(s.work() / ".varn/shallow");
  const Result r = s.run({"verify"});
  EXPECT_EQ(r.out, "damaged: ./.varn/graph — change " + hex(node.version_id).substr(0, 8) +
                       " names parent " + hex(node.parents.front()) +
                       ", which the store does not hold, and the store records no shallow fetch "
                       "(.varn/shallow) that cut its history there\n");
  EXPECT_EQ(r.status, 1);
}

TEST(Verify, OutsideARepositoryAndUnknownFlags) {
  // The session starts without a `.varn`, and none is written here.
  Session s;
  const Result r = s.run({"verify"});
  EXPECT_EQ(
      r.err,
      "varn: not a varn repo at . or any parent directory (no .varn/). Run `varn init` first.\n");
  EXPECT_EQ(r.status, 1);
  const Result json = s.run({"verify", "--json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out, "");
}

}  // namespace
}  // namespace varn::test
