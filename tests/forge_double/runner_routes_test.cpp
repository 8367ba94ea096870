// The runner client against the forge double's runner routes: every body as the double received
// it, sent to the forge's base URL and signed by the caller, and the answers the client reads or
// refuses. The double is the built program on 127.0.0.1 port 0.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/forge_double_process.hpp"
#include "varn-codec/signed_envelope.hpp"
#include "varn-core/testing/temp_dir.hpp"
#include "varn-net/runner_client.hpp"

namespace varn::forge_double {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes untranslated, which matters because the bodies are compared byte for
// byte. A file that cannot be opened reads as empty.
std::string read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The order of the members matters: the process needs the directory, the namespace needs the key,
// and the target needs both the process's URL and the namespace. Destruction runs backwards, so
// the process object goes before its directory. The namespace starts with the caller's own key.
struct RunnerDouble {
  core::testing::TempDir dir;
  test::ForgeDoubleProcess forge{FORGE_DOUBLE_BINARY, dir.path() / "forge"};
  codec::IdentityKeypair me = codec::IdentityKeypair::generate();
  std::string ns = codec::hex_encode(me.public_key) + "/repo";
  // Written with trailing slashes: the calls reach the same routes.
  net::RunnerTarget target{forge.base_url() + "//", ns};

  // The bodies received so far, as (file name, payload of the signed envelope).
  std::vector<std::pair<std::string, std::string>> received() const {
    std::vector<fs::path> files;
    const fs::path where = dir.path() / "forge" / "received";
    if (fs::exists(where))
      for (const auto& entry : fs::directory_iterator(where)) files.push_back(entry.path());
    // Directory order is unspecified. The names start with a zero-padded number such as 000001, so
    // sorting them by text restores the order of arrival.
    std::ranges::sort(files);
    std::vector<std::pair<std::string, std::string>> out;
    for (const fs::path& file : files) {
      const std::string body = read_whole(file);
      auto opened = codec::open_envelope(codec::as_bytes(body), {});
      // An expectation rather than an assertion, so a body that fails to open is reported with its
      // file and still takes its place in the list, with an empty payload.
      EXPECT_TRUE(opened && opened->signer == me.public_key) << file;
      out.emplace_back(file.filename().string(),
                       opened ? std::string(opened->payload.begin(), opened->payload.end()) : "");
    }
    return out;
  }
  // The next call of the route answers these bytes with this status.
  void answer_once(std::string_view route, int status, std::string_view body) const {
    // A failed ASSERT returns from this helper only; the calling test is marked failed but goes
    // on.
    ASSERT_EQ(
        forge
            .post("/_double/raw?route=" + std::string(route) + "&status=" + std::to_string(status),
                  body)
            .status,
        200);
  }
};

std::string text_of(const codec::CodecResult<codec::Bytes>& bytes) {
  return std::string(bytes->begin(), bytes->end());
}

// Sends six client calls in a row, then checks the bodies the double recorded for them. The job
// seeded through the control route leaves no record, which is why the names run from 000001 to
// 000006 without a gap.
TEST(RunnerRoutes, EveryBodyAsReceivedAtTheBaseUrl) {
  RunnerDouble d;
  ASSERT_NE(d.forge.port(), 0) << d.forge.line();
  const codec::IdentityKeypair runner = codec::IdentityKeypair::generate();
  net::RunnerAddRequest add{runner.public_key, "ci", net::JobKinds{1}, {"docs/"}, std::nullopt};
  ASSERT_TRUE(net::client_runner_add(d.target, d.me, add));
  auto listed = net::fetch_runner_list(d.target, d.me);
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "ci");
  EXPECT_EQ((*listed)[0].path_scope, std::vector<std::string>{"docs/"});
  EXPECT_EQ((*listed)[0].registered_by, d.me.public_key);
  EXPECT_FALSE((*listed)[0].retired_at);

  const codec::Oid version = codec::Oid::from_span(codec::Bytes(32, 7)).value();
  ASSERT_EQ(
      d.forge.post("/_double/job?ns=" + d.ns, codec::hex_encode(version) + " 1 0 1 0 42").status,
      200);
  auto claimed =
      net::client_job_claim(d.target, d.me, net::StepKind::kCheck, net::TrustFloor::kMembers, 600);
  // Two levels: the call succeeded, and it brought a job. The second claim succeeds as well but
  // holds none.
  ASSERT_TRUE(claimed && *claimed);
  // The seeded "1 0 1 0 42" comes back as trigger main, kind check, member true, approved false
  // and number 42.
  EXPECT_EQ(**claimed,
            (net::RunnerJob{version, net::Trigger::kMain, net::StepKind::kCheck, true, false, 42}));
  // The queue is empty now: no job.
  auto none =
      net::client_job_claim(d.target, d.me, net::StepKind::kCheck, net::TrustFloor::kMembers, 600);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);

  net::JobVerdictRequest verdict;
  verdict.version = version;
  verdict.report = "check 0 1.0s";
  ASSERT_TRUE(net::client_job_verdict(d.target, d.me, verdict));
  auto fetched = net::client_job_fetch(d.target, d.me, version);
  ASSERT_TRUE(fetched) << fetched.error().message;
  // The fetch is signed by the caller's key, and no grant was deposited for it.
  EXPECT_TRUE(fetched->grants.empty());

  const std::vector<std::pair<std::string, std::string>> bodies = d.received();
  std::vector<std::string> names;
  for (const auto& [name, _] : bodies) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"000001-runners_add", "000002-runners_list",
                                             "000003-jobs_claim", "000004-jobs_claim",
                                             "000005-jobs_verdict", "000006-jobs_fetch"}));
  // The list's body is the head alone: [14, 0], 5, the repo key.
  std::string list_body{'\x0e', '\x00', '\x05', static_cast<char>(d.ns.size()), '\0', '\0', '\0'};
  // The name is 64 hex digits plus "/repo", 69 characters, so the little-endian length fits in its
  // first byte and the other three stay zero.
  list_body += d.ns;
  EXPECT_EQ(bodies[1].second, list_body);
  std::string claim_body = list_body;
  // Index 2 is the operation code, right after the two header bytes; the rest of the head is
  // shared with the list.
  claim_body[2] = '\x06';
  // After the head come the kind (0), the trust floor (1) and 600 as four little-endian bytes: 600
  // is 2 * 256 + 88, hence 58 02 00 00 in hex.
  claim_body += std::string{'\x00', '\x01', '\x58', '\x02', '\0', '\0'};
  EXPECT_EQ(bodies[2].second, claim_body);
  // These three are compared with the client's own encoders, so they show that the bytes arrive
  // unchanged. Only the list and claim bodies above pin a layout by hand.
  EXPECT_EQ(bodies[0].second, text_of(net::encode_runner_add(d.ns, add)));
  EXPECT_EQ(bodies[4].second, text_of(net::encode_job_verdict(d.ns, verdict)));
  EXPECT_EQ(bodies[5].second, text_of(net::encode_job_fetch(d.ns, version)));
}

// Each answer is primed for a single use, so answer_once has to come right before the call meant
// to receive it.
TEST(RunnerRoutes, AnswersTheClientRefuses) {
  RunnerDouble d;
  ASSERT_NE(d.forge.port(), 0) << d.forge.line();
  const auto claim = [&] {
    return net::client_job_claim(d.target, d.me, net::StepKind::kRun, net::TrustFloor::kLanded, 1);
  };
  // The header, a 1 for "a job follows", and a 32-byte version. Each row adds trigger, kind,
  // member, approved and an eight-byte number, a complete answer of 47 bytes, so the unknown code
  // is the only thing left to refuse.
  const std::string job_head = std::string{'\x0e', '\x00', '\x01'} + std::string(32, 'v');
  const std::string number(8, '\0');
  struct Row {
    const char* what;
    std::string route;
    int status;
    std::string body;
    std::string error;
  };
  // The third row's 404 has only white space for a body. The client takes that as a missing route,
  // whereas a 404 with words, tried after the loop, is passed on as the forge's own reason.
  const std::vector<Row> rows{
      {"kind 2", "/jobs/claim", 200, job_head + std::string{'\0', '\x02', '\0', '\0'} + number,
       "http: unknown step kind code 2"},
      {"trigger 2", "/jobs/claim", 200, job_head + std::string{'\x02', '\0', '\0', '\0'} + number,
       "http: unknown trigger code 2"},
      {"a forge without runner routes", "/jobs/claim", 404, " \n",
       "http: this forge has no runner claim route (/jobs/claim): it predates runners (#2158), "
       "which this client, varn 0.4.26, speaks — its operator upgrades it to a release carrying "
       "them"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    d.answer_once(row.route, row.status, row.body);
    auto refused = claim();
    ASSERT_FALSE(refused);
    // The whole message is compared, so rewording it in the client means changing the row too.
    EXPECT_EQ(net::net_error_display(refused.error()), row.error);
  }
  // A forge that knows the route and refuses says why, and the client passes that on.
  d.answer_once("/jobs/claim", 404, "no repo named so");
  auto reasoned = claim();
  ASSERT_FALSE(reasoned);
  EXPECT_NE(reasoned.error().message.find("no repo named so"), std::string::npos)
      << reasoned.error().message;
  EXPECT_EQ(reasoned.error().message.find("predates"), std::string::npos);

  // The runner list: a capability this build does not know, a name cut short, a missing route
  // that names the deposits' feature for /runners/deposit, and an answer past its 4 MiB.
  std::string entry = std::string(32, 'k') + std::string{'\x02', '\0', '\0', '\0'} + "ci";
  // A header, a count of one and an entry that stops after its name, so the next byte appended is
  // read as the kinds.
  std::string list = std::string{'\x0e', '\0', '\x01', '\0', '\0', '\0'} + entry;
  // 4 sets the third bit, beyond the kinds 0 to 3 a runner line may name. The client refuses at
  // this byte, before it misses the fields that should follow.
  d.answer_once("/runners/list", 200, list + std::string{'\x04'});
  EXPECT_EQ(net::fetch_runner_list(d.target, d.me).error().message,
            "capability bits 0b100 name a step kind this build does not know — upgrade rather "
            "than reading the runner as covering less than it does");
  // The name's length still says 2, but only "c" is left.
  d.answer_once("/runners/list", 200, list.substr(0, list.size() - 1));
  EXPECT_EQ(net::fetch_runner_list(d.target, d.me).error().message,
            "the forge's answer ends in the middle of a field");
  d.answer_once("/runners/deposit", 404, "");
  EXPECT_NE(net::client_runner_deposit(d.target, d.me, std::vector<codec::Bytes>{{1}})
                .error()
                .message.find("runner deposits and fetches (#2130)"),
            std::string::npos);
  // One byte over 4 * 1024 * 1024 = 4194304, the limit the message has to name.
  d.answer_once("/runners/list", 200, std::string(4 * 1024 * 1024 + 1, '\0'));
  auto over = net::fetch_runner_list(d.target, d.me);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().message.find("4194304"), std::string::npos) << over.error().message;
}

}  // namespace
}  // namespace varn::forge_double
