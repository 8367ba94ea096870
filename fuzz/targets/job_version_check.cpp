// A forge's answer to a runner's job fetch, read as the runner checks it before a byte is
// written: the answer decoded, then the version proved from its bundle and opened with the
// deposits. The target checks the first node the bundle holds, so that the check goes past the
// node search. What the check opens is exactly the node's paths, each once.

#include <set>
#include <string>

#include "fuzz/fuzz.hpp"
#include "varn-codec/bundle.hpp"
#include "varn-net/runner_client.hpp"
#include "varn-work/runner/fetched_version.hpp"

using namespace varn;

namespace {

// The runner the seeds deposit for.
const codec::IdentityKeypair& job_check_runner() {
  static const codec::IdentityKeypair runner = [] {
    codec::crypto::Ed25519Seed seed;
    for (std::size_t i = 0; i < seed.size(); ++i) seed.data()[i] = 0x42;
    return codec::IdentityKeypair::from_seed(seed);
  }();
  return runner;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto fetched = net::decode_job_fetch(fuzz::input(data, size));
  if (!fetched) return 0;
  codec::Oid version{};
  std::size_t paths = 0;
  if (auto bundle = codec::decode_bundle(fetched->bundle);
      bundle && !bundle->body.changes.empty()) {
    version = bundle->body.changes.front().version_id;
    paths = codec::manifest_entries(bundle->body.changes.front().manifest).size();
  }
  auto checked = work::check_fetched_version(*fetched, version, job_check_runner(), 1000);
  if (!checked) {
    VARN_FUZZ_EXPECT(!checked.error().empty());
    return 0;
  }
  VARN_FUZZ_EXPECT(checked->opened.size() + checked->unopened.size() == paths);
  std::set<std::string> seen;
  for (const auto& row : checked->opened) VARN_FUZZ_EXPECT(seen.insert(row.first).second);
  for (const std::string& path : checked->unopened) VARN_FUZZ_EXPECT(seen.insert(path).second);
  return 0;
}
