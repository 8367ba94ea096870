// A push long enough for several batches, between alice and bob through a relay: every version,
// object and attestation lands and reads back on the other side, the batches go in the order the
// relay must see them, and a relay that refuses one batch is sent nothing after it.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/cli/relay_peers.hpp"
#include "tests/support/scripted_host.hpp"
#include "varn-codec/attestation.hpp"
#include "varn-codec/ids.hpp"
#include "varn-core/store/attestation_files.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

// 100 files over two changes: with 32 objects a batch, four batches.
constexpr int kPipelineFiles = 100;

std::string pipeline_file_name(int i) {
  return "f" + std::to_string(i) + ".txt";
}
std::string pipeline_file_text(int i) {
  return "file " + std::to_string(i) + " of the long push\n";
}

std::string pipeline_pushed_line(std::size_t objects, const std::string& url, std::size_t batches) {
  return "pushed " + std::to_string(objects) + " new object(s) to " + url + " in " +
         std::to_string(batches) + " batch(es) — resumable (re-run to continue if interrupted)\n";
}

// alice records files 0-59 as "first" and 60-99 as "second", and signs off both.
void pipeline_record(RelayPeers& p) {
  for (int i = 0; i < kPipelineFiles; ++i) {
    if (i == 60) {
      ASSERT_EQ(p.alice({"new", "-m", "first"}).status, 0);
    }
    p.s.write_file(fs::path("alice") / pipeline_file_name(i), pipeline_file_text(i));
  }
  ASSERT_EQ(p.alice({"new", "-m", "second"}).status, 0);
  ASSERT_EQ(p.alice({"attest", "HEAD~1", "reviewed"}).status, 0);
  ASSERT_EQ(p.alice({"attest", "HEAD", "tested"}).status, 0);
}

// The subjects of the log's porcelain rows, newest first.
std::vector<std::string> pipeline_subjects(const Result& log) {
  std::vector<std::string> out;
  std::istringstream in(log.out);
  for (std::string line; std::getline(in, line);) {
    const auto tab = line.rfind('\t');
    if (tab != std::string::npos) out.push_back(line.substr(tab + 1));
  }
  return out;
}

// The (subject, body) of every attestation a user's store holds.
std::set<std::pair<std::string, std::string>> pipeline_attestations(const RelayPeers& p,
                                                                    const fs::path& user) {
  const std::string bytes = p.s.read_file(user / ".varn" / "attestations");
  std::set<std::pair<std::string, std::string>> out;
  auto held = core::decode_attestations(codec::as_bytes(std::string_view(bytes)));
  EXPECT_TRUE(held.has_value());
  if (!held) return out;
  for (const auto& [key, a] : *held) out.emplace(codec::oid_short_hex(a.subject), a.body);
  return out;
}

// bob pulls and holds both changes, in order, every file alice wrote, and both sign-offs.
void pipeline_bob_holds_everything(RelayPeers& p) {
  const Result pulled = p.bob({"pull"});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  const std::vector<std::string> subjects = pipeline_subjects(p.bob({"log", "--porcelain"}));
  const std::vector<std::string> expected_prefix{"second", "first"};
  std::vector<std::string> signed_subjects;
  for (const std::string& subject : subjects) {
    if (subject == "first" || subject == "second") signed_subjects.push_back(subject);
  }
  EXPECT_EQ(signed_subjects, expected_prefix) << p.bob({"log", "--porcelain"}).out;
  for (int i = 0; i < kPipelineFiles; ++i) {
    EXPECT_EQ(p.s.read_file(fs::path("bob") / pipeline_file_name(i)), pipeline_file_text(i)) << i;
  }
  EXPECT_EQ(pipeline_attestations(p, "bob"), pipeline_attestations(p, "alice"));
  EXPECT_EQ(pipeline_attestations(p, "bob").size(), 2u);
}

TEST(PushPipeline, ManyBatchesLandEveryVersionAndAttestation) {
  RelayPeers p;
  pipeline_record(p);
  ScriptedHost watch(p.s.home() / "watch", p.url);
  const Result pushed = p.alice({"push", watch.url()});
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  EXPECT_TRUE(pushed.out.starts_with(pipeline_pushed_line(kPipelineFiles, watch.url(), 4)))
      << pushed.out;
  std::size_t stows = 0;
  for (const ScriptedHost::Call& call : watch.calls()) stows += call.path == "/stow" ? 1 : 0;
  EXPECT_EQ(stows, 4u);
  pipeline_bob_holds_everything(p);
  // Nothing is left to send.
  const Result again = p.alice({"push", watch.url()});
  EXPECT_TRUE(again.out.starts_with(pipeline_pushed_line(0, watch.url(), 0))) << again.out;
}

TEST(PushPipeline, ARelayRefusingTheSecondBatchIsSentNoMore) {
  RelayPeers p;
  pipeline_record(p);
  ScriptedHost refusing(p.s.home() / "refusing", p.url);
  refusing.answer("/stow", {.status = 503, .body = "busy"}, 2);
  const Result cut = p.alice({"push", refusing.url()});
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(cut.out, "");
  EXPECT_NE(cut.err.find("503"), std::string::npos) << cut.err;
  std::vector<std::string> stows;
  for (const ScriptedHost::Call& call : refusing.calls()) {
    if (call.path == "/stow") stows.push_back(call.answered ? "refused" : "forwarded");
  }
  EXPECT_EQ(stows, (std::vector<std::string>{"forwarded", "refused"}));
  EXPECT_EQ(p.alice({"op", "log"}).out.find("push →"), std::string::npos);

  // The relay declares nothing yet: the versions travel in the last batch.
  ASSERT_EQ(p.bob({"pull"}).status, 0);
  EXPECT_FALSE(fs::exists(p.s.work() / "bob" / pipeline_file_name(0)));

  // The next push sends what the first batch did not: 68 objects in three batches.
  const Result again = p.alice({"push"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(again.out.starts_with(pipeline_pushed_line(kPipelineFiles - 32, p.url, 3)))
      << again.out;
  pipeline_bob_holds_everything(p);
}

}  // namespace
}  // namespace varn::test
