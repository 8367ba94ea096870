// `varn propose` as a user runs it against the forge double on 127.0.0.1: the refusals before
// anything is sent, the disclosure notice before the work leaves, the proposal filed, listed and
// read with its thread, withdrawn, offered again and declined by the repo's owner.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/support/forge_double_process.hpp"
#include "tests/support/grant_keys.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/proposal_thread.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

// The word after `marker` up to the next space or line feed.
std::string word_following(const std::string& text, std::string_view marker) {
  // A marker that is absent gives back an empty string, so the size assertions on ids in the tests
  // fail with the output shown instead of reading from a wrong place.
  const std::size_t at = text.find(marker);
  if (at == std::string::npos) return {};
  const std::size_t start = at + marker.size();
  // When neither a space nor a line feed follows, `find_first_of` returns npos and the count stays
  // larger than what is left, so `substr` stops at the end of the text.
  return text.substr(start, text.find_first_of(" \n", start) - start);
}

// The text is compared as a whole with stdout where a proposal is refused after the notice, so one
// more line printed before the refusal fails those tests.
std::string private_notice(const std::string& url) {
  return "proposing to " + url +
         ": this repo keeps its metadata private, so your proposal's existence is visible to the "
         "repo's owner and to you, and to nobody else.\n  Proposing is still a disclosure: the "
         "changes themselves leave this machine now, and that cannot be recalled.\n";
}

// This notice ends in a line feed because the offering test appends the "sent" and "proposed"
// lines straight after it and compares the whole output at once.
std::string public_notice(const std::string& url) {
  return "⚠ proposing to " + url +
         " is a PUBLIC act.\n  This repo publishes its metadata, so the EXISTENCE of your "
         "proposal is visible to anyone, not only to the repo's owner — including its change id, "
         "its tip, its author, and THE KEY YOU PRESENT IT WITH, which is this identity's own "
         "public key.\n  ⚠ Your presenting key and the change's author are two records that "
         "never merge, and they legitimately differ — carrying a colleague's signed change is a "
         "feature — so presenting one publishes YOUR key beside THEIR authorship.\n  That flag "
         "is the repo owner's setting and not your consent, which is why you are told BEFORE any "
         "of your work leaves: so far only a signed read of this repo's posture has gone, which "
         "told this forge that your key asked about it.\n  Your content stays sealed either way "
         "— existence is not readability.\n";
}

// The double started beside the built `varn`, on the clock every run of varn here reads.
void start_double(std::optional<ForgeDoubleProcess>& forge, const Session& s,
                  const std::string& name, std::vector<std::string> flags = {}) {
  // The store directory is named per call under the session's home, so two doubles in one session
  // need different names. Passing the fixed clock on lets the decline test expect a literal time
  // in the output.
  forge.emplace(
      forge_double_beside(varn_binary()), s.home() / name, std::move(flags),
      std::vector<std::pair<std::string, std::string>>{{"VARN_CLOCK", std::string(kFixedClock)}});
  // A port of 0 means the double is not listening, and the line it printed is then shown as the
  // reason. The check does not stop the test, so later requests fail as well.
  EXPECT_NE(forge->port(), 0) << forge->line();
}

// alice proposes to bob's repo on the double; each keeps a repository of their own.
struct ProposePeers {
  // Members are destroyed in reverse order, so the double goes before the session whose home holds
  // its store. Keep `forge` declared after `s`.
  Session s;
  std::optional<ForgeDoubleProcess> forge;
  std::string owner_hex;
  ProposePeers() {
    s.make_dir("alice");
    s.make_dir("bob");
    // Googletest's fatal assertions cannot be used in a constructor, so the setup uses EXPECT and
    // carries on after a failure.
    EXPECT_EQ(alice({"init", "--identity", "alice"}).status, 0);
    EXPECT_EQ(bob({"init", "--identity", "bob"}).status, 0);
    // The key can be read once bob's `init` has made it. Putting it in the namespace and the URL
    // is what makes bob the owner who may decline, and alice a mere proposer.
    owner_hex = identity_key_hex(s.work() / "bob");
    EXPECT_EQ(owner_hex.size(), 64u);
    start_double(forge, s, "forge-store");
  }
  // This is the owner and repo part of the URL without scheme, host or `/k/`. The double's
  // controls and the signed comments name the repo this way.
  std::string ns() const { return owner_hex + "/repo"; }
  std::string url() const { return forge->repo_url(owner_hex); }
  // The last argument picks the directory the command runs in, so alice and bob act from separate
  // repositories with separate identities.
  Result alice(std::vector<std::string> args) const { return s.run(args, {}, "alice"); }
  Result bob(std::vector<std::string> args) const { return s.run(args, {}, "bob"); }
};

codec::Oid oid_from_hex(const std::string& hex) {
  codec::Oid id;
  const auto bytes = codec::hex_decode(hex);
  // A tip is 64 hex digits, which decode to 32 bytes. The expectation does not return, so the same
  // condition guards the copy, and malformed text yields the id as it was constructed.
  EXPECT_TRUE(bytes && bytes->size() == 32) << hex;
  if (bytes && bytes->size() == 32) std::copy(bytes->begin(), bytes->end(), id.bytes.begin());
  return id;
}

// A comment on the proposal, signed by the key.
std::string comment_envelope(const FilledKey& author, const std::string& ns,
                             const std::string& change_hex, const std::string& tip_hex,
                             std::uint8_t id, std::optional<std::string> about,
                             const std::string& words) {
  codec::CommentPayload payload;
  payload.ns = ns;
  // `change_hex` must be valid hex that fits the id: the caller has asserted 32 digits, which
  // makes 16 bytes.
  const auto change = codec::hex_decode(change_hex);
  std::copy(change->begin(), change->end(), payload.proposal.bytes.begin());
  // One byte repeated makes the printed id predictable: an `id` of 2 is shown as sixteen pairs of
  // `02`, which is what the thread check looks for.
  payload.comment_id.bytes.fill(id);
  payload.on = oid_from_hex(tip_hex);
  // Without a value here the comment's row ends after the tip; with one, the row goes on with
  // "about" and the text.
  payload.about = std::move(about);
  payload.words = words;
  // Namespace, change, tip, about text and words all go into the signed payload, so the thread row
  // stored beside the envelope can be checked against them.
  return bytes_text(enveloped_by(author, *codec::encode_comment_payload(payload)));
}

// The text starts with a space because the refused flags, joined by "and", are put in front of it.
constexpr std::string_view kOneThing =
    " each pick what `varn propose` does, and it does one thing per invocation; nothing was "
    "sent. Pass one of them.";

TEST(ProposeRefusals, FlagsAreRefusedBeforeAnyRepositoryIsRead) {
  Session s;  // no repository here at all
  // The message lists the flags in a fixed order, whatever order they were typed in: `--show
  // --decline --list --withdraw` is answered with withdraw, list, show, decline.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"propose", "--list", "--show", "x"}, "`--list` and `--show`" + std::string(kOneThing)},
      {{"propose", "--decline", "x", "--withdraw"},
       "`--withdraw` and `--decline`" + std::string(kOneThing)},
      {{"propose", "--show", "x", "--decline", "y", "--list", "--withdraw"},
       "`--withdraw` and `--list` and `--show` and `--decline`" + std::string(kOneThing)},
      {{"propose", "--reason", "why", "--list"},
       "`--reason` is the reason for a decline, and goes with `--decline <tip>`; nothing was "
       "sent."},
  };
  // With no repository present, an exact match on the flag message shows that the flags were
  // judged first; otherwise the missing repository would be reported.
  for (const auto& c : cases) {
    expect_refused(s.run(c.args), refusal(c.message));
  }
  // Past the flags, the repository is what is missing.
  const Result r = s.run({"propose", "--list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not a varn repo"), std::string::npos) << r.err;
}

TEST(ProposeRefusals, ValuesAreRefusedBeforeAnyRequest) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  // No remote is configured: every refusal below comes before the remote is even resolved.
  const std::string reads_as_change =
      "' reads as a change id, which names a proposal across its revisions: declining by it "
      "would decline whatever version the forge holds when the decline arrives, one you may not "
      "have read.\n  pass the full tip `varn propose --show <change-id>` prints.";
  // `k` is a letter of the change-id alphabet and `a` is a hex digit, so the two strings are the
  // same length of id in its two spellings.
  const std::string letters(32, 'k');
  const std::string hex32(32, 'a');
  // A whole id in letters, a short prefix, a whole id in hex and an empty argument get the same
  // refusal, since none of them pins down one version.
  for (const std::string& word : {letters, std::string("kkm"), hex32, std::string()}) {
    expect_refused(
        s.run({"propose", "--decline", word}),
        refusal("`--decline` takes the version it declines, and '" + word + reads_as_change));
  }
  // Sixty-four hex digits have the shape of a full tip, so `--decline` accepts the value and the
  // check on `--reason` is reached.
  expect_refused(s.run({"propose", "--decline", std::string(64, 'a'), "--reason", ""}),
                 refusal("`--reason` is empty; decline without the flag to give no reason. "
                         "Nothing was sent."));
  // The reason is one byte over the limit of 16384, the smallest length that must be refused.
  expect_refused(
      s.run({"propose", "--decline", std::string(64, 'a'), "--reason", std::string(16385, 'r')}),
      refusal("`--reason` is 16385 bytes, and a decline's reason holds at most 16384; it is "
              "signed as written, so it is refused rather than cut. Nothing was sent."));
  // A fresh repository has nothing that `@~9` could select. Just the closing hint is checked here;
  // the next test compares the whole message.
  const Result show = s.run({"propose", "--show", "@~9"});
  EXPECT_EQ(show.status, 1);
  EXPECT_TRUE(show.err.ends_with(
      "\n  ⚠ `--show` takes a proposal's durable change id: the whole id `varn propose --list` "
      "prints, or a shorter letters prefix if you have already pulled the stack it names.\n"))
      << show.err;
  const Result decline = s.run({"propose", "--decline", "@~9"});
  EXPECT_EQ(decline.status, 1);
  EXPECT_TRUE(decline.err.ends_with(
      "\n  ⚠ `--decline` takes the version it declines: the full tip `varn propose --show "
      "<change-id>` prints, or a selector naming a version you have pulled.\n"))
      << decline.err;
  // A whole change id passes the value checks; the remote is what is missing then.
  expect_refused(s.run({"propose", "--show", letters}),
                 refusal("no remote 'origin' configured — use `varn remote add origin <url>` or "
                         "pass a URL directly"));
}

// A value no resolution takes is named clipped, with the flag's own word on what it takes and
// not the selectors of other verbs (`--decline` refuses a change-id prefix).
TEST(ProposeRefusals, ShapelessOrHugeValuesAreNamedClipped) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  // Neither a hex digit nor a change-id letter.
  const std::string huge(100'000, 'g');
  // The value is cut to its first 200 characters and an ellipsis is added, so an argument of
  // 100,000 characters cannot flood the terminal.
  const std::string clipped = std::string(200, 'g') + "…";
  const std::string show_hint =
      "\n  ⚠ `--show` takes a proposal's durable change id: the whole id `varn propose --list` "
      "prints, or a shorter letters prefix if you have already pulled the stack it names.";
  const std::string decline_hint =
      "\n  ⚠ `--decline` takes the version it declines: the full tip `varn propose --show "
      "<change-id>` prints, or a selector naming a version you have pulled.";
  // The same long run of `k` is refused in two ways: `--show` looks it up and finds no change,
  // while `--decline` recognises change-id letters and refuses before looking. A run of `g` fits
  // neither alphabet and is simply not found.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"propose", "--show", "@~9"}, "'@~9' names no change here" + show_hint},
      {{"propose", "--show", huge}, "'" + clipped + "' names no change here" + show_hint},
      {{"propose", "--show", std::string(100'000, 'k')},
       "'" + std::string(200, 'k') + "…' names no change here" + show_hint},
      {{"propose", "--decline", "@~9"}, "'@~9' names no version here" + decline_hint},
      {{"propose", "--decline", huge}, "'" + clipped + "' names no version here" + decline_hint},
      {{"propose", "--decline", std::string(100'000, 'k')},
       "`--decline` takes the version it declines, and '" + std::string(200, 'k') +
           "…' reads as a change id, which names a proposal across its revisions: declining by "
           "it would decline whatever version the forge holds when the decline arrives, one you "
           "may not have read.\n  pass the full tip `varn propose --show <change-id>` prints."},
  };
  for (const auto& c : cases) expect_refused(s.run(c.args), refusal(c.message));
}

TEST(ProposeRefusals, ARemoteThatIsNoForgeRepo) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file("a.txt", "one\n");
  // A signed change exists, so the refusals below come from the URL and the host and not from
  // having nothing to propose.
  ASSERT_EQ(s.run({"new", "-m", "one"}).status, 0);
  std::optional<ForgeDoubleProcess> relay;
  start_double(relay, s, "relay-store", {"--not-forge"});
  // Offering, listing and withdrawing need a namespace alike, so a bare scheme, host and port is
  // refused in the same words for the three of them.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"propose", relay->base_url()},
        std::vector<std::string>{"propose", relay->base_url(), "--list"},
        std::vector<std::string>{"propose", relay->base_url(), "--withdraw"}}) {
    expect_refused(s.run(args), refusal("'" + relay->base_url() +
                                        "' is not a repo-scoped forge URL: a proposal is offered "
                                        "to a namespace, so the remote must name one "
                                        "(…/k/<owner pubkey hex>/<repo>)"));
  }
  // This URL has the right shape, with a made-up owner key, so it passes the shape check and the
  // refusal comes from what the host turns out to be.
  const std::string url = relay->base_url() + "/k/" + std::string(64, 'c') + "/repo";
  expect_refused(
      s.run({"propose", url}),
      refusal(url + " is a relay, not a forge: a proposal is offered to a repo with a tip, "
                    "and a relay has none.\nUse `varn push` to send changes to a relay."));
}

// The stow of a proposal goes to a forge, and a forge's refusal is worded as the forge's, with
// its advice, as a push to it is.
TEST(ProposeForge, AStowTheForgeRefusesIsTheForges) {
  ProposePeers p;
  const std::string url = p.url();
  p.s.write_file("alice/a.txt", "one\n");
  ASSERT_EQ(p.alice({"new", "-m", "one"}).status, 0);
  // Setting a posture also opens the contribution door. Without this step the proposal would be
  // turned away before `/stow` is reached.
  ASSERT_EQ(p.forge->posture("private").status, 200);
  // The double is told to answer the next `/stow` with 403; the 200 checked here is its reply to
  // that instruction.
  ASSERT_EQ(p.forge->next("/stow", "403").status, 200);
  const Result r = p.alice({"propose", url});
  EXPECT_EQ(r.status, 1);
  // The notice is the whole of stdout: it was printed before the stow was tried, and no "sent" or
  // "proposed" line followed the failure.
  EXPECT_EQ(r.out, private_notice(url));
  EXPECT_NE(r.err.find("forge rejected push at " + url + "/stow (403 Forbidden): "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\n  the forge verified your key and does not admit it"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("relay"), std::string::npos) << r.err;
}

// The steps build on one another: the ids read from the first offer are used to show, comment on,
// withdraw and decline it, so reordering them breaks the later expectations.
TEST(ProposeForge, OfferedListedReadWithdrawnAndDeclined) {
  ProposePeers p;
  const std::string url = p.url();
  p.s.write_file("alice/a.txt", "one\n");
  ASSERT_EQ(p.alice({"new", "-m", "one"}).status, 0);

  // The door is closed: the notice still comes first, then the refusal, and nothing is recorded.
  Result r = p.alice({"propose", url});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, private_notice(url));
  EXPECT_EQ(r.err, refusal(url + " does not accept proposals: its owner has not opened the "
                                 "contribution door.\nNothing was sent."));
  // Its counterpart after the successful offer finds this same text in the log, which shows that
  // the search string is the right one.
  EXPECT_EQ(p.alice({"op", "log"}).out.find("propose →"), std::string::npos);

  // Public: the five-line notice, what was stowed, and the proposal the forge filed.
  ASSERT_EQ(p.forge->posture("public").status, 200);
  r = p.alice({"propose", url});
  ASSERT_EQ(r.status, 0) << r.err;
  // The line feed in the marker ties it to the start of a line, so the same word in the middle of
  // the notice cannot match.
  const std::string change_hex = word_following(r.out, "\nproposed ");
  ASSERT_EQ(change_hex.size(), 32u) << r.out;
  const std::string tip_short = word_following(r.out, "\n  tip ");
  ASSERT_EQ(tip_short.size(), 16u) << r.out;
  // The two ids are read from this output and put back into the expected text, so everything else
  // is fixed: one file makes one object, and nothing has landed yet, hence the 0.
  EXPECT_EQ(r.out, public_notice(url) + "sent 1 object(s) to " + url +
                       " in 1 batch(es) by /stow — the same transport a push uses, and it moves "
                       "no ref\nproposed " +
                       change_hex + " to " + url + "\n  tip " + tip_short +
                       "\n  1 change(s) offered, based on 0 landed change(s) the forge itself "
                       "walked to\n  it sits OUTSIDE the repo's head set until its owner lands "
                       "it (ADR 0075)\n  withdraw it with `varn propose --withdraw`\n");
  EXPECT_NE(p.alice({"op", "log"}).out.find("propose → " + url), std::string::npos);

  // The offer prints the change id in hex while the list prints it in letters. `--show` takes both
  // spellings, and the reads below use one each.
  const std::string letters = change_letters(change_hex);
  const std::string alice_hex = identity_key_hex(p.s.work() / "alice");
  // The row shows 12 digits of the tip where the offer showed 16. The state comes after it and is
  // left out, so the row serves the open, withdrawn and declined lists.
  const std::string list_row = "  " + letters + "  " + tip_short.substr(0, 12) + "  ";
  // Anyone's key may read a public repo's list; the owner's is used here.
  expect_ok(p.bob({"propose", url, "--list"}), "proposals at " + url + ":\n" + list_row +
                                                   "open       proposed by " +
                                                   alice_hex.substr(0, 12) + "\n");

  // The read: the full tip, the stack the forge derived and no thread yet.
  r = p.bob({"propose", url, "--show", letters});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string tip_hex = word_following(r.out, "\n  tip       ");
  // The full tip must begin with the 16 digits printed at the offer. It is kept because
  // `--decline` is given the full form later.
  ASSERT_EQ(tip_hex.substr(0, 16), tip_short);
  // The header stops before a line feed because two reads share it and go on differently: first
  // with a derived stack, then with the warning that none derives.
  const std::string header = "proposal " + letters + " at " + url + "\n  tip       " + tip_hex +
                             "\n  state     open\n  proposer  " + alice_hex;
  EXPECT_EQ(r.out, header + "\n  stack     1 change(s), deepest first:\n    " + tip_short +
                       "\n  based on:\n  thread    no comments\n");

  // Comments: one verified with an about text holding a line feed, one whose row names another
  // author than the key that signed it.
  const FilledKey stranger = filled_key(7);
  const FilledKey other = filled_key(9);
  // The words hold a carriage return and an escape. In the thread the line break splits them into
  // two indented lines and the escape becomes a visible `␛`; the line feed in the about text
  // becomes `␊`, which keeps the row on one line.
  ASSERT_EQ(p.forge
                ->comment(p.ns(), change_hex,
                          comment_envelope(stranger, p.ns(), change_hex, tip_hex, 1,
                                           "a.txt\nline 1", "looks right\r\nthanks \x1b[1mall"))
                .status,
            200);
  // `stranger` signs, but the last argument makes the row name `other`. The read then prints the
  // row with a "not shown" warning in place of the words.
  ASSERT_EQ(p.forge
                ->comment(p.ns(), change_hex,
                          comment_envelope(stranger, p.ns(), change_hex, tip_hex, 2, std::nullopt,
                                           "forged"),
                          other.hex)
                .status,
            200);
  // The forge's own words for why no stack derives, holding an escape.
  ASSERT_EQ(p.forge->extent(p.ns(), change_hex, "base moved \x1b[2J away").status, 200);
  const std::string id2 = "02020202020202020202020202020202";
  // A failed derivation and a mismatched comment are reported inside the output, and the read
  // still exits 0 with the good comment shown.
  r = p.alice({"propose", url, "--show", change_hex});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, header +
                       "\n  ⚠ no stack derives from this repo's landed history as it now "
                       "stands:\n    base moved ␛[2J away\n  the proposal is still on file — what "
                       "moved is what it was built on.\n  thread    2 comment(s), in the order "
                       "written:\n    01010101010101010101010101010101  by " +
                       stranger.hex.substr(0, 12) + "  on " + tip_short +
                       "  about a.txt␊line 1\n      looks right\n      thanks ␛[1mall\n    " + id2 +
                       "  by " + other.hex.substr(0, 12) + "  on " + tip_short +
                       "\n      ⚠ not shown: http: a comment's signed envelope does not say what "
                       "the thread beside it says\n");

  // Withdrawn: listed, not hidden.
  r = p.alice({"propose", url, "--withdraw"});
  expect_ok(r, "withdrew proposal " + change_hex + " from " + url +
                   "\n  ⚠ this removes the proposal, never the disclosure: what the forge and its "
                   "readers already held, they still hold.\n  you may propose it again — a "
                   "withdrawal is a declaration, not a deletion.\n");
  expect_ok(p.bob({"propose", url, "--list"}), "proposals at " + url + ":\n" + list_row +
                                                   "withdrawn (ended)  proposed by " +
                                                   alice_hex.substr(0, 12) + "\n");

  // Offered again, then declined by the owner at the tip read, with a reason.
  ASSERT_EQ(p.alice({"propose", url}).status, 0);
  r = p.bob({"propose", url, "--decline", tip_hex, "--reason", "not now\nmaybe later"});
  // The plaintext warning has to come before the line saying the proposal was declined, since the
  // reason cannot be taken back once sent.
  expect_ok(r,
            "⚠ the reason you give with this decline is stored in plaintext beside the "
            "proposal at " +
                url +
                ": this repo publishes its metadata, so ANYONE can read it, and the forge's "
                "operator can read it on any repo.\n  It is part of the decline, so it "
                "cannot be edited or withdrawn afterwards; a re-proposal clears it, so the "
                "proposer can take it off the proposal by offering it again.\ndeclined "
                "proposal " +
                change_hex + " at " + url + "\n  tip " + tip_hex +
                "\n  ⚠ this ends the offer, never the disclosure: the proposal stays on file "
                "as declined, and what the forge and its readers already held, they still "
                "hold.\n  it may be offered again; this decline was signed for the tip above, "
                "so a revised version needs a decline of its own.\n  your reason was signed "
                "with it, and `varn propose --show` prints it under the thread as the "
                "proposal's closing event.\n");
  expect_ok(p.alice({"propose", url, "--list"}), "proposals at " + url + ":\n" + list_row +
                                                     "declined  (ended)  proposed by " +
                                                     alice_hex.substr(0, 12) + "\n");
  r = p.alice({"propose", url, "--show", letters});
  ASSERT_EQ(r.status, 0) << r.err;
  // The beginning and the end are compared separately; the stack and thread between them were
  // covered by the earlier reads.
  EXPECT_TRUE(r.out.starts_with("proposal " + letters + " at " + url + "\n  tip       " + tip_hex +
                                "\n  state     declined\n  proposer  " + alice_hex +
                                "\n  ⚠ this proposal has ended; the disclosure it made stands."))
      << r.out;
  // The reason's line feed yields two lines at the same indent, so its second line cannot pass for
  // a field of the listing.
  EXPECT_TRUE(r.out.ends_with(
      "\n  declined  by the repo owner at 2026-01-02 03:04:05 UTC, giving this reason, on the "
      "forge's word (it keeps the words and not the owner's signature over them):\n      not "
      "now\n      maybe later\n"))
      << r.out;

  // A tip no listed proposal stands at declines nothing.
  const std::string unknown(64, 'e');
  expect_refused(p.bob({"propose", url, "--decline", unknown}),
                 refusal("no proposal visible to you at " + url + " stands at tip " + unknown +
                         ", so nothing was declined: it was revised or ended since you read it, "
                         "or it was never offered here.\n  read it again with `varn propose "
                         "--show <change-id>` and decline the tip that prints."));
}

TEST(ProposeForge, APositionWithNothingSignedHasNothingToPropose) {
  ProposePeers p;
  // The door is opened first, so that the refusal below is about the missing signature and not
  // about the forge's posture.
  ASSERT_EQ(p.forge->posture("private").status, 200);
  p.s.write_file("alice/a.txt", "one\n");
  // `describe` gives the working change a message but does not sign it, unlike `new` in the other
  // tests.
  ASSERT_EQ(p.alice({"describe", "-m", "wip"}).status, 0);
  const Result r = p.alice({"propose", p.url()});
  EXPECT_EQ(r.status, 1);
  // The notice appears even though nothing can be sent, because it is printed before the command
  // looks for signed changes.
  EXPECT_EQ(r.out, private_notice(p.url()));
  EXPECT_EQ(r.err, refusal("nothing to propose: you have signed nothing that could travel.\nRun "
                           "`varn new` (or sign the current change) first — an unsigned working "
                           "change never travels (ADR 0018)."));
}

// A password in the URL is the user's secret: every line and the operation log show it masked.
TEST(ProposeForge, APasswordInTheUrlIsNeverShownOrLogged) {
  ProposePeers p;
  ASSERT_EQ(p.forge->posture("private").status, 200);
  p.s.write_file("alice/a.txt", "one\n");
  ASSERT_EQ(p.alice({"new", "-m", "one"}).status, 0);
  std::string url = p.url();
  url.insert(url.find("://") + 3, "u:s3cret@");
  const Result sent = p.alice({"propose", url});
  ASSERT_EQ(sent.status, 0) << sent.err;
  // The user name stays readable and the password becomes three asterisks, which shows that the
  // URL was printed masked and not merely left out.
  EXPECT_NE(sent.out.find("u:***@"), std::string::npos) << sent.out;
  const Result listed = p.alice({"propose", url, "--list"});
  // The log is read after both commands, so it covers whatever either of them recorded.
  const Result ops = p.alice({"op", "log"});
  for (const Result* r : {&sent, &listed, &ops}) {
    // Both streams are searched, because a URL can be printed in an error as well as in normal
    // output.
    EXPECT_EQ((r->out + r->err).find("s3cret"), std::string::npos) << r->out << r->err;
  }
}

}  // namespace
}  // namespace varn::test
