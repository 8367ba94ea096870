/*
 * Tests the readers and writers of the small files kept in a varn store: identity, shallow,
 * deferred-bodies, lost, the graph file, and the counts taken over objects. Apart from the last
 * test, which decodes id lists straight from memory, the tests lay out a store in a temporary
 * directory, plant exact bytes, call the loader or saver, and compare the result, the error text
 * or the bytes left on disk. Error texts are matched in full, so rewording a message in the
 * library means changing it here. The graph tests build their files with graph_of, and the same
 * encoder supplies both the starting file and the expected one. Two tests swap the process-wide
 * retry sleep hook and must put the earlier one back.
 */
#include "varn-core/store/state_files.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <variant>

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

// Installed as the retry sleep hook around load_graph_required where the graph file is missing, so
// that waits made through the hook cost the test no time.
void no_sleep(std::chrono::milliseconds) {}

// The encoder takes pointers, which point into the caller's vector. They stay good because that
// vector, even a braced temporary, lives until the call has returned its bytes.
Bytes graph_of(const std::vector<ChangeNode>& nodes) {
  std::vector<const ChangeNode*> refs;
  for (const ChangeNode& n : nodes) refs.push_back(&n);
  return encode_graph_file(refs);
}

TEST(StateFiles, IdentityNameIsKeptAsStored) {
  TempDir dir;
  const StoreLayout layout = StoreLayout::primary(dir.path());
  write_bytes(dir / "identity", "alice\n");
  // The trailing newline is part of the expected name: the loader does not trim, so a caller that
  // wants a bare name must do so itself.
  EXPECT_EQ(load_identity_name(layout), "alice\n");
  // Bytes 0 to 2 are plain ASCII and 0xff can never occur in UTF-8, so the error must point at
  // index 3 with a bad sequence of one byte.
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
    // Returns void because the ASSERT macros need that. A failed ASSERT in a maker leaves only the
    // lambda, so the loop still goes on to the load.
    std::function<void()> make;
    std::string message;
  } cases[] = {
      {"pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       file.string() + ": not a regular file"},
      {"directory", [&] { fs::create_directory(file); }, file.string() + ": Is a directory"},
      {"oversized",
       [&] {
         // resize_file needs a file that exists, hence the one byte first. Growing it to 100 MiB
         // (100 << 20 bytes) then passes the bound without writing that much data from here.
         write_bytes(file, "x");
         fs::resize_file(file, std::uint64_t{100} << 20);
       },
       file.string() + ": larger than the 64 KiB this file may hold"},
  };
  for (const auto& c : cases) {
    // Clears what the case before left, since mkfifo and create_directory both need the path free.
    // On the first round nothing is there, which remove_all does not treat as an error.
    fs::remove_all(file);
    c.make();
    auto loaded = load_identity_name(layout);
    ASSERT_FALSE(loaded) << c.what;
    EXPECT_EQ(loaded.error().backend_message(), c.message) << c.what;
  }
  fs::remove_all(file);
  // The bound is inclusive: a file of exactly kShortTextBound bytes still loads whole, and only a
  // longer one is refused.
  write_bytes(file, std::string(kShortTextBound, 'a'));
  EXPECT_EQ(load_identity_name(layout)->size(), kShortTextBound);
}

TEST(StateFiles, ShallowRecord) {
  TempDir dir;
  const StoreLayout layout = StoreLayout::primary(dir.path());
  // The accepted rows show that the order of keys is free, that a missing asked reads as empty,
  // and that a plus sign and a CRLF ending are allowed. The others give no record at all: zero, a
  // negative, trailing letters, a number of twenty nines (past 64 bits), or no equals sign. With
  // "width = 5" followed by "width = abc", the earlier good value is not fallen back on.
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
  // The saver writes width before asked whatever order a loaded file had, so this pins the exact
  // form on disk.
  EXPECT_EQ(read_bytes(dir / "shallow"), "width = 4\nasked = all\n");
  EXPECT_EQ(load_shallow(layout), (ShallowState{4, "all"}));
  // A width of 0 is stored as no file, which agrees with the loader reading "width = 0" as no
  // record. The second such save below shows that having nothing to remove is still success.
  ASSERT_TRUE(save_shallow(layout, 0, ""));
  EXPECT_FALSE(fs::exists(dir / "shallow"));
  EXPECT_TRUE(save_shallow(layout, 0, ""));
}

TEST(StateFiles, DeferredBodies) {
  TempDir dir;
  const StoreLayout layout = StoreLayout::primary(dir.path());
  // No file means no record, which callers can tell apart from the empty record expected further
  // down.
  EXPECT_EQ(load_deferred_bodies(layout), std::nullopt);
  ASSERT_TRUE(save_deferred_bodies(layout, "https://relay.example", "x"));
  EXPECT_EQ(load_deferred_bodies(layout), (DeferredBodies{"https://relay.example", "x"}));
  // Present but unreadable: a record with both fields empty.
  fs::remove(dir / "deferred-bodies");
  // A directory in the file's place makes the read fail whatever the user's rights, so the case
  // also holds when run as root, where taking away read permission would not.
  fs::create_directories(dir / "deferred-bodies");
  EXPECT_EQ(load_deferred_bodies(layout), DeferredBodies{});
}

TEST(StateFiles, LostLedger) {
  TempDir dir;
  const StoreLayout layout = StoreLayout::primary(dir.path());
  EXPECT_TRUE(load_lost(layout)->empty());
  ASSERT_TRUE(save_lost(layout, {tagged_oid(2), tagged_oid(1)}));
  // The ledger is bare ids with no header or separator: 2 ids of 32 bytes make 64.
  EXPECT_EQ(read_bytes(dir / "lost").size(), 64u);
  EXPECT_EQ(load_lost(layout), (std::set<codec::Oid>{tagged_oid(1), tagged_oid(2)}));
  // Saving an empty set removes the file instead of leaving one of zero bytes, and a missing file
  // loads as the empty set, so the two agree.
  ASSERT_TRUE(save_lost(layout, {}));
  EXPECT_FALSE(fs::exists(dir / "lost"));

  // 40 bytes is one whole id and 8 bytes over. The loader must refuse the lot and not return the
  // first id alone.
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
  // On a store with no graph file these two loaders give an empty graph and the summary gives no
  // value, all without error. Only load_graph_required treats the missing file as a failure.
  EXPECT_TRUE(load_graph(layout)->empty());
  EXPECT_TRUE(load_graph_shared(layout)->empty());
  EXPECT_FALSE(load_graph_summary(layout)->has_value());
  const SleepHook previous = set_retry_sleep_hook(&no_sleep);
  auto required = load_graph_required(layout);
  // Put back before the ASSERT below, which returns from the test when it fails and would
  // otherwise leave the hook set for later tests in this process.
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
  // The shared loader leaves manifests undecoded, whereas load_graph hands out entries that can be
  // read at once, as the check of "a" two lines down relies on.
  EXPECT_FALSE((*shared)[0].manifest.is_decoded());
  EXPECT_EQ((*shared)[0].version_id, tagged_oid(1));  // ancestors first
  EXPECT_EQ(load_graph(layout)->at(1).manifest.entries().at("a").address, tagged_oid(8));
  EXPECT_EQ(save_graph_for_persist(layout, graph), GraphWrite::kWritten);

  const std::string whole = testing::read_bytes(dir / "graph");
  // Losing the last 3 bytes cuts the file short inside what its count promises, so the decode must
  // fail and not return the nodes that are still whole.
  write_bytes(dir / "graph", whole.substr(0, whole.size() - 3));
  EXPECT_EQ(load_graph(layout).error().backend_message(),
            "the graph file " + (dir / "graph").string() + " does not decode: bundle truncated");
  // A version past this build's keeps its kind, named; one no varn writes is damage.
  std::string future = whole;
  // The first byte is the format version. 20 is above the 14 this build reads, so the error
  // carries the version found, the highest one readable and the path, as a typed value and not
  // just text.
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

// Turns encoded bytes into a string, so that they can be edited in place and compared with what
// read_bytes returns.
std::string text_of(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A node with an author key and no signature: a working change's.
ChangeNode working_node(codec::Oid id, std::vector<codec::Oid> parents) {
  ChangeNode node = testing::node(id, std::move(parents), "working");
  node.author_key = codec::PublicKey{};
  return node;
}

// A persist brings the graph file up to the nodes by appending what it lacks, and writes nothing
// where it must be rewritten whole; a file whose count names more nodes than it holds is damage.
TEST(StateFiles, APersistAppendsWhatTheGraphFileLacks) {
  // The nodes form a small history: n2 on n1, n3 on n2, n4 on both n3 and n1, and the working node
  // w on n2. The path "a/b" in n1 is there for the backslash case to find and alter.
  const ChangeNode n1 = testing::node(tagged_oid(1), {}, "one", {{"a/b", tagged_oid(7)}});
  const ChangeNode n2 = testing::node(tagged_oid(2), {tagged_oid(1)}, "two");
  const ChangeNode n3 = testing::node(tagged_oid(3), {tagged_oid(2)}, "three");
  const ChangeNode n4 = testing::node(tagged_oid(4), {tagged_oid(3), tagged_oid(1)}, "four");
  const ChangeNode w = working_node(tagged_oid(5), {tagged_oid(2)});
  const std::string two = text_of(graph_of({n1, n2}));
  // Takes the string by value, so each case damages its own copy and the shared two stays intact.
  // Offset 0 is the format version, 1 the second header byte, and 2 lies in the node count.
  const auto with_byte = [](std::string bytes, std::size_t at, char value) {
    bytes[at] = value;
    return bytes;
  };
  std::string backslash = two;
  // "a\\b" is three characters, the same length as "a/b", so nothing else in the encoding shifts.
  // If the path were not stored as plain text, find would return npos and replace would throw.
  backslash.replace(backslash.find("a/b"), 3, "a\\b");
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    std::vector<const ChangeNode*> nodes;
    // An error text holds {} where the path goes, because each case runs in its own temporary
    // directory and the path is not known yet.
    std::variant<GraphAppend, std::string> result;  // or the error's text
    std::optional<std::string> after;               // none: as it was
  };
  // Appending works only if the new nodes may follow the stored ones. When the file holds n2 but
  // not its parent n1, adding n1 at the end would break the ancestors-first order, hence kRewrite.
  // Bytes beyond the counted nodes are harmless leftovers, but a count of 3 over two nodes is an
  // error: the count decides what belongs to the file.
  const std::vector<Case> cases = {
      {"two descendants, one of two parents",
       two,
       {&n1, &n2, &n3, &n4},
       GraphAppend::kAppended,
       text_of(graph_of({n1, n2, n3, n4}))},
      {"nothing new", two, {&n2, &n1}, GraphAppend::kCurrent, std::nullopt},
      {"a working node stays out", two, {&n1, &n2, &w}, GraphAppend::kCurrent, std::nullopt},
      {"what a killed append left is written over and cut",
       two + std::string(400, '\x7f'),
       {&n1, &n2, &n3},
       GraphAppend::kAppended,
       text_of(graph_of({n1, n2, n3}))},
      {"a parent of a stored node",
       text_of(graph_of({n2})),
       {&n1, &n2},
       GraphAppend::kRewrite,
       std::nullopt},
      {"no file", std::nullopt, {&n1}, GraphAppend::kRewrite, std::nullopt},
      {"an older format",
       with_byte(two, 0, 13),
       {&n1, &n2, &n3},
       GraphAppend::kRewrite,
       std::nullopt},
      {"a second header byte",
       with_byte(two, 1, 1),
       {&n1, &n2, &n3},
       GraphAppend::kRewrite,
       std::nullopt},
      {"a working node stored",
       text_of(graph_of({n1, n2, w})),
       {&n1, &n2},
       GraphAppend::kRewrite,
       std::nullopt},
      {"a backslash path stored", backslash, {&n1, &n2, &n3}, GraphAppend::kRewrite, std::nullopt},
      {"a count past the nodes held",
       with_byte(two, 2, 3),
       {&n1, &n2, &n3},
       "the graph file {} does not decode: bundle truncated",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case matters most for the one without a file, which checks that
    // none has appeared.
    TempDir dir;
    const StoreLayout layout = StoreLayout::primary(dir.path());
    if (c.file) write_bytes(graph_path(layout), *c.file);
    auto result = append_graph_for_persist(layout, c.nodes);
    if (const auto* message = std::get_if<std::string>(&c.result)) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().backend_message(),
                fmt::format(fmt::runtime(*message), graph_path(layout).string()));
    } else {
      ASSERT_TRUE(result) << codec::codec_error_display(result.error());
      EXPECT_EQ(*result, std::get<GraphAppend>(c.result));
    }
    // Being told to rewrite must not create the file. The continue is also needed because the
    // comparison below reads *c.file, which this case does not have.
    if (!c.file) {
      EXPECT_FALSE(fs::exists(graph_path(layout)));
      continue;
    }
    // value_or evaluates its argument even when after is set, so c.file must hold a value by now.
    // For kCurrent, kRewrite and the error this proves that the file was left byte for byte as it
    // was.
    EXPECT_EQ(read_bytes(graph_path(layout)), c.after.value_or(*c.file));
  }
  // The readers refuse a count past the nodes held, whichever way they decode.
  TempDir dir;
  const StoreLayout layout = StoreLayout::primary(dir.path());
  write_bytes(graph_path(layout), with_byte(two, 2, 3));
  const std::string damaged =
      "the graph file " + graph_path(layout).string() + " does not decode: bundle truncated";
  EXPECT_EQ(load_graph(layout).error().backend_message(), damaged);
  EXPECT_EQ(load_graph_shared(layout).error().backend_message(), damaged);
  EXPECT_EQ(load_graph_required(layout).error().backend_message(), damaged);
  // The summary reader passes on the bare decode error without the path that the other three add,
  // so a caller that shows it has to name the file itself.
  EXPECT_EQ(load_graph_summary(layout).error().backend_message(), "bundle truncated");
}

// What the load learnt of the file is reused while that file is in place, with the nodes another
// writer appended since read from where it stopped; a file renamed over it is read anew.
TEST(StateFiles, AnAppendKeepsWhatOthersAppendedSinceTheLoad) {
  // n2 and n3 are both children of n1, as when two writers start from the same graph and each add
  // a change. n4 follows n3.
  const ChangeNode n1 = testing::node(tagged_oid(1), {}, "one", {{"a", tagged_oid(7)}});
  const ChangeNode n2 = testing::node(tagged_oid(2), {tagged_oid(1)}, "theirs");
  const ChangeNode n3 = testing::node(tagged_oid(3), {tagged_oid(1)}, "mine");
  const ChangeNode n4 = testing::node(tagged_oid(4), {tagged_oid(3)}, "mine too");
  // Another process's append, which this process's memory of the file does not see.
  const auto append_elsewhere = [](const fs::path& file, const ChangeNode& node,
                                   std::uint8_t count) {
    const std::vector<const ChangeNode*> one{&node};
    const Bytes records = encode_graph_records(one);
    // Opening for both reading and writing keeps the content: out alone would truncate the file,
    // and app would force the count byte to the end as well.
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(0, std::ios::end);
    out.write(reinterpret_cast<const char*>(records.data()),
              static_cast<std::streamsize>(records.size()));
    // The count is raised after the records are written, so it does not name a node that is not
    // there yet. One byte is enough for counts this small. The stream closes as the lambda
    // returns, which flushes it before the test goes on.
    out.seekp(kGraphCountOffset);
    out.put(static_cast<char>(count));
  };
  struct Case {
    const char* name;
    std::vector<const ChangeNode*> nodes;
    std::vector<ChangeNode> expected;
  };
  // In the first case our list lacks n2, yet it must survive, with n3 and n4 placed after it. In
  // the second our list has n2 as well, and it must not be stored twice.
  const std::vector<Case> cases = {
      {"not held here", {&n1, &n3, &n4}, {n1, n2, n3, n4}},
      {"held here too", {&n1, &n2, &n3}, {n1, n2, n3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const StoreLayout layout = StoreLayout::primary(dir.path());
    write_bytes(graph_path(layout), text_of(graph_of({n1})));
    // Called for what it makes the process remember about the file. Without this load the append
    // below would not test the reuse of that memory.
    ASSERT_TRUE(load_graph_shared(layout));
    append_elsewhere(graph_path(layout), n2, 2);
    EXPECT_EQ(append_graph_for_persist(layout, c.nodes), GraphAppend::kAppended);
    EXPECT_EQ(read_bytes(graph_path(layout)), text_of(graph_of(c.expected)));
  }

  TempDir dir;
  const StoreLayout layout = StoreLayout::primary(dir.path());
  write_bytes(graph_path(layout), text_of(graph_of({n1})));
  ASSERT_TRUE(load_graph_required(layout));
  // The replacement holds n2, which neither the load above nor the list handed to the append knows
  // of. The expected bytes show that it is kept, with n3 after it.
  ASSERT_TRUE(write_atomic(graph_path(layout), graph_of({n1, n2})));
  EXPECT_EQ(append_graph_for_persist(layout, std::vector<const ChangeNode*>{&n1, &n3}),
            GraphAppend::kAppended);
  EXPECT_EQ(read_bytes(graph_path(layout)), text_of(graph_of({n1, n2, n3})));
  // Its own append is remembered too: the next one starts after it.
  EXPECT_EQ(append_graph_for_persist(layout, std::vector<const ChangeNode*>{&n1, &n3, &n4}),
            GraphAppend::kAppended);
  EXPECT_EQ(read_bytes(graph_path(layout)), text_of(graph_of({n1, n2, n3, n4})));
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
  // Loads again on each call, so the text reflects the store as it stands at that moment. It is
  // copied into a string because the error belongs to a temporary result that is gone once the
  // lambda returns.
  const auto message = [&] {
    return std::string(load_graph_required(layout).error().backend_message());
  };
  // An empty pack directory holds nothing.
  fs::create_directories(dir / "objects" / "pack");
  EXPECT_EQ(message(), incomplete + "It holds no key and no objects, so removing " + store +
                           " and running `varn init` again is safe");
  // The content is no real key: that a file stands at this path is enough to change the advice
  // from removing the store to copying the key first.
  write_bytes(dir / "id", "key");
  EXPECT_EQ(message(), incomplete + "It holds a key (" + (dir / "id").string() +
                           "): keep a copy of that file, then remove " + store +
                           " and run `varn init` again");
  // The key file is still there, so this also shows that objects outrank a key: the message no
  // longer suggests removal at all.
  write_bytes(dir / "objects" / "pack" / "11", "pack");
  EXPECT_EQ(message(), "the store " + store + " has no graph file " + (dir / "graph").string() +
                           " but holds objects: the history that names them is gone. Do not "
                           "remove " +
                           store + "; restore its graph file from a backup");
  // Always reached after a failed check, since the checks above are EXPECTs, which do not return.
  set_retry_sleep_hook(previous);
}

TEST(StateFiles, ObjectTotalsCountLooseFilesAndPackEntries) {
  TempDir dir;
  const StoreLayout layout = StoreLayout::primary(dir.path());
  EXPECT_EQ(count_store_objects(layout), ObjectTotals{});
  std::map<codec::Oid, codec::SealedObject> pack;
  for (int i = 0; i < 3; ++i) {
    // The objects are made to fall in bucket 0x11, matching the pack they are written to, which
    // lands at objects/pack/11.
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
  // A name of 63 characters is one short of the 64 hex digits of a 32-byte id, so the file must
  // add neither to the number of objects nor to the bytes.
  write_bytes(dir / "objects" / std::string(63, 'a'), "not an object");
  auto totals = count_store_objects(layout);
  ASSERT_TRUE(totals);
  // Three packed objects and two loose ones. The bytes of the pack are its whole file size, not
  // the sum of its entries.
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
  // A lane is registered by a path file that holds the lane's root, and its working change is then
  // looked up under .varn in that root, outside the main store.
  write_bytes(layout.store_dir / "lanes" / "b" / "path", (dir / "lane-b").string());
  write_bytes(layout.store_dir / "lanes" / "a" / "path", (dir / "lane-a").string());  // none

  auto nodes = store_nodes_with_lanes(layout);
  ASSERT_TRUE(nodes);
  // One node from the graph and two from lane b. Lane a, whose directory does not exist, adds none
  // and causes no error. Id 1 comes back twice: the result is a plain concatenation, so callers
  // must expect duplicates.
  ASSERT_EQ(nodes->size(), 3u);
  EXPECT_EQ((*nodes)[0].version_id, tagged_oid(1));
  EXPECT_EQ((*nodes)[1].version_id, tagged_oid(2));
  EXPECT_EQ((*nodes)[2].version_id, tagged_oid(1));

  // A missing working change is skipped, but one that is there and cannot be read fails the whole
  // call, with the lane's name in the message, so nodes are not silently left out.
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
  // 64 bytes hold the same id twice and decode to a set of one, so a repeated id is no error.
  // Empty input is valid too, while 33 bytes, one past a whole id, is refused.
  EXPECT_EQ(decode_id_set(twice, "abandoned"), std::set<codec::Oid>{a});
  EXPECT_TRUE(decode_id_set({}, "abandoned")->empty());
  EXPECT_EQ(decode_id_set(Bytes(33), "abandoned").error().backend_message(),
            malformed_id_list_message("abandoned", 33));
}

}  // namespace
}  // namespace varn::core
