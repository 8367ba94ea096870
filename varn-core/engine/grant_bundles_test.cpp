#include "varn-core/engine/grant_bundles.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "varn-codec/bundle.hpp"
#include "varn-codec/crypto.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/store/loose_objects.hpp"
#include "varn-core/testing/persisted_store.hpp"

namespace varn::core {
namespace {

using codec::CodecErrorKind;
using codec::Oid;
using codec::Visibility;

// A grant the trail records as received: no keys, as a file grant's row is.
void received(Engine& engine, const Oid& address, std::string grantee,
              std::optional<std::uint64_t> expires_at, std::uint64_t granted_at = 10) {
  manifest_record_grant(engine.grants, address,
                        GrantAuditRow{std::move(grantee), {}, {}, granted_at, expires_at});
}

Oid sealed_text(Engine& engine, std::string_view text, Visibility visibility) {
  auto address = seal_and_store(engine, codec::as_bytes(text), std::move(visibility));
  if (!address) ADD_FAILURE() << codec::codec_error_display(address.error());
  return *address;
}

// The object and key a bundle carries, checked to be exactly one of each for the address.
void expect_targeted(const codec::Bytes& bytes, const Oid& address, std::string_view grantee,
                     const Engine& engine) {
  auto bundle = codec::decode_bundle(bytes);
  ASSERT_TRUE(bundle.has_value()) << codec::codec_error_display(bundle.error());
  EXPECT_EQ(bundle->kind(), codec::BundleKind::TargetedGrant);
  EXPECT_EQ(std::get<codec::TargetedGrant>(bundle->fields).grantee, grantee);
  ASSERT_EQ(bundle->body.objects.size(), 1u);
  ASSERT_EQ(bundle->body.keys.size(), 1u);
  // The wire keeps no holder list, so the sealed bytes are what must match.
  const codec::SealedObject& carried = bundle->body.objects.at(address);
  const codec::SealedObject& held = **engine.objects().read_object(address);
  EXPECT_EQ(carried.ciphertext, held.ciphertext);
  EXPECT_EQ(carried.nonce, held.nonce);
  EXPECT_EQ(bundle->body.keys.at(address), engine.keyring.at(address));
  EXPECT_TRUE(bundle->body.changes.empty());
  EXPECT_TRUE(bundle->body.attestations.empty());
  // The bundle opens its own object: what the grantee applies is readable.
  auto plain = codec::read_sealed_object(carried, address, bundle->body.keys, 1'000'000);
  EXPECT_EQ(plain, codec::read_sealed_object(held, address, engine.keyring, 1'000'000));
  EXPECT_TRUE(plain.has_value());
}

TEST(CollectSealedGrants, SortsEveryGrantOfThisIdentityIntoOneList) {
  Engine engine = engine_for_new_store("/r", "me");
  const std::uint64_t now = 500;
  const Oid live = sealed_text(engine, "live", Visibility::internal());
  const Oid until_later = sealed_text(engine, "until later", Visibility::restricted({"me"}));
  const Oid lapsed = sealed_text(engine, "lapsed", Visibility::internal());
  const Oid keyless = sealed_text(engine, "keyless", Visibility::internal());
  engine.keyring.erase(keyless);
  const Oid others = sealed_text(engine, "someone else's", Visibility::internal());
  // A key held for an object the store no longer has.
  const Oid gone = codec::seal_object(codec::as_bytes("gone"), Visibility::internal())->address;
  engine.keyring.emplace(gone, codec::crypto::ContentKey{});

  received(engine, live, "me", std::nullopt);
  received(engine, until_later, "me", 900);
  received(engine, lapsed, "me", now);  // expiring exactly now counts as expired
  received(engine, keyless, "me", std::nullopt);
  received(engine, gone, "me", std::nullopt);
  received(engine, others, "bob", std::nullopt);
  const GrantAuditTrail before = engine.grants;

  auto wave = collect_sealed_grants(engine, now);
  ASSERT_TRUE(wave.has_value()) << codec::codec_error_display(wave.error());

  std::map<Oid, std::optional<std::uint64_t>> built;
  for (const ReissuedGrant& grant : wave->bundles) {
    built.emplace(grant.address, grant.expires_at);
    expect_targeted(grant.bundle, grant.address, "me", engine);
  }
  EXPECT_EQ(built, (std::map<Oid, std::optional<std::uint64_t>>{{live, std::nullopt},
                                                                {until_later, 900}}));
  EXPECT_EQ(wave->expired, std::vector<Oid>{lapsed});
  std::set<Oid> unavailable(wave->unavailable.begin(), wave->unavailable.end());
  EXPECT_EQ(unavailable, (std::set<Oid>{keyless, gone}));
  EXPECT_EQ(wave->unavailable.size(), 2u);
  // The grants being re-issued are still live, so the rows re-issuing them leave them standing.
  EXPECT_EQ(engine.grants, before);
}

TEST(CollectSealedGrants, NothingRecordedForThisIdentityIsAnEmptyWave) {
  Engine engine = engine_for_new_store("/r", "me");
  received(engine, sealed_text(engine, "x", Visibility::internal()), "bob", std::nullopt);
  auto wave = collect_sealed_grants(engine, 1);
  ASSERT_TRUE(wave.has_value());
  EXPECT_TRUE(wave->bundles.empty());
  EXPECT_TRUE(wave->expired.empty());
  EXPECT_TRUE(wave->unavailable.empty());
}

TEST(CollectSealedGrants, ADamagedObjectEndsTheWalk) {
  testing::PersistedStore store;
  Oid address;
  {
    Engine engine = store.load();
    address = sealed_text(engine, "soon damaged", Visibility::internal());
    ASSERT_TRUE(persist_engine_checked(engine, store.layout).has_value());
  }
  const auto path = loose_object_path(store.layout.store_dir / "objects", address);
  ASSERT_TRUE(std::filesystem::exists(path));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "not a sealed object";

  Engine engine = store.load();
  received(engine, address, "me", std::nullopt);
  auto wave = collect_sealed_grants(engine, 1);
  ASSERT_FALSE(wave.has_value());
  EXPECT_NE(wave.error().kind(), CodecErrorKind::NotFound);
  EXPECT_NE(wave.error().kind(), CodecErrorKind::Unauthorized);
}

TEST(BuildGrantBundle, RecordsAFileGrantWithTheCallersExpiry) {
  Engine engine = engine_for_new_store("/r", "me");
  const Oid address = sealed_text(engine, "for carol", Visibility::restricted({"me", "carol"}));
  auto bytes = build_grant_bundle(engine, address, "carol", 70, 80);
  ASSERT_TRUE(bytes.has_value()) << codec::codec_error_display(bytes.error());
  expect_targeted(*bytes, address, "carol", engine);
  // The expiry lives only in the row: a targeted grant has nowhere to carry it.
  const GrantAuditRow* row = grant_record_get(engine.grants, address, "carol");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(*row, (GrantAuditRow{"carol", {}, {}, 70, 80}));
}

TEST(BuildGrantBundle, AnEmbargoHoldsTheKeyBackUntilItsRevealTime) {
  Engine engine = engine_for_new_store("/r", "me");
  const Oid address = sealed_text(engine, "news", Visibility::embargoed(1000));
  ASSERT_TRUE(engine.escrow.contains(address));
  const std::string refusal = "not authorized to read " + codec::oid_short_hex(address);

  // Escrowed until 1000: no key to hand out, and nothing recorded.
  auto early = build_grant_bundle(engine, address, "carol", 999, std::nullopt);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().kind(), CodecErrorKind::Unauthorized);
  EXPECT_EQ(codec::codec_error_display(early.error()), refusal);
  EXPECT_TRUE(engine.grants.empty());

  // A key already in the keyring still waits for the seal's own reveal time.
  engine.keyring.emplace(address, engine.escrow.at(address).first);
  auto keyed_early = build_grant_bundle(engine, address, "carol", 999, std::nullopt);
  ASSERT_FALSE(keyed_early.has_value());
  EXPECT_EQ(codec::codec_error_display(keyed_early.error()), refusal);
  engine.keyring.erase(address);

  // At the reveal time the escrow releases the key and the grant goes out.
  auto due = build_grant_bundle(engine, address, "carol", 1000, std::nullopt);
  ASSERT_TRUE(due.has_value()) << codec::codec_error_display(due.error());
  EXPECT_FALSE(engine.escrow.contains(address));
  expect_targeted(*due, address, "carol", engine);
}

}  // namespace
}  // namespace varn::core
