#include "varn-core/store/graph_index.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>

#include "varn-core/store/indexed_graph.hpp"
#include "varn-core/store/state_files.hpp"
#include "varn-core/testing/fixtures.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace varn::core {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

codec::Oid id_of(std::uint8_t n) {
  return testing::oid(n, 0xee);
}

// A root, a child, a merge of the child with a parent the file does not hold, then a child of
// the root.
std::vector<ChangeNode> history() {
  std::vector<ChangeNode> nodes;
  nodes.push_back(testing::node(id_of(1), {}, "root", {{"a", id_of(11)}, {"b/c", id_of(12)}}));
  nodes.back().change_id = codec::ChangeId{};
  nodes.back().authored_at = 1'700'000'000;
  nodes.push_back(testing::node(id_of(2), {id_of(1)}, "second", {{"a", id_of(13)}}));
  nodes.push_back(testing::node(id_of(3), {id_of(2), id_of(99)}, "merge", {}));
  nodes.push_back(testing::node(id_of(4), {id_of(1)}, "side", {{"z", id_of(14)}}));
  return nodes;
}

Bytes graph_of(std::span<const ChangeNode> nodes) {
  std::vector<const ChangeNode*> refs;
  for (const ChangeNode& n : nodes) refs.push_back(&n);
  return encode_graph_file(refs);
}

std::vector<codec::Oid> ids_of(const std::vector<ChangeNode>& nodes) {
  std::vector<codec::Oid> ids;
  for (const ChangeNode& n : nodes) ids.push_back(n.version_id);
  return ids;
}

// Moves a file's modification time, so the index reads as written long after (or before) the
// graph file last changed.
void set_mtime(const fs::path& path, std::time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Appends to the graph file in place, as a recording does: the new nodes after the counted ones,
// then the count.
void append_in_place(const fs::path& graph, std::span<const ChangeNode> all, std::size_t had) {
  const Bytes whole = graph_of(all);
  const Bytes before = graph_of(all.first(had));
  const int fd = ::open(graph.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::size_t tail = whole.size() - before.size();
  ASSERT_EQ(::pwrite(fd, whole.data() + before.size(), tail, static_cast<off_t>(before.size())),
            static_cast<ssize_t>(tail));
  ASSERT_EQ(::pwrite(fd, whole.data() + 2, 4, 2), 4);
  ::close(fd);
}

struct Store {
  TempDir dir;
  StoreLayout layout = StoreLayout::primary(dir.path());
  fs::path graph = dir / "graph";
  fs::path index = dir / "graph-index";

  // Writes the graph file as a writer does: replaced whole, then the index brought up to it.
  void write(std::span<const ChangeNode> nodes) const {
    ASSERT_TRUE(write_atomic(graph, graph_of(nodes)));
    refresh_graph_index(layout);
  }
  std::vector<ChangeNode> load() const {
    auto nodes = load_graph_required(layout);
    EXPECT_TRUE(nodes) << (nodes ? "" : codec::codec_error_debug(nodes.error()));
    return nodes ? std::move(*nodes) : std::vector<ChangeNode>{};
  }
  GraphIndex stored() const {
    auto index = read_graph_index(layout);
    EXPECT_TRUE(index);
    return index ? index->index : GraphIndex{};
  }
};

TEST(GraphIndex, IsBuiltFromTheGraphFileItFollows) {
  Store s;
  const std::vector<ChangeNode> nodes = history();
  s.write(nodes);
  const std::vector<ChangeNode> loaded = s.load();
  EXPECT_EQ(loaded, *decode_graph_file(graph_of(nodes)));
  const GraphIndex index = s.stored();
  ASSERT_EQ(index.node_count(), 4u);
  EXPECT_EQ(index.nodes_end, fs::file_size(s.graph));
  const std::vector<std::vector<std::uint32_t>> parents = {{}, {0}, {1, kAbsentParent}, {0}};
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const GraphIndexRecord& r = index.records[i];
    EXPECT_EQ(r.version_id, nodes[i].version_id);
    EXPECT_EQ(r.change_id, nodes[i].change_id);
    EXPECT_EQ(r.authored_at, nodes[i].authored_at);
    EXPECT_EQ(r.span.manifest_count, nodes[i].manifest.entries().size());
    const auto of = index.parents_of(i);
    EXPECT_EQ(std::vector<std::uint32_t>(of.begin(), of.end()), parents[i]) << i;
  }
  EXPECT_EQ(index.records[0].manifest_counts, (codec::ManifestCounts{2, 0, 0}));
  EXPECT_EQ(decode_graph_index(encode_graph_index(index)), index);
  // A manifest the reader left without counts (a path holding a backslash) keeps none.
  GraphIndex uncounted = index;
  uncounted.records[0].manifest_counts.reset();
  EXPECT_EQ(decode_graph_index(encode_graph_index(uncounted)), uncounted);
  // Predecessor runs and the flags travel too; a predecessor past the nodes does not decode.
  GraphIndex flagged = index;
  flagged.records[2].authored_unsigned = true;
  flagged.records[3].records_moves = true;
  flagged.predecessors = {1, kAbsentParent};
  flagged.records[3].predecessors_first = 0;
  flagged.records[3].predecessor_count = 2;
  EXPECT_EQ(decode_graph_index(encode_graph_index(flagged)), flagged);
  flagged.predecessors = {1, 4};
  EXPECT_EQ(decode_graph_index(encode_graph_index(flagged)), std::nullopt);
}

TEST(GraphIndex, NotesPredecessorsSignaturesAndMoves) {
  Store s;
  std::vector<ChangeNode> nodes = history();
  nodes[2].predecessors = {id_of(1), id_of(98)};
  nodes[2].author_key = codec::PublicKey{};
  nodes[3].path_pairs.push_back({"a", "z"});
  s.write(nodes);
  const GraphIndex index = s.stored();
  ASSERT_EQ(index.node_count(), 4u);
  const auto of = index.predecessors_of(2);
  EXPECT_EQ(std::vector<std::uint32_t>(of.begin(), of.end()),
            (std::vector<std::uint32_t>{0, kAbsentParent}));
  EXPECT_TRUE(index.predecessors_of(3).empty());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(index.records[i].authored_unsigned, i == 2) << i;
    EXPECT_EQ(index.records[i].records_moves, i == 3) << i;
  }
}

// Nodes an index holds are read at their places: what its records say of a manifest is what the
// nodes carry (here a count the file does not hold), until the file changes.
TEST(GraphIndex, ACurrentIndexIsReadAndAnUnsettledOneIsWrittenAgain) {
  Store s;
  s.write(history());
  GraphIndex index = s.stored();
  index.records[1].manifest_counts = codec::ManifestCounts{1, 1, 0};
  ASSERT_TRUE(save_graph_index(s.layout, index));
  set_mtime(s.index, std::time(nullptr) + 60);
  EXPECT_EQ(s.load()[1].manifest.counts(), (codec::ManifestCounts{1, 1, 0}));

  // A copy of the graph file that kept its times (another inode, the same bytes) still fits.
  struct stat original {};
  ASSERT_EQ(::stat(s.graph.c_str(), &original), 0);
  const fs::path copy = s.graph.string() + ".copy";
  fs::copy_file(s.graph, copy);
  const struct timespec times[2] = {original.st_atim, original.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
  fs::rename(copy, s.graph);
  EXPECT_EQ(s.load()[1].manifest.counts(), (codec::ManifestCounts{1, 1, 0}));

  // Written no later than the graph last changed, it cannot tell a change in that same instant.
  set_mtime(s.index, 1);
  EXPECT_EQ(s.load()[1].manifest.counts(), (codec::ManifestCounts{1, 0, 0}));
  EXPECT_FALSE(s.stored().records[1].manifest_counts->restricted);

  // The very file it was built from (only ever grown in place) fits whenever it was written.
  GraphIndex marked = s.stored();
  marked.records[1].manifest_counts = codec::ManifestCounts{1, 1, 0};
  ASSERT_TRUE(save_graph_index(s.layout, marked));
  set_mtime(s.index, 1);
  EXPECT_EQ(s.load()[1].manifest.counts(), (codec::ManifestCounts{1, 1, 0}));
}

TEST(GraphIndex, AnAppendIsIndexedFromWhereTheIndexEnds) {
  Store s;
  const std::vector<ChangeNode> nodes = history();
  s.write(std::span(nodes).first(2));
  EXPECT_EQ(ids_of(s.load()), ids_of(std::vector(nodes.begin(), nodes.begin() + 2)));
  // A mark in the first record shows it is kept, not read again.
  GraphIndex before = s.stored();
  before.records[0].manifest_counts = codec::ManifestCounts{2, 2, 0};
  ASSERT_TRUE(save_graph_index(s.layout, before));
  append_in_place(s.graph, nodes, 2);
  const std::vector<ChangeNode> loaded = s.load();
  EXPECT_EQ(ids_of(loaded), ids_of(nodes));
  EXPECT_EQ(loaded[0].manifest.counts(), (codec::ManifestCounts{2, 2, 0}));
  EXPECT_EQ(loaded[2], decode_graph_file(graph_of(nodes))->at(2));
  GraphIndex caught_up = s.stored();
  EXPECT_EQ(std::vector(caught_up.records.begin(), caught_up.records.begin() + 2), before.records);

  // The same records as an index built from scratch.
  ASSERT_EQ(::unlink(s.index.c_str()), 0);
  refresh_graph_index(s.layout);
  GraphIndex fresh = s.stored();
  caught_up.records[0].manifest_counts = fresh.records[0].manifest_counts;
  EXPECT_EQ(caught_up.records, fresh.records);
  EXPECT_EQ(caught_up.parents, fresh.parents);
  EXPECT_EQ(caught_up.tail_digest, fresh.tail_digest);
}

// A store copied whole keeps its times but not its inodes: the first append there indexes the
// appended nodes alone, and the index then fits the copy as one built from scratch would.
TEST(GraphIndex, TheFirstAppendToACopiedStoreIndexesOnlyWhatItAdds) {
  Store s;
  const std::vector<ChangeNode> nodes = history();
  s.write(std::span(nodes).first(2));
  // A mark in the first record shows it is kept, not read again.
  GraphIndex before = s.stored();
  before.records[0].manifest_counts = codec::ManifestCounts{2, 2, 0};
  ASSERT_TRUE(save_graph_index(s.layout, before));
  set_mtime(s.index, std::time(nullptr) + 60);
  struct stat original {};
  ASSERT_EQ(::stat(s.graph.c_str(), &original), 0);
  const fs::path copy = s.graph.string() + ".copy";
  fs::copy_file(s.graph, copy);
  const struct timespec times[2] = {original.st_atim, original.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
  fs::rename(copy, s.graph);

  std::vector<const ChangeNode*> all;
  for (const ChangeNode& node : nodes) all.push_back(&node);
  ASSERT_EQ(append_graph_for_persist(s.layout, all), GraphAppend::kAppended);
  GraphIndex caught_up = s.stored();
  EXPECT_EQ(caught_up.records[0].manifest_counts, (codec::ManifestCounts{2, 2, 0}));
  struct stat now {};
  ASSERT_EQ(::stat(s.graph.c_str(), &now), 0);
  EXPECT_EQ(caught_up.identity.inode, static_cast<std::uint64_t>(now.st_ino));
  EXPECT_EQ(ids_of(s.load()), ids_of(nodes));

  ASSERT_EQ(::unlink(s.index.c_str()), 0);
  refresh_graph_index(s.layout);
  GraphIndex fresh = s.stored();
  caught_up.records[0].manifest_counts = fresh.records[0].manifest_counts;
  EXPECT_EQ(caught_up, fresh);

  // An index that did not fit the copy before the append is built again from the file.
  ASSERT_TRUE(write_atomic(s.graph, graph_of(std::span(nodes).first(2))));
  refresh_graph_index(s.layout);
  GraphIndex spoiled = s.stored();
  spoiled.records[0].manifest_counts = codec::ManifestCounts{2, 2, 0};
  spoiled.identity.inode += 1;
  spoiled.identity.size += 1;
  ASSERT_TRUE(save_graph_index(s.layout, spoiled));
  ASSERT_EQ(append_graph_for_persist(s.layout, all), GraphAppend::kAppended);
  EXPECT_EQ(s.stored().records[0].manifest_counts, (codec::ManifestCounts{2, 0, 0}));
}

// An index that is damaged, cut short, behind a rewritten file, or built from another graph is
// never trusted: a read takes the graph file whole and leaves the index as it found it (a verb
// that reads a store changes nothing in it), and the next writer builds it again.
TEST(GraphIndex, AnIndexThatDoesNotFitIsNotTrustedAndTheWriterRebuildsIt) {
  const std::vector<ChangeNode> nodes = history();
  const auto rewrite = [&](const Store& s) { ASSERT_TRUE(write_atomic(s.graph, graph_of(nodes))); };
  const struct {
    const char* what;
    std::function<void(Store&)> spoil;
  } cases[] = {
      {"a byte changed",
       [](Store& s) {
         std::string bytes = read_bytes(s.index);
         bytes[200] ^= 1;
         write_bytes(s.index, bytes);
       }},
      {"cut short", [](Store& s) { write_bytes(s.index, read_bytes(s.index).substr(0, 150)); }},
      {"empty", [](Store& s) { write_bytes(s.index, ""); }},
      {"missing", [](Store& s) { fs::remove(s.index); }},
      {"a directory",
       [](Store& s) {
         fs::remove(s.index);
         fs::create_directory(s.index);
       }},
      {"behind a rewrite",
       [&](Store& s) {
         s.write(std::span(nodes).first(2));
         rewrite(s);
       }},
      {"of another graph with as many nodes",
       [&](Store& s) {
         std::vector<ChangeNode> other = history();
         other[3].message = "other side";
         s.write(other);
         rewrite(s);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Store s;
    s.write(nodes);
    c.spoil(s);
    const bool held = fs::is_regular_file(s.index);
    const std::string spoiled = held ? read_bytes(s.index) : std::string();
    EXPECT_EQ(s.load(), *decode_graph_file(graph_of(nodes)));
    EXPECT_EQ(fs::is_regular_file(s.index), held);
    if (held) {
      EXPECT_EQ(read_bytes(s.index), spoiled);
    }
    if (fs::is_directory(s.index)) continue;
    refresh_graph_index(s.layout);
    const GraphIndex index = s.stored();
    EXPECT_EQ(index.node_count(), nodes.size());
    EXPECT_EQ(index.records[3].span.end, fs::file_size(s.graph));
    EXPECT_EQ(s.load(), *decode_graph_file(graph_of(nodes)));
  }
}

// A graph file damaged after it was indexed fails as it fails without an index.
TEST(GraphIndex, AGraphDamagedInPlaceFailsAsWithoutAnIndex) {
  Store s;
  const Bytes whole = graph_of(history());
  s.write(history());
  set_mtime(s.index, std::time(nullptr) + 60);
  // The visibility tag of the second node's only entry.
  const GraphIndexRecord second = s.stored().records[1];
  const std::size_t tag = second.span.manifest_end - 1;
  ASSERT_EQ(whole[tag], 0);
  const int fd = ::open(s.graph.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::uint8_t bad = 9;
  ASSERT_EQ(::pwrite(fd, &bad, 1, static_cast<off_t>(tag)), 1);
  ::close(fd);
  auto indexed = load_graph_required(s.layout);
  auto whole_read = load_graph_shared(s.layout);
  ASSERT_FALSE(indexed);
  ASSERT_FALSE(whole_read);
  EXPECT_EQ(indexed.error(), whole_read.error());
  EXPECT_EQ(indexed.error().backend_message(),
            "the graph file " + s.graph.string() + " does not decode: bad vis tag 9");
}

TEST(GraphIndex, OnlyAWholeUndamagedIndexDecodes) {
  Store s;
  s.write(history());
  const Bytes bytes = codec::bytes_of_text(read_bytes(s.index));
  ASSERT_TRUE(decode_graph_index(bytes));
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_FALSE(decode_graph_index(codec::ByteView(bytes).first(cut))) << cut;
  }
  for (std::size_t at = 0; at < bytes.size(); at += 7) {
    Bytes flipped = bytes;
    flipped[at] ^= 0x40;
    EXPECT_FALSE(decode_graph_index(flipped)) << at;
  }
}

// An index sealed whole but naming a parent or predecessor at or after its own node (a loop, a
// node its own parent) is not trusted: a write taking parents from it would detach history.
TEST(GraphIndex, AnIndexWhoseLinksRunForwardDoesNotDecode) {
  Store s;
  s.write(history());
  const std::optional<GraphIndex> read =
      decode_graph_index(codec::bytes_of_text(read_bytes(s.index)));
  ASSERT_TRUE(read);
  std::size_t linked = 0;
  while (linked < read->node_count() && read->parents_of(linked).empty()) ++linked;
  ASSERT_LT(linked, read->node_count());
  const std::uint32_t first = read->records[linked].parents_first;
  const std::uint32_t last = static_cast<std::uint32_t>(read->node_count() - 1);
  for (const std::uint32_t to : {static_cast<std::uint32_t>(linked), last}) {
    GraphIndex forged = *read;
    forged.parents[first] = to;
    EXPECT_FALSE(decode_graph_index(encode_graph_index(forged))) << to;
  }
  GraphIndex loop = *read;
  loop.records[0].parents_first = first;
  loop.records[0].parent_count = 1;
  loop.parents[first] = last;
  EXPECT_FALSE(decode_graph_index(encode_graph_index(loop)));
  EXPECT_TRUE(decode_graph_index(encode_graph_index(*read)));
}

// An index re-sealed with another id for a node fits the file by every other mark; a reader told
// which ids must be there (the heads) finds it lacking one and builds the index from the file.
TEST(GraphIndex, AnIndexLackingAHeadTheReaderNamesIsBuiltFromTheFile) {
  Store s;
  const std::vector<ChangeNode> nodes = history();
  s.write(nodes);
  GraphIndex forged = s.stored();
  const codec::Oid tip = forged.records.back().version_id;
  forged.records.back().version_id = id_of(200);
  ASSERT_TRUE(save_graph_index(s.layout, forged));
  auto trusting = load_graph_indexed(s.layout);
  ASSERT_TRUE(trusting);
  EXPECT_FALSE((*trusting)->number_of(tip));
  const std::vector<codec::Oid> heads = {tip};
  auto checked = load_graph_indexed(s.layout, heads);
  ASSERT_TRUE(checked);
  EXPECT_TRUE((*checked)->number_of(tip));
}

TEST(GraphIndex, AnEmptyGraphIsIndexedAndAppendedTo) {
  Store s;
  const std::vector<ChangeNode> nodes = history();
  s.write({});
  EXPECT_TRUE(s.load().empty());
  EXPECT_EQ(s.stored().nodes_end, 6u);
  append_in_place(s.graph, nodes, 0);
  EXPECT_EQ(s.load(), *decode_graph_file(graph_of(nodes)));
  EXPECT_EQ(s.stored().node_count(), 4u);
}

}  // namespace
}  // namespace varn::core
