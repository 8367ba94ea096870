/*
 * Checks the shortlog text by comparing whole strings, built from listings and names made in
 * memory, so no repository is opened. Small builders give each row a version, a key and a message,
 * and the names are set up so that a label shows which source it came from. The tests then cover
 * grouping, order, empty listings, repeated versions, control characters and the grouping field.
 * Row ids matter throughout, since two rows with the same id count as one change.
 */
#include "varn-cli/verbs/shortlog.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-work/history/history_listing.hpp"
#include "varn-work/position/author.hpp"

namespace varn::cli {
namespace {

// A key whose first byte is given; unregistered, it is shown as its first 4 bytes and "…".
codec::PublicKey shortlog_key(std::uint8_t first) {
  codec::PublicKey key;
  key[0] = first;
  // Sets the last byte too, so the full hex printed by -e has something to show at its far end.
  key[31] = 0x5a;
  return key;
}

const codec::PublicKey kOwn = shortlog_key(0xa1);      // the repository's own key
const codec::PublicKey kRotated = shortlog_key(0xb2);  // mapped to the same name as kOwn
const codec::PublicKey kCarol = shortlog_key(0xc3);    // no mailmap line, no peer

// Two digits, 60 zeros and two digits make 64, the hex length of a 32-byte key whose middle 30
// bytes are zero.
const std::string kOwnHex = "a1" + std::string(60, '0') + "5a";
const std::string kRotatedHex = "b2" + std::string(60, '0') + "5a";

LogRow shortlog_row(std::uint8_t id, std::optional<codec::PublicKey> author, std::string message) {
  LogRow row;
  // The id goes into the version's first byte and is what tells rows apart when shortlog_buckets
  // drops repeats.
  row.version[0] = id;
  row.author_key = author;
  row.message = std::move(message);
  return row;
}

AuthorNames shortlog_names() {
  AuthorNames names;
  names.identity_name = "alice";
  names.identity_key = kOwn;
  // The mailmap name differs from the identity name, so "Alice Smith" proves the mailmap was used
  // and "alice" that it was not.
  names.mailmap = {{kOwn, "Alice Smith"}, {kRotated, "Alice Smith"}};
  return names;
}

// Newest first: the rotated key signs first, so -e must sort the keys rather than keep the order
// they were met in.
HistoryListing mixed_listing() {
  HistoryListing listing;
  // Row 4 has a carriage return and a body, which must both be cut from its subject; row 1 has an
  // empty message, which must still be counted.
  listing.rows = {
      shortlog_row(5, kRotated, "fix parser"),
      shortlog_row(4, kOwn, "add parser\r\n\nwith a body"),
      shortlog_row(3, kCarol, "tune"),
      shortlog_row(2, std::nullopt, "import"),
      shortlog_row(1, kOwn, ""),
  };
  return listing;
}

TEST(ShortlogText, GroupsLabelsAndPrintsPerOptions) {
  struct Case {
    std::string_view name;
    ShortlogOptions options;
    std::string expected;
  };
  // By author, rows 5, 4 and 1 join as Alice Smith with 3 changes, and row 1 prints as a line of
  // six spaces. By key the same three split into 2 for alice and 1 for b2000000…, which raises the
  // authors from 3 to 4 while the total stays 5.
  const std::vector<Case> cases = {
      {"mailmap joins two keys; unattributed last although '(' sorts first",
       {},
       "Alice Smith (3):\n      fix parser\n      add parser\n      \n\n"
       "c3000000… (1):\n      tune\n\n"
       "(unattributed) (1):\n      import\n"
       "5 change(s) by 3 author(s)\n"},
      {"-e lists the joined keys ascending; no keys for the unattributed",
       {.summary = true, .keys = true},
       "     3  Alice Smith <" + kOwnHex + ", " + kRotatedHex + ">\n     1  c3000000… <c3" +
           std::string(60, '0') + "5a>\n     1  (unattributed)\n5 change(s) by 3 author(s)\n"},
      {"--group key ignores the mailmap; own key gets the identity name",
       {.summary = true, .group_by_key = true},
       "     2  alice\n     1  b2000000…\n     1  c3000000…\n     1  (unattributed)\n"
       "5 change(s) by 4 author(s)\n"},
      {"--group key with -e",
       {.summary = true, .keys = true, .group_by_key = true},
       "     2  alice <" + kOwnHex + ">\n     1  b2000000… <" + kRotatedHex +
           ">\n     1  c3000000… <c3" + std::string(60, '0') +
           "5a>\n     1  (unattributed)\n5 change(s) by 4 author(s)\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shortlog_text(mixed_listing(), shortlog_names(), c.options), c.expected) << c.name;
  }
}

TEST(ShortlogText, NumberedOrdersByCountThenPutsUnattributedAfterNamedOnATie) {
  // alice signs 12, carol and the unattributed 2 each, the rotated key (unmapped here) 1.
  AuthorNames names = shortlog_names();
  // With no mailmap, the own key falls back to the identity name and the rotated key to its short
  // form.
  names.mailmap.clear();
  HistoryListing listing;
  // Each row needs a fresh id, or it would be dropped as a repeat and the total would fall short
  // of 12 + 2 + 2 + 1 = 17.
  std::uint8_t id = 1;
  listing.rows.push_back(shortlog_row(id++, std::nullopt, "u1"));
  listing.rows.push_back(shortlog_row(id++, kRotated, "r1"));
  // Twelve has two digits, which shows that counts are right-aligned and compared as numbers; as
  // text, "12" would sort before "2".
  for (int i = 0; i < 12; ++i) listing.rows.push_back(shortlog_row(id++, kOwn, "a"));
  listing.rows.push_back(shortlog_row(id++, std::nullopt, "u2"));
  listing.rows.push_back(shortlog_row(id++, kCarol, "c1"));
  listing.rows.push_back(shortlog_row(id++, kCarol, "c2"));

  EXPECT_EQ(shortlog_text(listing, names, {.summary = true, .numbered = true}),
            "    12  alice\n     2  c3000000…\n     2  (unattributed)\n     1  b2000000…\n"
            "17 change(s) by 4 author(s)\n");
  // Without -n the labels decide, and the unattributed bucket goes last whatever its count.
  EXPECT_EQ(shortlog_text(listing, names, {.summary = true}),
            "    12  alice\n     1  b2000000…\n     2  c3000000…\n     2  (unattributed)\n"
            "17 change(s) by 4 author(s)\n");

  // The largest bucket leads under -n even when it is the unattributed one.
  HistoryListing mostly_unsigned;
  for (std::uint8_t i = 1; i <= 3; ++i) {
    mostly_unsigned.rows.push_back(shortlog_row(i, std::nullopt, "u"));
  }
  // Id 9 stays clear of the ids 1 to 3 used in the loop.
  mostly_unsigned.rows.push_back(shortlog_row(9, kOwn, "a"));
  EXPECT_EQ(shortlog_text(mostly_unsigned, names, {.summary = true, .numbered = true}),
            "     3  (unattributed)\n     1  alice\n4 change(s) by 2 author(s)\n");
}

TEST(ShortlogText, EmptyAndWorkingOnlyListings) {
  const AuthorNames names = shortlog_names();
  struct Case {
    std::string_view name;
    HistoryListing listing;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({"nothing at all", HistoryListing{}, "no changes yet\n"});
  {
    HistoryListing only_working;
    // Sets the working change but adds no rows, so the listing is not empty and yet has no bucket
    // to print.
    only_working.working.emplace();
    cases.push_back({"only the working change", std::move(only_working),
                     "no finalized changes to attribute yet\n(the working change is not counted "
                     "— it is unfinalized, so it has no author yet)\n"});
  }
  {
    // Narrowed to nothing, but still sectioned: there was history, none of it selected.
    HistoryListing narrowed;
    narrowed.heads = std::vector<codec::Oid>(2);
    narrowed.sections.resize(2);
    cases.push_back({"sectioned with empty sections", std::move(narrowed),
                     "no finalized changes to attribute yet\n"});
  }
  {
    HistoryListing with_working = mixed_listing();
    with_working.working.emplace();
    // The five rows are counted as before, and the working change adds the note without changing
    // the total.
    cases.push_back({"rows and the working change", std::move(with_working),
                     "     3  Alice Smith\n     1  c3000000…\n     1  (unattributed)\n"
                     "5 change(s) by 3 author(s)\n(the working change is not counted — it is "
                     "unfinalized, so it has no author yet)\n"});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(shortlog_text(c.listing, names, {.summary = true}), c.expected) << c.name;
  }
}

TEST(ShortlogText, SectionsSharedAndOrphansCountEachVersionOnce) {
  HistoryListing listing;
  listing.heads = std::vector<codec::Oid>(2);
  // Seven rows hold five versions: 7 is in both sections, and 5 is in a section and in the shared
  // part. Counted once each, 7, 6 and 3 give alice 3, and 5 and 2 give carol 2.
  listing.sections = {
      {shortlog_row(7, kOwn, "left tip"), shortlog_row(6, kOwn, "left")},
      {shortlog_row(5, kCarol, "right tip"), shortlog_row(7, kOwn, "left tip")},
  };
  listing.shared = {shortlog_row(3, kOwn, "base"), shortlog_row(5, kCarol, "right tip")};
  listing.orphans = {shortlog_row(2, kCarol, "behind a superseded tip")};
  AuthorNames names = shortlog_names();
  names.mailmap.clear();
  EXPECT_EQ(shortlog_text(listing, names, {}),
            "alice (3):\n      left tip\n      left\n      base\n\n"
            "c3000000… (2):\n      right tip\n      behind a superseded tip\n"
            "5 change(s) by 2 author(s)\n");
}

TEST(ShortlogText, NamesAndSubjectsAreCaged) {
  AuthorNames names = shortlog_names();
  // The hex escape stops at '[', which is no hex digit, so the name holds one escape character
  // followed by "[2J".
  names.mailmap = {{kCarol, "carol\x1b[2J"}};
  HistoryListing listing;
  listing.rows = {shortlog_row(1, kCarol, "clear\x1b[Hscreen\nbody")};
  // Each escape character is replaced by a visible symbol and the characters after it stay; "body"
  // is gone because it is not on the first line.
  EXPECT_EQ(shortlog_text(listing, names, {}),
            "carol\u241b[2J (1):\n      clear\u241b[Hscreen\n1 change(s) by 1 author(s)\n");
}

TEST(ShortlogGroup, OnlyAuthorAndKeyAreFields) {
  // Comparing the result with a bool also checks that it holds a value, as an error would compare
  // unequal.
  EXPECT_EQ(parse_shortlog_group("author"), false);
  EXPECT_EQ(parse_shortlog_group("key"), true);
  // Covers an unknown word, a different case, an empty value and a near miss, so matching must be
  // exact.
  for (std::string_view bad : {"foo", "Author", "", "keys"}) {
    const auto refused = parse_shortlog_group(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message, "varn shortlog: no grouping field '" + std::string(bad) +
                                           "' — available: author, key");
    EXPECT_EQ(refused.error().code, "error");
  }
}

}  // namespace
}  // namespace varn::cli
