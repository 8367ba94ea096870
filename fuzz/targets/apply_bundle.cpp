// Received bundles applied to a small position: the shared first version, and a tip over it whose
// a.txt the position can read. Whatever arrives, a refused bundle leaves the position as it was;
// an applied one holds every version it carried, records a conflict for every path it reports in
// conflict, and applying the same bytes again reports nothing and moves no head.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/apply_fixture.hpp"
#include "fuzz/fuzz.hpp"
#include "varn-codec/bundle.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/purge_intake.hpp"
#include "varn-core/sync/bundle_apply.hpp"

using namespace varn;

namespace {

constexpr std::uint64_t kNow = 1000;

core::Engine fixture_engine() {
  core::Engine engine = core::engine_for_new_store("/nonexistent/fuzz", fuzz::kApplyIdentity);
  const codec::IdentityKeypair author = fuzz::apply_author();
  engine.author_key = author.public_key;
  core::install_peer_purge_policy(engine, {author.public_key});

  codec::ChangeNode base = fuzz::apply_base_version();
  const codec::Oid base_id = base.version_id;
  engine.insert_version(std::move(base));

  auto text = core::seal_or_store(engine, codec::as_bytes("one\nfixture\nthree\n"),
                                  codec::Visibility::internal(), false);
  if (!text) fuzz::fail(__FILE__, __LINE__, "sealing the fixture's text");
  codec::ChangeNode tip;
  tip.parents = {base_id};
  tip.message = "tip";
  tip.manifest = codec::manifest_from_entries(
      {{"a.txt", codec::ManifestEntry{*text, codec::Visibility::internal()}},
       {"b.txt",
        codec::ManifestEntry{fuzz::apply_absent_address(0x32), codec::Visibility::internal()}}});
  tip.authored_at = 200;
  if (!codec::sign_change_node(tip, author)) fuzz::fail(__FILE__, __LINE__, "signing the tip");
  engine.insert_version(std::move(tip));
  return engine;
}

// What a refused bundle must leave as it was (the fixture holds no escrow to release).
struct Snapshot {
  std::vector<codec::Oid> heads;
  core::ConflictMap conflicts;
  std::vector<codec::Oid> keys;
  std::size_t attestations = 0;
  std::size_t purges = 0;
  std::size_t burned = 0;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const core::Engine& engine) {
  Snapshot s{engine.graph_heads(),       engine.conflicts,     {},
             engine.attestations.size(), engine.purges.size(), engine.burn.size()};
  for (const auto& [address, key] : engine.keyring) s.keys.push_back(address);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const codec::ByteView bytes = fuzz::input(data, size);
  core::Engine engine = fixture_engine();
  const Snapshot before = snapshot(engine);
  const core::ApplyOptions options{kNow, {}, core::HorizonMode::kNone, 0};

  auto report = core::apply_bundle(engine, bytes, options);
  if (!report) {
    VARN_FUZZ_EXPECT(snapshot(engine) == before);
    VARN_FUZZ_EXPECT(!codec::codec_error_display(report.error()).empty());
    return 0;
  }
  auto bundle = codec::decode_bundle(bytes);
  VARN_FUZZ_EXPECT(bundle.has_value());
  if (bundle->kind() == codec::BundleKind::Sync) {
    for (const codec::ChangeNode& node : bundle->body.changes) {
      VARN_FUZZ_EXPECT(engine.graph_holds(node.version_id));
    }
  } else {
    VARN_FUZZ_EXPECT(report->reconciled.empty());
  }
  for (const auto& [path, row] : report->reconciled) {
    VARN_FUZZ_EXPECT(row.kind != core::ReportKind::kConflict || engine.conflicts.contains(path));
  }
  VARN_FUZZ_EXPECT(report->beyond_horizon == 0);

  const Snapshot applied = snapshot(engine);
  auto again = core::apply_bundle(engine, bytes, options);
  VARN_FUZZ_EXPECT(again.has_value());
  VARN_FUZZ_EXPECT(again->reconciled.empty());
  VARN_FUZZ_EXPECT(engine.graph_heads() == applied.heads);
  return 0;
}
