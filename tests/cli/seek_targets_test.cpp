// What `varn seek --in` names: this repository from anywhere below it, another varn repository
// read with its own identity, and the words it refuses — each refused with its code, with nothing
// written under any `.varn/` or the cache home. Git targets are read in seek_git_test.cpp, relays
// and forges in seek_host_test.cpp.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/cli/seek_fixture.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

// The fixture beside a repository of bob's, a git checkout and a plain directory.
struct SeekNeighbours : SeekRepo {
  // These directories are siblings of the fixture's working directory, so `../other` and
  // `../plain` resolve from it. Members are initialised in order of declaration, after the
  // SeekRepo base, so `base` can use `s` and must stay ahead of the three paths built from it.
  fs::path base = s.work().parent_path();
  fs::path other = base / "other";
  fs::path plain = base / "plain";
  fs::path checkout = base / "checkout";

  // ASSERT macros return from the function and cannot be used in a constructor, so a failed step
  // is reported and the set-up carries on.
  SeekNeighbours() {
    fs::create_directories(other);
    fs::create_directories(plain);
    EXPECT_EQ(s.run({"init", "--identity", "bob"}, {}, other).status, 0);
    // Each of these unnamed streams closes at the end of its statement, so the files are complete
    // on disk before `new` records them.
    std::ofstream(other / ".varnattributes")
        << "bob.txt restricted=bob\ncarol.txt restricted=carol\n";
    std::ofstream(other / "open.txt") << "needle for all\n";
    std::ofstream(other / "bob.txt") << "needle for bob\n";
    std::ofstream(other / "carol.txt") << "needle for carol\n";
    // carol.txt is restricted to carol, so bob records a path he cannot read, and --allow-lockout
    // names it. It is the one sealed path that the answers below count as skipped.
    EXPECT_EQ(s.run({"new", "-m", "bobs", "--allow-lockout", "carol.txt"}, {}, other).status, 0);
    EXPECT_EQ(std::system(("git init -q '" + checkout.string() + "' >/dev/null 2>&1").c_str()), 0);
    fs::create_directories(checkout / "src");
  }

  // Every store file of both repositories and the cache home, as bytes.
  std::map<std::string, std::string> everything() const {
    auto files = store_file_bytes(s.work());
    // The prefix keeps a path found in both stores from overwriting the other's entry in the map.
    for (auto& [path, bytes] : store_file_bytes(other)) files["other/" + path] = bytes;
    for (const auto& entry : fs::recursive_directory_iterator(cache_home())) {
      // Cache entries go in by path with no contents, so a comparison notices one that appears or
      // disappears. The iterator throws if the cache home does not exist.
      files["cache/" + entry.path().string()] = "";
    }
    return files;
  }
};

// The working directory is part of a case because it changes the answer: `--in origin` gives
// no_repo from the plain directory and no_such_remote from the repository. `args` needs at least
// three words, since failures are labelled with args[2], the target.
struct SeekTargetRefusal {
  std::vector<std::string> args;
  fs::path cwd;  // empty: the fixture's repository
  std::string code;
  std::string message;
};

TEST(SeekTargets, AnotherRepositoryIsReadWithItsOwnIdentity) {
  SeekNeighbours r;
  const auto before = r.everything();
  const std::string bob_skipped = "(1 sealed path(s) skipped — not readable by bob)\n";
  const std::string listed =
      ".varnattributes\tinternal\nbob.txt\trestricted=bob\nopen.txt\tinternal\n";
  expect_ok(r.s.run({"seek", "--in", "../other"}), listed + bob_skipped);
  // Asked by absolute path from a directory outside any repository, so the target alone supplies
  // the store and the identity. carol.txt holds `needle` too, but being sealed it shows only in
  // the count.
  expect_ok(r.s.run({"seek", "--in", r.other.string(), "--text", "needle"}, {}, r.plain),
            "bob.txt:1:needle for bob\nopen.txt:1:needle for all\n" + bob_skipped);
  const Result json = r.s.run({"seek", "--in", "../other", "--json", "--text", "all"});
  // Only the front is compared, because a change id follows it. `spelling` repeats the word as
  // given, while `resolved` is the canonical path.
  EXPECT_TRUE(json.out.starts_with(
      "{\"contract\":14,\"target\":{\"kind\":\"varn-local\",\"spelling\":\"../other\","
      "\"resolved\":\"" +
      fs::canonical(r.other).string() + "\"},\"at\":[\""))
      << json.out;
  EXPECT_EQ(json.out.find("refreshed"), std::string::npos);
  // Its own rules label its rows, and its reads are its own: bob's path is read by bob.
  expect_ok(r.s.run({"seek", "--in", "../other", "--read", "bob.txt"}), "needle for bob\n");
  // Field 0 of a porcelain row is its letter, so field 1 of a P row is the change id, whose first
  // eight characters the next refusal quotes.
  const std::string bobs = tab_fields(text_lines(
      r.s.run({"seek", "--in", "../other", "--porcelain", "--path", "open.txt"}).out)[0])[1];
  expect_refused(r.s.run({"seek", "--in", "../other", "--read", "notes.md"}),
                 refusal("notes.md is not in the tree at " + bobs.substr(0, 8) +
                         " — that change never recorded it. Nothing was printed: empty output "
                         "here would read as an empty file rather than an absent one."));

  // This repository, named from below its root: spelled as given, resolved to the root.
  const Result here = r.s.run({"seek", "--in", ".", "--json", "--path", "guide.md"}, {}, "docs");
  EXPECT_EQ(here.err, "");
  EXPECT_EQ(here.status, 0);
  // The path is given as seen from `docs` and answered from the root: `guide.md` comes back as
  // `docs/guide.md`.
  EXPECT_TRUE(here.out.starts_with(
      "{\"contract\":14,\"target\":{\"kind\":\"varn-local\","
      "\"spelling\":\".\",\"resolved\":\"" +
      r.resolved() + "\"},\"at\":[\"" + r.one + "\"],\"rows\":[{\"change\":\"" + r.one +
      "\",\"path\":\"docs/guide.md\""))
      << here.out;
  // A directory named like a remote is a directory.
  r.s.make_dir("origin");
  // The new `origin` directory has no store of its own, so the search climbs to the repository
  // around it and answers from there.
  expect_ok(r.s.run({"seek", "--in", "origin", "--path", "a.b"}), "a.b\tinternal\n");
  EXPECT_EQ(r.everything(), before);
}

TEST(SeekTargets, RefusalsNameWhatIsWrongAndWriteNothing) {
  SeekNeighbours r;
  const std::string no_varn_here =
      "not a varn repo at . or any parent directory (no .varn/). Run `varn init` first.";
  const std::string host_needs_identity =
      "https://relay.example/x is a varn host, and reading it needs an identity the host knows — "
      "the one of a varn repo. Run `varn seek` from inside one, or name one with "
      "`--identity-from <dir>`; a fresh key would be 403 at a forge and read only Published on a "
      "relay, which looks like an empty repo (map #2063)";
  // The word after --in is tried as a directory first and as a remote name second, and the
  // messages say which reading failed. The two host rows run from the plain directory, where no
  // repository can lend an identity. The host message drops the `varn+` that the argument carries.
  const std::vector<SeekTargetRefusal> cases = {
      {{"seek", "--in", "../plain"},
       {},
       "no_repo",
       "../plain is a directory but not a varn repo (not a varn repo at ../plain or any parent "
       "directory (no .varn/). Run `varn init` first.) and not a git repository either; `varn "
       "seek --in` opens either by its directory"},
      {{"seek", "--in", "origin"},
       r.plain,
       "no_repo",
       "origin is not a directory here, so it reads as a remote name, and a remote name resolves "
       "through the repo you stand in — which is not a varn repo (" +
           no_varn_here + "); if it was meant as a path, it does not exist"},
      {{"seek", "--in", "origin"},
       {},
       "no_such_remote",
       "origin is not a directory here and names no remote: no remote 'origin' configured — use "
       "`varn remote add origin <url>` or pass a URL directly"},
      {{"seek", "--in", "varn+https://relay.example/x"},
       r.plain,
       "no_identity",
       host_needs_identity},
      {{"seek", "--in", "varn+https://relay.example/x", "--identity-from", "."},
       r.plain,
       "no_repo",
       "--identity-from .: not a varn repo (" + no_varn_here + ")"},
  };
  const auto before = r.everything();
  for (const SeekTargetRefusal& c : cases) {
    const Result human = r.s.run(c.args, {}, c.cwd);
    EXPECT_EQ(human.err, refusal(c.message)) << c.args[2];
    EXPECT_EQ(human.out, "") << c.args[2];
    EXPECT_EQ(human.status, 1) << c.args[2];
    std::vector<std::string> json = c.args;
    json.insert(json.begin() + 1, "--json");
    // Under --json only standard error is compared; the human run above covers the output and
    // status.
    EXPECT_EQ(r.s.run(json, {}, c.cwd).err, seek_json_refusal(c.code, c.message)) << c.args[2];
  }
  EXPECT_EQ(r.everything(), before);
}

// A repository whose store this user cannot read is refused by name, never answered for by a
// repository in a directory above it.
TEST(SeekTargets, AnUnreadableStoreIsRefusedNotPassedForTheOneAbove) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing to an ordinary user needs root";
  Session outer;
  ASSERT_EQ(outer.run({"init", "--identity", "alice"}).status, 0);
  outer.write_file("o.txt", "outer secret\n");
  ASSERT_EQ(outer.run({"new", "-m", "outer"}).status, 0);
  Session inner;
  ASSERT_EQ(inner.run({"init", "--identity", "alice"}).status, 0);
  inner.write_file("i.txt", "inner secret\n");
  ASSERT_EQ(inner.run({"new", "-m", "inner"}).status, 0);
  // The inner repository is built in a session of its own and then moved, so its store sits
  // directly below a directory that has one too. From here on `inner.work()` no longer exists and
  // that session must not be used.
  fs::rename(inner.work(), outer.work() / "inner");
  give_session_to_ordinary_user(outer);
  const fs::path store = outer.work() / "inner" / ".varn";
  // Closed after the hand-over, so that the hand-over cannot reopen it. With root as owner and
  // mode 0700, the ordinary user can see that `.varn` is there but cannot look inside.
  ASSERT_EQ(::chown(store.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(store.c_str(), 0700), 0);

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"seek", "--in", "inner", "--text", "secret"},
        std::vector<std::string>{"seek", "--in", "inner/", "--json"}}) {
    // An empty result means the user switch itself was not possible, which says nothing about
    // `seek`, so the test is skipped.
    const std::optional<Result> r = run_as_ordinary_user(outer, args);
    if (!r) GTEST_SKIP() << "cannot run varn as an ordinary user here";
    EXPECT_EQ(r->status, 1) << r->out;
    // The two files differ in their first word, so `outer` in the output would mean that the
    // repository above had answered.
    EXPECT_EQ(r->out.find("outer"), std::string::npos) << r->out;
    EXPECT_NE((r->out + r->err).find("cannot be read by this user"), std::string::npos)
        << r->out << r->err;
  }
}

}  // namespace
}  // namespace varn::test
