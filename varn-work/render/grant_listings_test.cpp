/*
 * Compares the grant, held-back and embargo texts with exact expected output, including column
 * padding and caged control characters. Times are fixed numbers passed in, so the results do not
 * depend on the clock. The last case checks the policy wording that the embargo warning embeds,
 * which explains why a warning shows a day where the status line shows a full time.
 */
#include "varn-work/render/grant_listings.hpp"

#include <gtest/gtest.h>

#include "varn-work/render/policy_text.hpp"
#include "varn-work/render/test_fixtures.hpp"

namespace varn::work {
namespace {

using namespace testing;
using codec::Visibility;

TEST(GrantStatus, SortedRowsAndFileGrants) {
  // Any key whose first byte is not 1 gets a name with an escape character, so the listing must
  // cage what the formatter returns as well as the stored names.
  const KeyFormatter names = [](const codec::PublicKey& k) {
    return k.bytes[0] == 1 ? std::string("carol") : std::string("d\x1b[0m");
  };
  EXPECT_EQ(render_grant_status("docs/plan.md", {}, names), "no grants found for docs/plan.md\n");
  // Given in reverse of the expected order: time 0 comes first, and the two grants at 1700000000
  // are then settled by name, amy before zed.
  const std::vector<GrantAuditRow> rows{
      {"zed", key(1), 1700000000},
      {"amy", key(2), 1700000000},
      {"a-grantee-longer-than-16", codec::PublicKey{}, 0},
  };
  // The backslash path is shown with slashes. The 24-character grantee overflows its column of 16
  // uncut, and the zero grantor prints as a file grant without asking the formatter for a name.
  EXPECT_EQ(render_grant_status("docs\\plan.md", rows, names),
            "grants for docs/plan.md:\n\n"
            "grantee" +
                sp(10) + "granted_at" + sp(15) + "via" + sp(4) + "grantor\n" +
                std::string(72, '-') + "\n" +
                "a-grantee-longer-than-16 1970-01-01 00:00:00 UTC  file   (file)\n" + "amy" +
                sp(14) + "2023-11-14 22:13:20 UTC  relay  d␛[0m\n" + "zed" + sp(14) +
                "2023-11-14 22:13:20 UTC  relay  carol\n");
}

TEST(HeldListings, GrantsAndBurns) {
  EXPECT_EQ(render_quarantined_grants({}), "no quarantined grants\n");
  EXPECT_EQ(render_held_burns({}), "no quarantined purge requests\n");
  const std::string sender(64, 'a');
  const std::string object(64, 'b');
  // The heading is 19 characters, so 46 spaces fill the column of 64 and add the one separator;
  // oid needs 62 for the same reason.
  const std::string table = "\n" + std::string("sender (pubkey hex)") + sp(46) + "oid" + sp(62) +
                            "received\n" + std::string(150, '-') + "\n" + sender + " " + object +
                            " 2023-11-14 22:13:20 UTC\n\n";
  EXPECT_EQ(
      render_quarantined_grants(std::vector<QuarantinedGrantRow>{{sender, object, 1700000000}}),
      "1 quarantined grant(s):\n" + table +
          "run `varn grants --trust <pubkey-hex>` to register a sender and re-apply their "
          "grants\n");
  // The literal is split after the escape because b, a and d are hex digits and would otherwise be
  // read as part of it.
  const std::string burns = render_held_burns(std::vector<HeldBurnRow>{{sender, object, 1700000000},
                                                                       {"\x1b"
                                                                        "bad",
                                                                        "short", 0}});
  EXPECT_EQ(burns.substr(0, burns.find('\n')), "2 held burn request(s):");
  // The caged escape counts as one character although it takes several bytes in UTF-8: 4
  // characters plus 60 spaces make 64, and the separator follows.
  EXPECT_NE(burns.find("\n␛bad" + sp(60) + " short" + sp(59) + " 1970-01-01 00:00:00 UTC\n"),
            std::string::npos);
  EXPECT_NE(burns.find("\nthese bytes are still held here. `varn purges --trust <pubkey-hex>` "
                       "registers the burner as a peer and DESTROYS them; `varn purges --discard "
                       "<pubkey-hex>` drops the request and keeps them\n"),
            std::string::npos);
}

TEST(EmbargoStatus, BeforeAtAndAfterTheReveal) {
  const Visibility e = Visibility::embargoed(1700000000);
  EXPECT_EQ(render_embargo_status("news.md", e, 1699999999),
            "news.md: embargoed until 1700000000 (2023-11-14 22:13:20 UTC)\n");
  EXPECT_EQ(render_embargo_status("news.md", e, 1700000000), "news.md: revealed\n");
  // A restricted path is not embargoed whatever the time, so even a now of 0 does not matter.
  EXPECT_EQ(render_embargo_status("news.md", Visibility::restricted({"a"}), 0),
            "news.md: not embargoed\n");
}

TEST(EmbargoStatus, SourceWarnings) {
  // An answer from the seal needs no qualification, hence the empty text.
  EXPECT_EQ(embargo_claim_warning(EmbargoFromSeal{}), "");
  EXPECT_EQ(embargo_claim_warning(EmbargoTreeClaims{Visibility::embargoed(1700000000)}),
            "  warning: the recorded change tree claims embargoed until 2023-11-14 for this path, "
            "and the seal\n"
            "  says otherwise. The answer above is the seal's, because that is the field\n"
            "  `sealed::open`'s embargo gate reads. A tree entry's visibility rides under\n"
            "  no signature, so an ingested tree is trusted rather than verified (#1581).\n");
  EXPECT_EQ(embargo_claim_warning(EmbargoTreeOnly{"object not found: 0011223344556677"}),
            "  source: the recorded change tree, NOT the seal — object not found: "
            "0011223344556677\n"
            "  Not a guarantee: the embargo gate reads the seal's own visibility, and\n"
            "  nothing enforces that the two agree on a tree that arrived from a peer\n"
            "  (#1581). `varn verify` tells a missing object from a corrupt one.\n");
}

TEST(PolicyDisplay, DayForEmbargoesLabelsOtherwise) {
  EXPECT_EQ(policy_display(Visibility::embargoed(1700000000)), "embargoed until 2023-11-14");
  EXPECT_EQ(policy_display(Visibility::internal()), "internal");
  EXPECT_EQ(policy_display(Visibility::restricted({"alice", "@world"})), "restricted=alice,@world");
  // With no names the equals sign is dropped too, leaving the bare label.
  EXPECT_EQ(policy_display(Visibility::restricted({})), "restricted");
}

}  // namespace
}  // namespace varn::work
