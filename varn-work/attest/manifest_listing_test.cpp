/*
 * Checks the order of the grant rows and the exact human text, over rows and trails built by hand
 * without a workspace. The helpers fill a whole id with one byte, so an expected hex prefix such
 * as abababab can be read off the fill value.
 */
#include "varn-work/attest/manifest_listing.hpp"

#include <gtest/gtest.h>

#include "varn-codec/reserved_role.hpp"

namespace varn::work {
namespace {

codec::Oid manifest_oid(std::uint8_t fill) {
  codec::Oid id;
  id.bytes.fill(fill);
  return id;
}

// A grantor_fill of 0 leaves the key all zero, which the text shows as "(file)".
core::GrantAuditRow grant_at(std::string grantee, std::uint64_t at, std::uint8_t grantor_fill) {
  core::GrantAuditRow row;
  row.grantee = std::move(grantee);
  row.grantor_key.bytes.fill(grantor_fill);
  row.granted_at = at;
  return row;
}

TEST(ManifestListing, GrantsSortByTimeKeepingTheTrailsOrderOnTies) {
  core::GrantAuditTrail trail;
  // zed and bob tie at 7; a sort that broke the tie by name would put bob first.
  trail[manifest_oid(1)]["zed"] = grant_at("zed", 7, 0);
  trail[manifest_oid(1)]["amy"] = grant_at("amy", 9, 0);
  trail[manifest_oid(2)]["bob"] = grant_at("bob", 7, 0);
  const std::vector<GrantRow> rows = sorted_grant_rows(trail);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].grantee, "zed");  // address 01…, same second as bob's at 02…
  EXPECT_EQ(rows[1].grantee, "bob");
  EXPECT_EQ(rows[2].grantee, "amy");
}

TEST(ManifestListing, HumanTextInEachCase) {
  // With no own key and no peers, a grantor key of 0xee bytes can only print as its short form,
  // "eeeeeeee…".
  const AttesterNaming naming{"alice", {}, std::nullopt};
  codec::PublicKey signer;
  signer.bytes.fill(0xee);
  const std::vector<GrantRow> grants = {
      {std::nullopt, "bob", manifest_oid(0xab), {}, {}, 1700000000},
      {5, "a-twenty-char-grantee", manifest_oid(0xcd), {}, signer, 1700000001},
  };
  // manifest_text prints attester_name as given and does not look the signer up again, which is
  // why one signer can stand here under two names.
  const std::vector<RecordRow> records = {
      {"alice", "reviewed", manifest_oid(0x12), signer, false},
      {"alice", codec::format_note_role(2, "line one\nline two"), manifest_oid(0x12), signer,
       false},
      {"eeeeeeee…", codec::format_note_role(3, ""), manifest_oid(0x12), signer, false},
  };
  // The second grantee has 21 characters in a column of 16, so its line shifts right. "eeeeeeee…"
  // pads as nine columns, not as its byte length.
  const std::string table = "granted_at   grantee          grantor          oid\n" +
                            std::string(72, '-') +
                            "\n"
                            "1700000000   bob              (file)           abababab\n"
                            "1700000001   a-twenty-char-grantee eeeeeeee…        cdcdcdcd\n";
  const std::string listed =
      "\nattestations:\n"
      "  12121212  alice (reviewed)\n"
      "  12121212  alice (note: line one …)\n"
      "  12121212  eeeeeeee… (note removed)\n";
  struct Case {
    const char* what;
    std::vector<GrantRow> grants;
    std::vector<RecordRow> records;
    std::string text;
  };
  const Case cases[] = {
      {"nothing", {}, {}, "no grants recorded, and no attestations\n"},
      {"grants only", grants, {}, table},
      {"attestations only", {}, records, "no grants recorded\n" + listed},
      {"both", grants, records, table + listed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(manifest_text(c.grants, c.records, naming), c.text) << c.what;
  }
}

}  // namespace
}  // namespace varn::work
