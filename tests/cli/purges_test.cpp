// `purges`: burn requests another repository signed, held here because their signer is no
// registered peer. The listing, `--trust` (registers the burner and destroys the bytes),
// `--discard` (drops the requests and keeps the bytes), their refusals, and the held files no form
// may touch.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/purge_record.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/oplog.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/burn_file.hpp"
#include "varn-core/store/grant_files.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/loose_objects.hpp"
#include "varn-core/store/persist_codec.hpp"
#include "varn-identity/key_files.hpp"
#include "varn-identity/peers.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kBurnedAt = 1767000000;
// 2025-12-30 13:06:40 UTC.
constexpr std::uint64_t kReceivedAt = 1767100000;

std::string purges_slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void purges_spill(const fs::path& path, const codec::Bytes& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// A held file as the save writes one: the received time, then the record.
codec::Bytes held_file_bytes(const codec::PurgeRecord& record, std::uint64_t received_at) {
  codec::ByteWriter out;
  out.write_u64(received_at);
  codec::write_purge_record(out, record);
  return std::move(out.buffer());
}

std::string hex_of(const codec::Oid& address) {
  return codec::hex_encode(address.span());
}
std::string hex_of(const codec::PublicKey& key) {
  return codec::hex_encode(key.span());
}

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Repository X records three files and is copied to Y before X burns launch.txt; Y (with an
// identity of its own) holds X's signed request in quarantine, beside held files that are wrong in
// one way each and must never be listed, honoured or removed.
struct PurgesRepos {
  Session s;
  fs::path x;
  fs::path y;
  codec::IdentityKeypair burner;
  codec::Oid secret, other, third;
  codec::BurnRecord request;
  std::string burner_hex;
  std::map<fs::path, std::string> strays;  // held files that must stay as they are

  PurgesRepos() {
    x = s.work() / "x";
    y = s.work() / "y";
    s.make_dir("x");
    EXPECT_EQ(s.run({"init", "--identity", "xavier"}, {}, x).status, 0);
    s.write_file("x/launch.txt", "the launch code\n");
    s.write_file("x/other.txt", "other\n");
    s.write_file("x/third.txt", "third\n");
    EXPECT_EQ(s.run({"new", "-m", "first"}, {}, x).status, 0);
    fs::copy(x, y, fs::copy_options::recursive);
    fs::remove(y / ".varn/id");
    fs::remove(y / ".varn/id.pub");
    EXPECT_EQ(s.run({"keygen"}, {}, y).status, 0);

    burner = identity::load_identity_keypair(x / ".varn").value();
    burner_hex = hex_of(burner.public_key);
    const std::string graph = purges_slurp(core::graph_path(layout()));
    const auto nodes = core::decode_graph_file(codec::as_bytes(graph)).value();
    EXPECT_EQ(nodes.size(), 1u);
    secret = codec::manifest_lookup(nodes.at(0).manifest, "launch.txt").value();
    other = codec::manifest_lookup(nodes.at(0).manifest, "other.txt").value();
    third = codec::manifest_lookup(nodes.at(0).manifest, "third.txt").value();
    request = signed_request(burner, secret, "launch.txt");
    purges_spill(held(burner_hex, hex_of(secret)), held_file_bytes(request, kReceivedAt));

    const auto stranger = codec::IdentityKeypair::generate();
    codec::BurnRecord forged = signed_request(burner, other, "other.txt");
    forged.path = "elsewhere.txt";
    const std::vector<std::pair<fs::path, codec::Bytes>> wrong = {
        // A valid request in a directory that is not its signer's.
        {held(hex_of(stranger.public_key), hex_of(secret)), held_file_bytes(request, kReceivedAt)},
        // A valid request filed under another object's name.
        {held(burner_hex, hex_of(third)), held_file_bytes(request, kReceivedAt)},
        // The burner's name on a request it never signed.
        {held(burner_hex, hex_of(other)), held_file_bytes(forged, kReceivedAt)},
        // Too short to hold even the received time.
        {held(burner_hex, std::string(64, 'c')), codec::Bytes{1, 2, 3}},
    };
    for (const auto& [path, bytes] : wrong) {
      purges_spill(path, bytes);
      strays.emplace(path, std::string(bytes.begin(), bytes.end()));
    }
  }

  static codec::BurnRecord signed_request(const codec::IdentityKeypair& who,
                                          const codec::Oid& target, std::string path) {
    codec::BurnRecord r{target,         std::move(path), codec::BurnTier::BestEffort,
                        who.public_key, kBurnedAt,       {}};
    r.signature = who.sign(codec::burn_signing_bytes(r.target, r.path, r.tier, r.burner, r.at));
    return r;
  }

  core::StoreLayout layout() const { return core::StoreLayout::primary(y / ".varn"); }
  fs::path held(const std::string& dir, const std::string& name) const {
    return y / ".varn/quarantine-purges" / dir / name;
  }
  fs::path loose(const codec::Oid& address) const {
    return core::loose_object_path(core::objects_path(layout()), address);
  }
  Result run(const std::vector<std::string>& args) const { return s.run(args, {}, y); }

  void expect_strays_untouched() const {
    for (const auto& [path, bytes] : strays) {
      SCOPED_TRACE(path.string());
      EXPECT_TRUE(fs::exists(path));
      EXPECT_EQ(purges_slurp(path), bytes);
    }
    // The objects the wrong files name still read, loose or packed.
    expect_ok(run({"cat", "other.txt"}), "other\n");
    expect_ok(run({"cat", "third.txt"}), "third\n");
  }
};

TEST(Purges, ListsOnlyTheRequestsThatHoldUp) {
  PurgesRepos r;
  const std::string listing =
      "1 held burn request(s):\n"
      "\n"
      "burner (pubkey hex)" +
      std::string(45, ' ') + " oid" + std::string(61, ' ') + " received\n" + std::string(150, '-') +
      "\n" + r.burner_hex + " " + hex_of(r.secret) +
      " 2025-12-30 13:06:40 UTC\n"
      "\n"
      "these bytes are still held here. `varn purges --trust <pubkey-hex>` registers the burner "
      "as a peer and DESTROYS them; `varn purges --discard <pubkey-hex>` drops the request and "
      "keeps them\n";
  expect_ok(r.run({"purges"}), listing);
  expect_ok(r.run({"purges", "--quarantined"}), listing);
  r.expect_strays_untouched();

  Session empty;
  ASSERT_EQ(empty.run({"init", "--identity", "yvonne"}).status, 0);
  expect_ok(empty.run({"purges"}), "no quarantined purge requests\n");
  expect_ok(empty.run({"purges", "--quarantined"}), "no quarantined purge requests\n");
}

// A key that is not 64 hex digits, and a key with no request that holds up (only a misplaced
// file sits in its directory), are refused by both forms before anything changes.
TEST(Purges, RefusalsChangeNothing) {
  PurgesRepos r;
  const std::string peers_before = purges_slurp(r.y / ".varn/peers");
  std::string stranger_dir;
  for (const auto& [path, _] : r.strays) {
    if (path.parent_path().filename() != r.burner_hex)
      stranger_dir = path.parent_path().filename().string();
  }
  ASSERT_EQ(stranger_dir.size(), 64u);
  for (const std::string flag : {"--trust", "--discard"}) {
    SCOPED_TRACE(flag);
    expect_refused(r.run({"purges", flag, "abc"}),
                   refusal("expected a 64-character hex pubkey, got 'abc'"));
    expect_refused(r.run({"purges", flag, r.burner_hex + "0"}),
                   refusal("expected a 64-character hex pubkey, got '" + r.burner_hex + "0'"));
    const std::string not_hex = "../" + r.burner_hex.substr(3);
    expect_refused(r.run({"purges", flag, not_hex}),
                   refusal("expected a 64-character hex pubkey, got '" + not_hex + "'"));
    expect_refused(r.run({"purges", flag, stranger_dir}),
                   refusal("no quarantined purge requests from " + stranger_dir));
    expect_refused(r.run({"purges", flag, upper(stranger_dir)}),
                   refusal("no quarantined purge requests from " + stranger_dir));
  }
  EXPECT_EQ(purges_slurp(r.y / ".varn/peers"), peers_before);
  EXPECT_TRUE(fs::exists(r.held(r.burner_hex, hex_of(r.secret))));
  EXPECT_TRUE(fs::exists(r.loose(r.secret)));
  r.expect_strays_untouched();
}

TEST(Purges, DiscardDropsTheRequestsAndKeepsTheBytes) {
  PurgesRepos r;
  const std::string peers_before = purges_slurp(r.y / ".varn/peers");
  const auto ops_before = core::load_op_log(r.layout()).value().size();
  expect_ok(r.run({"purges", "--discard", r.burner_hex}),
            "discarded 1 held burn request(s) from " + r.burner_hex + " — nothing was destroyed\n");
  EXPECT_FALSE(fs::exists(r.held(r.burner_hex, hex_of(r.secret))));
  EXPECT_TRUE(fs::exists(r.loose(r.secret)));
  expect_ok(r.run({"cat", "launch.txt"}), "the launch code\n");
  EXPECT_EQ(purges_slurp(r.y / ".varn/peers"), peers_before);
  EXPECT_EQ(core::load_op_log(r.layout()).value().size(), ops_before);
  r.expect_strays_untouched();
  expect_ok(r.run({"purges"}), "no quarantined purge requests\n");
  expect_refused(r.run({"purges", "--discard", r.burner_hex}),
                 refusal("no quarantined purge requests from " + r.burner_hex));
}

// The key typed in upper case names the same burner: it is registered under the lower-case name,
// its one valid request is honoured, and the bytes it names leave this repository for good.
TEST(Purges, TrustRegistersTheBurnerAndDestroysWhatItsRequestsName) {
  PurgesRepos r;
  const std::string shown = upper(r.burner_hex);
  ASSERT_NE(shown, r.burner_hex);
  ASSERT_TRUE(fs::exists(r.loose(r.secret)));
  // `--trust` wins over `--discard` given beside it.
  expect_ok(r.run({"purges", "--discard", r.burner_hex, "--trust", shown}),
            "registered peer '" + r.burner_hex + "'\n" + "  destroyed " + hex_of(r.secret) +
                " (requested at 1767100000)\n" + "honored 1/1 held burn request(s) from " +
                r.burner_hex + "\n" +
                "  those bytes are gone from this machine; the change graph is untouched, so "
                "`surface` labels the paths burned rather than failing.\n");

  const identity::PeerRegistry peers = identity::load_peers(r.y / ".varn");
  ASSERT_TRUE(peers.contains(r.burner_hex));
  EXPECT_EQ(peers.at(r.burner_hex), identity::ed25519_to_openssh_line(r.burner.public_key).value());
  EXPECT_FALSE(peers.contains(shown));

  EXPECT_FALSE(fs::exists(r.loose(r.secret)));
  EXPECT_FALSE(fs::exists(r.held(r.burner_hex, hex_of(r.secret))));
  EXPECT_TRUE(core::load_burn(r.layout()).value().contains(r.secret));
  const auto passed_on = core::load_purges(r.layout()).value();
  EXPECT_EQ(passed_on, std::vector<codec::PurgeRecord>{r.request});
  r.expect_strays_untouched();
  expect_ok(r.run({"purges"}), "no quarantined purge requests\n");

  const std::vector<core::OpRecord> ops = core::load_op_log(r.layout()).value();
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(ops.back().kind, "purges");
  EXPECT_EQ(ops.back().description, "purges --trust " + r.burner_hex + " (1 honored)");
  EXPECT_TRUE(ops.back().barrier);
  expect_refused(r.run({"undo"}),
                 refusal("refusing to undo across a barrier (op " +
                         std::to_string(ops.back().number) + ", purges --trust " + r.burner_hex +
                         " (1 honored)).\n      this operation changed permission or key state "
                         "that undo cannot retract."));
}

// A target inside a pack cannot be destroyed by deleting a file: the save refuses, the request
// stays held and nothing is recorded, the store still opens and reads, and once the pack is
// rewritten the same request is honoured.
TEST(Purges, APackedTargetStaysHeldUntilTheRepack) {
  PurgesRepos r;
  ASSERT_EQ(r.run({"gc", "--pack"}).status, 0);
  ASSERT_FALSE(fs::exists(r.loose(r.secret)));
  const auto ops_before = core::load_op_log(r.layout()).value().size();

  const Result stopped = r.run({"purges", "--trust", r.burner_hex});
  EXPECT_EQ(stopped.status, 0);
  EXPECT_EQ(stopped.out, "registered peer '" + r.burner_hex + "'\n" +
                             "honored 0/1 held burn request(s) from " + r.burner_hex + "\n");
  EXPECT_TRUE(stopped.err.starts_with("varn: could not honor purge " + hex_of(r.secret) + ": "))
      << stopped.err;
  EXPECT_NE(stopped.err.find("inside a pack"), std::string::npos) << stopped.err;
  EXPECT_TRUE(fs::exists(r.held(r.burner_hex, hex_of(r.secret))));
  // The tombstone is written and forward-only, so the barrier stands though nothing was honoured.
  const auto ops = core::load_op_log(r.layout()).value();
  ASSERT_EQ(ops.size(), ops_before + 1);
  EXPECT_EQ(ops.back().description, "purges --trust " + r.burner_hex + " (0 honored)");
  EXPECT_TRUE(ops.back().barrier);
  const Result verified = r.run({"verify"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  r.expect_strays_untouched();

  ASSERT_EQ(r.run({"gc", "--pack"}).status, 0);
  expect_ok(r.run({"purges", "--trust", r.burner_hex}),
            "registered peer '" + r.burner_hex + "'\n" + "  destroyed " + hex_of(r.secret) +
                " (requested at 1767100000)\n" + "honored 1/1 held burn request(s) from " +
                r.burner_hex + "\n" +
                "  those bytes are gone from this machine; the change graph is untouched, so "
                "`surface` labels the paths burned rather than failing.\n");
  EXPECT_FALSE(fs::exists(r.held(r.burner_hex, hex_of(r.secret))));
  r.expect_strays_untouched();
}

// A packed target is taken last, so a request whose target is stored loose is honoured and
// persisted on its own; the packed one only leaves its tombstone for the repack to finish.
TEST(Purges, APackedTargetDoesNotCostALooseOneItsHonouring) {
  PurgesRepos r;
  ASSERT_EQ(r.run({"gc", "--pack"}).status, 0);
  r.s.write_file("y/fresh.txt", "fresh\n");
  ASSERT_EQ(r.run({"new", "-m", "fresh"}).status, 0);
  const std::string graph = purges_slurp(core::graph_path(r.layout()));
  codec::Oid fresh;
  const auto nodes = core::decode_graph_file(codec::as_bytes(graph)).value();
  for (const auto& node : nodes) {
    if (auto found = codec::manifest_lookup(node.manifest, "fresh.txt")) fresh = *found;
  }
  ASSERT_TRUE(fs::exists(r.loose(fresh)));
  // Named after the packed target in byte order or not, the loose one goes first.
  purges_spill(
      r.held(r.burner_hex, hex_of(fresh)),
      held_file_bytes(PurgesRepos::signed_request(r.burner, fresh, "fresh.txt"), kReceivedAt));

  const Result trusted = r.run({"purges", "--trust", r.burner_hex});
  EXPECT_EQ(trusted.status, 0);
  EXPECT_NE(trusted.out.find("  destroyed " + hex_of(fresh) + " (requested at 1767100000)\n"),
            std::string::npos)
      << trusted.out;
  EXPECT_NE(trusted.out.find("honored 1/2 held burn request(s) from " + r.burner_hex + "\n"),
            std::string::npos)
      << trusted.out;
  EXPECT_TRUE(trusted.err.starts_with("varn: could not honor purge " + hex_of(r.secret) + ": "))
      << trusted.err;
  EXPECT_FALSE(fs::exists(r.loose(fresh)));
  EXPECT_FALSE(fs::exists(r.held(r.burner_hex, hex_of(fresh))));
  EXPECT_TRUE(fs::exists(r.held(r.burner_hex, hex_of(r.secret))));
  EXPECT_EQ(core::load_op_log(r.layout()).value().back().description,
            "purges --trust " + r.burner_hex + " (1 honored)");
  r.expect_strays_untouched();
}

}  // namespace
}  // namespace varn::test
