/*
 * Checks ids, ownership, lookup, naming, removal and counting of lanes against real files in a
 * scratch directory. The hash and id tests pass a fixed time and process id, so their expected
 * texts are constant. The rest use LaneStore, which writes registry entries and, separately, lane
 * folders, so that a test can make the two disagree. Most refusals are compared as whole messages,
 * so a change of wording in the code under test must be made here too.
 */
#include "varn-work/lanes/lane_ownership.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "varn-core/store/lanes_registry.hpp"
#include "varn-work/testing/scratch_dir.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {
namespace {

using testing::ScratchDir;

// Gives the bytes 0, 1, 2 and so on, so that a word loaded in the wrong byte order or from the
// wrong offset changes the hash.
codec::Bytes counting_bytes(std::size_t n) {
  codec::Bytes out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(i));
  return out;
}

TEST(SessionHash, MatchesSipHash13UnderZeroKeys) {
  // Known answers from an independent SipHash-1-3 (CPython's string hash with its secret
  // zeroed); the lengths cover a partial word only, whole words, and both.
  struct Case {
    codec::Bytes input;
    std::uint64_t expected;
  };
  // At 8 and 16 bytes the final word carries only the length. The 20-byte case has the size of the
  // time and process id input that session and lane ids are hashed from.
  const Case cases[] = {
      {{'a'}, 4644417185603328019ULL},
      {{'a', 'b', 'c'}, 13851880170939887858ULL},
      {counting_bytes(8), 16921169381604339434ULL},
      {counting_bytes(15), 17514137373579004394ULL},
      {counting_bytes(16), 9904005486622393783ULL},
      {counting_bytes(20), 7178233520606413056ULL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(siphash13_zero_keys(c.input), c.expected) << c.input.size() << " bytes";
  }
}

TEST(SessionId, TheEnvironmentWinsUnlessBlank) {
  const SessionNanos nanos = 1700000000123456789ULL;
  const std::string derived = "session-eed94b";
  // White space goes from both ends, so a value set with a stray newline still names the same
  // session.
  EXPECT_EQ(session_id_for(" agent-7 \n", nanos, 4242), "agent-7");
  EXPECT_EQ(session_id_for("\t ", nanos, 4242), derived);
  EXPECT_EQ(session_id_for(std::nullopt, nanos, 4242), derived);
  // The byte 0xff occurs nowhere in valid UTF-8, so this value counts as absent.
  EXPECT_EQ(session_id_for("\xff", nanos, 4242), derived);
  // Time and process id both reach the hash.
  EXPECT_NE(session_id_for(std::nullopt, nanos + 1, 4242), derived);
  EXPECT_NE(session_id_for(std::nullopt, nanos, 4243), derived);
  // The id is computed once for the process.
  EXPECT_EQ(session_id(), session_id());
}

TEST(LaneIds, AreMintedFromTheSessionHashUnderTheirOwnPrefix) {
  const SessionNanos nanos = 1700000000123456789ULL;
  // The digits equal those of the session id in the test above, since both ids come from one hash
  // of the same inputs and differ only in prefix.
  EXPECT_EQ(lane_id_for(nanos, 4242), "lane-eed94b");
  // Zero-padded to six digits whatever the hash's low bits are.
  const std::regex shape("lane-[0-9a-f]{6}");
  // About one hash in sixteen starts with a zero digit, so 64 process ids are likely to include
  // some that would come out short without padding.
  for (std::uint32_t pid = 0; pid < 64; ++pid) {
    EXPECT_TRUE(std::regex_match(lane_id_for(nanos, pid), shape)) << lane_id_for(nanos, pid);
  }
  EXPECT_TRUE(std::regex_match(mint_lane_id(), shape));
  // The registry has its own rule for lane ids, and a minted one has to satisfy it.
  EXPECT_TRUE(core::is_valid_lane_id(mint_lane_id()));
}

TEST(LanesDir, SitsBesideTheRootUnderItsName) {
  ScratchDir dir;
  dir.mkdir("work/repo");
  EXPECT_EQ(lanes_dir_for_root(dir.path() / "work" / "repo"), dir.path() / "work" / "repo-lanes");
  // A root written with "." and ".." is canonicalized first.
  EXPECT_EQ(lanes_dir_for_root(dir.path() / "work" / "." / "repo" / ".." / "repo"),
            dir.path() / "work" / "repo-lanes");
  struct Case {
    std::filesystem::path root;
    std::string message;
  };
  // "/" resolves but has an empty file name, while the missing directory already fails when it is
  // canonicalized, so the second message carries the system's error text.
  const Case cases[] = {
      {"/", "repo root has no directory name to derive a lanes dir from"},
      {dir.path() / "missing", "resolve repo root: No such file or directory"},
  };
  for (const Case& c : cases) {
    auto placed = lanes_dir_for_root(c.root);
    ASSERT_FALSE(placed) << c.root;
    EXPECT_EQ(placed.error().message, c.message);
  }
}

TEST(LaneOwnership, TextsNameTheOwner) {
  using Kind = LaneOwnership::Kind;
  EXPECT_EQ(ownership_text({Kind::kMine, {}}), "yours");
  EXPECT_EQ(ownership_text({Kind::kForeign, "agent-9"}), "owned by 'agent-9', not this session");
  EXPECT_EQ(ownership_text({}),
            "unowned (spawned before lanes carried an owner, or by a session that recorded none)");
}

// A store in a scratch directory, with its registry under .varn and each lane's folder beside it
// under the lane's id. The workspace is filled in by hand, and its unset lane_id makes it act as
// the primary until a test sets one.
struct LaneStore {
  ScratchDir dir;
  Workspace workspace;
  LaneStore() {
    workspace.root = dir.path();
    workspace.store_dir = dir.path() / ".varn";
    workspace.layout = core::StoreLayout::primary(dir.path() / ".varn");
  }
  // Only registers the lane and makes no folder for it. The owner is written to its file exactly
  // as given, so tests can add a newline or leave it blank.
  void lane(std::string_view id, std::optional<std::string_view> owner = std::nullopt,
            std::optional<std::string> name = std::nullopt) {
    EXPECT_TRUE(core::write_lane_entry(workspace.layout, id, dir.path() / id, name, false, 1));
    if (owner) dir.write(std::filesystem::path(".varn/lanes") / id / "owner", *owner);
  }
  // The lane's directory with its pointers at `store` and a file of work.
  void lane_dir(std::string_view id, const std::filesystem::path& store, std::string_view marker) {
    dir.write(std::filesystem::path(id) / "work.txt", "uncaptured");
    dir.write(std::filesystem::path(id) / "sub" / "deep.txt", "more");
    ASSERT_TRUE(core::write_lane_pointers(dir.path() / id / ".varn", store, marker));
  }
};

TEST(LaneLookup, FirstMatchInIdOrderByIdOrName) {
  LaneStore store;
  // "b-lane" is one lane's name and another lane's id: the first in id order wins.
  store.lane("b-lane");
  // Registered second on purpose: the match must come from id order and not from the order of
  // writing.
  store.lane("a-lane", std::nullopt, "b-lane");
  auto found = find_lane(store.workspace, "b-lane");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "a-lane");
  EXPECT_EQ(find_lane(store.workspace, "a-lane")->id, "a-lane");
  // An entry without `path` is no lane to any lookup.
  store.dir.write(".varn/lanes/ghost/heartbeat", "1");
  for (const std::string_view missing : {"ghost", "nope"}) {
    auto none = find_lane(store.workspace, missing);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message,
              fmt::format("no such lane '{}' (see `varn lane list`)", missing));
  }
}

TEST(LaneNames, AreTakenByAnotherLanesIdOrName) {
  LaneStore store;
  store.lane("lane-000001", std::nullopt, "fix");
  store.lane("lane-000002");
  store.lane_dir("lane-000001", store.workspace.store_dir, "lane-000001");
  store.lane_dir("lane-000002", store.workspace.store_dir, "lane-000002");
  // Spawns stopped before the folder, and before the pointers: registered, never a whole lane.
  store.lane("lane-000003", session_id(), "half");
  store.lane("lane-000004", std::nullopt, "seeded");
  // The folder exists but holds no lane pointers, and no owner is recorded, so here the advice
  // includes the flag.
  store.dir.write("lane-000004/.varn/heads", "");
  const std::string half_made = "whose directory " + store.dir.path().string();
  struct Case {
    std::string_view name;
    std::optional<std::string_view> naming;
    std::string refusal;  // empty: free
  };
  const Case cases[] = {
      {"fix", std::nullopt, "lane name 'fix' is taken (by lane 'lane-000001')"},
      {"lane-000002", std::nullopt, "lane name 'lane-000002' is taken (by lane 'lane-000002')"},
      {"fix", "lane-000002", "lane name 'fix' is taken (by lane 'lane-000001')"},
      // A lane may keep its own name, or take its own id.
      {"fix", "lane-000001", ""},
      {"lane-000001", "lane-000001", ""},
      {"other", std::nullopt, ""},
      {"half", std::nullopt,
       "lane name 'half' is taken by lane 'lane-000003', " + half_made +
           "/lane-000003 is missing or half made — reap it with `varn lane rm lane-000003`, then "
           "run this again"},
      {"seeded", std::nullopt,
       "lane name 'seeded' is taken by lane 'lane-000004', " + half_made +
           "/lane-000004 is missing or half made — reap it with `varn lane rm lane-000004 "
           "--reap-others`, then run this again"},
  };
  for (const Case& c : cases) {
    auto free = check_lane_name_free(store.workspace, c.name, c.naming);
    // An empty text stands for success, so a name wrongly refused and a name wrongly accepted both
    // show up in this one comparison.
    EXPECT_EQ(free ? "" : free.error().message, c.refusal) << c.name;
  }
}

TEST(LaneActionGate, OnlyThisSessionsLaneWithoutReapOthers) {
  LaneStore store;
  // None of these lanes has a folder: the gate decides from the registry and the owner alone and
  // does not look at the directory.
  store.lane("mine", session_id());
  store.lane("theirs", "agent-9");
  store.lane("nobodys");
  struct Case {
    std::string_view lane;
    bool reap_others;
    std::string refusal;
  };
  // The flag opens foreign and unowned lanes alike, but it cannot make an unregistered lane
  // resolve.
  const Case cases[] = {
      {"mine", false, ""},
      {"theirs", true, ""},
      {"nobodys", true, ""},
      {"theirs", false,
       "lane 'theirs' is owned by 'agent-9', not this session — refusing to delete it (its "
       "uncaptured work dies with the directory). Re-run with `--reap-others` if you are sure."},
      {"nobodys", false,
       "lane 'nobodys' is unowned (spawned before lanes carried an owner, or by a session that "
       "recorded none) — refusing to delete it (its uncaptured work dies with the directory). "
       "Re-run with `--reap-others` if you are sure."},
      {"gone", true, "no such lane 'gone' (see `varn lane list`)"},
  };
  for (const Case& c : cases) {
    auto resolved = resolve_lane_for_action(store.workspace, kLaneRmAction, c.lane, c.reap_others);
    EXPECT_EQ(resolved ? "" : resolved.error().message, c.refusal) << c.lane;
    if (resolved) {
      EXPECT_EQ(resolved->id, c.lane);
    }
  }
  // The ownership phrase is the same as for removal; only the closing clause comes from the
  // action.
  auto deregister =
      resolve_lane_for_action(store.workspace, kLaneDeregisterAction, "theirs", false);
  ASSERT_FALSE(deregister);
  EXPECT_EQ(deregister.error().message,
            "lane 'theirs' is owned by 'agent-9', not this session — refusing to drop its registry "
            "entry. Re-run with `--reap-others` if you are sure.");
  // From here the handle is itself a lane. The call is refused though the lane is this session's
  // own and the flag is set, because the position is checked first.
  store.workspace.lane_id = "mine";
  auto gated = resolve_lane_for_action(store.workspace, kLaneDeregisterAction, "mine", true);
  ASSERT_FALSE(gated);
  EXPECT_EQ(gated.error().message,
            "`varn lane rm --deregister` must run from the primary directory — this is lane "
            "'mine', which owns only its own position (ADR 0034)");
}

TEST(LaneReap, DeletesOnlyThisStoresLane) {
  LaneStore store;
  store.dir.mkdir(".varn");
  store.dir.mkdir("other-repo/.varn");
  store.lane("ours", session_id());
  store.lane_dir("ours", store.workspace.store_dir, "ours");
  store.lane("wrong-id", session_id());
  // The folder points at the right store, but its marker names another lane, so the id alone must
  // stop the deletion.
  store.lane_dir("wrong-id", store.workspace.store_dir, "another-id");
  // Another repository's lane of the same id sits where the registry says this one is.
  store.lane("foreign", session_id());
  store.lane_dir("foreign", store.dir.path() / "other-repo" / ".varn", "foreign");
  // The folder has work in it but no .varn, so nothing ties it to the registry entry.
  store.lane("unmarked", session_id());
  store.dir.write("unmarked/work.txt", "uncaptured");
  store.lane("gone", session_id());

  // The lookup is dereferenced unchecked, so the id must already be registered.
  auto record = [&](std::string_view id) { return *find_lane(store.workspace, id); };
  EXPECT_TRUE(dir_is_lane(store.workspace, record("ours")));
  EXPECT_TRUE(reap_lane_dir(store.workspace, record("ours"), "`varn lane rm`"));
  EXPECT_FALSE(std::filesystem::exists(store.dir.path() / "ours"));
  // Nothing there is nothing to delete.
  EXPECT_TRUE(reap_lane_dir(store.workspace, record("gone"), "`varn lane rm`"));

  // The reason says which it is: a marker naming this id is another store's lane, not a lost one.
  const std::pair<std::string_view, std::string_view> refusals[] = {
      {"wrong-id", "no matching lane-id"},
      {"foreign",
       "its .varn/store names another repository's store, or it is not a real directory"},
      {"unmarked", "no matching lane-id"}};
  // For each folder dir_is_lane and reap_lane_dir must agree, and the work file must still be
  // there after the refusal.
  for (const auto& [id, reason] : refusals) {
    EXPECT_FALSE(dir_is_lane(store.workspace, record(id))) << id;
    auto refused = reap_lane_dir(store.workspace, record(id), "`varn lane gc`");
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().message,
              fmt::format("{0} does not look like lane '{1}' ({2}) — refusing to "
                          "delete it. If that directory is the lane and only its .varn/lane-id "
                          "is gone, `varn lane rm {1} --deregister` drops the registry entry and "
                          "leaves the directory as it is",
                          (store.dir.path() / id).string(), id, reason));
    EXPECT_TRUE(std::filesystem::exists(store.dir.path() / id / "work.txt")) << id;
  }
}

TEST(LaneReap, ALinkedLaneDirectoryIsNotFollowed) {
  LaneStore store;
  store.dir.mkdir(".varn");
  store.lane("real", session_id());
  store.lane_dir("real", store.workspace.store_dir, "real");
  // The registry names a link to the real lane: deleting through it would reach the target.
  std::filesystem::create_directory_symlink(store.dir.path() / "real", store.dir.path() / "link");
  store.lane("link", session_id());
  // The marker is rewritten to the linked lane's id and the store pointer is already right, so
  // read through the link the contents match. Only the link itself is left as a reason to refuse.
  store.dir.write("real/.varn/lane-id", "link");
  auto refused =
      reap_lane_dir(store.workspace, *find_lane(store.workspace, "link"), "`varn lane rm`");
  ASSERT_FALSE(refused);
  // The target's work must survive, not just the link.
  EXPECT_TRUE(std::filesystem::exists(store.dir.path() / "real" / "work.txt"));
}

TEST(LaneOwnership, ComparesTheRecordedOwnerWithThisSession) {
  LaneStore store;
  // The newline shows that the stored owner is trimmed before it is compared with the session id.
  store.lane("mine", session_id() + "\n");
  store.lane("theirs", "agent-9");
  store.lane("blank", "  ");
  store.lane("unowned");
  using Kind = LaneOwnership::Kind;
  EXPECT_EQ(lane_owned_by_session(store.workspace, "mine"), (LaneOwnership{Kind::kMine, {}}));
  EXPECT_EQ(lane_owned_by_session(store.workspace, "theirs"),
            (LaneOwnership{Kind::kForeign, "agent-9"}));
  // A blank owner file reads as no owner, not as a foreign owner with an empty name.
  EXPECT_EQ(lane_owned_by_session(store.workspace, "blank"), LaneOwnership{});
  EXPECT_EQ(lane_owned_by_session(store.workspace, "unowned"), LaneOwnership{});
  // An unknown lane gives kUnowned and no error, so this call alone does not tell a caller whether
  // the lane exists.
  EXPECT_EQ(lane_owned_by_session(store.workspace, "no-such-lane"), LaneOwnership{});
}

TEST(LaneOwnership, LanesAreCountedOnlyFromThePrimary) {
  LaneStore store;
  // On the primary an empty registry gives zero, which differs from the absent value expected
  // inside a lane below.
  EXPECT_EQ(primary_lane_count(store.workspace), 0u);
  // Neither lane has a folder, yet both are counted: lane_never_made also asks for a spawn that
  // has ended.
  store.lane("lane-000001");
  store.lane("lane-000002");
  // An entry without a `path` file is no lane.
  store.dir.write(".varn/lanes/broken/heartbeat", "1");
  EXPECT_EQ(primary_lane_count(store.workspace), 2u);
  EXPECT_EQ(lane_count(store.workspace), 2u);
  store.workspace.lane_id = "lane-000001";
  EXPECT_EQ(primary_lane_count(store.workspace), std::nullopt);
  // lane_count does not depend on the position, so it still sees both lanes from inside one of
  // them.
  EXPECT_EQ(lane_count(store.workspace), 2u);
}

}  // namespace
}  // namespace varn::work
