// `push` killed at every durable step it takes: writing what it delivered into the attestation
// ledger and recording the operation that makes it a barrier. Every run meets a relay started
// afresh over the directory the prepared sandbox left, so each crash is against the same host.
// After each crash the repository opens and verifies, and the push run again leaves the
// repository, its ledger and the relay as an uninterrupted push leaves them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/crash/crash_harness.hpp"
#include "tests/crash/sync_crash_fixture.hpp"
#include "varn-codec/attestation.hpp"
#include "varn-codec/ids.hpp"
#include "varn-core/store/attestation_files.hpp"
#include "varn-identity/openssh_key.hpp"

namespace varn::test::crash {
namespace {

namespace fs = std::filesystem;

std::string push_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// alice's two changes, and her sign-off over the newer one: the push carries it with its change
// and writes it into the ledger as delivered.
codec::Attestation push_prepare(Sandbox& s) {
  s.varn_ok({"init", "--identity", "alice"});
  s.write_file("a.txt", "a\n");
  s.varn_ok({"new", "-m", "base"});
  s.write_file("b.txt", "b\n");
  s.varn_ok({"new", "-m", "second"});
  std::istringstream log(s.varn({"log", "--porcelain"}).out);
  std::string newest;
  for (std::string line; std::getline(log, line);) {
    if (line.starts_with("*\t") && line.ends_with("\tsecond")) {
      newest = line.substr(2, line.find('\t', 2) - 2);
    }
  }
  codec::Attestation attestation;
  const auto subject = codec::parse_hex_id<codec::Oid>(newest);
  const auto file =
      identity::openssh::parse_private_key_file(push_file_bytes(s.work() / ".varn" / "id"));
  EXPECT_TRUE(subject && file) << newest;
  if (!subject || !file) return attestation;
  const auto key = identity::openssh::read_plain(*file);
  EXPECT_TRUE(key && key->keypair);
  if (!key || !key->keypair) return attestation;
  attestation.body = "reviewed";
  attestation.subject = *subject;
  attestation.signer = key->keypair->public_key;
  attestation.signature = key->keypair->sign(
      codec::attestation_signed_bytes(attestation.subject, attestation.signer, attestation.body));
  codec::AttestationMap map;
  codec::attestation_map_insert(map, attestation);
  // Written here as plain bytes: this process takes no durable step of the store itself.
  const codec::Bytes bytes = core::encode_attestations(map);
  std::ofstream out(s.work() / ".varn" / "attestations", std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return attestation;
}

// The repository, its operation log, and whether the ledger says the sign-off reached `url`.
std::string push_state(const Sandbox& s, const std::string& url,
                       const codec::Attestation& attestation) {
  const std::string ledger = push_file_bytes(s.work() / ".varn" / "attestation-ledger");
  std::string delivered = "ledger: none\n";
  if (!ledger.empty()) {
    auto decoded = core::decode_attestation_ledger(codec::as_bytes(ledger));
    delivered = !decoded ? "ledger: unreadable\n"
                : decoded->entries.contains(core::attestation_ledger_digest(url, attestation))
                    ? "ledger: the sign-off delivered to <url>, " +
                          std::to_string(decoded->entries.size()) + " entry(ies)\n"
                    : "ledger: the sign-off not delivered to <url>\n";
  }
  return sync_without_url(
      repository_state(s) + "ops:\n" + sync_run_text(s.varn({"op", "log"})) + delivered, url);
}

// Each share kills the push at the steps n with (n - 1) % kPushShares == its share.
constexpr std::uint64_t kPushShares = 2;

class PushCrash : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(PushCrash, EveryStepThenTheRerunLeavesWhatAnUninterruptedPushLeaves) {
  Sandbox s;
  const codec::Attestation attestation = push_prepare(s);
  s.save();
  const fs::path relay_dir = s.base() / "home" / "relay";
  const std::string before = repository_state(s);

  // The uninterrupted push, its steps traced.
  const fs::path trace = s.base() / "trace";
  std::string after;
  std::string served_after;
  {
    s.restore();
    ServedRelay relay(s, relay_dir);
    ASSERT_NE(relay.port(), 0);
    const RunResult whole = s.varn({"push", relay.url()}, {{"VARN_CRASH_TRACE", trace.string()}});
    ASSERT_EQ(whole.status, 0) << whole.err;
    after = normalized(push_state(s, relay.url(), attestation), before);
    served_after = sync_served_state(relay);
  }
  ASSERT_NE(after.find("ledger: the sign-off delivered to <url>"), std::string::npos) << after;
  ASSERT_NE(after.find("push → <url>"), std::string::npos) << after;
  ASSERT_NE(served_after.find("fetched 2 versions, 2 objects, 1 attestations"), std::string::npos)
      << served_after;
  const std::vector<std::string> steps = sync_file_lines(trace);
  // The steps cover both records the push keeps: the ledger and the operation log.
  const auto steps_on = [&](std::string_view what) {
    return std::ranges::count_if(
        steps, [&](const std::string& step) { return step.find(what) != std::string::npos; });
  };
  EXPECT_GT(steps_on("attestation-ledger"), 0) << "no step writes the ledger";
  EXPECT_GT(steps_on("\tops: "), 0) << "no step records the operation";

  std::uint64_t reran = 0;
  for (std::uint64_t n = 1 + GetParam(); n <= steps.size(); n += kPushShares) {
    SCOPED_TRACE("killed before step " + steps[n - 1]);
    s.restore();
    ServedRelay relay(s, relay_dir);
    ASSERT_NE(relay.port(), 0);
    const RunResult crashed = s.varn({"push", relay.url()}, {{"VARN_CRASH_AT", std::to_string(n)}});
    ASSERT_EQ(crashed.status, kKilled) << crashed.err;
    age_store_lock(s.work() / ".varn");
    for (const char* reader : {"log", "status"}) {
      const RunResult read = s.varn({reader});
      EXPECT_EQ(read.status, 0) << reader << ": " << read.err;
    }
    const RunResult verify = s.varn({"verify"});
    EXPECT_TRUE(verify.status == 0 && verify.out.starts_with("all objects OK"))
        << verify.out << verify.err;
    const std::string left = normalized(push_state(s, relay.url(), attestation), before);
    if (left != after) {
      ++reran;
      const RunResult again = s.varn({"push", relay.url()});
      EXPECT_EQ(again.status, 0) << again.err;
      EXPECT_EQ(normalized(push_state(s, relay.url(), attestation), before), after)
          << "state after the crash:\n"
          << left;
    }
    EXPECT_EQ(sync_served_state(relay), served_after);
  }
  std::cout << "push: " << steps.size() << " durable steps; " << reran
            << " crash(es) in this share left the push to do again\n";
  RecordProperty("durable_steps", static_cast<int>(steps.size()));
}

INSTANTIATE_TEST_SUITE_P(CrashPoints, PushCrash, ::testing::Range<std::uint64_t>(0, kPushShares),
                         [](const auto& info) { return "Share" + std::to_string(info.param + 1); });

}  // namespace
}  // namespace varn::test::crash
