// The privacy sweep on the network side: what a relay's store, a forge and a host that lies about
// what it is end up holding, searched for marker texts and for grants a reader is not entitled to.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/cli/relay_peers.hpp"
#include "tests/support/forge_double_process.hpp"
#include "varn-codec/crypto.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-core/store/loose_objects.hpp"
#include "varn-core/store/persist_codec.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNetMarker = "mk-net-restricted-4b7e";
constexpr std::string_view kNetEmbargoMarker = "mk-net-embargoed-c31a";
constexpr std::string_view kNetInternal = "net sweep internal text";

std::string net_sweep_slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Every regular file under the directory whose bytes hold the text.
std::vector<std::string> net_sweep_holders(const fs::path& dir, std::string_view text) {
  std::vector<std::string> found;
  if (!fs::exists(dir)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    if (net_sweep_slurp(entry.path()).find(text) != std::string::npos)
      found.push_back(entry.path().string());
  }
  return found;
}

// The grant blobs a relay's mailbox holds (its index aside).
std::size_t net_sweep_blob_count(const fs::path& relay_dir) {
  std::size_t count = 0;
  const fs::path grants = relay_dir / "grants";
  if (!fs::exists(grants)) return 0;
  for (const auto& entry : fs::directory_iterator(grants))
    if (entry.is_regular_file() && entry.path().filename().string().size() == 64) ++count;
  return count;
}

// One content key a store holds in the clear, with the plaintext it opens and its tier.
struct NetSweepKey {
  std::string key;  // the 32 raw bytes
  std::string plaintext;
  bool sealed_tier;  // restricted or embargoed
};

// Every key of the store's plain keyring and escrow whose object lies loose there, told apart by
// the stored object's own tier.
std::vector<NetSweepKey> net_sweep_keys(const fs::path& store_dir) {
  std::vector<std::pair<codec::Oid, std::string>> held;
  const auto raw = [](const codec::crypto::ContentKey& key) {
    return std::string(reinterpret_cast<const char*>(key.data()), 32);
  };
  const std::string keyring = net_sweep_slurp(store_dir / "keyring");
  auto keys = core::decode_keyring(codec::as_bytes(keyring));
  EXPECT_TRUE(keys.has_value()) << "the keyring is not plain";
  if (keys)
    for (const auto& [address, key] : *keys) held.emplace_back(address, raw(key));
  if (fs::exists(store_dir / "escrow")) {
    const std::string escrow = net_sweep_slurp(store_dir / "escrow");
    auto waiting = core::decode_escrow(codec::as_bytes(escrow));
    EXPECT_TRUE(waiting.has_value()) << "the escrow is not plain";
    if (waiting)
      for (const auto& [address, entry] : *waiting) held.emplace_back(address, raw(entry.first));
  }
  std::vector<NetSweepKey> out;
  for (const auto& [address, key] : held) {
    const std::string stored =
        net_sweep_slurp(core::loose_object_path(store_dir / "objects", address));
    auto object = codec::decode_stored_object(codec::as_bytes(stored));
    if (!object) continue;
    auto content_key = codec::crypto::ContentKey::from_span(codec::as_bytes(key));
    auto opened = codec::open_sealed(*object, *content_key);
    if (!opened) continue;
    out.push_back(
        {key, std::string(opened->begin(), opened->end()), !object->visibility.is_internal()});
  }
  return out;
}

// The raw bytes of the keys whose plaintext holds the text.
std::vector<std::string> net_sweep_keys_of(const std::vector<NetSweepKey>& keys,
                                           std::string_view text) {
  std::vector<std::string> out;
  for (const NetSweepKey& key : keys)
    if (key.plaintext.find(text) != std::string::npos) out.push_back(key.key);
  return out;
}

// Every regular file under the directory that holds any of the byte strings.
std::vector<std::string> net_sweep_any_holders(const fs::path& dir,
                                               const std::vector<std::string>& needles) {
  std::vector<std::string> found;
  for (const std::string& needle : needles)
    for (std::string& file : net_sweep_holders(dir, needle)) found.push_back(std::move(file));
  return found;
}

// alice's restricted file reaches the relay with her standing self-grant; burning it and pushing
// takes the grant out of the mailbox as well as the object. Her other machine, a copy of her store
// from before the burn, then pulls the tombstone and honours it at once (her own key's burn is
// no stranger's to hold for review) and collects grants: the key is gone from every file there
// and was never on the relay, so no saved copy of the ciphertext opens.
TEST(PrivacyNetworkSweep, ABurnPushedTakesTheStandingSelfGrantOffTheRelay) {
  RelayPeers p;
  p.s.write_file("alice/.varnattributes", "sec/** restricted=alice\n");
  p.alice_pushes("sec/a.txt", std::string(kNetMarker) + "\n", "secret");
  const fs::path relay_dir = p.s.home() / "relay-store";
  ASSERT_GT(net_sweep_blob_count(relay_dir), 0u);
  const std::vector<std::string> burned_key =
      net_sweep_keys_of(net_sweep_keys(p.s.work() / "alice" / ".varn"), kNetMarker);
  ASSERT_EQ(burned_key.size(), 1u);
  fs::copy(p.s.work() / "alice", p.s.work() / "alice-too", fs::copy_options::recursive);

  const Result burned = p.alice({"burn", "sec/a.txt"});
  ASSERT_EQ(burned.status, 0) << burned.err;
  const Result pushed = p.alice({"push"});
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  EXPECT_EQ(net_sweep_blob_count(relay_dir), 0u);
  EXPECT_EQ(net_sweep_holders(relay_dir, kNetMarker), std::vector<std::string>{});

  const Result pulled = p.s.run({"pull"}, {}, "alice-too");
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_EQ(p.s.read_file("alice-too/.varn/burn").empty(), false);
  const Result gone = p.s.run({"cat", "sec/a.txt"}, {}, "alice-too");
  EXPECT_NE(gone.status, 0);
  EXPECT_EQ(gone.out.find(kNetMarker), std::string::npos);
  const Result collected = p.s.run({"pull-grants"}, {}, "alice-too");
  expect_ok(collected, "no pending grants at " + p.url + "\n");
  for (const fs::path& dir : {p.s.work() / "alice-too", p.s.work() / "alice", relay_dir}) {
    SCOPED_TRACE(dir.string());
    EXPECT_EQ(net_sweep_any_holders(dir, burned_key), std::vector<std::string>{});
    EXPECT_EQ(net_sweep_holders(dir / ".varn", kNetMarker), std::vector<std::string>{});
  }
}

// A host at a URL shaped as a forge repository's that says it is a relay (a proxy rewrote its
// /info) is refused before anything travels: it would be handed the keys of internal content.
TEST(PrivacyNetworkSweep, AForgeShapedUrlThatClaimsARelayGetsNothing) {
  Session s;
  s.set_env("VARN_CLOCK", std::string(kFixedClock));
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file(".varnattributes", "sec/** restricted=alice\n");
  s.write_file("notes.txt", "internal notes\n");
  s.write_file("sec/a.txt", std::string(kNetMarker) + "\n");
  ASSERT_EQ(s.run({"new", "-m", "one"}).status, 0);
  std::vector<std::string> every_key;
  for (const NetSweepKey& key : net_sweep_keys(s.work() / ".varn")) every_key.push_back(key.key);
  ASSERT_EQ(every_key.size(), 3u);
  std::optional<ForgeDoubleProcess> host;
  host.emplace(forge_double_beside(varn_binary()), s.home() / "host",
               std::vector<std::string>{"--not-forge"});
  ASSERT_NE(host->port(), 0) << host->line();
  // The host decodes a percent-escaped path before it routes, so both spellings name the forge.
  for (const std::string& k : {std::string("/k/"), std::string("/%6b/")}) {
    const std::string url = host->base_url() + k + identity_key_hex(s.work()) + "/repo";
    const Result pushed = s.run({"push", url});
    EXPECT_EQ(pushed.status, 1) << url;
    EXPECT_NE(pushed.err.find(url + " names a repository on a forge (…/k/<owner>/<repo>), but "
                                    "its /info says it is a relay"),
              std::string::npos)
        << pushed.err;
  }
  EXPECT_EQ(net_sweep_holders(s.home() / "host", "internal notes"), std::vector<std::string>{});
  EXPECT_EQ(net_sweep_any_holders(s.home() / "host", every_key), std::vector<std::string>{});
  // Nothing was stowed there: the double files each body it takes as "<n>-<route>".
  const fs::path received = s.home() / "host" / "received";
  if (fs::exists(received)) {
    for (const auto& entry : fs::directory_iterator(received))
      EXPECT_FALSE(entry.path().filename().string().ends_with("-stow")) << entry.path();
  }
}

// bob, no holder of alice's restricted or embargoed file, clones the relay: what he gets (store,
// working tree, every file) holds the internal file and neither marker nor either content key;
// nor does the relay's own store.
TEST(PrivacyNetworkSweep, ACloneByANonHolderHoldsNoSealedMarkerOrKey) {
  RelayPeers p;
  p.s.write_file("alice/.varnattributes", "sec/** restricted=alice\nemb/** embargoed=1900000000\n");
  p.s.write_file("alice/emb/e.txt", std::string(kNetEmbargoMarker) + "\n");
  p.s.write_file("alice/plain.txt", std::string(kNetInternal) + "\n");
  p.alice_pushes("sec/a.txt", std::string(kNetMarker) + "\n", "sealed and plain");
  std::vector<std::string> sealed_keys;
  for (const NetSweepKey& key : net_sweep_keys(p.s.work() / "alice" / ".varn"))
    if (key.sealed_tier) sealed_keys.push_back(key.key);
  ASSERT_EQ(sealed_keys.size(), 2u) << "the restricted and the embargoed key";

  const Result cloned = p.s.run({"clone", p.url, "bob-clone", "--identity", "bob"});
  ASSERT_EQ(cloned.status, 0) << cloned.err;
  EXPECT_EQ(p.s.read_file("bob-clone/plain.txt"), std::string(kNetInternal) + "\n");
  for (const fs::path& dir : {p.s.work() / "bob-clone", p.s.home() / "relay-store"}) {
    SCOPED_TRACE(dir.string());
    for (std::string_view marker : {kNetMarker, kNetEmbargoMarker})
      EXPECT_EQ(net_sweep_holders(dir, marker), std::vector<std::string>{}) << marker;
    EXPECT_EQ(net_sweep_any_holders(dir, sealed_keys), std::vector<std::string>{});
  }
  for (std::string_view marker : {kNetMarker, kNetEmbargoMarker})
    EXPECT_EQ((cloned.out + cloned.err).find(marker), std::string::npos) << marker;
}

// A forge reads published content only: after alice's push its store holds her ciphertext and
// grants sealed to her, and no content key in the clear, of any tier, nor either marker.
TEST(PrivacyNetworkSweep, AForgeHoldsNoContentKeyInTheClear) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file(".varnattributes", "sec/** restricted=alice\nemb/** embargoed=1900000000\n");
  s.write_file("sec/a.txt", std::string(kNetMarker) + "\n");
  s.write_file("emb/e.txt", std::string(kNetEmbargoMarker) + "\n");
  s.write_file("plain.txt", std::string(kNetInternal) + "\n");
  const Result recorded = s.run({"new", "-m", "every tier"});
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  std::vector<std::string> every_key;
  for (const NetSweepKey& key : net_sweep_keys(s.work() / ".varn")) every_key.push_back(key.key);
  ASSERT_EQ(every_key.size(), 4u);
  std::optional<ForgeDoubleProcess> forge;
  forge.emplace(forge_double_beside(varn_binary()), s.home() / "forge", std::vector<std::string>{});
  ASSERT_NE(forge->port(), 0) << forge->line();
  const std::string url = forge->base_url() + "/k/" + identity_key_hex(s.work()) + "/repo";
  const Result pushed = s.run({"push", url});
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  ASSERT_FALSE(net_sweep_holders(s.home() / "forge", "").empty()) << "the forge took the push";
  for (std::string_view text : {kNetMarker, kNetEmbargoMarker, kNetInternal})
    EXPECT_EQ(net_sweep_holders(s.home() / "forge", text), std::vector<std::string>{}) << text;
  EXPECT_EQ(net_sweep_any_holders(s.home() / "forge", every_key), std::vector<std::string>{});
}

// A runner enrolled with `--allow-reveal` for one restricted file: the push that deposits that
// file's new key names it; the job's scratch tree (as its step copies it out), the step's output,
// the runner's folders and the forge hold that file only where the step put it, and the other
// restricted file, never consented, nowhere, neither its text nor its key.
TEST(PrivacyNetworkSweep, ARunnerHoldsOnlyTheRestrictedPathItWasGiven) {
  constexpr std::string_view kOpen = "mk-net-runner-open-6a0f";
  constexpr std::string_view kClosed = "mk-net-runner-closed-e85d";
  Session s;
  s.make_dir("repo");
  s.make_dir("runner");
  s.make_dir("tmp");
  s.set_env("TMPDIR", (s.work() / "tmp").string());
  ASSERT_EQ(s.run({"init", "--identity", "alice"}, {}, "repo").status, 0);
  s.write_file("repo/.varnattributes", "sec/** restricted=alice\n");
  s.write_file("repo/sec/open.txt", std::string(kOpen) + " one\n");
  s.write_file("repo/sec/closed.txt", std::string(kClosed) + "\n");
  s.write_file("repo/.varnpipeline", "build change run sh step.sh\n");
  s.write_file("repo/step.sh",
               "cat sec/open.txt\ncat sec/closed.txt\ncp -R . \"$HOME/scratch-copy\"\nexit 0\n");
  ASSERT_EQ(s.run({"new", "-m", "two sealed files"}, {}, "repo").status, 0);
  const std::vector<NetSweepKey> keys = net_sweep_keys(s.work() / "repo" / ".varn");
  const std::vector<std::string> closed_key = net_sweep_keys_of(keys, kClosed);
  ASSERT_EQ(closed_key.size(), 1u);

  std::optional<ForgeDoubleProcess> forge;
  forge.emplace(forge_double_beside(varn_binary()), s.home() / "forge", std::vector<std::string>{});
  ASSERT_NE(forge->port(), 0) << forge->line();
  const std::string ns = identity_key_hex(s.work() / "repo") + "/demo";
  const std::string url = forge->base_url() + "/k/" + ns;
  ASSERT_EQ(s.run({"push", url}, {}, "repo").status, 0);

  codec::crypto::Ed25519Seed seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed.data()[i] = 0x43;
  const codec::IdentityKeypair runner = codec::IdentityKeypair::from_seed(seed);
  const std::string runner_hex = codec::hex_encode(runner.public_key);
  const Result added =
      s.run({"runner", "add", url, "--name", "r1", "--can", "run", "--paths", "sec,step.sh",
             "--allow-reveal", "sec/open.txt", "--pubkey", runner_hex},
            {}, "repo");
  ASSERT_EQ(added.status, 0) << added.err;
  const std::string named =
      "  restricted content handed to runner r1 (consented with --allow-reveal): sec/open.txt\n";
  EXPECT_NE(added.err.find(named), std::string::npos) << added.err;

  // A new version of the consented file: the push that hands the runner its key names it.
  s.write_file("repo/sec/open.txt", std::string(kOpen) + " two\n");
  ASSERT_EQ(s.run({"new", "-m", "open again"}, {}, "repo").status, 0);
  const Result pushed = s.run({"push", url}, {}, "repo");
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  EXPECT_NE(pushed.err.find("deposited 1 key(s) to runner r1"), std::string::npos) << pushed.err;
  EXPECT_NE(pushed.err.find(named), std::string::npos) << pushed.err;
  EXPECT_EQ(pushed.err.find("closed.txt"), std::string::npos) << pushed.err;

  const Result head = s.run({"log", "--porcelain", "-n", "1"}, {}, "repo");
  std::string version;
  for (const std::string& field : tab_fields(text_lines(head.out).at(0)))
    if (field.size() == 64 && version.empty()) version = field;
  ASSERT_EQ(version.size(), 64u) << head.out;
  ASSERT_EQ(forge->post("/_double/job?ns=" + ns, version + " 0 1 0 1 1").status, 200);
  std::string seed_hex;
  for (std::size_t i = 0; i < seed.size(); ++i) seed_hex += "43";
  s.write_file("runner/home",
               "VARN_RUNNER_FORGE=" + url +
                   "\nVARN_RUNNER_NAME=r1\nVARN_RUNNER_CAN=run\nVARN_RUNNER_PUBKEY=" + runner_hex +
                   "\nVARN_RUNNER_KEY=" + seed_hex + "\n");
  fs::permissions(s.work() / "runner" / "home", fs::perms::owner_read | fs::perms::owner_write);
  const Result ran = s.run({"runner", "once", "--home", "home"}, {}, "runner");
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  ASSERT_TRUE(ran.out.starts_with("passed change run job on ")) << ran.out << ran.err;

  // The scratch tree held the consented file at its new version, and not the other.
  EXPECT_EQ(s.read_file(s.home() / "scratch-copy" / "sec" / "open.txt"),
            std::string(kOpen) + " two\n");
  EXPECT_FALSE(fs::exists(s.home() / "scratch-copy" / "sec" / "closed.txt"));
  EXPECT_EQ((ran.out + ran.err).find(kClosed), std::string::npos) << ran.out << ran.err;
  for (const fs::path& dir : {s.home(), s.work() / "runner", s.work() / "tmp"}) {
    SCOPED_TRACE(dir.string());
    EXPECT_EQ(net_sweep_holders(dir, kClosed), std::vector<std::string>{});
    EXPECT_EQ(net_sweep_any_holders(dir, closed_key), std::vector<std::string>{});
  }
  // The step's output reached the forge sealed to the owner, so not even the consented text.
  EXPECT_EQ(net_sweep_holders(s.home() / "forge", kOpen), std::vector<std::string>{});
}

}  // namespace
}  // namespace varn::test
