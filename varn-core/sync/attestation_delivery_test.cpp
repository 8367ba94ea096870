/*
 * Exercises the choice, recording and reporting of late attestations against a real store
 * directory and a small version graph. Most tests follow a push in its order: pick, record what
 * was picked, then pick again or read the ledger back to see what the record changed. No host is
 * contacted; a test stands in for one by choosing the have set, the stance and the tip generation.
 * The message texts are compared in full or by both ends, so rewording them in the code means
 * changing them here.
 */
#include "varn-core/sync/attestation_delivery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "varn-codec/bundle.hpp"
#include "varn-core/sync/push_payload.hpp"
#include "varn-core/sync/sync_bundle.hpp"
#include "varn-core/testing/fixtures.hpp"
#include "varn-core/testing/temp_dir.hpp"
#include "varn-core/testing/version_graph.hpp"

namespace varn::core::delivery_tests {
namespace {

using codec::Oid;

constexpr std::string_view kUrl = "https://host.example";

// Sets just the first signer byte and leaves the rest as the type initialises it, so two calls
// with the same arguments describe the same attestation. The tests rely on this to rebuild the
// fixture's attestations.
codec::Attestation attestation_on(const Oid& subject, std::string body, std::uint8_t signer) {
  codec::Attestation a;
  a.subject = subject;
  a.body = std::move(body);
  a.signer[0] = signer;
  return a;
}

// Sorted so that comparisons do not depend on the order in which attestations were collected.
std::vector<std::string> bodies(const std::vector<codec::Attestation>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.body);
  std::sort(out.begin(), out.end());
  return out;
}

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of failing.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The size test must come first: for a shorter text the subtraction would wrap round and substr
// would throw.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A store directory and a two-version history, each version with one attestation.
struct Fixture {
  // Members are initialised in the order declared, and later ones use earlier ones: the layout
  // needs the directory, v2 needs v1 as its parent. Reordering them would read members not yet
  // built.
  testing::TempDir dir;
  StoreLayout layout = StoreLayout::primary(dir.path());
  testing::VersionGraph g{false};
  Oid v1 = g.version({}, "one", g.tree({{"a", "a1"}}));
  Oid v2 = g.version({v1}, "two", g.tree({{"a", "a2"}}));
  // The host holds v1 but not v2, so "reviewed" is the late attestation and "tested" rides with
  // its change.
  std::vector<Oid> have{v1};

  Fixture() {
    codec::attestation_map_insert(g.engine.attestations, attestation_on(v1, "reviewed", 1));
    codec::attestation_map_insert(g.engine.attestations, attestation_on(v2, "tested", 2));
  }
  // Writes bytes that do not load as a ledger, to reach the warning path of load_ledger_or_empty.
  void corrupt_ledger() const {
    testing::write_bytes(attestation_ledger_path(layout), "not a ledger");
  }
  // A failed load marks the test as failed and goes on with an empty ledger, so the caller's own
  // checks still run.
  AttestationLedger ledger() const {
    auto loaded = load_attestation_ledger(layout);
    EXPECT_TRUE(loaded.has_value());
    return loaded.value_or(AttestationLedger{});
  }
};

TEST(AttestationDelivery, RelayPickAndRecord) {
  Fixture f;
  // A first push reads no ledger and picks nothing late: everything rides with its change.
  f.corrupt_ledger();
  // The empty have set must win over the corrupt file written just before: no warning shows that
  // the ledger was not opened.
  const LatePick first = pick_late_for_relay(f.g.engine, f.layout, {}, kUrl);
  EXPECT_TRUE(first.send.empty());
  EXPECT_EQ(first.notes, "");

  // An unreadable ledger counts as empty, with a warning.
  const LatePick unread = pick_late_for_relay(f.g.engine, f.layout, f.have, kUrl);
  EXPECT_EQ(bodies(unread.send), std::vector<std::string>{"reviewed"});
  EXPECT_TRUE(starts_with(unread.notes, "warning: the attestation ledger did not read ("));
  EXPECT_TRUE(ends_with(unread.notes,
                        "), so this push treats it as empty and sends every attestation over the "
                        "changes the host holds; the next record starts it afresh.\n"));
  EXPECT_TRUE(unread.withheld.empty());

  // Recorded, the next push to the same host (in any spelling) picks nothing.
  EXPECT_EQ(record_after_push(f.layout, kUrl, AttestationStance::kSend, unread.send, std::nullopt),
            "");
  // One entry, for "reviewed": the record succeeded over the corrupt file and replaced it.
  EXPECT_EQ(f.ledger().entries.size(), 1u);
  // The push was recorded with no generation, as for a relay, so no mark is stored.
  EXPECT_TRUE(f.ledger().generations.empty());
  EXPECT_TRUE(
      pick_late_for_relay(f.g.engine, f.layout, f.have, "HTTPS://Host.Example/").send.empty());
  // A delivery counts for one host: the entry made for kUrl does not stop the same attestation
  // going elsewhere.
  EXPECT_EQ(pick_late_for_relay(f.g.engine, f.layout, f.have, "https://other.example").send.size(),
            1u);
}

TEST(AttestationDelivery, AHostWhoseInfoFailedRecordsNothing) {
  Fixture f;
  const LatePick pick = pick_late_for_relay(f.g.engine, f.layout, f.have, kUrl);
  ASSERT_EQ(pick.send.size(), 1u);
  EXPECT_EQ(record_after_push(f.layout, kUrl, AttestationStance::kUnknown, pick.send, std::nullopt),
            "note: what this host keeps is not known (its /info did not answer), so the 1 "
            "attestation(s) this push carried are not recorded as delivered; the next push sends "
            "them again.\n");
  // The unknown stance returns before anything is written, so not even an empty ledger appears.
  EXPECT_FALSE(std::filesystem::exists(attestation_ledger_path(f.layout)));
  // With no delivery recorded, the same attestation is picked again, as the note promises.
  EXPECT_EQ(pick_late_for_relay(f.g.engine, f.layout, f.have, kUrl).send.size(), 1u);
  // Nothing carried: nothing to say.
  EXPECT_EQ(record_after_push(f.layout, kUrl, AttestationStance::kUnknown, {}, std::nullopt), "");
}

TEST(AttestationDelivery, AFailedRecordIsAWarning) {
  Fixture f;
  // A directory where the ledger file goes: the atomic replace cannot land.
  std::filesystem::create_directories(attestation_ledger_path(f.layout) / "in-the-way");
  const StoreLayout& gone = f.layout;
  // Carried must not be empty, or there would be nothing to write and the blocked path would not
  // be hit.
  const std::vector<codec::Attestation> carried{attestation_on(f.v1, "reviewed", 1)};
  const std::string warning =
      record_after_push(gone, kUrl, AttestationStance::kSend, carried, std::nullopt);
  EXPECT_TRUE(starts_with(warning,
                          "warning: the push went through, but recording what it delivered in "
                          "the attestation ledger failed ("))
      << warning;
  EXPECT_TRUE(ends_with(warning, "); the next push sends those attestations again.\n"));
}

// Runs pick, record and lookup for one forge in each combination of stance and tip that matters. A
// tip below the recorded generation is what marks a restored forge; the stance then decides
// whether the attestation goes out and whether the mark moves.
TEST(AttestationDelivery, ForgeGenerations) {
  const std::string restored =
      "note: the forge's tip generation reads 3 where this position last "
      "recorded a push at 7, so it may have been restored; ";
  struct Case {
    std::string name;
    AttestationStance stance;
    // The generation put in the ledger before the pick; none means this forge has no mark yet.
    std::optional<std::uint64_t> recorded;
    std::uint64_t tip;
    bool delivered_before;  // the late attestation is in the ledger for this forge
    std::size_t sent;
    std::size_t withheld;
    std::string note_end;  // empty: no note
    // What the ledger must hold at the end: one above the tip where the generation was recorded,
    // otherwise the old mark.
    std::uint64_t generation_after;
  };
  // In the second case 8 is not below 7, so the delivered attestation stays unsent and 9 is
  // recorded. In the third, 3 is below 7: the delivery no longer counts, one is sent, and the mark
  // drops to 4. The fifth has the same numbers but withholds, so 7 stays.
  const std::vector<Case> cases = {
      {"first push to the forge", AttestationStance::kSend, std::nullopt, 1, false, 1, 0, "", 2},
      {"delivered before, tip moved on", AttestationStance::kSend, 7, 8, true, 0, 0, "", 9},
      {"restored, sends again", AttestationStance::kSend, 7, 3, true, 1, 0,
       "every attestation over a change it holds is sent to it again.\n", 4},
      {"withholds", AttestationStance::kWithhold, 7, 8, false, 0, 1, "", 9},
      {"restored and withholds: the old mark stays", AttestationStance::kWithhold, 7, 3, true, 0, 1,
       "this forge does not say it keeps an attestation whose change it already holds, so none "
       "of them is sent, and the count left behind below includes attestations that rode with "
       "their change and that it may still hold. A push to it once it keeps them sends them, "
       "unless its generation has come back up to this mark by then.\n",
       7},
      {"restored, keeping unknown", AttestationStance::kUnknown, 7, 3, true, 1, 0,
       "every attestation over a change it holds is sent to it again, and none is recorded as "
       "kept, since what this host keeps is not known.\n",
       7},
  };
  for (const Case& c : cases) {
    // A fresh store for each case, since entries and marks left by one would change the next one's
    // pick.
    Fixture f;
    // Same subject, body and signer as the fixture's own attestation over v1, so that recording it
    // counts as delivery of that one.
    const std::vector<codec::Attestation> late{attestation_on(f.v1, "reviewed", 1)};
    if (c.delivered_before) {
      ASSERT_TRUE(record_delivered_attestations(f.layout, kUrl, late, std::nullopt)) << c.name;
    }
    if (c.recorded) {
      // Recorded apart from the attestation, with nothing carried: a generation alone is enough to
      // write, and it is added beside the entries already there.
      ASSERT_TRUE(record_delivered_attestations(f.layout, kUrl, {}, c.recorded)) << c.name;
    }

    const LatePick pick = pick_late_for_forge(f.g.engine, f.layout, f.have, kUrl, c.stance, c.tip);
    EXPECT_EQ(pick.send.size(), c.sent) << c.name;
    EXPECT_EQ(pick.withheld.size(), c.withheld) << c.name;
    if (c.note_end.empty()) {
      EXPECT_EQ(pick.notes, "") << c.name;
    } else {
      EXPECT_EQ(pick.notes, restored + c.note_end) << c.name;
    }

    // The forge took the push: its new generation is one above the tip it was based on.
    const std::optional<std::uint64_t> generation =
        pick.record_generation ? std::optional(c.tip + 1) : std::nullopt;
    // In the unknown case a generation of 4 is passed here, yet 7 must remain: the stance, not the
    // caller, keeps it out of the ledger.
    const std::string recorded = record_after_push(f.layout, kUrl, c.stance, pick.send, generation);
    // The note is expected exactly for the unknown stance. That holds because its case sends one
    // attestation; with none carried the text would be empty.
    EXPECT_EQ(starts_with(recorded, "note: what this host keeps is not known"),
              c.stance == AttestationStance::kUnknown)
        << c.name;
    // Falls back to an empty ledger if the load fails, which gives no generation and so fails the
    // comparison below with the case's name.
    const std::optional<std::uint64_t> after = attestation_ledger_lookup(
        load_attestation_ledger(f.layout).value_or(AttestationLedger{}), kUrl);
    EXPECT_EQ(after, c.generation_after) << c.name;
  }
}

TEST(AttestationDelivery, ACorruptLedgerBeforeAForgePush) {
  Fixture f;
  f.corrupt_ledger();
  // The unreadable ledger has no mark to hold against tip 5, so "reviewed" is sent as on a first
  // delivery.
  const LatePick pick =
      pick_late_for_forge(f.g.engine, f.layout, f.have, kUrl, AttestationStance::kSend, 5);
  EXPECT_EQ(pick.send.size(), 1u);
  EXPECT_TRUE(starts_with(pick.notes, "warning: the attestation ledger did not read ("));
  // The next record starts the ledger afresh.
  EXPECT_EQ(record_after_push(f.layout, kUrl, AttestationStance::kSend, pick.send, 6), "");
  // Both the new mark and the entry are present, so the record wrote a whole readable ledger in
  // place of the corrupt one.
  EXPECT_EQ(attestation_ledger_lookup(f.ledger(), kUrl), 6u);
  EXPECT_EQ(f.ledger().entries.size(), 1u);
}

TEST(AttestationDelivery, TheAttestationsABundleCarries) {
  Fixture f;
  // A body and signer that the engine's own map does not hold, so finding "late" in the bundle
  // proves that it came from this argument.
  const std::vector<codec::Attestation> supplied{attestation_on(f.v1, "late", 3)};
  // A forge's ingest bundle: the late attestations ride with the versions left to send.
  auto bundle = build_nodes_bundle(f.g.engine, f.have, supplied, {});
  // Stops the test here on failure, since the next checks dereference the bundle.
  ASSERT_TRUE(bundle.has_value());
  // The one riding with v2 and the late one over v1.
  EXPECT_EQ(bodies(attestations_in_bundle(*bundle)), (std::vector<std::string>{"late", "tested"}));
  EXPECT_TRUE(attestations_in_bundle(codec::as_bytes("not a bundle")).empty());
}

// Builds a history long enough to be split, then shows why the attestations must be gathered from
// the whole upload: looking at the first bundle alone would find none to record.
TEST(AttestationDelivery, ALongRelayUploadCarriesItsAttestationsPastTheNodeBundles) {
  Fixture f;
  std::vector<Oid> line{f.v1, f.v2};
  // Adds six versions in a single line, each on top of the last, so with v2 there are seven to
  // send past v1.
  for (int v = 3; v <= 8; ++v) {
    line.push_back(f.g.version({line.back()}, "version " + std::to_string(v),
                               f.g.tree({{"a", "a" + std::to_string(v)}})));
  }
  // Twice the size of the last version's change record, small enough that seven versions do not
  // fit in one bundle.
  const std::uint64_t limit = change_record_size(*f.g.engine.graph_node(line.back())) * 2;
  const std::vector<codec::Attestation> late{attestation_on(f.v1, "late", 3)};
  auto bundles = build_bundle_for_heads(f.g.engine, f.have, {}, 32, limit, late);
  ASSERT_TRUE(bundles.has_value());
  // With a single bundle the first would also be the last, and the check on the front bundle would
  // say nothing about order.
  ASSERT_GE(bundles->size(), 2u);
  EXPECT_TRUE(attestations_in_bundle(bundles->front()).empty());
  EXPECT_EQ(bodies(attestations_in_bundles(*bundles)),
            (std::vector<std::string>{"late", "tested"}));
}

TEST(AttestationDelivery, TheLateAttestationReport) {
  struct Case {
    bool forge;
    std::size_t sent;
    std::size_t withheld;
    std::string out;
    std::string err;
  };
  // The rows cover neither count, sent alone for both nouns, and withheld alone for a forge, the
  // host kind whose pick can withhold.
  const std::vector<Case> cases = {
      {false, 0, 0, "", ""},
      {false, 2, 0, "  sent 2 attestation(s) over change(s) the relay already held\n", ""},
      {true, 1, 0, "  sent 1 attestation(s) over change(s) the forge already held\n", ""},
      {true, 0, 3, "",
       "warning: 3 attestation(s) over change(s) the forge already holds were NOT sent.\n  This "
       "forge does not say it keeps an attestation whose change it already holds, and one that "
       "does not drops it without a word. They stay here, and the first push to a forge that "
       "keeps them sends them.\n"},
  };
  for (const Case& c : cases) {
    const LateReport report = report_late_attestations(c.forge, c.sent, c.withheld);
    EXPECT_EQ(report.out, c.out);
    EXPECT_EQ(report.err, c.err);
  }
}

}  // namespace
}  // namespace varn::core::delivery_tests
