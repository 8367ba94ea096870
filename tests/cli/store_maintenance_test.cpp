// Measuring and collecting an object store: `count-objects`, `gc` and `verify --unreachable` on
// stores made by hand, with file times set the way `touch -d` sets them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include "tests/cli/harness.hpp"
#include "tests/cli/store_fixture.hpp"
#include "varn-codec/ids.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;
using codec::Oid;

// Sizes in these stores stay below a KiB, where a size reads as its byte count.
std::string sized(std::uint64_t bytes) {
  // The exact text is built here, so a size of 1024 or more would give an expectation the verbs
  // never print: they switch to a form like "1.5 KiB (1536 bytes)". This check fails first and
  // shows that the fixture grew too large, rather than leaving a puzzling text mismatch.
  EXPECT_LT(bytes, 1024u);
  return fmt::format("{} B ({} bytes)", bytes, bytes);
}

std::string hex(const Oid& address) {
  return codec::hex_encode(address);
}

// The ending is passed to share_line by the caller, not chosen from the sign. In these tests this
// one goes with a positive share, where new packs add bytes, and the one below with a negative
// share.
constexpr std::string_view kShareReasonUp = "header and table, and there is nothing else it can be";
constexpr std::string_view kShareReasonDown =
    "smaller only because the rewrite carried fewer entries forward than the packs it replaced "
    "held — table bytes following dropped garbage out, not a body compressed";

// Splits the share into a sign and an unsigned magnitude because the sign is printed before both
// numbers: -44 becomes '-' and 44, giving "-44 B (-44 bytes)", and 55 gives "+55 B (+55 bytes)".
// The unit is fixed at B, so this fits only shares below 1024 either way.
std::string share_line(std::int64_t share, std::string_view reason) {
  const char sign = share >= 0 ? '+' : '-';
  const std::uint64_t magnitude = static_cast<std::uint64_t>(share >= 0 ? share : -share);
  return fmt::format(
      "  ⚠ packing's own share of that is {}{} B ({}{} bytes), all of it pack {}: a packed object "
      "is byte-identical to the loose file it replaced, so consolidating one frees no bytes at "
      "all (ADR 0083 forbids the groupings that would compress). Any fall above is what the "
      "collection took — pruned loose files, and spans the repack did not carry forward. What "
      "packing buys is one file and one open per bucket instead of one per object.\n",
      sign, magnitude, sign, magnitude, reason);
}

// One referenced loose object, one unreferenced loose object written long ago, one written just
// now, an unreferenced object inside a pack, an interrupted write of 100 bytes from long ago and
// one from just now.
struct GarbageStore {
  // Members are initialised in declaration order, and that order matters: the store takes its
  // directory from the session, and each object below is written to disk by its own initialiser
  // through the store. Moving one of them above what it uses would touch a member that does not
  // exist yet.
  Session s;
  HandStore store{s.work() / ".varn"};
  Oid ref = store.loose("ref", 0x11);
  Oid old = store.loose("old", 0x22);
  Oid fresh = store.loose("fresh", 0x33, /*fresh=*/true);
  // The pack for bucket 0x44 holds this one object, so the front of the answered list is its only
  // address.
  Oid packed_garbage = store.packed(0x44, {"p"}).front();
  GarbageStore() {
    // Replaces the empty graph that HandStore wrote on construction. Only `ref` is named, which
    // makes `old`, `fresh` and `packed_garbage` unreferenced. It has to run in the constructor
    // body, after `ref` has its address.
    store.set_graph({ref});
    // The two staging files differ in age and in size. Only x.tmp is moved back in time, so a
    // sweep that reports 100 bytes took that one alone, while 107 would mean y.tmp had gone too.
    write_raw(store.objects() / "x.tmp", std::string(100, 'x'));
    set_mtime(store.objects() / "x.tmp", kLongAgo);
    write_raw(store.objects() / "y.tmp", std::string(7, 'y'));
  }
  // The length of the entry's body, which is what gc and verify report for packed garbage. It is
  // smaller than the pack file, which also has a header and a table.
  std::uint64_t packed_entry() const { return store.packed_length(packed_garbage); }
  // The byte total that count-objects should show for four objects. The packed object is counted
  // through its whole pack file, header and table included, and the .tmp files are left out
  // because they have a line of their own.
  std::uint64_t total() const {
    return store.loose_size(ref) + store.loose_size(old) + store.loose_size(fresh) +
           store.pack_size(0x44);
  }
};

TEST(CountObjects, AnEmptyStoreInEveryShape) {
  Session s;
  HandStore store(s.work() / ".varn");
  expect_ok(s.run({"count-objects"}),
            "0 object(s), 0 B (0 bytes) in the repo store\n"
            "  nothing for `varn gc` to reclaim — no unreferenced LOOSE object, and no torn "
            "writes. A span inside a pack is not counted here; `varn verify --unreachable` is "
            "what reports those\n");
  // The rows carry the same figures as the JSON below: O is objects and bytes, U unreachable ones,
  // S interrupted writes, and R the reclaimable bytes alone.
  expect_ok(s.run({"count-objects", "--porcelain"}), "=\trepo\nO\t0\t0\nU\t0\t0\nS\t0\t0\nR\t0\n");
  const std::string json =
      "{\"contract\":14,\"scope\":\"repo\",\"objects\":0,\"bytes\":0,\"unreachable\":0,"
      "\"unreachable_bytes\":0,\"stages\":0,\"stage_bytes\":0,\"reclaimable_bytes\":0}\n";
  expect_ok(s.run({"count-objects", "--json"}), json);
  // With both flags given, --json wins and the porcelain rows are not printed.
  expect_ok(s.run({"count-objects", "--porcelain", "--json"}), json);
}

TEST(CountObjects, PredictsWhatGcReclaimsAndAgreesWithIt) {
  GarbageStore g;
  const std::uint64_t old = g.store.loose_size(g.old);
  const std::uint64_t total = g.total();
  // Three objects are unreferenced, yet one is counted as unreachable: `fresh` is too young and
  // the packed one is out of reach of a plain gc. y.tmp is left out for its age as well. The
  // reclaimable figure is therefore `old` plus the 100 bytes of x.tmp.
  const std::string human = fmt::format(
      "4 object(s), {} in the repo store\n"
      "  1 unreachable, {} — `varn gc` would prune them\n"
      "  1 interrupted write(s), 100 B (100 bytes) — `varn gc` would sweep them\n"
      "  `varn gc` would reclaim {}\n",
      sized(total), sized(old), sized(old + 100));
  expect_ok(g.s.run({"count-objects"}), human);
  expect_ok(g.s.run({"count-objects", "--porcelain"}),
            fmt::format("=\trepo\nO\t4\t{}\nU\t1\t{}\nS\t1\t100\nR\t{}\n", total, old, old + 100));
  expect_ok(
      g.s.run({"count-objects", "--json"}),
      fmt::format("{{\"contract\":14,\"scope\":\"repo\",\"objects\":4,\"bytes\":{},"
                  "\"unreachable\":1,\"unreachable_bytes\":{},\"stages\":1,\"stage_bytes\":100,"
                  "\"reclaimable_bytes\":{}}}\n",
                  total, old, old + 100));

  // From a lane the census is of the shared store.
  write_raw(g.s.work() / "lane/.varn/store", g.store.dir().string() + "\n");
  // These two files are all that makes `lane` a lane here: `store` holds the path of the shared
  // store, and `lane-id` holds the name that the refusals at the end of this test print as 'l1'.
  write_raw(g.s.work() / "lane/.varn/lane-id", "l1\n");
  expect_ok(g.s.run({"count-objects"}, {}, "lane"), human);

  // gc frees exactly what was predicted: the old object and the old staging file, never the
  // object written within the hour nor the fresh staging file.
  const std::string packed_note = fmt::format(
      "  1 packed object(s), {}, are unreferenced and NOT collected here — a pack is rewritten, "
      "not deleted. Run `varn gc --pack`\n",
      sized(g.packed_entry()));
  const std::string dry = fmt::format(
      "would prune 1 object(s), freeing {}\n"
      "  run `varn gc` (without --dry-run) to delete them\n"
      "would sweep 1 interrupted write(s), 100 B (100 bytes)\n",
      sized(old));
  // Both spellings of the dry run must print the same text. The second run also shows that the
  // first deleted nothing, since it still finds the same object and staging file to report.
  expect_ok(g.s.run({"gc", "-n"}), dry + packed_note);
  expect_ok(g.s.run({"gc", "--dry-run"}), dry + packed_note);
  EXPECT_TRUE(g.store.has_loose(g.old));
  EXPECT_TRUE(fs::exists(g.store.objects() / "x.tmp"));

  // The sizes in this text were read before the run, because `old` has no file to measure
  // afterwards. The packed note is the same as in the dry run, since a plain gc leaves the pack as
  // it was.
  expect_ok(g.s.run({"gc"}), fmt::format("pruned 1 object(s), freed {}\n"
                                         "swept 1 interrupted write(s), 100 B (100 bytes)\n",
                                         sized(old)) +
                                 packed_note);
  EXPECT_FALSE(g.store.has_loose(g.old));
  EXPECT_TRUE(g.store.has_loose(g.fresh));
  EXPECT_TRUE(g.store.has_loose(g.ref));
  EXPECT_FALSE(fs::exists(g.store.objects() / "x.tmp"));
  EXPECT_TRUE(fs::exists(g.store.objects() / "y.tmp"));
  // A finished collection leaves no lock file behind in the store directory.
  EXPECT_FALSE(fs::exists(g.store.dir() / "store.lock"));

  // The object written within the hour is unreferenced too: the line says the hour rule kept it.
  expect_ok(g.s.run({"gc"}),
            "nothing to prune — every stored object is referenced by a change\n"
            "  1 unreferenced object(s) under an hour old kept by the hour rule — a change being "
            "recorded may still name them; `varn gc` prunes them once they are an hour old\n" +
                packed_note);
  // Three objects remain: `ref`, `fresh` and the packed one, so the total falls by exactly the
  // size of `old`. U and S are zero although `fresh` and y.tmp are still there, because the census
  // applies the same age rules as gc.
  expect_ok(g.s.run({"count-objects", "--porcelain"}),
            fmt::format("=\trepo\nO\t3\t{}\nU\t0\t0\nS\t0\t0\nR\t0\n", total - old));

  // A lane owns only its own position: it may measure the store but never collect it.
  expect_refused(g.s.run({"gc"}, {}, "lane"),
                 "varn: `varn gc` must run from the primary directory — this is lane 'l1', which "
                 "owns only its own position (ADR 0034)\n");
  // The refusal repeats the form of the command that was asked for, so with --pack the text names
  // `varn gc --pack`.
  expect_refused(g.s.run({"gc", "--pack"}, {}, "lane"),
                 "varn: `varn gc --pack` must run from the primary directory — this is lane 'l1', "
                 "which owns only its own position (ADR 0034)\n");
}

TEST(Gc, PackConsolidatesBucketsAndReportsTheCensus) {
  Session s;
  HandStore store(s.work() / ".varn");
  const Oid a = store.loose("a", 0x11);
  const Oid b = store.loose("b", 0x11);
  const Oid old = store.loose("old", 0x22);
  const std::vector<Oid> in_pack = store.packed(0x44, {"garbage", "kept"});
  // The roles go by address and not by text: the lower address becomes the garbage, so the object
  // made from "kept" may be the one that is dropped. The pack is written from a map ordered by
  // address, which makes the garbage its first entry.
  const Oid garbage = in_pack[0] < in_pack[1] ? in_pack[0] : in_pack[1];
  const Oid kept = garbage == in_pack[0] ? in_pack[1] : in_pack[0];
  store.set_graph({a, b, kept});
  // Measured before any gc runs, while the loose files exist. `old` is included because the
  // "before" line counts all five objects, even the one that the same run prunes.
  const std::uint64_t loose_bytes =
      store.loose_size(a) + store.loose_size(b) + store.loose_size(old);
  const std::uint64_t before_bytes = loose_bytes + store.pack_size(0x44);
  const std::uint64_t garbage_bytes = store.packed_length(garbage);
  // A pack costs 11 bytes plus 44 for each entry, besides the bodies. Bucket 0x11 gets a new pack
  // of two entries (99), bucket 0x44 is rewritten with one (55), and the pack it replaces had two
  // (99), so the share is 99 + 55 - 99 = 55. Changing the number of objects in either bucket
  // changes this sum.
  const std::int64_t share = (11 + 2 * 44) + (11 + 44) - (11 + 2 * 44);

  const std::string prune_dry = fmt::format(
      "would prune 1 object(s), freeing {}\n  run `varn gc` (without --dry-run) to delete them\n",
      sized(store.loose_size(old)));
  // Two buckets are counted though both loose objects belong to 0x11: 0x44 is rewritten too, just
  // to leave its garbage out. `old` is pruned first and so is not among the objects to pack. A dry
  // run prints no "after" line, as no pack has been written to measure.
  expect_ok(s.run({"gc", "--pack", "-n"}),
            prune_dry + "would pack 2 loose object(s) into 2 bucket(s)\n" +
                fmt::format("  would drop 1 packed object(s) no change references, {} — a "
                            "rewritten bucket does not carry them forward\n",
                            sized(garbage_bytes)) +
                fmt::format("  before: 5 object(s), {}\n", sized(before_bytes)) +
                share_line(share, kShareReasonUp) +
                "  run `varn gc --pack` (without --dry-run) to write the packs\n");
  EXPECT_TRUE(store.has_loose(a));

  // The order around the run matters: `old` must be measured before it, while its file exists, and
  // the packs after it, since the one for 0x11 does not exist earlier and the one for 0x44
  // changes. std::filesystem::file_size throws on a missing file.
  const std::uint64_t old_bytes = store.loose_size(old);
  const Result packed = s.run({"gc", "--pack"});
  const std::uint64_t after_bytes = store.pack_size(0x11) + store.pack_size(0x44);
  expect_ok(packed, fmt::format("pruned 1 object(s), freed {}\n", sized(old_bytes)) +
                        "packed 2 loose object(s) into 2 bucket(s)\n" +
                        fmt::format("  dropped 1 packed object(s) no change references, {} — a "
                                    "rewritten bucket does not carry them forward\n",
                                    sized(garbage_bytes)) +
                        fmt::format("  before: 5 object(s), {}\n", sized(before_bytes)) +
                        fmt::format("  after:  3 object(s), {}\n", sized(after_bytes)) +
                        share_line(share, kShareReasonUp));
  // Both loose files are gone for different reasons: `a` now lives in its bucket's pack, while
  // `old` was deleted. The verify at the end of the test tells the two apart by finding three
  // objects, which are `a`, `b` and `kept`.
  EXPECT_FALSE(store.has_loose(a));
  EXPECT_FALSE(store.has_loose(old));

  // A second pass finds every object already in its bucket's pack.
  expect_ok(s.run({"gc", "--pack"}),
            "nothing to pack — every object is already in its bucket's pack\n" +
                fmt::format("  before: 3 object(s), {}\n  after:  3 object(s), {}\n",
                            sized(after_bytes), sized(after_bytes)));
  expect_ok(s.run({"verify", "--unreachable"}),
            "no unreachable objects — every stored object is referenced by a change\n"
            "all objects OK — 3 object(s) verified\n");
}

TEST(Gc, ARepackThatOnlyDropsGarbageShrinksThePack) {
  Session s;
  HandStore store(s.work() / ".varn");
  const std::vector<Oid> in_pack = store.packed(0x44, {"garbage", "kept"});
  // packed() answers addresses in the order of the texts, so index 1 is "kept" and index 0 becomes
  // garbage.
  store.set_graph({in_pack[1]});
  const std::uint64_t before = store.pack_size(0x44);
  // Has to be read before the run: afterwards the rewritten pack has no entry for this address,
  // and the lookup in packed_length would throw.
  const std::uint64_t entry = store.packed_length(in_pack[0]);
  const Result r = s.run({"gc", "--pack"});
  // No loose object is packed, yet one bucket counts as rewritten. The share is the table's part
  // only: one entry (11 + 44) replaces two (11 + 88), which is -44. The body that went with the
  // entry is reported in the "dropped" line instead.
  expect_ok(r, "packed 0 loose object(s) into 1 bucket(s)\n" +
                   fmt::format("  dropped 1 packed object(s) no change references, {} — a "
                               "rewritten bucket does not carry them forward\n",
                               sized(entry)) +
                   fmt::format("  before: 2 object(s), {}\n  after:  1 object(s), {}\n",
                               sized(before), sized(store.pack_size(0x44))) +
                   share_line(-44, kShareReasonDown));
}

TEST(VerifyUnreachable, ListsGarbageButNotTheFreshAndNeverFails) {
  GarbageStore g;
  const std::uint64_t old = g.store.loose_size(g.old);
  const std::uint64_t packed = g.packed_entry();
  // `fresh` is unreferenced but young, so it is missing from the list while still being one of the
  // four objects verified. The closing advice splits the garbage by place, one loose and one
  // packed, because each kind needs a different command.
  expect_ok(g.s.run({"verify", "--unreachable"}),
            fmt::format("2 unreachable object(s), {} — present, and referenced by no change\n",
                        sized(old + packed)) +
                fmt::format("unreachable: {}  loose   {} bytes\n", hex(g.old), old) +
                fmt::format("unreachable: {}  packed  {} bytes\n", hex(g.packed_garbage), packed) +
                "  nothing was deleted here — `varn gc` prunes the 1 loose one(s); the 1 packed "
                "one(s) need `varn gc --pack`, which rewrites the bucket without them\n"
                "  ⚠ unreachable is not missing: every address above is present and re-hashed "
                "clean, so it is garbage rather than damage — it does not change this command's "
                "exit status\n"
                "all objects OK — 4 object(s) verified\n");

  // After a plain gc only the packed garbage is left, which brings out the second wording of the
  // advice, the one for packs alone. The verified count falls from 4 to 3 because `old` is gone.
  ASSERT_EQ(g.s.run({"gc"}).status, 0);
  expect_ok(g.s.run({"verify", "--unreachable"}),
            fmt::format("1 unreachable object(s), {} — present, and referenced by no change\n",
                        sized(packed)) +
                fmt::format("unreachable: {}  packed  {} bytes\n", hex(g.packed_garbage), packed) +
                "  nothing was deleted here — a pack is rewritten, not deleted, so all 1 need "
                "`varn gc --pack`, which carries the bucket forward without them\n"
                "  ⚠ unreachable is not missing: every address above is present and re-hashed "
                "clean, so it is garbage rather than damage — it does not change this command's "
                "exit status\n"
                "all objects OK — 3 object(s) verified\n");
}

// Sizes past a KiB, the age rule's edges, a torn pack write that gc sweeps but the census does
// not count, and the unreachable note for loose garbage alone.
TEST(Gc, TheAgeRuleAndSizesPastAKib) {
  Session s;
  HandStore store(s.work() / ".varn");
  const Oid old = store.loose("old", 0x22);
  const std::uint64_t old_bytes = store.loose_size(old);
  // This must equal the session's fixed clock, since the staging files below are placed around one
  // day before it. big.tmp is exactly 86400 seconds old and is swept, while young.tmp at 86399 is
  // kept, so the limit itself counts as old enough.
  const std::int64_t now = 1767323045;
  write_raw(store.objects() / "big.tmp", std::string(1536, 'b'));
  set_mtime(store.objects() / "big.tmp", now - 86400);
  write_raw(store.objects() / "young.tmp", "young");
  set_mtime(store.objects() / "young.tmp", now - 86399);
  // A modification time ahead of the clock must read as young. If the age were computed as an
  // unsigned difference it would wrap to a huge number and the file would be swept.
  write_raw(store.objects() / "future.tmp", "future");
  set_mtime(store.objects() / "future.tmp", now + 86400 * 10);
  write_raw(store.objects() / "pack/torn.tmp", "torn!");
  set_mtime(store.objects() / "pack/torn.tmp", kLongAgo);

  // The store has one object, so its size stands for both the total and the unreachable bytes. The
  // last line cannot use sized(), because 1536 bytes and more are shown in KiB with one decimal.
  expect_ok(s.run({"count-objects"}),
            fmt::format("1 object(s), {} in the repo store\n"
                        "  1 unreachable, {} — `varn gc` would prune them\n"
                        "  1 interrupted write(s), 1.5 KiB (1536 bytes) — `varn gc` would sweep "
                        "them\n"
                        "  `varn gc` would reclaim {} KiB ({} bytes)\n",
                        sized(old_bytes), sized(old_bytes),
                        fmt::format("{:.1f}", static_cast<double>(1536 + old_bytes) / 1024),
                        1536 + old_bytes));
  // All the garbage is loose here, which gives the third wording of the advice: plain `varn gc` is
  // enough and --pack is not mentioned.
  expect_ok(s.run({"verify", "--unreachable"}),
            fmt::format("1 unreachable object(s), {} — present, and referenced by no change\n",
                        sized(old_bytes)) +
                fmt::format("unreachable: {}  loose   {} bytes\n", hex(old), old_bytes) +
                "  nothing was deleted here — `varn gc` prunes all 1\n"
                "  ⚠ unreachable is not missing: every address above is present and re-hashed "
                "clean, so it is garbage rather than damage — it does not change this command's "
                "exit status\n"
                "all objects OK — 1 object(s) verified\n");
  // Two files and 1541 bytes are swept, against one file and 1536 bytes in the census above. The
  // difference is the 5 bytes of pack/torn.tmp.
  expect_ok(s.run({"gc"}), fmt::format("pruned 1 object(s), freed {}\n"
                                       "swept 2 interrupted write(s), 1.5 KiB (1541 bytes)\n",
                                       sized(old_bytes)));
  EXPECT_FALSE(fs::exists(store.objects() / "big.tmp"));
  EXPECT_FALSE(fs::exists(store.objects() / "pack/torn.tmp"));
  EXPECT_TRUE(fs::exists(store.objects() / "young.tmp"));
  EXPECT_TRUE(fs::exists(store.objects() / "future.tmp"));
  // Run on a store with no objects left. The two kept .tmp files are not mentioned, and the hint
  // to run without --dry-run is printed even when there is nothing to pack.
  expect_ok(s.run({"gc", "--pack", "-n"}),
            "nothing to pack — every object is already in its bucket's pack\n"
            "  before: 0 object(s), 0 B (0 bytes)\n"
            "  run `varn gc --pack` (without --dry-run) to write the packs\n");
}

TEST(GcRelay, CollectsARelayStoreAndItsMailbox) {
  Session s;
  HandStore relay(s.work() / "relay");
  // The `role` file is what lets --dir accept this directory. Without it both verbs refuse, as
  // APlainDirectoryIsNotARelayStore shows.
  write_raw(relay.dir() / "role", "relay\n");
  const Oid kept = relay.loose("kept", 0x11);
  const Oid old = relay.loose("old", 0x22);
  relay.set_graph({kept});
  write_raw(relay.dir() / "grants/stale.tmp", std::string(50, 'g'));
  set_mtime(relay.dir() / "grants/stale.tmp", kLongAgo);
  const std::uint64_t old_bytes = relay.loose_size(old);
  const std::uint64_t kept_bytes = relay.loose_size(kept);

  // The stale file lies under `grants`, outside `objects`, and for a relay it still counts as an
  // interrupted write: S shows its 50 bytes and R adds them to the size of `old`.
  expect_ok(s.run({"count-objects", "--dir", "relay", "--porcelain"}),
            fmt::format("=\trelay\nO\t2\t{}\nU\t1\t{}\nS\t1\t50\nR\t{}\n", old_bytes + kept_bytes,
                        old_bytes, old_bytes + 50));
  expect_ok(s.run({"gc", "--dir", "relay", "-n"}),
            fmt::format("would prune 1 object(s), freeing {}\n"
                        "  run `varn gc` (without --dry-run) to delete them\n"
                        "would sweep 1 interrupted write(s) in the grant mailbox, 50 B (50 bytes)\n"
                        "  total reclaimed: {} B\n",
                        sized(old_bytes), old_bytes + 50));
  expect_ok(s.run({"gc", "--dir", "relay"}),
            fmt::format("pruned 1 object(s), freed {}\n"
                        "swept 1 interrupted write(s) in the grant mailbox, 50 B (50 bytes)\n"
                        "  total reclaimed: {} B\n",
                        sized(old_bytes), old_bytes + 50));
  EXPECT_FALSE(fs::exists(relay.dir() / "grants/stale.tmp"));
  expect_ok(s.run({"gc", "--dir", "relay"}),
            "nothing to collect — every stored object is referenced by a change, and no torn "
            "writes remain\n"
            "  a relay's store only grows: it never forgets a change, so nothing reachable can be "
            "reclaimed (#817)\n");
  // Bucket 0x11 had no pack before, so the share is the full cost of a pack with one entry, 11 +
  // 44 = 55. The total stays at 0 B because replacing a loose file by a pack is not counted as
  // reclaiming.
  const Result packed = s.run({"gc", "--dir", "relay", "--pack"});
  expect_ok(packed, "packed 1 loose object(s) into 1 bucket(s)\n" +
                        fmt::format("  before: 1 object(s), {}\n  after:  1 object(s), {}\n",
                                    sized(kept_bytes), sized(relay.pack_size(0x11))) +
                        share_line(55, kShareReasonUp) + "  total reclaimed: 0 B\n");
}

// A running relay holds its directory's serve.lock: a collection beside it is refused before it
// reads anything, while a dry run and count-objects only read and go on beside it.
TEST(GcRelay, ACollectionIsRefusedBesideARunningRelay) {
  Session s;
  HandStore relay(s.work() / "relay");
  write_raw(relay.dir() / "role", "relay\n");
  const Oid kept = relay.loose("kept", 0x11);
  const Oid old = relay.loose("old", 0x22);
  relay.set_graph({kept});
  // Stands in for the running relay by holding the lock itself. O_CLOEXEC keeps the descriptor out
  // of any program started meanwhile, where an inherited copy would keep the lock alive after the
  // close below. LOCK_NB makes a lock that is already taken fail the test at once instead of
  // hanging it.
  const int held = ::open((relay.dir() / "serve.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const std::string refusal =
      "varn: relay is served by a running relay — stop it before collecting (a collection beside "
      "it could drop objects that relay still indexes); `--dry-run` only counts and may run "
      "beside it\n";
  expect_refused(s.run({"gc", "--dir", "relay"}), refusal);
  expect_refused(s.run({"gc", "--dir", "relay", "--pack"}), refusal);
  // `old` is garbage that a collection would prune, so its presence shows that the two refused
  // runs deleted nothing.
  EXPECT_TRUE(fs::exists(core::loose_object_path(relay.objects(), old)));
  EXPECT_EQ(s.run({"gc", "--dir", "relay", "-n"}).status, 0);
  EXPECT_EQ(s.run({"gc", "--dir", "relay", "--dry-run", "--pack"}).status, 0);
  EXPECT_EQ(s.run({"count-objects", "--dir", "relay"}).status, 0);
  // Once the relay is gone the collection runs.
  ::close(held);
  // A flock lock belongs to the open file and ends when its last descriptor is closed. The
  // serve.lock file itself stays on disk, so it is the lock and not the file that blocks a
  // collection.
  EXPECT_EQ(s.run({"gc", "--dir", "relay"}).status, 0);
  EXPECT_FALSE(fs::exists(core::loose_object_path(relay.objects(), old)));
}

TEST(GcRelay, APlainDirectoryIsNotARelayStore) {
  Session s;
  HandStore store(s.work() / ".varn");
  // The directory is a complete store with an identity, a keyring and a graph, and it is refused
  // only for lacking the `role` file.
  expect_refused(s.run({"gc", "--dir", ".varn"}),
                 "varn: .varn is not a relay store (no `role` marker).\n"
                 "  For a working repo run `varn gc` from inside it, with no --dir.\n");
  expect_refused(s.run({"count-objects", "--dir", ".varn"}),
                 "varn: .varn is not a relay store (no `role` marker).\n"
                 "  For a working repo run `varn count-objects` from inside it, with no --dir.\n");
  // The JSON form carries the same message without the "varn: " prefix and the final newline, and
  // its inner line break is escaped so that the output stays on one line.
  expect_refused(s.run({"count-objects", "--dir", ".varn", "--json"}),
                 "{\"contract\":14,\"error\":{\"code\":\"error\",\"message\":\".varn is not a "
                 "relay store (no `role` marker).\\n  For a working repo run `varn count-objects` "
                 "from inside it, with no --dir.\"}}\n");
}

TEST(GcRelay, ADirectoryNameIsShownCaged) {
  Session s;
  // The literal is split after \x07 because a hex escape takes every hex digit that follows:
  // joined, \x07c would be read as the single character 0x7c. The name holds an escape, a bell and
  // a newline, each of which would act on a terminal if printed raw.
  const std::string typed =
      "a\x1b[31mb\x07"
      "c\nd";
  const std::string shown = "a\u241b[31mb\u2407c\u240ad";
  struct Case {
    std::string verb;
  };
  for (const Case& c : std::vector<Case>{{"gc"}, {"count-objects"}}) {
    SCOPED_TRACE(c.verb);
    expect_refused(s.run({c.verb, "--dir", typed}),
                   "varn: " + shown +
                       " is not a relay store (no `role` marker).\n  For a working "
                       "repo run `varn " +
                       c.verb + "` from inside it, with no --dir.\n");
  }
}

TEST(Gc, OutsideARepositoryAndWithAFlagItDoesNotTake) {
  // A session starts with no repository, and no HandStore is made here, so the search for .varn
  // finds nothing.
  Session s;
  const Result outside = s.run({"gc"});
  EXPECT_EQ(outside.status, 1);
  EXPECT_EQ(outside.err,
            "varn: not a varn repo at . or any parent directory (no .varn/). Run `varn init` "
            "first.\n");
  EXPECT_EQ(s.run({"gc", "--json"}).status, 1);
}

}  // namespace
}  // namespace varn::test
