// `varn seek --in` on git: a checkout or bare repository on disk read directly, and a git URL
// read through a blobless, shallow cache position made by the `git` program — served here as a
// `file://` URL with `uploadpack.allowFilter` — with its refresh record, its fresh window, its
// refusals, and nothing a URL says reaching outside the cache home, running a command or
// showing a password.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/cli/seek_fixture.hpp"
#include "tests/support/isolated_env.hpp"
#include "tests/support/scripted_host.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

int seek_git_sh(const std::string& script) {
  // The test process's own git settings must not leak into the fixture repositories.
  const std::string line = "env -u GIT_DIR -u GIT_WORK_TREE sh -c '" + script + "' >/dev/null 2>&1";
  return std::system(line.c_str());
}

std::string seek_git_out(const std::string& script) {
  std::string text;
  FILE* pipe = ::popen(("sh -c '" + script + "' 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return text;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
  ::pclose(pipe);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// How many git positions stand under the home (each holds a HEAD).
std::size_t seek_git_positions(const fs::path& home) {
  std::size_t positions = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(home / "git", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename() == "HEAD") ++positions;
  }
  return positions;
}

std::string seek_q(const fs::path& path) {
  return "\"" + path.string() + "\"";
}

// A git repository of two commits (tag v1 on the first), cloned bare as the served upstream, and
// a directory outside any varn repository to ask from.
struct SeekGit {
  Session s;
  fs::path base = s.work().parent_path();
  fs::path checkout = base / "checkout";
  fs::path upstream = base / "upstream.git";
  fs::path outside = base / "outside";
  fs::path home = base / "seekhome";
  std::string url = "file://" + upstream.string();
  std::string first;   // the commit tagged v1
  std::string second;  // HEAD

  SeekGit() {
    fs::create_directories(outside);
    const std::string git =
        "git -c user.name=t -c user.email=t@example.org -c init.defaultBranch=main";
    const std::string c = seek_q(checkout);
    EXPECT_EQ(seek_git_sh(git + " init -q " + c), 0);
    write_test_file(checkout / "a.txt", "alpha needle\nsecond line\n");
    write_test_file(checkout / "dir" / "b.txt", "beta\n");
    EXPECT_EQ(seek_git_sh("cd " + c + " && " + git + " add -A && " + git + " commit -q -m one && " +
                          git + " tag v1"),
              0);
    write_test_file(checkout / "a.txt", "alpha needle\nneedle again\n");
    write_test_file(checkout / "dir" / "sub" / "c.txt", "gamma needle\n");
    fs::create_directories(checkout / "sub");
    EXPECT_EQ(seek_git_sh("cd " + c + " && " + git + " add -A && " + git + " commit -q -m two"), 0);
    EXPECT_EQ(serve(upstream.filename().string(), true), upstream);
    first = seek_git_out("git --git-dir=" + seek_q(checkout / ".git") + " rev-parse v1");
    second = seek_git_out("git --git-dir=" + seek_q(checkout / ".git") + " rev-parse HEAD");
    s.set_env("VARN_SEEK_CACHE", home.string());
  }

  // A bare clone of the checkout beside it, served with or without the filter.
  fs::path serve(const std::string& name, bool filter) const {
    const fs::path served = base / name;
    EXPECT_EQ(seek_git_sh("git clone -q --bare " + seek_q(checkout) + " " + seek_q(served) +
                          " && git --git-dir=" + seek_q(served) +
                          " config uploadpack.allowFilter " + (filter ? "true" : "false")),
              0);
    return served;
  }

  Result seek(std::vector<std::string> args, const fs::path& cwd = {}) const {
    args.insert(args.begin(), "seek");
    return s.run(args, {}, cwd.empty() ? outside : cwd);
  }
  fs::path position() const {
    fs::path p = home / "git" / "file";
    for (const auto& piece : upstream.relative_path()) {
      p /= piece.string() == "upstream.git" ? fs::path("upstream") : piece;
    }
    return p / "git";
  }
};

TEST(SeekGit, AUrlIsAnsweredFromABloblessCachePosition) {
  SeekGit r;
  expect_ok(r.seek({"--in", r.url}), "a.txt\t-\ndir/b.txt\t-\ndir/sub/c.txt\t-\n");
  // The position: under the home's git base, a bare repository with its record and no marker,
  // the home and base private; no blob was fetched for a listing.
  const fs::path position = r.position();
  ASSERT_TRUE(fs::exists(position / "HEAD")) << position;
  std::ifstream record(position / "varn-seek-refreshed");
  std::string line;
  std::getline(record, line);
  EXPECT_EQ(line, std::string(kFixedClock));
  EXPECT_FALSE(fs::exists(position / "varn-seek-refreshing"));
  for (const fs::path& dir : {r.home, r.home / "git"}) {
    struct stat info {};
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700U) << dir;
  }

  expect_ok(r.seek({"--in", r.url, "--text", "needle"}),
            "a.txt:1:alpha needle\na.txt:2:needle again\ndir/sub/c.txt:1:gamma needle\n");
  expect_ok(r.seek({"--in", r.url, "--read", "dir/b.txt"}), "beta\n");
  expect_ok(r.seek({"--in", r.url, "--porcelain", "a.txt"}),
            "P\t" + r.second + "\t-\ta.txt\nS\t0\t-\n");
  const std::string spelled = "\"spelling\":\"" + r.url + "\",\"resolved\":\"" + r.url + "\"";
  expect_ok(r.seek({"--in", r.url, "--json", "--text", "gamma"}),
            "{\"contract\":14,\"target\":{\"kind\":\"git-remote\"," + spelled + "},\"at\":[\"" +
                r.second + "\"],\"rows\":[{\"change\":\"" + r.second +
                "\",\"path\":\"dir/sub/c.txt\",\"visibility\":null,\"hits\":[{\"line\":1,"
                "\"text\":\"gamma needle\"}]}],\"skipped_sealed\":0,\"truncated\":false}\n");
  // "git+" names the same position.
  expect_ok(r.seek({"--in", "git+" + r.url, "--count", "--text", "needle"}),
            "a.txt:2\ndir/sub/c.txt:1\n");

  const std::string short_id = r.second.substr(0, 8);
  expect_refused(r.seek({"--in", r.url, "--read", "nope.txt"}),
                 refusal("nope.txt is not in the tree at " + short_id +
                         " — that commit never recorded it. Nothing was printed: empty output "
                         "here would read as an empty file rather than an absent one."));
  expect_refused(r.seek({"--in", r.url, "--read", "dir"}),
                 refusal("dir at " + short_id +
                         " is not a file — a tree or a submodule has no bytes to print"));
  const Result bad = r.seek({"--in", r.url, "--json", "--at", "nosuch", "a.txt"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(
      bad.err.starts_with("{\"contract\":14,\"error\":{\"code\":\"bad_revision\","
                          "\"message\":\"nosuch names no revision in this git repository"))
      << bad.err;
  EXPECT_EQ(bad.out, "");
}

TEST(SeekGit, AFreshWindowAnswersFromTheCacheWithoutGit) {
  SeekGit r;
  expect_ok(r.seek({"--in", r.url, "--read", "a.txt"}), "alpha needle\nneedle again\n");
  const std::uint64_t made = std::stoull(std::string(kFixedClock));
  // Ten seconds on, inside a window of 60: no git at all, and the answer says so.
  r.s.set_env("VARN_CLOCK", std::to_string(made + 10));
  r.s.set_env("PATH", (r.base / "no-git-here").string());
  const std::string note =
      "(answered from a cache refreshed 10 s ago, inside --fresh; --fresh 0 refreshes)";
  expect_ok(r.seek({"--in", r.url, "--fresh", "60", "a.txt"}), "a.txt\t-\n" + note + "\n");
  const Result read = r.seek({"--in", r.url, "--fresh", "60", "--read", "a.txt"});
  EXPECT_EQ(read.status, 0);
  EXPECT_EQ(read.out, "alpha needle\nneedle again\n");
  EXPECT_EQ(read.err, note + "\n");
  const Result json = r.seek({"--in", r.url, "--fresh", "60", "--json", "a.txt"});
  EXPECT_NE(json.out.find(",\"refreshed\":" + std::string(kFixedClock) + "}"), std::string::npos)
      << json.out;
  // Without git, a refresh is refused in words.
  expect_refused(r.seek({"--in", r.url, "a.txt"}),
                 refusal("git is not on PATH — a remote git target is read through a spawned git "
                         "(2.19 or newer, which speaks the blob:none filter)"));
  // 61 seconds on, the window is passed: refreshed, and the record moves.
  r.s.set_env("PATH", "/usr/local/bin:/usr/bin:/bin");
  r.s.set_env("VARN_CLOCK", std::to_string(made + 61));
  const Result refreshed = r.seek({"--in", r.url, "--fresh", "60", "--json", "a.txt"});
  EXPECT_EQ(refreshed.status, 0) << refreshed.err;
  EXPECT_NE(refreshed.out.find(",\"refreshed\":" + std::to_string(made + 61) + "}"),
            std::string::npos)
      << refreshed.out;
}

TEST(SeekGit, ARepositoryOnDiskIsReadAtAnyRevision) {
  SeekGit r;
  const fs::path resolved = fs::canonical(r.checkout);
  // From a subdirectory of the checkout, `.` is the checkout, and its paths are its own.
  expect_ok(r.seek({"--in", ".", "--text", "needle"}, r.checkout / "sub"),
            "a.txt:1:alpha needle\na.txt:2:needle again\ndir/sub/c.txt:1:gamma needle\n");
  expect_ok(r.seek({"--in", r.upstream.string(), "--at", "v1"}), "a.txt\t-\ndir/b.txt\t-\n");
  expect_ok(r.seek({"--in", r.checkout.string(), "--at", "HEAD~1", "--read", "a.txt"}),
            "alpha needle\nsecond line\n");
  const Result json = r.seek({"--in", r.checkout.string(), "--json", "--path", "dir/b.txt"});
  EXPECT_EQ(json.out, "{\"contract\":14,\"target\":{\"kind\":\"git-local\",\"spelling\":\"" +
                          r.checkout.string() + "\",\"resolved\":\"" + resolved.string() +
                          "\"},\"at\":[\"" + r.second + "\"],\"rows\":[{\"change\":\"" + r.second +
                          "\",\"path\":\"dir/b.txt\",\"visibility\":null,\"hits\":[]}],"
                          "\"skipped_sealed\":0,\"truncated\":false}\n");
  const Result fresh = r.seek({"--in", r.checkout.string(), "--fresh", "10"});
  EXPECT_EQ(fresh.status, 1);
  EXPECT_EQ(fresh.err,
            refusal("--fresh names a refresh window, and a local target is read as it stands with "
                    "no refresh to skip; drop --fresh, or name a remote"));
  // A repository of format 1 (every partial clone is one) reads the same.
  ASSERT_EQ(seek_git_sh("git --git-dir=" + seek_q(r.checkout / ".git") +
                        " config core.repositoryformatversion 1"),
            0);
  expect_ok(r.seek({"--in", r.checkout.string(), "--at", "v1"}), "a.txt\t-\ndir/b.txt\t-\n");
  const Result revset = r.seek({"--in", r.checkout.string(), "--json", "--at", "@-"});
  EXPECT_NE(revset.err.find("\"code\":\"bad_revision\""), std::string::npos) << revset.err;
  EXPECT_FALSE(fs::exists(r.home));

  // From a subdirectory of a varn repository, the words name the git target's paths.
  ASSERT_EQ(r.s.run({"init", "--identity", "alice"}).status, 0);
  r.s.write_file("sub/a.txt", "varn's own\n");
  ASSERT_EQ(r.s.run({"new", "-m", "one"}).status, 0);
  expect_ok(r.seek({"--in", r.checkout.string(), "a.txt"}, r.s.work() / "sub"), "a.txt\t-\n");
  expect_ok(r.seek({"--in", r.checkout.string(), "--read", "a.txt"}, r.s.work() / "sub"),
            "alpha needle\nneedle again\n");
  // This repository named from its subdirectory keeps its rebasing.
  expect_ok(r.seek({"--in", ".", "--read", "a.txt"}, r.s.work() / "sub"), "varn's own\n");
}

TEST(SeekGit, NothingAUrlSaysLeavesTheCacheHomeOrRunsACommand) {
  SeekGit r;
  // A dot piece cannot climb out: what stands beside the home is untouched.
  write_test_file(r.base / "keep" / "git" / "sentinel", "mine\n");
  write_test_file(r.base / "seekhome-keep" / "sentinel", "mine\n");
  const Result climb = r.seek({"--in", "file:///../../../keep"});
  EXPECT_EQ(climb.status, 1);
  EXPECT_TRUE(fs::exists(r.base / "keep" / "git" / "sentinel"));
  EXPECT_FALSE(fs::exists(r.home / "git" / "file" / "keep" / "git"));

  // An option for git is refused before git runs, and ext:: never runs its command.
  const fs::path ran = r.base / "ran";
  expect_refused(r.seek({"--in", "git+--upload-pack=touch " + ran.string()}),
                 refusal("a git URL cannot begin with '-' (--upload-pack=touch " + ran.string() +
                         "): git would read it as an option"));
  r.s.set_env("GIT_ALLOW_PROTOCOL", "ext");
  const Result ext = r.seek({"--in", "git+ext::sh -c touch% " + ran.string()});
  EXPECT_EQ(ext.status, 1);
  EXPECT_FALSE(fs::exists(ran));

  // GIT_DIR naming another repository steers nothing: it is not where the refresh goes.
  const std::string before =
      seek_git_out("git --git-dir=" + seek_q(r.checkout / ".git") + " rev-parse HEAD");
  r.s.set_env("GIT_DIR", (r.checkout / ".git").string());
  expect_ok(r.seek({"--in", r.url, "a.txt"}), "a.txt\t-\n");
  expect_ok(r.seek({"--in", r.url, "a.txt"}), "a.txt\t-\n");
  EXPECT_EQ(seek_git_out("git --git-dir=" + seek_q(r.checkout / ".git") + " rev-parse HEAD"),
            before);
  EXPECT_FALSE(fs::exists(r.checkout / ".git" / "FETCH_HEAD"));
  EXPECT_FALSE(fs::exists(r.checkout / ".git" / "shallow"));
}

TEST(SeekGit, APositionReachedThroughALinkIsRefusedAndWhatItNamesIsUntouched) {
  SeekGit r;
  const fs::path position = r.position();
  const fs::path victim = r.checkout / ".git";
  const std::string head = seek_git_out("git --git-dir=" + seek_q(victim) + " rev-parse HEAD");
  const fs::path elsewhere = r.base / "elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    fs::path link;  // the piece of the way that is a link
    fs::path to;
  };
  const std::vector<Case> cases = {{position, victim}, {position.parent_path(), elsewhere}};
  for (const Case& c : cases) {
    fs::remove_all(r.home);
    fs::create_directories(c.link.parent_path());
    fs::create_directory_symlink(c.to, c.link);
    expect_refused(r.seek({"--in", r.url}),
                   refusal("the cache position " + position.string() + " is reached through " +
                           c.link.string() +
                           ", which is a symbolic link, so nothing was made, refreshed or "
                           "removed there; remove it and ask again"));
    EXPECT_TRUE(fs::is_symlink(c.link)) << c.link;
  }
  EXPECT_EQ(seek_git_out("git --git-dir=" + seek_q(victim) + " rev-parse HEAD"), head);
  for (const char* name :
       {"FETCH_HEAD", "shallow", "varn-seek-refreshed", "varn-seek-refreshing"}) {
    EXPECT_FALSE(fs::exists(victim / name)) << name;
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(SeekGit, AHalfMadePositionIsMadeAgain) {
  SeekGit r;
  const std::uint64_t made = std::stoull(std::string(kFixedClock));
  const fs::path position = r.position();
  const std::string git = "git -c user.name=t -c user.email=t@example.org";
  std::uint64_t round = 0;
  // Each case starts from a made position; the upstream gains a commit, so the answer shows
  // whether the position followed it.
  const auto next_round = [&](const std::string& leftover) {
    ++round;
    fs::remove_all(r.home);
    expect_ok(r.seek({"--in", r.url, "a.txt"}), "a.txt\t-\n");
    const std::string name = "new" + std::to_string(round) + ".txt";
    write_test_file(r.checkout / name, "x\n");
    EXPECT_EQ(seek_git_sh("cd " + seek_q(r.checkout) + " && " + git + " add -A && " + git +
                          " commit -q -m more && git push -q " + seek_q(r.upstream) + " HEAD:main"),
              0);
    if (leftover == "no record") fs::remove(position / "varn-seek-refreshed");
    if (leftover != "no record") write_test_file(position / "shallow.lock", "");
    if (leftover == "killed holder") {
      write_test_file(position / "varn-seek-refreshing", std::to_string(made - 7200) + "\n");
    }
    write_test_file(position / "junk", "left\n");
    return name;
  };
  for (const std::string leftover : {"no record", "stale lock", "killed holder"}) {
    const std::string name = next_round(leftover);
    expect_ok(r.seek({"--in", r.url, name}), name + "\t-\n");
    EXPECT_FALSE(fs::exists(position / "junk")) << leftover;
    EXPECT_FALSE(fs::exists(position / "shallow.lock")) << leftover;
    EXPECT_FALSE(fs::exists(position / "varn-seek-refreshing")) << leftover;
    EXPECT_FALSE(fs::exists(position.parent_path() / "git+making")) << leftover;
    EXPECT_TRUE(fs::exists(position / "varn-seek-refreshed")) << leftover;
    expect_ok(r.seek({"--in", r.url, "--read", name}), "x\n");
  }
}

TEST(SeekGit, AnotherInvocationsLiveMarkerIsRespected) {
  SeekGit r;
  const fs::path position = r.position();
  const std::string clock(kFixedClock);
  expect_ok(r.seek({"--in", r.url, "a.txt"}), "a.txt\t-\n");
  // Being made (no record yet): refused, and nothing of the position goes.
  fs::remove(position / "varn-seek-refreshed");
  write_test_file(position / "varn-seek-refreshing", clock + "\n");
  expect_refused(r.seek({"--in", r.url, "a.txt"}),
                 refusal("the cache position for " + r.url + " at " + position.string() +
                         " is being made by another invocation right now, so this one neither "
                         "makes it nor removes it; ask again once that one ends (a marker an "
                         "invocation that was killed left behind is ignored 3600 seconds after it "
                         "began)"));
  EXPECT_TRUE(fs::exists(position / "HEAD"));
  EXPECT_TRUE(fs::exists(position / "varn-seek-refreshing"));
  EXPECT_FALSE(fs::exists(position / "varn-seek-refreshed"));

  // Made, and being refreshed by another whose git holds a lock: refused in words, the position
  // and the other's marker kept.
  write_test_file(position / "varn-seek-refreshed", clock + "\n");
  write_test_file(position / "shallow.lock", "");
  const Result beside = r.seek({"--in", r.url, "a.txt"});
  EXPECT_EQ(beside.status, 1);
  EXPECT_TRUE(beside.err.starts_with(
      "varn: the cache position for " + r.url + " at " + position.string() +
      " is being refreshed by another invocation right now, and git would not refresh it beside "
      "that one; ask again once that one ends"))
      << beside.err;
  EXPECT_NE(beside.err.find("shallow.lock"), std::string::npos) << beside.err;
  EXPECT_TRUE(fs::exists(position / "HEAD"));
  EXPECT_TRUE(fs::exists(position / "varn-seek-refreshing"));
  // Once the other has ended (its marker gone), the lock it left does not block the URL.
  fs::remove(position / "varn-seek-refreshing");
  expect_ok(r.seek({"--in", r.url, "a.txt"}), "a.txt\t-\n");
}

TEST(SeekGit, APasswordNeverNamesThePosition) {
  SeekGit r;
  // A file where the user's piece of the name stands: the refusal names the position, which
  // holds the user and not the password.
  const fs::path blocker = r.home / "git" / "file" / "alice_";
  write_test_file(blocker, "");
  const Result refused =
      r.seek({"--json", "--in", "file://alice:s3cr3tTOK@" + r.upstream.string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err.find("s3cr3t"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find(blocker.string() + ", which is not a directory"), std::string::npos)
      << refused.err;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(r.home, ec), end; !ec && it != end; it.increment(ec)) {
    EXPECT_EQ(it->path().string().find("s3cr3t"), std::string::npos) << it->path();
  }
}

TEST(SeekGit, AServerWithoutTheFilterOrGitLeavesNothing) {
  SeekGit r;
  const fs::path plain = r.serve("plain.git", false);
  const Result refused = r.seek({"--in", "file://" + plain.string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.starts_with(
      "varn: this remote does not speak git's filter capability, so a blobless cache cannot be "
      "made of it (uploadpack.allowFilter on the server is what enables it); git said: "))
      << refused.err;
  // Nor the directories made for it.
  EXPECT_FALSE(fs::exists(r.home / "git" / "file")) << r.home;

  // An http URL that is neither a varn host nor a git server: refused, nothing left, and its
  // password shown nowhere.
  ScriptedHost host(r.base / "host");
  const std::string http =
      "http://user:hunter2@127.0.0.1:" + std::to_string(host.port()) + "/x.git";
  const Result neither = r.seek({"--json", "--in", http});
  EXPECT_EQ(neither.status, 1);
  EXPECT_EQ(neither.err.find("hunter2"), std::string::npos) << neither.err;
  EXPECT_NE(neither.err.find("\"code\":\"error\""), std::string::npos) << neither.err;
  EXPECT_FALSE(fs::exists(r.home / "git" / ("127.0.0.1_" + std::to_string(host.port()))));
  EXPECT_EQ(seek_git_positions(r.home), 0U);
}

TEST(SeekGit, GcListsAgesAndCapsTheCacheHome) {
  SeekGit r;
  expect_ok(r.seek({"--in", r.url, "a.txt"}), "a.txt\t-\n");
  const fs::path position = fs::canonical(r.position());
  const std::string clock(kFixedClock);

  const Result kept = r.seek({"--gc", "--porcelain"});
  EXPECT_EQ(kept.status, 0) << kept.err;
  const std::vector<std::string> rows = text_lines(kept.out);
  ASSERT_EQ(rows.size(), 2U) << kept.out;
  const std::vector<std::string> g = tab_fields(rows[0]);
  ASSERT_EQ(g.size(), 7U);
  EXPECT_EQ(g[0], "G");
  EXPECT_EQ(g[1], "git");
  EXPECT_EQ(g[3], clock);
  EXPECT_EQ(g[4], "kept");
  EXPECT_EQ(g[5], "-");
  EXPECT_EQ(g[6], r.url);
  EXPECT_EQ(rows[1], "H\t" + g[2] + "\t" + g[2] + "\t0");

  const Result dry = r.seek({"--gc", "--json", "--older-than", "0", "--dry-run"});
  EXPECT_EQ(dry.out, "{\"contract\":14,\"verb\":\"seek\",\"gc\":{\"home\":\"" + r.home.string() +
                         "\",\"older_than_days\":0,\"cap\":2147483648,\"dry_run\":true,"
                         "\"before\":" +
                         g[2] +
                         ",\"after\":0,\"positions\":[{\"kind\":\"git\","
                         "\"target\":\"" +
                         r.url + "\",\"bytes\":" + g[2] + ",\"refreshed\":" + clock +
                         ",\"action\":\"would-remove\",\"reason\":\"age\"}]}}\n");
  EXPECT_TRUE(fs::exists(position));

  // A busy position stays even under --older-than 0; its marker counts in its bytes.
  write_test_file(position / "varn-seek-refreshing", clock + "\n");
  const std::string busy_bytes = std::to_string(std::stoull(g[2]) + clock.size() + 1);
  const Result busy = r.seek({"--gc", "--older-than", "0"});
  EXPECT_EQ(busy.status, 0);
  EXPECT_EQ(text_lines(busy.out).at(0),
            "seek cache home " + r.home.string() + " — 1 position, " + busy_bytes +
                " bytes; every position goes (--older-than 0), cap 2147483648 bytes");
  EXPECT_TRUE(text_lines(busy.out).at(1).starts_with("  busy         git "));
  EXPECT_TRUE(fs::exists(position));
  fs::remove(position / "varn-seek-refreshing");
  const Result removed = r.seek({"--gc", "--older-than", "0", "--cap", "0"});
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(text_lines(removed.out).back(),
            "removed 1 position: " + g[2] + " bytes before, 0 after");
  EXPECT_EQ(removed.err, "");
  EXPECT_FALSE(fs::exists(position));

  struct SeekGcRefusal {
    std::vector<std::string> args;
    std::string code;
    std::string message;
  };
  const std::vector<SeekGcRefusal> refusals = {
      {{"--gc", "--in", "x"},
       "conflicting_flags",
       "--gc tends the cache home and takes no question; drop --in"},
      {{"--gc", "--", "docs"},
       "conflicting_flags",
       "--gc tends the cache home and takes no question; drop the path"},
      {{"--gc", "--older-than", "x"},
       "bad_flag_value",
       "--older-than wants a number of days (0 removes every position), not 'x'"},
      {{"--gc", "--cap", "-1"},
       "bad_flag_value",
       "--cap wants a number of bytes (0 for no cap), not '-1'"},
  };
  for (const auto& c : refusals) {
    const Result got = r.seek(c.args);
    EXPECT_EQ(got.err, refusal(c.message)) << c.args[1];
    EXPECT_EQ(got.status, 1);
    std::vector<std::string> json = c.args;
    json.insert(json.begin() + 1, "--json");
    EXPECT_EQ(r.seek(json).err, seek_json_refusal(c.code, c.message)) << c.args[1];
  }
  expect_ok(
      r.seek({"--gc", "--json", "--porcelain", "--dry-run", "--cap", "0", "--older-than", "7"}),
      "{\"contract\":14,\"verb\":\"seek\",\"gc\":{\"home\":\"" + r.home.string() +
          "\",\"older_than_days\":7,\"cap\":0,\"dry_run\":true,\"before\":0,\"after\":0,"
          "\"positions\":[]}}\n");
}

TEST(SeekGit, ARefreshSweepsTheHomeToItsCapButKeepsItsPosition) {
  SeekGit r;
  const fs::path other = r.serve("other.git", true);
  const std::uint64_t made = std::stoull(std::string(kFixedClock));
  expect_ok(r.seek({"--in", "file://" + other.string(), "a.txt"}), "a.txt\t-\n");
  r.s.set_env("VARN_CLOCK", std::to_string(made + 5));
  r.s.set_env("VARN_SEEK_CACHE_CAP", "1");
  const Result swept = r.seek({"--in", r.url, "a.txt"});
  EXPECT_EQ(swept.out, "a.txt\t-\n");
  EXPECT_TRUE(swept.err.starts_with("note: the seek cache home held ")) << swept.err;
  EXPECT_NE(swept.err.find(" against a cap of 1; removed 1 position(s), oldest first, now "),
            std::string::npos)
      << swept.err;
  EXPECT_NE(swept.err.find(" (still over: what stands is the position just refreshed, busy, or "
                           "without a record, and the cap removes none of those) — `varn seek "
                           "--gc` lists what stands, VARN_SEEK_CACHE_CAP moves the cap\n"),
            std::string::npos)
      << swept.err;
  EXPECT_TRUE(fs::exists(r.position() / "HEAD"));
  EXPECT_EQ(seek_git_positions(r.home), 1U);
  // Answered inside the window, nothing is swept.
  r.s.set_env("PATH", (r.base / "no-git-here").string());
  const Result fresh = r.seek({"--in", r.url, "--fresh", "60", "a.txt"});
  EXPECT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_EQ(fresh.err, "");
}

}  // namespace
}  // namespace varn::test
