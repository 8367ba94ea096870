/*
 * Pins down what a CodecError shows to its readers: the display sentence, the short code, the
 * debug text and the access to its payload. The display and code tests build the same fifteen
 * kinds of error in the same order and compare whole strings, so a reworded message has to be
 * changed here as well. The debug test covers chosen kinds, and debug_quote, which escapes
 * strings, has a table of its own. Errors are made either by CodecError's factory functions or
 * from a payload struct that converts to a CodecError. The tests share no state and can run in any
 * order.
 */
#include "varn-codec/codec_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varn::codec {
namespace {

using namespace std::string_literals;

// Gives an id whose first eight bytes all differ, so a display text that shortened the id from the
// wrong place or in the wrong byte order would not match.
Oid sample_oid() {
  Oid oid;
  // The remainder binds tighter than the sum: i = 17 gives 0xa0 + 1 = 0xa1, so the 32 bytes are
  // the run a0 to af, twice.
  for (std::size_t i = 0; i < 32; ++i) oid[i] = static_cast<std::uint8_t>(0xa0 + i % 16);
  return oid;
}

TEST(CodecError, DisplayTexts) {
  using namespace codec_errors;
  const Oid oid = sample_oid();
  // Display texts name an object by the first 8 of its 32 bytes, written as 16 hex digits. The
  // debug texts further down print the whole id.
  const std::string s = "a0a1a2a3a4a5a6a7";
  struct Case {
    CodecError error;
    std::string text;
  };
  // The order of the rows is part of the test, because the row number is compared with the numeric
  // value of the error's kind. A new kind needs its row at the place it has in the enum.
  const Case cases[] = {
      {CodecError::not_found(oid), "object not found: " + s},
      {CodecError::held_unreadable(oid),
       "this repo holds object " + s +
           " but cannot read its bytes — the loose file has gone or no longer decodes. Run `varn "
           "verify` to tell a missing file from a corrupt one"},
      {CodecError::unauthorized(oid), "not authorized to read " + s},
      {CodecError::embargoed(1700000000), "content still embargoed until 1700000000"},
      {CodecError::expired(5), "grant expired at 5"},
      {CodecError::unsupported_format(15, 14),
       "unsupported format version v15 — upgrade varn (this build reads up to v14)"},
      {CodecError::bad_change_signature(oid),
       "change " + s + " has a missing or invalid author signature"},
      {Demotion{{"a", "b"}, {}, {}},
       "refusing to demote visibility of a, b: an attributes change would re-seal private content "
       "more readably; restore the .varnattributes rule, or re-run with `--allow-demote <path>` to "
       "demote deliberately"},
      {MisSeal{{".env"}},
       "refusing to seal .env at the Internal tier: it matches a built-in secret-shaped name and "
       "resolves Internal only by fallthrough (no .varnattributes rule names it). Internal is the "
       "ANYONE-granted tier — a relay reads it by design — so this would be disclosure, not "
       "privacy. Name it in .varnattributes — `<path> restricted=<id>` to seal it to an identity, "
       "or `<path> internal` to consent — or re-run with `--allow-reveal <path>` to seal it "
       "Internal deliberately"},
      {Lockout{{"x", "y"}, "alice"},
       "refusing to seal x, y to a restricted holder list that does not include you (alice): the "
       "content key would be filed for no one, so the signed version would be unreadable by "
       "everyone — the listed holders included, and you, the author — permanently. Add alice to "
       "the path's `restricted=` rule in .varnattributes to keep your own key, or re-run with "
       "`--allow-lockout <path>` to seal yourself out deliberately"},
      {MalformedAttrs{{"line 1", "line 2"}},
       "refusing to capture: .varnattributes has a rule varn cannot apply at line 1; line 2. Such "
       "a "
       "rule decides nothing, so the path it was written to seal stops matching and falls through "
       "to the Internal tier — the ANYONE-granted tier a relay reads by design — and the rule "
       "written to seal that path is what ships it readable. Each line named carries its own "
       "remedy — there is no override, because a rule varn cannot apply carries no intent to "
       "consent to"},
      {Publish{{"p"}},
       "refusing to publish p to the anonymous world (its `.varnattributes` `published` rule "
       "reveals it to `@world`). Re-run with `--allow-publish <path>` to publish deliberately (a "
       "secret-shaped name needs `--allow-reveal <path>` too)"},
      {SealWip{"fix it", "new"},
       "refusing to finalize your described working change \"fix it\": a bare `new` would fold it "
       "onto `main` with no review — no PR would ever carry it, and it lands PR-less. Land it "
       "through review instead (`varn-first review` then `varn-first land`), or re-run with "
       "`--seal-wip` to seal it here deliberately"},
      {CodecError::custody_locked(),
       "custody is passphrase-locked — set VARN_PASSPHRASE or run `varn unlock` (the session lasts "
       "until `varn lock`)"},
      {CodecError::backend("bundle truncated"), "backend error: bundle truncated"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Row 3, the embargoed error, must have the kind value 3. A row out of place fails here even
    // when its text is right.
    EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind()), i);
    EXPECT_EQ(codec_error_display(cases[i].error), cases[i].text);
  }
  // Bytes carried from a stricter path: the exact flags that record them follow.
  // The flags name the paths from where the user stands, as `--allow-demote` reads them.
  const struct {
    // The third member of Demotion: the directory that the suggested flags are relative to. Seen
    // from `s`, the path `a` is written `../a`, while an empty string and `.` both leave it as it
    // is.
    std::string from_dir;
    std::string flags;
  } carried_cases[] = {
      {"", "--allow-demote a --allow-demote b"},
      {".", "--allow-demote a --allow-demote b"},
      {"s", "--allow-demote ../a --allow-demote ../b"},
  };
  for (const auto& c : carried_cases) {
    // The second list pairs with the first by position, so a goes with s/a and b with s/b. It adds
    // a second line to the message, which the Demotion row in the table above, with an empty list,
    // does not have. The directory changes the flags alone; the paths in the rest of the text stay
    // as given.
    EXPECT_EQ(codec_error_display(Demotion{{"a", "b"}, {"s/a", "s/b"}, c.from_dir}),
              "refusing to demote visibility of a, b: an attributes change would re-seal private "
              "content more readably; restore the .varnattributes rule, or re-run with "
              "`--allow-demote <path>` to demote deliberately\ntheir bytes are recorded under a "
              "stricter seal at another path, and a move or a copy carries that seal with them (a "
              "holds the bytes of s/a, b holds the bytes of s/b); to record them where they are "
              "now, re-run with `" +
                  c.flags +
                  "`, or move them back — this refusal comes from that move or copy, not from a "
                  ".varnattributes change")
        << c.from_dir;
  }
}

// Payloads are left empty or zero where possible, since no expected code contains any part of
// them. A code need not repeat the factory's name: bad_change_signature gives `bad_signature`.
TEST(CodecError, CodesPerKind) {
  using namespace codec_errors;
  const Oid oid;
  const CodecError errors[] = {CodecError::not_found(oid),
                               CodecError::held_unreadable(oid),
                               CodecError::unauthorized(oid),
                               CodecError::embargoed(0),
                               CodecError::expired(0),
                               CodecError::unsupported_format(0, 14),
                               CodecError::bad_change_signature(oid),
                               Demotion{},
                               MisSeal{},
                               Lockout{},
                               MalformedAttrs{},
                               Publish{},
                               SealWip{},
                               CodecError::custody_locked(),
                               CodecError::backend("x")};
  // Matched with the errors above by position. The loop runs to the length of the errors array, so
  // this one must have an entry for each of them.
  const std::string_view codes[] = {
      "not_found",          "held_unreadable", "unauthorized", "embargoed",      "expired",
      "unsupported_format", "bad_signature",   "demotion",     "mis_seal",       "lockout",
      "malformed_attrs",    "publish",         "seal_wip",     "custody_locked", "backend"};
  for (std::size_t i = 0; i < std::size(errors); ++i)
    EXPECT_EQ(codec_error_code(errors[i]), codes[i]);
}

// The form follows the payload: a single unnamed value prints as Name(value), named fields print
// as Name { field: value }, and an error that carries nothing prints as its bare name.
TEST(CodecError, DebugTexts) {
  using namespace codec_errors;
  Oid oid;
  // A default Oid is all zero bytes, and 32 bytes make 64 hex digits, so this also shows that the
  // debug text does not shorten the id.
  EXPECT_EQ(codec_error_debug(CodecError::not_found(oid)),
            "NotFound(Oid(" + std::string(64, '0') + "))");
  EXPECT_EQ(codec_error_debug(CodecError::embargoed(7)), "Embargoed(7)");
  EXPECT_EQ(codec_error_debug(CodecError::unsupported_format(15, 14)),
            "UnsupportedFormat { found: 15, supported: 14 }");
  // The second path contains a quote character. It comes out escaped, so the end of each list
  // element stays unambiguous.
  EXPECT_EQ(codec_error_debug(Lockout{{"a", "b\"c"}, "me"}),
            "Lockout { paths: [\"a\", \"b\\\"c\"], identity: \"me\" }");
  // Only the two path lists are expected here; the empty directory does not show up as a field.
  EXPECT_EQ(codec_error_debug(Demotion{{"a"}, {"s/a"}, {}}),
            "Demotion { paths: [\"a\"], carried_from: [\"s/a\"] }");
  EXPECT_EQ(codec_error_debug(SealWip{"s", "v"}), "SealWip { subject: \"s\", verb: \"v\" }");
  EXPECT_EQ(codec_error_debug(CodecError::custody_locked()), "CustodyLocked");
  EXPECT_EQ(codec_error_debug(CodecError::backend("bad vis tag 3")), "Backend(\"bad vis tag 3\")");
}

TEST(CodecError, DebugQuoteEscapesWhatAReaderCannotSee) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"plain é 漢 😀", "\"plain é 漢 😀\""},
      {"a\"b\\c\t\r\n\0"s, "\"a\\\"b\\\\c\\t\\r\\n\\0\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"\xc2\x85", "\"\\u{85}\""},                  // C1 next line
      {"\xc2\xad", "\"\\u{ad}\""},                  // soft hyphen
      {"x\xe2\x80\xae.txt", "\"x\\u{202e}.txt\""},  // right-to-left override
      {"\xe2\x80\x8b", "\"\\u{200b}\""},            // zero-width space
      {"\xe2\x80\xa8", "\"\\u{2028}\""},            // line separator
      {"\xef\xbb\xbf", "\"\\u{feff}\""},            // byte-order mark
      {"\xee\x80\x80", "\"\\u{e000}\""},            // private use
      {"\xef\xbf\xbe", "\"\\u{fffe}\""},            // noncharacter
      {"\xf3\xa0\x80\x81", "\"\\u{e0001}\""},       // language tag
      {"\xf1\x80\x80\x80", "\"\\u{40000}\""},       // an unassigned plane
      {"a\xc2\xa0"
       "b\xe3\x80\x80"
       "c",
       "\"a\\u{a0}b\\u{3000}c\""},           // spaces other than ASCII's
      {"\xe2\x80\x90", "\"\xe2\x80\x90\""},  // a hyphen stays
      {"\xff", "\"\\x{ff}\""},
  };
  // The quoted form labels a failure, since many of the raw inputs would be invisible in the
  // output.
  for (const Case& c : cases) EXPECT_EQ(debug_quote(c.text), c.quoted) << c.quoted;
}

TEST(CodecError, KindsAndPayloadAccess) {
  CodecError e = CodecError::backend("x");
  EXPECT_EQ(e.kind(), CodecErrorKind::Backend);
  EXPECT_EQ(e.backend_message(), "x");
  // Asking for the payload of another kind gives null rather than an error.
  EXPECT_EQ(e.get_if<codec_errors::NotFound>(), nullptr);
  // The temporary error lives until the end of the full expression, so the pointer is still good
  // when reveal_at is read.
  EXPECT_EQ(CodecError::embargoed(3).get_if<codec_errors::Embargoed>()->reveal_at, 3u);
  // Other kinds answer with an empty message, so an empty result alone does not tell a caller
  // which kind it holds.
  EXPECT_EQ(CodecError::embargoed(3).backend_message(), "");
}

}  // namespace
}  // namespace varn::codec
