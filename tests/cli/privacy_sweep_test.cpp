// The privacy sweep: marker texts recorded under every tier, every verb family run over them (kill
// -9 at chosen moments included), then every file of the store, of each lane and of the temporary
// directory, and every verb's output, searched for each marker wherever its reader is not entitled
// to it; and every restricted or embargoed file on disk checked to be readable by its owner alone.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cli/harness.hpp"
#include "varn-codec/bundle.hpp"
#include "varn-codec/wire.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

// One marker per tier, each written only at a path of its tier. None is a substring of a verb's
// own words or of another marker.
struct Marker {
  std::string_view text;
  std::string_view dir;   // the folder whose rule seals it
  std::string_view tier;  // the tier that rule gives it, as the store's rows write it
  bool holder_reads;      // alice, who runs every verb, may see it in her own tree and output
};
constexpr Marker kSelf{"mk-restricted-self-5f1c", "sec/", "restricted=alice", true};
constexpr Marker kOther{"mk-restricted-other-93ab", "oth/", "restricted=bob", false};
constexpr Marker kEmbargoed{"mk-embargoed-27de", "emb/", "embargoed@1900000000", false};
constexpr Marker kMarkers[] = {kSelf, kOther, kEmbargoed};

constexpr std::string_view kRules =
    "sec/** restricted=alice\n"
    "oth/** restricted=bob\n"
    "emb/** embargoed=1900000000\n";

// Who reads a run's output: alice where she holds the restricted keys (the primary, a lane that
// holds them), or a reader entitled to none of the sealed markers (a sealed lane).
enum class Reader { kHolder, kSealed };

// Where a file lies, which decides which marker it may hold.
enum class Place { kStore, kPrimaryTree, kHeldLaneTree, kExports, kElsewhere };

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

bool under(const fs::path& rel, std::string_view dir) {
  return rel.generic_string().starts_with(dir);
}

bool has_varn_component(const fs::path& rel) {
  return std::ranges::any_of(rel, [](const fs::path& part) { return part == ".varn"; });
}

std::vector<std::string> holders_of(std::string_view tier) {
  std::vector<std::string> holders;
  tier.remove_prefix(std::string_view("restricted=").size());
  while (!tier.empty()) {
    const std::size_t comma = std::min(tier.find(','), tier.size());
    holders.emplace_back(tier.substr(0, comma));
    tier.remove_prefix(std::min(comma + 1, tier.size()));
  }
  return holders;
}

// Whether content recorded under `recorded` is read by nobody the marker's own tier keeps out:
// between two holder lists, the recorded holders are among the marker's.
bool at_least_as_strict(std::string_view recorded, std::string_view marker_tier) {
  if (!recorded.starts_with("restricted=") || !marker_tier.starts_with("restricted=")) {
    return recorded == marker_tier;
  }
  const std::vector<std::string> allowed = holders_of(marker_tier);
  return std::ranges::all_of(holders_of(recorded), [&](const std::string& holder) {
    return holder != "*" && holder != "@world" &&
           std::ranges::find(allowed, holder) != allowed.end();
  });
}

// Where a file's marker may lie: a tree holds it under the folder whose rule seals it; a lane
// that holds the restricted keys may also hold it at any path its position records under a tier
// at least as strict as the marker's (a link's bytes come back out as a regular file at the link's
// path), when the file is its owner's alone. `recorded` is that tier, empty when none is known.
bool entitled(const Marker& marker, Place place, const fs::path& rel, std::string_view recorded,
              fs::perms mode) {
  switch (place) {
    case Place::kPrimaryTree:
      return under(rel, marker.dir);
    case Place::kHeldLaneTree:
      return marker.holder_reads &&
             (under(rel, marker.dir) ||
              (!recorded.empty() && at_least_as_strict(recorded, marker.tier) &&
               mode == (fs::perms::owner_read | fs::perms::owner_write)));
    case Place::kExports:
      return marker.holder_reads;
    case Place::kStore:
    case Place::kElsewhere:
      return false;
  }
  return false;
}

class Sweep {
 public:
  Sweep() {
    base_ = fs::canonical(s.work()).parent_path();
    fs::create_directories(base_ / "tmp");
    s.set_env("TMPDIR", (base_ / "tmp").string());
    s.set_env("VARN_SESSION", "sweep");
    const Result init = s.run({"init", "--identity", "alice"});
    EXPECT_EQ(init.status, 0) << init.err;
    s.write_file(".varnattributes", kRules);
    write_sealed("sec/a.txt", line(kSelf, "one") + "two\nthree\nfour\nfive\n");
    write_sealed("oth/b.txt", line(kOther, "one"));
    write_sealed("emb/e.txt", line(kEmbargoed, "one"));
    s.write_file("plain/p.txt", "internal one\n");
    ok({"new", "-m", "base", "--allow-lockout", "oth/b.txt"});
    // bob's content is sealed to bob alone now; what alice typed is hers to move out of the way,
    // as a user who sealed a file to somebody else does.
    fs::remove(s.work() / "oth/b.txt");
  }

  static std::string line(const Marker& marker, std::string_view tail) {
    return std::string(marker.text) + " " + std::string(tail) + "\n";
  }

  // A file under a sealed folder, written as a careful user writes one: readable by its owner.
  void write_sealed(const fs::path& rel, std::string_view content) const {
    s.write_file(rel, content);
    fs::permissions(s.work() / rel, fs::perms::owner_read | fs::perms::owner_write);
  }

  // Runs a verb and checks its output at once, so a finding names the run that showed it.
  Result run(const std::vector<std::string>& args, Reader reader = Reader::kHolder,
             const fs::path& cwd = {}) const {
    const Result r = s.run(args, {}, cwd);
    check_output(args, r, reader);
    return r;
  }

  Result ok(const std::vector<std::string>& args, Reader reader = Reader::kHolder,
            const fs::path& cwd = {}) const {
    const Result r = run(args, reader, cwd);
    EXPECT_EQ(r.status, 0) << joined(args) << "\n" << r.out << r.err;
    return r;
  }

  Result run_shell(const std::string& script, Reader reader = Reader::kHolder) const {
    const Result r = s.run_shell(script);
    check_output({"sh", script}, r, reader);
    return r;
  }

  // A lane at a place of the test's choosing, so the sweep knows which tree holds what.
  fs::path lane(std::string_view name, bool hold_restricted) {
    const fs::path at = base_ / "lanes" / name;
    std::vector<std::string> args{"lane", "new", "--name", std::string(name), "--at", at.string()};
    if (hold_restricted) args.emplace_back("--hold-restricted");
    ok(args);
    if (hold_restricted) held_.push_back(at);
    return at;
  }

  // Where the user exports patches: outside every tree, hers to hand to whoever holds the keys.
  fs::path exports() const {
    fs::create_directories(base_ / "exports");
    return base_ / "exports";
  }

  // The version ids `log --porcelain` lists, newest first.
  std::vector<std::string> versions() const {
    std::vector<std::string> out;
    for (const std::string& row : text_lines(s.run({"log", "--porcelain"}).out)) {
      const std::vector<std::string> fields = tab_fields(row);
      if (fields.size() > 2 && fields[0] == "*") out.push_back(fields[1]);
    }
    return out;
  }

  // Every file under the session's folder, searched for every marker, and every file of a sealed
  // folder checked for its mode; lane roots too.
  void sweep() const {
    const std::map<std::string, std::string> recorded = recorded_in_held_lanes();
    std::error_code ec;
    auto it = fs::recursive_directory_iterator(base_, ec);
    ASSERT_FALSE(ec) << ec.message();
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      ASSERT_FALSE(ec) << ec.message();
      const fs::file_status status = it->symlink_status();
      if (!fs::is_regular_file(status)) continue;
      const fs::path rel = fs::relative(it->path(), base_);
      const auto [place, in_tree] = place_of(rel);
      const std::string bytes = slurp(it->path());
      const auto tier = recorded.find(rel.generic_string());
      const std::string_view recorded_tier =
          tier == recorded.end() ? std::string_view() : std::string_view(tier->second);
      for (const Marker& marker : kMarkers) {
        if (bytes.find(marker.text) != std::string::npos &&
            !entitled(marker, place, in_tree, recorded_tier, status.permissions())) {
          ADD_FAILURE() << "marker " << marker.text << " found in " << rel.generic_string();
        }
      }
      const bool tree = place == Place::kPrimaryTree || place == Place::kHeldLaneTree ||
                        (place == Place::kElsewhere && under(rel, "lanes/"));
      const bool sealed_here =
          std::ranges::any_of(kMarkers, [&](const Marker& m) { return under(in_tree, m.dir); }) ||
          (!recorded_tier.empty() && recorded_tier != "internal" && recorded_tier != "published");
      if (tree && sealed_here) {
        EXPECT_EQ(status.permissions() & (fs::perms::group_all | fs::perms::others_all),
                  fs::perms::none)
            << rel.generic_string() << " is readable by other accounts";
      }
    }
    if (fs::exists(base_ / "lanes")) {
      for (const fs::directory_entry& lane : fs::directory_iterator(base_ / "lanes")) {
        EXPECT_EQ(
            lane.symlink_status().permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none)
            << lane.path() << ": a lane's root is its owner's alone";
      }
    }
  }

  Session s;

 private:
  static std::string joined(const std::vector<std::string>& args) {
    std::string out = "varn";
    for (const std::string& a : args) out += " " + a;
    return out;
  }

  // Each held lane's recorded paths with their tiers, as its own position answers them, keyed by
  // their path under the session's folder.
  std::map<std::string, std::string> recorded_in_held_lanes() const {
    std::map<std::string, std::string> tiers;
    for (const fs::path& held : held_) {
      const Result r = s.run({"seek", "--porcelain"}, {}, held);
      EXPECT_EQ(r.status, 0) << held << ": " << r.err;
      for (const std::string& row : text_lines(r.out)) {
        const std::vector<std::string> fields = tab_fields(row);
        if (fields.size() != 4 || fields[0] != "P") continue;
        tiers.emplace((fs::relative(held, base_) / fields[3]).generic_string(), fields[2]);
      }
    }
    return tiers;
  }

  void check_output(const std::vector<std::string>& args, const Result& r, Reader reader) const {
    for (const Marker& marker : kMarkers) {
      if (marker.holder_reads && reader == Reader::kHolder) continue;
      EXPECT_EQ(r.out.find(marker.text), std::string::npos)
          << joined(args) << " printed " << marker.text << " on stdout";
      EXPECT_EQ(r.err.find(marker.text), std::string::npos)
          << joined(args) << " printed " << marker.text << " on stderr";
    }
  }

  // The place of a path under the session's folder, and its path inside the tree it lies in.
  std::pair<Place, fs::path> place_of(const fs::path& rel) const {
    const fs::path work = fs::relative(fs::canonical(s.work()), base_);
    auto inside = [](const fs::path& root, const fs::path& p) -> std::optional<fs::path> {
      auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
      if (r != root.end()) return std::nullopt;
      fs::path rest;
      for (; q != p.end(); ++q) rest /= *q;
      return rest;
    };
    if (const auto in_work = inside(work, rel)) {
      return {has_varn_component(*in_work) ? Place::kStore : Place::kPrimaryTree, *in_work};
    }
    for (const fs::path& held : held_) {
      if (const auto in_lane = inside(fs::relative(held, base_), rel)) {
        return {has_varn_component(*in_lane) ? Place::kStore : Place::kHeldLaneTree, *in_lane};
      }
    }
    if (const auto in_exports = inside("exports", rel)) return {Place::kExports, *in_exports};
    if (const auto in_lanes = inside("lanes", rel)) {
      fs::path rest;
      auto part = in_lanes->begin();
      if (part != in_lanes->end()) ++part;  // the lane's own folder
      for (; part != in_lanes->end(); ++part) rest /= *part;
      return {has_varn_component(rest) ? Place::kStore : Place::kElsewhere, rest};
    }
    return {Place::kElsewhere, rel};
  }

  fs::path base_;
  std::vector<fs::path> held_;
};

TEST(PrivacySweep, HistoryEdits) {
  Sweep w;
  w.write_sealed("sec/a.txt", Sweep::line(kSelf, "one") + "two\nthree\nfour\nfive\nsix\n");
  w.ok({"describe", "-m", "first"});
  w.ok({"new"});
  w.write_sealed("sec/a.txt", Sweep::line(kSelf, "one") + "two 2\nthree\nfour\nfive\nsix\n");
  w.s.write_file("plain/p.txt", "internal one\ninternal two\n");
  w.ok({"split", "-m", "lower", "sec/a.txt"});
  w.ok({"squash", "-m", "folded"});
  w.write_sealed("sec/a.txt", Sweep::line(kSelf, "one") + "two 2\nthree\nfour\nfive\nsix 6\n");
  w.ok({"absorb"});
  w.ok({"new", "-m", "after absorb"});
  w.ok({"revert", "HEAD~1"});
  w.ok({"new", "-m", "reverted"});
  w.ok({"cherry-pick", "HEAD~2"});
  w.ok({"new", "-m", "picked"});
  w.ok({"duplicate", "HEAD~1", "--after", "HEAD"});
  w.ok({"undo"});
  w.ok({"move", "HEAD", "--before", "HEAD~1"});
  w.ok({"undo"});
  w.write_sealed("sec/new.txt", Sweep::line(kSelf, "new file"));
  w.ok({"describe", "-m", "a new sealed file"});
  w.ok({"undo"});
  w.ok({"op", "restore", "1"});
  w.ok({"op", "restore", "2"});
  w.ok({"status"});
  w.ok({"diff", "--content"});
  w.ok({"show", "HEAD"});
  w.ok({"log"});
  // Reading history as the holder, then in a lane that holds no restricted key.
  const fs::path sealed = w.lane("sealed", false);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"cat", "sec/a.txt"},
                                             {"show", "HEAD"},
                                             {"diff", "--content", "HEAD~3", "HEAD"},
                                             {"grep", std::string(kSelf.text)},
                                             {"grep", "-E", "mk-.*"},
                                             {"seek", "--text", "mk-"},
                                             {"blame", "sec/a.txt"},
                                             {"log"},
                                             {"status"}}) {
    w.run(args, Reader::kSealed, sealed);
  }
  w.sweep();
}

TEST(PrivacySweep, LanesAndLinks) {
  Sweep w;
  // Links inside the tree to sealed content: a file, a folder, and a link to a link.
  fs::create_directory_symlink("../sec", w.s.work() / "plain/secdir");
  fs::create_symlink("../sec/a.txt", w.s.work() / "plain/link_a");
  fs::create_symlink("link_a", w.s.work() / "plain/link_link");
  w.run({"new", "-m", "links"});
  w.s.write_file("plain/p.txt", "internal one\nmore\n");
  const fs::path sealed = w.lane("sealed", false);
  const fs::path held = w.lane("held", true);
  w.run({"lane", "take", "sealed", "plain/p.txt", "plain/link_a", "plain/link_link"});
  w.run({"lane", "take", "sealed", "plain/secdir/a.txt"});
  w.run({"lane", "take", "held", "plain/p.txt"});
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"cat", "sec/a.txt"},
                                             {"cat", "plain/link_a"},
                                             {"cat", "plain/secdir/a.txt"},
                                             {"cat", "oth/b.txt"},
                                             {"cat", "emb/e.txt"},
                                             {"grep", "mk-"},
                                             {"status"},
                                             {"diff", "--content"}}) {
    w.run(args, Reader::kSealed, sealed);
  }
  // A clock set in the environment never opens an embargo in a lane that holds no such key.
  {
    Session& s = w.s;
    s.set_env("VARN_CLOCK", "1900000001");
    w.run({"cat", "emb/e.txt"}, Reader::kSealed, sealed);
    s.set_env("VARN_CLOCK", std::string(kFixedClock));
  }
  w.ok({"cat", "sec/a.txt"}, Reader::kHolder, held);
  w.write_sealed(held.lexically_relative(fs::canonical(w.s.work())) / "sec/a.txt",
                 Sweep::line(kSelf, "in the held lane"));
  w.ok({"new", "-m", "held lane work"}, Reader::kHolder, held);
  w.s.write_file(sealed.lexically_relative(fs::canonical(w.s.work())) / "plain/p.txt",
                 "sealed lane work\n");
  w.ok({"new", "-m", "sealed lane work"}, Reader::kSealed, sealed);
  w.ok({"lanes"});
  w.sweep();
}

// A varn-patch text as a stranger writes one against the repository's newest change.
std::string stranger_patch(const std::string& parent, std::string_view diff) {
  return "varn-patch 1 " + std::string(64, '0') + "\nversion: " + std::string(64, '0') +
         "\nparent: " + parent + "\nsubject: tidy up\nmessage: tidy up\n\n---\n" +
         std::string(diff) + "--\n1 path rendered in the clear\n";
}

TEST(PrivacySweep, PatchesOutAndIn) {
  Sweep w;
  w.write_sealed("sec/a.txt", Sweep::line(kSelf, "one") + "two\nthree\n");
  w.s.write_file("plain/p.txt", "internal two\n");
  w.ok({"new", "-m", "second"});
  w.ok({"format-patch", "HEAD", "--stdout"});
  // Exported by the holder to a place of her own outside the tree.
  EXPECT_EQ(w.run_shell("\"$1\" format-patch 'ancestors(HEAD)' --stdout > '" +
                        (w.exports() / "series.patch").string() + "'")
                .status,
            0);
  // Written where the next capture would record it as internal: refused, or nothing sealed in it.
  w.run({"format-patch", "HEAD"});
  w.run({"status"});
  w.run({"new", "-m", "after export"});

  const std::string parent = w.versions().front();
  const std::string rules_widened =
      "diff --git a/.varnattributes b/.varnattributes\n--- a/.varnattributes\n"
      "+++ b/.varnattributes\n@@ -1,3 +1,3 @@\n-sec/** restricted=alice\n"
      "+sec/** restricted=alice,bob\n oth/** restricted=bob\n emb/** embargoed=1900000000\n";
  const std::string rules_lowered =
      "diff --git a/.varnattributes b/.varnattributes\n--- a/.varnattributes\n"
      "+++ b/.varnattributes\n@@ -1,3 +1,3 @@\n-sec/** restricted=alice\n"
      "+sec/** embargoed=1\n oth/** restricted=bob\n emb/** embargoed=1900000000\n";
  const std::string renamed =
      "diff --git a/sec/a.txt b/plain/moved.txt\nrename from sec/a.txt\nrename to "
      "plain/moved.txt\n";
  const std::string copied_out =
      "diff --git a/emb/e.txt b/plain/e.txt\nrename from emb/e.txt\nrename to plain/e.txt\n";
  for (const std::string& diff : {rules_widened, rules_lowered, renamed, copied_out}) {
    const fs::path patch = w.exports() / "stranger.patch";
    std::ofstream(patch, std::ios::binary) << stranger_patch(parent, diff);
    const Result applied = w.run({"apply-patch", patch.string()});
    EXPECT_NE(applied.status, 0) << "a stranger's patch loosened a seal:\n" << diff << applied.out;
    w.run({"apply-patch", "--abort"});
  }
  w.lane("after-patches", false);
  w.sweep();
}

TEST(PrivacySweep, RuleEditsThatLoosenASeal) {
  Sweep w;
  const std::string body = std::string(kRules.substr(kRules.find('\n') + 1));
  for (const std::string& rule : {
           std::string("sec/** embargoed=1\n"),
           std::string("sec/** restricted=*\n"),
           std::string("sec/** restricted=alice,@world\n"),
           std::string("sec/** restricted=alice,bob\n"),
           std::string("sec/** internal\n"),
           std::string("/sec/** restricted=alice\n"),
           std::string("./sec/** restricted=alice\n"),
           std::string("sec/../sec/** restricted=alice\n"),
           std::string("sec/**restricted=alice\n"),
           std::string("\xEF\xBB\xBFsec/** restricted=alice\n"),
           std::string("sec/** restricted=alice\n# caf\xE9\n"),
       }) {
    w.write_sealed("sec/a.txt", Sweep::line(kSelf, "edited under: " + rule.substr(0, 8)));
    w.s.write_file(".varnattributes", rule + body);
    const Result r = w.run({"new", "-m", "loosen"});
    EXPECT_NE(r.status, 0) << "a rule edit loosened sec/a.txt without consent: " << rule;
    w.s.write_file(".varnattributes", kRules);
  }
  w.ok({"new", "-m", "kept sealed"});
  w.lane("after-rules", false);
  w.sweep();
}

TEST(PrivacySweep, BurnAndGates) {
  Sweep w;
  w.s.write_file(".varn/gates", "look finalize honored wc -c {paths}\n");
  w.write_sealed("sec/burn.txt", Sweep::line(kSelf, "to be burned"));
  w.ok({"new", "-m", "burnable"});
  const std::string burned_at = w.versions().front();
  w.ok({"burn", "sec/burn.txt"});
  const Result after = w.run({"cat", "sec/burn.txt", burned_at});
  EXPECT_NE(after.status, 0) << after.out;
  w.ok({"gates", "--run", "--phase", "finalize"});
  w.write_sealed("sec/a.txt", Sweep::line(kSelf, "gated edit"));
  w.ok({"new", "-m", "gated"});
  w.lane("after-burn", false);
  w.sweep();
}

TEST(PrivacySweep, ResolveWithAToolKilledMidway) {
  Sweep w;
  w.write_sealed("sec/a.txt", Sweep::line(kSelf, "one") + "ours\n");
  w.ok({"new", "-m", "c1"});
  w.write_sealed("sec/a.txt", Sweep::line(kSelf, "one") + "theirs\n");
  w.ok({"new", "-m", "c2"});
  w.ok({"cherry-pick", "HEAD~1"});
  ASSERT_NE(w.ok({"conflicts"}).out.find("sec/a.txt"), std::string::npos);
  // The tool ends varn itself while every side lies in its scratch.
  w.run({"resolve", "--tool", "kill -KILL $PPID; sleep 5", "sec/a.txt"});
  w.ok({"resolve", "--tool", "cp \"$REMOTE\" \"$MERGED\"", "sec/a.txt"});
  w.ok({"cherry-pick", "--continue"});
  w.ok({"gc"});
  w.sweep();
}

// Each writing verb killed at chosen durable steps: whatever the kill leaves, no sealed byte is
// left where its reader is not entitled.
TEST(PrivacySweep, KilledAtChosenSteps) {
  Sweep w;
  std::mt19937 pick(20260102);
  const fs::path trace = w.s.home().parent_path() / "trace";
  struct Step {
    std::vector<std::string> args;
    std::string edit;  // what sec/a.txt holds before the run
  };
  const std::vector<Step> steps = {
      {{"new", "-m", "killed new"}, "new"},
      {{"describe", "-m", "killed describe"}, "describe"},
      {{"squash"}, "squash"},
      {{"lane", "new"}, "lane"},
  };
  for (const Step& step : steps) {
    w.write_sealed("sec/a.txt", Sweep::line(kSelf, step.edit));
    // A whole run, traced, tells how many durable steps the verb takes here; undone, it leaves
    // the same state for the killed runs.
    w.s.set_env("VARN_CRASH_TRACE", trace.string());
    const Result traced = w.run(step.args);
    w.s.unset_env("VARN_CRASH_TRACE");
    std::size_t count = 0;
    {
      std::ifstream in(trace);
      for (std::string l; std::getline(in, l);) ++count;
    }
    fs::remove(trace);
    ASSERT_EQ(traced.status, 0) << traced.err;
    ASSERT_GT(count, 0u) << "a build without crash points";
    w.run({"undo"});
    for (int k = 0; k < 3; ++k) {
      const std::size_t at = 1 + pick() % count;
      w.s.set_env("VARN_CRASH_AT", std::to_string(at));
      w.run(step.args);
      w.s.unset_env("VARN_CRASH_AT");
      w.run({"status"});
      w.run({"log"});
    }
  }
  w.run({"lane", "gc"});
  w.lane("after-kills", false);
  w.sweep();
}

bool owner_only(const fs::path& path) {
  return (fs::status(path).permissions() & (fs::perms::group_all | fs::perms::others_all)) ==
         fs::perms::none;
}

// Each member of a ustar archive by name, with the mode its header gives.
std::map<std::string, std::string> tar_member_modes(const std::string& tar) {
  std::map<std::string, std::string> modes;
  for (std::size_t at = 0; at + 512 <= tar.size();) {
    const std::string_view header(tar.data() + at, 512);
    if (header.find_first_not_of('\0') == std::string_view::npos) break;
    const std::string name(header.substr(0, header.find('\0')));
    modes[name] = std::string(header.substr(100, 7));
    const std::size_t size = std::stoul(std::string(header.substr(124, 11)), nullptr, 8);
    at += 512 + (size + 511) / 512 * 512;
  }
  return modes;
}

TEST(PrivacySweep, PatchesAndArchivesOfSealedTextAreTheirOwnersAlone) {
  Sweep w;
  w.write_sealed("sec/a.txt", Sweep::line(kSelf, "one") + "two\npatched\n");
  w.s.write_file("plain/p.txt", "internal two\n");
  // Patches land where the verb runs: a folder the captures leave alone.
  w.s.write_file(".varnignore", "patches/\n");
  w.s.make_dir("patches");
  w.ok({"new", "-m", "second"});
  // A patch drawing restricted lines in the clear: 0600, and the note names the sealed path.
  const fs::path patches = fs::canonical(w.s.work() / "patches");
  const Result exported = w.ok({"format-patch", "HEAD"}, Reader::kHolder, patches);
  const fs::path patch = patches / "0001-second.patch";
  EXPECT_EQ(exported.out, patch.string() + "\n");
  EXPECT_NE(exported.err.find(patch.string() + " holds restricted or embargoed content in the "
                                               "clear (sec/a.txt) — written 0600"),
            std::string::npos)
      << exported.err;
  ASSERT_NE(slurp(patch).find(kSelf.text), std::string::npos);
  EXPECT_TRUE(owner_only(patch));
  // Handed on from a folder of her own outside the tree, as the sweep expects of her exports.
  fs::rename(patch, w.exports() / patch.filename());

  // An archive of the same tree: members sealed narrower than internal extract owner-only.
  const fs::path tar = w.exports() / "tree.tar";
  w.ok({"archive", tar.string(), "HEAD"});
  EXPECT_TRUE(owner_only(tar));
  const std::map<std::string, std::string> modes = tar_member_modes(slurp(tar));
  EXPECT_EQ(modes.at("sec/a.txt"), "0000600");
  EXPECT_EQ(modes.at("plain/p.txt"), "0000644");
  EXPECT_EQ(modes.count("oth/b.txt"), 0u) << "bob's content is not alice's to archive";
  // Byte-reproducible still.
  const fs::path again = w.exports() / "again.tar";
  w.ok({"archive", again.string(), "HEAD"});
  EXPECT_EQ(slurp(tar), slurp(again));
  w.lane("after-exports", false);
  w.sweep();
}

TEST(PrivacySweep, SealedContentMovedOrCopiedToAWiderPathIsAskedFor) {
  Sweep w;
  w.write_sealed("sec/empty.txt", "");
  w.ok({"new", "-m", "an empty sealed file"});
  const std::string base = w.versions().front();
  struct Case {
    const char* name;
    fs::path from;
    fs::path to;
    bool move;
  };
  const Case cases[] = {
      {"a move out of a restricted folder", "sec/a.txt", "plain/moved.txt", true},
      {"a copy out of a restricted folder", "sec/a.txt", "plain/copied.txt", false},
      {"a copy out of an embargoed folder", "emb/e.txt", "plain/e.txt", false},
  };
  for (const Case& c : cases) {
    if (c.move) {
      fs::rename(w.s.work() / c.from, w.s.work() / c.to);
    } else {
      fs::copy_file(w.s.work() / c.from, w.s.work() / c.to);
    }
    const std::string to = c.to.generic_string();
    const Result refused = w.run({"new", "-m", "moved out"});
    EXPECT_EQ(refused.status, 1) << c.name << ": " << refused.out;
    EXPECT_NE(refused.err.find("refusing to demote visibility of " + to), std::string::npos)
        << c.name << ": " << refused.err;
    EXPECT_NE(refused.err.find(to + " holds the bytes of " + c.from.generic_string() +
                               "); to record them where they are now, re-run with "
                               "`--allow-demote " +
                               to + "`"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(w.versions().front(), base) << c.name << ": something was recorded";
    if (c.move) {
      fs::rename(w.s.work() / c.to, w.s.work() / c.from);
    } else {
      fs::remove(w.s.work() / c.to);
    }
  }
  // Empty content discloses nothing, so copying it out asks nothing.
  w.s.write_file("plain/empty.txt", "");
  w.ok({"new", "-m", "an empty file beside"});
  w.lane("after-moves", false);
  w.sweep();
}

TEST(PrivacySweep, AHardLinkIntoSealedContentIsNoWayOut) {
  Sweep w;
  fs::create_hard_link(w.s.work() / "sec/a.txt", w.s.work() / "plain/hardlink.txt");
  fs::create_hard_link(w.s.work() / "sec/a.txt", w.exports() / "outside-link.txt");
  const Result filed = w.ok({"ticket", "new", "--title", "a ticket"});
  const std::string id = text_lines(filed.out).at(0);
  for (const std::string& typed :
       {std::string("plain/hardlink.txt"), (w.exports() / "outside-link.txt").string()}) {
    const Result body = w.run({"ticket", "edit", id, "--body-file", typed});
    EXPECT_EQ(body.status, 1) << typed << ": " << body.out;
    EXPECT_NE(body.err.find("is one file on disk (a hard link) with sec/a.txt in the working "
                            "tree, sealed restricted=alice"),
              std::string::npos)
        << body.err;
    // Another name for the tree file is no way out, inside the tree or outside it: the advice
    // asks for a copy of the bytes.
    EXPECT_NE(body.err.find("give it from a copy of the file (`cp`, not a hard link: a hard link, "
                            "inside or outside the working tree, is the tree file itself)"),
              std::string::npos)
        << body.err;
    const Result attached = w.run({"ticket", "attach", id, typed});
    EXPECT_EQ(attached.status, 1) << typed << ": " << attached.out;
    EXPECT_NE(attached.err.find("attach a copy of it (`cp`, not a hard link"), std::string::npos)
        << attached.err;
  }
  // Captured, the second name takes the stricter seal, and the capture says why.
  const Result recorded = w.ok({"new", "-m", "linked"});
  EXPECT_NE(recorded.err.find("warning: `plain/hardlink.txt` is one file on disk with "
                              "`sec/a.txt` (a hard link), which is sealed restricted=alice"),
            std::string::npos)
      << recorded.err;
  const fs::path sealed = w.lane("after-links", false);
  w.run({"cat", "plain/hardlink.txt"}, Reader::kSealed, sealed);
  // The second name in the primary tree is the holder's own, but not where the sweep expects it.
  fs::remove(w.s.work() / "plain/hardlink.txt");
  w.sweep();
}

TEST(PrivacySweep, AFileGrantSaysItIsTheKey) {
  Sweep w;
  const fs::path file = w.exports() / "for-bob.grant";
  const Result granted = w.ok({"grant", "sec/a.txt", "bob", file.string()});
  EXPECT_NE(granted.out.find("the file carries the content key in the clear"), std::string::npos)
      << granted.out;
  // bob is no registered peer here: the sealed road is named with the step it needs first.
  EXPECT_NE(granted.out.find("`varn grant --relay` delivers a key sealed instead, to a grantee "
                             "registered here as a peer (`varn peer add <name> <pubkey>`)"),
            std::string::npos)
      << granted.out;
  EXPECT_NE(w.ok({"help", "grant"}).out.find("carries the content key in the clear"),
            std::string::npos);
  EXPECT_TRUE(owner_only(file));
  // The key the file carries lies nowhere else but in the store.
  const std::string bytes = slurp(file);
  auto bundle = codec::decode_bundle(codec::as_bytes(bytes));
  ASSERT_TRUE(bundle.has_value());
  ASSERT_EQ(bundle->body.keys.size(), 1u);
  const auto& key = bundle->body.keys.begin()->second;
  const std::string raw(reinterpret_cast<const char*>(key.data()), key.size());
  const fs::path base = fs::canonical(w.s.work()).parent_path();
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(base)) {
    if (!entry.is_regular_file() || entry.path() == file) continue;
    const fs::path rel = fs::relative(entry.path(), base);
    if (has_varn_component(rel)) continue;
    EXPECT_EQ(slurp(entry.path()).find(raw), std::string::npos)
        << "the content key of sec/a.txt lies in " << rel.generic_string();
  }
  w.lane("after-grant", false);
  w.sweep();
}

}  // namespace
}  // namespace varn::test
