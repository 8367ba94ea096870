#include "varn-codec/manifest.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "varn-codec/codec_test_util.hpp"

namespace varn::codec {
namespace {

using testing::backend_text;

Oid oid_of(int n) {
  Oid o;
  o[0] = static_cast<std::uint8_t>(n);
  return o;
}

struct RawEntry {
  std::string path;
  int address;
  Visibility visibility;
};

// The entries' bytes as a graph file holds them, behind a 4-byte prefix so the run does not
// start at offset 0.
std::shared_ptr<const Bytes> buffer_of(const std::vector<RawEntry>& entries) {
  ByteWriter w;
  w.write_u32(0xdeadbeef);
  for (const auto& e : entries) {
    w.write_text(e.path);  // as given: no slash conversion, any order
    w.write_fixed(oid_of(e.address));
    write_visibility(w, e.visibility);
  }
  return std::make_shared<const Bytes>(*std::move(w).finish());
}

Manifest deferred(const std::vector<RawEntry>& entries) {
  auto buffer = buffer_of(entries);
  ByteCursor in(*buffer);
  EXPECT_TRUE(in.skip(4));
  auto m = decode_manifest_entries(in, static_cast<std::uint32_t>(entries.size()), buffer);
  EXPECT_TRUE(m) << backend_text(m);
  EXPECT_TRUE(in.at_end());
  return *std::move(m);
}

TEST(Manifest, CursorOverAPartOfTheSharedBuffer) {
  auto buffer = buffer_of({{"a", 1, Visibility::internal()}, {"b", 2, Visibility::internal()}});
  ByteCursor in(ByteView(*buffer).subspan(4));
  auto m = decode_manifest_entries(in, 2, buffer);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->lookup("b"), oid_of(2));
  EXPECT_EQ(std::get<RawManifestBytes>(m->raw_bytes()).bytes.size(), buffer->size() - 4);
  EXPECT_EQ(m->entries().size(), 2u);
}

TEST(Manifest, EmptyManifest) {
  Manifest m = deferred({});
  EXPECT_EQ(m.stored_counts(), (ManifestCounts{0, 0, 0}));
  EXPECT_TRUE(m.entries().empty());
}

TEST(Manifest, CanonicalBytesAreServedWithoutDecoding) {
  Manifest m = deferred({{"a", 1, Visibility::internal()},
                         {"a/b", 2, Visibility::restricted({"x"})},
                         {"a-b", 3, Visibility::embargoed(9)},
                         {"a.b", 4, Visibility::restricted({})}});
  EXPECT_EQ(m.counts(), (ManifestCounts{4, 2, 1}));
  EXPECT_EQ(m.lookup("a/b"), oid_of(2));
  EXPECT_EQ(m.lookup("a.b"), oid_of(4));
  EXPECT_EQ(m.lookup("a/a"), std::nullopt);  // between two entries
  EXPECT_EQ(m.lookup("zzz"), std::nullopt);  // after every entry
  EXPECT_EQ(manifest_addresses(m), (std::vector<Oid>{oid_of(1), oid_of(2), oid_of(3), oid_of(4)}));
  auto raw = m.raw_bytes();
  ASSERT_TRUE(std::holds_alternative<RawManifestBytes>(raw));
  EXPECT_EQ(std::get<RawManifestBytes>(raw).count, 4u);
  auto buffer = buffer_of({{"a", 1, Visibility::internal()},
                           {"a/b", 2, Visibility::restricted({"x"})},
                           {"a-b", 3, Visibility::embargoed(9)},
                           {"a.b", 4, Visibility::restricted({})}});
  auto run = std::get<RawManifestBytes>(raw).bytes;
  EXPECT_EQ(Bytes(run.begin(), run.end()), Bytes(buffer->begin() + 4, buffer->end()));
  EXPECT_FALSE(m.is_decoded());

  EXPECT_EQ(m.entries().size(), 4u);
  EXPECT_TRUE(m.is_decoded());
  EXPECT_EQ(m.entries().at("a/b").visibility, Visibility::restricted({"x"}));
  EXPECT_TRUE(std::holds_alternative<const ManifestMap*>(m.raw_bytes()));
}

// The entry walk reads the same entries from canonical bytes, without decoding them, as from the
// decoded map; the order and the backslash rule are the map's.
TEST(Manifest, EntryWalkMatchesTheMapInBothModes) {
  using Walked = std::vector<std::tuple<std::string, Oid, Visibility>>;
  const auto walked = [](const Manifest& m) {
    Walked out;
    ManifestEntryWalk walk(m);
    while (walk.next()) out.emplace_back(walk.path(), walk.address(), walk.visibility());
    return out;
  };
  const std::vector<RawEntry> entries{{"a", 1, Visibility::internal()},
                                      {"a/b", 2, Visibility::restricted({"x", "y"})},
                                      {"a-b", 3, Visibility::embargoed(9)}};
  const Walked expected{{"a", oid_of(1), Visibility::internal()},
                        {"a/b", oid_of(2), Visibility::restricted({"x", "y"})},
                        {"a-b", oid_of(3), Visibility::embargoed(9)}};
  Manifest m = deferred(entries);
  EXPECT_EQ(walked(m), expected);
  EXPECT_FALSE(m.is_decoded());
  (void)m.entries();
  EXPECT_EQ(walked(m), expected);
  EXPECT_EQ(walked(deferred({{"d\\f", 4, Visibility::internal()}})),
            (Walked{{"d/f", oid_of(4), Visibility::internal()}}));
  EXPECT_EQ(walked(Manifest()), Walked{});
}

// A run of manifests, each an edit of the one before: the chain walk yields every entry the
// previous manifest does not hold, each once, and no entry the current one does not hold.
TEST(Manifest, ChainWalkYieldsWhatThePreviousManifestLacks) {
  // The visibility as its bytes, which order.
  using Entry = std::tuple<std::string, Oid, Bytes>;
  const auto seal_bytes = [](const Visibility& visibility) {
    ByteWriter w;
    write_visibility(w, visibility);
    return w.buffer();
  };
  std::mt19937 rng(7);
  std::map<std::string, std::pair<int, Visibility>> tree;
  for (int i = 0; i < 40; ++i) tree[fmt::format("p{:03}", i * 2)] = {i + 1, Visibility::internal()};
  std::vector<Manifest> run;  // the walk views them: they must outlive it
  run.reserve(200);
  ManifestChainWalk walk;
  std::set<Entry> previous;
  for (int step = 0; step < 200; ++step) {
    const int edits = static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::string path = fmt::format("p{:03}", rng() % 90);
      switch (rng() % 3) {
        case 0:
          tree.erase(path);
          break;
        case 1:
          tree[path] = {static_cast<int>(rng() % 250), Visibility::internal()};
          break;
        default:
          tree[path] = {static_cast<int>(rng() % 250), Visibility::embargoed(rng() % 3)};
      }
    }
    std::vector<RawEntry> raw;
    for (const auto& [path, entry] : tree) raw.push_back({path, entry.first, entry.second});
    // Every tenth manifest is decoded first: it is walked whole and compared with nothing.
    run.push_back(deferred(raw));
    if (step % 10 == 5) (void)run.back().entries();
    std::set<Entry> current;
    for (const RawEntry& r : raw)
      current.emplace(r.path, oid_of(r.address), seal_bytes(r.visibility));
    std::set<Entry> yielded;
    walk.start(run.back());
    while (walk.next()) {
      EXPECT_TRUE(
          yielded.emplace(std::string(walk.path()), walk.address(), seal_bytes(walk.visibility()))
              .second);
    }
    for (const Entry& entry : yielded) EXPECT_TRUE(current.contains(entry)) << step;
    for (const Entry& entry : current) {
      if (!previous.contains(entry)) {
        EXPECT_TRUE(yielded.contains(entry)) << step;
      }
    }
    if (step % 10 == 5 || step == 0) {
      EXPECT_EQ(yielded, current) << step;
    } else if (edits == 0 && step % 10 != 6) {
      // Compared with a manifest of the same bytes: nothing is read entry by entry.
      EXPECT_TRUE(yielded.empty()) << step;
    }
    previous = std::move(current);
  }
}

// Bytes out of path order are not canonical: the walk reads the decoded map, every entry.
TEST(Manifest, ChainWalkReadsBytesOutOfOrderWhole) {
  Manifest first = deferred({{"a", 1, Visibility::internal()}, {"b", 2, Visibility::internal()}});
  Manifest swapped = deferred({{"b", 2, Visibility::internal()}, {"a", 1, Visibility::internal()}});
  ManifestChainWalk walk;
  walk.start(first);
  while (walk.next()) {
  }
  walk.start(swapped);
  std::vector<std::string> paths;
  while (walk.next()) paths.emplace_back(walk.path());
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "b"}));
}

// What the custody scan keeps of a run: each (path, address) pair once, with the visibility of
// the first manifest that names it, in the order first met. The chain walk must give exactly
// what walking every entry of every manifest gives.
using ScanPairs = std::vector<std::tuple<std::string, Oid, Visibility>>;

template <typename StartAndWalk>
ScanPairs chain_scan_pairs(std::size_t length, StartAndWalk&& each) {
  ScanPairs out;
  std::set<std::pair<std::string, Oid>> seen;
  for (std::size_t i = 0; i < length; ++i) {
    each(i, [&](std::string_view path, const Oid& address, const Visibility& visibility) {
      if (seen.emplace(std::string(path), address).second)
        out.emplace_back(std::string(path), address, visibility);
    });
  }
  return out;
}

// Random runs: small and large manifests (many compare blocks), single edits, bulk adds and
// removes, emptied and refilled trees, identical neighbours, paths whose lengths shift every
// later entry, few addresses (so equal bytes recur at other offsets), and now and then a
// manifest decoded first, out of path order, or naming a path twice.
TEST(Manifest, ChainWalkScanEqualsTheFullWalkOnRandomRuns) {
  using Tree = std::map<std::string, std::pair<int, Visibility>, PathLess>;
  const std::vector<std::string> stems{"a", "a/b", "a-b", "a.b", "src/x", "src/xy", "z"};
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed);
    const auto pick = [&](std::uint32_t n) { return static_cast<int>(rng() % n); };
    const auto any_visibility = [&]() {
      switch (pick(4)) {
        case 0:
          return Visibility::embargoed(static_cast<std::uint64_t>(pick(3)));
        case 1:
          return Visibility::restricted({pick(2) == 0 ? "x" : "yy"});
        default:
          return Visibility::internal();
      }
    };
    const int width = seed % 3 == 0 ? 900 : 60;
    const auto any_path = [&]() {
      return fmt::format("{}/{}", stems[static_cast<std::size_t>(pick(7))], pick(width));
    };
    Tree tree;
    std::vector<std::vector<RawEntry>> runs;
    std::vector<int> kinds;  // 0 canonical, 1 decoded first, 2 out of order, 3 repeated path
    for (int step = 0; step < 120; ++step) {
      switch (pick(8)) {
        case 0:  // identical to the one before
          break;
        case 1:  // a bulk add
          for (int n = pick(300); n > 0; --n) tree[any_path()] = {pick(5), any_visibility()};
          break;
        case 2: {  // a bulk remove of a range, sometimes everything
          if (pick(4) == 0) {
            tree.clear();
            break;
          }
          auto from = tree.lower_bound(any_path());
          for (int n = pick(200); n > 0 && from != tree.end(); --n) from = tree.erase(from);
          break;
        }
        default:  // a few single edits
          for (int n = 1 + pick(4); n > 0; --n) {
            const std::string path = any_path();
            switch (pick(4)) {
              case 0:
                tree.erase(path);
                break;
              case 1:
                tree[path].second = any_visibility();
                break;
              default:
                tree[path] = {pick(5), any_visibility()};
            }
          }
      }
      std::vector<RawEntry> raw;
      for (const auto& [path, entry] : tree) raw.push_back({path, entry.first, entry.second});
      int kind = 0;
      const int odd = pick(20);
      if (odd == 0) kind = 1;
      if (odd == 1 && raw.size() >= 2) {
        kind = 2;
        std::swap(raw.front(), raw.back());
      }
      if (odd == 2 && !raw.empty()) {
        kind = 3;
        raw.insert(raw.begin() + pick(static_cast<std::uint32_t>(raw.size())),
                   raw[static_cast<std::size_t>(pick(static_cast<std::uint32_t>(raw.size())))]);
        std::sort(raw.begin(), raw.end(), [](const RawEntry& a, const RawEntry& b) {
          return compare_paths(a.path, b.path) < 0;
        });
      }
      runs.push_back(std::move(raw));
      kinds.push_back(kind);
    }
    // Each walk over manifests of its own, so one's decoding cannot steer the other.
    const auto manifests = [&]() {
      std::vector<Manifest> out;
      for (std::size_t i = 0; i < runs.size(); ++i) {
        out.push_back(deferred(runs[i]));
        if (kinds[i] == 1) (void)out.back().entries();
      }
      return out;
    };
    const std::vector<Manifest> for_chain = manifests();
    const std::vector<Manifest> for_full = manifests();
    ManifestChainWalk chain;
    const ScanPairs chained = chain_scan_pairs(runs.size(), [&](std::size_t i, auto&& keep) {
      chain.start(for_chain[i]);
      while (chain.next()) keep(chain.path(), chain.address(), chain.visibility());
    });
    const ScanPairs full = chain_scan_pairs(runs.size(), [&](std::size_t i, auto&& keep) {
      ManifestEntryWalk walk(for_full[i]);
      while (walk.next()) keep(walk.path(), walk.address(), walk.visibility());
    });
    EXPECT_EQ(chained, full) << "seed " << seed;
  }
}

TEST(Manifest, BackslashPathsHaveNoCountsAndDecodeWithSlashes) {
  Manifest m = deferred({{"dir\\file", 1, Visibility::internal()}});
  EXPECT_FALSE(m.stored_counts());
  EXPECT_EQ(m.lookup("dir/file"), oid_of(1));
  EXPECT_TRUE(m.is_decoded());
  EXPECT_EQ(m.entries().begin()->first, "dir/file");
  EXPECT_EQ(m.counts(), (ManifestCounts{1, 0, 0}));
}

TEST(Manifest, ByteOrderIsNotPathOrder) {
  Manifest m = deferred({{"a.b", 1, Visibility::internal()}, {"a/b", 2, Visibility::internal()}});
  EXPECT_TRUE(std::holds_alternative<ManifestUnavailable>(m.raw_bytes()));
  EXPECT_FALSE(m.is_decoded());
  EXPECT_EQ(m.lookup("a/b"), oid_of(2));
  EXPECT_TRUE(m.is_decoded());
  EXPECT_EQ(m.entries().begin()->first, "a/b");
}

TEST(Manifest, RepeatedPathKeepsTheLaterEntryButCountsBoth) {
  Manifest m = deferred({{"p", 1, Visibility::internal()}, {"p", 2, Visibility::embargoed(5)}});
  EXPECT_EQ(m.counts(), (ManifestCounts{2, 0, 1}));
  EXPECT_TRUE(std::holds_alternative<ManifestUnavailable>(m.raw_bytes()));
  ASSERT_EQ(m.entries().size(), 1u);
  EXPECT_EQ(m.entries().at("p"), (ManifestEntry{oid_of(2), Visibility::embargoed(5)}));
}

TEST(Manifest, ValidationRefusals) {
  struct Case {
    Bytes entry;
    std::string error;
  };
  Bytes addr(32, 0);
  const Case cases[] = {
      {testing::concat({testing::bytes_of({1, 0, 0, 0, 0xff}), addr, testing::bytes_of({0})}),
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {testing::concat({testing::bytes_of({1, 0, 0, 0, 'a'}), addr,
                        testing::bytes_of({1, 1, 0, 0, 0, 1, 0, 0, 0, 0xc3})}),
       "incomplete utf-8 byte sequence from index 0"},
      {testing::concat({testing::bytes_of({1, 0, 0, 0, 'a'}), addr, testing::bytes_of({3})}),
       "bad vis tag 3"},
  };
  for (const auto& c : cases) {
    auto shared = std::make_shared<const Bytes>(c.entry);
    ByteCursor a(*shared);
    EXPECT_EQ(backend_text(decode_manifest_entries(a, 1, shared)), c.error);
    ByteCursor b(*shared);
    EXPECT_EQ(backend_text(decode_manifest_entries(b, 1)), c.error);
  }
}

TEST(Manifest, EveryPrefixFailsInBothModes) {
  auto buffer = buffer_of({{"a", 1, Visibility::restricted({"h1", "h2"})},
                           {"b/c", 2, Visibility::embargoed(3)},
                           {"d", 3, Visibility::internal()}});
  Bytes body(buffer->begin() + 4, buffer->end());
  testing::expect_every_prefix_fails(body, [](const Bytes& b) {
    auto shared = std::make_shared<const Bytes>(b);
    ByteCursor in(*shared);
    return decode_manifest_entries(in, 3, shared);
  });
  testing::expect_every_prefix_fails(body, [](const Bytes& b) {
    ByteCursor in(b);
    return decode_manifest_entries(in, 3);
  });
}

TEST(Manifest, ClonesOfDeferredManifestsStartUndecoded) {
  Manifest m = deferred({{"x", 1, Visibility::internal()}});
  m.entries();
  ASSERT_TRUE(m.is_decoded());
  Manifest copy = manifest_clone(m);
  EXPECT_FALSE(copy.is_decoded());
  EXPECT_EQ(copy.stored_counts(), m.stored_counts());
  EXPECT_EQ(copy, m);
  EXPECT_TRUE(copy.is_decoded());

  ManifestMap map;
  map.emplace("k", ManifestEntry{oid_of(7), Visibility::internal()});
  Manifest built = manifest_from_entries(map);
  Manifest built_copy = built;
  EXPECT_TRUE(built_copy.is_decoded());
  EXPECT_FALSE(built_copy.stored_counts());
  EXPECT_EQ(built_copy.entries(), map);

  Manifest moved = std::move(built);
  EXPECT_TRUE(built.entries().empty());  // NOLINT: moved-from stays usable
  EXPECT_EQ(moved.entries(), map);
}

TEST(Manifest, ConcurrentFirstUseDecodesOnce) {
  std::vector<RawEntry> entries;
  for (int i = 0; i < 200; ++i)
    entries.push_back({"f" + std::to_string(1000 + i), i, Visibility::internal()});
  Manifest m = deferred(entries);
  std::vector<const ManifestMap*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t)
    threads.emplace_back([&, t] { seen[t] = &m.entries(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(seen[0]->size(), 200u);
}

}  // namespace
}  // namespace varn::codec
