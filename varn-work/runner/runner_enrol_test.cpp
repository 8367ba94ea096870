/*
 * Checks how a runner is enrolled: which names are accepted, how its path scope is completed, and
 * what ends up on disk when its home file is written. The name and scope tests run tables of
 * inputs through one call each. The home tests work in a scratch directory with one fixed keypair,
 * so the file name and contents are predictable, and look at the returned path, modes, contents
 * and refusals. Two of them fork a child, one to obtain a dead process id and one to confine a
 * file size limit.
 */
#include "varn-work/runner/runner_enrol.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-work/runner/runner_home_write.hpp"
#include "varn-work/settings/peer_registry_update.hpp"
#include "varn-work/testing/scratch_dir.hpp"

namespace varn::work {
namespace {

// Position matters for some characters: `ci #2` passes because its '#' is not the first visible
// one, while `#x`, ` #x` and `\t#x` are refused. The inner space of `a b` passes, but the outer
// spaces of ` x ` do not.
TEST(RunnerEnrol, NamesThatTheRegistryCannotHoldAreRefused) {
  struct Case {
    std::string_view name;
    bool refused;
  };
  const Case cases[] = {
      {"r1", false},  {"ci #2", false}, {"a b", false}, {"a=b", true}, {" #x", true}, {"#x", true},
      {"\t#x", true}, {"a\nb", true},   {"a\r", true},  {"=", true},   {" x ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<CliError> refusal = runner_name_refusal(c.name);
    EXPECT_EQ(refusal.has_value(), c.refused);
    if (refusal) {
      EXPECT_EQ(refusal->code, "bad_flag_value");
    }
  }
  EXPECT_EQ(runner_name_refusal("a=b")->message,
            "--name a=b: a runner's name is stored as `name = key` in .varn/runners, so it "
            "cannot hold '=' or a line break or begin with '#'");
}

// An empty scope stays empty, while a scope with paths gains `.varnpipeline` at the end unless one
// of them already covers it. `.varnpipeline/`, `/` and `//` cover it and are sent as written;
// `.varnpipeline.d` merely shares its first letters, so the pipeline file is still added.
TEST(RunnerEnrol, TheScopeAlwaysReachesThePipelineFile) {
  using Paths = std::vector<std::string>;
  struct Case {
    Paths given;
    Paths sent;
  };
  const Case cases[] = {
      {{}, {}},
      {{"src"}, {"src", ".varnpipeline"}},
      {{"src", "docs/"}, {"src", "docs/", ".varnpipeline"}},
      {{".varnpipeline"}, {".varnpipeline"}},
      {{"src", ".varnpipeline/"}, {"src", ".varnpipeline/"}},
      {{"/"}, {"/"}},
      {{"src", "//"}, {"src", "//"}},
      {{".varnpipeline.d"}, {".varnpipeline.d", ".varnpipeline"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.given));
    EXPECT_EQ(complete_runner_scope(c.given), c.sent);
  }
}

// Uses the seed bytes 0, 1, 2 up to 31, so the private key's hex is the run from 00 to 1f that the
// contents test spells out, and each call yields the same public key and file name.
codec::IdentityKeypair runner_test_keypair() {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  return codec::IdentityKeypair::from_seed(codec::crypto::Ed25519Seed(seed));
}

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(RunnerHome, SixLinesNamedByTheKeyOwnerOnly) {
  const work::testing::ScratchDir dir;
  const codec::IdentityKeypair keypair = runner_test_keypair();
  const std::string pub = codec::hex_encode(keypair.public_key);
  const JobKinds both{3};
  // The leading space in the name must reach the file unchanged, and the kind bits 3, 1 for check
  // plus 2 for run, must be spelled `check,run`.
  auto written = write_runner_home(dir.path() / ".varn", "http://127.0.0.1:1/k/ab/demo", " r 1",
                                   both, keypair);
  ASSERT_TRUE(written.has_value()) << written.error().message;
  EXPECT_EQ(*written, dir.path() / ".varn" / "runner-homes" / (pub.substr(0, 16) + ".env"));
  EXPECT_EQ(read_whole(*written),
            "# varn runner home (ADR 0091 §3, #2130). This file holds the runner's PRIVATE "
            "key.\n"
            "VARN_RUNNER_FORGE=http://127.0.0.1:1/k/ab/demo\n"
            "VARN_RUNNER_NAME= r 1\n"
            "VARN_RUNNER_CAN=check,run\n"
            "VARN_RUNNER_PUBKEY=" +
                pub +
                "\n"
                "VARN_RUNNER_KEY=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
                "\n");
  struct stat st {};
  ASSERT_EQ(::stat(written->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(written->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An existing file of that name is never overwritten, whatever it holds.
  std::ofstream(*written, std::ios::trunc) << "kept\n";
  // The same keypair gives the same file name, so this call collides with the file above even
  // though its URL and name differ.
  auto again =
      write_runner_home(dir.path() / ".varn", "http://elsewhere/k/ab/demo", "r2", both, keypair);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().message.starts_with("could not write " + written->string() + ": "))
      << again.error().message;
  EXPECT_EQ(read_whole(*written), "kept\n");
}

TEST(RunnerHome, ALinkInThePlaceOfTheFileIsNotWrittenThrough) {
  const work::testing::ScratchDir dir;
  const codec::IdentityKeypair keypair = runner_test_keypair();
  const std::filesystem::path homes = dir.path() / ".varn" / "runner-homes";
  std::filesystem::create_directories(homes);
  const std::filesystem::path target = dir.path() / "elsewhere";
  // The link's target does not exist, so an open that followed the link would create it. The
  // target's continued absence shows that nothing was written through.
  std::filesystem::create_symlink(target, homes / runner_home_file_name(keypair.public_key));
  EXPECT_FALSE(
      write_runner_home(dir.path() / ".varn", "u/k/a/b", "r", JobKinds{1}, keypair).has_value());
  EXPECT_FALSE(std::filesystem::exists(target));
}

// A write killed midway leaves only a staging copy, never a file at the home's name; the next
// write removes the copies of writers that are gone and leaves a live writer's and other files.
TEST(RunnerHome, StagingCopiesOfDeadWritersAreSweptAndNoneIsLeft) {
  const work::testing::ScratchDir dir;
  const std::filesystem::path store = dir.path() / ".varn";
  const std::filesystem::path homes = store / "runner-homes";
  std::filesystem::create_directories(homes);
  // The child exits at once and is reaped by waitpid, so its process id no longer exists. Without
  // the reaping it would remain a zombie, which still answers a signal probe and would look like a
  // live writer.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string dead = std::to_string(child);
  const std::string live = std::to_string(::getpid());
  // Only a complete staging name with a dead writer and the right prefix may go. The others each
  // break one condition: the writer is this process, the name is a finished home file, the prefix
  // is `peers.`, or the process id is `x`.
  const struct {
    std::filesystem::path path;
    std::string prefix;
    bool swept;
  } cases[] = {
      {homes / (".0123456789abcdef.env." + dead + ".0.varn-tmp"), "", true},
      {homes / (".0123456789abcdef.env." + live + ".0.varn-tmp"), "", false},
      {homes / "0123456789abcdef.env", "", false},
      {store / (".runners." + dead + ".3.varn-tmp"), "runners.", true},
      {store / (".peers." + dead + ".0.varn-tmp"), "runners.", false},
      {store / (".runners.x.0.varn-tmp"), "runners.", false},
  };
  for (const auto& c : cases) std::ofstream(c.path) << "";
  auto written = write_runner_home(store, "u/k/a/b", "r", JobKinds{1}, runner_test_keypair());
  ASSERT_TRUE(written.has_value()) << written.error().message;
  sweep_dead_runner_staging(store, "runners.");
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(c.path), !c.swept) << c.path;
  // Of this write, only the home file itself stands.
  std::size_t staged = 0;
  for (const auto& entry : std::filesystem::directory_iterator(homes))
    staged += entry.path().filename().string().ends_with(".varn-tmp") ? 1 : 0;
  EXPECT_EQ(staged, 1u);  // the live writer's copy
}

// Under a file size limit of 0 (`ulimit -f 0`) neither the home file nor `.varn/runners` can be
// written: each refusal names its file.
TEST(RunnerHome, AWriteRefusedByTheFileSizeLimitNamesTheFile) {
  const work::testing::ScratchDir dir;
  const std::filesystem::path store = dir.path() / ".varn";
  std::filesystem::create_directories(store);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  // The limit and the ignored signal stay inside the child, so the test process can still write
  // files. SIGXFSZ would by default kill the child; ignored, it lets the write fail with an error
  // to report. The pipe is not a regular file, so the limit does not apply to it.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_FSIZE, &none);
    std::string said;
    auto home = write_runner_home(store, "u/k/a/b", "r", JobKinds{1}, runner_test_keypair());
    said += home ? std::string("written") : home.error().message;
    said += '\n';
    auto filed = update_runner_registry(
        core::StoreLayout::primary(store),
        [](identity::PeerRegistry& registry) { identity::registry_insert(registry, "r", "x"); });
    said += filed ? std::string("written") : filed.error().message;
    (void)!::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char buffer[4096];
  // Reading ends once every write end is closed, which is why the parent closed its own copy
  // first; otherwise this loop would wait forever.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, n);
  ::close(out[0]);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string homes = (store / "runner-homes").string();
  EXPECT_TRUE(said.starts_with("could not write " + homes + "/")) << said;
  EXPECT_NE(said.find("\ncould not write " + (store / "runners").string() + ": "),
            std::string::npos)
      << said;
}

TEST(RunnerHome, AStoreWhereNoFolderCanBeMadeNamesTheFolder) {
  const work::testing::ScratchDir dir;
  // A plain file occupies the folder's name, so the refusal comes from creating the directory,
  // before a home file name is worked out.
  dir.write(".varn/runner-homes", "a file, not a folder");
  auto written =
      write_runner_home(dir.path() / ".varn", "u/k/a/b", "r", JobKinds{1}, runner_test_keypair());
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().message.starts_with(
      "could not create " + (dir.path() / ".varn" / "runner-homes").string() + ": "))
      << written.error().message;
}

}  // namespace
}  // namespace varn::work
