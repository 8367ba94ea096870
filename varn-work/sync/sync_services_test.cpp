/*
 * Runs pull_into_working against a signed local history, with a callback standing in for the
 * network fetch, and checks how push_payload_for_handle and bundle_for_push pass on a builder's
 * result. PullBed records two changes in a row, and its fetch then adds a third version to the
 * same workspace's engine, so the fold finds it there. The tests read the outcome from three
 * places: the heads of the graph, the files on disk and the returned report.
 */
#include "varn-work/sync/sync_services.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/merge/tree_merge.hpp"
#include "varn-core/store/custody_files.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-work/testing/signed_history.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {
namespace {

using codec::Oid;
using core::ReportKind;
using core::ReportRow;

// What the test's fetch hands back. The pull folds its own rows into report, while calls only has
// to come back unchanged in pulled->fetched.
struct PullFetched {
  core::MergeReport report;
  int calls = 0;
};

// "first" records a, "second" records b on it; the fetch then brings in a signed change that
// adds x on "first", beside "second".
struct PullBed : testing::SignedHistory {
  Oid first, second;
  std::optional<Oid> arrived;
  // Another run at the same time filed x's key while this one filed only the object: the key
  // stands in the position's keyring file, not in this handle.
  bool key_filed_elsewhere = false;
  PullBed() {
    first = record({{"a", "a\n"}}, "first");
    second = record({{"b", "b\n"}}, "second");
  }
  // Starts from the manifest of first, so the arriving version holds a and x but not b. With first
  // as its parent it is a sibling of second, which leaves two heads until a fold joins them.
  std::expected<PullFetched, CliError> fetch(Workspace& workspace) {
    codec::ManifestMap tree = workspace.engine.graph_manifest_or_empty(first);
    auto address = core::seal_and_store(workspace.engine, codec::as_bytes("x\n"),
                                        codec::Visibility::internal());
    EXPECT_TRUE(address.has_value());
    // The file's keyring is loaded before the new key is added, so keys already filed survive the
    // save. The handle's copy is erased last because at() still has to read it.
    if (key_filed_elsewhere) {
      auto filed = core::load_keyring(workspace.layout, core::keyring_path(workspace.layout));
      EXPECT_TRUE(filed.has_value());
      filed->insert_or_assign(*address, workspace.engine.keyring.at(*address));
      EXPECT_TRUE(
          core::save_keyring(workspace.layout, core::keyring_path(workspace.layout), *filed));
      workspace.engine.keyring.erase(*address);
    }
    tree.insert_or_assign("x", codec::ManifestEntry{*address, codec::Visibility::internal()});
    std::optional<codec::ChangeId> change;
    auto id = core::add_version(workspace.engine, {{first}, "from afar", std::move(tree)}, change,
                                {}, {});
    EXPECT_TRUE(id.has_value());
    EXPECT_TRUE(sign_change_record(workspace, *id));
    arrived = *id;
    // The row is written by hand as kRelayed, a marker that lets the tests tell the fetch's word
    // on x from the fold's.
    return PullFetched{{{"x", ReportRow{ReportKind::kRelayed, std::nullopt, std::nullopt}}}, 1};
  }
};

TEST(PullIntoWorking, FoldsWhatArrivedUnlessAskedNotTo) {
  struct Case {
    const char* what;
    bool no_surface;
    bool dirty;  // an edit no change records when the pull starts
    // Since second descends from first, the line has one head before the pull. One head afterwards
    // means the arrival was merged, two mean it still stands beside the line.
    std::size_t heads;
    bool snapshot;
    bool x_on_disk;
  };
  const std::vector<Case> cases = {
      {"the arrival is merged into the line and written", false, false, 1, false, true},
      {"--no-surface: only the fetch runs", true, false, 2, false, false},
      {"an edit is recorded first and the fold waits on that working change", false, true, 2, true,
       false},
  };
  for (const Case& c : cases) {
    PullBed bed;
    if (c.dirty) bed.edit({{"b", "edited\n"}});
    auto pulled = pull_into_working(bed.handle, c.no_surface,
                                    [&bed](Workspace& ws) { return bed.fetch(ws); });
    ASSERT_TRUE(pulled.has_value()) << c.what << ": " << pulled.error().message;
    EXPECT_EQ(pulled->fetched.calls, 1) << c.what;
    EXPECT_EQ(repo_heads(bed.handle).size(), c.heads) << c.what;
    EXPECT_EQ(pulled->snapshot.has_value(), c.snapshot) << c.what;
    EXPECT_EQ(bed.disk("x").has_value(), c.x_on_disk) << c.what;
    // The fetch's own row outranks whatever the fold said of the same path.
    ASSERT_TRUE(pulled->report.contains("x")) << c.what;
    EXPECT_EQ(pulled->report.at("x").kind, ReportKind::kRelayed) << c.what;
    // Recording the edit must not touch the file: b keeps the edited text, and the position now
    // stands on a working change.
    if (c.dirty) {
      EXPECT_EQ(bed.disk("b"), "edited\n") << c.what;
      EXPECT_EQ(pulled->snapshot->kind, MoveSnapshot::Kind::kRecorded) << c.what;
      EXPECT_EQ(bed.handle.working_slot.kind, WorkingSlot::Kind::kWorking) << c.what;
    }
  }
}

// The handle lacks x's key once the fetch ends, so x can reach the disk as readable text only if
// the pull picks the key up from the keyring file.
TEST(PullIntoWorking, TheFoldReadsWithKeysAnotherRunFiledMeanwhile) {
  PullBed bed;
  bed.key_filed_elsewhere = true;
  auto pulled =
      pull_into_working(bed.handle, false, [&bed](Workspace& ws) { return bed.fetch(ws); });
  ASSERT_TRUE(pulled.has_value()) << pulled.error().message;
  EXPECT_EQ(repo_heads(bed.handle).size(), 1u);
  EXPECT_EQ(bed.disk("x"), "x\n");
}

TEST(PullIntoWorking, AFetchRefusalIsReturnedAndNothingFolds) {
  PullBed bed;
  // Taken before the pull, so the comparison covers the head ids and not just their number.
  const auto heads = repo_heads(bed.handle);
  auto pulled =
      pull_into_working(bed.handle, false, [](Workspace&) -> std::expected<PullFetched, CliError> {
        return std::unexpected(cli_error("remote said no"));
      });
  ASSERT_FALSE(pulled.has_value());
  EXPECT_EQ(pulled.error().message, "remote said no");
  EXPECT_EQ(repo_heads(bed.handle), heads);
}

// The success path passes the argument through to the builder, 21 giving 42, and the failing path
// must keep the codec error's own code.
TEST(EngineBuilders, ACodecErrorBecomesTheErrorOfItsKind) {
  testing::SignedHistory bed;
  const auto built = [](core::Engine&, int n) -> codec::CodecResult<int> { return n * 2; };
  const auto failing = [](core::Engine&, const Oid& missing) -> codec::CodecResult<int> {
    return std::unexpected(codec::CodecError::not_found(missing));
  };
  EXPECT_EQ(push_payload_for_handle(bed.handle, built, 21).value(), 42);
  Oid missing{};
  missing[0] = 0xab;
  // Converted directly from the same codec error, so the test does not repeat the wording.
  const CliError expected = cli_error_from_codec(codec::CodecError::not_found(missing));
  const auto refused = bundle_for_push(bed.handle, failing, missing);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, expected.message);
  EXPECT_EQ(refused.error().code, expected.code);
  // Rules out the generic code, which would make the equality above pass without proving that the
  // kind survived.
  EXPECT_NE(refused.error().code, "error");
}

}  // namespace
}  // namespace varn::work
