// The maintenance verbs on a damaged or unreadable store: `gc`, `count-objects` and `verify` say
// what is wrong and change nothing, and the lines that say every stored object is referenced own
// up to the objects the hour rule kept. Unreadable directories are tried as an ordinary user,
// since the tests may run as root, for whom mode bits do not hold.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "tests/cli/harness.hpp"
#include "tests/cli/store_fixture.hpp"
#include "varn-codec/ids.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;
using codec::Oid;

std::string refusal_hex(const Oid& address) {
  return codec::hex_encode(address);
}

// The store's files with their bytes, but the lock's side file, which taking the lock may create.
std::map<std::string, std::string> store_bytes_without_lock(const fs::path& work) {
  auto files = store_file_bytes(work);
  files.erase(".varn/store.lock.guard");
  return files;
}

constexpr std::string_view kUnlistableAdvice =
    ": Permission denied — a directory that cannot be read is not an empty one. Make it "
    "a readable directory (check its owner and mode) and run the command again\n";

constexpr std::string_view kRefusalStart =
    "refusing to {}: 1 object(s) this store's changes name are not in it (the first is {}), so "
    "its graph or a working change may be damaged, and a collection now could delete objects "
    "they really name. Nothing was deleted. ";

std::string refused_collection(std::string_view what, const Oid& absent) {
  return "varn: backend error: " +
         fmt::format(fmt::runtime(kRefusalStart), what, refusal_hex(absent)) +
         "Run `varn verify` to see what is missing and which changes name it, then restore the "
         "graph (from a backup or another copy of this repository) or the missing objects, and "
         "run gc again. Accepting the loss with `varn verify --accept-loss` lets gc prune every "
         "object the damaged graph no longer names\n";
}

// One flipped bit in the graph: the change names an address nobody stored, and the object it
// really names looks unreferenced.
TEST(GcRefusal, AGraphNamingAnAbsentAddressStopsEveryCollection) {
  Session s;
  HandStore store(s.work() / ".varn");
  const Oid real = store.loose("real", 0x11);
  const Oid packed = store.packed(0x44, {"packed"}).front();
  Oid flipped = real;
  flipped[31] ^= 0x01;
  store.set_graph({flipped, packed});
  const auto before = store_bytes_without_lock(s.work());

  expect_refused(s.run({"gc"}), refused_collection("collect garbage", flipped));
  expect_refused(s.run({"gc", "-n"}), refused_collection("collect garbage", flipped));
  expect_refused(s.run({"gc", "--pack"}), refused_collection("repack", flipped));
  expect_refused(s.run({"gc", "--pack", "--dry-run"}), refused_collection("repack", flipped));
  EXPECT_EQ(store_bytes_without_lock(s.work()), before);
  EXPECT_TRUE(store.has_loose(real));

  // What the refusal points at.
  const Result verified = s.run({"verify"});
  EXPECT_EQ(verified.status, 1);
  EXPECT_EQ(verified.out,
            fmt::format("missing: {}\n    referenced by 01ab0000 \"change 1\" at f1\n",
                        refusal_hex(flipped)));

  // A relay's store is collected by the same pass.
  HandStore relay(s.work() / "relay");
  write_raw(relay.dir() / "role", "relay\n");
  const Oid relayed = relay.loose("relayed", 0x11);
  Oid relayed_flipped = relayed;
  relayed_flipped[0] ^= 0x80;
  relay.set_graph({relayed_flipped});
  const Result relay_gc = s.run({"gc", "--dir", "relay"});
  EXPECT_EQ(relay_gc.status, 1);
  EXPECT_EQ(relay_gc.out, "");
  // `varn verify` has no --dir: the relay's refusal says what applies there.
  EXPECT_EQ(relay_gc.err, "varn: engine: backend error: " +
                              fmt::format(fmt::runtime(kRefusalStart), "collect garbage",
                                          refusal_hex(relayed_flipped)) +
                              "Restore the relay's graph (from a backup or another copy of it) "
                              "or the missing objects, then run gc again\n");
  EXPECT_TRUE(relay.has_loose(relayed));

  // The census predicts gc, so it promises no prune while gc would refuse.
  const std::string refuses = fmt::format(
      "  `varn gc` would refuse to collect anything: 1 object(s) this store's changes name are "
      "not in it (the first is {}), so its graph may be damaged\n",
      refusal_hex(flipped));
  const Result counted = s.run({"count-objects"});
  EXPECT_EQ(counted.status, 0) << counted.err;
  EXPECT_TRUE(counted.out.ends_with(fmt::format("in the repo store\n  1 unreachable, {0} B ({0} "
                                                "bytes)\n",
                                                store.loose_size(real)) +
                                    refuses))
      << counted.out;
  EXPECT_EQ(counted.out.find("would prune"), std::string::npos) << counted.out;
  EXPECT_EQ(counted.out.find("would reclaim"), std::string::npos) << counted.out;
  const Result relay_counted = s.run({"count-objects", "--dir", "relay"});
  EXPECT_TRUE(relay_counted.out.ends_with(fmt::format(
      "  `varn gc` would refuse to collect anything: 1 object(s) this store's changes name are "
      "not in it (the first is {}), so its graph may be damaged\n",
      refusal_hex(relayed_flipped))))
      << relay_counted.out;
  EXPECT_EQ(store_bytes_without_lock(s.work()), before);
}

// A damaged `.varn/burn` is named like every other damaged state file, and a store that is found
// but does not load carries the code of its damage, not the one for no repository.
TEST(DamagedBurn, VerifyAndCountObjectsNameTheFile) {
  struct Case {
    std::string name;
    std::optional<std::string> bytes;  // nothing: a directory in its place
    std::string said;
  };
  const std::vector<Case> cases = {
      {"truncated", std::string("\x0e\0", 2), "./.varn/burn: bundle truncated"},
      {"version 0", std::string("\0\0\0\0\0\0", 6),
       "./.varn/burn is damaged: its format version byte is 0, which no varn has ever written "
       "(this build reads v1 to v14) — restore the file from a backup"},
      {"directory", std::nullopt, "./.varn/burn: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    HandStore store(s.work() / ".varn");
    store.set_graph({store.loose("held", 0x11)});
    fs::remove(store.dir() / "burn");
    if (c.bytes) {
      write_raw(store.dir() / "burn", *c.bytes);
    } else {
      fs::create_directory(store.dir() / "burn");
    }
    expect_refused(s.run({"verify"}), "varn: backend error: " + c.said + "\n");
    const Result json = s.run({"count-objects", "--json"});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.out + json.err,
              "{\"contract\":14,\"error\":{\"code\":\"backend\",\"message\":\"backend error: " +
                  c.said + "\"}}\n");
  }

  Session outside;
  const Result none = outside.run({"count-objects", "--json"});
  EXPECT_NE(none.err.find("\"code\":\"no_repo\""), std::string::npos) << none.err;
}

// A damaged `.varn/attestations` names itself and what is wrong with it, and bytes after the
// records it counts are damage, not something to skip.
TEST(DamagedAttestations, VerbsNameTheFileAndWhatIsWrong) {
  struct Case {
    std::string name;
    std::optional<std::string> bytes;  // nothing: a directory in its place
    std::string said;
  };
  const std::string damaged = "./.varn/attestations is damaged: ";
  const std::string restore = " — restore the file from a backup";
  const std::vector<Case> cases = {
      {"empty", std::string(), damaged + "it is empty" + restore},
      {"no count", std::string("\x0e\0", 2), damaged + "it ends before its record count" + restore},
      {"a record cut short", std::string("\x0e\0\x01\0\0\0\x11\x11", 8),
       damaged + "it ends inside record 1 of the 1 it counts" + restore},
      {"bytes after the last record", std::string("\x0e\0\0\0\0\0junk", 10),
       damaged + "4 bytes follow the last of the 0 records it counts" + restore},
      {"directory", std::nullopt, "./.varn/attestations: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    HandStore store(s.work() / ".varn");
    store.set_graph({store.loose("held", 0x11)});
    fs::remove(store.dir() / "attestations");
    if (c.bytes) {
      write_raw(store.dir() / "attestations", *c.bytes);
    } else {
      fs::create_directory(store.dir() / "attestations");
    }
    expect_refused(s.run({"manifest"}), "varn: backend error: " + c.said + "\n");
  }
}

TEST(VerifyGraph, AStoreThatLostItsGraphFailsVerification) {
  Session s;
  HandStore store(s.work() / ".varn");
  store.loose("held", 0x11);
  write_raw(store.dir() / "heads", "");
  fs::remove(store.dir() / "graph");
  const std::string refused =
      "varn: backend error: the graph file ./.varn/graph is missing, but the store holds 1 "
      "object(s) and heads: the history that names its objects is gone, so nothing can be "
      "verified against it. Restore `graph` from a backup or another copy of this repository; "
      "the objects alone cannot rebuild it\n";
  expect_refused(s.run({"verify"}), refused);
  expect_refused(s.run({"verify", "--accept-loss"}), refused);
  EXPECT_FALSE(fs::exists(store.dir() / "lost"));

  // A store that never recorded anything has no history to lose.
  Session empty;
  HandStore bare(empty.work() / ".varn");
  fs::remove(bare.dir() / "graph");
  expect_ok(empty.run({"verify"}), "all objects OK — 0 object(s) verified\n");
}

constexpr std::string_view kHourRuleLine =
    "  1 unreferenced object(s) under an hour old kept by the hour rule — a change being recorded "
    "may still name them; `varn gc` prunes them once they are an hour old\n";

// The only unreferenced object was written within the hour: every line that says all is
// referenced says how many the hour rule kept.
TEST(HourRule, LinesThatSayEverythingIsReferencedCountWhatTheRuleKept) {
  Session s;
  HandStore store(s.work() / ".varn");
  const Oid ref = store.loose("ref", 0x11);
  const Oid fresh = store.loose("fresh", 0x22, /*fresh=*/true);
  store.set_graph({ref});
  const std::uint64_t total = store.loose_size(ref) + store.loose_size(fresh);

  expect_ok(s.run({"count-objects"}),
            fmt::format("2 object(s), {} B ({} bytes) in the repo store\n", total, total) +
                "  nothing for `varn gc` to reclaim — no unreferenced LOOSE object, and no torn "
                "writes. A span inside a pack is not counted here; `varn verify --unreachable` is "
                "what reports those\n" +
                std::string(kHourRuleLine));
  expect_ok(s.run({"count-objects", "--porcelain"}),
            fmt::format("=\trepo\nO\t2\t{}\nU\t0\t0\nS\t0\t0\nR\t0\n", total));
  expect_ok(s.run({"verify", "--unreachable"}),
            "no unreachable objects — every stored object is referenced by a change\n" +
                std::string(kHourRuleLine) + "all objects OK — 2 object(s) verified\n");
  expect_ok(s.run({"gc"}), "nothing to prune — every stored object is referenced by a change\n" +
                               std::string(kHourRuleLine));
  EXPECT_TRUE(store.has_loose(fresh));

  HandStore relay(s.work() / "relay");
  write_raw(relay.dir() / "role", "relay\n");
  relay.set_graph({relay.loose("kept", 0x11)});
  relay.loose("fresh", 0x22, /*fresh=*/true);
  expect_ok(s.run({"gc", "--dir", "relay"}),
            "nothing to collect — every stored object is referenced by a change, and no torn "
            "writes remain\n"
            "  a relay's store only grows: it never forgets a change, so nothing reachable can be "
            "reclaimed (#817)\n" +
                std::string(kHourRuleLine));
}

// A writer killed between writing a state file's staging file and its rename leaves the staging
// file in `.varn`; gc sweeps those older than a day, and nothing else there.
TEST(GcSweep, StagingFilesOfKilledStateWritesAreSweptAfterADay) {
  Session s;
  HandStore store(s.work() / ".varn");
  const std::int64_t now = std::stoll(std::string(kFixedClock));
  write_raw(store.dir() / ".heads.4711.0.tmp", std::string(100, 'h'));
  set_mtime(store.dir() / ".heads.4711.0.tmp", kLongAgo);
  write_raw(store.dir() / ".ops.4711.1.tmp", "young");
  set_mtime(store.dir() / ".ops.4711.1.tmp", now - 86399);
  write_raw(store.dir() / "notes.tmp", "not a staging name");
  set_mtime(store.dir() / "notes.tmp", kLongAgo);
  fs::create_directories(store.dir() / ".dir.4711.2.tmp");
  set_mtime(store.dir() / ".dir.4711.2.tmp", kLongAgo);

  expect_ok(s.run({"gc", "-n"}), "would sweep 1 interrupted write(s), 100 B (100 bytes)\n");
  EXPECT_TRUE(fs::exists(store.dir() / ".heads.4711.0.tmp"));
  expect_ok(s.run({"gc"}), "swept 1 interrupted write(s), 100 B (100 bytes)\n");
  EXPECT_FALSE(fs::exists(store.dir() / ".heads.4711.0.tmp"));
  EXPECT_TRUE(fs::exists(store.dir() / ".ops.4711.1.tmp"));
  EXPECT_TRUE(fs::exists(store.dir() / "notes.tmp"));
  EXPECT_TRUE(fs::exists(store.dir() / ".dir.4711.2.tmp"));
  expect_ok(s.run({"gc"}), "nothing to prune — every stored object is referenced by a change\n");
}

// Key files, the peer registry and a lane's registry files leave staging files of their own shapes
// when their writer is killed before the rename: a rotation killed there leaves its new private
// key as `.id.<pid>.<n>.varn-tmp`. gc sweeps them by the same day rule, links and younger files
// never.
TEST(GcSweep, StagingFilesOfKilledKeyAndRegistryWritesAreSweptAfterADay) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  const fs::path store = s.work() / ".varn";
  const std::int64_t now = std::stoll(std::string(kFixedClock));
  struct Case {
    std::string path;  // under .varn
    std::int64_t mtime;
    bool link;
    bool swept;
  };
  const std::vector<Case> cases = {
      {".id.4711.0.varn-tmp", kLongAgo, false, true},
      {".peers.4711.3.varn-tmp", now - 86400, false, true},
      {"lanes/lane-abc123/.heartbeat.4711.2.tmp", kLongAgo, false, true},
      {".id.pub.4711.1.varn-tmp", now - 86399, false, false},
      {".config.4711.5.varn-tmp", kLongAgo, true, false},
      {"id.4711.0.varn-tmp", kLongAgo, false, false},
  };
  for (const Case& c : cases) {
    const fs::path path = store / c.path;
    fs::create_directories(path.parent_path());
    if (c.link) {
      write_raw(s.work() / "target.txt", "mine\n");
      fs::create_symlink("../target.txt", path);
    } else {
      write_raw(path, std::string(10, 'k'));
      set_mtime(path, c.mtime);
    }
  }

  expect_ok(s.run({"gc", "-n"}), "would sweep 3 interrupted write(s), 30 B (30 bytes)\n");
  for (const Case& c : cases) EXPECT_TRUE(fs::exists(fs::symlink_status(store / c.path))) << c.path;
  expect_ok(s.run({"gc"}), "swept 3 interrupted write(s), 30 B (30 bytes)\n");
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(fs::symlink_status(store / c.path)), !c.swept) << c.path;
  }
  EXPECT_EQ(s.read_file("target.txt"), "mine\n");
  EXPECT_EQ(s.run({"status"}).status, 0);
}

// An unreadable `objects/pack` is not "no packs", nor an unreadable `objects` "no objects", nor an
// unreadable grant mailbox an empty one: each verb names the directory and changes nothing.
TEST(UnreadableStore, EveryVerbNamesTheDirectoryItCannotList) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing to an ordinary user needs root";
  struct Case {
    std::string dir;  // from the working directory
    std::vector<std::string> args;
    std::string shown;  // the directory as the message names it
  };
  const std::vector<Case> cases = {
      {".varn/objects/pack", {"gc", "--pack"}, "./.varn/objects/pack"},
      {".varn/objects/pack", {"gc"}, "./.varn/objects/pack"},
      {".varn/objects/pack", {"count-objects"}, "./.varn/objects/pack"},
      {".varn/objects", {"verify"}, "./.varn/objects"},
      {".varn/objects", {"verify", "--accept-loss"}, "./.varn/objects"},
      {".varn/objects", {"verify", "--unreachable"}, "./.varn/objects"},
      {"relay/grants", {"gc", "--dir", "relay"}, "relay/grants"},
      {"relay/grants", {"count-objects", "--dir", "relay"}, "relay/grants"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir + " " + c.args.front() + " " + c.args.back());
    Session s;
    HandStore store(s.work() / ".varn");
    const Oid kept = store.loose("kept", 0x11);
    const Oid old = store.loose("old", 0x22);
    const Oid packed = store.packed(0x44, {"packed"}).front();
    store.set_graph({kept, packed});
    HandStore relay(s.work() / "relay");
    write_raw(relay.dir() / "role", "relay\n");
    relay.set_graph({relay.loose("kept", 0x11)});
    const Oid relay_old = relay.loose("old", 0x22);
    write_raw(relay.dir() / "grants/stale.tmp", "stale");
    set_mtime(relay.dir() / "grants/stale.tmp", kLongAgo);
    give_session_to_ordinary_user(s);
    const auto before = store_bytes_without_lock(s.work());

    const fs::path dir = s.work() / c.dir;
    ASSERT_EQ(::chmod(dir.c_str(), 0333), 0);
    const std::optional<Result> r = run_as_ordinary_user(s, c.args);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    if (!r) GTEST_SKIP() << "cannot run varn as an ordinary user here";

    const std::string prefix = c.args.back() == "relay"
                                   ? "varn: engine: backend error: cannot list "
                                   : "varn: backend error: cannot list ";
    expect_refused(*r, prefix + c.shown + std::string(kUnlistableAdvice));
    EXPECT_EQ(store_bytes_without_lock(s.work()), before);
    EXPECT_TRUE(store.has_loose(old));
    EXPECT_TRUE(relay.has_loose(relay_old));
    EXPECT_TRUE(fs::exists(relay.dir() / "grants/stale.tmp"));
  }
}

}  // namespace
}  // namespace varn::test
