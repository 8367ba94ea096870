// `grant-status` and `embargo-status` as a user runs them: the embargo answer before, at and
// after its reveal time, a path the heads no longer hold, the grant table with a file grant and
// relay grants, and the two notes of a change tree that the seal contradicts or cannot back.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/cli/store_fixture.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/grant_bundles.hpp"
#include "varn-core/engine/load.hpp"
#include "varn-core/engine/persist.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-identity/peers.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;
using codec::Oid;
using codec::Visibility;

constexpr std::string_view kWarningTail =
    " for this path, and the seal\n"
    "  says otherwise. The answer above is the seal's, because that is the field\n"
    "  `sealed::open`'s embargo gate reads. A tree entry's visibility rides under\n"
    "  no signature, so an ingested tree is trusted rather than verified (#1581).\n";

// A repository of alice whose one change records an embargoed news.md, a restricted plan.md,
// a plain a.txt and docs/c.md.
struct EmbargoRepo {
  Session s;
  EmbargoRepo() {
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file(".varnattributes", "news.md embargoed=1800000000\nplan.md restricted=alice,bob\n");
    s.write_file("news.md", "launch\n");
    s.write_file("plan.md", "the plan\n");
    s.write_file("a.txt", "alpha\n");
    s.write_file("docs/c.md", "gamma\n");
    const Result r = s.run({"new", "-m", "first"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
};

TEST(EmbargoStatus, EmbargoedUntilItsRevealTimeThenRevealed) {
  EmbargoRepo repo;
  Session& s = repo.s;
  expect_ok(s.run({"embargo-status", "news.md"}),
            "news.md: embargoed until 1800000000 (2027-01-15 08:00:00 UTC)\n");
  s.set_env("VARN_CLOCK", "1799999999");
  expect_ok(s.run({"embargo-status", "news.md"}),
            "news.md: embargoed until 1800000000 (2027-01-15 08:00:00 UTC)\n");
  s.set_env("VARN_CLOCK", "1800000000");
  expect_ok(s.run({"embargo-status", "news.md"}), "news.md: revealed\n");
  s.set_env("VARN_CLOCK", "1900000000");
  expect_ok(s.run({"embargo-status", "news.md"}), "news.md: revealed\n");
}

TEST(EmbargoStatus, OtherTiersAreNotEmbargoedAndSayNothingMore) {
  EmbargoRepo repo;
  Session& s = repo.s;
  expect_ok(s.run({"embargo-status", "a.txt"}), "a.txt: not embargoed\n");
  // The seal keeps the holders the tree names, so they agree and no note follows.
  expect_ok(s.run({"embargo-status", "plan.md"}), "plan.md: not embargoed\n");
  // A path typed with backslashes names the same file and is shown with slashes.
  expect_ok(s.run({"embargo-status", "docs\\c.md"}), "docs/c.md: not embargoed\n");
}

TEST(GrantAndEmbargoStatus, UnknownPathsAndAMissingPath) {
  EmbargoRepo repo;
  Session& s = repo.s;
  expect_refused(s.run({"grant-status", "nope.txt"}),
                 refusal("path 'nope.txt' not found in current change"));
  expect_refused(s.run({"embargo-status", "nope.txt"}),
                 refusal("path 'nope.txt' not found in any recorded change"));
  expect_refused(s.run({"grant-status"}), refusal("grant-status requires <path>"));
  expect_refused(s.run({"embargo-status"}), refusal("embargo-status requires <path>"));
}

TEST(GrantAndEmbargoStatus, APathOnlyAnOlderChangeRecords) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file(".varnattributes", "plan.md restricted=alice,bob\n");
  s.write_file("plan.md", "the plan\n");
  s.write_file("a.txt", "alpha\n");
  ASSERT_EQ(s.run({"new", "-m", "first"}).status, 0);
  fs::remove(s.work() / "plan.md");
  const Result second = s.run({"new", "-m", "drop the plan"});
  ASSERT_EQ(second.status, 0) << second.err;
  // grant-status asks of the current content only; embargo-status looks back through history.
  expect_refused(s.run({"grant-status", "plan.md"}),
                 refusal("path 'plan.md' not found in current change"));
  expect_ok(s.run({"embargo-status", "plan.md"}), "plan.md: not embargoed\n");
}

std::string grant_status_row(const std::string& grantee, const std::string& when,
                             const std::string& via, const std::string& grantor) {
  auto pad = [](std::string text, std::size_t width) {
    if (text.size() < width) text.resize(width, ' ');
    return text;
  };
  return pad(grantee, 16) + " " + pad(when, 24) + " " + pad(via, 6) + " " + grantor + "\n";
}

TEST(GrantStatus, NoGrantsThenATableOfFileAndRelayGrants) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file("docs/a.txt", "alpha\n");
  ASSERT_EQ(s.run({"new", "-m", "first"}).status, 0);
  expect_ok(s.run({"grant-status", "docs/a.txt"}), "no grants found for docs/a.txt\n");

  // Two peers' keys: one registered as dave, one nobody registered.
  const codec::IdentityKeypair dave = codec::IdentityKeypair::generate();
  const codec::IdentityKeypair stranger = codec::IdentityKeypair::generate();
  const auto dave_line = identity::ed25519_to_openssh_line(dave.public_key);
  ASSERT_TRUE(dave_line.has_value());
  ASSERT_EQ(s.run({"peer", "add", "dave", *dave_line}).status, 0);

  // The rows go in through the engine, as the grant verbs file them: a file grant (whose bundle
  // the user would carry over) and two grants that arrived by relay.
  {
    const core::StoreLayout layout = core::StoreLayout::primary(s.work() / ".varn");
    auto engine = core::load_engine_state(layout, s.work(), true, true);
    ASSERT_TRUE(engine.has_value()) << codec::codec_error_display(engine.error());
    auto address = core::path_content_address(*engine, "docs/a.txt");
    ASSERT_TRUE(address.has_value());
    auto bundle = core::build_grant_bundle(*engine, *address, "bob", 1700000000, std::nullopt);
    ASSERT_TRUE(bundle.has_value()) << codec::codec_error_display(bundle.error());
    core::record_grant_row(*engine, *address, "carol", codec::PublicKey{}, dave.public_key,
                           1700000300, std::nullopt);
    core::record_grant_row(*engine, *address, "aaron", codec::PublicKey{}, stranger.public_key,
                           1700000300, 1800000000);
    auto persisted = core::persist_engine_checked(*engine, layout);
    ASSERT_TRUE(persisted.has_value()) << codec::codec_error_display(persisted.error());
  }

  const std::string stranger_short =
      codec::hex_encode(std::span(stranger.public_key.data(), 4)) + "…";
  const std::string table =
      "grants for docs/a.txt:\n\n" + grant_status_row("grantee", "granted_at", "via", "grantor") +
      std::string(72, '-') + "\n" +
      grant_status_row("bob", "2023-11-14 22:13:20 UTC", "file", "(file)") +
      grant_status_row("aaron", "2023-11-14 22:18:20 UTC", "relay", stranger_short) +
      grant_status_row("carol", "2023-11-14 22:18:20 UTC", "relay", "dave");
  expect_ok(s.run({"grant-status", "docs/a.txt"}), table);
  expect_ok(s.run({"grant-status", "docs\\a.txt"}), table);
  // Typed from a subdirectory, relative to it; shown from the root.
  const Result from_docs = s.run({"grant-status", "a.txt"}, {}, "docs");
  EXPECT_EQ(from_docs.out, table);
  EXPECT_EQ(from_docs.status, 0);
}

// A store made by hand, so a tree entry can claim what its seal does not say: the seal of x.txt
// says Internal while the tree claims an embargo, y.txt names an object the store never held, and
// z.txt agrees with its seal.
TEST(EmbargoStatus, ATreeTheSealContradictsOrCannotBack) {
  Session s;
  HandStore store(s.work() / ".varn");
  const Oid internal = store.content("plain");
  store.put_loose(internal);
  const Oid missing = store.content("never stored");
  auto sealed = codec::seal_object(codec::as_bytes("held back"), Visibility::embargoed(1800000000));
  ASSERT_TRUE(sealed.has_value());
  const Oid embargoed = sealed->address;
  store.put_loose_bytes(embargoed, *codec::encode_stored_object(sealed->object));

  codec::ChangeNode node = HandStore::version(1, "hand made", {});
  codec::ManifestMap tree;
  tree.emplace("x.txt", codec::ManifestEntry{internal, Visibility::embargoed(1706745600)});
  tree.emplace("y.txt", codec::ManifestEntry{missing, Visibility::embargoed(1800000000)});
  tree.emplace("z.txt", codec::ManifestEntry{embargoed, Visibility::embargoed(1800000000)});
  tree.emplace("w.txt", codec::ManifestEntry{embargoed, Visibility::restricted({"bob"})});
  node.manifest = codec::Manifest(std::move(tree));
  store.write_graph({node});

  expect_ok(s.run({"embargo-status", "x.txt"}),
            "x.txt: not embargoed\n"
            "  warning: the recorded change tree claims embargoed until 2024-02-01" +
                std::string(kWarningTail));
  expect_ok(s.run({"embargo-status", "w.txt"}),
            "w.txt: embargoed until 1800000000 (2027-01-15 08:00:00 UTC)\n"
            "  warning: the recorded change tree claims restricted=bob" +
                std::string(kWarningTail));
  expect_ok(s.run({"embargo-status", "y.txt"}),
            "y.txt: embargoed until 1800000000 (2027-01-15 08:00:00 UTC)\n"
            "  source: the recorded change tree, NOT the seal — object not found: " +
                codec::oid_short_hex(missing) +
                "\n"
                "  Not a guarantee: the embargo gate reads the seal's own visibility, and\n"
                "  nothing enforces that the two agree on a tree that arrived from a peer\n"
                "  (#1581). `varn verify` tells a missing object from a corrupt one.\n");
  expect_ok(s.run({"embargo-status", "z.txt"}),
            "z.txt: embargoed until 1800000000 (2027-01-15 08:00:00 UTC)\n");
}

}  // namespace
}  // namespace varn::test
