// The forge's ticket changes that have not landed, as the ticket verbs read them: the forge is
// `forge-double` on 127.0.0.1 port 0, its two heads made by real pushes from two copies of the
// same repository, and the reader a third copy that never fetched them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/support/forge_double_process.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// The version id of the head whose subject is given, as `heads --porcelain` lists it.
std::string head_with_subject(const Session& s, const std::string& who,
                              const std::string& subject) {
  for (const std::string& line : text_lines(s.run({"heads", "--porcelain"}, {}, who).out)) {
    const std::vector<std::string> fields = tab_fields(line);
    if (fields.size() == 12 && fields[11] == subject) return fields[1];
  }
  ADD_FAILURE() << "no head " << subject << " in " << who;
  return {};
}

struct ForgeTickets {
  Session s;
  std::optional<ForgeDoubleProcess> forge;
  std::string url;
  std::string web_ticket;     // filed in the ticket-only change
  std::string readme_ticket;  // filed beside an edit of README.md
  std::string web_head;
  std::string readme_head;

  ForgeTickets() {
    s.make_dir("alice");
    EXPECT_EQ(run("alice", {"init", "--identity", "alice"}).status, 0);
    s.write_file("alice/.varnattributes", "tickets/public/** published\n");
    s.write_file("alice/README.md", "hello\n");
    EXPECT_EQ(run("alice", {"new", "-m", "base", "--allow-publish", ".varnattributes"}).status, 0);
    forge.emplace(
        forge_double_beside(varn_binary()), s.home() / "forge", std::vector<std::string>{},
        std::vector<std::pair<std::string, std::string>>{{"VARN_CLOCK", std::string(kFixedClock)}});
    EXPECT_NE(forge->port(), 0) << forge->line();
    url = forge->repo_url(identity_key_hex(s.work() / "alice"));
    EXPECT_EQ(run("alice", {"remote", "add", "origin", url}).status, 0);
    const Result pushed = run("alice", {"push"});
    EXPECT_EQ(pushed.status, 0) << pushed.err;
    // Two more machines of the same identity: one files a ticket as the forge's web pages do,
    // the other edits README.md beside a ticket.
    fs::copy(s.work() / "alice", s.work() / "web", fs::copy_options::recursive);
    fs::copy(s.work() / "alice", s.work() / "other", fs::copy_options::recursive);

    web_ticket = file_ticket("web", "Filed on the web");
    const Result commented =
        s.run({"ticket", "comment", web_ticket, "--body-file", "-"}, "Seen on the web\n", "web");
    EXPECT_EQ(commented.status, 0) << commented.err;
    record("web", "web ticket", web_ticket);
    const Result web_push = run("web", {"push"});
    EXPECT_EQ(web_push.status, 0) << web_push.err;

    readme_ticket = file_ticket("other", "Beside a README edit");
    s.write_file("other/README.md", "hello again\n");
    record("other", "readme and ticket", readme_ticket);
    const Result fetched = run("other", {"fetch"});
    EXPECT_EQ(fetched.status, 0) << fetched.err;
    const Result other_push = run("other", {"push"});
    EXPECT_EQ(other_push.status, 0) << other_push.err;
    web_head = head_with_subject(s, "other", "web ticket");
    readme_head = head_with_subject(s, "other", "readme and ticket");
  }

  Result run(const std::string& who, const std::vector<std::string>& args) const {
    return s.run(args, {}, who);
  }
  std::string file_ticket(const std::string& who, const std::string& title) const {
    const Result filed = run(who, {"ticket", "new", "--title", title, "--published"});
    EXPECT_EQ(filed.status, 0) << filed.err;
    return filed.out.substr(0, filed.out.find('\n'));
  }
  // Records every file of the ticket, each consented to as newly published.
  void record(const std::string& who, const std::string& subject, const std::string& ticket) const {
    std::vector<std::string> args = {"new", "-m", subject};
    const std::string dir = "tickets/public/" + ticket;
    const fs::path full = s.work() / who / dir;
    for (const auto& entry : fs::recursive_directory_iterator(full)) {
      if (!entry.is_regular_file()) continue;
      args.insert(args.end(), {"--allow-publish",
                               dir + "/" + fs::relative(entry.path(), full).generic_string()});
    }
    const Result recorded = run(who, args);
    EXPECT_EQ(recorded.status, 0) << recorded.err;
  }

  // The routes the forge was asked, in order, since the last call.
  std::vector<std::string> asked() {
    std::vector<std::string> names;
    const fs::path dir = s.home() / "forge" / "received";
    for (const auto& entry : fs::directory_iterator(dir)) {
      names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    std::vector<std::string> routes;
    for (const std::string& name : names) {
      if (seen_.contains(name)) continue;
      seen_.insert(name);
      routes.push_back("/" + name.substr(name.find('-') + 1));
    }
    return routes;
  }

 private:
  std::set<std::string> seen_;
};

std::string clock_plus(int seconds) {
  return std::to_string(std::stoll(std::string(kFixedClock)) + seconds);
}

TEST(TicketForgeView, TheTicketOnlyHeadIsReadOverThePositionAndNothingIsPersisted) {
  ForgeTickets f;
  ASSERT_FALSE(f.web_head.empty());
  ASSERT_FALSE(f.readme_head.empty());
  (void)f.asked();
  const std::string graph = f.s.read_file("alice/.varn/graph");

  // Offline the forge is not asked, and its ticket is not at this position.
  const Result offline =
      f.run("alice", {"ticket", "edit", f.web_ticket, "--title", "x", "--offline"});
  expect_refused(offline, refusal("no ticket " + f.web_ticket +
                                  " at this position, and the forge was not read (--offline), "
                                  "which a ticket filed on the web is read from until it lands"));
  EXPECT_TRUE(f.asked().empty());
  EXPECT_FALSE(fs::exists(f.s.work() / "alice/.varn/forge-view"));

  // The ticket-only head's ticket is listed as the forge's; the head that also edits README.md is
  // counted, not read.
  const Result listed = f.run("alice", {"tickets"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const std::vector<std::string> rows = text_lines(listed.out);
  ASSERT_EQ(rows.size(), 2u) << listed.out;
  EXPECT_TRUE(rows[0].starts_with(f.web_ticket + " ")) << rows[0];
  EXPECT_THAT(rows[0], HasSubstr("  Filed on the web"));
  EXPECT_TRUE(rows[0].ends_with("  (on the forge, not landed)")) << rows[0];
  EXPECT_EQ(rows[1], "1 open ticket");
  EXPECT_THAT(listed.err, HasSubstr("+1 ticket change on the forge, not yet landed, read over "
                                    "this position (ADR 0098 §6)\n"));
  EXPECT_THAT(listed.err,
              HasSubstr("1 change on the forge that landed main lacks is not read: every forge "
                        "head reaching it also reaches a change that is not ticket-only or would "
                        "change main outside tickets/, which a land refuses (ADR 0098 §4)\n"));
  const std::vector<std::string> first = f.asked();
  ASSERT_GE(first.size(), 3u) << ::testing::PrintToString(first);
  EXPECT_EQ(std::vector<std::string>(first.begin(), first.begin() + 3),
            (std::vector<std::string>{"/info", "/ref", "/fetch"}));
  EXPECT_EQ(std::count(first.begin(), first.end(), "/fetch"), static_cast<long>(first.size()) - 2);

  // The view: the URL, when the heads were asked, the heads in the forge's order, the bundles.
  const std::string view = f.s.read_file("alice/.varn/forge-view");
  const std::string head_line = view.substr(0, view.find("\nbundles "));
  const std::string prefix =
      "varn forge view 1\nurl " + f.url + "\nat " + std::string(kFixedClock) + "\nheads ";
  EXPECT_TRUE(head_line == prefix + f.web_head + " " + f.readme_head ||
              head_line == prefix + f.readme_head + " " + f.web_head)
      << head_line;
  {
    std::size_t at = view.find("\nbundles ") + 9;
    const std::size_t end = view.find('\n', at);
    const std::size_t count = std::stoul(view.substr(at, end - at));
    EXPECT_EQ(count, first.size() - 2);
    at = end + 1;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t line_end = view.find('\n', at);
      ASSERT_NE(line_end, std::string::npos);
      at = line_end + 1 + std::stoul(view.substr(at, line_end - at));
    }
    EXPECT_EQ(at, view.size());
  }

  // Within 30 seconds nothing is asked: the view answers, and says how old it is.
  expect_refused(f.run("alice", {"ticket", "edit", f.readme_ticket, "--title", "x"}),
                 refusal("no ticket " + f.readme_ticket + " at this position"));
  const Result shown = f.run("alice", {"ticket", "show", f.web_ticket});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_THAT(shown.out, HasSubstr("Filed on the web"));
  EXPECT_THAT(shown.out, ContainsRegex("\n\n[^\n]+ commented [^\n]+\n  Seen on the web\n$"));
  EXPECT_THAT(shown.err, HasSubstr("+1 ticket change on the forge, not yet landed, read over this "
                                   "position as the forge stood 0s ago (ADR 0098 §6)\n"));
  EXPECT_TRUE(f.asked().empty());
  EXPECT_EQ(f.s.read_file("alice/.varn/graph"), graph);

  // The ticket-only head's ticket is written here from the view.
  const Result edited = f.run("alice", {"ticket", "edit", f.web_ticket, "--title", "Edited here"});
  ASSERT_EQ(edited.status, 0) << edited.err;
  EXPECT_EQ(edited.out, "edited " + f.web_ticket + ": title\n");
  EXPECT_TRUE(f.asked().empty());
  EXPECT_THAT(f.s.read_file("alice/tickets/public/" + f.web_ticket + "/meta"),
              HasSubstr("\ntitle Edited here\n"));
  EXPECT_EQ(f.s.read_file("alice/.varn/forge-view"), view);

  // Its comment is still only on the forge, so a move would strand it.
  const std::string meta = f.s.read_file("alice/tickets/public/" + f.web_ticket + "/meta");
  expect_refused(
      f.run("alice", {"ticket", "move", f.web_ticket, "--internal"}),
      refusal("1 of " + f.web_ticket +
              "'s files are on the forge and have not landed: a move deletes the old paths, and a "
              "file this position does not hold would stay behind in tickets/public/" +
              f.web_ticket +
              ". In the primary `varn pull` takes them in, and in a lane `varn adopt` does once a "
              "land has folded them into main"));
  EXPECT_EQ(f.s.read_file("alice/tickets/public/" + f.web_ticket + "/meta"), meta);
  EXPECT_FALSE(fs::exists(f.s.work() / "alice/tickets" / f.web_ticket));
  EXPECT_TRUE(f.asked().empty());

  // At 31 seconds the heads are asked again; unchanged, the cached bundles serve them.
  f.s.set_env("VARN_CLOCK", clock_plus(31));
  const Result later = f.run("alice", {"ticket", "new", "--title", "Local"});
  ASSERT_EQ(later.status, 0) << later.err;
  const std::string local = later.out.substr(0, later.out.find('\n'));
  EXPECT_EQ(f.asked(), (std::vector<std::string>{"/info", "/ref"}));
  std::string rewritten = view;
  rewritten.replace(rewritten.find("\nat ") + 4, kFixedClock.size(), clock_plus(31));
  EXPECT_EQ(f.s.read_file("alice/.varn/forge-view"), rewritten);

  // The forge gone: the readers say what they did not show, the writers what was not checked.
  f.forge->stop();
  f.s.set_env("VARN_CLOCK", clock_plus(100));
  const Result unread = f.run("alice", {"tickets"});
  ASSERT_EQ(unread.status, 0) << unread.err;
  EXPECT_THAT(unread.err, HasSubstr("read locally: the forge could not be read (" + f.url + ": "));
  EXPECT_THAT(unread.err,
              HasSubstr("), so its ticket changes that have not landed are not shown\n"));
  EXPECT_THAT(unread.out, Not(HasSubstr("(on the forge, not landed)")));
  const Result down = f.run("alice", {"ticket", "edit", local, "--title", "Still local"});
  ASSERT_EQ(down.status, 0) << down.err;
  EXPECT_THAT(down.err, HasSubstr("the forge could not be read (" + f.url + ": "));
  EXPECT_THAT(down.err, HasSubstr("), so a move of this ticket by a ticket change on it that has "
                                  "not landed was not checked"));
  const Result no_forge = f.run("alice", {"ticket", "edit", local, "--title", "x", "--offline"});
  ASSERT_EQ(no_forge.status, 0) << no_forge.err;
  EXPECT_THAT(no_forge.err, HasSubstr("the forge was not read (--offline), so a move of this "
                                      "ticket by a ticket change on it that has not landed was "
                                      "not checked"));

  EXPECT_EQ(f.s.read_file("alice/.varn/graph"), graph);
}

}  // namespace
}  // namespace varn::test
