#include "varn-core/store/state_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "varn-core/graph/graph_queries.hpp"
#include "varn-core/store/loose_objects.hpp"
#include "varn-core/store/pack.hpp"
#include "varn-core/store/store_nodes.hpp"
#include "varn-core/testing/fixtures.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace varn::core {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// An id with the given first byte and 0xee as its last.
codec::Oid tagged_oid(std::uint8_t first) {
  return testing::oid(first, 0xee);
}

void no_sleep(std::chrono::milliseconds) {}

Bytes graph_of(const std::vector<ChangeNode>& nodes) {
  std::vector<const ChangeNode*> refs;
  for (const ChangeNode& n : nodes) refs.push_back(&n);
  return encode_graph_file(refs);
}

TEST(StateFiles, IdentityNameIsKeptAsStored) {
  TempDir dir;
  const StoreLayout layout = StoreLayout::primary(dir.path());
  write_bytes(dir / "identity", "alice\n");
  EXPECT_EQ(load_identity_name(layout), "alice\n");
  write_bytes(dir / "identity", "bad\xff");
  auto bad = load_identity_name(layout);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().backend_message(),
            (dir / "identity").string() + ": invalid utf-8 sequence of 1 bytes from index 3");
}

// A name is a short text: a pipe or a directory in its place, or a file past what a name can
// be, is refused at once with the file's name, and nothing waits on the pipe.
TEST(StateFiles, AnIdentityThatIsNoShortFileIsRefusedByName) {
  TempDir dir;
  const StoreLayout layout = StoreLayout::primary(dir.path());
  const fs::path file = dir / "identity";
  const struct {
    const char* what;
    std::function<void()> make;
    std::string message;
  } cases[] = {
      {"pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       file.string() + ": not a regular file"},
      {"directory", [&] { fs::create_directory(file); }, file.string() + ": Is a directory"},
      {"oversized",
       [&] {
         write_bytes(file, "x");
         fs::resize_file(file, std::uint64_t{100} << 20);
       },
       file.string() + ": larger than the 64 KiB this file may hold"},
  };
  for (const auto& c : cases) {
    fs::remove_all(file);
    c.make();
    auto loaded = load_identity_name(layout);
    ASSERT_FALSE(loaded) << c.what;
    EXPECT_EQ(loaded.error().backend_message(), c.message) << c.what;
  }
  fs::remove_all(file);
  write_bytes(file, std::string(kShortTextBound, 'a'));
  EXPECT_EQ(load_identity_name(layout)->size(), kShortTextBound);
}

TEST(StateFiles, ShallowRecord) {
  TempDir dir;
  const StoreLayout layout = StoreLayout::primary(dir.path());
  struct Case {
    std::string content;
    std::optional<ShallowState> expected;
  } cases[] = {
      {"asked = 3\nwidth = 12\n", ShallowState{12, "3"}},
      {"width=+7\r\n", ShallowState{7, ""}},
      {"width = 0\n", std::nullopt},
      {"width = -4\n", std::nullopt},
      {"width = 12x\n", std::nullopt},
      {"width = 5\nwidth = abc\n", std::nullopt},
      {"width = 99999999999999999999\n", std::nullopt},
      {"no equals\n", std::nullopt},
  };
  for (const Case& c : cases) {
    write_bytes(dir / "shallow", c.content);
    EXPECT_EQ(load_shallow(layout), c.expected) << c.content;
  }
  ASSERT_TRUE(save_shallow(layout, 4, "all"));
  EXPECT_EQ(read_bytes(dir / "shallow"), "width = 4\nasked = all\n");
  EXPECT_EQ(load_shallow(layout), (ShallowState{4, "all"}));
  ASSERT_TRUE(save_shallow(layout, 0, ""));
  EXPECT_FALSE(fs::exists(dir / "shallow"));
  EXPECT_TRUE(save_shallow(layout, 0, ""));
}

TEST(StateFiles, DeferredBodies) {
  TempDir dir;
  const StoreLayout layout = StoreLayout::primary(dir.path());
  EXPECT_EQ(load_deferred_bodies(layout), std::nullopt);
  ASSERT_TRUE(save_deferred_bodies(layout, "https://relay.example", "x"));
  EXPECT_EQ(load_deferred_bodies(layout), (DeferredBodies{"https://relay.example", "x"}));
  // Present but unreadable: a record with both fields empty.
  fs::remove(dir / "deferred-bodies");
  fs::create_directories(dir / "deferred-bodies");
  EXPECT_EQ(load_deferred_bodies(layout), DeferredBodies{});
}

TEST(StateFiles, LostLedger) {
  TempDir dir;
  const StoreLayout layout = StoreLayout::primary(dir.path());
  EXPECT_TRUE(load_lost(layout)->empty());
  ASSERT_TRUE(save_lost(layout, {tagged_oid(2), tagged_oid(1)}));
  EXPECT_EQ(read_bytes(dir / "lost").size(), 64u);
  EXPECT_EQ(load_lost(layout), (std::set<codec::Oid>{tagged_oid(1), tagged_oid(2)}));
  ASSERT_TRUE(save_lost(layout, {}));
  EXPECT_FALSE(fs::exists(dir / "lost"));

  write_bytes(dir / "lost", std::string(40, 'x'));
  auto bad = load_lost(layout);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().backend_message(),
            "malformed .varn/lost: 40 bytes is not a whole number of 32-byte ids — refusing "
            "rather than misreading (ADR 0019); if a newer varn wrote this repo, upgrade varn");
}

TEST(StateFiles, GraphLoaders) {
  TempDir dir;
  const StoreLayout layout = StoreLayout::primary(dir.path());
  EXPECT_TRUE(load_graph(layout)->empty());
  EXPECT_TRUE(load_graph_shared(layout)->empty());
  EXPECT_FALSE(load_graph_summary(layout)->has_value());
  const SleepHook previous = set_retry_sleep_hook(&no_sleep);
  auto required = load_graph_required(layout);
  set_retry_sleep_hook(previous);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().backend_message(),
            "the store " + dir.path().string() +
                " is incomplete: it has no graph file, as when `varn init` is stopped before it "
                "finishes. It holds no key and no objects, so removing " +
                dir.path().string() + " and running `varn init` again is safe");

  ChangeGraph graph;
  graph_insert_version(graph, testing::node(tagged_oid(1), {}, "root", {{"a", tagged_oid(7)}}));
  graph_insert_version(
      graph, testing::node(tagged_oid(2), {tagged_oid(1)}, "next", {{"a", tagged_oid(8)}}));
  ASSERT_TRUE(save_graph(layout, graph));
  auto shared = load_graph_shared(layout);
  ASSERT_TRUE(shared);
  ASSERT_EQ(shared->size(), 2u);
  EXPECT_FALSE((*shared)[0].manifest.is_decoded());
  EXPECT_EQ((*shared)[0].version_id, tagged_oid(1));  // ancestors first
  EXPECT_EQ(load_graph(layout)->at(1).manifest.entries().at("a").address, tagged_oid(8));
  EXPECT_EQ(save_graph_for_persist(layout, graph), GraphWrite::kWritten);

  const std::string whole = testing::read_bytes(dir / "graph");
  write_bytes(dir / "graph", whole.substr(0, whole.size() - 3));
  EXPECT_EQ(load_graph(layout).error().backend_message(),
            "the graph file " + (dir / "graph").string() + " does not decode: bundle truncated");
  // A version past this build's keeps its kind, named; one no varn writes is damage.
  std::string future = whole;
  future[0] = 20;
  write_bytes(dir / "graph", future);
  EXPECT_EQ(
      load_graph_shared(layout).error(),
      codec::CodecError(codec::codec_errors::UnsupportedFormat{20, 14, (dir / "graph").string()}));
  future[0] = 0;
  write_bytes(dir / "graph", future);
  EXPECT_EQ(load_graph_shared(layout).error().backend_message(),
            (dir / "graph").string() +
                " is damaged: its format version byte is 0, which no varn has ever written (this "
                "build reads v1 to v14) — restore the file from a backup");
}

// Without a graph file a store is what a stopped `init` leaves, and starting over is safe only
// while nothing in it is worth keeping: a key is to be copied first, objects mean a history was
// lost and the store is not to be removed.
TEST(StateFiles, AMissingGraphSaysWhetherStartingOverIsSafe) {
  TempDir dir;
  const StoreLayout layout = StoreLayout::primary(dir.path());
  const std::string store = dir.path().string();
  const std::string incomplete = "the store " + store +
                                 " is incomplete: it has no graph file, as when `varn init` is "
                                 "stopped before it finishes. ";
  const SleepHook previous = set_retry_sleep_hook(&no_sleep);
  const auto message = [&] {
    return std::string(load_graph_required(layout).error().backend_message());
  };
  // An empty pack directory holds nothing.
  fs::create_directories(dir / "objects" / "pack");
  EXPECT_EQ(message(), incomplete + "It holds no key and no objects, so removing " + store +
                           " and running `varn init` again is safe");
  write_bytes(dir / "id", "key");
  EXPECT_EQ(message(), incomplete + "It holds a key (" + (dir / "id").string() +
                           "): keep a copy of that file, then remove " + store +
                           " and run `varn init` again");
  write_bytes(dir / "objects" / "pack" / "11", "pack");
  EXPECT_EQ(message(), "the store " + store + " has no graph file " + (dir / "graph").string() +
                           " but holds objects: the history that names them is gone. Do not "
                           "remove " +
                           store + "; restore its graph file from a backup");
  set_retry_sleep_hook(previous);
}

TEST(StateFiles, ObjectTotalsCountLooseFilesAndPackEntries) {
  TempDir dir;
  const StoreLayout layout = StoreLayout::primary(dir.path());
  EXPECT_EQ(count_store_objects(layout), ObjectTotals{});
  std::map<codec::Oid, codec::SealedObject> pack;
  for (int i = 0; i < 3; ++i) {
    auto [address, object] = testing::sealed_in_bucket(0x11, "p" + std::to_string(i));
    pack.emplace(address, object);
  }
  ASSERT_TRUE(write_pack(dir / "objects", 0x11, pack));
  std::uint64_t loose_bytes = 0;
  for (const char* text : {"x", "y"}) {
    auto [address, object] = testing::sealed(text);
    const Bytes bytes = *encode_stored_object(object);
    write_bytes(loose_object_path(dir / "objects", address),
                std::string(bytes.begin(), bytes.end()));
    loose_bytes += bytes.size();
  }
  write_bytes(dir / "objects" / std::string(63, 'a'), "not an object");
  auto totals = count_store_objects(layout);
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->objects, 5u);
  EXPECT_EQ(totals->bytes, loose_bytes + fs::file_size(dir / "objects" / "pack" / "11"));

  // A repack killed before it deleted a loose copy leaves one object twice: counted once, its
  // bytes both.
  const auto& [packed_address, packed_object] = *pack.begin();
  const Bytes copy = *encode_stored_object(packed_object);
  write_bytes(loose_object_path(dir / "objects", packed_address),
              std::string(copy.begin(), copy.end()));
  totals = count_store_objects(layout);
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->objects, 5u);
  EXPECT_EQ(totals->bytes,
            loose_bytes + copy.size() + fs::file_size(dir / "objects" / "pack" / "11"));
}

TEST(StoreNodes, GraphThenEveryLanesWorkingChange) {
  TempDir dir;
  const StoreLayout layout = StoreLayout::primary(dir / "repo" / ".varn");
  fs::create_directories(layout.store_dir);
  const Bytes graph = graph_of({testing::node(tagged_oid(1))});
  write_bytes(graph_path(layout), std::string(graph.begin(), graph.end()));
  const Bytes lane_nodes = graph_of({testing::node(tagged_oid(2)), testing::node(tagged_oid(1))});
  write_bytes(dir / "lane-b" / ".varn" / "working-change",
              std::string(lane_nodes.begin(), lane_nodes.end()));
  write_bytes(layout.store_dir / "lanes" / "b" / "path", (dir / "lane-b").string());
  write_bytes(layout.store_dir / "lanes" / "a" / "path", (dir / "lane-a").string());  // none

  auto nodes = store_nodes_with_lanes(layout);
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 3u);
  EXPECT_EQ((*nodes)[0].version_id, tagged_oid(1));
  EXPECT_EQ((*nodes)[1].version_id, tagged_oid(2));
  EXPECT_EQ((*nodes)[2].version_id, tagged_oid(1));

  fs::create_directories(dir / "lane-a" / ".varn" / "working-change");
  auto failed = store_nodes_with_lanes(layout);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().backend_message(), "read lane 'a' working change: Is a directory");
}

TEST(IdSets, DuplicatesCollapseAndBadLengthsAreRefused) {
  Bytes twice;
  const codec::Oid a = tagged_oid(9);
  twice.insert(twice.end(), a.begin(), a.end());
  twice.insert(twice.end(), a.begin(), a.end());
  EXPECT_EQ(decode_id_set(twice, "abandoned"), std::set<codec::Oid>{a});
  EXPECT_TRUE(decode_id_set({}, "abandoned")->empty());
  EXPECT_EQ(decode_id_set(Bytes(33), "abandoned").error().backend_message(),
            malformed_id_list_message("abandoned", 33));
}

}  // namespace
}  // namespace varn::core
