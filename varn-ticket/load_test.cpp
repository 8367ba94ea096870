/*
 * Drives the loader with a small in-memory change graph and checks the causal order, the overlay
 * of sources and the wording of the notes. FakeHistory derives ranks from the parents it is given
 * and hands out a version's own id as the address of its files, so a result shows which version it
 * came from. The order tests call causal_order directly, while the overlay tests go through
 * assemble_loaded_tickets and read the outcome with loaded_sources. The note tests need no graph:
 * they set the forge fields by hand and compare full texts.
 */
#include "varn-ticket/load.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "varn-core/testing/fixtures.hpp"

namespace varn::ticket {
namespace {

using codec::Oid;
using core::testing::oid;

// A change graph as the loader sees it: versions by one-byte id, their parents and the paths
// their manifests hold (each path's address is the version's own, so a test can tell which
// version a stored file came from).
struct FakeVersion {
  std::uint8_t id;
  std::vector<std::uint8_t> parents;
  // May include paths that are no ticket files, even outside tickets/. The fake passes them on
  // unfiltered, so the loader's own classification has to discard them.
  std::vector<std::string> paths;
};

class FakeHistory : public TicketHistory {
 public:
  // Two passes, because rank looks parents up in versions_: all versions must be stored before the
  // first is ranked, or a child listed before its parent would be ranked too low.
  explicit FakeHistory(const std::vector<FakeVersion>& versions) {
    for (const FakeVersion& v : versions) versions_.emplace(oid(v.id), v);
    for (const FakeVersion& v : versions) rank(oid(v.id));
  }

  const std::map<Oid, std::uint64_t>& version_ranks() const override { return ranks_; }
  std::vector<Oid> parents(const Oid& version) const override {
    std::vector<Oid> out;
    if (const auto found = versions_.find(version); found != versions_.end()) {
      for (std::uint8_t p : found->second.parents) out.push_back(oid(p));
    }
    return out;
  }
  // Notes the question before looking the version up, so asked also holds ids the graph does not
  // know. For those it visits nothing and returns false.
  bool for_each_ticket_entry(
      const Oid& version,
      const std::function<void(std::string_view, const Oid&)>& visit) const override {
    asked.insert(version);
    const auto found = versions_.find(version);
    if (found == versions_.end()) return false;
    for (const std::string& path : found->second.paths) visit(path, version);
    return true;
  }

  // Lets a test see how far the walk went. It is mutable because the interface asks through a
  // const method.
  mutable std::set<Oid> asked;

 private:
  // The rank is the longest way down to a root: 0 without known parents, else one more than the
  // highest parent. With 2 on 7, 6 alone, and 9 on 2 and 6, the ranks are 0 for 7 and 6, 1 for 2,
  // and 2 for 9. The graph must have no cycle, or the recursion would not end.
  std::uint64_t rank(const Oid& id) {
    if (const auto known = ranks_.find(id); known != ranks_.end()) return known->second;
    std::uint64_t r = 0;
    for (const Oid& parent : parents(id)) {
      // A parent outside the graph is passed over and does not raise the rank.
      if (versions_.contains(parent)) r = std::max(r, rank(parent) + 1);
    }
    ranks_[id] = r;
    return r;
  }

  std::map<Oid, FakeVersion> versions_;
  std::map<Oid, std::uint64_t> ranks_;
};

// For an internal ticket the path and the key are the same text, so these serve as both.
constexpr const char* kMetaA = "tickets/kkkkkkkk/meta";
constexpr const char* kBodyA = "tickets/kkkkkkkk/body";
constexpr const char* kMetaB = "tickets/llllllll/meta";

// Each row builds a graph, walks it from the tips and names the expected introducer of every key,
// in the order the keys were asked for.
TEST(CausalOrder, FirstRecorderOfEachKey) {
  struct Case {
    const char* name;
    std::vector<FakeVersion> versions;
    std::vector<std::uint8_t> tips;
    std::vector<std::string> keys;
    // Per key: the introducing version's id and rank; none for no recorder.
    std::vector<std::optional<std::pair<std::uint8_t, std::uint64_t>>> expected;
  };
  // In the chain, version 2 holds both files but introduces B alone, since its parent already has
  // A. In the row on a lower rank, version 2 adds A at rank 1 and version 6 at rank 0, so 6 wins
  // despite its larger id. In the row on a removal, version 3 adds A again at rank 2, but the walk
  // goes on through version 2, which still holds B, and reaches version 1 at rank 0.
  const std::vector<Case> cases = {
      {"no keys", {{1, {}, {kMetaA}}}, {1}, {}, {}},
      {"a chain: each key by the version that added it",
       {{1, {}, {kMetaA}}, {2, {1}, {kMetaA, kMetaB}}},
       {2},
       {kMetaA, kMetaB},
       {{{1, 0}}, {{2, 1}}}},
      {"a key no walked version holds has no recorder",
       {{1, {}, {kMetaA}}},
       {1},
       {kMetaA, kBodyA},
       {{{1, 0}}, std::nullopt}},
      // Both sides of a merge add the key at rank 0: the smaller id is the first recorder.
      {"equal ranks: the smaller version id",
       {{5, {}, {kMetaA}}, {3, {}, {kMetaA}}, {9, {5, 3}, {kMetaA}}},
       {9},
       {kMetaA},
       {{{3, 0}}}},
      {"a lower rank wins over a smaller id",
       {{7, {}, {kMetaB}},
        {2, {7}, {kMetaB, kMetaA}},
        {6, {}, {kMetaA}},
        {9, {2, 6}, {kMetaA, kMetaB}}},
       {9},
       {kMetaA},
       {{{6, 0}}}},
      // The version between holds no ticket file: the walk stops there, and the later add counts.
      {"a key added again across a version without ticket keys",
       {{1, {}, {kMetaA}}, {2, {1}, {"src/main.c"}}, {3, {2}, {kMetaA}}},
       {3},
       {kMetaA},
       {{{3, 2}}}},
      {"a removal between versions that still hold other keys is walked through",
       {{1, {}, {kMetaA, kMetaB}}, {2, {1}, {kMetaB}}, {3, {2}, {kMetaA, kMetaB}}},
       {3},
       {kMetaA, kMetaB},
       {{{1, 0}}, {{1, 0}}}},
      {"paths that are no ticket files are no keys",
       {{1, {}, {"tickets/kkkkkkkk/notes.txt", "tickets/abcdefgh/meta"}}, {2, {1}, {kMetaA}}},
       {2},
       {kMetaA},
       {{{2, 1}}}},
      {"several tips",
       {{1, {}, {kMetaA}}, {2, {}, {kMetaB}}},
       {1, 2},
       {kMetaB, kMetaA},
       {{{2, 0}}, {{1, 0}}}},
      {"a tip the graph does not hold adds nothing",
       {{1, {}, {kMetaA}}},
       {8, 1},
       {kMetaA},
       {{{1, 0}}}},
      {"the same key under two spaces is one key",
       {{1, {}, {"tickets/public/kkkkkkkk/meta"}}, {2, {1}, {kMetaA}}},
       {2},
       {kMetaA},
       {{{1, 0}}}},
  };
  for (const Case& c : cases) {
    const FakeHistory history(c.versions);
    std::vector<Oid> tips;
    for (std::uint8_t t : c.tips) tips.push_back(oid(t));
    std::vector<std::optional<RecordedAt>> expected;
    for (const auto& e : c.expected) {
      // The rows give id and then rank, the reverse of the member order in RecordedAt.
      expected.push_back(e ? std::optional<RecordedAt>(RecordedAt{e->second, oid(e->first)})
                           : std::nullopt);
    }
    EXPECT_EQ(causal_order(history, tips, c.keys), expected) << c.name;
  }
}

// Version 2 is asked for its entries as the parent of 3, turns out to hold no key and is not
// queued, so version 1 must never be asked. The result itself is of no interest here; the row on a
// key added again covers it.
TEST(CausalOrder, NeverWalksPastAVersionWithoutTicketKeys) {
  const FakeHistory history({{1, {}, {kMetaA}}, {2, {1}, {"README"}}, {3, {2}, {kMetaA}}});
  causal_order(history, {oid(3)}, {kMetaA});
  EXPECT_FALSE(history.asked.contains(oid(1)));
}

// Four keys in rising order: ids 9 and 0xa at rank 1, then id 1 at rank 2, then no recorder. The
// small id at rank 2 shows that rank is compared before id.
TEST(CausalKeyOrder, RecordedByRankThenIdThenUnrecorded) {
  const CausalKey low{RecordedAt{1, oid(9)}};
  const CausalKey same_rank_larger{RecordedAt{1, oid(0xa)}};
  const CausalKey high{RecordedAt{2, oid(1)}};
  const CausalKey unrecorded{};
  EXPECT_LT(low, same_rank_larger);
  EXPECT_LT(same_rank_larger, high);
  EXPECT_LT(high, unrecorded);
  EXPECT_EQ(unrecorded, CausalKey{});
}

// Where each loaded file's bytes come from, as one text per key: "disk", or "stored N" with the
// version whose address it holds, and "forge" when it came from a forge change.
std::map<std::string, std::string> loaded_sources(const LoadedTickets& loaded) {
  std::map<std::string, std::string> out;
  for (const auto& [key, file] : loaded.files) {
    std::string text;
    if (const auto* stored = std::get_if<Stored>(&file.source)) {
      // The first byte is enough to tell the versions apart, as the ids here are made from one
      // byte.
      text = "stored " + std::to_string(stored->address[0]);
    } else {
      text = "disk " + std::get<OnDisk>(file.source).path.string();
    }
    if (file.from_forge) text += " forge";
    out.emplace(key, text);
  }
  return out;
}

// The body passes through all four sources: stored 1 from landed main, stored 3 from the forge,
// stored 2 from the position, and at last the file on disk. The comment is in the forge's change
// alone, so it is the one entry that keeps the forge mark.
TEST(AssembleLoadedTickets, LaterSourcesReplaceEarlierOnes) {
  // Landed main (1) holds A's meta and body; the forge's change (3, on 1) adds a comment and
  // rewrites the body; the position (2, on 1) rewrites A's meta and files B; the disk edits
  // A's body.
  const std::string comment = "tickets/kkkkkkkk/c/0123456789abcdef";
  const FakeHistory history({{1, {}, {kMetaA, kBodyA}},
                             {2, {1}, {kMetaA, kBodyA, kMetaB}},
                             {3, {1}, {kMetaA, kBodyA, comment}}});
  TicketLoadInputs inputs;
  inputs.landed_main = oid(1);
  inputs.position = oid(2);
  inputs.forge.status.kind = ForgeStatus::Kind::kRead;
  // The base stays empty because the assembly reads only the version of a change. What differs
  // from the base arrives ready-made in forge_files.
  inputs.forge.changes.push_back({oid(3), {}});
  inputs.forge_files.push_back({{kBodyA, oid(3)}, {comment, oid(3)}});
  // The second file lies in a ticket's directory but is no ticket file, so it must not appear in
  // the result.
  inputs.disk = {{"tickets/kkkkkkkk/body", "/w/tickets/kkkkkkkk/body"},
                 {"tickets/kkkkkkkk/notes.txt", "/w/tickets/kkkkkkkk/notes.txt"}};
  const LoadedTickets loaded = assemble_loaded_tickets(history, std::move(inputs));
  EXPECT_EQ(loaded_sources(loaded), (std::map<std::string, std::string>{
                                        {kBodyA, "disk /w/tickets/kkkkkkkk/body"},
                                        {comment, "stored 3 forge"},
                                        {kMetaA, "stored 2"},
                                        {kMetaB, "stored 2"},
                                    }));
  // The body on disk keeps the version that first recorded its key; the comment's first recorder
  // is the forge's version.
  EXPECT_EQ(loaded.causal_key(kBodyA), (CausalKey{RecordedAt{0, oid(1)}}));
  // Version 3 stands on version 1 and so has rank 1. It can be found as a recorder because the
  // versions of forge changes are among the tips.
  EXPECT_EQ(loaded.causal_key(comment), (CausalKey{RecordedAt{1, oid(3)}}));
  EXPECT_EQ(loaded.causal_key(kMetaB), (CausalKey{RecordedAt{1, oid(2)}}));
  EXPECT_EQ(loaded.landed_main, oid(1));
  EXPECT_EQ(loaded.position, oid(2));
}

// The forge's change is built on the position and is the newer of the two, yet the position's copy
// of A's meta wins: the overlay goes by source and not by age. B is found in the change alone and
// so remains. Landed main is left unset, which the loader has to accept.
TEST(AssembleLoadedTickets, ForgeFilesLieUnderThePositionAndTheDisk) {
  const FakeHistory history({{1, {}, {kMetaA}}, {3, {1}, {kMetaA, kMetaB}}});
  TicketLoadInputs inputs;
  inputs.position = oid(1);
  inputs.forge.changes.push_back({oid(3), {}});
  inputs.forge_files.push_back({{kMetaA, oid(3)}, {kMetaB, oid(3)}});
  const LoadedTickets loaded = assemble_loaded_tickets(history, std::move(inputs));
  EXPECT_EQ(loaded_sources(loaded), (std::map<std::string, std::string>{
                                        {kMetaA, "stored 1"},
                                        {kMetaB, "stored 3 forge"},
                                    }));
}

// With no landed main, position or forge change there are no tips, so files are loaded but no key
// gets a place in the order.
TEST(AssembleLoadedTickets, OnlyTheWorkingTreeWithoutHistory) {
  const FakeHistory history({});
  TicketLoadInputs inputs;
  inputs.disk = {{"tickets/kkkkkkkk/meta", "/w/a"},
                 {"tickets/ops/kkkkkkkk/meta", "/w/b"},
                 {"tickets/llllllll/w/0123456789abcdef", "/w/c"}};
  const LoadedTickets loaded = assemble_loaded_tickets(history, std::move(inputs));
  // Of one key found twice (a half-done move), the later in the walk stays.
  EXPECT_EQ(loaded_sources(loaded), (std::map<std::string, std::string>{
                                        {kMetaA, "disk /w/b"},
                                        {"tickets/llllllll/w/0123456789abcdef", "disk /w/c"},
                                    }));
  // The space comes from the path that won, here the one under ops, although the key does not name
  // a space.
  EXPECT_EQ(loaded.files.at(kMetaA).file.space, TicketSpace::restricted("ops"));
  EXPECT_TRUE(loaded.order.empty());
  EXPECT_TRUE(ticket_exists(loaded, "kkkkkkkk"));
  // Differs from the loaded id in the last letter, so a match on part of the id would fail here.
  EXPECT_FALSE(ticket_exists(loaded, "kkkkkkkl"));
}

// No files are loaded, so the ticket is missing in every row and only the status changes the text.
// A forge that was read and a repository without one give the short message and no caveat, while
// offline and failed reads add their reason to both.
TEST(LoadedTicketNotes, NameWhyTheForgeWasNotRead) {
  LoadedTickets loaded;
  struct Case {
    ForgeStatus status;
    std::string missing;
    std::vector<std::string> caveat;
  };
  const std::vector<Case> cases = {
      {{ForgeStatus::Kind::kNoForge, {}, false, 0}, "no ticket kkkkkkkk at this position", {}},
      {{ForgeStatus::Kind::kRead, {}, false, 0}, "no ticket kkkkkkkk at this position", {}},
      {{ForgeStatus::Kind::kOffline, {}, false, 0},
       "no ticket kkkkkkkk at this position, and the forge was not read (--offline), which a "
       "ticket filed on the web is read from until it lands",
       {"the forge was not read (--offline), so a move of this ticket by a ticket change on it "
        "that has not landed was not checked"}},
      {{ForgeStatus::Kind::kFailed, "io: refused", false, 0},
       "no ticket kkkkkkkk at this position, and the forge could not be read (io: refused), which "
       "a ticket filed on the web is read from until it lands",
       {"the forge could not be read (io: refused), so a move of this ticket by a ticket change "
        "on it that has not landed was not checked"}},
  };
  for (const Case& c : cases) {
    loaded.forge.status = c.status;
    EXPECT_EQ(no_ticket_message(loaded, "kkkkkkkk"), c.missing);
    EXPECT_EQ(forge_move_caveat(loaded.forge), c.caveat);
  }
}

// Covers the status lines, singular and plural wording, and the line on unreadable files, which is
// added whatever the status is.
TEST(LoadedTicketNotes, ReadLocallyNoteByStatusAndUnreadableFiles) {
  struct Case {
    ForgeRead forge;
    std::vector<std::string> unreadable;
    std::optional<std::string> note;
  };
  // Builds a successful read with n changes read and m not read. The age is set to 12 even without
  // the cache, so the row with cached false also shows that the age is then left out.
  const auto read = [](std::uint64_t n, std::uint64_t m, bool cached) {
    ForgeRead forge;
    forge.status = {ForgeStatus::Kind::kRead, {}, cached, 12};
    forge.read_count = n;
    forge.not_read_count = m;
    return forge;
  };
  ForgeRead failed;
  failed.status = {ForgeStatus::Kind::kFailed, "http: 502", false, 0};
  // The first row relies on the default status, kNoForge. The second is a successful read with
  // nothing to tell, which must give no note at all and not an empty text. The row with counts 2
  // and 1 checks that plural and singular are chosen separately for each line.
  const std::vector<Case> cases = {
      {{},
       {},
       "read locally: this repo's default remote is not a forge, so no web ticket write is read"},
      {read(0, 0, false), {}, std::nullopt},
      {read(1, 0, true),
       {},
       "+1 ticket change on the forge, not yet landed, read over this position as the forge stood "
       "12s ago (ADR 0098 §6)"},
      {read(2, 1, false),
       {"tickets/kkkkkkkk/c/0123456789abcdef"},
       "+2 ticket changes on the forge, not yet landed, read over this position (ADR 0098 §6)\n"
       "1 change on the forge that landed main lacks is not read: every forge head reaching it "
       "also reaches a change that is not ticket-only or would change main outside tickets/, "
       "which a land refuses (ADR 0098 §4)\n"
       "1 ticket file from the forge cannot be opened here: `varn pull-grants` in the primary "
       "files the keys a web write sealed it under, and a lane takes those its hold admits from "
       "there"},
      {failed,
       {"a", "b"},
       "read locally: the forge could not be read (http: 502), so its ticket changes that have "
       "not landed are not shown\n"
       "2 ticket files from the forge cannot be opened here: `varn pull-grants` in the primary "
       "files the keys a web write sealed them under, and a lane takes those its hold admits from "
       "there"},
  };
  for (const Case& c : cases) {
    // Made anew for each row, so no unreadable files carry over from the row before.
    LoadedTickets loaded;
    loaded.forge = c.forge;
    loaded.unreadable = c.unreadable;
    EXPECT_EQ(read_locally_note(loaded), c.note);
  }
}

}  // namespace
}  // namespace varn::ticket
