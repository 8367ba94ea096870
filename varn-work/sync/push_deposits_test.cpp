#include "varn-work/sync/push_deposits.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn-work/testing/history_graph.hpp"

namespace varn::work {
namespace {

// The runner-key step never fails a push and says nothing while no runner is owed a key: not for
// a forge URL that names no repository, nor for one that does (its runner list is empty, and
// reading it asks nothing of the host, which here listens nowhere).
TEST(DepositRunnerKeysAfterPush, NoRunnerOwedIsASilentSuccess) {
  testing::HistoryGraph g;
  const codec::IdentityKeypair identity = codec::IdentityKeypair::generate();
  for (const std::string& url :
       std::vector<std::string>{"http://127.0.0.1:1", "http://127.0.0.1:1/forge/",
                                "http://127.0.0.1:1/k/" + std::string(64, 'a') + "/repo"}) {
    SCOPED_TRACE(url);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const auto deposited = deposit_runner_keys_after_push(g.handle, url, identity);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(deposited.has_value());
  }
}

}  // namespace
}  // namespace varn::work
