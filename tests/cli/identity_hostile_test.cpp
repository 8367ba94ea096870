// The identity verbs against hostile input and interrupted work: names `peer add` could not file,
// export targets that are not files of the user's own, inputs without end, no terminal for a
// passphrase, a rotation killed halfway, and the paste-ready lines pasted into a real shell.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

std::string hostile_line_after(const std::string& text, std::string_view prefix) {
  const auto at = text.find(prefix);
  if (at == std::string::npos) return {};
  const auto start = at + prefix.size();
  return text.substr(start, text.find('\n', start) - start);
}

// Runs a command line exactly as printed, through /bin/sh, in the session's work directory with
// the session's home and the built `varn` first on PATH. Answers the exit status.
int paste_into_shell(const Session& s, const std::string& line) {
  const fs::path bin = fs::path(varn_binary()).parent_path();
  const std::string command = "cd '" + s.work().string() + "' && HOME='" + s.home().string() +
                              "' XDG_CONFIG_HOME='" + (s.home().parent_path() / "config").string() +
                              "' PATH='" + bin.string() + ":/usr/bin:/bin' " + line +
                              " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `init` refuses every name `peer add` would refuse or read back as another, so the line
// `whoami` prints for peers always works; nothing is created.
TEST(IdentityHostile, InitRefusesNamesAPeerCouldNotFile) {
  Session s;
  const std::string rule =
      "' cannot be a peer's name — `varn peer add` and `varn whoami` refuse or misread a name "
      "that holds `=`, begins with `#` or `-`, or begins or ends with white space; choose another "
      "name. Nothing was created";
  for (const std::string name : {" lead", "lead ", "\tlead", "-x", "=", "a=b", "#x"}) {
    SCOPED_TRACE(name);
    expect_refused(s.run({"init", "--identity", name}),
                   refusal("init: the identity name '" + name + rule));
    EXPECT_FALSE(fs::exists(s.work() / ".varn"));
  }
  // A name taken from the configuration meets the same rule.
  ASSERT_EQ(s.run({"config", "set", "identity", "a=b"}).status, 0);
  expect_refused(s.run({"init"}), refusal("init: the identity name 'a=b" + rule));
  EXPECT_FALSE(fs::exists(s.work() / ".varn"));

  // A name the rule allows reaches the terminal caged.
  const Result odd = s.run({"init", "--identity", "a\x1b[2Jb"});
  ASSERT_EQ(odd.status, 0) << odd.err;
  EXPECT_TRUE(odd.out.starts_with("initialized empty varn repo at ., identity = a\u241b[2Jb\n"))
      << odd.out;
  EXPECT_EQ(odd.out.find('\x1b'), std::string::npos);
}

// The paste-ready `varn peer add` of `whoami` and of the rotation report is quoted for the shell:
// pasted as printed into another repository, it files this identity's key under its name.
TEST(IdentityHostile, PasteReadyPeerLinesPasteAsPrinted) {
  Session alice;
  ASSERT_EQ(alice.run({"init", "--identity", "o'neil lead"}).status, 0);
  const std::string key = alice.read_file(".varn/id.pub");
  const std::string key_line = key.substr(0, key.find('\n'));
  const Result who = alice.run({"whoami"});
  ASSERT_EQ(who.status, 0) << who.err;
  const std::string share = hostile_line_after(who.out, "share with peers:  ");
  const std::string comment = " o'\\''neil lead@varn'";
  EXPECT_EQ(share, "varn peer add 'o'\\''neil lead' '" +
                       key_line.substr(0, key_line.find(' ', 12)) + comment);

  Session bob;
  ASSERT_EQ(bob.run({"init", "--identity", "bob"}).status, 0);
  ASSERT_EQ(paste_into_shell(bob, share), 0) << share;
  EXPECT_EQ(bob.read_file(".varn/peers"), "o'neil lead = " + key_line + "\n");

  const Result rotated = alice.run({"id", "rotate", "wave"});
  ASSERT_EQ(rotated.status, 0) << rotated.err;
  const std::string new_pub = alice.read_file(".varn/id.pub");
  const std::string new_line = new_pub.substr(0, new_pub.find('\n'));
  const std::string step = hostile_line_after(rotated.out, "\n       ");
  EXPECT_EQ(step, "varn peer add 'o'\\''neil lead' '" + new_line.substr(0, new_line.find(' ', 12)) +
                      comment);
  ASSERT_EQ(paste_into_shell(bob, step), 0) << step;
  EXPECT_EQ(bob.read_file(".varn/peers"), "o'neil lead = " + new_line + "\n");
}

// An export replaces the file at its path by a rename: only a regular file outside the store and
// the working tree may stand there. Each refusal comes before the passphrase is asked for and
// changes nothing.
TEST(IdentityHostile, ExportRefusesTargetsThatAreNotPlainFilesOutsideTheStore) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.make_dir("folder");
  ASSERT_EQ(::mkfifo((s.work() / "pipe").c_str(), 0600), 0);
  fs::create_symlink("elsewhere.key", s.work() / "link.key");
  fs::create_directory_symlink(".varn", s.work() / "store-link");
  const auto before = store_file_bytes(s.work());

  const auto not_regular = [](const std::string& path, const std::string& kind) {
    return "refusing to export to " + path + ": it is " + kind +
           ", not a regular file — name a new file, or a regular file to replace";
  };
  const auto inside = [](const std::string& path) {
    return "refusing to export to " + path +
           ": it lies inside the store directory ./.varn, whose files only varn writes — export "
           "to a file outside it";
  };
  struct Case {
    std::string target;
    std::string refused;
  };
  const Case cases[] = {
      {"/dev/null", not_regular("/dev/null", "a device")},
      {"pipe", not_regular("pipe", "a FIFO")},
      {"folder", not_regular("folder", "a directory")},
      {"link.key",
       "refusing to export to link.key: it is a symbolic link, and the key is written neither "
       "through one nor in its place — name the file itself"},
      {".varn/id", inside(".varn/id")},
      {".varn/backup.key", inside(".varn/backup.key")},
      {"folder/../.varn/x", inside("folder/../.varn/x")},
      {"store-link/x", inside("store-link/x")},
      // In the working tree the next capture would record the key file and relays serve it.
      {"backup.key",
       "refusing to export to backup.key: it lies inside the working tree, and the next capture "
       "would record the exported key as `internal` content that every relay you push to serves "
       "— export to a file outside the repository, or where `.varnignore` excludes it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    expect_refused(s.run({"id", "export", c.target}), refusal(c.refused));
  }
  // Another repository's store is refused the same way.
  s.make_dir("other/.varn");
  s.write_file("other/.varn/id", "their key\n");
  expect_refused(
      s.run({"id", "export", "other/.varn/id"}),
      refusal("refusing to export to other/.varn/id: it lies inside the store directory " +
              (fs::canonical(s.work()) / "other/.varn").string() +
              ", whose files only varn writes — export to a file outside it"));
  EXPECT_EQ(s.read_file("other/.varn/id"), "their key\n");
  fs::remove_all(s.work() / "other");
  EXPECT_EQ(store_file_bytes(s.work()), before);
  EXPECT_FALSE(fs::exists(s.work() / "elsewhere.key"));
  struct stat null_device {};
  ASSERT_EQ(::stat("/dev/null", &null_device), 0);
  EXPECT_TRUE(S_ISCHR(null_device.st_mode));
}

// With no terminal the passphrase prompts say that one is needed, instead of the system's
// "No such device or address".
TEST(IdentityHostile, APassphrasePromptWithoutATerminalSaysOneIsNeeded) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  const std::string needed =
      "io error: a terminal is needed for the passphrase, and this process has none (/dev/tty: "
      "No such device or address) — run it from a terminal";
  expect_refused(s.run({"id", "export", "../backup.key"}), refusal(needed));
  EXPECT_FALSE(fs::exists(s.home() / "backup.key"));

  fs::remove(s.work() / ".varn/id");
  fs::remove(s.work() / ".varn/id.pub");
  s.write_file("backup.key", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
  expect_refused(s.run({"id", "import", "backup.key"}), refusal(needed));
  EXPECT_FALSE(fs::exists(s.work() / ".varn/id"));
}

// An endless standard input is refused at a bound no recovery phrase comes near.
TEST(IdentityHostile, ARecoveryPhraseIsReadUpToABound) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  fs::remove(s.work() / ".varn/id");
  fs::remove(s.work() / ".varn/id.pub");
  const Result r = s.run({"id", "recover"}, std::string(70000, ' '));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "paste the 24-word recovery phrase, then press Ctrl-D (Ctrl-Z then Enter on "
            "Windows):\nvarn: id recover: standard input holds more than 65536 bytes, far more "
            "than a 24-word recovery phrase — give it the 24 words alone\n");
  EXPECT_FALSE(fs::exists(s.work() / ".varn/id"));
}

// A rotation killed after archiving the old pair leaves no `id`: the advice points at the
// archived key, not at minting a new identity; one killed between the two files leaves `id`
// without `id.pub`, and the advice says how to rebuild it. Following either brings the key back.
TEST(IdentityHostile, AfterAKilledRotationTheAdviceRestoresTheKey) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  const fs::path store = s.work() / ".varn";
  const std::string pub = s.read_file(".varn/id.pub");
  fs::rename(store / "id.pub", store / "id.pub.rotated-100");
  fs::rename(store / "id", store / "id.rotated-100");
  s.write_file(".varn/id.rotated-99", "older\n");

  const std::string archived =
      "no identity keypair: .varn/id and .varn/id.pub are missing, and ./.varn/id.rotated-100 "
      "holds the key the last `varn id rotate` archived (a rotation stopped before it wrote the "
      "new key leaves the store so). Put that key back with `cp ./.varn/id.rotated-100 "
      "./.varn/id` and `cp ./.varn/id.pub.rotated-100 ./.varn/id.pub`, then run `varn id rotate` "
      "again; `varn keygen` would mint an unrelated identity instead";
  for (const std::vector<std::string>& verb :
       {std::vector<std::string>{"whoami"}, {"id", "rotate"}, {"id", "export", "k"}}) {
    SCOPED_TRACE(verb[0]);
    expect_refused(s.run(verb), refusal(archived));
  }

  // The first half of the advice alone: `id` back, `id.pub` still missing.
  fs::copy_file(store / "id.rotated-100", store / "id");
  const std::string rebuild =
      "read id.pub: No such file or directory — the public half of .varn/id is missing (a `varn "
      "id rotate` or `varn keygen` that stopped between writing the two files leaves it so); "
      "rebuild it from the private key with `ssh-keygen -y -f ./.varn/id > ./.varn/id.pub`";
  expect_refused(s.run({"whoami"}), refusal(rebuild));
  ASSERT_EQ(paste_into_shell(s, "ssh-keygen -y -f ./.varn/id > ./.varn/id.pub && true"), 0);
  EXPECT_EQ(s.read_file(".varn/id.pub"), pub);
  EXPECT_EQ(s.run({"whoami"}).status, 0);
}

// Sealed custody files hold key envelopes: owner-only, as the plain ones are.
TEST(IdentityHostile, SealedKeyringAndEscrowAreOwnerOnly) {
  Session s;
  s.set_env("VARN_PASSPHRASE", "correct horse");
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file("a.txt", "a\n");
  ASSERT_EQ(s.run({"new", "-m", "first"}).status, 0);
  for (const char* name : {"keyring", "escrow"}) {
    SCOPED_TRACE(name);
    const fs::path file = s.work() / ".varn" / name;
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

// A `.varn` this user cannot read is a store that may hold a key: `init` refuses it rather than
// making it private and writing a fresh identity over it, and other verbs name it.
TEST(IdentityHostile, InitRefusesAStoreItCannotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing to an ordinary user needs root";
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  const std::string key = s.read_file(".varn/id");
  give_session_to_ordinary_user(s);
  const fs::path store = s.work() / ".varn";
  for (const fs::perms mode : {fs::perms::none, fs::perms::owner_read, fs::perms::owner_write}) {
    fs::permissions(store, mode);
    const std::optional<Result> init = run_as_ordinary_user(s, {"init", "--identity", "mallory"});
    const std::optional<Result> status = run_as_ordinary_user(s, {"status"});
    fs::permissions(store, fs::perms::owner_all);
    if (!init || !status) GTEST_SKIP() << "cannot run varn as an ordinary user here";
    EXPECT_EQ(init->status, 1);
    EXPECT_NE(init->err.find("a store that cannot be read may hold a repository and its key, so "
                             "nothing was created"),
              std::string::npos)
        << init->err;
    EXPECT_EQ(status->status, 1);
    EXPECT_NE(status->err.find("cannot be read by this user"), std::string::npos) << status->err;
    EXPECT_EQ(s.read_file(".varn/id"), key);
  }
}

// `init` assembles the store in a folder beside `.varn` named after its own process id before it
// takes its name. Whatever already stands at that name (a link to somewhere else, a folder of
// someone's) is passed over for a fresh name, never entered, changed or removed.
TEST(IdentityHostile, InitNeverUsesAnEntryAlreadyAtItsAssemblyName) {
  struct Case {
    std::string label;
    std::string plant;  // shell words making "$n", the name the init will try first
  };
  const std::vector<Case> cases = {
      {"link", "ln -s ../elsewhere \"$n\""},
      {"folder", "mkdir \"$n\" && echo mine > \"$n/keep\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Session s;
    const fs::path elsewhere = s.work().parent_path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::permissions(elsewhere, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
    // The counter of a fresh process starts at 0; a few values are taken in case one goes first.
    const Result init = s.run_shell("for k in 0 1 2; do n=..varn.$$.$k.varn-tmp; " + c.plant +
                                    " || exit 9; done; exec \"$1\" init --identity alice");
    ASSERT_EQ(init.status, 0) << init.err;
    EXPECT_TRUE(fs::is_regular_file(s.work() / ".varn/identity"));
    EXPECT_EQ(s.run({"status"}).status, 0);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_EQ(fs::status(elsewhere).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec);
    std::size_t planted = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(s.work())) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("..varn.")) continue;
      ++planted;
      if (c.label == "link") {
        EXPECT_TRUE(fs::is_symlink(entry.symlink_status())) << name;
        EXPECT_EQ(fs::read_symlink(entry.path()), "../elsewhere") << name;
      } else {
        EXPECT_EQ(s.read_file(fs::path(name) / "keep"), "mine\n") << name;
      }
    }
    EXPECT_EQ(planted, 3u);
  }
}

// The id of a process that has ended: an assembly folder carrying it belongs to no running init.
pid_t sweep_ended_process_id() {
  const pid_t child = ::fork();
  if (child == 0) _exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// Every entry under a folder, links not followed: its kind, and a file's bytes or a link's target.
std::map<std::string, std::string> sweep_tree(const fs::path& folder) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string rel = fs::relative(entry.path(), folder).string();
    const fs::file_status kind = entry.symlink_status();
    if (fs::is_symlink(kind)) {
      tree[rel] = "link to " + fs::read_symlink(entry.path()).string();
    } else if (fs::is_directory(kind)) {
      tree[rel] = "folder";
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      tree[rel] = "file " + bytes.str();
    }
  }
  return tree;
}

// An init killed before its store took its name leaves `..varn.<pid>.<n>.varn-tmp` holding part
// of the store. The next init removes such a folder of an ended process only when it holds
// nothing init does not write there, each entry of the kind init makes it: anything else (a used
// store, a file that is not init's, an entry of another kind) keeps the whole folder as it was.
TEST(IdentityHostile, InitSweepsOnlyWhatAKilledInitLeavesBehind) {
  Session used;
  ASSERT_EQ(used.run({"init", "--identity", "carol"}).status, 0);
  const fs::path fresh = used.work().parent_path() / "fresh";
  fs::copy(used.work() / ".varn", fresh, fs::copy_options::recursive);
  used.write_file("a.txt", "work\n");
  ASSERT_EQ(used.run({"new", "-m", "work"}).status, 0);

  const std::string ended = std::to_string(sweep_ended_process_id());
  struct Case {
    std::string label;
    // Changes the store a killed init would have left (the fresh one without its operation log,
    // which is written only once the store has its name); `folder` holds it as `.varn`.
    std::function<void(const fs::path& folder)> plant;
    bool removed;
  };
  const auto put = [](const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
  };
  const std::vector<Case> cases = {
      {"killed between steps",
       [&](const fs::path& f) {
         put(f / ".varn/store.lock", "");
         put(f / (".varn/.graph." + ended + ".5.tmp"), "half");
         put(f / (".varn/.id." + ended + ".0.varn-tmp"), "half");
       },
       true},
      {"killed at its first step", [](const fs::path& f) { fs::remove_all(f / ".varn"); }, true},
      {"a used store",
       [&](const fs::path& f) {
         fs::remove_all(f / ".varn");
         fs::copy(used.work() / ".varn", f / ".varn", fs::copy_options::recursive);
       },
       false},
      {"an operation log", [&](const fs::path& f) { put(f / ".varn/ops", "log"); }, false},
      {"an object",
       [&](const fs::path& f) {
         fs::create_directory(f / ".varn/objects/ab");
         put(f / ".varn/objects/ab/cdef", "object");
       },
       false},
      {"a file init does not write", [&](const fs::path& f) { put(f / ".varn/config", ""); },
       false},
      {"another process's staging file",
       [&](const fs::path& f) { put(f / ".varn/.graph.1.5.tmp", "half"); }, false},
      {"the staging file of a name init does not write",
       [&](const fs::path& f) { put(f / (".varn/.ops." + ended + ".3.tmp"), "half"); }, false},
      {"a link for a file",
       [](const fs::path& f) {
         fs::remove(f / ".varn/identity");
         fs::create_symlink("graph", f / ".varn/identity");
       },
       false},
      {"a folder for a file",
       [](const fs::path& f) {
         fs::remove(f / ".varn/heads");
         fs::create_directory(f / ".varn/heads");
       },
       false},
      {"a file for the objects folder",
       [&](const fs::path& f) {
         fs::remove(f / ".varn/objects");
         put(f / ".varn/objects", "");
       },
       false},
      {"a file beside the store", [&](const fs::path& f) { put(f / "notes.txt", "mine\n"); },
       false},
      {"a link for the store",
       [&](const fs::path& f) {
         fs::remove_all(f / ".varn");
         fs::create_directory_symlink(fresh, f / ".varn");
       },
       false},
  };

  Session s;
  std::vector<fs::path> folders;
  std::vector<std::map<std::string, std::string>> before;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const fs::path folder = s.work() / ("..varn." + ended + "." + std::to_string(k) + ".varn-tmp");
    fs::create_directory(folder);
    fs::copy(fresh, folder / ".varn", fs::copy_options::recursive);
    fs::remove(folder / ".varn/ops");
    cases[k].plant(folder);
    folders.push_back(folder);
    before.push_back(sweep_tree(folder));
  }
  const std::map<std::string, std::string> fresh_before = sweep_tree(fresh);

  const Result init = s.run({"init", "--identity", "bob"});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_EQ(s.read_file(".varn/identity"), "bob");
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].label);
    const bool kept = fs::exists(fs::symlink_status(folders[k]));
    EXPECT_EQ(kept, !cases[k].removed);
    if (kept) {
      EXPECT_EQ(sweep_tree(folders[k]), before[k]);
    }
  }
  EXPECT_EQ(sweep_tree(fresh), fresh_before);
}

// An `id.pub` that is not the public half of `id` is never printed for peers to file.
TEST(IdentityHostile, WhoamiRefusesAPublicKeyThatIsNotTheKeys) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  Session other;
  ASSERT_EQ(other.run({"init", "--identity", "alice"}).status, 0);
  const std::string own = s.read_file(".varn/id.pub");
  s.write_file(".varn/id.pub", other.read_file(".varn/id.pub"));
  expect_refused(s.run({"whoami"}),
                 refusal("./.varn/id.pub is not the public half of ./.varn/id — publishing it "
                         "would have peers seal grants to a key nobody holds; rebuild it from the "
                         "private key with `ssh-keygen -y -f ./.varn/id > ./.varn/id.pub`"));
  s.write_file(".varn/id.pub", own);
  EXPECT_EQ(s.run({"whoami"}).status, 0);
}

}  // namespace
}  // namespace varn::test
