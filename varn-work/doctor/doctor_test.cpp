#include "varn-work/doctor/doctor.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "varn-core/store/layout.hpp"
#include "varn-core/store/state_files.hpp"
#include "varn-work/telemetry/spool.hpp"
#include "varn-work/testing/scratch_dir.hpp"

namespace varn::work {
namespace {

namespace fs = std::filesystem;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::ScratchDir;
using Status = DoctorCheck::Status;

constexpr std::string_view kKeyLine =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBTi1WZ5cPH8lEq0Dm5UoqOa0QiY8lQW0P0xgFi3Qe2v";

// A store with every file the checks look for, no peers, no remotes, no shallow or deferred
// record, and a configuration folder of its own that holds no file yet.
class DoctorStore : public ::testing::Test {
 public:
  DoctorStore()
      : xdg_("XDG_CONFIG_HOME", (scratch_.path() / "xdg").string()), home_("HOME", std::nullopt) {
    reset();
  }
  void reset() const {
    fs::remove_all(scratch_.path() / "repo");
    fs::remove_all(scratch_.path() / "xdg");
    scratch_.write("repo/.varn/identity", "alice");
    scratch_.write("repo/.varn/id", "private");
    scratch_.write("repo/.varn/id.pub", std::string(kKeyLine) + " alice@varn\n");
    scratch_.write("repo/.varn/graph", ScratchDir::kEmptyRecord);
    scratch_.mkdir("repo/.varn/objects");
  }
  fs::path store() const { return scratch_.path() / "repo" / ".varn"; }
  fs::path config() const { return scratch_.path() / "xdg" / "varn" / "config"; }
  std::string spool() const { return (scratch_.path() / "xdg" / "varn" / "telemetry").string(); }
  void write(const fs::path& rel, std::string_view text) const { scratch_.write(rel, text); }
  std::vector<DoctorCheck> checks() const { return doctor_checks(store(), config()); }

  ScratchDir scratch_;
  ScopedEnv xdg_;
  ScopedEnv home_;
};

DoctorCheck ok(std::string_view name, std::string detail) {
  return {name, Status::kOk, std::move(detail), {}};
}
DoctorCheck info(std::string_view name, std::string detail) {
  return {name, Status::kInfo, std::move(detail), {}};
}
DoctorCheck fail(std::string_view name, std::string detail, std::string fix) {
  return {name, Status::kFail, std::move(detail), std::move(fix)};
}

TEST_F(DoctorStore, ASoloStoreReportsInfoForTheSyncRowsAndNoProblems) {
  const std::vector<DoctorCheck> got = checks();
  EXPECT_EQ(failed_check_count(got), 0u);
  EXPECT_EQ(render_doctor_report(got),
            "varn doctor — setup self-check\n"
            "\n"
            "  [ok]   keypair        identity keypair present (.varn/id)\n"
            "  [info] peers          none registered — matters only when syncing with others\n"
            "  [info] origin remote  none configured — matters only when syncing with others\n"
            "  [ok]   change graph   change DAG present (.varn/graph)\n"
            "  [ok]   object store   object store present (.varn/objects/)\n"
            "  [ok]   history        complete — no change here names a parent it lacks\n"
            "  [ok]   bodies         none deferred — no record says this store fetches bodies on "
            "demand\n"
            "  [ok]   global config  not present (optional — identity may come from `varn init "
            "--identity`)\n"
            "  [ok]   telemetry      off (the default; nothing is sent) — spool " +
                spool() +
                "\n"
                "  [ok]   identity name  `alice` matches the key it is published beside\n"
                "\n"
                "no problems found — a solo repo needs no peers or remotes\n");
}

// One change to the baseline store and the rows it must give, by index.
struct RowCase {
  std::string_view what;
  std::function<void(const DoctorStore&)> setup;
  std::vector<std::pair<std::size_t, DoctorCheck>> rows;
};

TEST_F(DoctorStore, EachRowAnswersWhatItFinds) {
  const std::string restore =
      "restore .varn/ from a backup, or re-clone with `varn clone <url> <dir>`";
  const std::string cfg = config().string();
  const std::string peers = (store() / "peers").string();
  const std::string repo_config = (store() / "config").string();
  const std::string refusal =
      "telemetry-endpoint = http://example.com/t is refused (NotHttps): https only, or plain http "
      "to the loopback literal 127.0.0.1 for a local listener";
  const RowCase cases[] = {
      {"no private key",
       [](const DoctorStore& s) { fs::remove(s.store() / "id"); },
       {{0, fail("keypair", "no identity keypair — .varn/id is missing", "varn keygen")}}},
      {"a peer and no origin",
       [](const DoctorStore& s) { s.write("repo/.varn/peers", "bob = " + std::string(kKeyLine)); },
       {{1, ok("peers", "1 peer(s) registered")},
        {2, fail("origin remote", "no `origin` remote configured — push/pull have no default relay",
                 "varn remote add origin <url>")}}},
      {"an origin and no peers",
       [](const DoctorStore& s) { s.write("repo/.varn/config", "origin = http://127.0.0.1:9\n"); },
       {{1, fail("peers", "no peers registered — grants and sealed delivery have no recipients",
                 "varn peer add <name> <pubkey>")},
        {2, ok("origin remote", "origin → http://127.0.0.1:9")}}},
      {"another remote only: not solo, origin still missing",
       [](const DoctorStore& s) { s.write("repo/.varn/config", "up = http://127.0.0.1:9\n"); },
       {{2, fail("origin remote", "no `origin` remote configured — push/pull have no default relay",
                 "varn remote add origin <url>")}}},
      {"an origin URL holding an escape is caged",
       [](const DoctorStore& s) { s.write("repo/.varn/config", "origin = x\x1b[2Jy\n"); },
       {{2, ok("origin remote", "origin → x␛[2Jy")}}},
      {"an origin URL's password is masked",
       [](const DoctorStore& s) {
         s.write("repo/.varn/config", "origin = https://u:hunter2@relay.example/x\n");
       },
       {{2, ok("origin remote", "origin → https://u:***@relay.example/x")}}},
      {"peers not UTF-8: its row fails, origin is judged alone",
       [](const DoctorStore& s) { s.write("repo/.varn/peers", "bob = \xff\n"); },
       {{1, fail("peers",
                 peers + " exists but could not be read (stream did not contain valid "
                         "UTF-8)",
                 "repair or remove " + peers)},
        {2, info("origin remote", "none configured — matters only when syncing with others")}}},
      {"peers is a directory",
       [](const DoctorStore& s) { s.write("repo/.varn/peers/x", ""); },
       {{1, fail("peers", peers + " exists but could not be read (not a regular file)",
                 "repair or remove " + peers)}}},
      {"the repo config over 16 MiB",
       [](const DoctorStore& s) {
         s.write("repo/.varn/config", "origin = http://127.0.0.1:9\n");
         fs::resize_file(s.store() / "config", 16 * 1024 * 1024 + 1);
       },
       {{1, info("peers", "none registered — matters only when syncing with others")},
        {2, fail("origin remote",
                 repo_config + " exists but could not be read (" + repo_config +
                     " is larger than 16777216 bytes)",
                 "repair or remove " + repo_config)}}},
      {"graph file missing",
       [](const DoctorStore& s) { fs::remove(s.store() / "graph"); },
       {{3, fail("change graph",
                 ".varn/graph is missing — the change DAG is gone or the store is corrupt",
                 restore)}}},
      {"objects is a file",
       [](const DoctorStore& s) {
         fs::remove(s.store() / "objects");
         s.write("repo/.varn/objects", "");
       },
       {{4, fail("object store",
                 ".varn/objects/ is missing — content-addressed objects are gone or the store is "
                 "corrupt",
                 restore)}}},
      {"shallow by one change",
       [](const DoctorStore& s) {
         ASSERT_TRUE(
             core::save_shallow(core::StoreLayout::primary(s.store()), 1, "clone --depth 1"));
       },
       {{5, info("history",
                 "SHALLOW — 1 boundary change, recorded by clone --depth 1; answers drawn from "
                 "history before that point are partial. `varn fetch --deepen all` completes it, "
                 "and `varn status` states the width live rather than as recorded")}}},
      {"shallow by three changes",
       [](const DoctorStore& s) {
         ASSERT_TRUE(core::save_shallow(core::StoreLayout::primary(s.store()), 3, "fetch"));
       },
       {{5, info("history",
                 "SHALLOW — 3 boundary changes, recorded by fetch; answers drawn from history "
                 "before that point are partial. `varn fetch --deepen all` completes it, and "
                 "`varn status` states the width live rather than as recorded")}}},
      {"deferred bodies with the remote unrecorded",
       [](const DoctorStore& s) {
         ASSERT_TRUE(
             core::save_deferred_bodies(core::StoreLayout::primary(s.store()), "", "clone --lazy"));
       },
       {{6, info("bodies",
                 "DEFERRED — this store's changes name object bodies it has never fetched, each "
                 "fetched from remote `unrecorded` when a question needs it (recorded by clone "
                 "--lazy). A verb that declares neither that it fetches each body first nor that "
                 "it reads none is refused here rather than risk reporting one absent")}}},
      {"global config well formed, with comments, blank and CRLF lines",
       [](const DoctorStore& s) {
         s.write("xdg/varn/config", "# note\r\n\r\nmachine-id = ab\r\n");
       },
       {{7, ok("global config", "parses cleanly (" + cfg + ")")}}},
      {"a comment without = is no fault",
       [](const DoctorStore& s) { s.write("xdg/varn/config", "# just words\na = b\n"); },
       {{7, ok("global config", "parses cleanly (" + cfg + ")")}}},
      {"the second line without = is quoted trimmed",
       [](const DoctorStore& s) {
         s.write("xdg/varn/config", "a = b\n   stray words  \r\nc = d\n");
       },
       {{7, fail("global config", "malformed line in " + cfg + ": `stray words`",
                 "edit " + cfg + " so every line is `key = value`")}}},
      {"global config not UTF-8",
       [](const DoctorStore& s) { s.write("xdg/varn/config", "a = \xff\n"); },
       {{7, fail("global config", cfg + " is not valid UTF-8", "repair or remove " + cfg)}}},
      {"global config over 16 MiB",
       [](const DoctorStore& s) {
         s.write("xdg/varn/config", "a = b\n");
         fs::resize_file(s.config(), 16 * 1024 * 1024 + 1);
       },
       {{7, fail("global config",
                 cfg + " exists but could not be read (" + cfg + " is larger than 16777216 bytes)",
                 "repair or remove " + cfg)}}},
      {"global config is a directory",
       [](const DoctorStore& s) { s.write("xdg/varn/config/x", ""); },
       {{7, fail("global config", cfg + " exists but could not be read (not a regular file)",
                 "repair or remove " + cfg)}}},
      {"global config is a FIFO",
       [](const DoctorStore& s) {
         fs::create_directories(s.config().parent_path());
         ASSERT_EQ(::mkfifo(s.config().c_str(), 0600), 0);
       },
       {{7, fail("global config", cfg + " exists but could not be read (not a regular file)",
                 "repair or remove " + cfg)}}},
      {"a dangling link is not present",
       [](const DoctorStore& s) {
         fs::create_directories(s.config().parent_path());
         fs::create_symlink("nowhere", s.config());
       },
       {{7, ok("global config",
               "not present (optional — identity may come from `varn init --identity`)")}}},
      {"a refused endpoint shows its password masked",
       [](const DoctorStore& s) {
         s.write("xdg/varn/config", "telemetry-endpoint = http://u:hunter2@example.com/t\n");
       },
       {{8, info("telemetry",
                 "off; a refused endpoint override is set (telemetry-endpoint = "
                 "http://u:***@example.com/t is refused (NotHttps): https only, or plain http to "
                 "the loopback literal 127.0.0.1 for a local listener)")}}},
      {"an accepted endpoint shows its password masked",
       [](const DoctorStore& s) {
         s.write("xdg/varn/config",
                 "telemetry-id = 00ff\ntelemetry-endpoint = https://u:hunter2@t.example/t\n");
       },
       {{8, ok("telemetry", "on — endpoint https://u:***@t.example/t, last send never, spool " +
                                (fs::path(cfg).parent_path() / "telemetry").string())}}},
      {"a refused endpoint while on",
       [](const DoctorStore& s) {
         s.write("xdg/varn/config",
                 "telemetry-id = 00ff\ntelemetry-endpoint = http://example.com/t\n");
       },
       {{8, fail("telemetry", "on, but its endpoint is refused: " + refusal,
                 "`varn config unset telemetry-endpoint` to send to the default, or set an https "
                 "URL")}}},
      {"a refused endpoint while off",
       [](const DoctorStore& s) {
         s.write("xdg/varn/config", "telemetry-endpoint = http://example.com/t\n");
       },
       {{8, info("telemetry", "off; a refused endpoint override is set (" + refusal + ")")}}},
      {"on, with a last send",
       [](const DoctorStore& s) {
         s.write("xdg/varn/config",
                 "telemetry-id = 00ff\ntelemetry-last-send = 1700000000\n"
                 "telemetry-endpoint = http://127.0.0.1:9/t\n");
       },
       {{8, ok("telemetry",
               "on — endpoint http://127.0.0.1:9/t, last send 1700000000 (unix "
               "seconds), spool " +
                   (fs::path(cfg).parent_path() / "telemetry").string())}}},
      {"on, never sent, the build's endpoint",
       [](const DoctorStore& s) { s.write("xdg/varn/config", "telemetry-id = 00ff\n"); },
       {{8, ok("telemetry", fmt::format("on — endpoint {}, last send never, spool {}",
                                        default_telemetry_endpoint(),
                                        (fs::path(cfg).parent_path() / "telemetry").string()))}}},
      {"no id.pub",
       [](const DoctorStore& s) { fs::remove(s.store() / "id.pub"); },
       {{9, info("identity name", "no public key to compare against")}}},
      {"id.pub without a comment",
       [](const DoctorStore& s) { s.write("repo/.varn/id.pub", std::string(kKeyLine) + "\n"); },
       {{9,
         info("identity name", "the key records no name, so nothing confirms it is `alice`'s")}}},
      {"identity renamed away from the key's comment",
       [](const DoctorStore& s) { s.write("repo/.varn/identity", "carol"); },
       {{9, fail("identity name",
                 "this repo calls itself `carol` but its key was minted for `alice` — a peer told "
                 "to `varn peer add carol <this key>` would seal every grant for `carol` to the "
                 "wrong identity (#1390, ADR 0015)",
                 "restore `alice` in .varn/identity, or `varn id rotate` to mint a key under "
                 "`carol`")}}},
      {"an identity written with a line end",
       [](const DoctorStore& s) { s.write("repo/.varn/identity", "alice\n"); },
       {{9, ok("identity name", "`alice` matches the key it is published beside")}}},
      {"an identity that holds no name",
       [](const DoctorStore& s) { s.write("repo/.varn/identity", "  \n"); },
       {{9, info("identity name", "no identity recorded to compare")}}},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    c.setup(*this);
    const std::vector<DoctorCheck> got = checks();
    ASSERT_EQ(got.size(), 10u);
    for (const auto& [index, want] : c.rows) EXPECT_EQ(got[index], want) << "row " << index;
  }
}

TEST_F(DoctorStore, FailuresAddFixLinesAndCountInTheSummary) {
  fs::remove(store() / "id");
  write("repo/.varn/peers", "bob = " + std::string(kKeyLine));
  const std::vector<DoctorCheck> got = checks();
  EXPECT_EQ(failed_check_count(got), 2u);
  const std::string report = render_doctor_report(got);
  EXPECT_NE(report.find("  [FAIL] keypair        no identity keypair — .varn/id is missing\n"
                        "                        fix: varn keygen\n"),
            std::string::npos)
      << report;
  EXPECT_TRUE(report.ends_with("\n\n2 problem(s) found — run the fixes above\n")) << report;
}

TEST(DoctorReport, AllOkEndsInAllChecksPassed) {
  const DoctorCheck only[] = {{"keypair", Status::kOk, "fine", {}}};
  EXPECT_EQ(
      render_doctor_report(only),
      "varn doctor — setup self-check\n\n  [ok]   keypair        fine\n\nall checks passed\n");
}

TEST_F(DoctorStore, NoConfigurationFolderReadsNoFile) {
  // The fallback path is relative to the current directory: a file there must not be read.
  write("cwd/.config/varn/config", "no equals sign here\n");
  ScopedCwd cwd(scratch_.path() / "cwd");
  const std::vector<DoctorCheck> got = doctor_checks(store(), std::nullopt);
  EXPECT_EQ(got[7].status, Status::kOk);
  EXPECT_EQ(got[7].detail,
            "not present (optional — identity may come from `varn init --identity`)");
}

TEST_F(DoctorStore, TheRepositoryIsFoundAboveAndBodyDeferredPositionsOpen) {
  ASSERT_TRUE(core::save_deferred_bodies(core::StoreLayout::primary(store()), "origin", "clone"));
  scratch_.mkdir("repo/sub");
  ScopedCwd cwd(scratch_.path() / "repo" / "sub");
  auto found = find_doctor_repo(".");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->store_dir, scratch_.path() / "repo" / ".varn");
  EXPECT_EQ(found->note, "repo: " + (scratch_.path() / "repo").string() + " (found from sub)");

  ScopedCwd outside(scratch_.path());
  auto none = find_doctor_repo(".");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("not a varn repo at ")) << none.error();
}

}  // namespace
}  // namespace varn::work
