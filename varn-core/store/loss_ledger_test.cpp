/*
 * Checks loss accepting against temporary stores whose graph names one object that was never
 * stored. Each test builds such a store, calls accept_losses, then looks at both the returned
 * value and the files left behind. Together they cover a ledger that is written, one that cannot
 * be saved and one that cannot be read, the two failures arriving as different alternatives of
 * AcceptLossError.
 */
#include "varn-core/store/loss_ledger.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/persist_codec.hpp"
#include "varn-core/testing/fixtures.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace varn::core {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A store whose one version names an object nobody stored.
codec::Oid store_missing_one(const TempDir& dir) {
  const codec::Oid gone = testing::oid(0x51, 0x07);
  const ChangeNode n = testing::node(testing::oid(1), {}, "one", {{"gone", gone}});
  const std::vector<const ChangeNode*> nodes{&n};
  const Bytes graph = encode_graph_file(nodes);
  testing::write_bytes(dir / "graph", std::string(graph.begin(), graph.end()));
  return gone;
}

// The counter value the next atomic write of this process takes; the staging file's name
// carries it.
std::uint64_t next_staging_counter() {
  // Taking a value uses it up, so the save gets the one after: if 7 is returned here, the name
  // must carry 8. Another staged write in between would shift it.
  return take_staging_counter() + 1;
}

TEST(LossLedger, AcceptsTheMissingOnce) {
  TempDir dir;
  const codec::Oid gone = store_missing_one(dir);
  auto first = accept_losses(dir.path());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->missing.size(), 1U);
  EXPECT_EQ(first->missing[0].address, gone);
  // The ledger is the bare address bytes, with no header or separator.
  EXPECT_EQ(testing::read_bytes(dir / "lost"), std::string(gone.begin(), gone.end()));
  EXPECT_FALSE(fs::exists(dir / "store.lock"));

  // The address is now in `lost`, so nothing counts as missing and the call returns before taking
  // the lock.
  auto second = accept_losses(dir.path());
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->missing.empty());
  EXPECT_EQ(second->acknowledged_lost, std::vector<codec::Oid>{gone});
}

TEST(LossLedger, AFailedLedgerWriteIsReportedAsTheWriteError) {
  TempDir dir;
  store_missing_one(dir);
  // A directory where the ledger's staging file must be created makes the save fail.
  fs::create_directories(dir / atomic_staging_name(dir / "lost", next_staging_counter()));

  auto accepted = accept_losses(dir.path());
  ASSERT_FALSE(accepted);
  const auto* write = std::get_if<std::error_code>(&accepted.error().cause);
  ASSERT_NE(write, nullptr);
  EXPECT_EQ(*write, std::errc::is_a_directory);
  EXPECT_FALSE(fs::exists(dir / "lost"));
  EXPECT_FALSE(fs::exists(dir / "store.lock"));
}

TEST(LossLedger, AnUnreadableLedgerIsACodecError) {
  TempDir dir;
  store_missing_one(dir);
  // An address is 32 bytes, so 40 bytes hold one and leave 8 over, which cannot be a list of whole
  // addresses.
  testing::write_bytes(dir / "lost", std::string(40, 'x'));
  auto accepted = accept_losses(dir.path());
  ASSERT_FALSE(accepted);
  const auto* error = std::get_if<codec::CodecError>(&accepted.error().cause);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->backend_message(), malformed_id_list_message("lost", 40));
}

}  // namespace
}  // namespace varn::core
