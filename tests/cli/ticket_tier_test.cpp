// Bytes a ticket file copies from a file of the working tree (a body given by --body-file, an
// attachment) are never sealed for a reader whom that file's rule keeps out. Files outside the
// tree and standard input are taken as before.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test::ticket_copied_tier {
namespace {

namespace fs = std::filesystem;

const char* const kRules =
    "secret/** restricted=alice\n"
    "later/** embargoed=4000000000\n"
    "docs/** published\n"
    "tickets/public/** published\n"
    "tickets/ops/** restricted=alice\n";

// A repository of alice's with a file under each kind of rule, and one ticket in each space.
struct TierRepo {
  Session s;
  std::map<std::string, std::string> tickets;  // space flag ("" for internal) to id

  TierRepo() {
    s.set_env("VARN_CLOCK", "86400");
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file(".varnattributes", kRules);
    s.write_file("secret/plan.md", "the plan\n");
    s.write_file("later/news.md", "the news\n");
    s.write_file("notes.md", "some notes\n");
    s.write_file("docs/readme.md", "read me\n");
    for (const std::vector<std::string>& space :
         std::vector<std::vector<std::string>>{{}, {"--restricted-to", "ops"}, {"--published"}}) {
      std::vector<std::string> args = {"ticket", "new", "--title", "t"};
      args.insert(args.end(), space.begin(), space.end());
      const Result r = s.run(args);
      EXPECT_EQ(r.status, 0) << r.err;
      tickets[space.empty() ? "" : space.front()] = r.out.substr(0, 8);
    }
  }

  fs::path outside() const { return s.work().parent_path() / "outside"; }

  // Every file and directory of the working tree outside the store.
  std::set<std::string> tree() const {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(s.work()); it != fs::end(it); ++it) {
      const std::string rel = fs::relative(it->path(), s.work()).generic_string();
      if (rel == ".varn") {
        it.disable_recursion_pending();
        continue;
      }
      out.insert(rel);
    }
    return out;
  }
};

// The ticket file a refusal names as the one that would hold the bytes.
std::string refused_destination(const std::string& err) {
  const std::size_t end = err.find(" would hold its bytes sealed ");
  if (end == std::string::npos) return "";
  const std::size_t start = err.rfind(", and ", end);
  return start == std::string::npos ? "" : err.substr(start + 6, end - start - 6);
}

std::string tier_refusal(const std::string& shown, const std::string& how,
                         const std::string& source, const std::string& source_seal,
                         const std::string& by, const std::string& destination,
                         const std::string& ticket_seal, const std::string& instead) {
  return refusal(shown + " " + how + " " + source + " in the working tree, sealed " + source_seal +
                 " " + by + ", and " + destination + " would hold its bytes sealed " + ticket_seal +
                 ": a ticket file never lets in a reader whom the file its bytes were read from "
                 "keeps out. " +
                 instead);
}

const std::string kNewInstead =
    "File the ticket in a space sealed at least as strictly, or, if the text is meant to be "
    "shared, give it from a file outside the working tree or piped to standard input (--body-file "
    "-)";
const std::string kBodyInstead =
    "Move the ticket to a space sealed at least as strictly first (`varn ticket move`), or, if "
    "the text is meant to be shared, give it from a file outside the working tree or piped to "
    "standard input (--body-file -)";
const std::string kAttachInstead =
    "Move the ticket to a space sealed at least as strictly first (`varn ticket move`), or, if "
    "the file is meant to be shared, attach a copy of it kept outside the working tree";

TEST(TicketCopiedTier, RefusesBytesFromAFileOfTheTreeSealedMoreStrictlyThanTheTicket) {
  TierRepo repo;
  struct Source {
    std::string path;
    std::string seal;
    std::string by;
    // Whether a ticket of the internal, the ops and the published space may hold its bytes.
    bool internal, ops, published;
  };
  const std::vector<Source> sources = {
      {"secret/plan.md", "restricted=alice",
       "by line 1 of .varnattributes (`secret/** restricted=alice`)", false, true, false},
      {"later/news.md", "embargoed@4000000000",
       "by line 2 of .varnattributes (`later/** embargoed=4000000000`)", false, false, false},
      {"notes.md", "internal", "by default, as no rule in .varnattributes names it", true, true,
       false},
      {"docs/readme.md", "published", "by line 3 of .varnattributes (`docs/** published`)", true,
       true, true},
  };
  struct Space {
    std::string flag;  // "" for internal
    std::string dir;   // the tickets' directory before the id
    std::string seal;
  };
  const std::vector<Space> spaces = {{"", "tickets/", "internal"},
                                     {"--restricted-to", "tickets/ops/", "restricted=alice"},
                                     {"--published", "tickets/public/", "published"}};
  struct Verb {
    std::string name;
    std::string file;  // below the ticket's directory, up to the event's drawn name
    std::string instead;
  };
  const std::vector<Verb> verbs = {{"new", "/body", kNewInstead},
                                   {"edit", "/body", kBodyInstead},
                                   {"comment", "/c/", kBodyInstead},
                                   {"resolve", "/r/", kBodyInstead},
                                   {"attach", "/a/", kAttachInstead}};
  for (const Verb& verb : verbs) {
    for (const Space& space : spaces) {
      const std::string& id = repo.tickets.at(space.flag);
      for (const Source& source : sources) {
        std::vector<std::string> args = {"ticket", verb.name};
        if (verb.name == "new") {
          args.insert(args.end(), {"--title", "t"});
          if (space.flag == "--restricted-to") args.insert(args.end(), {space.flag, "ops"});
          if (space.flag == "--published") args.push_back(space.flag);
        } else {
          args.push_back(id);
        }
        if (verb.name == "resolve") args.insert(args.end(), {"--gist", "g"});
        if (verb.name == "attach") {
          args.push_back(source.path);
        } else {
          args.insert(args.end(), {"--body-file", source.path});
        }
        const std::string what = verb.name + " " + source.path + " into " + space.dir;
        const bool allowed = space.flag.empty()            ? source.internal
                             : space.flag == "--published" ? source.published
                                                           : source.ops;
        const std::set<std::string> before = repo.tree();
        const Result r = repo.s.run(args);
        if (allowed) {
          EXPECT_EQ(r.status, 0) << what << ": " << r.err;
          continue;
        }
        const std::string destination = refused_destination(r.err);
        const std::string dir =
            space.dir + (verb.name == "new" ? destination.substr(space.dir.size(), 8) : id);
        EXPECT_TRUE(destination.starts_with(dir + verb.file)) << what << ": " << r.err;
        expect_refused(r, tier_refusal(source.path, "is", source.path, source.seal, source.by,
                                       destination, space.seal, verb.instead));
        EXPECT_EQ(repo.tree(), before) << what;
      }
    }
  }
}

TEST(TicketCopiedTier, JudgesWhereTheFileLiesThroughLinksAndTakesFilesFromOutside) {
  TierRepo repo;
  const std::string published = repo.tickets.at("--published");
  const std::string internal = repo.tickets.at("");
  const fs::path out = repo.outside();
  fs::create_directories(out);
  repo.s.write_file(out / "free.md", "shared\n");
  fs::create_symlink(repo.s.work() / "secret/plan.md", out / "plan-link");
  fs::create_directory_symlink(repo.s.work() / "secret", out / "into-secret");
  fs::create_symlink("secret/plan.md", repo.s.work() / "inner-link");
  const std::string secret_by = "by line 1 of .varnattributes (`secret/** restricted=alice`)";

  // From outside the tree, and from standard input, the bytes are taken into any space.
  EXPECT_EQ(repo.s
                .run({"ticket", "new", "--title", "t", "--published", "--body-file",
                      (out / "free.md").string()})
                .status,
            0);
  EXPECT_EQ(repo.s.run({"ticket", "edit", published, "--body-file", "-"}, "from stdin\n").status,
            0);
  EXPECT_EQ(repo.s.read_file("tickets/public/" + published + "/body"), "from stdin\n");
  EXPECT_EQ(repo.s.run({"ticket", "attach", published, (out / "free.md").string()}).status, 0);

  struct Case {
    std::vector<std::string> args;
    fs::path cwd;
    std::string shown, how;
  };
  const std::string plan_link = (out / "plan-link").string();
  const std::string through_dir = (out / "into-secret/plan.md").string();
  const std::vector<Case> cases = {
      // A link outside the tree leading in is judged by the file it leads to.
      {{"edit", published, "--body-file", plan_link}, {}, plan_link, "leads to"},
      // A linked directory is resolved to where it lies.
      {{"attach", published, through_dir}, {}, through_dir, "is"},
      // A link inside the tree is judged by its own rule and by its target's.
      {{"comment", internal, "--body-file", "inner-link"}, {}, "inner-link", "leads to"},
      // A path typed from a subdirectory is named as typed.
      {{"attach", internal, "../secret/plan.md"}, "docs", "../secret/plan.md", "is"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "ticket");
    const std::set<std::string> before = repo.tree();
    const Result r = repo.s.run(args, {}, c.cwd);
    const std::string destination = refused_destination(r.err);
    const std::string seal = destination.starts_with("tickets/public/") ? "published" : "internal";
    // Run from a subdirectory, the verb first says where it found the repository.
    const std::string found = c.cwd.empty() ? ""
                                            : "repo: " + repo.s.work().string() + " (found from " +
                                                  c.cwd.string() + ")\n";
    expect_refused(
        r, found + tier_refusal(c.shown, c.how, "secret/plan.md", "restricted=alice", secret_by,
                                destination, seal,
                                c.args.front() == "attach" ? kAttachInstead : kBodyInstead));
    EXPECT_EQ(repo.tree(), before) << c.shown;
  }
  // Standard input redirected from a sealed file of the tree is that file; piped in, the text is
  // what the user chose to send.
  {
    const std::set<std::string> before = repo.tree();
    const Result r = repo.s.run_shell("exec \"$1\" ticket comment " + internal +
                                      " --body-file - <secret/plan.md\n");
    expect_refused(r, tier_refusal("standard input (--body-file -)", "leads to", "secret/plan.md",
                                   "restricted=alice", secret_by, refused_destination(r.err),
                                   "internal", kBodyInstead));
    EXPECT_EQ(repo.tree(), before);
    const Result piped = repo.s.run_shell("cat secret/plan.md | \"$1\" ticket comment " + internal +
                                          " --body-file -\n");
    EXPECT_EQ(piped.status, 0) << piped.err;
  }

  // A group whose rule reads no wider takes the linked file.
  EXPECT_EQ(repo.s
                .run({"ticket", "comment", repo.tickets.at("--restricted-to"), "--body-file",
                      "inner-link"})
                .status,
            0);

  // Rules that cannot be read decide nothing: the write is refused.
  repo.s.write_file(".varnattributes", "secret/** restricted=alice\n\xff\n");
  const std::set<std::string> before = repo.tree();
  expect_refused(repo.s.run({"ticket", "attach", internal, "notes.md"}),
                 refusal("cannot check where a ticket file is sealed: .varnattributes is not "
                         "valid UTF-8 text — mend it, then run it again"));
  EXPECT_EQ(repo.tree(), before);
}

}  // namespace
}  // namespace varn::test::ticket_copied_tier

namespace varn::test::ticket_copied_tier {
namespace {

std::string metadata_refusal(const std::string& shown, const std::string& how) {
  return refusal(shown + " " + how +
                 " inside the repository's own files (the store, or a working tree's .varn or "
                 ".git directory), which hold this identity's private key and the store, and a "
                 "ticket file travels to every peer: it never copies them. Copy what is meant to "
                 "be shared to a file outside them first");
}

TEST(TicketCopiedMetadata, NoTicketFileCopiesTheRepositorysOwnFiles) {
  TierRepo repo;
  const std::string internal = repo.tickets.at("");
  const std::string ops = repo.tickets.at("--restricted-to");
  ASSERT_TRUE(fs::exists(repo.s.work() / ".varn/id"));
  repo.s.write_file(".git/config", "[core]\n");
  const fs::path out = repo.outside();
  fs::create_directories(out);
  fs::create_symlink(repo.s.work() / ".varn/id", out / "key-link");
  fs::create_directory_symlink(repo.s.work() / ".varn", out / "into-store");
  fs::create_symlink(".varn/id", repo.s.work() / "key-link");
  const std::string key_link = (out / "key-link").string();
  const std::string through_dir = (out / "into-store/id").string();
  const std::string key = (repo.s.work() / ".varn/id").string();

  struct Case {
    std::vector<std::string> args;
    fs::path cwd;
    std::string shown, how;
  };
  const std::string leads = "leads to " + key + ", which lies";
  const std::vector<Case> cases = {
      {{"attach", internal, ".varn/id"}, {}, ".varn/id", "lies"},
      // A space sealed at least as strictly as the file is no way around it.
      {{"attach", ops, ".varn/id", "--allow-reveal"}, {}, ".varn/id", "lies"},
      {{"comment", internal, "--body-file", ".varn/id"}, {}, ".varn/id", "lies"},
      {{"resolve", internal, "--gist", "g", "--body-file", ".git/config"},
       {},
       ".git/config",
       "lies"},
      {{"edit", internal, "--body-file", ".varn/graph"}, {}, ".varn/graph", "lies"},
      {{"new", "--title", "t", "--body-file", ".varn/id"}, {}, ".varn/id", "lies"},
      // Through a link of the tree, one outside it, and a linked directory.
      {{"attach", internal, "key-link"}, {}, "key-link", leads},
      {{"attach", internal, key_link}, {}, key_link, leads},
      {{"comment", internal, "--body-file", through_dir}, {}, through_dir, "lies"},
      // Typed from a subdirectory.
      {{"attach", internal, "../.varn/id"}, "docs", "../.varn/id", "lies"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "ticket");
    const std::set<std::string> before = repo.tree();
    const Result r = repo.s.run(args, {}, c.cwd);
    const std::string found = c.cwd.empty() ? ""
                                            : "repo: " + repo.s.work().string() + " (found from " +
                                                  c.cwd.string() + ")\n";
    expect_refused(r, found + metadata_refusal(c.shown, c.how));
    EXPECT_EQ(repo.tree(), before) << c.shown;
  }
}

}  // namespace
}  // namespace varn::test::ticket_copied_tier
