#include "varn-core/sync/batches.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn-codec/crypto.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/testing/fixtures.hpp"

namespace varn::core {
namespace {

using codec::Oid;

// Random bytes do not compress, so the stored size follows the length asked for.
Oid stored_random(Engine& engine, std::size_t bytes) {
  codec::Bytes plain(bytes);
  codec::crypto::random_fill(plain);
  return seal_and_store(engine, plain, codec::Visibility::internal()).value();
}

std::vector<std::size_t> batch_sizes(const std::vector<ObjectBatch>& batches) {
  std::vector<std::size_t> out;
  for (const ObjectBatch& batch : batches) out.push_back(batch.size());
  return out;
}

TEST(BatchObjects, ThirtyTwoObjectsABatch) {
  Engine engine = engine_for_new_store("/r", "me");
  std::vector<Oid> addresses;
  for (int i = 0; i < 70; ++i) addresses.push_back(stored_random(engine, 16));
  const auto batches = batch_objects(engine, addresses, kBatchObjectCount, kBatchByteLimit);
  EXPECT_EQ(batch_sizes(batches), (std::vector<std::size_t>{32, 32, 6}));
  // Each batch holds a run of the list, in list order.
  EXPECT_TRUE(batches[1].contains(addresses[32]));
  EXPECT_TRUE(batches[2].contains(addresses[69]));
}

TEST(BatchObjects, EightMebibytesOfStoredBytes) {
  Engine engine = engine_for_new_store("/r", "me");
  const std::size_t three = 3 * 1024 * 1024;
  const Oid a = stored_random(engine, three);
  const Oid b = stored_random(engine, three);
  const Oid c = stored_random(engine, three);
  EXPECT_GT(stored_object_size(engine, a), three);  // the ciphertext's tag and the stored fields
  // Two fit under the limit, a third would pass it.
  const std::vector<Oid> list{a, b, c};
  EXPECT_EQ(batch_sizes(batch_objects(engine, list, kBatchObjectCount, kBatchByteLimit)),
            (std::vector<std::size_t>{2, 1}));
  // At exactly the limit a batch still closes only once the next object would pass it.
  const std::uint64_t two = stored_object_size(engine, a) + stored_object_size(engine, b);
  EXPECT_EQ(batch_sizes(batch_objects(engine, list, kBatchObjectCount, two)),
            (std::vector<std::size_t>{2, 1}));
  EXPECT_EQ(batch_sizes(batch_objects(engine, list, kBatchObjectCount, two - 1)),
            (std::vector<std::size_t>{1, 1, 1}));
}

TEST(BatchObjects, AnOversizedObjectTravelsAlone) {
  Engine engine = engine_for_new_store("/r", "me");
  const Oid small1 = stored_random(engine, 100);
  const Oid big = stored_random(engine, kBatchByteLimit + 1);
  const Oid small2 = stored_random(engine, 100);
  const std::vector<Oid> list{small1, big, small2};
  const auto batches = batch_objects(engine, list, kBatchObjectCount, kBatchByteLimit);
  ASSERT_EQ(batch_sizes(batches), (std::vector<std::size_t>{1, 1, 1}));
  EXPECT_EQ(batches[1], ObjectBatch{big});
}

TEST(BatchObjects, AnAbsentObjectWeighsNothingAndStillCounts) {
  Engine engine = engine_for_new_store("/r", "me");
  const Oid absent = testing::oid(7);
  EXPECT_EQ(stored_object_size(engine, absent), 0u);
  const Oid held = stored_random(engine, 1000);
  const std::vector<Oid> list{absent, held, testing::oid(8)};
  // The byte limit the held object alone fills: the absent ones add nothing to it.
  const std::uint64_t limit = stored_object_size(engine, held);
  EXPECT_EQ(batch_sizes(batch_objects(engine, list, 3, limit)), (std::vector<std::size_t>{3}));
  EXPECT_EQ(batch_sizes(batch_objects(engine, list, 2, limit)), (std::vector<std::size_t>{2, 1}));
  EXPECT_TRUE(batch_objects(engine, {}, 32, limit).empty());
}

}  // namespace
}  // namespace varn::core
