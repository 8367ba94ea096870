#include "varn-work/forge/propose.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "varn-codec/signed_envelope.hpp"

namespace varn::work {
namespace {

codec::Oid oid(std::uint8_t fill) {
  codec::Oid id;
  id.bytes.fill(fill);
  return id;
}

TEST(ParseProposeFlags, TakesOneActionAndNamesEveryExtraInItsOrder) {
  const std::string tail =
      " each pick what `varn propose` does, and it does one thing per invocation; nothing was "
      "sent. Pass one of them.";
  const std::string reason_alone =
      "`--reason` is the reason for a decline, and goes with `--decline <tip>`; nothing was sent.";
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

TEST(ProposalBase, CollectsTheLandedVersionsTheStackSitsOn) {
  // 1 <- 2 <- 3 <- 5 (tip, merge of 3 and 4), 1 <- 4; 6 is another root.
  const std::map<codec::Oid, std::vector<codec::Oid>> graph{
      {oid(1), {}},       {oid(2), {oid(1)}},         {oid(3), {oid(2)}},
      {oid(4), {oid(1)}}, {oid(5), {oid(3), oid(4)}}, {oid(6), {}},
  };
  const auto parents = [&](const codec::Oid& id) {
    const auto found = graph.find(id);
    return found == graph.end() ? std::vector<codec::Oid>{} : found->second;
  };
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

codec::Proposal proposal(codec::ProposalState state, std::optional<std::uint64_t> ended_at) {
  codec::Proposal p;
  p.change_id.bytes.fill(0x01);
  p.tip = oid(0xab);
  p.proposer.bytes.fill(0xcd);
  p.state = state;
  p.ended_at = ended_at;
  return p;
}

TEST(RenderProposalList, PadsTheStateAndMarksEndedProposals) {
  EXPECT_EQ(render_proposal_list({}, "u"), "no proposals visible to you at u");
  const std::vector<codec::Proposal> listed{
      proposal(codec::ProposalState::kOpen, std::nullopt),
      proposal(codec::ProposalState::kWithdrawn, 5),
      proposal(codec::ProposalState::kDeclined, 5),
      proposal(codec::ProposalState::kLanded, std::nullopt),
  };
  const std::string row = "  klklklklklklklklklklklklklklklkl  abababababab  ";
  EXPECT_EQ(render_proposal_list(listed, "u"),
            "proposals at u:\n" + row + "open       proposed by cdcdcdcdcdcd\n" + row +
                "withdrawn (ended)  proposed by cdcdcdcdcdcd\n" + row +
                "declined  (ended)  proposed by cdcdcdcdcdcd\n" + row +
                "landed     proposed by cdcdcdcdcdcd");
}

constexpr std::string_view kNs = "owner/repo";

// A comment row with its envelope signed by `signer` over what the row says.
codec::ThreadComment signed_row(const codec::IdentityKeypair& signer, std::uint8_t id,
                                const std::string& words,
                                std::optional<std::string> about = std::nullopt,
                                std::string_view ns = kNs) {
  codec::ThreadComment row;
  row.comment_id.bytes.fill(id);
  row.author = signer.public_key;
  row.on = oid(0xab);
  row.about = about;
  codec::CommentPayload payload;
  payload.ns = std::string(ns);
  payload.proposal.bytes.fill(0x01);
  payload.comment_id = row.comment_id;
  payload.on = row.on;
  payload.about = std::move(about);
  payload.words = words;
  const codec::Bytes bytes = *codec::encode_comment_payload(payload);
  row.body = codec::build_envelope(signer.public_key, signer.sign(bytes), bytes);
  return row;
}

std::string header(std::string_view state) {
  return "proposal klklklklklklklklklklklklklklklkl at u\n  tip       " + std::string(64, 'a') +
         "\n  state     " + std::string(state) + "\n  proposer  " + std::string(64, 'c');
}

std::string hex_of(char digit_pair_first, char digit_pair_second, std::size_t pairs) {
  std::string out;
  for (std::size_t i = 0; i < pairs; ++i) out += {digit_pair_first, digit_pair_second};
  return out;
}

codec::ReadAnswer open_answer() {
  codec::ReadAnswer answer;
  answer.proposal = proposal(codec::ProposalState::kOpen, std::nullopt);
  answer.proposal.tip = oid(0xaa);
  answer.proposal.proposer.bytes.fill(0xcc);
  answer.extent.derived = true;
  answer.extent.stack = {oid(0x11), oid(0x12)};
  answer.extent.base = {oid(0x01)};
  return answer;
}

TEST(RenderProposalShow, PrintsTheExtentAndAThreadAForgeDoesNotKeep) {
  EXPECT_EQ(render_proposal_show(open_answer(), "u", kNs),
            header("open") +
                "\n  stack     2 change(s), deepest first:\n    1111111111111111\n    "
                "1212121212121212\n  based on:\n    0101010101010101\n  thread    this forge "
                "predates a proposal's conversation, so none was read");
}

TEST(RenderProposalShow, ShowsOnlyTheWordsWhoseEnvelopeSaysWhatTheRowSays) {
  const codec::IdentityKeypair author = codec::IdentityKeypair::generate();
  const codec::IdentityKeypair other = codec::IdentityKeypair::generate();
  const std::string author12 = codec::hex_encode(author.public_key).substr(0, 12);
  codec::ReadAnswer answer = open_answer();
  answer.extent = {};
  answer.extent.no_stack = "moved\x1b[0m on\x7f";
  codec::ThreadComment first = signed_row(author, 0x21, "fine\r\nby me\x1b]0;", "a\nb");
  first.edited_at = 1767323045;
  codec::ThreadComment elsewhere = signed_row(author, 0x22, "other repo", {}, "someone/else");
  elsewhere.replying_to = first.comment_id;
  codec::ThreadComment forged = signed_row(other, 0x23, "not mine");
  forged.author = author.public_key;
  codec::ThreadComment by_owner;
  by_owner.comment_id.bytes.fill(0x24);
  by_owner.author = author.public_key;
  by_owner.on = oid(0xab);
  by_owner.body = codec::CommentWithdrawal{codec::WithdrawnBy::kOwner, 9};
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

TEST(RenderProposalShow, AnEndedProposalAndItsClosingEvent) {
  const std::string ended = "\n  ⚠ this proposal has ended; the disclosure it made stands.";
  const std::string body =
      "\n  stack     2 change(s), deepest first:\n    1111111111111111\n    1212121212121212\n  "
      "based on:\n    0101010101010101\n  thread    no comments";
  const std::string declined = "\n  declined  by the repo owner";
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
    answer.thread.emplace();
    answer.reason = c.reason;
    EXPECT_EQ(render_proposal_show(answer, "u", kNs),
              header(codec::proposal_state_text(c.state)) + ended + body + c.tail);
  }
}

TEST(DeclineTexts, TheWarningBeforeSigningAndTheReport) {
  EXPECT_EQ(decline_reason_note("u", true),
            "⚠ the reason you give with this decline is stored in plaintext beside the proposal "
            "at u: this repo publishes its metadata, so ANYONE can read it, and the forge's "
            "operator can read it on any repo.\n  It is part of the decline, so it cannot be "
            "edited or withdrawn afterwards; a re-proposal clears it, so the proposer can take it "
            "off the proposal by offering it again.");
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

}  // namespace
}  // namespace varn::work
