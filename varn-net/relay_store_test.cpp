/*
 * Runs the relay's store against real directories under a temporary path and checks its answers,
 * its refusals and the files it leaves. Signed changes are built in memory, encoded as sync
 * bundles and pushed through relay_stow; what comes back from the heads, the readers' answers or
 * with_engine is then compared with the ids and addresses of those same changes. An open store
 * holds its directory's serve lock, so a test must destroy or replace it before opening the
 * directory again, while load_relay_store can look at the directory beside it. Failed saves are
 * provoked by a switch that is set before one push and must be cleared after it.
 */
#include "varn-net/relay_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "varn-codec/bundle.hpp"
#include "varn-codec/ids.hpp"
#include "varn-core/clock.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/testing/temp_dir.hpp"
#include "varn-net/relay_dir_lock.hpp"
#include "varn-net/relay_store_testing.hpp"

namespace varn::net {
namespace {

namespace fs = std::filesystem;
using core::testing::entry_names;
using core::testing::read_bytes;
using core::testing::TempDir;
using core::testing::write_bytes;
using testing::signed_change;
using testing::SignedChange;
using testing::sync_bundle_bytes;

// The store handed back holds the directory's serve lock for as long as it lives, so the caller's
// scope decides when the same directory can be opened again.
RelayStore opened(const fs::path& dir) {
  auto store = open_relay_store(dir);
  if (!store) ADD_FAILURE() << net_error_display(store.error());
  return std::move(*store);
}

// A refused head list is recorded as a test failure and read as an empty list, so a test that
// expects no heads cannot pass on an error.
std::vector<codec::Oid> heads_of(const RelayStore& store) {
  auto heads = store.relay_heads();
  EXPECT_TRUE(heads.has_value());
  return heads.value_or(std::vector<codec::Oid>{});
}

// Gives a fixed word for a store that did open, so a comparison with a refusal's text fails
// readably instead of asking a success for its error.
std::string failure_of(const NetResult<RelayStore>& store) {
  return store ? std::string("(opened)") : net_error_display(store.error());
}

// Three changes on one line by one author.
struct Line {
  // The key pair is new for each Line, so expected ids and addresses have to be taken from
  // `changes`; none can be written down in a test.
  codec::IdentityKeypair author = codec::IdentityKeypair::generate();
  std::vector<SignedChange> changes;
  Line() {
    changes.push_back(signed_change(author, "first", {}));
    // Each change names the id of the one before as its only parent, so they must be made in this
    // order. Pushed whole, the line has one head, changes[2], and any prefix of it is a history
    // complete in itself.
    changes.push_back(signed_change(author, "second", {changes[0].id()}));
    changes.push_back(signed_change(author, "third", {changes[1].id()}));
  }
};

// Opening is judged by what the directory already holds: nothing, or a creation cut short under
// the relay's marker, is completed, while an identity without that exact marker is refused as a
// working repository.
TEST(RelayStoreOpen, CreatesInitialisesInPlaceOrRefuses) {
  struct Case {
    std::string what;
    // Prepares the directory under the temporary one; answers the path to open.
    fs::path (*prepare)(const fs::path& base);
    // False stands for one refusal in particular, the working repository's text of kind Io; other
    // ways of failing have tests of their own.
    bool opens;
  };
  const std::vector<Case> cases = {
      {"a path that does not exist, parents included",
       [](const fs::path& base) { return base / "a/b/relay"; }, true},
      {"an empty directory",
       [](const fs::path& base) {
         fs::create_directories(base / "relay");
         return base / "relay";
       },
       true},
      // Creation stopped after the marker: the next open finishes it.
      {"a directory with the marker and no identity",
       [](const fs::path& base) {
         write_bytes(base / "relay/role", "relay");
         return base / "relay";
       },
       true},
      // Creation stopped inside its first save, after the identity and before the graph.
      {"a directory with the marker and the identity but no graph, head list or object",
       [](const fs::path& base) {
         write_bytes(base / "relay/role", "relay");
         write_bytes(base / "relay/identity", "@relay");
         fs::create_directories(base / "relay/objects");
         return base / "relay";
       },
       true},
      {"a repository's store",
       [](const fs::path& base) {
         write_bytes(base / ".varn/identity", "me");
         write_bytes(base / ".varn/heads", "");
         return base / ".varn";
       },
       false},
      {"an identity beside a marker that is not the relay's",
       [](const fs::path& base) {
         write_bytes(base / "store/identity", "me");
         write_bytes(base / "store/role", "Relay");
         return base / "store";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path dir = c.prepare(tmp.path());
    // A directory that does not exist counts as having no entries. The names are taken before the
    // open so that a refusal can be shown to have added or removed none.
    const std::set<std::string> before =
        fs::exists(dir) ? entry_names(dir) : std::set<std::string>{};
    auto store = open_relay_store(dir);
    if (!c.opens) {
      ASSERT_FALSE(store.has_value());
      EXPECT_EQ(store.error().kind, NetError::Kind::kIo);
      EXPECT_EQ(net_error_display(store.error()),
                "io: " + dir.string() + " is a working repo, not a relay; refusing to serve it");
      EXPECT_EQ(entry_names(dir), before);
      continue;
    }
    ASSERT_TRUE(store.has_value()) << net_error_display(store.error());
    EXPECT_EQ(read_bytes(dir / "role"), "relay");
    EXPECT_EQ(read_bytes(dir / "identity"), "@relay");
    EXPECT_TRUE(heads_of(*store).empty());
    // Putting an error in place of the value destroys the store and with it the serve lock.
    // Without this the open that follows would be refused, because the directory would still be
    // served by this very process.
    store = std::unexpected(NetError::io("closed"));
    // Opened again, it loads what the first open wrote.
    RelayStore again = opened(dir);
    EXPECT_TRUE(heads_of(again).empty());
    EXPECT_EQ(read_bytes(dir / "role"), "relay");
  }
}

// The marker without an identity is also what an interrupted creation leaves, but here a graph and
// a head list stand beside it. Treating the two alike would write an empty engine over a real
// history, so this open must fail with an Engine error that names the identity file.
TEST(RelayStoreOpen, AStoreThatLostItsIdentityIsRefusedNotCreatedOver) {
  TempDir tmp;
  const fs::path dir = tmp / "relay";
  const Line line;
  {
    RelayStore store = opened(dir);
    ASSERT_TRUE(store.relay_stow(sync_bundle_bytes(line.changes), line.author.public_key));
  }
  fs::remove(dir / "identity");
  // Read after the store is gone and before the refused open, so the comparison below covers just
  // what that open did.
  const std::string heads = read_bytes(dir / "heads");
  auto store = open_relay_store(dir);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().kind, NetError::Kind::kEngine);
  EXPECT_NE(failure_of(store).find((dir / "identity").string()), std::string::npos)
      << failure_of(store);
  EXPECT_EQ(read_bytes(dir / "heads"), heads);
  EXPECT_FALSE(fs::exists(dir / "identity"));
}

TEST(RelayStoreOpen, ADirectoryThatCannotBeMadeIsAnIoFailure) {
  TempDir tmp;
  // A regular file stands where a parent directory would have to be, so creating the path fails
  // whatever user runs the test.
  write_bytes(tmp / "file", "x");
  auto store = open_relay_store(tmp / "file/relay");
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().kind, NetError::Kind::kIo);
}

TEST(RelayStoreRole, TheMarkerReadsTrimmedAndExact) {
  struct Case {
    std::string bytes;
    bool relay;
  };
  // White space goes from both ends only, and a Unicode space (U+2003) counts as well as tab,
  // carriage return and newline. What is left must match byte for byte: another case, a second
  // word or a stray byte in front makes it no relay.
  const std::vector<Case> cases = {
      {"relay", true},
      {"relay\n", true},
      {"  relay \r\n", true},
      {"\trelay\u2003", true},
      {"Relay", false},
      {"relay relay", false},
      {"", false},
      {"\xffrelay", false},
      {"rel\0ay", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    TempDir tmp;
    write_bytes(tmp / "role", c.bytes);
    EXPECT_EQ(is_relay_dir(tmp.path()), c.relay);
  }
  TempDir none;
  // With no `role` file at all the answer is a plain false, so a caller may ask about a directory
  // that holds nothing.
  EXPECT_FALSE(is_relay_dir(none.path()));
}

TEST(RelayStoreLock, OneRelayPerDirectory) {
  TempDir tmp;
  const fs::path dir = tmp / "relay";
  {
    RelayStore first = opened(dir);
    auto second = open_relay_store(dir);
    EXPECT_EQ(failure_of(second), "io: " + dir.string() +
                                      " is already served by another running relay — one relay "
                                      "per directory; stop that one first");
    // A collection's lock is refused beside it; a read-only load is not.
    auto lock = RelayDirLock::try_take(dir);
    // The result has two layers: the outer one says the attempt itself worked, the inner one is
    // empty when somebody else has the lock. A held lock is therefore an ordinary answer and not
    // an error.
    ASSERT_TRUE(lock.has_value());
    EXPECT_FALSE(lock->has_value());
    auto loaded = load_relay_store(dir);
    EXPECT_TRUE(loaded.has_value());
  }
  // The lock goes with the store.
  RelayStore after = opened(dir);
  // Refused again, which shows that the second store really took the lock and did not just find it
  // free.
  auto lock = RelayDirLock::try_take(dir);
  ASSERT_TRUE(lock.has_value());
  EXPECT_FALSE(lock->has_value());
}

TEST(RelayStoreStow, TakesSignedChangesInAndKeepsThemAcrossARestart) {
  TempDir tmp;
  const fs::path dir = tmp / "relay";
  const Line line;
  {
    RelayStore store = opened(dir);
    // Only the first two changes are pushed, so the expected head is changes[1] and two objects
    // are expected on disk.
    ASSERT_TRUE(store.relay_stow(sync_bundle_bytes(std::span(line.changes).first(2)),
                                 line.author.public_key));
    EXPECT_EQ(heads_of(store), std::vector<codec::Oid>{line.changes[1].id()});
  }
  RelayStore store = opened(dir);
  EXPECT_EQ(heads_of(store), std::vector<codec::Oid>{line.changes[1].id()});
  // Objects are filed under their full address: 64 lower-case hex digits, nothing else.
  const std::regex address("[0-9a-f]{64}");
  // The walk is recursive and skips directories, so the count holds however the object files are
  // spread over subdirectories.
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "objects")) {
    if (!entry.is_regular_file()) continue;
    ++files;
    EXPECT_TRUE(std::regex_match(entry.path().filename().string(), address)) << entry.path();
  }
  // Each of the two pushed changes brings one object of its own, which makes two files; a leftover
  // temporary file would fail the name check or this count.
  EXPECT_EQ(files, 2u);
}

TEST(RelayStoreStow, RefusedBundlesStoreNothing) {
  const Line line;
  std::vector<SignedChange> spoiled = line.changes;
  // The message is altered after signing, so the signature no longer covers what the node says.
  // The two changes ahead of it stay good, which makes this the case where a push must be refused
  // as a whole and not up to the first bad change.
  spoiled[2].node.message += "!";
  codec::Bundle grant = testing::sync_bundle(line.changes);
  // The changes and objects stay those of a valid sync bundle and only the kind differs, so the
  // refusal can come from nothing but the kind.
  grant.fields = codec::TargetedGrant{"bob"};
  struct Case {
    std::string what;
    codec::Bytes bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a badly signed third change", sync_bundle_bytes(spoiled),
       "engine: change " + codec::hex_encode(spoiled[2].id()).substr(0, 16) +
           " has a missing or invalid author signature"},
      {"a grant bundle", testing::encoded(grant),
       "engine: a relay can only stow sync bundles (tag 0), not grant bundles"},
      {"a cut bundle", codec::Bytes{14, 0, 0, 1}, "engine: backend error: bundle truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path dir = tmp / "relay";
    RelayStore store = opened(dir);
    const std::set<std::string> objects_before = entry_names(dir / "objects");
    auto stowed = store.relay_stow(c.bytes, line.author.public_key);
    ASSERT_FALSE(stowed.has_value());
    EXPECT_EQ(stowed.error().kind, NetError::Kind::kEngine);
    EXPECT_EQ(net_error_display(stowed.error()), c.text);
    EXPECT_TRUE(heads_of(store).empty());
    EXPECT_EQ(entry_names(dir / "objects"), objects_before);
    // Looks into the engine in memory as well: a change or object taken in before the refusal
    // could be missing from both the head list and the disk and still be given to a later reader.
    // The callback returns nothing, so the finding leaves through the captured flag.
    bool any = false;
    EXPECT_TRUE(store.with_engine([&](const core::Engine& engine) {
      any = !engine.change_graph().nodes.empty() || engine.object_known(line.changes[0].address);
    }));
    EXPECT_FALSE(any);
  }
}

TEST(RelayStoreStow, TheHeadSetFollowsWhatIsInserted) {
  TempDir tmp;
  RelayStore store = opened(tmp / "relay");
  const Line line;
  ASSERT_TRUE(store.relay_stow(sync_bundle_bytes(line.changes), line.author.public_key));
  const std::vector<codec::Oid> tip = {line.changes[2].id()};
  // Versions all known already change nothing.
  ASSERT_TRUE(store.relay_stow(sync_bundle_bytes(std::span(line.changes).first(2)),
                               line.author.public_key));
  // The repeated push ends at changes[1], which is already an ancestor of the head. It must
  // neither become a second head nor take the place of changes[2].
  EXPECT_EQ(heads_of(store), tip);
  // A version unrelated to every head is a second head.
  const auto other = codec::IdentityKeypair::generate();
  const std::vector<SignedChange> unrelated = {signed_change(other, "elsewhere", {})};
  ASSERT_TRUE(store.relay_stow(sync_bundle_bytes(unrelated), other.public_key));
  // The comparison includes the order: the head that was there first comes first, and the newly
  // pushed one follows.
  EXPECT_EQ(heads_of(store), (std::vector<codec::Oid>{line.changes[2].id(), unrelated[0].id()}));
}

// What readers are answered: the relay's versions beyond their have ids with the objects asked
// for, and the addresses held or lacked.
TEST(RelayStoreReaders, AnswerFromTheVersionsBeyondTheHaveIds) {
  TempDir tmp;
  RelayStore store = opened(tmp / "relay");
  const Line line;
  // A relay with no versions still answers with a complete bundle that decodes to no changes, so a
  // reader needs no special case for a fresh relay.
  auto empty = store.relay_negotiate({});
  ASSERT_TRUE(empty.has_value());
  auto decoded_empty = codec::decode_bundle(*empty);
  ASSERT_TRUE(decoded_empty.has_value());
  EXPECT_TRUE(decoded_empty->body.changes.empty());
  EXPECT_EQ(empty->size(), 23u);

  ASSERT_TRUE(store.relay_stow(sync_bundle_bytes(line.changes), line.author.public_key));
  const std::vector<codec::Oid> have = {line.changes[0].id()};
  auto beyond = store.relay_negotiate(have);
  ASSERT_TRUE(beyond.has_value());
  auto decoded = codec::decode_bundle(*beyond);
  ASSERT_TRUE(decoded.has_value());
  // The reader has changes[0], which leaves changes[1] and changes[2]. They come ancestors first,
  // so changes[1] must be at the front, and each brings its object.
  ASSERT_EQ(decoded->body.changes.size(), 2u);
  EXPECT_EQ(decoded->body.changes[0].version_id, line.changes[1].id());
  EXPECT_EQ(decoded->body.objects.size(), 2u);

  const std::vector<codec::Oid> wanted = {line.changes[2].address};
  // The wanted list narrows the objects and not the versions: both changes beyond the have id
  // still travel, but only the object of changes[2] goes with them. A depth of 0 means that the
  // history is not cut.
  auto fetched = store.relay_fetch(have, wanted, 0);
  ASSERT_TRUE(fetched.has_value());
  auto fetched_bundle = codec::decode_bundle(*fetched);
  ASSERT_TRUE(fetched_bundle.has_value());
  EXPECT_EQ(fetched_bundle->body.changes.size(), 2u);
  ASSERT_EQ(fetched_bundle->body.objects.size(), 1u);
  EXPECT_TRUE(fetched_bundle->body.objects.contains(line.changes[2].address));

  auto offered = store.relay_offer(have);
  ASSERT_TRUE(offered.has_value());
  std::vector<codec::Oid> expected = {line.changes[1].address, line.changes[2].address};
  // Offers are ordered by address and not by history, and the order of two addresses changes from
  // run to run with the generated keys or contents, so the expectation is sorted too.
  std::ranges::sort(expected);
  EXPECT_EQ(*offered, expected);

  const codec::Oid unknown = codec::Oid{};
  // One address the store holds and one it does not: the held one must drop out and the other must
  // be asked for.
  const std::vector<codec::Oid> offer = {line.changes[0].address, unknown};
  auto wants = store.relay_wants(offer);
  ASSERT_TRUE(wants.has_value());
  EXPECT_EQ(*wants, std::vector<codec::Oid>{unknown});
}

// A reader's list may repeat ids, come in any order and name ids this relay never saw (the have
// list of a longer history, the offer of a whole tree): none of that changes an answer, and an
// offer's unknown addresses are asked for once each, ascending.
TEST(RelayStoreReaders, RepeatedUnorderedAndUnknownIdsChangeNoAnswer) {
  TempDir tmp;
  const Line line;
  {
    RelayStore first = opened(tmp / "relay");
    ASSERT_TRUE(first.relay_stow(sync_bundle_bytes(line.changes), line.author.public_key));
  }
  // Loaded again, the store finds its loose objects by name, until an offer long enough to list
  // them comes.
  const RelayStore store = opened(tmp / "relay");
  std::vector<codec::Oid> unknown;
  for (int i = 0; i < 40; ++i) {
    codec::Oid id{};
    // The first byte runs down from 0xff to 0xd8 over the 40 ids, so they all differ and stand in
    // descending order, the reverse of what the store's sorted matching needs.
    id[0] = static_cast<std::uint8_t>(0xff - i);
    unknown.push_back(id);
  }
  const auto noisy = [&](std::vector<codec::Oid> ids) {
    ids.insert(ids.end(), unknown.begin(), unknown.end());
    // The copy is needed because a vector may not be given a range of itself to insert. With one
    // real id the list grows to 41 and then, with the reversed copy behind it, to 82, each id
    // being there twice and out of order.
    const std::vector<codec::Oid> once = ids;
    ids.insert(ids.end(), once.rbegin(), once.rend());
    return ids;
  };
  // Joins the ids into one run of bytes, so that address lists fit the same table as bundles. A
  // failed request gives no bytes, which the check for an empty plain answer catches.
  const auto flat = [](const NetResult<std::vector<codec::Oid>>& ids) {
    codec::Bytes out;
    for (const codec::Oid& id : ids.value_or(std::vector<codec::Oid>{})) {
      out.insert(out.end(), id.begin(), id.end());
    }
    return out;
  };
  const std::vector<codec::Oid> have = {line.changes[0].id()};
  const std::vector<codec::Oid> wanted = {line.changes[2].address};
  std::vector<codec::Oid> held;
  for (const SignedChange& change : line.changes) held.push_back(change.address);
  std::vector<codec::Oid> unknown_ascending = unknown;
  std::ranges::sort(unknown_ascending);

  struct Case {
    std::string reader;
    codec::Bytes plain;
    codec::Bytes noisy;
  };
  // The two bundle columns fall back to different values, nothing and a single byte, so two failed
  // requests can never pass as equal answers. For the wants, 3 held and 40 unknown addresses go in
  // twice each, 86 in all, and exactly the 40 unknown ones must come back, ascending.
  const std::vector<Case> cases = {
      {"negotiate", store.relay_negotiate(have).value_or(codec::Bytes{}),
       store.relay_negotiate(noisy(have)).value_or(codec::Bytes{1})},
      {"negotiate, nothing known", store.relay_negotiate({}).value_or(codec::Bytes{}),
       store.relay_negotiate(noisy({})).value_or(codec::Bytes{1})},
      {"fetch", store.relay_fetch(have, wanted, 0).value_or(codec::Bytes{}),
       store.relay_fetch(noisy(have), wanted, 0).value_or(codec::Bytes{1})},
      {"fetch with a depth", store.relay_fetch(have, wanted, 1).value_or(codec::Bytes{}),
       store.relay_fetch(noisy(have), wanted, 1).value_or(codec::Bytes{1})},
      {"offer", flat(store.relay_offer(have)), flat(store.relay_offer(noisy(have)))},
      {"wants", flat(unknown_ascending), flat(store.relay_wants(noisy(held)))},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.plain.empty()) << c.reader;
    EXPECT_EQ(c.plain, c.noisy) << c.reader;
  }
}

// A stow grows the graph file in place: a relay's history is never rewritten to take a push.
TEST(RelayStoreStow, AStowAppendsToTheGraphFile) {
  TempDir tmp;
  const fs::path dir = tmp / "relay";
  const Line line;
  RelayStore store = opened(dir);
  ASSERT_TRUE(store.relay_stow(sync_bundle_bytes(std::span(line.changes).first(1)),
                               line.author.public_key));
  struct stat before {};
  ASSERT_EQ(::stat((dir / "graph").c_str(), &before), 0);
  ASSERT_TRUE(store.relay_stow(sync_bundle_bytes(std::span(line.changes).subspan(1)),
                               line.author.public_key));
  struct stat after {};
  ASSERT_EQ(::stat((dir / "graph").c_str(), &after), 0);
  // Replacing the file through a temporary one and a rename would give it another inode. The same
  // inode with a larger size shows that the second push was written onto the end of the existing
  // file.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_GT(after.st_size, before.st_size);
}

// A relay that stays open saves each push by appending to what it wrote before (the graph file,
// the key file) and reads the versions back from the graph file from time to time. Whatever the
// running relay answers, a relay opened afresh on the same directory answers alike: heads, the
// offer, fetch and negotiation answers byte for byte, keys included.
TEST(RelayStoreStow, ARelayOpenedAfreshAnswersAsTheOneThatTookEveryPush) {
  TempDir tmp;
  const fs::path dir = tmp / "relay";
  const codec::IdentityKeypair author = codec::IdentityKeypair::generate();
  std::vector<SignedChange> left;
  std::vector<SignedChange> right;
  RelayStore running = opened(dir);
  // An ASSERT inside the lambda leaves only the lambda, so after a failed push the test goes on
  // and the later comparisons may fail as well.
  const auto stow_ok = [&](std::span<const SignedChange> changes) {
    auto stowed = running.relay_stow(sync_bundle_bytes(changes), author.public_key);
    ASSERT_TRUE(stowed) << net_error_display(stowed.error());
  };
  // Two lines, one change per push, past the count of versions the engine holds decoded; a push
  // of several changes at once; a push sent twice.
  for (int n = 0; n < 90; ++n) {
    // Every third change goes to the right line, which gives 30 on the right and 60 on the left.
    // The pushes alternate between two heads, so successive versions in the graph file are often
    // not parent and child.
    std::vector<SignedChange>& line = n % 3 == 0 ? right : left;
    std::vector<codec::Oid> parents;
    if (!line.empty()) parents.push_back(line.back().id());
    line.push_back(signed_change(author, "change " + std::to_string(n), std::move(parents),
                                 n % 3 == 0 ? "r.txt" : "l.txt"));
    // Only the newest change is sent; its parent is already on the relay from an earlier push.
    stow_ok(std::span(line).last(1));
  }
  std::vector<SignedChange> batch;
  for (int n = 0; n < 3; ++n) {
    // The batch starts on the tip of the left line and then builds on itself, so once it is pushed
    // its last change replaces that tip as a head.
    batch.push_back(signed_change(author, "batch " + std::to_string(n),
                                  {n == 0 ? left.back().id() : batch.back().id()}, "l.txt"));
  }
  stow_ok(batch);
  stow_ok(std::span(left).subspan(10, 4));

  std::vector<codec::Oid> every_object;
  std::vector<codec::Oid> some_haves;
  for (const auto* line : {&left, &right, &batch}) {
    for (std::size_t i = 0; i < line->size(); ++i) {
      every_object.push_back((*line)[i].address);
      // Every other change of each line, old ones included, so the have list is full of gaps and
      // names versions that are ancestors of one another.
      if (i % 2 == 0) some_haves.push_back((*line)[i].id());
    }
  }
  // Loaded rather than opened, because the running store still holds the serve lock and an open
  // would be refused.
  auto fresh = load_relay_store(dir);
  ASSERT_TRUE(fresh) << net_error_display(fresh.error());
  const std::vector<codec::Oid> no_haves;
  // Since the batch was pushed this is an ancestor of a head and no longer a head itself.
  const std::vector<codec::Oid> one_head{left.back().id()};
  EXPECT_EQ(heads_of(*fresh), heads_of(running));
  EXPECT_EQ(heads_of(running), (std::vector<codec::Oid>{right.back().id(), batch.back().id()}));
  // Both answer, and alike.
  const auto same = [](const auto& a, const auto& b) {
    // Both must hold an answer before they are compared, so two refusals do not count as alike.
    return a.has_value() && b.has_value() && *a == *b;
  };
  const std::vector<const std::vector<codec::Oid>*> have_lists{&no_haves, &some_haves, &one_head};
  for (const std::vector<codec::Oid>* haves : have_lists) {
    EXPECT_TRUE(same(fresh->relay_offer(*haves), running.relay_offer(*haves)));
    EXPECT_TRUE(same(fresh->relay_fetch(*haves, every_object, 0),
                     running.relay_fetch(*haves, every_object, 0)));
    EXPECT_TRUE(same(fresh->relay_fetch(*haves, every_object, 2),
                     running.relay_fetch(*haves, every_object, 2)));
    EXPECT_TRUE(same(fresh->relay_negotiate(*haves), running.relay_negotiate(*haves)));
  }
  EXPECT_TRUE(same(fresh->relay_wants(every_object), running.relay_wants(every_object)));
  const auto everything = fresh->relay_fetch({}, every_object, 0);
  ASSERT_TRUE(everything);
  auto decoded = codec::decode_bundle(*everything);
  ASSERT_TRUE(decoded);
  // 60 left, 30 right and 3 in the batch make 93 versions; the four sent a second time add
  // nothing.
  EXPECT_EQ(decoded->body.changes.size(), left.size() + right.size() + batch.size());
  EXPECT_EQ(decoded->body.objects.size(), every_object.size());
  // Each object travels with one key, so a key lost in appending to the key file would show here
  // even if both stores had lost it.
  EXPECT_EQ(decoded->body.keys.size(), every_object.size());
}

// The graph is read through a mapping: a file cut short in place while the relay serves is
// noticed before the mapping is read past its end. What is left does not read, so every request
// is refused naming the file, and the relay serves again once the file is whole.
TEST(RelayStoreReaders, AGraphFileCutShortWhileServingIsRefusedNotReadPastItsEnd) {
  struct Case {
    std::string name;
    std::size_t kept;  // bytes; SIZE_MAX keeps half
  };
  const std::vector<Case> cases = {
      {"cut to half", SIZE_MAX},
      {"cut to one byte", 1},
      {"emptied", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path dir = tmp / "relay";
    const Line line;
    {
      RelayStore first = opened(dir);
      ASSERT_TRUE(first.relay_stow(sync_bundle_bytes(line.changes), line.author.public_key));
    }
    RelayStore store = opened(dir);
    // Answers once while the file is whole, so the refusals below can be put down to the cut.
    ASSERT_TRUE(store.relay_offer({}).has_value());
    const std::string whole = read_bytes(dir / "graph");
    const std::size_t kept = c.kept == SIZE_MAX ? whole.size() / 2 : c.kept;
    // Cuts the same file in place. Writing a shorter file and renaming it over the old one would
    // leave the mapped one intact and would not exercise this case.
    ASSERT_EQ(::truncate((dir / "graph").c_str(), static_cast<off_t>(kept)), 0);

    // Asked twice because the refusal has to last: the first request finds the cut, and the second
    // must not go on with whatever the first one left behind.
    for (int request = 0; request < 2; ++request) {
      auto offered = store.relay_offer({});
      ASSERT_FALSE(offered.has_value());
      EXPECT_EQ(offered.error().kind, NetError::Kind::kIo);
      EXPECT_TRUE(offered.error().message.starts_with(
          (dir / "graph").string() + " was cut short while the relay served it (" +
          std::to_string(kept) + " of " + std::to_string(whole.size()) +
          " bytes) and no longer reads: "))
          << offered.error().message;
      EXPECT_TRUE(
          offered.error().message.ends_with("; put the whole file back or restart the relay"));
      EXPECT_FALSE(store.relay_heads().has_value());
    }

    // Adds exactly the bytes that were cut off, which makes the file what it was. The stream is a
    // temporary, so it is flushed and closed at the end of this statement, before the next request
    // looks at the file.
    std::ofstream(dir / "graph", std::ios::binary | std::ios::app)
        .write(whole.data() + kept, static_cast<std::streamsize>(whole.size() - kept));
    // The store was not opened again: it has to find by itself that the file reads once more.
    EXPECT_EQ(heads_of(store), std::vector<codec::Oid>{line.changes[2].id()});
    auto offered = store.relay_offer({});
    ASSERT_TRUE(offered.has_value());
    EXPECT_EQ(offered->size(), line.changes.size());
  }
}

TEST(RelayStoreAbandon, RetiresOneOfSeveralLiveHeads) {
  TempDir tmp;
  const fs::path dir = tmp / "relay";
  const Line line;
  const auto other = codec::IdentityKeypair::generate();
  // The fork grows from changes[0], so that version is reached from both lines and must outlive
  // the retirement of either.
  const std::vector<SignedChange> fork = {
      signed_change(other, "fork", {line.changes[0].id()}, "b.txt")};
  {
    RelayStore store = opened(dir);
    ASSERT_TRUE(store.relay_stow(sync_bundle_bytes(std::span(line.changes).first(1)),
                                 line.author.public_key));
    // The only head cannot go.
    auto only = store.abandon_relay_head(line.changes[0].id(), true);
    ASSERT_FALSE(only.has_value());
    EXPECT_EQ(net_error_display(only.error()),
              "engine: " + codec::hex_encode(line.changes[0].id()).substr(0, 12) +
                  " is this relay's only live head — retiring it would leave a relay that "
                  "declares nothing, indistinguishable from a fresh one");
    ASSERT_TRUE(store.relay_stow(sync_bundle_bytes(std::span(line.changes).subspan(1)),
                                 line.author.public_key));
    ASSERT_TRUE(store.relay_stow(sync_bundle_bytes(fork), other.public_key));
    const std::vector<codec::Oid> both = {line.changes[2].id(), fork[0].id()};
    ASSERT_EQ(heads_of(store), both);

    // An ancestor of a head is no head.
    auto ancestor = store.abandon_relay_head(line.changes[1].id(), true);
    ASSERT_FALSE(ancestor.has_value());
    EXPECT_EQ(ancestor.error().kind, NetError::Kind::kEngine);
    EXPECT_EQ(ancestor.error().message,
              codec::hex_encode(line.changes[1].id()).substr(0, 12) +
                  " is not a live head of this relay — a line is retired by naming its tip");

    auto dry = store.abandon_relay_head(line.changes[2].id(), false);
    ASSERT_TRUE(dry.has_value());
    // changes[1] and changes[2] are reached from the retired head alone and come ancestors first.
    // changes[0] is also reached by the fork, so it is counted in `shared` as 1 and not listed as
    // a candidate.
    EXPECT_EQ(dry->candidates,
              (std::vector<codec::Oid>{line.changes[1].id(), line.changes[2].id()}));
    EXPECT_EQ(dry->shared, 1u);
    EXPECT_EQ(dry->remaining, std::vector<codec::Oid>{fork[0].id()});
    EXPECT_EQ(dry->head, line.changes[2].id());
    // Without apply the report is all that happens, and both heads are still declared.
    EXPECT_EQ(heads_of(store), both);

    auto applied = store.abandon_relay_head(line.changes[2].id(), true);
    ASSERT_TRUE(applied.has_value());
    EXPECT_EQ(applied->remaining, std::vector<codec::Oid>{fork[0].id()});
    EXPECT_EQ(heads_of(store), std::vector<codec::Oid>{fork[0].id()});
  }
  // A new open reads the head list from disk, which shows that the retirement was written and not
  // just made in memory.
  RelayStore restarted = opened(dir);
  EXPECT_EQ(heads_of(restarted), std::vector<codec::Oid>{fork[0].id()});
}

// Sets the access and modification times alike, counted back from the present. It has to come
// after the file's last write, since writing would make the file new again.
void set_age(const fs::path& file, std::uint64_t seconds_ago) {
  const auto at = static_cast<std::time_t>(core::now_secs() - seconds_ago);
  struct timespec times[2] = {{at, 0}, {at, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(RelayStoreGc, SweepsTheMailboxesInterruptedWritesAfterADay) {
  struct Case {
    std::string name;
    std::uint64_t age;
    bool swept;
  };
  // The limit is a full day, itself included: 23 hours stay, 24 hours go. The third file is older
  // than both but does not end in `.tmp`, so it stays whatever its age.
  const std::vector<Case> cases = {
      {".grant.1.0.tmp", 23 * 3600, false},
      {".grant.1.1.tmp", 24 * 3600, true},
      {".grant.1.2.tmp.kept", 48 * 3600, false},
  };
  for (const bool dry_run : {true, false}) {
    SCOPED_TRACE(dry_run ? "dry run" : "collection");
    TempDir tmp;
    const fs::path dir = tmp / "relay";
    RelayStore store = opened(dir);
    for (const Case& c : cases) {
      write_bytes(dir / "grants" / c.name, "12345");
      set_age(dir / "grants" / c.name, c.age);
    }
    auto summary = store.relay_store_summary();
    ASSERT_TRUE(summary.has_value());
    // Only the 24-hour file counts, with its five bytes. The census and the collection must agree
    // on this, and a dry run must report the same numbers as a real one.
    EXPECT_EQ(summary->stages, 1u);
    EXPECT_EQ(summary->stage_bytes, 5u);
    auto report = store.relay_gc(dry_run, false);
    ASSERT_TRUE(report.has_value()) << net_error_display(report.error());
    EXPECT_EQ(report->mailbox_swept.count, 1u);
    EXPECT_EQ(report->mailbox_swept.bytes, 5u);
    for (const Case& c : cases) {
      // A file is gone only when it was due and the run was a real one; a dry run leaves all three
      // in place.
      EXPECT_EQ(fs::exists(dir / "grants" / c.name), !c.swept || dry_run) << c.name;
    }
  }
}

// A save that fails must not leave the relay declaring what its disk lacks: the store reloads
// what the directory holds, reports a fault, and the same push sent again completes.
TEST(RelayStorePersistFailure, ReloadsFromDiskAndTheNextStowCompletes) {
  // The three files are written at different points of a save, so each round stops it with another
  // part already on disk. In every case the reload must come back to the state before the push.
  for (const std::string file : {"graph", "heads", "keyring"}) {
    SCOPED_TRACE(file);
    TempDir tmp;
    const fs::path dir = tmp / "relay";
    const Line line;
    RelayStore store = opened(dir);
    ASSERT_TRUE(store.relay_stow(sync_bundle_bytes(std::span(line.changes).first(1)),
                                 line.author.public_key));
    const codec::Bytes rest = sync_bundle_bytes(std::span(line.changes).subspan(1));

    core::fail_atomic_write_for_testing(dir / file,
                                        std::make_error_code(std::errc::no_space_on_device));
    auto failed = store.relay_stow(rest, line.author.public_key);
    // Cleared before the first ASSERT, because an ASSERT that fails leaves the test at once and
    // would leave the switch set for the tests after it.
    core::fail_atomic_write_for_testing(std::nullopt);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, NetError::Kind::kIo);
    EXPECT_TRUE(failed.error().message.ends_with(
        " — the relay did not save this push and declares none of it; push again"))
        << failed.error().message;
    EXPECT_EQ(heads_of(store), std::vector<codec::Oid>{line.changes[0].id()});

    // Sends the very same bytes again. Whatever the failed save left on disk must neither block
    // this push nor make its versions pass as already known.
    ASSERT_TRUE(store.relay_stow(rest, line.author.public_key));
    EXPECT_EQ(heads_of(store), std::vector<codec::Oid>{line.changes[2].id()});
    // One more push on top shows that the store can still extend its files after the reload and
    // the repeated push.
    const std::vector<SignedChange> more = {
        signed_change(line.author, "fourth", {line.changes[2].id()})};
    ASSERT_TRUE(store.relay_stow(sync_bundle_bytes(more), line.author.public_key));
    // Assigning a store on another directory destroys the old one and frees its serve lock, so the
    // next line can open the directory again.
    store = opened(tmp / "elsewhere");
    RelayStore restarted = opened(dir);
    EXPECT_EQ(heads_of(restarted), std::vector<codec::Oid>{more[0].id()});
    bool all_held = true;
    EXPECT_TRUE(restarted.with_engine([&](const core::Engine& engine) {
      // Checks the objects too: right heads alone would not show that the content of the push that
      // failed and was sent again is there.
      for (const SignedChange& change : line.changes) {
        all_held = all_held && engine.object_known(change.address);
      }
    }));
    EXPECT_TRUE(all_held);
  }
}

codec::BurnRecord burn_of(const codec::IdentityKeypair& burner, const codec::Oid& target) {
  codec::BurnRecord r{target, "a.txt", codec::BurnTier::BestEffort, burner.public_key, 50, {}};
  // The signature covers the other fields of the record, so they must all be set before it is made
  // and none may change afterwards.
  r.signature = burner.sign(codec::burn_signing_bytes(r.target, r.path, r.tier, r.burner, r.at));
  return r;
}

// The push allowlist decides whose burn requests the relay honours, and it holds across the
// reload that follows a failed save.
TEST(RelayStorePurgePolicy, ThePushAllowlistDecidesWhoseBurnIsHonoured) {
  struct Case {
    std::string what;
    bool burner_listed;
    bool fail_a_save_first;
    bool honoured;
  };
  const std::vector<Case> cases = {
      {"a listed burner", true, false, true},
      {"a burner off the list", false, false, false},
      {"a listed burner after a reload", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path dir = tmp / "relay";
    const Line line;
    const auto stranger = codec::IdentityKeypair::generate();
    RelayStore store = opened(dir);
    // The list for the unlisted burner names a stranger and is not left empty. An empty list means
    // an open relay, which honours a burn from the author of a version recording the target, and
    // the burner here is just that author, so the case would turn out honoured.
    store.install_push_allowlist({c.burner_listed ? line.author.public_key : stranger.public_key});
    ASSERT_TRUE(store.relay_stow(sync_bundle_bytes(std::span(line.changes).first(1)),
                                 line.author.public_key));
    // The failed save makes the store load its engine anew. The allowlist is not installed again
    // by the test, so the burn is honoured afterwards only if the store put the list back itself.
    if (c.fail_a_save_first) {
      core::fail_atomic_write_for_testing(dir / "heads",
                                          std::make_error_code(std::errc::no_space_on_device));
      EXPECT_FALSE(store.relay_stow(sync_bundle_bytes(std::span(line.changes).subspan(1, 1)),
                                    line.author.public_key));
      core::fail_atomic_write_for_testing(std::nullopt);
    }
    // The bundle carries one burn record and no changes or objects, so nothing but the burn can
    // alter the engine.
    codec::Bundle burn{codec::SyncBundle{{burn_of(line.author, line.changes[0].address)}}, {}};
    // The push succeeds in all three cases: a burn the relay does not honour is no error for the
    // pusher, and only the engine's burn set tells the cases apart.
    ASSERT_TRUE(store.relay_stow(testing::encoded(burn), line.author.public_key));
    bool burned = false;
    EXPECT_TRUE(store.with_engine([&](const core::Engine& engine) {
      burned = engine.burn.contains(line.changes[0].address);
    }));
    EXPECT_EQ(burned, c.honoured);
  }
}

}  // namespace
}  // namespace varn::net
