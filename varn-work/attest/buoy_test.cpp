/*
 * Tests buoy resolution, the nearest-landmark search and landmark retirements on small change
 * graphs with really signed attestations. Graph and Signers supply the parents, presence and trust
 * functions, while signed_role and set_of build the attestation map. The table tests state their
 * answers by hand; the random test compares the resolver with plain_resolution and plain_nearest,
 * which use full ancestry walks. Keys are generated afresh on each run, so expected values that
 * depend on key order are sorted at run time.
 */
#include "varn-work/attest/buoy.hpp"

#include <gtest/gtest.h>

#include <random>

#include "varn-codec/keypair.hpp"
#include "varn-codec/reserved_role.hpp"

namespace varn::work {
namespace {

using codec::Oid;
using Kind = BuoyResolution::Kind;
using NKind = NearestLandmark::Kind;

// The high byte comes first, so bytewise order of ids follows the numbers: vid(5) sorts before
// vid(6), and vid(300) starts 0x01, 0x2c. The ascending lists expected in the tables rely on this,
// and it holds up to 65535.
Oid vid(int n) {
  Oid id;
  id[0] = static_cast<std::uint8_t>(n >> 8);
  id[1] = static_cast<std::uint8_t>(n);
  id[31] = 0x5a;
  return id;
}

// A hand-built graph: version n's parents, by number.
struct Graph {
  std::map<Oid, std::vector<Oid>> parents;
  void add(int n, std::vector<int> ps = {}) {
    // Indexing creates the entry even when ps is empty, which is how a root becomes present. The
    // parents themselves are not created by this.
    auto& list = parents[vid(n)];
    for (int p : ps) list.push_back(vid(p));
  }
  // A line of versions from..to, each on the one before (the first on `base`, if any).
  void line(int from, int to, std::optional<int> base) {
    for (int n = from; n <= to; ++n) {
      if (n == from) {
        add(n, base ? std::vector<int>{*base} : std::vector<int>{});
      } else {
        add(n, {n - 1});
      }
    }
  }
  ParentsFn parents_fn() const {
    // The lambda holds a pointer to this graph, so the graph must outlive the returned function.
    return [this](const Oid& id) {
      auto found = parents.find(id);
      return found == parents.end() ? std::vector<Oid>{} : found->second;
    };
  }
  PresentFn present_fn() const {
    return [this](const Oid& id) { return parents.contains(id); };
  }
};

struct Signers {
  codec::IdentityKeypair alice = codec::IdentityKeypair::generate();
  codec::IdentityKeypair bob = codec::IdentityKeypair::generate();
  codec::IdentityKeypair stranger = codec::IdentityKeypair::generate();
  // The stranger's signatures verify, yet this function refuses the key, which lets a test tell
  // lack of trust from a bad signature.
  TrustFn trusted() const {
    return [this](const codec::PublicKey& key) {
      return key == alice.public_key || key == bob.public_key;
    };
  }
};

codec::Attestation signed_role(const codec::IdentityKeypair& who, const Oid& subject,
                               std::string role) {
  codec::Attestation a{std::move(role), subject, who.public_key, {}};
  a.signature = who.sign(codec::attestation_signed_bytes(a.subject, a.signer, a.body));
  return a;
}

codec::AttestationMap set_of(std::vector<codec::Attestation> list) {
  codec::AttestationMap out;
  for (auto& a : list) codec::attestation_map_insert(out, std::move(a));
  return out;
}

TEST(BuoyResolution, Table) {
  Signers s;
  Graph g;
  g.line(1, 5, std::nullopt);  // 1 <- 2 <- 3 <- 4 <- 5
  g.add(6, {3});               // 6 forks from 3
  g.add(7, {5, 6});            // and 7 merges them
  auto forged = signed_role(s.alice, vid(5), "reviewed");
  // Were this forgery on 5 accepted, it would beat the genuine attestation on 2 in the case that
  // holds both, since 2 is an ancestor of 5.
  forged.signature[0] ^= 1;
  struct Case {
    std::string name;
    std::vector<codec::Attestation> held;
    BuoyResolution expected;
  };
  const auto& a = s.alice.public_key;
  const auto& b = s.bob.public_key;
  std::vector<codec::PublicKey> both{std::min(a, b), std::max(a, b)};
  // An empty expected value means kNone with no candidates. In the concurrent case 5 and 6 both
  // descend from 3 and neither reaches the other, so both stay, while 2 is an ancestor of both and
  // drops out. Version 7 has both as parents, so attesting it leaves one candidate.
  const std::vector<Case> cases = {
      {"nothing held", {}, {}},
      {"another role only", {signed_role(s.alice, vid(2), "deploy")}, {}},
      {"child over parent",
       {signed_role(s.alice, vid(2), "reviewed"), signed_role(s.alice, vid(3), "reviewed")},
       {Kind::kResolved, {{vid(3), {a}}}}},
      {"two attesters, in key order",
       {signed_role(s.bob, vid(4), "reviewed"), signed_role(s.alice, vid(4), "reviewed"),
        signed_role(s.alice, vid(1), "reviewed")},
       {Kind::kResolved, {{vid(4), both}}}},
      {"concurrent changes are ambiguous",
       {signed_role(s.alice, vid(5), "reviewed"), signed_role(s.bob, vid(6), "reviewed"),
        signed_role(s.alice, vid(2), "reviewed")},
       {Kind::kAmbiguous, {{vid(5), {a}}, {vid(6), {b}}}}},
      {"attesting the merge resolves them",
       {signed_role(s.alice, vid(5), "reviewed"), signed_role(s.bob, vid(6), "reviewed"),
        signed_role(s.alice, vid(7), "reviewed")},
       {Kind::kResolved, {{vid(7), {a}}}}},
      {"an untrusted signer and a bad signature are ignored",
       {signed_role(s.alice, vid(2), "reviewed"), signed_role(s.stranger, vid(7), "reviewed"),
        forged},
       {Kind::kResolved, {{vid(2), {a}}}}},
      {"a version the graph does not hold is ignored",
       {signed_role(s.alice, vid(2), "reviewed"), signed_role(s.alice, vid(99), "reviewed")},
       {Kind::kResolved, {{vid(2), {a}}}}},
      {"the role is compared exactly",
       {signed_role(s.alice, vid(2), "Reviewed"), signed_role(s.alice, vid(3), "reviewed ")},
       {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        buoy_resolution(g.present_fn(), g.parents_fn(), set_of(c.held), "reviewed", s.trusted()),
        c.expected)
        << c.name;
  }
}

// Distance is the size of the selected version's history minus that of the landmark's, each
// counting the version itself. From 3 the history is {3, 2, 1}; v1 on 2 has {2, 1}, which gives 1.
TEST(NearestLandmark, Table) {
  Signers s;
  Graph g;
  g.line(1, 3, std::nullopt);  // the landmark's line: 1 <- 2 <- 3
  g.line(10, 59, 1);           // fifty unlandmarked changes on 1
  g.add(60, {3, 59});          // the merge
  g.add(70, {});               // an unrelated root
  // Three subjects survive: the note has a reserved role, the stranger is not trusted and 99 is
  // not in the graph. The name v1 stays on both 1 and 2.
  const LandmarkCandidates held = landmark_candidates(
      g.present_fn(),
      set_of({signed_role(s.alice, vid(1), "v1"), signed_role(s.alice, vid(1), "v0"),
              signed_role(s.alice, vid(1), codec::format_note_role(1, "not a landmark")),
              signed_role(s.stranger, vid(3), "untrusted"), signed_role(s.bob, vid(99), "absent"),
              signed_role(s.alice, vid(20), "v2"), signed_role(s.bob, vid(2), "v1")}),
      s.trusted());
  EXPECT_EQ(held,
            (LandmarkCandidates{{vid(1), {"v0", "v1"}}, {vid(2), {"v1"}}, {vid(20), {"v2"}}}));

  struct Case {
    int selected;
    std::optional<std::string> name;
    NearestLandmark expected;
  };
  // Naming v0 for 3 skips the nearer v1 and measures to 1: 3 - 1 = 2. Version 20 is no ancestor of
  // 3, so v2 is not found from there.
  const Case cases[] = {
      {2, std::nullopt, {NKind::kExact, 0, {"v1"}}},
      {3, std::nullopt, {NKind::kAfter, 1, {"v1"}}},
      {1, std::nullopt, {NKind::kTied, 0, {"v0", "v1"}}},
      {1, "v0", {NKind::kExact, 0, {"v0"}}},
      {3, "v0", {NKind::kAfter, 2, {"v0"}}},
      {3, "v2", {}},
      {70, std::nullopt, {}},
      {99, std::nullopt, {}},
      // 60's ancestry: 60, 3, 2, 1 and 10..59; v1 on 2 leaves 60, 3 and the fifty.
      {60, "v1", {NKind::kAfter, 52, {"v1"}}},
      // v2 on 20 leaves 60, 3, 2 and 21..59: 42, nearer than v1.
      {60, std::nullopt, {NKind::kAfter, 42, {"v2"}}},
      {59, std::nullopt, {NKind::kAfter, 39, {"v2"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nearest_landmark(vid(c.selected), g.parents_fn(), held, c.name), c.expected)
        << c.selected << " " << c.name.value_or("-");
  }
  // Two names on two versions at the same distance tie; one name on both merges.
  Graph fork;
  // Distance counts versions, not parent links: 4 is one link from 2, but its history of four
  // minus the two of {2, 1} gives 2, and the same holds for 3.
  fork.add(1);
  fork.add(2, {1});
  fork.add(3, {1});
  fork.add(4, {2, 3});
  const LandmarkCandidates two{{vid(2), {"a"}}, {vid(3), {"b"}}};
  EXPECT_EQ(nearest_landmark(vid(4), fork.parents_fn(), two, std::nullopt),
            (NearestLandmark{NKind::kTied, 2, {"a", "b"}}));
  EXPECT_EQ(nearest_landmark(vid(4), fork.parents_fn(), two, "b"),
            (NearestLandmark{NKind::kAfter, 2, {"b"}}));
  const LandmarkCandidates same{{vid(2), {"a"}}, {vid(3), {"a"}}};
  EXPECT_EQ(nearest_landmark(vid(4), fork.parents_fn(), same, std::nullopt),
            (NearestLandmark{NKind::kAfter, 2, {"a"}}));
}

TEST(LandmarkRetirements, TrustedAndSorted) {
  Signers s;
  // Used to spell by hand a retire record that stops after the name. The test expects it to be
  // left out, while bob's formatted record with an empty reason is kept.
  const std::string S(1, '\x01');
  auto retire = [&](const codec::IdentityKeypair& who, const Oid& on, std::string name,
                    std::string reason) {
    return signed_role(who, on, codec::format_role(codec::LandmarkRecord{name, reason, true}));
  };
  auto forged = retire(s.alice, vid(1), "v1", "forged");
  forged.signature[5] ^= 1;
  // Three records qualify; the others fail on signer, name, version, kind, form or signature. The
  // name v10 shows that a shared prefix is not a match.
  const auto held =
      set_of({retire(s.alice, vid(1), "v1", "superseded"), retire(s.alice, vid(1), "v1", "super"),
              retire(s.bob, vid(1), "v1", ""), retire(s.stranger, vid(1), "v1", "not trusted"),
              retire(s.alice, vid(1), "v10", "another landmark"),
              retire(s.alice, vid(2), "v1", "another version"),
              signed_role(s.alice, vid(1), codec::format_role({"v1", "note", false})),
              signed_role(s.alice, vid(1), S + "landmark" + S + "retire" + S + "v1"), forged});
  std::vector<LandmarkRetirement> expected{
      {s.alice.public_key, "super"}, {s.alice.public_key, "superseded"}, {s.bob.public_key, ""}};
  std::sort(expected.begin(), expected.end(),
            [](const LandmarkRetirement& a, const LandmarkRetirement& b) {
              return a.signer != b.signer ? a.signer < b.signer : a.reason < b.reason;
            });
  EXPECT_EQ(landmark_retirements(held, s.trusted(), "v1", vid(1)), expected);
  EXPECT_TRUE(landmark_retirements(held, s.trusted(), "v2", vid(1)).empty());
}

// The resolver as first stated: every undominated candidate walked in ascending id order, and
// every landmark subject measured with a walk of its own.
BuoyResolution plain_resolution(const std::map<Oid, std::vector<codec::PublicKey>>& candidates,
                                const ParentsFn& parents) {
  BuoyResolution out;
  // Without this return an empty set would reach the size test below and be called ambiguous with
  // no candidates.
  if (candidates.empty()) return out;
  std::set<Oid> dominated;
  for (const auto& [c, attesters] : candidates) {
    // Skipping a dominated candidate loses nothing, because its ancestors were already reached by
    // the walk that marked it.
    if (dominated.contains(c)) continue;
    for (const Oid& member : reachable_set(c, parents)) {
      if (member != c && candidates.contains(member)) dominated.insert(member);
    }
  }
  for (const auto& [c, attesters] : candidates) {
    if (!dominated.contains(c)) out.candidates.push_back({c, attesters});
  }
  out.kind = out.candidates.size() == 1 ? Kind::kResolved : Kind::kAmbiguous;
  return out;
}

NearestLandmark plain_nearest(const Oid& selected, const ParentsFn& parents,
                              const LandmarkCandidates& candidates,
                              const std::optional<std::string>& name) {
  const std::set<Oid> a = reachable_set(selected, parents);
  std::optional<std::pair<std::uint64_t, std::set<std::string>>> best;
  for (const auto& [subject, all_names] : candidates) {
    if (!a.contains(subject)) continue;
    std::set<std::string> names;
    for (const auto& n : all_names) {
      if (!name || n == *name) names.insert(n);
    }
    if (names.empty()) continue;
    // The subject lies in the selected history, so its own history is a subset and the subtraction
    // cannot wrap below zero.
    const std::uint64_t d = a.size() - reachable_set(subject, parents).size();
    // A nearer subject replaces the names gathered so far; an equal one adds to them, and the set
    // merges a name found on both.
    if (!best || d < best->first) {
      best.emplace(d, names);
    } else if (d == best->first) {
      best->second.insert(names.begin(), names.end());
    }
  }
  NearestLandmark out;
  if (!best) return out;
  out.distance = best->first;
  out.names.assign(best->second.begin(), best->second.end());
  // The tie is tested before the distance, so two names on the selected version itself give kTied
  // at distance 0 rather than kExact.
  out.kind = out.names.size() > 1 ? NKind::kTied
             : out.distance == 0  ? NKind::kExact
                                  : NKind::kAfter;
  return out;
}

TEST(BuoyResolution, SameAnswersAsThePlainWalksOnRandomGraphs) {
  const codec::IdentityKeypair signer = codec::IdentityKeypair::generate();
  const TrustFn trusted = [](const codec::PublicKey&) { return true; };
  std::mt19937 random(62);
  const std::vector<std::string> names{"a", "b", "c", "reviewed"};
  for (int round = 0; round < 60; ++round) {
    Graph g;
    const int size = 2 + static_cast<int>(random() % 40);
    for (int n = 0; n < size; ++n) {
      std::vector<int> ps;
      const int wanted = n == 0 ? 0 : static_cast<int>(random() % 3);
      for (int k = 0; k < wanted; ++k) {
        // Parents are drawn from lower numbers, so the graph has no cycle. Version 0 draws none,
        // which also avoids a modulo by zero here.
        const int p = static_cast<int>(random() % n);
        if (std::find(ps.begin(), ps.end(), p) == ps.end()) ps.push_back(p);
      }
      g.add(n, ps);
    }
    // Some versions attested, some roles on versions the graph does not hold.
    std::vector<codec::Attestation> held;
    std::map<Oid, std::vector<codec::PublicKey>> candidates;
    LandmarkCandidates landmarks;
    const int count = static_cast<int>(random() % 8);
    for (int k = 0; k < count; ++k) {
      // The two numbers past the end name versions outside the graph, which go into held but not
      // into the expected maps.
      const int subject = static_cast<int>(random() % (size + 2));
      const std::string& role = names[random() % names.size()];
      held.push_back(signed_role(signer, vid(subject), role));
      if (subject < size) {
        landmarks[vid(subject)].insert(role);
        // Assignment, not appending: a repeated draw of the same role and subject must still count
        // its one signer once.
        if (role == "reviewed") candidates[vid(subject)] = {signer.public_key};
      }
    }
    const codec::AttestationMap set = set_of(held);
    EXPECT_EQ(buoy_resolution(g.present_fn(), g.parents_fn(), set, "reviewed", trusted),
              plain_resolution(candidates, g.parents_fn()))
        << round;
    ASSERT_EQ(landmark_candidates(g.present_fn(), set, trusted), landmarks) << round;
    for (int selected = 0; selected < size; ++selected) {
      for (const std::optional<std::string>& name :
           {std::optional<std::string>{}, std::optional<std::string>{"a"}}) {
        EXPECT_EQ(nearest_landmark(vid(selected), g.parents_fn(), landmarks, name),
                  plain_nearest(vid(selected), g.parents_fn(), landmarks, name))
            << round << " " << selected;
      }
    }
  }
}

}  // namespace
}  // namespace varn::work
