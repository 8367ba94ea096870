// `varn burn <path> [--oid <hex>]` as a user runs it: what is destroyed and what is kept because
// another path records the same bytes, the tombstones, the barrier `undo` will not cross, the
// report of a disclosed repository, and the refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"
#include "varn-codec/ids.hpp"
#include "varn-core/oplog.hpp"
#include "varn-core/store/burn_file.hpp"
#include "varn-core/store/grant_files.hpp"
#include "varn-core/store/layout.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

// Compared in full as the last part of the report, so a change of wording there has to be made
// here too. The path a.txt is written into the text, which ties the constant to burns of that
// path.
constexpr std::string_view kBurnForwardFix =
    "  forward fix: re-seal the path restricted (`varn migrate a.txt restricted=<you>`) or delete "
    "it at tip, then finalize.\n"
    "  ROTATE THE LEAKED SECRET — burning bytes cannot recall what was already read.\n";
// The variant for a burn after which no copy of the destroyed bytes is found on disk. The test
// that burns an address nothing ever held expects this one.
constexpr std::string_view kBurnNeverDisclosed =
    "  never disclosed — this repo's op log records no push and no proposal, so destruction is "
    "complete on this machine.\n";

// A burn destroys recorded bytes only: the working files still holding the plaintext are named.
constexpr std::string_view kBurnNeverDisclosedButHeld =
    "  never disclosed — this repo's op log records no push and no proposal, so the store's "
    "copies are destroyed; destruction is NOT complete on this machine while these working files "
    "still hold the plaintext:\n";
// Builds the list entry and the closing advice together, so it fits a report naming exactly one
// held file; a test with several copies has to put its list together itself. The path is made
// canonical because the report prints the resolved directory, and a temporary directory reached
// through a symlink would otherwise not match.
std::string burn_held_in_primary(const Session& s, std::string_view path) {
  return "      " + std::string(path) + " in the primary (" +
         std::filesystem::canonical(s.work()).string() +
         ")\n    a burn destroys recorded bytes, never a working file: delete these files, or see "
         "the forward fix below.\n";
}

// alice's repository: a.txt's first content moved to b.txt (the capture keeps its object, so
// both paths record it), then a.txt written again with content of its own.
struct BurnRepo {
  // Everything else in the fixture reads the store through this session's directory, so each
  // BurnRepo is a repository of its own and burns in one test cannot show up in another.
  Session s;
  std::string shared;  // the moved content's address, 64 hex digits
  std::string own;     // a.txt's second content's address
  // Learns both addresses by watching the object directory, not by computing them. The order
  // matters: after the first capture the single object is `shared`, and after the third, taking
  // `shared` out of the set leaves `own`.
  BurnRepo() {
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file("a.txt", "first secret\n");
    EXPECT_EQ(s.run({"new", "-m", "one"}).status, 0);
    shared = only(objects());
    fs::rename(s.work() / "a.txt", s.work() / "b.txt");
    EXPECT_EQ(s.run({"new", "-m", "two"}).status, 0);
    // Pins the premise of the fixture: recording the moved file under b.txt adds no second object.
    // If it did, the two paths would not share bytes and the "kept" expectations would mean
    // nothing.
    EXPECT_EQ(objects(), std::set<std::string>{shared});
    s.write_file("a.txt", "second secret\n");
    EXPECT_EQ(s.run({"new", "-m", "three"}).status, 0);
    std::set<std::string> now = objects();
    now.erase(shared);
    own = only(now);
  }
  // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. An empty
  // set therefore records a failure and yields an empty string instead of dereferencing the end
  // iterator.
  static std::string only(const std::set<std::string>& names) {
    EXPECT_EQ(names.size(), 1u);
    return names.empty() ? std::string() : *names.begin();
  }
  // Reads the directory afresh on each call, without descending into subdirectories. File names
  // serve as the addresses, and returning a set makes comparisons independent of the order in
  // which the directory lists them.
  std::set<std::string> objects() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(s.work() / ".varn" / "objects")) {
      if (entry.is_regular_file()) names.insert(entry.path().filename().string());
    }
    return names;
  }
  core::StoreLayout layout() const { return core::StoreLayout::primary(s.work() / ".varn"); }
  std::vector<core::OpRecord> ops() const { return core::load_op_log(layout()).value(); }
  core::BurnLog tombstones() const { return core::load_burn(layout()).value(); }
  // Counts the signed requests waiting to travel: 0 is expected after a burn of undisclosed bytes,
  // 1 after a disclosed one.
  std::size_t purges() const { return core::load_purges(layout()).value().size(); }
};

// Turns an object's file name into the key type of the burn log, so a tombstone can be looked up
// by the address seen on disk.
codec::Oid burn_address(const std::string& hex) {
  return codec::parse_hex_id<codec::Oid>(hex).value();
}

TEST(Burn, DestroysThePathsOwnBytesKeepsSharedOnesAndLeavesABarrier) {
  BurnRepo r;
  // Without --oid the burn picks the objects itself: a.txt recorded two, and the one also recorded
  // at b.txt is spared. The working a.txt still holds "second secret", so the report must use the
  // wording that names held files.
  expect_ok(r.s.run({"burn", "a.txt"}),
            "burned 1 object(s) at a.txt — tier: never-pushed\n  destroyed " + r.own.substr(0, 8) +
                "\n  kept " + r.shared.substr(0, 8) +
                " — the same bytes are recorded at b.txt; `varn burn a.txt --oid " + r.shared +
                "` destroys them everywhere\n" + std::string(kBurnNeverDisclosedButHeld) +
                burn_held_in_primary(r.s, "a.txt") + std::string(kBurnForwardFix));
  EXPECT_EQ(r.objects(), std::set<std::string>{r.shared});
  // Never disclosed: nothing waits to travel.
  EXPECT_EQ(r.purges(), 0u);
  const core::BurnLog log = r.tombstones();
  ASSERT_EQ(log.size(), 1u);
  const core::Tombstone& stone = log.at(burn_address(r.own));
  EXPECT_EQ(stone.path, "a.txt");
  // The stored number goes with the tier named in the report: 0 here with "never-pushed", 1 in the
  // disclosed test with "pushed".
  EXPECT_EQ(stone.tier, 0);
  // An exact time can be expected only because the command runs against a set clock; with the real
  // one this would differ on each run.
  EXPECT_EQ(stone.issued_at, 1767323045u);
  EXPECT_FALSE(stone.signer.is_zero());

  const Result cat = r.s.run({"cat", "a.txt"});
  EXPECT_EQ(cat.status, 1);
  // Only the start is compared, since the message goes on with the time of the burn.
  EXPECT_TRUE(cat.err.starts_with("varn: a.txt was burned at ")) << cat.err;
  expect_ok(r.s.run({"cat", "b.txt"}), "first secret\n");

  // Loaded before `undo` runs, because the expected refusal quotes the number of the burn's own
  // record. The burn must still be the newest record here, so a command added above that logs an
  // operation would break these checks.
  const std::vector<core::OpRecord> ops = r.ops();
  EXPECT_EQ(ops.back().kind, "burn");
  EXPECT_EQ(ops.back().description, "burn a.txt");
  EXPECT_TRUE(ops.back().barrier);
  expect_refused(
      r.s.run({"undo"}),
      refusal("refusing to undo across a barrier (op " + std::to_string(ops.back().number) +
              ", burn a.txt).\n      a burn destroyed an object's bytes and recorded a "
              "signed tombstone; undo cannot un-destroy them. the forward fix is to "
              "re-seal the path restricted (`varn migrate <path> restricted=<you>`) or "
              "remove it at tip — and to rotate the leaked secret itself."));

  // Named outright, the shared bytes go everywhere.
  std::string upper = r.shared;
  // The address goes in upper case while the object's file name is lower case, so the burn
  // succeeds only if --oid ignores case. The lambda takes unsigned char because std::toupper is
  // undefined for negative char values.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const Result everywhere = r.s.run({"burn", "a.txt", "--oid", upper});
  EXPECT_EQ(everywhere.status, 0) << everywhere.err;
  // "never disclosed" directly after the destroyed line also proves that no "kept" line was
  // printed: an address named outright is not spared for being shared. The count is 1, so the
  // object burned earlier is not counted again.
  EXPECT_TRUE(
      everywhere.out.starts_with("burned 1 object(s) at a.txt — tier: never-pushed\n"
                                 "  destroyed " +
                                 r.shared.substr(0, 8) + "\n  never disclosed"))
      << everywhere.out;
  EXPECT_TRUE(r.objects().empty());
  EXPECT_TRUE(r.s.run({"cat", "b.txt"}).err.starts_with("varn: b.txt was burned at "));
}

TEST(Burn, AnUpperCaseOidThePathNeverRecordedIsOneObject) {
  BurnRepo r;
  // 2 + 62 characters make a full 64-digit address. In lower case it begins abcccccc, the eight
  // digits the report is expected to show.
  const std::string named = "AB" + std::string(62, 'C');
  expect_ok(r.s.run({"burn", "a.txt", "--oid", named}),
            "burned 1 object(s) at a.txt — tier: never-pushed\n  destroyed abcccccc\n" +
                std::string(kBurnNeverDisclosed) + std::string(kBurnForwardFix));
  // An address the store never held still gets a tombstone, and exactly one, filed under the
  // lower-case form. A second entry would mean that the two spellings were treated as different
  // objects.
  const core::BurnLog log = r.tombstones();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log.contains(burn_address("ab" + std::string(62, 'c'))));
  // Nothing the path recorded was touched.
  EXPECT_EQ(r.objects(), (std::set<std::string>{r.shared, r.own}));
  expect_ok(r.s.run({"cat", "a.txt"}), "second secret\n");
}

TEST(Burn, EveryObjectSharedIsRefusedAndNothingChanges) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file("a.txt", "secret\n");
  ASSERT_EQ(s.run({"new", "-m", "one"}).status, 0);
  const fs::path objects = s.work() / ".varn" / "objects";
  // Takes the first entry the directory yields, which is the right address only while the single
  // capture of a single file has left one entry there. It has to be read before the later steps.
  const std::string shared = fs::directory_iterator(objects)->path().filename().string();
  // After this move a.txt is known only from history, while b.txt and c.txt hold the same bytes.
  // That leaves the burn with no object belonging to a.txt alone, which is the case to be refused.
  fs::rename(s.work() / "a.txt", s.work() / "b.txt");
  s.write_file("c.txt", "secret\n");  // a copy made with the move takes the same object
  ASSERT_EQ(s.run({"new", "-m", "two"}).status, 0);
  // Taken just before the refused command, so that any tombstone, log record or deleted object it
  // left behind would show up as a difference.
  const auto before = store_file_bytes(s.work());
  expect_refused(s.run({"burn", "a.txt"}),
                 refusal("refusing to burn a.txt: every object it recorded is also recorded at "
                         "another path, and a burn destroys the bytes everywhere:\n  " +
                         shared +
                         " also at b.txt, c.txt\nname an address to burn it everywhere: `varn burn "
                         "a.txt --oid <hex>`"));
  EXPECT_EQ(store_file_bytes(s.work()), before);
  expect_ok(s.run({"cat", "b.txt"}), "secret\n");

  // Once those bytes are burned they are gone from every path: burning the path again spares
  // nothing and is not refused.
  ASSERT_EQ(s.run({"burn", "a.txt", "--oid", shared}).status, 0);
  const Result again = s.run({"burn", "a.txt"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(
      again.out.starts_with("burned 1 object(s) at a.txt — tier: never-pushed\n  destroyed " +
                            shared.substr(0, 8) + "\n  never disclosed"))
      << again.out;
}

// `surface --force` moves files into `.varn/set-aside/<n>/`, keeping their bytes: a copy there
// is as much a copy on this machine as a working file.
TEST(Burn, CopiesMovedAsideAreNamedAsHoldingThePlaintext) {
  // `keep_working_file` decides two things: whether a.txt stays in the tree, and whether a second
  // set-aside copy is made. `held` must follow the report's order, with the working file before
  // the set-aside copies.
  struct Case {
    const char* name;
    bool keep_working_file;
    std::vector<std::string> held;  // as the report names them, in order
  };
  const Case cases[] = {
      {"only moved aside", false, {".varn/set-aside/1767323000/a.txt"}},
      {"moved aside twice, and in the tree",
       true,
       {"a.txt", ".varn/set-aside/1767323000/a.txt", ".varn/set-aside/1767323000-1/a.txt"}},
  };
  for (const Case& c : cases) {
    // A new repository for each case, since the burn destroys `own` and would leave the next case
    // nothing to start from.
    BurnRepo r;
    const fs::path aside = r.s.work() / ".varn" / "set-aside";
    // The text must equal a.txt's second content byte for byte, as copies are recognised by what
    // they hold.
    r.s.write_file(aside / "1767323000" / "a.txt", "second secret\n");
    if (c.keep_working_file) {
      r.s.write_file(aside / "1767323000-1" / "a.txt", "second secret\n");
    } else {
      fs::remove(r.s.work() / "a.txt");
    }
    // Other bytes at the path are no copy of what was burned.
    r.s.write_file(aside / "1767322000" / "a.txt", "something else\n");
    const Result burned = r.s.run({"burn", "a.txt", "--oid", r.own});
    ASSERT_EQ(burned.status, 0) << c.name << ": " << burned.err;
    std::string held;
    for (const std::string& path : c.held) {
      held += "      " + path + " in the primary (" + fs::canonical(r.s.work()).string() + ")\n";
    }
    // Heading, list and closing advice are joined into one string, so the search succeeds only if
    // the list holds exactly these entries in this order. A line for the file with other bytes
    // would split the match.
    const std::string expected =
        std::string(kBurnNeverDisclosedButHeld) + held +
        "    a burn destroys recorded bytes, never a working file: delete these files, or see the "
        "forward fix below.\n";
    EXPECT_NE(burned.out.find(expected), std::string::npos) << c.name << ":\n" << burned.out;
  }
}

TEST(Burn, ADisclosedBurnSignsARequestToTravelAndSaysWhoMayHoldACopy) {
  BurnRepo r;
  // This log record alone makes the repository count as disclosed; nothing is really pushed. The
  // fixture adds no remote, so the host address in the report can come only from the record's
  // description.
  ASSERT_TRUE(
      core::record_op(r.layout(), "push", "main", "push → http://127.0.0.1:1", true, 1767323000)
          .has_value());
  // The host is asked for real, and is down.
  const Result burned = r.s.run({"burn", "a.txt"});
  // A host that cannot be reached does not fail the burn: the bytes are destroyed locally, and the
  // failed question is reported on standard output with standard error left empty.
  EXPECT_EQ(burned.status, 0) << burned.err;
  EXPECT_EQ(burned.err, "");
  // The transport's own error text is masked to "(…)" before comparing, which keeps the
  // expectation free of system-dependent wording.
  EXPECT_EQ(
      mask_transport_errors(burned.out),
      "burned 1 object(s) at a.txt — tier: pushed\n  destroyed " + r.own.substr(0, 8) +
          "\n  kept " + r.shared.substr(0, 8) +
          " — the same bytes are recorded at b.txt; `varn burn a.txt --oid " + r.shared +
          "` destroys them everywhere\n"
          "  already disclosed by a push or a proposal — a SIGNED purge request was deposited; "
          "relays and peers who cooperate with your key will destroy their copy on next sync. A "
          "receiver that does not know your key holds the request for review instead "
          "(best-effort, like hard maroon).\n"
          "  working files on this machine still hold the plaintext:\n" +
          burn_held_in_primary(r.s, "a.txt") +
          "  disclosed to 1 host(s) — each bounds the destruction differently:\n"
          "    http://127.0.0.1:1 — COULD NOT ASK (http: info failed against "
          "http://127.0.0.1:1/info: could not reach it (…).) — if this host is a forge, its "
          "operator's media may keep a copy for a window this burn "
          "could not learn. Re-check with `varn remote info`.\n" +
          std::string(kBurnForwardFix));
  EXPECT_EQ(r.tombstones().at(burn_address(r.own)).tier, 1);
  EXPECT_EQ(r.purges(), 1u);
  EXPECT_EQ(r.objects(), std::set<std::string>{r.shared});
}

TEST(Burn, Refusals) {
  BurnRepo r;
  // One snapshot covers the whole table: the cases run in turn on the same repository, and the
  // comparison after the loop catches a change made by any of them.
  const auto before = store_file_bytes(r.s.work());
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The --oid cases sit on the edges of the rule: 63 and 65 digits are one off the required 64,
  // and 64 times 'g' has the right length but is not hex. An --oid without a path gets the same
  // message as no arguments at all.
  const std::vector<Case> cases = {
      {{"burn"}, "burn requires <path> (optionally with --oid <hex>)"},
      {{"burn", "--oid", std::string(64, 'a')},
       "burn requires <path> (optionally with --oid <hex>)"},
      {{"burn", "a.txt", "--oid", std::string(63, 'a')},
       "--oid expects a 64-char hex content address, got '" + std::string(63, 'a') + "'"},
      {{"burn", "a.txt", "--oid", std::string(65, 'a')},
       "--oid expects a 64-char hex content address, got '" + std::string(65, 'a') + "'"},
      {{"burn", "a.txt", "--oid", std::string(64, 'g')},
       "--oid expects a 64-char hex content address, got '" + std::string(64, 'g') + "'"},
      {{"burn", "nope.txt"},
       "no historical object recorded at nope.txt — nothing to burn (pass `--oid <hex>` to burn "
       "a specific address)"},
      // A prefix of a recorded path is not that path.
      {{"burn", "a"},
       "no historical object recorded at a — nothing to burn (pass `--oid <hex>` to burn a "
       "specific address)"},
  };
  for (const Case& c : cases) {
    expect_refused(r.s.run(c.args), refusal(c.message));
  }
  EXPECT_EQ(store_file_bytes(r.s.work()), before);
}

// Versions no head reaches any more still name their bytes on disk: one `undo` stepped away from,
// and a working version a later capture replaced. A burn destroys those bytes too.
TEST(Burn, ReachesVersionsNoHeadShows) {
  struct Case {
    const char* name;
    // Each case writes three different contents to a.txt and has each captured before the next
    // write, so three objects exist by the time of the burn. "write" is handled by the test's loop
    // and is not a varn command.
    std::vector<std::vector<std::string>> steps;  // runs; a step {"write", text} writes a.txt
  };
  const Case cases[] = {
      {"undone",
       {{"write", "base\n"},
        {"new", "-m", "one"},
        {"write", "SECRET\n"},
        {"new", "-m", "two"},
        {"undo"},
        {"write", "clean\n"},
        {"new", "-m", "three"}}},
      {"replaced working version",
       {{"write", "v1\n"},
        {"new", "-m", "one"},
        {"write", "SECRET\n"},
        {"describe", "-m", "wip"},
        {"write", "v3\n"},
        {"describe", "-m", "wip2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file("other.txt", "other\n");
    for (const auto& step : c.steps) {
      if (step[0] == "write") {
        s.write_file("a.txt", step[1]);
        continue;
      }
      const Result r = s.run(step);
      ASSERT_EQ(r.status, 0) << step[0] << ": " << r.err;
    }
    // Counts only names of 64 characters, the length of an address, so other files in the
    // directory do not disturb the difference taken below.
    auto count_objects = [&] {
      std::size_t objects = 0;
      for (const auto& entry : fs::directory_iterator(s.work() / ".varn" / "objects")) {
        if (entry.is_regular_file() && entry.path().filename().string().size() == 64) ++objects;
      }
      return objects;
    };
    const std::size_t before = count_objects();
    const Result burned = s.run({"burn", "a.txt"});
    ASSERT_EQ(burned.status, 0) << burned.err;
    // Three means that the hidden version was found as well: base, SECRET and clean in the first
    // case, v1, SECRET and v3 in the second. A burn that followed only what the heads reach would
    // report fewer.
    EXPECT_TRUE(burned.out.starts_with("burned 3 object(s) at a.txt")) << burned.out;
    EXPECT_EQ(count_objects(), before - 3);
    // other.txt was captured alongside a.txt in the same versions, so this shows that reaching
    // into old versions destroys the named path's bytes and not everything those versions hold.
    expect_ok(s.run({"cat", "other.txt"}), "other\n");
  }
}

}  // namespace
}  // namespace varn::test
