/*
 * Table-driven tests that pin the refusal texts of the ticket field checks and the bytes of the
 * record builders. Raw flag values go through a check first, and the checked result then goes to a
 * builder whose output is compared as whole text, so a change in wording, header order or spacing
 * fails here. Within a table the rows are independent, and the row name is printed on failure. The
 * event builders are the exception to the two steps: they take raw values and refuse by
 * themselves.
 */
#include "varn-ticket/records.hpp"

#include <gtest/gtest.h>

#include "varn-ticket/ticket_test_util.hpp"

namespace varn::ticket {
namespace {

using test_util::bytes_of;
using test_util::id_of;
using test_util::text_of;

// Parentheses matter here: with braces the same two arguments would make the two-character string
// "@a" instead of 64 letters.
const std::string kAuthor(64, 'a');

// Covers trimming, the default kind, the order of the checks and the removal of repeated wait
// targets. No row passes a body; that is left to the builder tests below.
TEST(TicketChecks, NewTicket) {
  // Shared by the tab row and the line feed row, which must be refused in the same words.
  const std::string porcelain =
      "--title may not hold a tab or a line break: it would split the ticket's porcelain row "
      "(spec §1.5)";
  struct Case {
    std::string_view name;
    std::string_view title;
    std::optional<std::string_view> kind;
    std::optional<std::string_view> parent;
    std::vector<std::string> on;
    std::string want_error;  // empty: accepted
    // These defaults let a refusal row end at its message, since the wanted values are read only
    // for accepted rows.
    std::string_view want_title = "";
    std::string_view want_kind = "";
    std::vector<std::string_view> want_on = {};
  };
  // The first row ends in a tab and is accepted, while a tab between letters is refused, so
  // trimming has to come before the search for tabs. The second row wraps x in an em space and a
  // no-break space, which an ASCII-only trim would leave in place. The row with both an empty
  // title and a bad kind fixes which refusal wins. The last row has a valid parent and a valid
  // first target, so its message can only come from the second target, the empty string.
  for (const auto& c : std::vector<Case>{
           {"trimmed, default kind", " Fix login\t", {}, {}, {}, "", "Fix login", "task"},
           {"unicode spaces trimmed", "\xE2\x80\x83x\xC2\xA0", "map", {}, {}, "", "x", "map"},
           {"spaces only", "   ", {}, {}, {}, "--title may not be empty"},
           {"tab inside", "a\tb", {}, {}, {}, porcelain},
           {"line feed inside", "a\nb", {}, {}, {}, porcelain},
           {"kind case matters",
            "t",
            "Task",
            {},
            {},
            "--kind is one of map, research, grilling, prototype, task, not 'Task'"},
           {"title refused before kind", "", "Task", {}, {}, "--title may not be empty"},
           {"bad parent",
            "t",
            {},
            "kkk",
            {},
            "--parent 'kkk' is not a ticket id (8 letters of k-z)"},
           {"targets once, first order",
            "t",
            {},
            {},
            {"mmmmmmmm", "llllllll", "mmmmmmmm"},
            "",
            "t",
            "task",
            {"mmmmmmmm", "llllllll"}},
           {"bad target",
            "t",
            {},
            "kkkkkkkk",
            {"llllllll", ""},
            "--on '' is not a ticket id (8 letters of k-z)"},
       }) {
    auto got = check_new_ticket(c.title, c.kind, c.parent, c.on, std::nullopt);
    if (!c.want_error.empty()) {
      EXPECT_EQ(got.error(), c.want_error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(got->title, c.want_title) << c.name;
    EXPECT_EQ(got->kind, c.want_kind) << c.name;
    std::vector<std::string_view> on;
    for (const auto& id : got->waits_on) on.push_back(id.text());
    // Compares order as well as content: mmmmmmmm, llllllll, mmmmmmmm must come back as mmmmmmmm,
    // llllllll. Sorting the targets to drop repeats would put llllllll first and fail.
    EXPECT_EQ(on, c.want_on) << c.name;
  }
}

// An edit needs at least one field, and each given field must pass its own check even when another
// field is fine.
TEST(TicketChecks, Edit) {
  const auto self = id_of("kkkkkkkk");
  using P = ParentChange::Kind;
  struct Case {
    std::string_view name;
    std::optional<std::string_view> title;
    std::optional<std::string_view> kind;
    std::optional<std::string_view> parent;
    // Only the presence of a body matters here, so a flag stands for it and the call below
    // supplies fixed bytes.
    bool body;
    std::string want_error;
    // The default makes the "body only" row also prove that an absent --parent leaves the parent
    // alone, which is different from clearing it.
    P want_parent = P::kUntouched;
  };
  // "-" is taken as the request to clear and is not parsed as an id. The "own parent" value is a
  // well-formed id, so its refusal comes from the comparison with the edited ticket and not from
  // the syntax check. The blank title comes with a valid body, which does not rescue it.
  for (const auto& c : std::vector<Case>{
           {"nothing",
            {},
            {},
            {},
            false,
            "varn ticket edit needs --title, --kind, --parent or --body-file"},
           {"body only", {}, {}, {}, true, ""},
           {"clear parent", {}, {}, "-", false, "", P::kCleared},
           {"set parent", {}, {}, "llllllll", false, "", P::kSet},
           {"own parent", {}, {}, "kkkkkkkk", false, "kkkkkkkk cannot be its own parent"},
           {"bad parent", {}, {}, "x", false, "--parent 'x' is not a ticket id (8 letters of k-z)"},
           {"blank title", " ", {}, {}, true, "--title may not be empty"},
           {"bad kind",
            {},
            "bug",
            {},
            false,
            "--kind is one of map, research, grilling, prototype, task, not 'bug'"},
       }) {
    auto got = check_ticket_edit(self, c.title, c.kind, c.parent,
                                 c.body ? std::optional(bytes_of("b\n")) : std::nullopt);
    if (!c.want_error.empty()) {
      EXPECT_EQ(got.error(), c.want_error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    // Only the sort of change is compared here. That the new id itself arrives is shown in
    // ApplyEdit, where it ends up in the parent header.
    EXPECT_EQ(got->parent.kind, c.want_parent) << c.name;
  }
}

TEST(TicketChecks, LabelsAndWaitTargets) {
  // Starts with the closing quote, so a full refusal is an opening quote, the label as given, then
  // this text.
  const std::string tail =
      "' is not a label: a label is one word with no comma, and not -, because a porcelain row "
      "joins labels with commas and spells none as - (spec §7.1)";
  // Labels are never trimmed, so " bug" is refused where a title would lose its space. The
  // no-break space and the ideographic space split a word just as an ASCII space does, while other
  // non-ASCII letters are accepted. The "no break" literal is in two pieces because the hex escape
  // would otherwise take the b of "break" as a further digit.
  for (auto [label, ok] : std::initializer_list<std::pair<std::string_view, bool>>{
           {"bug", true},
           {"needs-review", true},
           {"caf\xC3\xA9", true},
           {"-", false},
           {"", false},
           {"a,b", false},
           {"two words", false},
           {" bug", false},
           {"no\xC2\xA0"
            "break",
            false},
           {"ideo\xE3\x80\x80space", false},
       }) {
    auto got = check_label(label);
    if (ok) {
      // Comparing the expected object with the label is false when it holds a refusal, so this
      // line checks both acceptance and the unchanged text.
      EXPECT_EQ(got, label);
    } else {
      EXPECT_EQ(got.error(), "'" + std::string(label) + tail);
    }
  }
  const auto self = id_of("kkkkkkkk");
  EXPECT_EQ(check_wait_target(self, "llllllll", false)->text(), "llllllll");
  // Clearing an edge from a ticket to itself is refused too, not only adding one.
  EXPECT_EQ(check_wait_target(self, "kkkkkkkk", true).error(), "kkkkkkkk cannot wait on itself");
  // The last argument picks the flag named in the message: true gives --clear here, false gives
  // --on below.
  EXPECT_EQ(check_wait_target(self, "nope", true).error(),
            "--clear 'nope' is not a ticket id (8 letters of k-z)");
  EXPECT_EQ(check_wait_target(self, "nope", false).error(),
            "--on 'nope' is not a ticket id (8 letters of k-z)");
  // The surrounding spaces come back intact: trimming only decides whether the text is blank and
  // does not alter the result.
  EXPECT_EQ(require_text(" x ", "m"), " x ");
  EXPECT_EQ(require_text(" \n", "needs text").error(), "needs text");
}

// Follows a ticket from its raw fields to the full list of files, then checks that optional parts
// leave no trace when they are missing.
TEST(TicketBuilders, NewTicketFiles) {
  TicketIdBytes id{};
  // Sixteen different bytes, 0 to 15, show both the byte order and the zero padding in the id
  // header: byte 10 must appear as 0a.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i);
  auto checked =
      check_new_ticket(" Fix login ", "map", "kkkkkkkk",
                       std::vector<std::string>{"llllllll", "mmmmmmmm"}, bytes_of("why\n"));
  ASSERT_TRUE(checked);
  auto files = write_ticket(*checked, id, kAuthor, "1970-01-02T00:00:00Z");
  ASSERT_TRUE(files) << files.error();
  // One meta, one body and one event for each of the two wait targets. The index arithmetic below
  // relies on this count and order.
  ASSERT_EQ(files->size(), 4u);
  EXPECT_EQ((*files)[0].name, "meta");
  EXPECT_EQ(text_of((*files)[0].bytes),
            "id 000102030405060708090a0b0c0d0e0f\ntitle Fix login\nkind map\nparent kkkkkkkk\n"
            "author " +
                kAuthor + "\ncreated-at 1970-01-02T00:00:00Z\n");
  EXPECT_EQ((*files)[1], (TicketFileBytes{"body", bytes_of("why\n")}));
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& wait = (*files)[2 + i];
    // The test does not predict the names of the event files. It puts each one in a ticket path
    // and checks that the classifier reads it back as a wait event.
    auto file = classify_ticket_path("tickets/kkkkkkkk/" + wait.name);
    ASSERT_TRUE(file) << wait.name;
    EXPECT_EQ(file->file.event, EventKind::kWait);
    // Event i belongs to target i, so the files keep the order of waits_on: files[2] holds
    // llllllll and files[3] holds mmmmmmmm.
    EXPECT_EQ(text_of(wait.bytes),
              "author " + kAuthor + "\non " + checked->waits_on[i].text() + "\nop add\n");
  }
  // Both events go into the same ticket directory, so equal names would let one overwrite the
  // other.
  EXPECT_NE((*files)[2].name, (*files)[3].name);

  // A missing body and an empty one both give meta alone. The parent line is left out as well, not
  // written with an empty value, and the time "x" shows that the builder copies that text without
  // parsing it.
  for (auto body : {std::optional<codec::Bytes>{}, std::optional(codec::Bytes{})}) {
    auto plain = check_new_ticket("t", {}, {}, {}, body);
    auto written = write_ticket(*plain, id, kAuthor, "x");
    ASSERT_TRUE(written);
    ASSERT_EQ(written->size(), 1u);
    EXPECT_EQ(text_of(written->front().bytes),
              "id 000102030405060708090a0b0c0d0e0f\ntitle t\nkind task\nauthor " + kAuthor +
                  "\ncreated-at x\n");
  }
}

// Fixes where a header lands. Unknown headers must survive, and a new key goes after its
// predecessor even when extras follow.
TEST(TicketBuilders, SetHeaderPlacement) {
  struct Case {
    std::string_view name;
    TicketHeaders before;
    std::string_view key;
    TicketHeaders after;
  };
  for (const auto& c : std::vector<Case>{
           {"replaced in place",
            {{"id", "1"}, {"x-note", "n"}, {"title", "old"}},
            "title",
            {{"id", "1"}, {"x-note", "n"}, {"title", "V"}}},
           {"parent after kind",
            {{"id", "1"}, {"title", "t"}, {"kind", "task"}, {"author", "a"}},
            "parent",
            {{"id", "1"}, {"title", "t"}, {"kind", "task"}, {"parent", "V"}, {"author", "a"}}},
           {"title after id",
            {{"id", "1"}, {"kind", "k"}},
            "title",
            {{"id", "1"}, {"title", "V"}, {"kind", "k"}}},
           {"kind after title, before extras",
            {{"id", "1"}, {"title", "t"}, {"x", "y"}},
            "kind",
            {{"id", "1"}, {"title", "t"}, {"kind", "V"}, {"x", "y"}}},
           {"no predecessor: at the end",
            {{"author", "a"}},
            "parent",
            {{"author", "a"}, {"parent", "V"}}},
           {"unknown key: at the end", {{"id", "1"}}, "zz", {{"id", "1"}, {"zz", "V"}}},
       }) {
    // set_header changes its argument, so it works on a copy of the constant row. Comparing the
    // whole list afterwards also catches a duplicated key or a neighbour that moved.
    TicketHeaders headers = c.before;
    set_header(headers, c.key, "V");
    EXPECT_EQ(headers, c.after) << c.name;
  }
}

// Applies checked edits to a parsed meta and checks which files are written, what they hold and
// which fields are reported as changed.
TEST(TicketBuilders, ApplyEdit) {
  // The unknown x-extra header sits between kind and parent, so rebuilding meta from the known
  // fields alone would drop or move it.
  const std::string meta_text =
      "id 00\ntitle Old\nkind task\nx-extra keep me\nparent llllllll\nauthor a\ncreated-at t\n";
  auto meta = parse_record(bytes_of(meta_text));
  ASSERT_TRUE(meta);
  const auto self = id_of("kkkkkkkk");
  struct Case {
    std::string_view name;
    std::optional<std::string_view> title;
    std::optional<std::string_view> kind;
    std::optional<std::string_view> parent;
    std::optional<std::string_view> body;
    std::optional<std::string> want_meta;  // nothing: meta not rewritten
    std::vector<std::string> want_changed;
  };
  // An edit with an empty body still writes the body file, unlike a new ticket, where an empty
  // body gives no file; this is how an edit can empty an existing body.
  for (const auto& c : std::vector<Case>{
           {"body only", {}, {}, {}, "new\n", std::nullopt, {"body"}},
           {"empty body still written", {}, {}, {}, "", std::nullopt, {"body"}},
           {"title keeps extras in place",
            "New",
            {},
            {},
            {},
            "id 00\ntitle New\nkind task\nx-extra keep me\nparent llllllll\nauthor a\ncreated-at "
            "t\n",
            {"title"}},
           {"everything",
            "N",
            "map",
            "mmmmmmmm",
            "b",
            "id 00\ntitle N\nkind map\nx-extra keep me\nparent mmmmmmmm\nauthor a\ncreated-at t\n",
            {"title", "kind", "parent", "body"}},
           {"parent cleared",
            {},
            {},
            "-",
            {},
            "id 00\ntitle Old\nkind task\nx-extra keep me\nauthor a\ncreated-at t\n",
            {"parent"}},
       }) {
    auto edit = check_ticket_edit(self, c.title, c.kind, c.parent,
                                  c.body ? std::optional(bytes_of(*c.body)) : std::nullopt);
    ASSERT_TRUE(edit) << c.name;
    auto applied = apply_ticket_edit(*edit, *meta);
    ASSERT_TRUE(applied) << c.name << ": " << applied.error();
    EXPECT_EQ(applied->changed, c.want_changed) << c.name;
    // Counts the files matched so far. Meta comes first when it is expected, so "everything" finds
    // body at index 1 and "body only" finds it at index 0; the size check at the end then catches
    // an extra file.
    std::size_t next = 0;
    if (c.want_meta) {
      ASSERT_GT(applied->files.size(), next) << c.name;
      EXPECT_EQ(applied->files[next].name, "meta") << c.name;
      EXPECT_EQ(text_of(applied->files[next].bytes), *c.want_meta) << c.name;
      ++next;
    }
    if (c.body) {
      ASSERT_GT(applied->files.size(), next) << c.name;
      EXPECT_EQ(applied->files[next], (TicketFileBytes{"body", bytes_of(*c.body)})) << c.name;
      ++next;
    }
    EXPECT_EQ(applied->files.size(), next) << c.name;
  }

  // Clearing a parent the ticket never had still reports it, and sets one right after kind.
  auto bare = parse_record(bytes_of("id 00\ntitle T\nkind task\nauthor a\n"));
  auto cleared = apply_ticket_edit(*check_ticket_edit(self, {}, {}, "-", {}), *bare);
  EXPECT_EQ(cleared->changed, std::vector<std::string>{"parent"});
  // The parent edit writes meta out even though its bytes equal the old ones.
  EXPECT_EQ(text_of(cleared->files.at(0).bytes), "id 00\ntitle T\nkind task\nauthor a\n");
  auto set = apply_ticket_edit(*check_ticket_edit(self, {}, {}, "llllllll", {}), *bare);
  EXPECT_EQ(text_of(set->files.at(0).bytes),
            "id 00\ntitle T\nkind task\nparent llllllll\nauthor a\n");

  // A meta header an earlier writer left malformed is refused, not rewritten.
  TicketRecord broken{{{"id", "00"}, {"title", "T"}, {"Bad", "x"}}, {}};
  // The edit touches only the title, yet the refusal names another header, because the whole meta
  // is rendered again.
  EXPECT_EQ(apply_ticket_edit(*check_ticket_edit(self, "U", {}, {}, {}), broken).error(),
            "Bad is not a header key");
}

// Each builder runs while its row is being pushed, and the loop at the end only compares the
// stored results.
TEST(TicketBuilders, EventRecords) {
  const auto self = id_of("kkkkkkkk");
  const std::string who = "author " + kAuthor + "\n";
  struct Case {
    std::string_view name;
    std::expected<EventRecord, std::string> got;
    std::string want;  // record text, or the refusal when `kind` is unset
    // Left unset, it marks the row as a refusal.
    std::optional<EventKind> kind = std::nullopt;
  };
  // The two buffers straddle the limit: 10485760 bytes must pass and one more must fail.
  const codec::Bytes at_cap(kAttachmentCap, 'x');
  const codec::Bytes over_cap(kAttachmentCap + 1, 'x');
  // Pushing each temporary row moves it, whereas an initializer list would copy the records, one
  // of which is over 10 MiB.
  std::vector<Case> cases;
  cases.push_back({"label add", label_record(kAuthor, "bug", false), who + "label bug\nop add\n",
                   EventKind::kLabel});
  cases.push_back({"label remove", label_record(kAuthor, "bug", true),
                   who + "label bug\nop remove\n", EventKind::kLabel});
  cases.push_back({"wait add", wait_record(kAuthor, self, "llllllll", false),
                   who + "on llllllll\nop add\n", EventKind::kWait});
  cases.push_back({"wait clear", wait_record(kAuthor, self, "llllllll", true),
                   who + "on llllllll\nop remove\n", EventKind::kWait});
  cases.push_back({"wait on itself", wait_record(kAuthor, self, "kkkkkkkk", false),
                   "kkkkkkkk cannot wait on itself"});
  // The blank line separates headers from body, and the two leading spaces survive: the body is
  // tested for blankness but not trimmed.
  cases.push_back({"comment keeps its body", comment_record(kAuthor, "T", bytes_of("  hi\n")),
                   who + "created-at T\n\n  hi\n", EventKind::kComment});
  cases.push_back(
      {"comment blank", comment_record(kAuthor, "T", bytes_of(" \n\t")), "a comment needs a body"});
  // The gist is trimmed like a title, while the body after the blank line keeps its bytes.
  cases.push_back({"resolution", resolution_record(kAuthor, "T", " done ", bytes_of("because\n")),
                   who + "created-at T\ngist done\n\nbecause\n", EventKind::kResolution});
  // Gist and body are both unusable here, so the message shows that the gist is checked first.
  cases.push_back({"resolution empty gist first", resolution_record(kAuthor, "T", " ", {}),
                   "--gist may not be empty"});
  cases.push_back({"resolution gist two lines",
                   resolution_record(kAuthor, "T", "a\nb", bytes_of("x")),
                   "--gist is one line, and may not hold a tab or a line break"});
  cases.push_back({"resolution blank body", resolution_record(kAuthor, "T", "ok", bytes_of("\n ")),
                   "a resolution needs a body, the answer itself"});
  // Carriage return, line feed and a byte that is not valid UTF-8 pass through untouched, and no
  // line break is added at the end.
  cases.push_back({"attachment", attachment_record(kAuthor, " log.txt ", bytes_of("\r\n\xFF")),
                   who + "name log.txt\n\n\r\n\xFF", EventKind::kAttachment});
  cases.push_back({"attachment no name", attachment_record(kAuthor, "\t", bytes_of("x")),
                   "the attachment's name may not be empty"});
  cases.push_back({"attachment at the cap", attachment_record(kAuthor, "big", at_cap),
                   who + "name big\n\n" + std::string(kAttachmentCap, 'x'),
                   EventKind::kAttachment});
  // The refusal carries the trimmed name, big without its spaces, so the name is checked before
  // the size.
  cases.push_back(
      {"attachment over the cap", attachment_record(kAuthor, " big ", over_cap),
       "big is 10485761 bytes, and an attachment is capped at 10 MiB (10485760 bytes)"});
  for (const auto& c : cases) {
    if (!c.kind) {
      EXPECT_EQ(c.got.error(), c.want) << c.name;
      continue;
    }
    ASSERT_TRUE(c.got) << c.name << ": " << c.got.error();
    EXPECT_EQ(c.got->kind, *c.kind) << c.name;
    // A plain truth test, because EXPECT_EQ would print both texts on a mismatch, and for the
    // attachment at the cap each is over 10 MiB.
    EXPECT_TRUE(text_of(c.got->text) == c.want) << c.name;
  }
}

}  // namespace
}  // namespace varn::ticket
