/*
 * Checks the attestation files from both ends: bytes built by hand go through the loaders, and
 * saved sets are compared with hand-built bytes. Each test owns a temporary store, writes raw
 * files into it and then calls the load, save or append functions on its layout. Signers are
 * generated afresh, so expectations are computed from the keys and not written as constants.
 * Damage is made by changing single bytes at known offsets, which ties these tests to the layout
 * of a 2-byte header followed by a 4-byte little-endian count.
 */
#include "varn-core/store/attestation_files.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "varn-codec/crypto.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-core/store/named_file_error.hpp"
#include "varn-core/testing/fixtures.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace varn::core {
namespace {

namespace fs = std::filesystem;
using codec::Bytes;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

namespace filled = testing::filled;

codec::Attestation signed_by(const codec::IdentityKeypair& who, const codec::Oid& subject,
                             std::string body) {
  // The signature starts empty because the signed bytes cover only subject, signer and body; it is
  // filled in afterwards.
  codec::Attestation a{std::move(body), subject, who.public_key, {}};
  a.signature = who.sign(codec::attestation_signed_bytes(a.subject, a.signer, a.body));
  return a;
}

// Writes records in the given order, repeats and bad signatures included, which a map passed to
// encode_attestations could not be relied on to keep.
Bytes attestations_file(std::initializer_list<codec::Attestation> list) {
  codec::ByteWriter w;
  w.write_format_header();
  w.write_u32_len(list.size());
  for (const auto& a : list) codec::write_attestation(w, a);
  return w.buffer();
}

// The layout is initialised from dir, so dir has to stay declared first.
struct AttestationStore {
  TempDir dir;
  StoreLayout layout = StoreLayout::primary(dir.path());
  void put(std::string_view name, const Bytes& bytes) const {
    // Writes the named file alone. A checked list already in the store stays as it was, which the
    // test of that list depends on.
    write_bytes(dir / name, std::string(bytes.begin(), bytes.end()));
  }
};

// A file written while the set was keyed by (subject, signer) alone is a list all the same: every
// record it holds survives the load, and a saved set holding several roles reads back whole.
TEST(AttestationFiles, EveryRoleOfOneSignerOnOneChangeIsKept) {
  AttestationStore s;
  const auto alice = codec::IdentityKeypair::generate();
  const auto bob = codec::IdentityKeypair::generate();
  const std::string message = codec::format_role(codec::LandmarkRecord{"v1", "first cut", false});
  const auto reviewed = signed_by(alice, filled::oid(1), "reviewed");
  const auto landmark = signed_by(alice, filled::oid(1), "v1");
  const auto noted = signed_by(alice, filled::oid(1), message);
  const auto by_bob = signed_by(bob, filled::oid(1), "reviewed");
  // Five records, one of them twice: the repeat collapses and four remain.
  s.put("attestations", attestations_file({landmark, by_bob, reviewed, noted, reviewed}));
  auto loaded = load_attestations(s.layout);
  ASSERT_TRUE(loaded);
  // Gathered in map order, so the comparison below also fixes how the bodies of one signer on one
  // subject are sorted.
  std::vector<std::string> alices;
  for (const auto& [key, a] : *loaded) {
    if (a.signer == alice.public_key) alices.push_back(a.body);
  }
  EXPECT_EQ(loaded->size(), 4u);
  EXPECT_EQ(alices, (std::vector<std::string>{message, "reviewed", "v1"}));

  ASSERT_TRUE(save_attestations(s.layout, *loaded));
  // Compares the whole result, so a save must lose no role and a load must add none.
  EXPECT_EQ(load_attestations(s.layout), loaded);
}

TEST(AttestationFiles, BadlySignedAttestationsAreDroppedOnLoad) {
  AttestationStore s;
  const auto alice = codec::IdentityKeypair::generate();
  const auto good = signed_by(alice, filled::oid(1), "reviewed");
  auto bad = signed_by(alice, filled::oid(2), "reviewed");
  // One flipped bit leaves the record well formed, so it can be read and fails only at
  // verification.
  bad.signature[0] ^= 1;
  // Nothing has been written yet: a store without the file loads as an empty set, not as an error.
  EXPECT_EQ(load_attestations(s.layout), codec::AttestationMap{});
  s.put("attestations", attestations_file({good, bad}));
  auto loaded = load_attestations(s.layout);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(loaded->begin()->second, good);

  ASSERT_TRUE(save_attestations(s.layout, *loaded));
  // The expected file counts one record, which shows that the dropped one is gone from disk after
  // the save.
  const Bytes saved = attestations_file({good});
  EXPECT_EQ(read_bytes(s.dir / "attestations"), std::string(saved.begin(), saved.end()));
  EXPECT_EQ(load_attestations(s.layout), loaded);
}

// A damaged file names itself and what is wrong with it, never a transfer's words; bytes after the
// records it counts are refused rather than ignored.
TEST(AttestationFiles, Refusals) {
  AttestationStore s;
  const auto alice = codec::IdentityKeypair::generate();
  const auto one = signed_by(alice, filled::oid(1), "x");
  Bytes truncated = attestations_file({one, one});
  // Takes the last byte of the second record, so the first still reads whole and the message names
  // record 2.
  truncated.pop_back();
  Bytes trailing = attestations_file({one});
  trailing.insert(trailing.end(), {7, 7, 7});
  Bytes counted_short = attestations_file({one, one});
  // Offset 2 is the low byte of the count, right after the header. Lowering it from 2 to 1 turns
  // the second record into trailing bytes.
  counted_short[2] = 1;
  Bytes v15 = attestations_file({});
  // Changes the format number in the header from 14 to 15, which must be reported as an
  // unsupported format and not as damage.
  v15[0] = 15;
  // The signature over this body is genuine, so the refusal comes from reading the text, before
  // any verification.
  Bytes not_utf8 = attestations_file({signed_by(alice, filled::oid(1), "\xff")});
  const std::string file = (s.dir / "attestations").string();
  const auto damaged = [&](std::string_view what) {
    return fmt::format("backend error: {} is damaged: {} — restore the file from a backup", file,
                       what);
  };
  // For the short count, the truncated size plus 1 is the length of the whole two-record file;
  // taking away the one-record file leaves the length of a single record, the number of bytes that
  // follow.
  struct Case {
    Bytes bytes;
    std::string display;
  } cases[] = {
      {{}, damaged("it is empty")},
      {{14}, damaged("it ends inside its format header")},
      {{14, 0, 1}, damaged("it ends before its record count")},
      {truncated, damaged("it ends inside record 2 of the 2 it counts")},
      {trailing, damaged("3 bytes follow the last of the 1 records it counts")},
      {counted_short, damaged(fmt::format("{} bytes follow the last of the 1 records it counts",
                                          truncated.size() + 1 - attestations_file({one}).size()))},
      {v15, codec::codec_error_display(named_file_error(
                s.dir / "attestations", codec::CodecError::unsupported_format(15, 14)))},
      {not_utf8, damaged("record 1 of 1: invalid utf-8 sequence of 1 bytes from index 0")},
  };
  for (const Case& c : cases) {
    s.put("attestations", c.bytes);
    auto refused = load_attestations(s.layout);
    ASSERT_FALSE(refused) << c.display;
    EXPECT_EQ(codec::codec_error_display(refused.error()), c.display);
  }
  // The file has to go first, since a directory cannot be created over it. A directory in its
  // place is unreadable rather than absent, so the load must fail instead of giving an empty set.
  fs::remove(s.dir / "attestations");
  fs::create_directories(s.dir / "attestations");
  EXPECT_EQ(load_attestations(s.layout).error().kind(), codec::CodecErrorKind::Backend);
}

// The checked-address list beside the file is derived: anything but a whole list this build wrote
// reads as none, and a record changed after it was listed is checked again, not waved through.
TEST(AttestationFiles, CheckedAddressesAreNeverTrustedBeyondTheirBytes) {
  AttestationStore s;
  const auto alice = codec::IdentityKeypair::generate();
  const auto good = signed_by(alice, filled::oid(1), "reviewed");
  const auto other = signed_by(alice, filled::oid(2), "reviewed");
  codec::AttestationMap map;
  codec::attestation_map_insert(map, good);
  codec::attestation_map_insert(map, other);
  ASSERT_TRUE(save_attestations(s.layout, map));
  // Saving wrote this list as a side effect; the damaged variants below start from its bytes.
  const std::string listed = read_bytes(attestations_checked_path(s.layout));
  const Bytes list(listed.begin(), listed.end());
  const std::vector<codec::Oid> both = {codec::attestation_address(good),
                                        codec::attestation_address(other)};
  std::vector<codec::Oid> sorted = both;
  // The list is kept in address order, which need not be the order of the map.
  std::ranges::sort(sorted);
  EXPECT_EQ(decode_checked_addresses(list), sorted);

  Bytes flipped = list;
  // Addresses start at byte 6, after the header and the count, so byte 8 lies in the first one and
  // the digest no longer matches.
  flipped[8] ^= 1;
  Bytes cut = list;
  // With one byte gone, the last 32 bytes are no longer the digest but a range shifted by one.
  cut.pop_back();
  Bytes miscounted = encode_checked_addresses(both);
  // The digest was computed with a count of 2, so changing the count to 3 already fails the digest
  // comparison, before the count is held against the length.
  miscounted[2] = 3;
  struct Case {
    const char* name;
    Bytes bytes;
  } damaged[] = {{"empty", {}},
                 {"a byte changed", flipped},
                 {"cut short", cut},
                 {"a count the digest does not cover", miscounted}};
  for (const Case& c : damaged)
    EXPECT_EQ(decode_checked_addresses(c.bytes), std::nullopt) << c.name;

  // The lane rewritten under the list with one record's signature broken: the list still names
  // the old bytes, so the broken record is dropped.
  auto broken = other;
  broken.signature[3] ^= 1;
  // Replaces only the records. The list from the earlier save stays and still holds the address of
  // the unbroken record.
  s.put("attestations", attestations_file({good, broken}));
  auto loaded = load_attestations(s.layout);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(loaded->begin()->second, good);
  // A damaged list costs nothing but the checks.
  s.put("attestations-checked", flipped);
  // The result must be the same as with the intact list: the good record kept, the broken one
  // dropped.
  EXPECT_EQ(load_attestations(s.layout), loaded);
}

TEST(AttestationLedger, ShortFormLoadsWithoutGenerationsAndGainsACount) {
  AttestationStore s;
  EXPECT_EQ(load_attestation_ledger(s.layout), AttestationLedger{});
  // A header for format 14 and a count, set to 3 below to match the three ids that follow. Nothing
  // comes after them, which is what makes this the short form.
  Bytes short_form = {14, 0, 2, 0, 0, 0};
  for (std::uint8_t f : {2, 1, 2}) short_form.insert(short_form.end(), 32, f);
  short_form[2] = 3;  // a repeated id is kept once
  s.put("attestation-ledger", short_form);
  auto ledger = load_attestation_ledger(s.layout);
  ASSERT_TRUE(ledger);
  EXPECT_EQ(*ledger, (AttestationLedger{{filled::oid(1), filled::oid(2)}, {}}));

  const Bytes written = encode_attestation_ledger(*ledger);
  EXPECT_EQ(written.size(), 2u + 4 + 64 + 4);
  // Encoding adds a generation count of 0 even though the ledger was loaded without one, so a
  // short file becomes a long one when rewritten.
  EXPECT_EQ(Bytes(written.end() - 4, written.end()), (Bytes{0, 0, 0, 0}));

  AttestationLedger full{{filled::oid(3)}, {{"https://a", 4}, {"https://b", 5}}};
  EXPECT_EQ(decode_attestation_ledger(encode_attestation_ledger(full)), full);

  Bytes cut = encode_attestation_ledger(full);
  // Cuts into the last generation number. The ledger decoder passes the reader's own wording on,
  // where decode_attestations would say which record was cut.
  cut.pop_back();
  EXPECT_EQ(decode_attestation_ledger(cut).error().backend_message(), "bundle truncated");
}

TEST(AttestationLedger, DigestCoversTheCanonicalUrlAndTheStatementButNotTheSignature) {
  const auto alice = codec::IdentityKeypair::generate();
  auto a = signed_by(alice, filled::oid(1), "reviewed");
  const codec::Oid digest = attestation_ledger_digest("https://relay.example", a);

  // Rebuilds the hashed bytes as one buffer, which pins the order of the parts and the 8-byte
  // lengths: 21 for the URL and 8 for the body.
  codec::ByteWriter expected;
  // The explicit length keeps the terminating zero: 26 characters and the zero make 27. Built from
  // the literal alone, the view would stop before it.
  expected.write_raw(codec::as_bytes(std::string_view("varn attestation ledger v1\0", 27)));
  expected.write_u64(21);
  expected.write_raw(codec::as_bytes("https://relay.example"));
  expected.write_fixed(a.subject);
  expected.write_fixed(a.signer);
  expected.write_u64(8);
  expected.write_raw(codec::as_bytes("reviewed"));
  EXPECT_EQ(digest, codec::crypto::blake3(expected.buffer()));

  // Differs only in letter case and a trailing slash, both of which the canonical form removes.
  EXPECT_EQ(attestation_ledger_digest("HTTPS://Relay.Example/", a), digest);
  // The signature is left out of the digest, so the same statement signed anew counts as already
  // delivered.
  a.signature[5] ^= 1;
  EXPECT_EQ(attestation_ledger_digest("https://relay.example", a), digest);
  a.body = "reviewed!";
  EXPECT_NE(attestation_ledger_digest("https://relay.example", a), digest);
}

TEST(AttestationLedger, AppendingUnderTheLock) {
  AttestationStore s;
  const auto alice = codec::IdentityKeypair::generate();
  const auto a = signed_by(alice, filled::oid(1), "reviewed");

  // Nothing to add: the file is not even created.
  ASSERT_TRUE(append_attestation_ledger(s.layout, "https://r", {}, std::nullopt));
  EXPECT_FALSE(fs::exists(s.dir / "attestation-ledger"));

  const codec::Attestation list[] = {a};
  ASSERT_TRUE(append_attestation_ledger(s.layout, "https://Host.Example", list, std::nullopt));
  // Another spelling of the same remote and the same attestation: the digest is equal, so the
  // entry set does not grow.
  ASSERT_TRUE(append_attestation_ledger(s.layout, "https://host.example/", list, std::nullopt));
  // No attestations this time, but the generation alone is enough to make it write.
  ASSERT_TRUE(append_attestation_ledger(s.layout, "https://HOST.example", {}, 9));
  // The lock file must be gone once the appends have returned.
  EXPECT_FALSE(fs::exists(s.dir / "store.lock"));
  auto ledger = load_attestation_ledger(s.layout);
  ASSERT_TRUE(ledger);
  EXPECT_EQ(ledger->entries, (std::set{attestation_ledger_digest("https://host.example", a)}));
  EXPECT_EQ(ledger->generations,
            (std::map<std::string, std::uint64_t>{{"https://host.example", 9}}));
  EXPECT_EQ(attestation_ledger_lookup(*ledger, "HTTPS://host.example/"), 9u);
  EXPECT_EQ(attestation_ledger_lookup(*ledger, "https://other"), std::nullopt);

  // An unreadable ledger is started afresh with what is appended.
  s.put("attestation-ledger", {15, 0});
  ASSERT_TRUE(append_attestation_ledger(s.layout, "https://other", list, std::nullopt));
  // The earlier entry and the generation 9 are gone; only what this append added remains.
  EXPECT_EQ(load_attestation_ledger(s.layout),
            (AttestationLedger{{attestation_ledger_digest("https://other", a)}, {}}));
}

}  // namespace
}  // namespace varn::core
