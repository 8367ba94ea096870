/*
 * Checks the configuration layers and the atomic file replacement beneath them against real files.
 * The fixture gives each test an empty directory and points `XDG_CONFIG_HOME` into it, so the
 * user's own configuration is not touched. The earlier tests cover where the global file lies,
 * which layer wins, what a rewrite keeps and which writes are refused, with messages compared word
 * for word. The later ones call `replace_file_atomically` directly and then list the directory, so
 * that a leftover temporary file would show up.
 */
#include "varn-work/settings/config.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "varn-work/base/atomic_file.hpp"

namespace varn::work {
namespace {

namespace fs = std::filesystem;

// A scratch directory and the three variables that locate the global file, restored afterwards.
class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"XDG_CONFIG_HOME", "HOME", "USERPROFILE"}) {
      // Only variables that were set are saved; absence from the map tells `TearDown` to unset the
      // variable and not to restore it as empty.
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
    // The process id and the test name keep tests that run at the same time in separate
    // directories.
    dir_ = fs::path(::testing::TempDir()) /
           ("config-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids get reused, so an earlier run that was cut short may have left a directory of
    // this name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str(), 1);
  }
  void TearDown() override {
    for (const char* name : {"XDG_CONFIG_HOME", "HOME", "USERPROFILE"}) {
      if (auto it = saved_.find(name); it != saved_.end()) {
        ::setenv(name, it->second.c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
    fs::remove_all(dir_);
  }
  static void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary that closes at the end of the statement, so the text is in the
    // file before the test goes on. Binary mode keeps the bytes exact.
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static std::vector<std::string> names_in(const fs::path& d) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
    // Directory iteration has no specified order, so the names are sorted to be comparable with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path global_path() const { return dir_ / "xdg" / "varn" / "config"; }

  std::map<std::string, std::string> saved_;
  fs::path dir_;
};

TEST_F(ConfigFiles, GlobalPathFollowsTheEnvironment) {
  EXPECT_EQ(user_config_path(), global_path());
  ::setenv("XDG_CONFIG_HOME", "", 1);
  ::setenv("HOME", "/home/u", 1);
  // An empty `XDG_CONFIG_HOME` counts as unset, so HOME is used and `.config` is added to it.
  EXPECT_EQ(user_config_path(), fs::path("/home/u/.config/varn/config"));
  ::unsetenv("HOME");
  ::setenv("USERPROFILE", "/profile", 1);
  EXPECT_EQ(user_config_path(), fs::path("/profile/.config/varn/config"));
  ::unsetenv("USERPROFILE");
  // `XDG_CONFIG_HOME` is still the empty string here, so none of the three variables is usable.
  // The directory is then absent, yet a path is still given for display.
  EXPECT_EQ(user_config_dir(), std::nullopt);
  EXPECT_EQ(user_config_path(), fs::path(".config/varn/config"));
  EXPECT_EQ(env_dir_or_home("XDG_CACHE_HOME", ".cache"), std::nullopt);
}

TEST_F(ConfigFiles, LocalWinsOverGlobalAndRowsNameTheSupplier) {
  // Both files hold `remote` with different values, and each holds one key of its own, so
  // precedence and fallback can be told apart.
  write(dir_ / "store" / "config.local", "remote = a\nonly-local = 1\n");
  write(global_path(), "remote = b\nidentity = alice\n");
  auto config = load_repo_config(dir_ / "store");
  ASSERT_TRUE(config.has_value()) << config.error();
  const auto remote = config_lookup(*config, "remote");
  ASSERT_TRUE(remote.has_value());
  EXPECT_EQ(remote->value, "a");
  EXPECT_EQ(remote->scope, ConfigScope::kLocal);
  EXPECT_EQ(remote->path, dir_ / "store" / "config.local");
  EXPECT_EQ(config_lookup(*config, "identity")->scope, ConfigScope::kGlobal);
  EXPECT_EQ(config_lookup(*config, "absent"), std::nullopt);

  const auto rows = merged_config_rows(*config);
  // The four entries have three distinct keys, listed in byte order: `identity`, `only-local`,
  // `remote`.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].key, "identity");
  EXPECT_EQ(rows[0].scope, ConfigScope::kGlobal);
  EXPECT_EQ(rows[1].key, "only-local");
  EXPECT_EQ(rows[2].key, "remote");
  EXPECT_EQ(rows[2].value, "a");
  EXPECT_EQ(rows[2].scope, ConfigScope::kLocal);
}

TEST_F(ConfigFiles, WritingDropsCommentsAndKeepsTheLastValue) {
  // The file has a repeated key, a comment, a blank line and a value containing `=`. The line
  // `b=x=y` divides at its first `=`, giving `b` the value `x=y`.
  write(global_path(), "k = 1\n# a comment\n\nk = 2\nb=x=y\n");
  auto layer = load_config_layer(ConfigScope::kGlobal, global_path());
  ASSERT_TRUE(layer.has_value());
  EXPECT_EQ(layer->entries.at("k"), "2");
  ASSERT_TRUE(set_layer_entry(*layer, "a", "new").has_value());
  // The rewrite sorts the keys, puts spaces around the dividing `=`, and keeps just the last `k`.
  EXPECT_EQ(read(global_path()), "a = new\nb = x=y\nk = 2\n");
}

TEST_F(ConfigFiles, SavingCreatesMissingDirectoriesAndReportsFailures) {
  ConfigLayer layer{dir_ / "deep" / "er" / "config.local", {{"x", "1"}}, ConfigScope::kLocal};
  ASSERT_TRUE(save_config_layer(layer).has_value());
  EXPECT_EQ(read(layer.path), "x = 1\n");

  write(dir_ / "blocker", "a file, not a directory");
  // The parent of this path is a regular file, so the save fails while making directories, before
  // any write is attempted.
  layer.path = dir_ / "blocker" / "config.local";
  const auto failed = save_config_layer(layer);
  ASSERT_FALSE(failed.has_value());
  // `rfind` with position 0 can match only at the start, so this tests the prefix. The rest of the
  // message is the system's own text and is not compared.
  EXPECT_EQ(failed.error().rfind("create " + (dir_ / "blocker").string() + ": ", 0), 0u)
      << failed.error();
}

TEST_F(ConfigFiles, UnreadableFilesAreErrorsForLayersAndNeverRewritten) {
  // The bytes `\xff\xfe` can never occur in UTF-8. The first line is sound, but the file is read
  // as a whole, so `identity` is not available either.
  write(global_path(), "identity = alice\n\xff\xfe broken\n");
  const auto layer = load_config_layer(ConfigScope::kGlobal, global_path());
  ASSERT_FALSE(layer.has_value());
  EXPECT_EQ(layer.error(), "read global config " + global_path().string() +
                               ": stream did not contain valid UTF-8");

  // This loader does not fail on the same file; it gives no entries and records the read error,
  // which the write below depends on.
  GlobalConfig global = load_global_config();
  EXPECT_TRUE(global.entries.empty());
  ASSERT_TRUE(global.unreadable.has_value());
  const auto refused = set_global_config(global, "machine-id", "00");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "refusing to rewrite " + global_path().string() +
                                 ": it exists but could not be read (stream did not contain valid "
                                 "UTF-8), and rewriting it would drop every key it holds — repair "
                                 "or move the file, then run this again");
  // The refused write must leave every byte in place, the broken ones included.
  EXPECT_EQ(read(global_path()), "identity = alice\n\xff\xfe broken\n");
}

TEST_F(ConfigFiles, WithoutAConfigDirectoryNothingIsReadOrWritten) {
  ::unsetenv("XDG_CONFIG_HOME");
  // A file at the relative fallback must be neither read nor replaced.
  const fs::path old_cwd = fs::current_path();
  // The fallback path is relative, so the current directory must be the one holding the planted
  // file; otherwise the test would pass without proving anything.
  fs::current_path(dir_);
  write(dir_ / ".config" / "varn" / "config", "identity = planted\n");
  GlobalConfig global = load_global_config();
  EXPECT_TRUE(global.entries.empty());
  auto layer = load_global_layer();
  ASSERT_TRUE(layer.has_value());
  EXPECT_TRUE(layer->entries.empty());
  const std::string want =
      "no configuration directory: XDG_CONFIG_HOME, HOME and USERPROFILE are all unset, so the "
      "global config would be written to .config/varn/config under the current directory, where "
      "a working tree could capture it — set HOME or XDG_CONFIG_HOME and run it again";
  // The two calls reach the refusal by different ways, one through `write_global_config` and one
  // through `save_config_layer`, and must word it alike.
  EXPECT_EQ(set_global_config(global, "k", "v").error(), want);
  EXPECT_EQ(set_layer_entry(*layer, "k", "v").error(), want);
  EXPECT_EQ(read(dir_ / ".config" / "varn" / "config"), "identity = planted\n");
  // The working directory belongs to the whole process, and `TearDown` is about to remove the one
  // in use, so it is put back first.
  fs::current_path(old_cwd);
}

TEST_F(ConfigFiles, KeysAndValuesThatWouldNotReadBackAreRefused) {
  struct Case {
    std::string key, value, want;
  };
  // Each row breaks one rule. `\xc2\xa0` is the no-break space in UTF-8, so trimming covers more
  // than ASCII white space, and a lone `\r` counts as a line break. In `caf\xe9` the last byte
  // starts a sequence that never finishes, which makes the value invalid UTF-8.
  const Case cases[] = {
      {"a=b", "v",
       "config key 'a=b' holds `=`, where each line's first `=` ends the key, so it would read "
       "back as another entry — choose a config key without `=`"},
      {"a\nb", "v",
       "config key holds a line break: written as-is it would end its line and plant what "
       "follows as another entry — give the config key on one line"},
      {"#k", "v",
       "config key '#k' begins with `#`, which makes its line a comment that never reads back — "
       "choose a config key that does not begin with `#`"},
      {" k", "v",
       "config key ' k' has white space at its start or end, which reading trims, so it would "
       "read back as another entry — drop that white space"},
      {"k\t", "v",
       "config key 'k\t' has white space at its start or end, which reading trims, so it would "
       "read back as another entry — drop that white space"},
      {"k", "one\ntwo = planted",
       "config value for 'k' holds a line break: written as-is it would end its line and plant "
       "what follows as another entry — give the value on one line"},
      {"k", "one\rtwo",
       "config value for 'k' holds a line break: written as-is it would end its line and plant "
       "what follows as another entry — give the value on one line"},
      {"k", "v ",
       "config value for 'k' has white space at its start or end, which reading trims, so it "
       "would read back as another value — drop that white space"},
      {"k", "\xc2\xa0v",
       "config value for 'k' has white space at its start or end, which reading trims, so it "
       "would read back as another value — drop that white space"},
      {"k\xff", "v",
       "config key is not valid UTF-8 text: written as-is it would leave the file unreadable, and "
       "every entry in it with it — give the config key as UTF-8 text"},
      {"k", "caf\xe9",
       "config value is not valid UTF-8 text: written as-is it would leave the file unreadable, "
       "and every entry in it with it — give the config value as UTF-8 text"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key_value_refusal(kConfigNouns, c.key, c.value), c.want) << c.key;
    ConfigLayer layer{global_path(), {}, ConfigScope::kGlobal};
    // The setter must pass on the refusal unchanged and stop before saving; the check after the
    // loop confirms that no row created the file.
    EXPECT_EQ(set_layer_entry(layer, c.key, c.value).error(), c.want);
  }
  EXPECT_FALSE(fs::exists(global_path()));
  // The first 17 characters are `remote name 'a=b'`: eleven for the noun, one space, and five for
  // the quoted key. They show that the wording follows the nouns passed in.
  EXPECT_EQ(key_value_refusal(kRemoteNouns, "a=b", "u").value().substr(0, 17), "remote name 'a=b'");
  // Inner white space, "#" after the start and "=" in a value all read back as written.
  for (const auto& [key, value] : {std::pair{"a b", "x = y # z"}, std::pair{"k#", "a \t b"}}) {
    EXPECT_EQ(key_value_refusal(kConfigNouns, key, value), std::nullopt) << key;
    const KeyValues entries{{key, value}};
    // Writing and then parsing must give back the same entries, which is the property the refusals
    // exist to protect.
    EXPECT_EQ(codec::parse_key_values(codec::write_key_values(entries)), entries) << key;
  }
}

TEST_F(ConfigFiles, AtomicReplaceKeepsModeFollowsLinksAndLeavesNoTemporaryFile) {
  const fs::path file = dir_ / "cfg";
  write(file, "old\n");
  ::chmod(file.c_str(), 0640);
  // No link argument is given here or in the call on the link below, so both use the default,
  // which follows links.
  ASSERT_TRUE(replace_file_atomically(file, "new\n").has_value());
  EXPECT_EQ(read(file), "new\n");
  struct stat st {};
  ::stat(file.c_str(), &st);
  // The mask drops the file type bits and leaves the permissions. The old file's 0640 must carry
  // over, although a replacement is a new file with a mode of its own.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A linked file (dotfiles kept elsewhere) is replaced at its target and the link stays.
  write(dir_ / "real" / "config", "a = 1\n");
  fs::create_symlink(dir_ / "real" / "config", dir_ / "link");
  ASSERT_TRUE(replace_file_atomically(dir_ / "link", "a = 2\n").has_value());
  // Renaming over the link itself would have turned it into a regular file and left the real one
  // with its old text.
  EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
  EXPECT_EQ(read(dir_ / "real" / "config"), "a = 2\n");

  // The full listing is compared, so a temporary file left behind by either replacement would fail
  // the test.
  const std::vector<std::string> want{"cfg", "link", "real"};
  EXPECT_EQ(names_in(dir_), want);
}

// A name ending in a separator is refused as the directory it names, with nothing staged in it;
// a name at the 255-byte limit is written although its temporary could not carry it whole.
TEST_F(ConfigFiles, AtomicReplaceOfDirectoryNamesAndLongNames) {
  fs::create_directories(dir_ / "sub");
  struct Case {
    std::string name;
    LinkAtPath link;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"sub/", LinkAtPath::kReplace, "Is a directory"},
      {"sub/", LinkAtPath::kFollow, "Is a directory"},
      {"missing/", LinkAtPath::kReplace, "Not a directory"},
      {std::string(255, 'n'), LinkAtPath::kReplace, std::nullopt},
      {std::string(255, 'f'), LinkAtPath::kFollow, std::nullopt},
  };
  for (const Case& c : cases) {
    // The path is joined as text, so the trailing separator in `sub/` and `missing/` reaches the
    // function intact.
    const auto result = replace_file_atomically(dir_ / c.name, "x\n", c.link);
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(read(dir_ / c.name), "x\n");
    }
  }
  // Nothing may be staged inside the directory that was refused, and the refused `missing/` must
  // not be created.
  EXPECT_TRUE(fs::is_empty(dir_ / "sub"));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  const std::vector<std::string> want{std::string(255, 'f'), std::string(255, 'n'), "sub"};
  EXPECT_EQ(names_in(dir_), want);
}

// A write that fails part-way (here: the file-size limit) leaves the old file whole.
TEST_F(ConfigFiles, FailedReplaceLeavesTheOldFileWhole) {
  const fs::path file = dir_ / "config";
  write(file, "identity = alice\nremote = origin\n");
  // Going over the file-size limit raises SIGXFSZ, which by default ends the process. Ignored, it
  // lets the write fail with an error that can be checked.
  auto* const old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit tight = saved;
  // Only the soft limit is lowered; it can be raised again up to the untouched hard limit without
  // privileges. At 8 bytes, a write of 4096 cannot complete.
  tight.rlim_cur = 8;
  ::setrlimit(RLIMIT_FSIZE, &tight);
  const auto result = replace_file_atomically(file, std::string(4096, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // The limit and the handler apply to the whole process, so both are restored before any
  // assertion can return from the test.
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "File too large");
  EXPECT_EQ(read(file), "identity = alice\nremote = origin\n");
  // The partly written temporary must be gone too, leaving the old file alone in the directory.
  const std::vector<std::string> want{"config"};
  EXPECT_EQ(names_in(dir_), want);
}

// A writer killed before its rename left a temporary of the staging shape: the next write of the
// same file removes it once that writer no longer runs (no pid reaches 999999999), and leaves
// every other file alone: another file's temporary, a running writer's, and any entry that is no
// regular file.
TEST_F(ConfigFiles, AtomicReplaceRemovesOnlyDeadWritersTemporariesOfTheSameFile) {
  // This process is certainly running, so a temporary that carries its id stands for a live
  // writer's file.
  const std::string own = std::to_string(::getpid());
  // With 240 bytes of name, a temporary of the usual shape with a nine-digit pid and a one-digit
  // counter would take 1 + 240 + 10 + 2 + 9 = 262 bytes, over the 255 limit. The `.tree-file`
  // entry below has the shape used for such names.
  const std::string long_name(240, 'n');
  write(dir_ / ".out.tar.999999999.0.varn-tmp", "dead");
  write(dir_ / ".out.tar.999999999.17.varn-tmp", "dead");
  write(dir_ / ".tree-file.999999999.3.varn-tmp", "dead, of the long name");
  write(dir_ / ".other.tar.999999999.0.varn-tmp", "kept");
  write(dir_ / (".out.tar." + own + ".99.varn-tmp"), "kept");
  fs::create_directories(dir_ / ".out.tar.999999999.1.varn-tmp");
  // The link points to `out.tar`, which does not exist yet. It has the right shape and a dead pid,
  // but is kept because it is no regular file.
  fs::create_symlink(dir_ / "out.tar", dir_ / ".out.tar.999999999.2.varn-tmp");
  // This write should clear the `.0` and `.17` files of `out.tar`; the next one should clear the
  // `.tree-file` entry.
  ASSERT_TRUE(replace_file_atomically(dir_ / "out.tar", "x\n", LinkAtPath::kReplace).has_value());
  ASSERT_TRUE(replace_file_atomically(dir_ / long_name, "y\n", LinkAtPath::kReplace).has_value());
  std::vector<std::string> want{".other.tar.999999999.0.varn-tmp",
                                ".out.tar." + own + ".99.varn-tmp",
                                ".out.tar.999999999.1.varn-tmp",
                                ".out.tar.999999999.2.varn-tmp",
                                long_name,
                                "out.tar"};
  // Where the entry with this process's id falls among the others depends on its digits, so the
  // expected list is sorted at run time.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names_in(dir_), want);
  EXPECT_EQ(read(dir_ / "out.tar"), "x\n");
}

}  // namespace
}  // namespace varn::work
