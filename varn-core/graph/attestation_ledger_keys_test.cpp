/*
 * Rebuilds the hashed bytes by hand and checks that the digest matches them, so a change of field
 * order, width or domain text fails here. Ids already stored depend on that layout.
 */
#include "varn-core/graph/attestation_ledger_keys.hpp"

#include <gtest/gtest.h>

#include "varn-codec/crypto.hpp"
#include "varn-codec/wire.hpp"

namespace varn::core {
namespace {

TEST(AttestationLedgerKeys, DigestOverCanonicalUrlAndUnsignedFields) {
  codec::Attestation a;
  a.subject[0] = 1;
  a.signer[0] = 2;
  a.body = "reviewed";
  a.signature[0] = 3;

  // The layout spelled out: domain with its zero byte, url length, url, subject, signer, body
  // length, body.
  codec::Bytes expected_input;
  const std::string domain("varn attestation ledger v1", 26);
  expected_input.insert(expected_input.end(), domain.begin(), domain.end());
  expected_input.push_back(0);
  const std::string url = "https://forge.example/r";
  // The URL has 23 characters, so one byte and seven zeros make the eight-byte little-endian
  // length.
  expected_input.push_back(static_cast<std::uint8_t>(url.size()));
  expected_input.insert(expected_input.end(), 7, 0);
  expected_input.insert(expected_input.end(), url.begin(), url.end());
  expected_input.insert(expected_input.end(), a.subject.begin(), a.subject.end());
  expected_input.insert(expected_input.end(), a.signer.begin(), a.signer.end());
  expected_input.push_back(8);
  expected_input.insert(expected_input.end(), 7, 0);
  expected_input.insert(expected_input.end(), a.body.begin(), a.body.end());

  // Capitals in scheme and host and the closing slash must vanish before hashing, or the digest
  // would differ from the hand-built one.
  const codec::Oid digest = attestation_ledger_digest("HTTPS://Forge.Example/r/", a);
  EXPECT_EQ(digest, codec::crypto::blake3(expected_input));
  codec::Attestation resigned = a;
  // Only the signature differs, and the digest must not.
  resigned.signature[0] = 9;
  EXPECT_EQ(attestation_ledger_digest("https://forge.example/r", resigned), digest);

  std::set<codec::Oid> entries;
  ledger_digest_insert(entries, "https://forge.example/r", a);
  EXPECT_EQ(entries, std::set<codec::Oid>{digest});
}

}  // namespace
}  // namespace varn::core
