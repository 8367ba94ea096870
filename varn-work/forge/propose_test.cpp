/*
 * Checks proposing from its pure parts up to a whole send. Flag parsing, the walk to a proposal's
 * base and the rendered texts get hand-built values and are mostly compared as whole strings, so a
 * change of wording or spacing fails here. Sending runs `send_proposal` against a scripted
 * transport and a recorded local history, and the order of forge calls is compared as well as the
 * outcome. The builders share fixed fill bytes, and the expected strings spell out the same bytes,
 * so a fill changed in one place must be changed in the other.
 */
#include "varn-work/forge/propose.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "varn-codec/bundle.hpp"
#include "varn-codec/signed_envelope.hpp"
#include "varn-work/testing/signed_history.hpp"

namespace varn::work {
namespace {

// Repeats one byte through the id, so ids sort by their fill and their hex is predictable:
// `oid(0xab)` prints as `abab…`.
codec::Oid oid(std::uint8_t fill) {
  codec::Oid id;
  id.bytes.fill(fill);
  return id;
}

// Two or more actions are refused by naming all of them in the order withdraw, list, show,
// decline. A reason without a decline is refused first, whatever else was typed.
TEST(ParseProposeFlags, TakesOneActionAndNamesEveryExtraInItsOrder) {
  const std::string tail =
      " each pick what `varn propose` does, and it does one thing per invocation; nothing was "
      "sent. Pass one of them.";
  const std::string reason_alone =
      "`--reason` is the reason for a decline, and goes with `--decline <tip>`; nothing was sent.";
  // An empty `kind` marks a case that must be refused, and `refusal` is read just for those.
  const struct {
    ProposeFlags flags;
    std::optional<ProposeActionKind> kind;
    std::string refusal;
  } cases[] = {
      {{}, ProposeActionKind::kPropose, ""},
      {{.withdraw = true}, ProposeActionKind::kWithdraw, ""},
      {{.list = true}, ProposeActionKind::kList, ""},
      {{.show = "x"}, ProposeActionKind::kShow, ""},
      {{.decline = "t"}, ProposeActionKind::kDecline, ""},
      {{.decline = "t", .reason = "r"}, ProposeActionKind::kDecline, ""},
      {{.list = true, .show = "x"}, std::nullopt, "`--list` and `--show`" + tail},
      {{.withdraw = true, .decline = "t"}, std::nullopt, "`--withdraw` and `--decline`" + tail},
      {{.withdraw = true, .list = true, .show = "x", .decline = "t"},
       std::nullopt,
       "`--withdraw` and `--list` and `--show` and `--decline`" + tail},
      // The reason's own rule comes first, even beside two actions.
      {{.withdraw = true, .list = true, .reason = "r"}, std::nullopt, reason_alone},
      {{.reason = "r"}, std::nullopt, reason_alone},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_propose_flags(c.flags);
    // ASSERT rather than EXPECT guards each branch, because the lines after it read the value or
    // the error, and reading the one that is absent is undefined.
    if (c.kind) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
      EXPECT_EQ(*parsed, *c.kind);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message, c.refusal);
      EXPECT_EQ(parsed.error().code, "error");
    }
  }
}

// The walk from the tip must stop at the first landed version on each path. With 1, 2 and 4
// landed, 5 leads to 3 and 4; 4 is collected, 3 leads to 2, which is collected, and 1 is left out
// because it lies behind both.
TEST(ProposalBase, CollectsTheLandedVersionsTheStackSitsOn) {
  // 1 <- 2 <- 3 <- 5 (tip, merge of 3 and 4), 1 <- 4; 6 is another root.
  const std::map<codec::Oid, std::vector<codec::Oid>> graph{
      {oid(1), {}},       {oid(2), {oid(1)}},         {oid(3), {oid(2)}},
      {oid(4), {oid(1)}}, {oid(5), {oid(3), oid(4)}}, {oid(6), {}},
  };
  // An id outside the graph counts as a root instead of failing. The parents are returned by
  // value, as the walk's callback type requires.
  const auto parents = [&](const codec::Oid& id) {
    const auto found = graph.find(id);
    return found == graph.end() ? std::vector<codec::Oid>{} : found->second;
  };
  // With just 1 landed, both sides of the merge reach it, yet it is expected once: the base holds
  // each version a single time.
  const struct {
    std::set<codec::Oid> landed;
    std::vector<codec::Oid> base;
  } cases[] = {
      {{}, {}},
      {{oid(1)}, {oid(1)}},
      // Both sides of the merge stop at their own landed version, reported ascending.
      {{oid(1), oid(2), oid(4)}, {oid(2), oid(4)}},
      {{oid(1), oid(2), oid(3), oid(4)}, {oid(3), oid(4)}},
      // Landed history the stack never reaches is no base of it.
      {{oid(6)}, {}},
      // The tip itself landed: the stack is empty, based on the tip.
      {{oid(1), oid(2), oid(3), oid(4), oid(5)}, {oid(5)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proposal_base(oid(5), c.landed, parents), c.base);
  }
}

// The change id's 0x01 bytes come out as `kl` in the list and in the show header, but as `01` in
// the decline report and in comment refusals. `signed_row` signs for this same change id, so the
// two must agree.
codec::Proposal proposal(codec::ProposalState state, std::optional<std::uint64_t> ended_at) {
  codec::Proposal p;
  p.change_id.bytes.fill(0x01);
  p.tip = oid(0xab);
  p.proposer.bytes.fill(0xcd);
  p.state = state;
  p.ended_at = ended_at;
  return p;
}

// The state is padded to nine characters, the length of `withdrawn`, then comes the optional `
// (ended)`, then two spaces. So `open` is followed by seven spaces, and `declined` by two before
// its mark.
TEST(RenderProposalList, PadsTheStateAndMarksEndedProposals) {
  EXPECT_EQ(render_proposal_list({}, "u"), "no proposals visible to you at u");
  const std::vector<codec::Proposal> listed{
      proposal(codec::ProposalState::kOpen, std::nullopt),
      proposal(codec::ProposalState::kWithdrawn, 5),
      proposal(codec::ProposalState::kDeclined, 5),
      proposal(codec::ProposalState::kLanded, std::nullopt),
  };
  // The change id is shown whole, while the tip and the proposer are cut to six bytes, twelve hex
  // digits.
  const std::string row = "  klklklklklklklklklklklklklklklkl  abababababab  ";
  EXPECT_EQ(render_proposal_list(listed, "u"),
            "proposals at u:\n" + row + "open       proposed by cdcdcdcdcdcd\n" + row +
                "withdrawn (ended)  proposed by cdcdcdcdcdcd\n" + row +
                "declined  (ended)  proposed by cdcdcdcdcdcd\n" + row +
                "landed     proposed by cdcdcdcdcdcd");
}

// The namespace the reader asks under. `signed_row` signs for it by default, so a row is out of
// place just when a test passes another.
constexpr std::string_view kNs = "owner/repo";

// A comment row with its envelope signed by `signer` over what the row says.
codec::ThreadComment signed_row(const codec::IdentityKeypair& signer, std::uint8_t id,
                                const std::string& words,
                                std::optional<std::string> about = std::nullopt,
                                std::string_view ns = kNs) {
  // Row and payload are filled from the same values, so they agree on return. A test that wants a
  // mismatch changes the row afterwards, or passes a different namespace.
  codec::ThreadComment row;
  row.comment_id.bytes.fill(id);
  row.author = signer.public_key;
  // This differs from the 0xaa tip in `open_answer`, so the rows are comments on a version other
  // than the proposal's present tip, and their words still show.
  row.on = oid(0xab);
  row.about = about;
  codec::CommentPayload payload;
  payload.ns = std::string(ns);
  // Must equal the change id set by `proposal`, or the envelope would belong to another proposal's
  // thread.
  payload.proposal.bytes.fill(0x01);
  payload.comment_id = row.comment_id;
  payload.on = row.on;
  // Moved from here, so the copy into `row.about` has to come earlier.
  payload.about = std::move(about);
  payload.words = words;
  const codec::Bytes bytes = *codec::encode_comment_payload(payload);
  // The signature covers exactly the encoded bytes placed in the envelope; encoding a second time
  // after a change would break that match.
  row.body = codec::build_envelope(signer.public_key, signer.sign(bytes), bytes);
  return row;
}

// The opening lines of a shown proposal built by `open_answer`. Tip and proposer are printed whole
// here, 32 bytes as 64 digits, unlike the shortened forms in the list.
std::string header(std::string_view state) {
  return "proposal klklklklklklklklklklklklklklklkl at u\n  tip       " + std::string(64, 'a') +
         "\n  state     " + std::string(state) + "\n  proposer  " + std::string(64, 'c');
}

// `pairs` counts bytes, not digits: `hex_of('2', '1', 16)` is the 32-digit text of a comment id
// filled with 0x21.
std::string hex_of(char digit_pair_first, char digit_pair_second, std::size_t pairs) {
  std::string out;
  for (std::size_t i = 0; i < pairs; ++i) out += {digit_pair_first, digit_pair_second};
  return out;
}

// The thread is left unset, which means the forge keeps none. That differs from an empty thread,
// which renders as `no comments`, so a test wanting the latter must call `emplace` on it.
codec::ReadAnswer open_answer() {
  codec::ReadAnswer answer;
  answer.proposal = proposal(codec::ProposalState::kOpen, std::nullopt);
  // 0xaa and 0xcc repeat a single hex digit, which lets `header` build the expected text from a
  // run of one character.
  answer.proposal.tip = oid(0xaa);
  answer.proposal.proposer.bytes.fill(0xcc);
  answer.extent.derived = true;
  answer.extent.stack = {oid(0x11), oid(0x12)};
  answer.extent.base = {oid(0x01)};
  return answer;
}

// Stack and base ids are shortened to eight bytes, sixteen digits, and an unset thread gets its
// own sentence rather than being shown as empty.
TEST(RenderProposalShow, PrintsTheExtentAndAThreadAForgeDoesNotKeep) {
  EXPECT_EQ(render_proposal_show(open_answer(), "u", kNs),
            header("open") +
                "\n  stack     2 change(s), deepest first:\n    1111111111111111\n    "
                "1212121212121212\n  based on:\n    0101010101010101\n  thread    this forge "
                "predates a proposal's conversation, so none was read");
}

// A row's words appear when its envelope matches both the row and the thread it is served in. When
// it does not, the id, author, version and reply target still print, with the reason in place of
// the words.
TEST(RenderProposalShow, ShowsOnlyTheWordsWhoseEnvelopeSaysWhatTheRowSays) {
  const codec::IdentityKeypair author = codec::IdentityKeypair::generate();
  const codec::IdentityKeypair other = codec::IdentityKeypair::generate();
  const std::string author12 = codec::hex_encode(author.public_key).substr(0, 12);
  codec::ReadAnswer answer = open_answer();
  // Clears the derived stack and base, so the text takes the branch that explains why there is no
  // stack.
  answer.extent = {};
  // Control bytes from the forge must not reach the terminal as they are: ESC becomes `␛` and DEL
  // becomes `␡`, leaving `[0m` as harmless-looking text.
  answer.extent.no_stack = "moved\x1b[0m on\x7f";
  // The body may span lines, so its CR LF becomes one indented line break. `about` has to stay on
  // one line, so its line feed becomes `␊`.
  codec::ThreadComment first = signed_row(author, 0x21, "fine\r\nby me\x1b]0;", "a\nb");
  // Unix seconds, 2026-01-02 03:04:05 UTC. It is set after signing and is not among the fields
  // `signed_row` puts in the payload, and the words are still shown.
  first.edited_at = 1767323045;
  // Row and envelope agree and the signature is genuine; the namespace alone differs, and that is
  // enough to withhold the words.
  codec::ThreadComment elsewhere = signed_row(author, 0x22, "other repo", {}, "someone/else");
  elsewhere.replying_to = first.comment_id;
  codec::ThreadComment forged = signed_row(other, 0x23, "not mine");
  // The envelope was properly signed by `other`, so a valid signature does not suffice: the
  // signing key must also be the author the row names.
  forged.author = author.public_key;
  codec::ThreadComment by_owner;
  by_owner.comment_id.bytes.fill(0x24);
  by_owner.author = author.public_key;
  by_owner.on = oid(0xab);
  // A withdrawn comment carries this in place of an envelope, so there are no words to check and
  // the line just tells who withdrew it.
  by_owner.body = codec::CommentWithdrawal{codec::WithdrawnBy::kOwner, 9};
  // Copied from the owner's row, so the id and the body both have to be replaced to make a
  // separate comment.
  codec::ThreadComment by_author = by_owner;
  by_author.comment_id.bytes.fill(0x25);
  by_author.body = codec::CommentWithdrawal{codec::WithdrawnBy::kAuthor, 9};
  answer.thread = {first, elsewhere, forged, by_owner, by_author};
  const std::string row = "  by " + author12 + "  on abababababababab";
  EXPECT_EQ(render_proposal_show(answer, "u", kNs),
            header("open") +
                "\n  ⚠ no stack derives from this repo's landed history as it now stands:\n    "
                "moved␛[0m on␡\n  the proposal is still on file — what moved is what it was "
                "built on.\n  thread    5 comment(s), in the order written:\n    " +
                hex_of('2', '1', 16) + row + "  about a␊b\n  (edited 2026-01-02 03:04:05 UTC)" +
                "\n      fine\n      by me␛]0;\n    " + hex_of('2', '2', 16) + row +
                "  replying to " + hex_of('2', '1', 16) +
                "\n      ⚠ not shown: http: a comment's envelope was signed for proposal " +
                hex_of('0', '1', 16) +
                " at someone/else, which is not the one whose thread it was served in\n    " +
                hex_of('2', '3', 16) + row +
                "\n      ⚠ not shown: http: a comment's signed envelope does not say what the "
                "thread beside it says\n    " +
                hex_of('2', '4', 16) + row + "\n      withdrawn by the repo owner\n    " +
                hex_of('2', '5', 16) + row + "\n      withdrawn by its author");
}

// The ended notice goes between header and stack, and a decline's closing event after the thread.
// The notice follows the state: the declined cases without an end time still expect it.
TEST(RenderProposalShow, AnEndedProposalAndItsClosingEvent) {
  const std::string ended = "\n  ⚠ this proposal has ended; the disclosure it made stands.";
  const std::string body =
      "\n  stack     2 change(s), deepest first:\n    1111111111111111\n    1212121212121212\n  "
      "based on:\n    0101010101010101\n  thread    no comments";
  const std::string declined = "\n  declined  by the repo owner";
  // The last case leaves the reason at its default, which reads as a forge that predates reasons
  // and is distinct from `kNone`, a decline that gave none. A withdrawn proposal with the same
  // default prints no closing event. Without `ended_at` the ` at …` part is dropped.
  const struct {
    codec::ProposalState state;
    std::optional<std::uint64_t> ended_at;
    codec::DeclineReason reason;
    std::string tail;
  } cases[] = {
      {codec::ProposalState::kWithdrawn, 1767323045, {}, ""},
      {codec::ProposalState::kDeclined,
       1767323045,
       {codec::DeclineReason::Kind::kText, "not now\r\nlater \x1b[2J"},
       declined +
           " at 2026-01-02 03:04:05 UTC, giving this reason, on the forge's word (it keeps the "
           "words and not the owner's signature over them):\n      not now\n      later ␛[2J"},
      {codec::ProposalState::kDeclined,
       std::nullopt,
       {codec::DeclineReason::Kind::kNone, ""},
       declined + ", giving no reason"},
      {codec::ProposalState::kDeclined,
       std::nullopt,
       {},
       declined + ", and this forge predates a decline's reason, so none was read"},
  };
  for (const auto& c : cases) {
    codec::ReadAnswer answer = open_answer();
    answer.proposal.state = c.state;
    answer.proposal.ended_at = c.ended_at;
    // An engaged but empty thread, which gives the `no comments` that `body` expects.
    answer.thread.emplace();
    answer.reason = c.reason;
    EXPECT_EQ(render_proposal_show(answer, "u", kNs),
              header(codec::proposal_state_text(c.state)) + ended + body + c.tail);
  }
}

// The note shown beforehand depends on whether the repo publishes its metadata, and the report
// afterwards gains a closing paragraph just when a reason was given.
TEST(DeclineTexts, TheWarningBeforeSigningAndTheReport) {
  EXPECT_EQ(decline_reason_note("u", true),
            "⚠ the reason you give with this decline is stored in plaintext beside the proposal "
            "at u: this repo publishes its metadata, so ANYONE can read it, and the forge's "
            "operator can read it on any repo.\n  It is part of the decline, so it cannot be "
            "edited or withdrawn afterwards; a re-proposal clears it, so the proposer can take it "
            "off the proposal by offering it again.");
  // Looks for the clause that differs from the public wording, not the whole note.
  EXPECT_NE(decline_reason_note("u", false)
                .find("at u: this repo keeps its metadata private, so whoever may see the "
                      "proposal can read it and the public cannot, and the forge's operator"),
            std::string::npos);
  codec::ChangeId change;
  change.bytes.fill(0x01);
  const std::string report =
      "declined proposal " + hex_of('0', '1', 16) + " at u\n  tip " + std::string(64, 'a') +
      "\n  ⚠ this ends the offer, never the disclosure: the proposal stays on file as declined, "
      "and what the forge and its readers already held, they still hold.\n  it may be offered "
      "again; this decline was signed for the tip above, so a revised version needs a decline "
      "of its own.";
  EXPECT_EQ(render_decline_done(change, "u", oid(0xaa), false), report);
  EXPECT_EQ(render_decline_done(change, "u", oid(0xaa), true),
            report +
                "\n  your reason was signed with it, and `varn propose --show` prints it under "
                "the thread as the proposal's closing event.");
}

// A forge that answers from the test's script and keeps the order it was asked in.
struct ScriptedForge {
  // False makes the server answer as a relay, which ends both proposing and withdrawing at the
  // first question.
  bool forge = true;
  // `door_open` decides whether a proposal is let through; a closed door is refused after the
  // notice has been printed.
  codec::Posture posture{.door_open = true, .publishes_metadata = false};
  std::optional<std::string> stow_failure;
  // Each call is noted before its answer is chosen, so a call that fails is listed too.
  std::vector<std::string> asked;
  std::vector<codec::Bytes> stowed;
  std::optional<codec::ProposeRequest> proposed;
  std::optional<codec::WithdrawRequest> withdrawn;

  // The callbacks hold `this`, so the `ScriptedForge` must stay in place and outlive the
  // transport. `send` meets this by using the transport within one call.
  ProposeTransport transport() {
    ProposeTransport t;
    t.is_forge = [this](std::string_view) -> std::expected<bool, std::string> {
      asked.push_back("is_forge");
      return forge;
    };
    t.posture = [this](
                    std::string_view,
                    const codec::IdentityKeypair&) -> std::expected<codec::Posture, std::string> {
      asked.push_back("posture");
      return posture;
    };
    t.forge_tip =
        [this](std::string_view,
               const codec::IdentityKeypair&) -> std::expected<codec::ForgeTip, std::string> {
      asked.push_back("forge_tip");
      // An empty tip gives the stack no landed history to rest on, which is why the tests expect
      // an empty base.
      return codec::ForgeTip{};
    };
    t.stow = [this](std::string_view, const codec::IdentityKeypair&,
                    codec::ByteView bundle) -> std::expected<void, std::string> {
      asked.push_back("stow");
      // Returns before storing, so `stowed` holds accepted bundles alone.
      if (stow_failure) return std::unexpected(*stow_failure);
      // Copied into owned bytes, because the test decodes the bundle after the send has returned.
      stowed.emplace_back(bundle.begin(), bundle.end());
      return {};
    };
    t.propose = [this](std::string_view, const codec::IdentityKeypair&,
                       const codec::ProposeRequest& request)
        -> std::expected<codec::ProposeAnswer, std::string> {
      asked.push_back("propose");
      proposed = request;
      codec::ProposeAnswer answer;
      // Deliberately unlike the local change's id: when the report prints `0f0f…`, the id came
      // from the forge's answer.
      answer.change_id.bytes.fill(0x0f);
      answer.tip = request.tip;
      // One entry although the test records two changes, so `1 change(s) offered` shows that the
      // count is taken from the answer as well.
      answer.stack = {request.tip};
      answer.base = request.base;
      return answer;
    };
    t.withdraw = [this](std::string_view, const codec::IdentityKeypair&,
                        const codec::WithdrawRequest& request) -> std::expected<void, std::string> {
      asked.push_back("withdraw");
      withdrawn = request;
      return {};
    };
    return t;
  }
};

// The part after `/k/` is the namespace, expected in the signed request as `owner/repo`.
constexpr std::string_view kUrl = "http://127.0.0.1:1/k/owner/repo";

// Keeps the output beside the result because a refused send may already have printed its notice.
struct Sent {
  std::expected<void, CliError> result;
  std::string printed;
};

Sent send(ScriptedForge& forge, testing::SignedHistory& repo, bool withdraw,
          std::string_view url = kUrl) {
  Sent sent;
  // The sink contract is one text and a line feed, so the line feed is added here. Searches such
  // as `\nproposed` rely on it to prove that a text starts its own line.
  sent.result = send_proposal(forge.transport(), repo.handle, url, withdraw,
                              [&](std::string_view text) { (sent.printed += text) += '\n'; });
  return sent;
}

// Searches the raw bytes of all the store's files, not one log, so a text counts as recorded
// wherever it appears.
bool op_log_names(const testing::SignedHistory& repo, std::string_view text) {
  for (const auto& [path, bytes] : repo.store_files()) {
    if (bytes.find(text) != std::string::npos) return true;
  }
  return false;
}

// Each forge stops the send one stage later than the one before: at the URL, the forge check, the
// posture, then the stow. The `asked` list shows that nothing past the stopping point was called.
TEST(SendProposal, NothingOfTheWorkLeavesBeforeTheNoticeOrPastARefusal) {
  testing::SignedHistory repo;
  repo.record({{"a.txt", "one\n"}}, "one");

  ScriptedForge no_namespace;
  const Sent plain = send(no_namespace, repo, false, "http://127.0.0.1:1");
  ASSERT_FALSE(plain.result.has_value());
  EXPECT_TRUE(no_namespace.asked.empty());

  ScriptedForge relay;
  relay.forge = false;
  for (const bool withdraw : {false, true}) {
    const Sent sent = send(relay, repo, withdraw);
    ASSERT_FALSE(sent.result.has_value());
    EXPECT_TRUE(sent.result.error().message.starts_with(std::string(kUrl) + " is a relay"));
    EXPECT_EQ(sent.printed, "");
  }
  // One entry for each of the two sends; neither went further.
  EXPECT_EQ(relay.asked, (std::vector<std::string>{"is_forge", "is_forge"}));

  ScriptedForge closed;
  closed.posture.door_open = false;
  const Sent refused = send(closed, repo, false);
  ASSERT_FALSE(refused.result.has_value());
  // The notice has to be out before the closed door is reported, so the user sees it even when the
  // proposal is refused.
  EXPECT_TRUE(refused.printed.starts_with("proposing to " + std::string(kUrl) + ": "));
  EXPECT_EQ(closed.asked, (std::vector<std::string>{"is_forge", "posture"}));

  ScriptedForge failing;
  failing.stow_failure = "http: forge rejected it";
  const Sent cut = send(failing, repo, false);
  ASSERT_FALSE(cut.result.has_value());
  EXPECT_EQ(cut.result.error().message, "http: forge rejected it");
  EXPECT_EQ(failing.asked, (std::vector<std::string>{"is_forge", "posture", "forge_tip", "stow"}));
  // The local record is written after a successful stow, so a failed one must leave no trace of a
  // proposal in the store.
  EXPECT_FALSE(op_log_names(repo, "propose → "));
}

// One history goes through three sends in turn: a proposal, its withdrawal, and a refusal once the
// history has forked. The later steps depend on the changes recorded earlier.
TEST(SendProposal, StowsThenRecordsThenClaimsTheOneTip) {
  testing::SignedHistory repo;
  const codec::Oid first = repo.record({{"a.txt", "one\n"}}, "one");
  const codec::Oid tip = repo.record({{"b.txt", "two\n"}}, "two");
  ScriptedForge forge;
  const Sent sent = send(forge, repo, false);
  ASSERT_TRUE(sent.result.has_value()) << sent.result.error().message;
  EXPECT_EQ(forge.asked,
            (std::vector<std::string>{"is_forge", "posture", "forge_tip", "stow", "propose"}));
  ASSERT_TRUE(forge.proposed.has_value());
  EXPECT_EQ(forge.proposed->ns, "owner/repo");
  EXPECT_EQ(forge.proposed->tip, tip);
  EXPECT_TRUE(forge.proposed->base.empty());
  EXPECT_EQ(forge.proposed->kind_bits, 0);
  EXPECT_TRUE(op_log_names(repo, "propose → " + std::string(kUrl)));
  // Both paths are internal: their objects travel sealed, and their keys stay here.
  ASSERT_EQ(forge.stowed.size(), 1u);
  const auto bundle = codec::decode_bundle(forge.stowed.front());
  ASSERT_TRUE(bundle.has_value());
  EXPECT_EQ(bundle->body.objects.size(), 2u);
  EXPECT_TRUE(bundle->body.keys.empty());
  EXPECT_NE(
      sent.printed.find("sent 2 object(s) to " + std::string(kUrl) + " in 1 batch(es) by /stow"),
      std::string::npos)
      << sent.printed;
  EXPECT_NE(
      sent.printed.find("\nproposed 0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f to " + std::string(kUrl) +
                        "\n  tip " + codec::hex_encode(tip.span().first(8)) +
                        "\n  1 change(s) offered, based on 0 landed change(s)"),
      std::string::npos)
      << sent.printed;

  // Withdrawing names the tip's change, and reads no posture.
  ScriptedForge again;
  // A fresh forge starts with an empty `asked`, so the list covers the withdrawal alone.
  const Sent withdrawn = send(again, repo, true);
  ASSERT_TRUE(withdrawn.result.has_value()) << withdrawn.result.error().message;
  EXPECT_EQ(again.asked, (std::vector<std::string>{"is_forge", "withdraw"}));
  ASSERT_TRUE(again.withdrawn.has_value());
  // The id comes from the local graph, not from the 0x0f id the forge answered with when
  // proposing.
  EXPECT_EQ(again.withdrawn->change_id, *repo.handle.engine.graph_change_id(tip));
  EXPECT_EQ(again.withdrawn->tip, tip);

  // Two live heads name no one tip.
  repo.pin(first);
  // Recorded on top of `first`, this is a sibling of the second change, so both are heads.
  repo.record({{"c.txt", "three\n"}}, "three");
  ScriptedForge forked;
  const Sent two = send(forked, repo, false);
  ASSERT_FALSE(two.result.has_value());
  EXPECT_EQ(two.result.error().message,
            "this position has 2 live heads, and a proposal is named by ONE tip.\nConverge them "
            "(`varn adopt`, or abandon a fork with `varn abandon --head`) and propose again.");
  // The posture is asked before the tip is picked, so the fork is found after that call but before
  // the forge's tip is read or anything is stowed.
  EXPECT_EQ(forked.asked, (std::vector<std::string>{"is_forge", "posture"}));
}

}  // namespace
}  // namespace varn::work
