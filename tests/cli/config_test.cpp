/*
 * Runs the `varn config` verb through a Session and checks its exact replies, its exit status and
 * the bytes left in the config files. A fixture gives each test a fresh session whose work
 * directory counts as a repository, plus helpers for the global file, which lies outside that
 * directory. Tests either run a write and then read the file back, or plant file bytes first and
 * check how the verb reads them. Refusal tests also check that the files are absent or unchanged
 * afterwards, since a correct message alone would not show that nothing was written.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

// A session whose work directory is a repository (a store holding an identity).
class ConfigVerb : public ::testing::Test {
 protected:
  // The identity file is what makes `.varn` count as a repository here:
  // AStoreWithoutIdentityHasNoLocalLayer builds a store without one, and its local config is not
  // read. Without this line the `--local` cases would lose their scope.
  void SetUp() override { s.write_file(".varn/identity", "me\n"); }

  // The global file: XDG_CONFIG_HOME lies beside the home directory.
  fs::path global() const { return s.home().parent_path() / "config" / "varn" / "config"; }
  std::string global_text() const {
    return s.read_file(global());  // read_file takes absolute paths as they are
  }
  void write_global(std::string_view text) const { s.write_file(global(), text); }
  // The suffix that replies and listings put after a global entry. The two spaces or the newline
  // and indent before it are left to the callers, because they differ between row and trailer
  // forms.
  std::string where_global() const { return "(global " + global().string() + ")"; }

  // googletest builds a new fixture object for each test, so config files and environment changes
  // made through one session are not carried over in this member to the next.
  Session s;
};

TEST_F(ConfigVerb, SetGetListUnsetInTheGlobalScope) {
  Result r = s.run({"config", "set", "identity", "alice"});
  EXPECT_EQ(r.out, "set identity = alice  " + where_global() + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(global_text(), "identity = alice\n");

  r = s.run({"config", "--get", "identity"});
  EXPECT_EQ(r.out, "alice\n");
  EXPECT_EQ(r.status, 0);

  s.run({"config", "set", "remote", "https://relay/x?a=b"});
  // With no scope flag each row carries its own file, because rows may come from different files.
  // With `--global` all rows share one file, so it is named once on a last, indented line.
  const std::string listing = "identity = alice  " + where_global() +
                              "\nremote = https://relay/x?a=b  " + where_global() + "\n";
  EXPECT_EQ(s.run({"config"}).out, listing);
  EXPECT_EQ(s.run({"config", "ls"}).out, listing);
  EXPECT_EQ(s.run({"config", "list", "--global"}).out,
            "identity = alice\nremote = https://relay/x?a=b\n  " + where_global() + "\n");

  r = s.run({"config", "unset", "identity"});
  EXPECT_EQ(r.out, "unset identity  " + where_global() + "\n");
  EXPECT_EQ(global_text(), "remote = https://relay/x?a=b\n");
}

// The two layers are merged key by key: `remote` is in both files and the local `a` hides the
// global `b`, while `identity` is only global and still shows.
TEST_F(ConfigVerb, LocalWinsAndEveryRowNamesItsFile) {
  write_global("remote = b\nidentity = alice\n");
  Result r = s.run({"config", "set", "--local", "remote", "a"});
  EXPECT_EQ(r.out, "set remote = a  (local ./.varn/config.local)\n");
  EXPECT_EQ(s.read_file(".varn/config.local"), "remote = a\n");

  EXPECT_EQ(s.run({"config", "--get", "remote"}).out, "a\n");
  EXPECT_EQ(s.run({"config", "--global", "--get", "remote"}).out, "b\n");
  // Rows come out in key order, not file order: the global file was written with `remote` first,
  // yet `identity` leads. The hidden `remote = b` gets no row.
  EXPECT_EQ(s.run({"config"}).out,
            "identity = alice  " + where_global() + "\nremote = a  (local ./.varn/config.local)\n");
  EXPECT_EQ(s.run({"config", "list", "--local"}).out,
            "remote = a\n  (local ./.varn/config.local)\n");

  // From two levels down the root is shown absolute.
  s.make_dir("src/app");
  // In the work directory the same file is shown as `./.varn/config.local`. From `src/app` that
  // short form would point at the wrong place, so the full path is expected.
  const std::string local = (s.work() / ".varn" / "config.local").string();
  EXPECT_EQ(s.run({"config", "--get", "remote"}, {}, "src/app").out, "a\n");
  EXPECT_EQ(s.run({"config", "list", "--local"}, {}, "src/app").out,
            "remote = a\n  (local " + local + ")\n");
}

TEST_F(ConfigVerb, EmptyListingsNameTheFilesTheyRead) {
  EXPECT_EQ(s.run({"config"}).out,
            "no config set\n  local  ./.varn/config.local\n  global  " + global().string() + "\n");
  EXPECT_EQ(s.run({"config", "list", "--local"}).out,
            "local config is empty  (./.varn/config.local)\n");
  // The home directory is outside the repository, so there is no local file to name and its row is
  // dropped instead of being shown as empty.
  EXPECT_EQ(s.run({"config"}, {}, s.home()).out,
            "no config set\n  global  " + global().string() + "\n");
}

// A write parses the file into entries and writes those back in key order. Here `k = 1` loses to
// the later `k = 2`, the comment and blank line are not entries, and the new `a` sorts ahead of
// `k`, which leaves `a = x` then `k = 2`.
TEST_F(ConfigVerb, CommentsAreReadThenDroppedByTheNextWrite) {
  write_global("k = 1\n# keep me?\n\nk = 2\n");
  EXPECT_EQ(s.run({"config", "--get", "k"}).out, "2\n");
  s.run({"config", "set", "a", "x"});
  EXPECT_EQ(global_text(), "a = x\nk = 2\n");
}

// No global file exists at the start, so the unset itself creates it, empty, and reports success
// as it would for a key that was present.
TEST_F(ConfigVerb, UnsetOfAnAbsentKeyStillWritesTheFile) {
  const Result r = s.run({"config", "unset", "never"});
  EXPECT_EQ(r.out, "unset never  " + where_global() + "\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(fs::exists(global()));
  EXPECT_EQ(global_text(), "");
}

// Builds the expected message for a rejected size, quoting the value exactly as it was typed. The
// caller wraps it with refusal() like the other messages.
std::string not_a_size(const std::string& value) {
  return "max-file-size = \"" + value +
         "\" is not a file size: give a count of bytes, optionally followed by K, M or G (powers "
         "of 1024), of at most 4294967279 bytes";
}

// All cases share one session and the files are checked once at the end, so a single case that
// wrote either file would fail the test. It also means no case may rely on an entry set by an
// earlier one.
TEST_F(ConfigVerb, RefusalsWriteNothing) {
  const std::string outside = s.home().string();
  // An empty `cwd` stands for the session's default directory; only the cases that must run
  // outside a repository fill it in.
  struct Case {
    std::vector<std::string> args;
    std::string cwd;
    std::string message;
  };
  // For the sizes, `5G` is well formed but too large: 5 × 1024³ is 5368709120, above the limit of
  // 4294967279. `1.5G` and `0x10` fail on their form, and `0K` parses but comes to 0 bytes, so it
  // gets the same minimum-of-1 message as `0`.
  const Case cases[] = {
      {{"config", "--local", "--global"},
       "",
       "`--local` and `--global` name two different files — pass one, or neither for the default"},
      {{"config", "set", "--local", "--global", "k", "v"},
       "",
       "`--local` and `--global` name two different files — pass one, or neither for the default"},
      {{"config", "--get", "--local"},
       "",
       "`--get` takes a config key, and `--local` is a flag — write `--get <key>`, with any scope "
       "flag ahead of it (`varn config --local --get <key>`)"},
      {{"config", "frob"}, "", "unknown config subcommand 'frob': use set | unset | list"},
      {{"config", "set", "k"}, "", "config set requires <key> <value>"},
      {{"config", "unset"}, "", "config unset requires <key>"},
      {{"config", "--get", "nope"}, "", "nope is not set"},
      {{"config", "--global", "--get", "nope"}, "", "nope is not set in global config"},
      {{"config", "--local", "--get", "nope"}, "", "nope is not set in local config"},
      {{"config", "set", "--local", "k", "v"},
       outside,
       "`--local` writes this repo's config and you are not in a repo — run it inside one, or use "
       "`--global` for a setting that follows you between repos"},
      {{"config", "--local", "--get", "k"},
       outside,
       "`--local` names this repo's config and you are not in a repo — run it inside one, or use "
       "`--global`"},
      {{"config", "list", "--local"},
       outside,
       "`--local` names this repo's config and you are not in a repo — run it inside one, or use "
       "`--global`"},
      {{"config", "set", "a=b", "v"},
       "",
       "config key 'a=b' holds `=`, where each line's first `=` ends the key, so it would read "
       "back as another entry — choose a config key without `=`"},
      {{"config", "set", "#k", "v"},
       "",
       "config key '#k' begins with `#`, which makes its line a comment that never reads back — "
       "choose a config key that does not begin with `#`"},
      {{"config", "set", "k", "one\nidentity = planted"},
       "",
       "config value for 'k' holds a line break: written as-is it would end its line and plant "
       "what follows as another entry — give the value on one line"},
      {{"config", "set", "k\xff", "v"},
       "",
       "config key is not valid UTF-8 text: written as-is it would leave the file unreadable, and "
       "every entry in it with it — give the config key as UTF-8 text"},
      // The cap on a recorded file's size is read now, as the next recording would read it.
      {{"config", "set", "max-file-size", "5G"}, "", not_a_size("5G")},
      {{"config", "set", "--local", "max-file-size", "1.5G"}, "", not_a_size("1.5G")},
      {{"config", "set", "max-file-size", "0x10"}, "", not_a_size("0x10")},
      {{"config", "set", "max-file-size", "99999999999999999999"},
       "",
       not_a_size("99999999999999999999")},
      {{"config", "set", "--local", "max-file-size", "0"},
       "",
       "max-file-size = \"0\" must be at least 1: a cap of 0 bytes would refuse every file that "
       "is not empty"},
      {{"config", "set", "max-file-size", "0K"},
       "",
       "max-file-size = \"0K\" must be at least 1: a cap of 0 bytes would refuse every file that "
       "is not empty"},
  };
  for (const auto& c : cases) {
    const Result r = s.run(c.args, {}, c.cwd.empty() ? fs::path() : fs::path(c.cwd));
    expect_refused(r, refusal(c.message));
  }
  // Both scopes are checked because the cases try to set keys in each of them.
  EXPECT_FALSE(fs::exists(global()));
  EXPECT_FALSE(fs::exists(s.work() / ".varn" / "config.local"));
}

// `--get` is accepted directly after `config` but not after `set`. Only the two telling parts of
// the message are searched for, so its other wording may change without breaking this test.
TEST_F(ConfigVerb, LeafFlagsAreChecked) {
  const Result r = s.run({"config", "set", "--get", "k"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("unknown flag '--get'"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("`--get` belongs to `varn config list`"), std::string::npos) << r.err;
}

TEST_F(ConfigVerb, LanesReadTheSharedFileButNeverWriteIt) {
  s.write_file(".varn/config.local", "remote = shared\n");
  // The lane's `store` file holds the absolute path of the primary `.varn`, which is how a command
  // run in `lane` reaches the shared config.
  s.write_file("lane/.varn/store", (s.work() / ".varn").string() + "\n");
  s.write_file("lane/.varn/lane-id", "lane-42\n");
  expect_refused(s.run({"config", "set", "--local", "k", "v"}, {}, "lane"),
                 refusal("`varn config --local` must run from the primary directory — this is lane "
                         "'lane-42', and the shared config has one writer (ADR 0034)"));
  expect_refused(s.run({"config", "unset", "--local", "remote"}, {}, "lane"),
                 refusal("`varn config --local` must run from the primary directory — this is lane "
                         "'lane-42', and the shared config has one writer (ADR 0034)"));
  const std::string shared = (s.work() / ".varn" / "config.local").string();
  EXPECT_EQ(s.run({"config", "list", "--local"}, {}, "lane").out,
            "remote = shared\n  (local " + shared + ")\n");
  // Compares the whole content, so it covers both refused writes: `k` was not added and `remote`
  // was not removed.
  EXPECT_EQ(s.read_file(".varn/config.local"), "remote = shared\n");
}

TEST_F(ConfigVerb, AnUnreadableFileStopsReadsEvenWhenTheOtherAnswers) {
  write_global("identity = alice\n");
  // The byte 0xff never occurs in valid UTF-8, so the whole local file fails to read. The read
  // must then stop, not fall back to the global `alice`, which would hide that a local value might
  // have overridden it.
  s.write_file(".varn/config.local", "identity = \xff\n");
  expect_refused(
      s.run({"config", "--get", "identity"}),
      refusal("read local config ./.varn/config.local: stream did not contain valid UTF-8"));
  // A set has to read the existing entries before it rewrites the file. If it went on after a
  // failed read, it would replace the file and lose what was there.
  expect_refused(
      s.run({"config", "set", "--local", "k", "v"}),
      refusal("read local config ./.varn/config.local: stream did not contain valid UTF-8"));
  EXPECT_EQ(s.read_file(".varn/config.local"), "identity = \xff\n");
}

TEST_F(ConfigVerb, AStoreWithoutIdentityHasNoLocalLayer) {
  write_global("identity = alice\n");
  // This value would win over `alice` if the layer were read, so its absence from the listing
  // shows that the store was passed over, even though it has an `objects` directory.
  s.write_file("half/.varn/config.local", "identity = local\n");
  s.make_dir("half/.varn/objects");
  EXPECT_EQ(s.run({"config"}, {}, "half").out, "identity = alice  " + where_global() + "\n");
}

TEST_F(ConfigVerb, WithoutAnyHomeNothingIsWrittenUnderTheWorkingTree) {
  s.unset_env("HOME");
  s.unset_env("XDG_CONFIG_HOME");
  s.write_file(".config/varn/config", "identity = planted\n");
  // With no home the path falls back to a relative one, which here meets the planted file. The
  // listing must call the config empty and not report `planted` as the user's identity.
  EXPECT_EQ(s.run({"config", "list", "--global"}).out,
            "global config is empty  (.config/varn/config)\n");
  expect_refused(
      s.run({"config", "set", "k", "v"}),
      refusal("no configuration directory: XDG_CONFIG_HOME, HOME and USERPROFILE are all "
              "unset, so the global config would be written to .config/varn/config under the "
              "current directory, where a working tree could capture it — set HOME or "
              "XDG_CONFIG_HOME and run it again"));
  EXPECT_EQ(s.read_file(".config/varn/config"), "identity = planted\n");
}

// A relative XDG_CONFIG_HOME would put the global file (and the unlock sessions beside it) under
// whatever directory a verb runs in, perhaps a working tree: it is ignored, as if unset.
TEST_F(ConfigVerb, ARelativeConfigHomeIsIgnored) {
  s.set_env("XDG_CONFIG_HOME", "cfg");
  // With the variable ignored, the path is derived from the home directory, so this differs from
  // what global() returns.
  const fs::path home_file = s.home() / ".config" / "varn" / "config";
  EXPECT_EQ(s.run({"config", "set", "k", "v"}).out,
            "set k = v  (global " + home_file.string() + ")\n");
  EXPECT_EQ(s.read_file(home_file), "k = v\n");
  // Checks both wrong places: `cfg` under the directory the command ran in, and the global path
  // the other tests use.
  EXPECT_FALSE(fs::exists(s.work() / "cfg"));
  EXPECT_FALSE(fs::exists(global()));
}

// Writers of the global file lock `config.lock` beside it; something else in that place stops
// them with its name, and the file keeps every key.
TEST_F(ConfigVerb, ALockPathThatIsNotALockFileStopsWriters) {
  write_global("identity = alice\n");
  const fs::path lock = global().parent_path() / "config.lock";
  // A directory sits where the lock file would be created, so the writer cannot take the lock and
  // must stop before touching the config.
  fs::create_directory(lock);
  expect_refused(s.run({"config", "set", "k", "v"}),
                 refusal("cannot lock " + lock.string() +
                         ": it is a directory, not a lock file, so no change can be made safely "
                         "— remove " +
                         lock.string() + " and run this again"));
  EXPECT_EQ(global_text(), "identity = alice\n");
  fs::remove(lock);
  // ASSERT ends the test here on failure, since the checks below only mean something once the
  // unset has gone through.
  ASSERT_EQ(s.run({"config", "unset", "identity"}).status, 0);
  EXPECT_EQ(global_text(), "");
  // The writer creates the lock file itself and leaves it in place when done, so a leftover
  // `config.lock` is normal and does not block the next writer.
  EXPECT_TRUE(fs::is_regular_file(lock));
}

// Keys and values are shown in listings and replies, not obeyed: an escape sequence set as a
// value cannot steer the terminal, while `--get` gives the value as stored.
TEST_F(ConfigVerb, ListingsShowControlsInKeysAndValues) {
  // Each control byte is displayed as the character at U+2400 plus its code: 0x1b becomes U+241B
  // and 0x07 becomes U+2407. The printable rest, such as `]0;t`, is shown unchanged.
  const std::string value = "\x1b]0;t\x07";
  Result r = s.run({"config", "set", "k\x1b[1m", value});
  EXPECT_EQ(r.out, "set k\u241b[1m = \u241b]0;t\u2407  " + where_global() + "\n");
  EXPECT_EQ(s.run({"config", "list", "--global"}).out,
            "k\u241b[1m = \u241b]0;t\u2407\n  " + where_global() + "\n");
  EXPECT_EQ(s.run({"config"}).out, "k\u241b[1m = \u241b]0;t\u2407  " + where_global() + "\n");
  // The lookup uses the raw key, not its displayed form, which also shows that the substitution
  // happens only on output and the file keeps the original bytes.
  EXPECT_EQ(s.run({"config", "--get", "k\x1b[1m"}).out, value + "\n");
  EXPECT_EQ(s.run({"config", "unset", "k\x1b[1m"}).out,
            "unset k\u241b[1m  " + where_global() + "\n");
}

}  // namespace
}  // namespace varn::test
