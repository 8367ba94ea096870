/*
 * Pins the rules for naming tickets and for where they are kept: the letters an id is written in,
 * the kinds and group names accepted, the directory a space maps to, and the agreement between a
 * space and the rules of .varnattributes. The larger tests run a table of inputs through one
 * function and compare whole refusal texts, so a reworded message has to be changed here as well.
 * The rule tests parse attribute text written in the test itself, and the line numbers in their
 * expected messages count the lines of that text.
 */
#include "varn-ticket/ids.hpp"

#include <gtest/gtest.h>

#include "varn-ticket/ticket_test_util.hpp"

#include "varn-codec/ids.hpp"

namespace varn::ticket {
namespace {

using test_util::bytes_of;
using test_util::id_of;
using test_util::text_of;

// Parses the text as the rules of a .varnattributes file and pairs them with an identity name. The
// default name is the one the suggested lines in CheckSpaceRules carry (restricted=alice), so the
// two have to change together.
SpaceRules rules_of(std::string_view text, std::string name = "alice") {
  return SpaceRules{codec::parse_attributes(text), std::move(name)};
}

// Each of the first four bytes gives two letters, the high half first, with k for 0 up to z for
// 15. So 00 01 02 03 reads kk kl km kn.
TEST(TicketIds, LettersOfTheFirstFourBytes) {
  TicketIdBytes bytes{};
  bytes[0] = 0x00;
  bytes[1] = 0x01;
  bytes[2] = 0x02;
  bytes[3] = 0x03;
  // The other bytes are all ones, which would show as z if the text drew on a byte past the
  // fourth.
  for (std::size_t i = 4; i < bytes.size(); ++i) bytes[i] = 0xff;
  EXPECT_EQ(ticket_id_from_bytes(bytes).text(), "kkklkmkn");
  // The hex form runs digit for letter beside the text above: 0 is k, 1 is l, 2 is m, 3 is n.
  EXPECT_TRUE(codec::hex_encode(bytes).starts_with("00010203"));
}

// Compares the whole minted bytes and not the texts, since eight letters of 4 bits carry just 32
// bits of them.
TEST(TicketIds, MintedIdsDiffer) {
  auto a = mint_ticket_id();
  auto b = mint_ticket_id();
  // Has to be an ASSERT: it ends the test when minting failed, before either result is
  // dereferenced.
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(is_ticket_id(ticket_id_from_bytes(*a).text()));
}

// Holds is_ticket_id and TicketId::parse to the same answer for the same text. The refused rows
// sit at the edges: seven and nine letters, capitals, j just below the range, a space inside, and
// nothing at all.
TEST(TicketIds, Shape) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  for (auto [text, ok] : std::initializer_list<Case>{
           {"kkkkkkkk", true},
           {"zzzzzzzz", true},
           {"kzlymxnw", true},
           {"kkkkkkk", false},
           {"kkkkkkkkk", false},
           {"KKKKKKKK", false},
           {"kkkkkkkj", false},
           {"abcdefgh", false},
           {"", false},
           {"kkkk kkk", false},
       }) {
    EXPECT_EQ(is_ticket_id(text), ok) << text;
    EXPECT_EQ(TicketId::parse(text).has_value(), ok) << text;
  }
  // The first argument is the name of the flag, which the refusal quotes back so that the user
  // sees which value was wrong.
  EXPECT_EQ(check_ticket_id("--parent", "kkkkkkkk")->text(), "kkkkkkkk");
  EXPECT_EQ(check_ticket_id("--on", "Kkkkkkkk").error(),
            "--on 'Kkkkkkkk' is not a ticket id (8 letters of k-z)");
}

// An accepted kind comes back unchanged. There is no folding of case and no trimming: "Task" and
// "task " are refused just like the unknown "bug". The refusal lists the kinds in order, so a new
// kind changes this text too.
TEST(TicketKinds, ExactMatchOnly) {
  for (std::string_view kind : kTicketKinds) EXPECT_EQ(ticket_kinds("--kind", kind), kind);
  for (std::string_view bad : {"Task", "task ", "", "bug"}) {
    EXPECT_EQ(
        ticket_kinds("--kind", bad).error(),
        "--kind is one of map, research, grilling, prototype, task, not '" + std::string(bad) + "'")
        << bad;
  }
}

// Group names share the tickets directory with ticket ids and with public, so both are refused
// besides badly formed names. Seven letters k pass while eight do not, because just the 8-letter
// form can be read as an id.
TEST(TicketGroups, NamesAndRefusals) {
  // Begins with the closing quote of the name, so a row supplies the flag, the opening quote and
  // the name before it.
  const std::string not_a_group =
      "' is not a group name: a group is a directory, named with a lowercase letter or digit and "
      "then lowercase letters, digits, - and _, since a filesystem that ignores case would read "
      "two names differing in case as one directory";
  struct Case {
    std::string_view text;
    std::string want;  // empty: accepted
  };
  for (const auto& c : std::initializer_list<Case>{
           {"ops", ""},
           {"team_a-2", ""},
           {"9lives", ""},
           {"kkkkkkk", ""},
           {"Team", "--restricted-to 'Team" + not_a_group},
           {"_ops", "--restricted-to '_ops" + not_a_group},
           {"-ops", "--restricted-to '-ops" + not_a_group},
           {"a.b", "--restricted-to 'a.b" + not_a_group},
           {"a/b", "--restricted-to 'a/b" + not_a_group},
           {"", "--restricted-to '" + not_a_group},
           {"public", "--restricted-to public names the published space: use --published"},
           {"kkkkkkkk",
            "--restricted-to 'kkkkkkkk' is 8 letters of k-z, which is a ticket id: a directory so "
            "named reads as a ticket and never as a group (spec §1.5)"},
       }) {
    auto got = check_group_name(c.text);
    if (c.want.empty()) {
      // Acceptance returns the name itself, so this also checks that nothing in it was altered.
      EXPECT_EQ(got, c.text);
    } else {
      EXPECT_EQ(got.error(), c.want) << c.text;
    }
  }
}

// An internal ticket lies directly under tickets/, a published one under public/ and a restricted
// one under its group's name. Spaces sort in that same order, and two groups sort by name.
TEST(TicketSpaces, DirectoriesAndOrder) {
  auto id = id_of("kkklkmkn");
  EXPECT_EQ(ticket_dir(TicketSpace::internal(), id), "tickets/kkklkmkn");
  EXPECT_EQ(ticket_dir(TicketSpace::published(), id), "tickets/public/kkklkmkn");
  EXPECT_EQ(ticket_dir(TicketSpace::restricted("ops"), id), "tickets/ops/kkklkmkn");
  EXPECT_LT(TicketSpace::internal(), TicketSpace::published());
  EXPECT_LT(TicketSpace::published(), TicketSpace::restricted("a"));
  EXPECT_LT(TicketSpace::restricted("a"), TicketSpace::restricted("b"));
}

// The first path component has to be exactly tickets. A shared prefix such as tickets-old is not
// enough, nor is a tickets directory further down.
TEST(TicketSpaces, TicketsDir) {
  for (auto [path, in] : std::initializer_list<std::pair<std::string_view, bool>>{
           {"tickets", true},
           {"tickets/kkkkkkkk/meta", true},
           {"tickets-old/x", false},
           {"ticketsx", false},
           {"ticket", false},
           {"docs/tickets/x", false},
           {"", false},
       }) {
    EXPECT_EQ(tickets_dir(path), in) << path;
  }
}

TEST(TicketSpaces, DescribeRule) {
  auto rules = codec::parse_attributes("# c\ntickets/** restricted=ops,qa\n");
  EXPECT_EQ(describe_rule(&rules.rules.at(0)),
            "line 2 of .varnattributes (`tickets/** restricted=ops,qa`)");
  EXPECT_EQ(describe_rule(nullptr), "no rule in .varnattributes");
}

// One row of CheckSpaceRules: a rules file, the space a ticket is meant for, the path of one of
// its files, and the complaint expected.
struct SpaceCase {
  std::string_view name;
  std::string_view attributes;
  TicketSpace space;
  std::string_view path;
  std::string want;  // empty: agreement
};

TEST(TicketSpaces, CheckSpaceRules) {
  // The pieces below are the parts of the messages that rows share. A row adds the path and the
  // rule that matched, and where a rule stands in the way also the line to write above.
  const std::string internal_tail =
      ". A ticket under tickets/<id>/ is internal (spec §3), so narrow that rule to leave "
      "tickets/ alone, or file or move the ticket --published if it is meant for the world";
  const std::string published_mid =
      ". A ticket under tickets/public/ is published (spec §3), and publishing is the operator's "
      "act, so this verb writes no rule: add the line\n  tickets/public/** published\nto "
      ".varnattributes";
  const std::string restricted_mid =
      ". A ticket under tickets/ops/ is restricted to that group (spec §3), and who may read it is "
      "the operator's to write, once for the group, so this verb writes no rule: add a line such "
      "as\n  tickets/ops/** restricted=alice\nto .varnattributes";
  const std::string restricted_tail =
      ", naming its readers by identity name with commas between, and run it again";
  // Used when the path is restricted, but by a rule that covers more than the group. That is a
  // complaint too, since such a rule lets its own readers in and not those chosen for the group.
  const std::string broader_mid =
      " matches it first and is not scoped to tickets/ops/, so it names the readers of more than "
      "the group";
  // Ends in a colon because the remedy differs: move the group's rule up when one exists further
  // down, or add one when there is none.
  const std::string broader_tail =
      ". A ticket under tickets/ops/ is restricted by its group's own rule (spec §3), which this "
      "verb never writes: ";
  const auto internal = TicketSpace::internal();
  const auto published = TicketSpace::published();
  const auto ops = TicketSpace::restricted("ops");
  const std::vector<SpaceCase> cases = {
      {"internal, no file", "", internal, "tickets/kkkkkkkk/meta", ""},
      {"internal under catch-all published", "** published\n", internal, "tickets/kkkkkkkk/meta",
       "tickets/kkkkkkkk/meta would be published: line 1 of .varnattributes (`** published`) "
       "matches it first" +
           internal_tail},
      {"internal, narrower rule first", "tickets/** internal\n** published\n", internal,
       "tickets/kkkkkkkk/meta", ""},
      {"internal under restricted", "** restricted=ops\n", internal, "tickets/kkkkkkkk/meta", ""},
      {"published, no file", "", published, "tickets/public/kkkkkkkk/meta",
       "tickets/public/kkkkkkkk/meta would not be published: no rule in .varnattributes matches "
       "it" +
           published_mid + ", and run it again"},
      {"published, internal rule first", "tickets/** internal\ntickets/public/** published\n",
       published, "tickets/public/kkkkkkkk/meta",
       "tickets/public/kkkkkkkk/meta would not be published: line 1 of .varnattributes "
       "(`tickets/** internal`) matches it first" +
           published_mid +
           " above line 1, since the first rule that matches a path decides it, and run it again"},
      {"published, rule present", "tickets/public/** published\n", published,
       "tickets/public/kkkkkkkk/meta", ""},
      {"restricted, no rule", "", ops, "tickets/ops/kkkkkkkk/meta",
       "tickets/ops/kkkkkkkk/meta would not be restricted: no rule in .varnattributes matches it" +
           restricted_mid + restricted_tail},
      {"restricted, internal rule", "** internal\n", ops, "tickets/ops/kkkkkkkk/meta",
       "tickets/ops/kkkkkkkk/meta would not be restricted: line 1 of .varnattributes (`** "
       "internal`) matches it first" +
           restricted_mid + " above line 1, since the first rule that matches a path decides it" +
           restricted_tail},
      {"restricted, own rule", "tickets/ops/** restricted=ops\n", ops, "tickets/ops/kkkkkkkk/meta",
       ""},
      {"restricted, other group's rule is not scoped", "tickets/op/** restricted=x\n", ops,
       "tickets/ops/kkkkkkkk/meta",
       "tickets/ops/kkkkkkkk/meta would not be restricted: no rule in .varnattributes matches it" +
           restricted_mid + restricted_tail},
      {"restricted, broader rule and own rule below",
       "tickets/** restricted=all\n# x\ntickets/ops/** restricted=ops\n", ops,
       "tickets/ops/kkkkkkkk/meta",
       "tickets/ops/kkkkkkkk/meta would be sealed by a rule broader than its group: line 1 of "
       ".varnattributes (`tickets/** restricted=all`)" +
           broader_mid +
           ", and it shadows line 3 of .varnattributes (`tickets/ops/** restricted=ops`)" +
           broader_tail + "move line 3 above line 1 and run it again"},
      {"restricted, broader rule alone", "tickets/** restricted=all\n", ops,
       "tickets/ops/kkkkkkkk/meta",
       "tickets/ops/kkkkkkkk/meta would be sealed by a rule broader than its group: line 1 of "
       ".varnattributes (`tickets/** restricted=all`)" +
           broader_mid + broader_tail +
           "add a line such as\n  tickets/ops/** restricted=alice\nto .varnattributes above line "
           "1, naming its readers by identity name with commas between, and run it again"},
  };
  for (const auto& c : cases) {
    auto got = check_space_rules(rules_of(c.attributes), c.space, c.path);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.name << ": " << got.value_or("");
    } else {
      // The fallback text makes a missing complaint show up as a plain mismatch, without reading
      // an empty optional.
      EXPECT_EQ(got.value_or("(agreed)"), c.want) << c.name;
    }
  }
}

// Finds the rule that decides each path and reports the readers the destination names and the
// source does not. From ops to wide that is qa, given once though the rule lists it twice; from
// wide to ops there is nobody new, so there is no message. If either path is decided by another
// kind of rule or by none, the readers cannot be compared and the message says so.
TEST(TicketSpaces, CompareGroupRules) {
  const std::string_view attributes =
      "tickets/ops/** restricted=ops\ntickets/wide/** restricted=ops,qa,qa\ntickets/open/** "
      "internal\n";
  struct Case {
    std::string_view from;
    std::string_view to;
    std::string want;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"tickets/ops/kkkkkkkk/meta", "tickets/wide/kkkkkkkk/meta",
            "line 2 of .varnattributes (`tickets/wide/** restricted=ops,qa,qa`) names qa, and line "
            "1 of .varnattributes (`tickets/ops/** restricted=ops`) does not"},
           {"tickets/wide/kkkkkkkk/meta", "tickets/ops/kkkkkkkk/meta", ""},
           {"tickets/ops/kkkkkkkk/meta", "tickets/open/kkkkkkkk/meta",
            "tickets/ops/kkkkkkkk/meta is decided by line 1 of .varnattributes (`tickets/ops/** "
            "restricted=ops`) and tickets/open/kkkkkkkk/meta by line 3 of .varnattributes "
            "(`tickets/open/** internal`), and only two restricted= rules can be compared by the "
            "names they give"},
           {"tickets/none/kkkkkkkk/meta", "tickets/ops/kkkkkkkk/meta",
            "tickets/none/kkkkkkkk/meta is decided by no rule in .varnattributes and "
            "tickets/ops/kkkkkkkk/meta by line 1 of .varnattributes (`tickets/ops/** "
            "restricted=ops`), and only two restricted= rules can be compared by the names they "
            "give"},
       }) {
    auto got = compare_group_rules(rules_of(attributes), c.from, c.to);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.from << " -> " << c.to;
    } else {
      EXPECT_EQ(got.value_or("(agreed)"), c.want) << c.from << " -> " << c.to;
    }
  }
}

}  // namespace
}  // namespace varn::ticket
