// Symbolic links inside the tree: a link records its target's bytes at its own path, so it is
// sealed no weaker than its target's rule, by every verb that captures the tree, and refused by
// name where the two rules cannot be ranked. A rule that misses a file only by the spelling of
// its name is told once.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLinkMarker = "MARKER-restricted-to-alice\n";

// Alice's primary whose finalized base holds secret/a.txt restricted to her.
struct LinkRepo {
  Session s;
  explicit LinkRepo(std::string_view attributes = "secret/** restricted=alice\n") {
    s.set_env("VARN_SESSION", "agent-1");
    const Result init = s.run({"init", "--identity", "alice"});
    EXPECT_EQ(init.status, 0) << init.err;
    s.write_file(".varnattributes", attributes);
    s.write_file("secret/a.txt", kLinkMarker);
    const Result base = s.run({"new", "-m", "base"});
    EXPECT_EQ(base.status, 0) << base.err;
  }
  void link(const std::string& target, const std::string& at) const {
    fs::create_directories((s.work() / at).parent_path());
    fs::create_symlink(target, s.work() / at);
  }
  // A second name for a file of the tree, both root-relative.
  void hard_link(const std::string& target, const std::string& at) const {
    fs::create_directories((s.work() / at).parent_path());
    fs::create_hard_link(s.work() / target, s.work() / at);
  }
  void directory_link(const std::string& target, const std::string& at) const {
    fs::create_directories((s.work() / at).parent_path());
    fs::create_directory_symlink(target, s.work() / at);
  }
};

// The row of a path in a report of "  <tier>  <path>" or "  <mark>  <path>  <tier>" rows.
std::string link_row_of(const std::string& report, const std::string& path) {
  for (const std::string& line : text_lines(report)) {
    const std::size_t at = line.find(" " + path);
    if (at == std::string::npos) continue;
    const std::size_t end = at + 1 + path.size();
    if (end == line.size() || line[end] == ' ') return line;
  }
  return "";
}

// Whether any regular file below the directory holds the marker.
bool link_marker_below(const fs::path& dir) {
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    std::error_code ec;
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    if (bytes.find(kLinkMarker) != std::string::npos) return true;
  }
  return false;
}

TEST(LinkSeal, ALinkIsSealedNoWeakerThanTheRuleOfWhatItLeadsTo) {
  struct Case {
    const char* name;
    const char* attributes;
    std::function<void(const LinkRepo&)> make;
    const char* path;  // the link whose seal is looked at
    const char* row;   // its first-seal summary row
    // Whether `status` then shows the tree as recorded: content under a running embargo is
    // compared otherwise, its target as much as the link.
    bool settles = true;
  };
  const Case cases[] = {
      {"a file link into restricted content", "secret/** restricted=alice\n",
       [](const LinkRepo& r) { r.link("../secret/a.txt", "plain/link_a"); }, "plain/link_a",
       "  restricted=alice  plain/link_a"},
      {"a link to a link", "secret/** restricted=alice\n",
       [](const LinkRepo& r) {
         r.link("../secret/a.txt", "plain/second");
         r.link("second", "plain/first");
       },
       "plain/first", "  restricted=alice  plain/first"},
      {"a link through a directory link", "secret/** restricted=alice\n",
       [](const LinkRepo& r) {
         r.directory_link("../secret", "plain/dir");
         r.link("dir/a.txt", "plain/via");
       },
       "plain/via", "  restricted=alice  plain/via"},
      {"the target's holders are fewer",
       "plain/** restricted=alice,bob\nsecret/** restricted=alice\n",
       [](const LinkRepo& r) { r.link("../secret/a.txt", "plain/link_a"); }, "plain/link_a",
       "  restricted=alice  plain/link_a"},
      {"the link's own rule is the stricter",
       "plain/mine restricted=alice\nsecret/** restricted=alice,bob\n",
       [](const LinkRepo& r) { r.link("../secret/a.txt", "plain/mine"); }, "plain/mine",
       "  restricted=alice  plain/mine"},
      // Published only if the target is: otherwise this would publish restricted bytes (and ask
      // for --allow-publish, which the target's rule never consented to).
      {"a link the rules publish", "pub/** published\nsecret/** restricted=alice\n",
       [](const LinkRepo& r) { r.link("../secret/a.txt", "pub/link"); }, "pub/link",
       "  restricted=alice  pub/link"},
      {"a link into embargoed content",
       "secret/** restricted=alice\nlater/** embargoed=4000000000\n",
       [](const LinkRepo& r) {
         r.s.write_file("later/e.txt", "later\n");
         r.link("../later/e.txt", "plain/e");
       },
       "plain/e", "  embargoed until 2096-10-02  plain/e", false},
      {"a hard link into restricted content", "secret/** restricted=alice\n",
       [](const LinkRepo& r) { r.hard_link("secret/a.txt", "plain/hard"); }, "plain/hard",
       "  restricted=alice  plain/hard"},
      {"a hard link the rules publish", "pub/** published\nsecret/** restricted=alice\n",
       [](const LinkRepo& r) { r.hard_link("secret/a.txt", "pub/hard"); }, "pub/hard",
       "  restricted=alice  pub/hard"},
      {"three names, the strictest last", "plain/** restricted=alice,bob\nz/** restricted=alice\n",
       [](const LinkRepo& r) {
         r.s.write_file("plain/one", "shared\n");
         r.hard_link("plain/one", "plain/two");
         r.hard_link("plain/one", "z/three");
       },
       "plain/one", "  restricted=alice  plain/one"},
      {"a symbolic link to a hard link of restricted content", "secret/** restricted=alice\n",
       [](const LinkRepo& r) {
         r.hard_link("secret/a.txt", "other/hard");
         r.link("../other/hard", "plain/soft");
       },
       "plain/soft", "  restricted=alice  plain/soft"},
  };
  for (const Case& c : cases) {
    LinkRepo r(c.attributes);
    c.make(r);
    const Result recorded = r.s.run({"new", "-m", "links"});
    ASSERT_EQ(recorded.status, 0) << c.name << ": " << recorded.err;
    EXPECT_EQ(link_row_of(recorded.out, c.path), c.row) << c.name << ":\n" << recorded.out;
    if (!c.settles) continue;
    // The link reads as recorded from then on, not as an edit that re-seals it each time.
    const Result status = r.s.run({"status"});
    EXPECT_EQ(link_row_of(status.out, c.path), "") << c.name << ":\n" << status.out;
    EXPECT_EQ(r.s.run({"diff"}).out, "no changes\n") << c.name;
  }
}

// A symbolic link records its target's bytes at its own path, and a hard link is one file under
// two names whose bytes are recorded at both: either way the two rules must rank.
TEST(LinkSeal, ALinkWhoseTwoRulesCannotBeRankedIsRefusedByName) {
  const std::string symbolic_rest =
      ": a symbolic link records its target's bytes at its own path, and here the link's "
      ".varnattributes rule and its target's each admit a reader the other keeps out, so no seal "
      "of those bytes at the link honours both. Give the link a rule at least as strict as its "
      "target's, or replace it by a copy of what it should hold";
  const std::string hard_rest =
      ": the two paths are one file on disk (a hard link), so its bytes are recorded at both, and "
      "here their .varnattributes rules each admit a reader the other keeps out, so no seal of "
      "those bytes honours both. Give the two paths rules that can be ranked (one at least as "
      "strict as the other), or replace one by a copy of what it should hold";
  const auto symbolic = [](LinkRepo& r) { r.link("../secret/a.txt", "plain/link_a"); };
  const auto hard = [](LinkRepo& r) { r.hard_link("secret/a.txt", "plain/hard"); };
  struct Case {
    const char* name;
    const char* attributes;
    std::function<void(LinkRepo&)> make;
    const char* pair;
    const std::string& rest;
  };
  const Case cases[] = {
      {"two holder lists", "plain/** restricted=bob\nsecret/** restricted=alice\n", symbolic,
       "`plain/link_a` → `secret/a.txt` (restricted=bob against restricted=alice)", symbolic_rest},
      {"restricted against embargoed",
       "plain/** embargoed=4000000000\nsecret/** restricted=alice\n", symbolic,
       "`plain/link_a` → `secret/a.txt` (embargoed@4000000000 against restricted=alice)",
       symbolic_rest},
      {"hard link, two holder lists", "plain/** restricted=bob\nsecret/** restricted=alice\n", hard,
       "`plain/hard` and `secret/a.txt` (restricted=bob against restricted=alice)", hard_rest},
      {"hard link, restricted against embargoed",
       "plain/** embargoed=4000000000\nsecret/** restricted=alice\n", hard,
       "`plain/hard` and `secret/a.txt` (embargoed@4000000000 against restricted=alice)",
       hard_rest},
  };
  for (const Case& c : cases) {
    LinkRepo r;
    r.s.write_file(".varnattributes", c.attributes);
    c.make(r);
    for (const char* verb : {"describe", "new"}) {
      const Result refused = r.s.run({verb, "-m", "links", "--json"});
      EXPECT_EQ(refused.status, 1) << c.name;
      EXPECT_NE(refused.err.find("\"code\":\"link_seal\""), std::string::npos) << refused.err;
      expect_refused(r.s.run({verb, "-m", "links"}),
                     refusal(std::string("refusing to capture ") + c.pair + c.rest));
    }
    EXPECT_FALSE(fs::exists(r.s.work() / ".varn" / "working")) << c.name;
  }
}

// Every verb that captures the tree records the link at its target's tier: no copy of the
// restricted bytes lands at an Internal path, and so none reaches a sealed lane.
TEST(LinkSeal, EveryCaptureSealsALinkAtItsTargetsTier) {
  struct Case {
    const char* name;
    std::function<void(LinkRepo&)> capture;
    std::vector<std::string> show;  // the `show` of the version that records the link
  };
  const Case cases[] = {
      {"describe",
       [](LinkRepo& r) {
         r.link("../secret/a.txt", "plain/link_a");
         EXPECT_EQ(r.s.run({"describe", "-m", "links"}).status, 0);
       },
       {"show"}},
      {"new",
       [](LinkRepo& r) {
         r.link("../secret/a.txt", "plain/link_a");
         EXPECT_EQ(r.s.run({"new", "-m", "links"}).status, 0);
       },
       {"show", "HEAD"}},
      {"new, over a hard link",
       [](LinkRepo& r) {
         r.hard_link("secret/a.txt", "plain/link_a");
         EXPECT_EQ(r.s.run({"new", "-m", "links"}).status, 0);
       },
       {"show", "HEAD"}},
      {"the snapshot before a history edit",
       [](LinkRepo& r) {
         r.link("../secret/a.txt", "plain/link_a");
         EXPECT_EQ(r.s.run({"squash"}).status, 0);
       },
       {"show", "HEAD"}},
      {"a lane's spawn",
       [](LinkRepo& r) {
         r.s.write_file("b.txt", "b\n");
         EXPECT_EQ(r.s.run({"describe", "-m", "before the link"}).status, 0);
         r.link("../secret/a.txt", "plain/link_a");
         const Result spawned = r.s.run({"lane", "new", "--at", "../spawned"});
         EXPECT_EQ(spawned.status, 0) << spawned.err;
         EXPECT_FALSE(link_marker_below(r.s.work().parent_path() / "spawned"));
       },
       {"show"}},
  };
  for (const Case& c : cases) {
    LinkRepo r;
    c.capture(r);
    const Result shown = r.s.run(c.show);
    EXPECT_NE(link_row_of(shown.out, "plain/link_a").find("restricted=alice"), std::string::npos)
        << c.name << ":\n"
        << shown.out << shown.err;
    // A lane that holds no restricted key never receives the bytes.
    const Result sealed = r.s.run({"lane", "new", "--at", "../sealed"});
    EXPECT_EQ(sealed.status, 0) << c.name << ": " << sealed.err;
    EXPECT_FALSE(link_marker_below(r.s.work().parent_path() / "sealed")) << c.name;
  }
}

// The tier a position records at a path, as `seek` lists it from the directory given.
std::string recorded_tier(const Session& s, const fs::path& cwd, std::string_view path) {
  for (const std::string& row : text_lines(s.run({"seek", "--porcelain"}, {}, cwd).out)) {
    const std::vector<std::string> fields = tab_fields(row);
    if (fields.size() == 4 && fields[0] == "P" && fields[3] == path) return fields[2];
  }
  return "";
}

std::string demotion_of(std::string_view paths) {
  return refusal("refusing to demote visibility of " + std::string(paths) +
                 ": an attributes change would re-seal private content more readably; restore "
                 "the .varnattributes rule, or re-run with `--allow-demote <path>` to demote "
                 "deliberately");
}

// The manifest records no link kind, so a recorded link comes back out of a checkout as a
// regular file holding its target's bytes. The link's seal stays with those bytes while they and
// the rules stand still; an edit of either is judged as any other.
TEST(LinkSeal, ALinksSealStaysWithItsBytesUntilTheyOrTheRulesChange) {
  struct Case {
    const char* name;
    // Changes the tree after the link is recorded; answers where to record from.
    std::function<fs::path(LinkRepo&)> change;
    std::vector<std::string> args;
    const char* refused;  // the paths a demotion names; empty: recorded
    const char* path;     // whose tier is then looked at
    const char* tier;
  };
  const auto copy_over_link = [](LinkRepo& r, std::string_view content) {
    fs::remove(r.s.work() / "plain/link_a");
    r.s.write_file("plain/link_a", content);
    fs::permissions(r.s.work() / "plain/link_a", fs::perms::owner_read | fs::perms::owner_write);
  };
  const Case cases[] = {
      {"a copy of the same bytes replaces the link",
       [&](LinkRepo& r) {
         copy_over_link(r, kLinkMarker);
         return r.s.work();
       },
       {"new", "-m", "copy"},
       "",
       "plain/link_a",
       "restricted=alice"},
      {"a lane that holds the keys writes the link out as a file",
       [](LinkRepo& r) {
         const fs::path held = r.s.work().parent_path() / "held";
         const Result made =
             r.s.run({"lane", "new", "--name", "held", "--at", held.string(), "--hold-restricted"});
         EXPECT_EQ(made.status, 0) << made.err;
         EXPECT_FALSE(fs::is_symlink(held / "plain/link_a"));
         std::ofstream(held / "plain/more.txt") << "more\n";
         return held;
       },
       {"new", "-m", "lane work"},
       "",
       "plain/link_a",
       "restricted=alice"},
      {"the copy's bytes are edited",
       [&](LinkRepo& r) {
         copy_over_link(r, "MARKER-restricted-to-alice, edited\n");
         return r.s.work();
       },
       {"new", "-m", "edited copy"},
       "plain/link_a",
       "plain/link_a",
       "restricted=alice"},
      {"the copy is demoted by name",
       [&](LinkRepo& r) {
         copy_over_link(r, kLinkMarker);
         return r.s.work();
       },
       {"new", "-m", "copy", "--allow-demote", "plain/link_a"},
       "",
       "plain/link_a",
       "internal"},
      {"the rule of an unchanged file is loosened",
       [](LinkRepo& r) {
         r.s.write_file(".varnattributes", "secret/** internal\n");
         return r.s.work();
       },
       {"new", "-m", "open it"},
       "plain/link_a, secret/a.txt",
       "secret/a.txt",
       "restricted=alice"},
      {"the loosening is consented to",
       [](LinkRepo& r) {
         r.s.write_file(".varnattributes", "secret/** internal\n");
         return r.s.work();
       },
       {"new", "-m", "open it", "--allow-demote", "secret/a.txt", "--allow-demote", "plain/link_a"},
       "",
       "secret/a.txt",
       "internal"},
  };
  for (const Case& c : cases) {
    LinkRepo r;
    r.link("../secret/a.txt", "plain/link_a");
    ASSERT_EQ(r.s.run({"new", "-m", "links"}).status, 0) << c.name;
    const fs::path at = c.change(r);
    const Result recorded = r.s.run(c.args, {}, at);
    if (*c.refused == '\0') {
      EXPECT_EQ(recorded.status, 0) << c.name << ": " << recorded.err;
    } else {
      expect_refused(recorded, demotion_of(c.refused));
    }
    EXPECT_EQ(recorded_tier(r.s, at, c.path), c.tier) << c.name;
  }
}

// Only the names a capture holds are joined: a file whose other name lies outside the tree is
// sealed by its own rule, as any file is.
TEST(LinkSeal, AHardLinkToAFileOutsideTheTreeIsSealedByItsOwnRule) {
  LinkRepo r;
  const fs::path outside = r.s.work().parent_path() / "outside.txt";
  { std::ofstream(outside) << "outside\n"; }
  fs::create_directories(r.s.work() / "plain");
  fs::create_hard_link(outside, r.s.work() / "plain/hard");
  const Result recorded = r.s.run({"new", "-m", "outside"});
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  EXPECT_EQ(recorded_tier(r.s, r.s.work(), "plain/hard"), "internal") << recorded.out;
}

TEST(LinkSeal, ARuleMissingANameOnlyByItsSpellingIsToldOncePerRun) {
  struct Case {
    const char* name;
    const char* attributes;
    const char* file;
    const char* warning;  // empty: none
  };
  const Case cases[] = {
      {"letter case", "Secret/** restricted=alice\n", "secret/b.txt",
       "warning: .varnattributes line 1 (`Secret/** restricted=alice`) does not match "
       "`secret/b.txt`: the two differ only by letter case or Unicode normalisation (NFC/NFD), "
       "and a rule matches a path byte for byte, so `secret/b.txt` is sealed internal rather than "
       "restricted=alice (1 more path(s) miss a rule the same way). Spell the pattern as the name "
       "is written on disk.\n"},
      {"NFC rule, NFD name", "caf\xc3\xa9/** restricted=alice\n", "cafe\xcc\x81/b.txt",
       "warning: .varnattributes line 1 (`caf\xc3\xa9/** restricted=alice`) does not match "
       "`cafe\xcc\x81/b.txt`: the two differ only by letter case or Unicode normalisation "
       "(NFC/NFD), and a rule matches a path byte for byte, so `cafe\xcc\x81/b.txt` is sealed "
       "internal rather than restricted=alice (1 more path(s) miss a rule the same way). Spell "
       "the pattern as the name is written on disk.\n"},
      {"spelled as on disk", "secret/** restricted=alice\n", "secret/b.txt", ""},
  };
  for (const Case& c : cases) {
    Session s;
    ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file(".varnattributes", c.attributes);
    s.write_file(c.file, "one\n");
    s.write_file(fs::path(c.file).parent_path() / "c.txt", "two\n");
    const Result recorded = s.run({"new", "-m", "first"});
    EXPECT_EQ(recorded.status, 0) << c.name << ": " << recorded.err;
    EXPECT_EQ(recorded.err.find("warning: .varnattributes"),
              recorded.err.rfind("warning: .varnattributes"))
        << c.name << ": told more than once:\n"
        << recorded.err;
    if (*c.warning == '\0') {
      EXPECT_EQ(recorded.err.find("warning: .varnattributes"), std::string::npos) << recorded.err;
    } else {
      EXPECT_NE(recorded.err.find(c.warning), std::string::npos) << c.name << ":\n" << recorded.err;
    }
  }
}

}  // namespace
}  // namespace varn::test
