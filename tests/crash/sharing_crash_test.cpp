// The verbs that hand content on, fold it, destroy it, fork it or take it in from a patch, each
// killed at every durable step it takes: `grant`, `squash`, `burn`, `lane new`, `apply-patch`.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/crash/crash_harness.hpp"

namespace varn::test::crash {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSharingBobKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIP+cRpHFfB3WvfxHRc0O41d7KHUG9bPevWvdUnPOj9cB";

std::string sharing_run_text(const RunResult& r) {
  return r.out + (r.status == 0 ? "" : "[exit " + std::to_string(r.status) + "] " + r.err);
}

std::string sharing_read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "(absent)\n";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// alice's repository: "base" records a.txt, "second" b.txt, "third" c.txt.
void sharing_three_changes(Sandbox& s) {
  s.varn_ok({"init", "--identity", "alice"});
  const std::pair<const char*, const char*> steps[] = {
      {"base", "a.txt"}, {"second", "b.txt"}, {"third", "c.txt"}};
  for (const auto& [subject, path] : steps) {
    s.write_file(path, std::string(path) + "\n");
    s.varn_ok({"new", "-m", subject});
  }
}

std::vector<fs::path> sharing_entries(const fs::path& dir) {
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(dir)) entries.push_back(entry.path());
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The version ids `log --porcelain` lists, newest first.
std::vector<std::string> sharing_versions(const Sandbox& s) {
  std::vector<std::string> versions;
  std::istringstream rows(s.varn({"log", "--porcelain"}).out);
  std::string row;
  while (std::getline(rows, row)) {
    if (!row.starts_with("*\t")) continue;
    versions.push_back(row.substr(2, row.find('\t', 2) - 2));
  }
  return versions;
}

// Lane and session ids are minted from the clock and the process id, six hex digits after their
// word: they are numbered in order of appearance, as the harness numbers longer ids.
std::string sharing_short_ids(const std::string& text) {
  static const std::regex minted("(lane|session)-[0-9a-f]{6}\\b");
  std::map<std::string, std::string> names;
  std::string out;
  auto at = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), minted), end; it != end; ++it) {
    out.append(at, (*it)[0].first);
    auto [name, fresh] = names.emplace(it->str(), "");
    if (fresh) name->second = "<" + (*it)[1].str() + std::to_string(names.size()) + ">";
    out += name->second;
    at = (*it)[0].second;
  }
  out.append(at, text.cend());
  return out;
}

std::vector<std::string> sharing_fields(const std::string& row) {
  std::vector<std::string> fields;
  std::size_t from = 0;
  for (;;) {
    const std::size_t tab = row.find('\t', from);
    fields.push_back(row.substr(from, tab == std::string::npos ? tab : tab - from));
    if (tab == std::string::npos) return fields;
    from = tab + 1;
  }
}

// A change's handle: its id's hex digits spelled with the letters k..z.
std::string sharing_handle(std::string_view hex) {
  std::string handle;
  for (const char c : hex) {
    handle += static_cast<char>('k' + (c >= 'a' ? c - 'a' + 10 : c - '0'));
  }
  return handle;
}

// The changes and versions the log listed before the verb.
struct SharingRecorded {
  std::vector<std::string> handles;
  std::set<std::string> versions;
  std::string second;
};

TEST(CrashPoints, Grant) {
  VerbCase c;
  c.name = "grant";
  c.prepare = [](Sandbox& s) {
    sharing_three_changes(s);
    s.varn_ok({"peer", "add", "bob", std::string(kSharingBobKey)});
    // An edit the grant captures first.
    s.write_file("a.txt", "a, edited\n");
  };
  // The bundle lies outside the working tree, where the sandbox keeps it across runs.
  c.verb = {"grant", "a.txt", "bob", "../home/bob.grant"};
  c.state = [](const Sandbox& s) {
    const std::string bundle = sharing_read(s.base() / "home" / "bob.grant");
    return repository_state(s) + "grant-status:\n" +
           sharing_run_text(s.varn({"grant-status", "a.txt"})) +
           "bundle: " + std::to_string(bundle.size()) + " bytes, hash " +
           std::to_string(std::hash<std::string>{}(bundle)) + "\n";
  };
  crash_at_every_step(c);
}

TEST(CrashPoints, Squash) {
  VerbCase c;
  c.name = "squash";
  const auto recorded = std::make_shared<SharingRecorded>();
  c.prepare = [recorded](Sandbox& s) {
    sharing_three_changes(s);
    std::istringstream log(s.varn({"log", "--porcelain"}).out);
    std::string row;
    while (std::getline(log, row)) {
      const std::vector<std::string> fields = sharing_fields(row);
      if (fields.size() < 3 || fields[0] != "*") continue;
      recorded->versions.insert(fields[1]);
      recorded->handles.push_back(sharing_handle(fields[2]));
      if (fields.back() == "second") recorded->second = fields[1];
    }
    s.write_file("a.txt", "A\n");
  };
  c.verb = {"squash", "-m", "third, amended"};
  // The fold re-signs "third" by design, so its row leaves the log; what was recorded before is
  // every version each change had, as `evolog` lists them, and every file of "second", which the
  // fold leaves as it is.
  c.recorded = [recorded](const Sandbox& s) {
    std::vector<std::string> rows;
    for (const std::string& handle : recorded->handles) {
      std::istringstream listed(s.varn({"evolog", handle, "--porcelain"}).out);
      std::string row;
      while (std::getline(listed, row)) {
        const std::vector<std::string> fields = sharing_fields(row);
        if (fields.size() > 1 && fields[0] == "E" && recorded->versions.contains(fields[1])) {
          rows.push_back(row);
        }
      }
    }
    std::sort(rows.begin(), rows.end());
    std::string text;
    for (const std::string& row : rows) text += row + "\n";
    return text + sharing_run_text(s.varn({"grep", "-n", "-E", ".", recorded->second}));
  };
  crash_at_every_step(c);
}

TEST(CrashPoints, Burn) {
  VerbCase c;
  c.name = "burn";
  c.prepare = [](Sandbox& s) {
    sharing_three_changes(s);
    // The leaked file is gone at the tip, as a forward fix leaves it; the burn then takes the
    // bytes history still holds, and the newest version reads as before.
    fs::remove(s.work() / "a.txt");
    s.varn_ok({"new", "-m", "drop a"});
  };
  c.verb = {"burn", "a.txt"};
  // The burn's result: how the content "base" recorded at a.txt reads, and the objects the store
  // still holds, by address.
  c.state = [](const Sandbox& s) {
    const std::vector<std::string> versions = sharing_versions(s);
    std::string objects;
    for (const fs::path& object : sharing_entries(s.work() / ".varn" / "objects")) {
      if (fs::is_regular_file(object)) objects += object.filename().string() + "\n";
    }
    return repository_state(s) + "a.txt at base:\n" +
           sharing_run_text(s.varn({"cat", "a.txt", versions.back()})) + "objects:\n" + objects;
  };
  c.repeatable = true;
  crash_at_every_step(c);
}

TEST(CrashPoints, LaneNew) {
  VerbCase c;
  c.name = "lane new";
  c.prepare = [](Sandbox& s) {
    sharing_three_changes(s);
    // Lanes are made beside the working tree, where the sandbox does not put back what a run
    // left: the lanes folder is sent into the saved home instead.
    fs::create_directory(s.base() / "home" / "lanes");
    fs::create_directory_symlink("home/lanes", s.base() / "work-lanes");
  };
  c.verb = {"lane", "new"};
  c.state = [](const Sandbox& s) {
    std::string lanes = sharing_run_text(s.varn({"lanes", "--porcelain"}));
    std::string dirs;
    for (const fs::path& dir : sharing_entries(s.base() / "home" / "lanes")) {
      dirs += dir.filename().string() + "\n";
    }
    return repository_state(s) + "lanes:\n" + sharing_short_ids(lanes + "lane dirs:\n" + dirs);
  };
  // A spawn is no transaction: killed, it leaves what it wrote, but it registers the lane before
  // it makes anything at the lane's place, so whatever it left is a lane `lanes` lists and
  // `lane rm` reaps, and running it again makes a second lane beside the first (a new lane is
  // what was asked for). Opened at any point, such a lane must not read the fork point's files,
  // which it never wrote, as deletions its first capture would record.
  c.after_crash = [step = std::make_shared<int>(0)](const Sandbox& s) {
    SCOPED_TRACE("lane new killed before step " + std::to_string(++*step));
    const auto listed = [&s] {
      std::set<std::string> ids;
      std::istringstream rows(s.varn({"lanes", "--porcelain"}).out);
      std::string row;
      while (std::getline(rows, row)) {
        const std::vector<std::string> fields = sharing_fields(row);
        if (fields.size() >= 2) ids.insert(fields[1]);
      }
      return ids;
    };
    // A spawn killed before it made its lane's folder left only the lane's entry: the sweep
    // reaps it (the spawn may have died before it wrote whose the lane is, hence
    // --reap-others), and keeps every lane that has a folder.
    const RunResult swept = s.varn({"lane", "gc", "--reap-others"});
    EXPECT_EQ(swept.status, 0) << swept.err;
    const std::set<std::string> listed_ids = listed();
    // Nor is an entry left that no listing shows: the sweep takes what a spawn killed before it
    // wrote the entry's `path` left.
    const fs::path registry = s.work() / ".varn" / "lanes";
    for (const fs::path& entry :
         fs::exists(registry) ? sharing_entries(registry) : std::vector<fs::path>{}) {
      EXPECT_TRUE(listed_ids.contains(entry.filename().string()))
          << "the sweep left a registry entry no listing names: " << entry.filename() << "\n"
          << swept.out;
    }
    for (const std::string& id : listed_ids) {
      EXPECT_TRUE(fs::exists(s.base() / "home" / "lanes" / id))
          << "the sweep kept lane " << id << ", whose spawn ended before its folder:\n"
          << swept.out;
    }
    for (const fs::path& dir : sharing_entries(s.base() / "home" / "lanes")) {
      EXPECT_TRUE(listed_ids.contains(dir.filename().string()))
          << "a killed spawn left a folder no lane listing names: " << dir.filename();
      const bool pointers =
          fs::exists(dir / ".varn" / "store") && fs::exists(dir / ".varn" / "lane-id");
      if (!pointers) continue;
      const RunResult diff = s.varn({"diff", "--porcelain"}, {}, dir);
      EXPECT_EQ(diff.status, 0) << "diff in a lane a killed spawn left:\n" << diff.err;
      EXPECT_TRUE(diff.out.find("\n-\t") == std::string::npos && !diff.out.starts_with("-\t"))
          << "a lane a killed spawn left reads the fork point's files as deleted:\n"
          << diff.out;
      // Recording there keeps every file of the fork point, written yet or not.
      const RunResult recorded = s.varn({"new", "-m", "lane work"}, {}, dir);
      EXPECT_EQ(recorded.status, 0) << "new in a lane a killed spawn left:\n" << recorded.err;
      for (const char* path : {"a.txt", "b.txt", "c.txt"}) {
        const RunResult kept = s.varn({"cat", path}, {}, dir);
        EXPECT_EQ(kept.status, 0) << "new in a half-made lane recorded " << path << " as deleted:\n"
                                  << kept.err;
      }
    }
    for (const std::string& id : listed_ids) {
      const RunResult reaped = s.varn({"lane", "rm", id, "--reap-others"});
      EXPECT_EQ(reaped.status, 0) << "reaping a lane a killed spawn left:\n" << reaped.err;
    }
    EXPECT_TRUE(sharing_entries(s.base() / "home" / "lanes").empty())
        << "reaping every listed lane left a folder behind";
  };
  crash_at_every_step(c);
}

// A verb run inside a lane first rewrites the lane's heartbeat. Spawned twenty hours before, the
// lane is not stale; a run killed anywhere, the heartbeat's write included, must leave it so:
// listed, not marked stale, and kept by a sweep of stale lanes. The verb run again succeeds.
TEST(CrashPoints, VerbInALane) {
  VerbCase c;
  c.name = "describe in a lane";
  c.prepare = [](Sandbox& s) {
    sharing_three_changes(s);
    s.varn_ok({"describe", "-m", "fourth"});
    // The lane lies in the saved home, so every run finds it as prepared. It is spawned on a
    // clock twenty hours behind the session's.
    const RunResult spawned =
        s.varn({"lane", "new", "--at", "../home/lane"}, {{"VARN_CLOCK", "1767251045"}});
    ASSERT_EQ(spawned.status, 0) << spawned.err;
  };
  c.verb = {"describe", "-m", "lane work"};
  c.cwd = "home/lane";
  // The listing is read from the primary first: opening the lane rewrites its heartbeat.
  c.state = [](const Sandbox& s) {
    const fs::path lane = s.base() / "home" / "lane";
    return "lanes:\n" + sharing_short_ids(sharing_run_text(s.varn({"lanes", "--porcelain"}))) +
           "lane log:\n" + sharing_run_text(s.varn({"log", "--porcelain"}, {}, lane)) +
           "lane status:\n" + sharing_run_text(s.varn({"status", "--porcelain"}, {}, lane)) +
           repository_state(s);
  };
  c.repeatable = true;
  c.after_crash = [step = std::make_shared<int>(0)](const Sandbox& s) {
    SCOPED_TRACE("describe in a lane killed before step " + std::to_string(++*step));
    const auto listed = [&s] {
      std::vector<std::vector<std::string>> rows;
      std::istringstream text(s.varn({"lanes", "--porcelain"}).out);
      for (std::string row; std::getline(text, row);) rows.push_back(sharing_fields(row));
      return rows;
    };
    const auto rows = listed();
    ASSERT_EQ(rows.size(), 1u) << "the lane is not listed once";
    EXPECT_EQ(rows[0].back().find("stale"), std::string::npos)
        << "a killed run left the lane marked stale";
    const RunResult swept = s.varn({"lane", "gc", "--reap-others"});
    EXPECT_EQ(swept.status, 0) << swept.err;
    EXPECT_EQ(listed().size(), 1u) << "a sweep of stale lanes reaped the lane:\n" << swept.out;
  };
  crash_at_every_step(c);
}

TEST(CrashPoints, ApplyPatch) {
  VerbCase c;
  c.name = "apply-patch";
  c.prepare = [](Sandbox& s) {
    std::string patch;
    {
      Sandbox alice;
      sharing_three_changes(alice);
      alice.write_file("a.txt", "a\nmore\n");
      alice.write_file("n.txt", "n\n");
      fs::remove(alice.work() / "b.txt");
      alice.varn_ok({"new", "-m", "rework"});
      patch = alice.varn_ok({"format-patch", "HEAD", "--stdout"});
    }
    sharing_three_changes(s);
    s.write_file("../home/rework.patch", patch);
  };
  c.verb = {"apply-patch", "../home/rework.patch"};
  c.state = [](const Sandbox& s) {
    std::string files;
    for (const char* name : {"a.txt", "b.txt", "n.txt"}) {
      files += std::string(name) + ": " + sharing_read(s.work() / name);
    }
    return repository_state(s) + "files:\n" + files + "conflicts:\n" +
           sharing_run_text(s.varn({"conflicts", "--porcelain"}));
  };
  // The patch is written into the working tree file by file, and recorded after: killed in
  // between, the tree holds part or all of the patch and no change records it. The same
  // apply-patch run again finds those edits to be its own and finishes the run, which the
  // harness checks against a run without the crash.
  crash_at_every_step(c);
}

}  // namespace
}  // namespace varn::test::crash
