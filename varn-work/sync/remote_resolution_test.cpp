/*
 * Drives resolve_remote against real files in a scratch directory to pin which source names the
 * remote and what is refused. The fixture points the configuration environment into that
 * directory; a test writes the registry and scope files, then reads the URL or the refusal back as
 * one string through resolved(). Files stay in place within a test, so a later step has to
 * overwrite or remove what an earlier one wrote. The last test needs no files and checks the
 * choice of name on a Config built in memory.
 */
#include "varn-work/sync/remote_resolution.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "varn-work/settings/config.hpp"
#include "varn-work/testing/scratch_dir.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ScratchDir;

// A store directory and a global configuration home of its own; nothing else is read.
class RemoteResolution : public ::testing::Test {
 protected:
  // Resolution takes only the store path and the lane id from the handle, so no store has to be
  // opened.
  RemoteResolution() { handle_.store_dir = dir_.path() / ".varn"; }

  void registry(std::string_view text) const { dir_.write(".varn/config", text); }
  void local(std::string_view text) const { dir_.write(".varn/config.local", text); }
  // This path must agree with the XDG_CONFIG_HOME value set below, or the global scope would not
  // be found.
  void global(std::string_view text) const { dir_.write("xdg/varn/config", text); }
  fs::path local_path() const { return dir_.path() / ".varn" / "config.local"; }
  fs::path global_path() const { return dir_.path() / "xdg" / "varn" / "config"; }

  // The URL, or the message prefixed with "refused: ".
  std::string resolved(std::optional<std::string> url, std::optional<std::string> remote) const {
    auto answer = resolve_remote(handle_, RemoteSelector{std::move(url), std::move(remote)});
    return answer ? *answer : "refused: " + answer.error();
  }

  // Must stay the first member: the initializer of xdg_ calls dir_.path(), and members are built
  // in declaration order.
  ScratchDir dir_;
  ScopedEnv xdg_{"XDG_CONFIG_HOME", (dir_.path() / "xdg").string()};
  ScopedEnv home_{"HOME", std::nullopt};
  ScopedEnv profile_{"USERPROFILE", std::nullopt};
  Workspace handle_;
};

TEST_F(RemoteResolution, UrlThenRemoteFlagThenLocalDefaultThenGlobalThenOrigin) {
  registry("origin = https://o\nloc = https://l\nglob = https://g\nflag = https://f\n");
  struct Case {
    const char* local;
    const char* global;
    std::optional<std::string> url;
    std::optional<std::string> remote;
    std::string want;
  };
  // A source that gives a name settles the matter even if the name is unregistered: with `remote =
  // gone` the answer is a refusal, although origin is registered. The row with `other = x` shows
  // that a local file without the key falls through to origin.
  const std::vector<Case> cases{
      {"", "", "https://typed/x", "flag", "https://typed/x"},
      {"remote = loc\n", "remote = glob\n", std::nullopt, "flag", "https://f"},
      {"remote = loc\n", "remote = glob\n", std::nullopt, std::nullopt, "https://l"},
      {"", "remote = glob\n", std::nullopt, std::nullopt, "https://g"},
      {"other = x\n", "", std::nullopt, std::nullopt, "https://o"},
      {"", "", std::nullopt, "nope",
       "refused: no remote 'nope' configured — use `varn remote add nope <url>` or pass a URL "
       "directly"},
      {"remote = gone\n", "", std::nullopt, std::nullopt,
       "refused: no remote 'gone' configured — use `varn remote add gone <url>` or pass a URL "
       "directly"},
  };
  for (const Case& c : cases) {
    // Both files are rewritten for each row, with empty text where a scope sets nothing, so no
    // default carries over from the row before.
    local(c.local);
    global(c.global);
    EXPECT_EQ(resolved(c.url, c.remote), c.want) << c.local << "|" << c.global;
  }
}

TEST_F(RemoteResolution, AMissingRegistryNamesNoRemoteButAUrlStillResolves) {
  EXPECT_EQ(resolved(std::nullopt, std::nullopt),
            "refused: no remote 'origin' configured — use `varn remote add origin <url>` or pass "
            "a URL directly");
  // The colon before the port is enough to make this a URL, so it is returned before the registry
  // is consulted.
  EXPECT_EQ(resolved("relay.example:9000", std::nullopt), "relay.example:9000");
}

// A bare word (no scheme, port or path) reaches no host as typed: it is read as a remote's name,
// before any request.
TEST_F(RemoteResolution, ABareWordIsARemoteName) {
  registry("origin = https://o\nlab = http://127.0.0.1:4000\n");
  struct Case {
    std::string word;
    std::string want;
  };
  for (const Case& c : {
           // The hex escape ends before the s, which is no hex digit, so the word holds one escape
           // byte; the refusal shows it as a visible symbol in both places. A slash alone, as in
           // relays/lab, already makes a word pass through unchanged.
           Case{"lab", "http://127.0.0.1:4000"},
           Case{"nosuch",
                "refused: no remote 'nosuch' configured — use `varn remote add nosuch <url>` or "
                "pass a URL directly"},
           Case{"no\x1bsuch",
                "refused: no remote 'no␛such' configured — use `varn remote add no␛such "
                "<url>` or pass a URL directly"},
           Case{"relay.example:9000", "relay.example:9000"},
           Case{"http://lab", "http://lab"},
           Case{"relays/lab", "relays/lab"},
       }) {
    // The flag names a registered remote in every row, so the refusal of nosuch proves that an
    // unknown word does not fall back to it.
    EXPECT_EQ(resolved(c.word, "origin"), c.want) << c.word;
  }
}

// A scope file that exists but cannot be read fails the resolution with the configuration
// layer's own message, even when the name is given; a URL word reads no file at all.
TEST_F(RemoteResolution, UnreadableScopeFailsEvenWithTheRemoteFlag) {
  registry("origin = https://o\n");
  struct Case {
    ConfigScope scope;
    fs::path path;
    bool as_directory;
  };
  for (const Case& c : {Case{ConfigScope::kLocal, local_path(), true},
                        Case{ConfigScope::kGlobal, global_path(), true},
                        Case{ConfigScope::kGlobal, global_path(), false}}) {
    // Leaves one broken scope per row; remove_all copes with either a file or a directory from the
    // previous row.
    fs::remove_all(local_path());
    fs::remove_all(global_path());
    if (c.as_directory) {
      fs::create_directories(c.path);
    } else {
      // The first line is valid on its own, but the 0xff byte, which never occurs in UTF-8, makes
      // the whole file fail.
      dir_.write(fs::relative(c.path, dir_.path()), "remote = origin\n\xff\n");
    }
    // Loading the layer directly supplies the expected message, so the test does not repeat its
    // wording.
    const auto layer = load_config_layer(c.scope, c.path);
    ASSERT_FALSE(layer.has_value()) << c.path;
    EXPECT_EQ(resolved(std::nullopt, "origin"), "refused: " + layer.error());
    EXPECT_EQ(resolved(std::nullopt, std::nullopt), "refused: " + layer.error());
    EXPECT_EQ(resolved("https://typed", "origin"), "https://typed");
  }
  // Absent scope files are no error, unlike unreadable ones: the name falls through to origin and
  // resolves.
  fs::remove_all(local_path());
  fs::remove_all(global_path());
  EXPECT_EQ(resolved(std::nullopt, std::nullopt), "https://o");
}

TEST_F(RemoteResolution, PermissionDeniedScopeFails) {
  registry("origin = https://o\n");
  local("remote = origin\n");
  ASSERT_EQ(::chmod(local_path().c_str(), 0), 0);
  // Mode 0 does not stop a privileged user such as root, for whom the refusal below would never
  // come.
  if (::access(local_path().c_str(), R_OK) == 0) {
    GTEST_SKIP() << "this user reads files whatever their mode";
  }
  const std::string got = resolved(std::nullopt, "origin");
  EXPECT_TRUE(got.starts_with("refused: read local config " + local_path().string() + ": ")) << got;
}

TEST_F(RemoteResolution, HasAnyRemoteAndTheConfigHandle) {
  EXPECT_FALSE(has_any_remote(handle_));  // no registry
  registry("# only a comment\n\n");
  EXPECT_FALSE(has_any_remote(handle_));
  // The valid first line does not count: one bad byte makes the registry name no remote at all.
  registry("origin = https://o\n\xff\n");  // not UTF-8: unreadable
  EXPECT_FALSE(has_any_remote(handle_));
  registry("up = https://u\n");
  EXPECT_TRUE(has_any_remote(handle_));
  // The file has to go first, since a directory cannot be created under a name a file holds.
  fs::remove(dir_.path() / ".varn" / "config");
  fs::create_directories(dir_.path() / ".varn" / "config");
  EXPECT_FALSE(has_any_remote(handle_));

  // The lane id is handed on unchanged, while the path still points into the store directory.
  handle_.lane_id = "lane-1";
  const RemoteConfig config = load_remote_config(handle_);
  EXPECT_EQ(config.path, dir_.path() / ".varn" / "config");
  EXPECT_EQ(config.lane_id, "lane-1");
}

TEST_F(RemoteResolution, ConfiguredDefaultNameOrderWithoutARegistry) {
  Config config;
  // The local layer goes in first because the first layer holding the key wins: the answer is l
  // until that layer is erased, then g.
  config.layers.push_back({"local", {{"remote", "l"}}, ConfigScope::kLocal});
  config.layers.push_back({"global", {{"remote", "g"}}, ConfigScope::kGlobal});
  EXPECT_EQ(selected_remote_name(config, {std::nullopt, "f"}), "f");
  EXPECT_EQ(selected_remote_name(config, {std::nullopt, std::nullopt}), "l");
  config.layers.erase(config.layers.begin());
  EXPECT_EQ(selected_remote_name(config, {std::nullopt, std::nullopt}), "g");
  EXPECT_EQ(selected_remote_name(Config{}, {std::nullopt, std::nullopt}), "origin");
}

}  // namespace
}  // namespace varn::work
