// Two colleagues, alice and bob, each with a home and a repository of their own, both holders of
// `team/** restricted=alice,bob`, working through one relay (`varn serve` on 127.0.0.1 port 0)
// and a git mirror the way a team does. After every step three things must hold:
//
// - at the converged tip every path holds the side that changed it (compared by content address,
//   so it holds for a path the holder cannot read), or that side's head stands unconverged in
//   `varn heads` and the step's output names it;
// - every byte a holder could read before the step still reads: each version it has held reads
//   back whole (through `varn archive`, one run a version), and each file on disk keeps its bytes
//   or takes the tip's;
// - no working file a holder edited disappears.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRules = "team/** restricted=alice,bob\n";
constexpr std::string_view kPlan = "plan line 1\nplan line 2\nplan line 3\n";
constexpr std::string_view kResolution = "plan line 1\nalice and bob line 2\nplan line 3\n";

std::string combined(const Result& r) {
  return r.out + r.err;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string disk_bytes(const fs::path& file) {
  std::string bytes;
  if (FILE* in = std::fopen(file.c_str(), "rb")) {
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) bytes.append(buffer, got);
    std::fclose(in);
  }
  return bytes;
}

// One person's repository: the session it runs in (its own home) and the directory under the
// session's work directory, with what the checks remember between steps.
struct Holder {
  std::string name;
  const Session& s;
  fs::path dir;
  // Paths this person wrote by hand: none of them may vanish from disk.
  std::set<std::string> edited;
  // Every version this person has held as a head, with the bytes it read there: each must keep
  // reading.
  std::map<std::string, std::map<std::string, std::string>> readable;
  // The working tree as the last step left it.
  std::map<std::string, std::string> disk;

  Result run(const std::vector<std::string>& args) const { return s.run(args, {}, dir); }
  fs::path root() const { return s.work() / dir; }
  void edit(const std::string& path, std::string_view text) {
    s.write_file(dir / path, text);
    edited.insert(path);
  }
};

// The heads `varn heads --json` lists, working change left out: their version ids.
std::vector<std::string> signed_heads(const Holder& h) {
  const Result r = h.run({"heads", "--json"});
  std::vector<std::string> heads;
  const auto doc = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << h.name << " heads --json: " << combined(r);
  if (doc.is_discarded() || !doc.contains("heads") || !doc["heads"].is_array()) return heads;
  for (const auto& head : doc["heads"]) {
    if (head.value("working", false)) continue;
    heads.push_back(head.value("version", std::string()));
  }
  return heads;
}

bool stands_as_head(const Holder& h, const std::string& version) {
  const std::vector<std::string> heads = signed_heads(h);
  return std::find(heads.begin(), heads.end(), version) != heads.end();
}

// The newest finalized version of this repository's log, in full.
std::string newest_version(const Holder& h) {
  const Result r = h.run({"log", "--json", "-n", "1"});
  const auto doc = nlohmann::json::parse(r.out, nullptr, false);
  if (doc.is_discarded() || !doc.contains("changes") || doc["changes"].empty()) {
    ADD_FAILURE() << h.name << " log --json: " << combined(r);
    return {};
  }
  return doc["changes"][0].value("version", std::string());
}

// What `varn archive` writes for `selector`: every path this holder can read there, with its
// bytes (an archive leaves out what the identity cannot open). One run reads a whole tree.
std::map<std::string, std::string> readable_tree(const Holder& h, const std::string& selector) {
  const fs::path file = h.s.work() / (h.dir.filename().string() + "-tree.tar");
  fs::remove(file);
  const Result r = h.run({"archive", file.string(), selector});
  std::map<std::string, std::string> tree;
  if (r.status != 0) {
    ADD_FAILURE() << h.name << " archive " << selector << ": " << combined(r);
    return tree;
  }
  const std::string tar = disk_bytes(file);
  for (std::size_t at = 0; at + 512 <= tar.size();) {
    const std::string_view header(tar.data() + at, 512);
    if (header.find_first_not_of('\0') == std::string_view::npos) break;
    const auto field = [&](std::size_t offset, std::size_t width) {
      const std::string_view raw = header.substr(offset, width);
      return std::string(raw.substr(0, raw.find('\0')));
    };
    const std::string prefix = field(345, 155);
    const std::string name = prefix.empty() ? field(0, 100) : prefix + "/" + field(0, 100);
    const std::size_t size = std::stoull("0" + field(124, 12), nullptr, 8);
    if (header[156] == '0' || header[156] == '\0') tree[name] = tar.substr(at + 512, size);
    at += 512 + (size + 511) / 512 * 512;
  }
  return tree;
}

// Whether `path` at the holder's tip (HEAD) is what `version` records: the same content address,
// or, where it was sealed again, the same bytes. Decided without reading anything the holder
// cannot open.
bool tip_holds(const Holder& h, const std::string& path, const std::string& version) {
  const Result r = h.run({"diff", "--porcelain", version, "HEAD", "--", path});
  if (r.status != 0) return false;
  for (const std::string& line : text_lines(r.out)) {
    const std::vector<std::string> fields = tab_fields(line);
    if (fields.empty() || fields[0] == "%") continue;
    if (fields.size() > 3 && fields[3] == "identical") continue;
    return false;
  }
  return true;
}

// The first check: the tip holds the side that changed `path` (as of `version`), or that
// version stands as an unconverged head and the step's output names it.
void expect_side_kept(const Holder& h, const Result& step, const std::string& path,
                      const std::string& version) {
  if (tip_holds(h, path, version)) return;
  const bool standing = stands_as_head(h, version);
  EXPECT_TRUE(standing && contains(combined(step), version.substr(0, 8)))
      << h.name << ": " << path << " at the tip is not what " << version.substr(0, 8)
      << " records, and that version "
      << (standing ? "stands as a head but the step does not name it"
                   : "is not left standing as a head")
      << "\nthe step said:\n"
      << combined(step) << "\nheads:\n"
      << h.run({"heads"}).out << "diff:\n"
      << h.run({"diff", "--porcelain", version, "HEAD", "--", path}).out;
}

// The tip must not hold what `version` records for `path`: a history nobody asked to fold in
// stays out. It stands as a head and the step names it.
void expect_left_standing(const Holder& h, const Result& step, const std::string& path,
                          const std::string& version) {
  const Result cat = h.run({"cat", path, "HEAD"});
  EXPECT_NE(cat.status, 0) << h.name << ": " << path << " of " << version.substr(0, 8)
                           << " was folded into the tip\n"
                           << combined(step);
  EXPECT_FALSE(fs::exists(h.root() / path)) << h.name << ": " << path << " reached the disk";
  EXPECT_TRUE(stands_as_head(h, version))
      << h.name << ": " << version.substr(0, 8) << " does not stand as a head\n"
      << h.run({"heads"}).out;
  EXPECT_TRUE(contains(combined(step), version.substr(0, 8)))
      << h.name << ": the step does not name the standing head " << version.substr(0, 8) << "\n"
      << combined(step);
}

// The second check: everything read before still reads, and every file on disk before is still
// there, holding its old bytes, what the tip records for it, or a conflict's markers.
void expect_still_reads(const Holder& h) {
  for (const auto& [version, tree] : h.readable) {
    const std::map<std::string, std::string> now = readable_tree(h, version);
    for (const auto& [path, bytes] : tree) {
      const auto found = now.find(path);
      EXPECT_TRUE(found != now.end() && found->second == bytes)
          << h.name << " can no longer read " << path << " at " << version.substr(0, 8);
    }
  }
  std::optional<std::map<std::string, std::string>> tip;
  for (const auto& [path, bytes] : h.disk) {
    const fs::path file = h.root() / path;
    if (!fs::exists(file)) {
      ADD_FAILURE() << h.name << ": " << path << " was on disk and is gone";
      continue;
    }
    const std::string now = disk_bytes(file);
    if (now == bytes || contains(now, "<<<<<<<")) continue;
    if (!tip) tip = readable_tree(h, "HEAD");
    const auto at_tip = tip->find(path);
    EXPECT_TRUE(at_tip != tip->end() && at_tip->second == now)
        << h.name << ": " << path << " on disk holds neither its old bytes nor the tip's\n"
        << "before: " << bytes << "now: " << now;
  }
}

// The third check: no file this holder edited by hand has left the disk or been emptied.
void expect_edits_on_disk(const Holder& h) {
  for (const std::string& path : h.edited) {
    const fs::path file = h.root() / path;
    EXPECT_TRUE(fs::exists(file) && fs::file_size(file) > 0)
        << h.name << ": the edited file " << path << " is gone or empty";
  }
}

// What the next step is held to: the bytes each head reads now join what must keep reading, and
// the disk as it stands is what must not vanish.
void remember(Holder& h) {
  for (const std::string& version : signed_heads(h)) {
    // A version never changes, and neither may what this holder read of it.
    if (!h.readable.contains(version)) h.readable[version] = readable_tree(h, version);
  }
  h.disk.clear();
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(h.root(), ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == ".varn") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) {
      h.disk[fs::relative(it->path(), h.root()).generic_string()] = disk_bytes(it->path());
    }
  }
}

// The last two checks after a step, then what the next step is held to.
void after_step(Holder& h) {
  expect_still_reads(h);
  expect_edits_on_disk(h);
  remember(h);
}

void expect_ran(const Holder& h, const Result& r, std::string_view what) {
  EXPECT_EQ(r.status, 0) << h.name << " " << what << ":\n" << combined(r);
}

// git in a session's work directory, with no configuration but the author given here.
Result git(const Session& s, const std::string& args, const fs::path& cwd = {}) {
  return s.run_shell(
      "export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null GIT_AUTHOR_NAME=Gail "
      "GIT_AUTHOR_EMAIL=gail@example.com GIT_COMMITTER_NAME=Gail "
      "GIT_COMMITTER_EMAIL=gail@example.com; git -c init.defaultBranch=main " +
          args,
      cwd);
}

// alice and bob, each in a session of their own, registered as each other's peers, with
// `origin` set to a relay alice's session runs. alice records the rules, a readme and two team
// files and pushes; bob pulls, alice grants him both team files through the relay, and bob
// collects and surfaces them, so both read everything when a scene begins.
class Collaboration : public ::testing::Test {
 protected:
  Session alice_session, bob_session;
  std::unique_ptr<BackgroundServer> relay;
  std::string url;
  Holder alice{"alice", alice_session, "repo", {}, {}, {}};
  Holder bob{"bob", bob_session, "repo", {}, {}, {}};

  Collaboration() {
    for (Session* s : {&alice_session, &bob_session}) {
      s->set_env("VARN_CLOCK", std::string(kFixedClock));
      s->make_dir("repo");
    }
    relay = std::make_unique<BackgroundServer>(alice_session, "relay",
                                               "\"$1\" serve --addr 127.0.0.1:0 --dir relay-store");
    url = relay->url();
    for (Holder* h : {&alice, &bob}) {
      expect_ran(*h, h->run({"init", "--identity", h->name}), "init");
      expect_ran(*h, h->run({"remote", "add", "origin", url}), "remote add");
    }
    expect_ran(alice, alice.run({"peer", "add", "bob", bob.run({"whoami", "--pubkey"}).out}),
               "peer add");
    expect_ran(bob, bob.run({"peer", "add", "alice", alice.run({"whoami", "--pubkey"}).out}),
               "peer add");

    alice.edit(".varnattributes", kRules);
    alice.edit("readme.md", "readme\n");
    alice.edit("team/plan.txt", kPlan);
    alice.edit("team/roster.txt", "alice\nbob\n");
    expect_ran(alice, alice.run({"new", "-m", "start"}), "new");
    expect_ran(alice, alice.run({"push"}), "push");
    expect_ran(bob, bob.run({"pull"}), "pull");
    for (const char* path : {"team/plan.txt", "team/roster.txt"}) {
      expect_ran(alice, alice.run({"grant", "--relay", "origin", path, "bob"}), "grant");
    }
    expect_ran(bob, bob.run({"pull-grants"}), "pull-grants");
    expect_ran(bob, bob.run({"surface"}), "surface");
    EXPECT_EQ(disk_bytes(bob.root() / "team/plan.txt"), kPlan);
    remember(alice);
    remember(bob);
  }

  // The holder records its edits as a change of its own and pushes it: that version.
  std::string record_and_push(Holder& h, const std::string& subject) {
    expect_ran(h, h.run({"new", "-m", subject}), "new");
    after_step(h);
    expect_ran(h, h.run({"push"}), "push");
    after_step(h);
    return newest_version(h);
  }
};

TEST_F(Collaboration, AnEditTheOtherHolderCannotReadYetTravelsWholeAndOpensWithTheGrant) {
  alice.edit("team/plan.txt", "plan line 1\nalice line 2\nplan line 3\n");
  const std::string alices = record_and_push(alice, "alice edits the plan");

  // bob cannot read alice's plan yet; his own edit and hers both reach his tip, and the plan he
  // can read stays on his disk.
  bob.edit("readme.md", "readme, as bob has it\n");
  expect_ran(bob, bob.run({"new", "-m", "bob edits the readme"}), "new");
  const std::string bobs = newest_version(bob);
  after_step(bob);
  const Result pulled = bob.run({"pull"});
  expect_ran(bob, pulled, "pull");
  expect_side_kept(bob, pulled, "team/plan.txt", alices);
  expect_side_kept(bob, pulled, "readme.md", bobs);
  after_step(bob);

  // The grant is surfaced, then pulled, and opens alice's plan on bob's side.
  expect_ran(alice, alice.run({"grant", "--relay", "origin", "team/plan.txt", "bob"}), "grant");
  const Result waiting = bob.run({"grants"});
  expect_ran(bob, waiting, "grants");
  EXPECT_GT(std::atoi(waiting.out.c_str()), 0) << waiting.out;
  after_step(bob);
  expect_ran(bob, bob.run({"pull-grants"}), "pull-grants");
  after_step(bob);
  expect_ran(bob, bob.run({"surface"}), "surface");
  after_step(bob);
  const Result opened = bob.run({"cat", "team/plan.txt", alices});
  EXPECT_EQ(opened.out, "plan line 1\nalice line 2\nplan line 3\n") << combined(opened);
  if (tip_holds(bob, "team/plan.txt", alices)) {
    EXPECT_EQ(disk_bytes(bob.root() / "team/plan.txt"), opened.out);
  }

  // bob's line goes back to alice: her edit is not reverted by the merge bob signed.
  expect_ran(bob, bob.run({"push"}), "push");
  after_step(bob);
  const Result back = alice.run({"pull"});
  expect_ran(alice, back, "pull");
  expect_side_kept(alice, back, "team/plan.txt", alices);
  expect_side_kept(alice, back, "readme.md", bobs);
  after_step(alice);
  const Result mine = alice.run({"cat", "team/plan.txt", "HEAD"});
  EXPECT_EQ(mine.out, "plan line 1\nalice line 2\nplan line 3\n") << combined(mine);
}

TEST_F(Collaboration, APathBothChangedThatOneSideCannotReadLeavesItsHeadStandingAndNamed) {
  alice.edit("team/budget.txt", "budget by alice\n");
  const std::string alices = record_and_push(alice, "alice adds a budget");

  bob.edit("team/budget.txt", "budget by bob\n");
  expect_ran(bob, bob.run({"new", "-m", "bob adds a budget"}), "new");
  const std::string bobs = newest_version(bob);
  after_step(bob);
  const Result pulled = bob.run({"pull"});
  expect_ran(bob, pulled, "pull");
  // bob cannot read alice's budget, so neither side may win by default: his stays at his tip and
  // hers stands as a head of its own, named.
  EXPECT_TRUE(tip_holds(bob, "team/budget.txt", bobs)) << bob.run({"heads"}).out;
  EXPECT_TRUE(stands_as_head(bob, alices)) << "alice's budget does not stand as a head:\n"
                                           << bob.run({"heads"}).out << combined(pulled);
  EXPECT_TRUE(contains(combined(pulled), alices.substr(0, 8))) << combined(pulled);
  EXPECT_EQ(disk_bytes(bob.root() / "team/budget.txt"), "budget by bob\n");
  after_step(bob);

  const Result converged = bob.run({"converge"});
  EXPECT_TRUE(contains(combined(converged), alices.substr(0, 8))) << combined(converged);
  EXPECT_TRUE(tip_holds(bob, "team/budget.txt", bobs)) << combined(converged);
  after_step(bob);
}

TEST_F(Collaboration, AHardMaroonCutsOnePathAndLeavesEveryOtherByteReadable) {
  const Result marooned = alice.run({"maroon", "--hard", "team/roster.txt", "bob", "../regrants"});
  expect_ran(alice, marooned, "maroon --hard");
  const std::string cut = newest_version(alice);
  after_step(alice);
  expect_ran(alice, alice.run({"push"}), "push");
  after_step(alice);

  // The revocation takes the old roster key from bob by design; every other byte stays his, and
  // the roster he can no longer replace stays on his disk.
  for (auto& [version, tree] : bob.readable) tree.erase("team/roster.txt");
  const Result pulled = bob.run({"pull"});
  expect_ran(bob, pulled, "pull");
  expect_side_kept(bob, pulled, "team/roster.txt", cut);
  EXPECT_EQ(disk_bytes(bob.root() / "team/roster.txt"), "alice\nbob\n");
  after_step(bob);
  const Result plan = bob.run({"cat", "team/plan.txt", "HEAD"});
  EXPECT_EQ(plan.out, kPlan) << combined(plan);
}

TEST_F(Collaboration, AConflictIsShownResolvedByOneHolderAndNeverReturnsForTheOther) {
  alice.edit("team/plan.txt", "plan line 1\nalice line 2\nplan line 3\n");
  record_and_push(alice, "alice edits the plan");
  expect_ran(alice, alice.run({"grant", "--relay", "origin", "team/plan.txt", "bob"}), "grant");

  bob.edit("team/plan.txt", "plan line 1\nbob line 2\nplan line 3\n");
  expect_ran(bob, bob.run({"new", "-m", "bob edits the plan"}), "new");
  after_step(bob);
  expect_ran(bob, bob.run({"pull-grants"}), "pull-grants");
  after_step(bob);
  const Result pulled = bob.run({"pull"});
  expect_ran(bob, pulled, "pull");
  EXPECT_TRUE(contains(combined(pulled), "team/plan.txt")) << combined(pulled);
  after_step(bob);

  // The conflict is shown where bob looks first.
  const Result listed = bob.run({"conflicts", "--porcelain"});
  EXPECT_TRUE(contains(listed.out, "team/plan.txt")) << combined(listed);
  const Result status = bob.run({"status"});
  EXPECT_TRUE(contains(status.out, "team/plan.txt") && contains(status.out, "conflict"))
      << "status does not name the conflict:\n"
      << combined(status);

  bob_session.write_file("resolved.txt", kResolution);
  const Result resolved = bob.run({"resolve", "team/plan.txt", "../resolved.txt"});
  expect_ran(bob, resolved, "resolve");
  after_step(bob);
  EXPECT_FALSE(contains(bob.run({"conflicts", "--porcelain"}).out, "team/plan.txt"));
  EXPECT_FALSE(contains(bob.run({"status"}).out, "conflict"));
  const std::string settled = newest_version(bob);
  expect_ran(bob, bob.run({"push"}), "push");
  after_step(bob);
  expect_ran(bob, bob.run({"grant", "--relay", "origin", "team/plan.txt", "alice"}), "grant");

  // alice takes bob's resolution and has nothing left to resolve.
  expect_ran(alice, alice.run({"pull-grants"}), "pull-grants");
  after_step(alice);
  const Result back = alice.run({"pull"});
  expect_ran(alice, back, "pull");
  expect_side_kept(alice, back, "team/plan.txt", settled);
  EXPECT_FALSE(contains(alice.run({"conflicts", "--porcelain"}).out, "team/plan.txt"));
  EXPECT_FALSE(contains(alice.run({"status"}).out, "conflict"));
  after_step(alice);
  EXPECT_EQ(alice.run({"cat", "team/plan.txt", "HEAD"}).out, kResolution);
}

TEST_F(Collaboration, AnUnrelatedHistoryOnTheRelayIsLeftStandingAndNamed) {
  // Someone else's repository, with no change in common with the team's, pushes to the relay.
  Session stranger_session;
  stranger_session.set_env("VARN_CLOCK", std::string(kFixedClock));
  stranger_session.make_dir("repo");
  Holder stranger{"stranger", stranger_session, "repo", {}, {}, {}};
  expect_ran(stranger, stranger.run({"init", "--identity", "stranger"}), "init");
  stranger.edit("readme.md", "someone else's readme\n");
  stranger.edit("elsewhere.txt", "not the team's\n");
  expect_ran(stranger, stranger.run({"new", "-m", "an unrelated root"}), "new");
  const std::string unrelated = newest_version(stranger);
  expect_ran(stranger, stranger.run({"push", url}), "push");

  // bob pulls with nothing of his own in progress: the stranger's line is not folded in.
  bob.edit("team/notes.txt", "bob's notes\n");
  record_and_push(bob, "bob adds notes");
  const Result pulled = bob.run({"pull"});
  expect_ran(bob, pulled, "pull");
  expect_left_standing(bob, pulled, "elsewhere.txt", unrelated);
  EXPECT_EQ(disk_bytes(bob.root() / "readme.md"), "readme\n");
  after_step(bob);

  const Result converged = bob.run({"converge"});
  expect_ran(bob, converged, "converge");
  expect_left_standing(bob, converged, "elsewhere.txt", unrelated);
  after_step(bob);
}

TEST_F(Collaboration, AGitCommitComesInThroughTheMirrorAndReachesTheOtherHolder) {
  expect_ran(alice, alice.run({"ferry", "--git-dir", "../mirror.git"}), "ferry --git-dir");
  after_step(alice);
  // A colleague without varn edits the readme in git and pushes it to the mirror's main.
  const Result cloned = git(alice_session, "clone -q mirror.git checkout");
  ASSERT_EQ(cloned.status, 0) << combined(cloned);
  alice_session.write_file("checkout/readme.md", "readme, edited in git\n");
  const Result committed =
      git(alice_session, "commit -qam 'readme edited in git' && git push -q origin HEAD:main",
          "checkout");
  ASSERT_EQ(committed.status, 0) << combined(committed);

  const Result ferried = alice.run({"ferry"});
  expect_ran(alice, ferried, "ferry");
  EXPECT_EQ(alice.run({"cat", "readme.md", "HEAD"}).out, "readme, edited in git\n")
      << combined(ferried);
  EXPECT_EQ(disk_bytes(alice.root() / "readme.md"), "readme, edited in git\n");
  after_step(alice);
  const std::string ingested = newest_version(alice);
  expect_ran(alice, alice.run({"push"}), "push");
  after_step(alice);

  const Result pulled = bob.run({"pull"});
  expect_ran(bob, pulled, "pull");
  expect_side_kept(bob, pulled, "readme.md", ingested);
  after_step(bob);
  EXPECT_EQ(bob.run({"cat", "team/plan.txt", "HEAD"}).out, kPlan);
}

TEST_F(Collaboration, AFreshRepositoryTakesInABareGitHistoryWhole) {
  // A history made with git alone, in a bare repository.
  ASSERT_EQ(git(bob_session, "init -q --bare history.git").status, 0);
  ASSERT_EQ(git(bob_session, "clone -q history.git seed").status, 0);
  bob_session.write_file("seed/a.txt", "one\n");
  bob_session.write_file("seed/src/main.c", "int main(void) { return 0; }\n");
  ASSERT_EQ(git(bob_session, "add -A && git commit -qm first", "seed").status, 0);
  bob_session.write_file("seed/a.txt", "one\ntwo\n");
  const Result pushed =
      git(bob_session, "commit -qam second && git push -q origin HEAD:main", "seed");
  ASSERT_EQ(pushed.status, 0) << combined(pushed);

  bob_session.make_dir("fresh");
  Holder fresh{"bob (fresh)", bob_session, "fresh", {}, {}, {}};
  expect_ran(fresh, fresh.run({"init", "--identity", "bob"}), "init");
  remember(fresh);
  const Result ferried = fresh.run({"ferry", "--git-dir", "../history.git"});
  expect_ran(fresh, ferried, "ferry --git-dir");
  for (const auto& [path, bytes] : std::map<std::string, std::string>{
           {"a.txt", "one\ntwo\n"}, {"src/main.c", "int main(void) { return 0; }\n"}}) {
    const Result cat = fresh.run({"cat", path, "HEAD"});
    EXPECT_TRUE(cat.status == 0 && cat.out == bytes) << path << ": " << combined(cat) << "\n"
                                                     << combined(ferried);
    EXPECT_EQ(disk_bytes(fresh.root() / path), bytes) << path;
  }
  EXPECT_EQ(signed_heads(fresh).size(), 1u) << fresh.run({"heads"}).out;
  after_step(fresh);
}

TEST_F(Collaboration, ClonesAndPullsRacingAPusherLoseNothing) {
  constexpr int kRounds = 4;
  std::vector<std::string> pushed(kRounds);
  std::vector<Result> pushes(kRounds), pulls(kRounds);
  Result cloned;
  {
    std::thread pusher([&] {
      for (int i = 0; i < kRounds; ++i) {
        alice_session.write_file("repo/team/plan.txt", "plan, round " + std::to_string(i) + "\n");
        Result recorded = alice.run({"new", "-m", "round " + std::to_string(i)});
        pushes[i] = recorded.status == 0 ? alice.run({"push"}) : recorded;
      }
    });
    std::thread puller([&] {
      for (int i = 0; i < kRounds; ++i) pulls[i] = bob.run({"pull"});
    });
    std::thread cloner([&] {
      cloned = bob_session.run({"clone", url, "clone", "--identity", "bob"});
    });
    pusher.join();
    puller.join();
    cloner.join();
  }
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(pushes[i].status, 0) << "push " << i << ":\n" << combined(pushes[i]);
    EXPECT_EQ(pulls[i].status, 0) << "pull " << i << ":\n" << combined(pulls[i]);
  }
  alice.edited.insert("team/plan.txt");
  const std::string last = newest_version(alice);
  after_step(alice);
  after_step(bob);

  // Once the pusher is done, one more pull brings bob its last round.
  const Result settled = bob.run({"pull"});
  expect_ran(bob, settled, "pull");
  expect_side_kept(bob, settled, "team/plan.txt", last);
  after_step(bob);

  // The clone that ran beside them is whole.
  EXPECT_EQ(cloned.status, 0) << combined(cloned);
  Holder clone{"bob (clone)", bob_session, "clone", {}, {}, {}};
  if (cloned.status == 0) {
    const Result verified = clone.run({"verify"});
    EXPECT_TRUE(verified.status == 0 && verified.out.starts_with("all objects OK"))
        << combined(verified);
    EXPECT_EQ(clone.run({"cat", "readme.md", "HEAD"}).out, "readme\n");
    EXPECT_EQ(disk_bytes(clone.root() / "readme.md"), "readme\n");
  }
}

}  // namespace
}  // namespace varn::test
