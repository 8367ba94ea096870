/*
 * Runs fixed input through three rules: how a public key line parses, how a registry file gives
 * names to keys, and which peer names are refused. The first two tests share one sample key, held
 * both as a text line and as raw bytes, so the parser is judged against bytes it did not produce.
 * The registry test needs a real folder on disk; the other two touch no files.
 */
#include "varn-identity/peers.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace varn::identity {
namespace {

namespace fs = std::filesystem;

// A key made by ssh-keygen, with the 32 bytes its blob carries.
constexpr const char* kAliceLine =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEESTgIb//elNOY//xNVmaNeFhdzhF9UFERx0QaAi3bT "
    "alice@example";
constexpr std::array<std::uint8_t, 32> kAliceBytes = {
    0x41, 0x12, 0x4e, 0x02, 0x1b, 0xff, 0xf7, 0xa5, 0x34, 0xe6, 0x3f, 0xff, 0x13, 0x55, 0x99, 0xa3,
    0x5e, 0x16, 0x17, 0x73, 0x84, 0x5f, 0x54, 0x14, 0x44, 0x71, 0xd1, 0x06, 0x80, 0x8b, 0x76, 0xd3};
const codec::PublicKey kAliceKey = codec::PublicKey::from_array(kAliceBytes);
constexpr const char* kRsaLine =
    "ssh-rsa "
    "AAAAB3NzaC1yc2EAAAADAQABAAAAgQDJXwv1IoNQjrw4MRm49t1ArX/0ESoBnkEvr0o6+eqK/"
    "YuWXqgHoVFM1U8lK28IvzdaZ7mNDDyA+pOCYlqn+"
    "ur1HEfwKCvZqW8PvhIlVLgsdovLJQIfZtolBghGnWvdOAmWAjbr4LoAuYxKN4V2trBDtkllYxUgveYBO0u/DsQ6kQ==";

TEST(PublicKeyLine, ReadsEd25519AndRefusesTheRest) {
  EXPECT_EQ(parse_public_key_line(kAliceLine), kAliceKey);
  EXPECT_EQ(parse_public_key_line(std::string("  ") + kAliceLine + "\n"), kAliceKey);

  // Each row pairs a bad line with its exact error text. The truncated row is the start of the
  // sample key's own data, and the last row puts all of that data behind the wrong type word.
  const std::pair<std::string, std::string> refusals[] = {
      {kRsaLine, "key format error: key is not ed25519"},
      {"", "key format error: missing key type"},
      {"ssh-ed25519", "key format error: missing key data after the key type"},
      {"ssh-ed25519 not*base64", "key format error: key data is not valid base64"},
      {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEESTgIb", "key format error: key data is truncated"},
      {"ssh-rsa AAAAC3NzaC1lZDI1NTE5AAAAIEESTgIb//elNOY//xNVmaNeFhdzhF9UFERx0QaAi3bT",
       "key format error: key type does not match the key data"},
  };
  for (const auto& [line, want] : refusals) {
    const auto got = parse_public_key_line(line);
    // Stops the test on an unexpected success, since error() may not be called on a result that
    // holds a key.
    ASSERT_FALSE(got.has_value()) << line;
    EXPECT_EQ(identity_error_display(got.error()), want) << line;
  }
}

TEST(Peers, LoadsRegistryAndNamesKeys) {
  const fs::path dir = fs::path(::testing::TempDir()) / "peers-test";
  // A failed ASSERT below leaves the test before its cleanup, so the leftovers of such a run are
  // cleared here.
  fs::remove_all(dir);
  fs::create_directories(dir);
  EXPECT_TRUE(load_peers(dir).empty());  // no file at all

  // The unnamed stream is closed when this statement ends, so the file is complete before
  // load_peers reads it.
  std::ofstream(dir / "peers") << "# registry\n"
                               << "zed = not a key\n"
                               << "bob = " << kAliceLine << "\n"
                               << "carol = " << kAliceLine << "\n";
  const PeerRegistry peers = load_peers(dir);
  // The comment line adds no entry, but zed counts although its key does not parse.
  ASSERT_EQ(peers.size(), 3u);
  // Name order: bob before carol, so bob names the shared key; the unparsable entry is skipped.
  EXPECT_EQ(identity_display_name(peers, kAliceKey), "bob");
  codec::PublicKey other{};
  other[0] = 0xde, other[1] = 0xad, other[2] = 0xbe, other[3] = 0xef;
  EXPECT_EQ(identity_display_name(peers, other), "deadbeef…");
  fs::remove_all(dir);
}

// The one rule for a peer's name and this repository's identity name: what a registry line and
// a `peer add` command line give back as the same name.
TEST(PeerNameFault, NamesThatDoNotReadBackAsThemselves) {
  struct Case {
    std::string name;
    NameFault want;
  };
  // A lone dash passes, as do a dash or # inside a name; only in front do they matter. The byte
  // 0xff is not valid UTF-8, and the trailing no-break space shows that blanks outside ASCII count
  // too.
  const Case cases[] = {
      {"alice", NameFault::kNone},      {"o'neil lead", NameFault::kNone},
      {"-", NameFault::kNone},          {"x-y#z", NameFault::kNone},
      {"a\nb", NameFault::kNotOneLine}, {"a\rb", NameFault::kNotOneLine},
      {"\xff", NameFault::kNotOneLine}, {"", NameFault::kMisread},
      {"a=b", NameFault::kMisread},     {"#a", NameFault::kMisread},
      {" a", NameFault::kMisread},      {"a\u00a0", NameFault::kMisread},
      {"-a", NameFault::kFlag},
  };
  for (const Case& c : cases) EXPECT_EQ(peer_name_fault(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace varn::identity
