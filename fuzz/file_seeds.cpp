#include "fuzz/file_seeds.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/locked_identity.hpp"
#include "fuzz/scratch_store.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-identity/file_io.hpp"
#include "varn-identity/unlock_session.hpp"
#include "varn-work/bisect/transcript.hpp"
#include "varn-work/workspace/bisect_state.hpp"

namespace varn::fuzz {
namespace {

using codec::Bytes;
using namespace std::string_literals;
using namespace std::string_view_literals;

Bytes file_seed(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

std::vector<Bytes> file_seeds(std::initializer_list<std::string_view> texts) {
  std::vector<Bytes> out;
  for (const auto text : texts) out.push_back(file_seed(text));
  return out;
}

codec::Oid file_oid(std::uint8_t fill) {
  codec::Oid id;
  id.bytes.fill(fill);
  return id;
}

std::string file_hex(std::uint8_t fill) {
  return codec::hex_encode(file_oid(fill));
}

std::vector<Bytes> bisect_transcript_seeds() {
  work::BisectState state;
  state.terms = work::default_bisect_terms();
  state.bad = file_oid(0x0b);
  state.goods = {file_oid(0x01), file_oid(0x02)};
  state.skips = {file_oid(0x05)};
  work::BisectState renamed;
  renamed.terms = {"old", "new"};
  renamed.bad = file_oid(0x0c);
  renamed.goods = {file_oid(0x03)};
  // As a person edits one: comments, blank lines, CR LF, the short prefixes and a term renamed
  // midway.
  const std::string edited = "# found by hand\r\n\r\nbisect start\nvarn bisect good " +
                             file_hex(0xaa) + "\r\n  bad " + file_hex(0xbb) +
                             "\nvarn bisect terms fast slow\nvarn bisect slow " + file_hex(0xcc) +
                             "\nskip " + file_hex(0xdd) + "\n";
  return {file_seed(work::write_bisect_transcript(state)),
          file_seed(work::write_bisect_transcript(renamed)), file_seed(edited)};
}

// The first byte picks the file: 0 `marks`, 1 `pr-map`, 2 `state`, 3 `wip`.
std::vector<Bytes> git_mirror_seeds() {
  const std::string marks =
      "\x00"s + "1fd82e11ba764692e9ae667c91fc817d1118c162 " + file_hex(0x11) + " varn\n" +
      "8c3b7aa0c1f5e1b9a2d0e4f6a7b8c9d0e1f2a3b4 " + file_hex(0x12) + " git\n\n" +
      "1fd82e11ba764692e9ae667c91fc817d1118c162 " + file_hex(0x13) + " git\r\n";
  return {file_seed(marks),
          file_seed("\x01"
                    "kxvqzmtr feature/login 12 open\n"
                    "pwnyqsoa main 7 -\r\n"
                    "not an entry\n"
                    "kxvqzmtr feature/login-2 +13\n"),
          file_seed("\x03"
                    "k1 lane/x 1a2b 3c4d 7 -\n"
                    "k2  lane/y\tab cd +9 open\r\n"
                    "bad line 3\n"
                    "k3 a b c 18446744073709551616 x\n"),
          file_seed("\x02"s + "git-main 1fd82e11ba764692e9ae667c91fc817d1118c162\n" + "varn-head " +
                    file_hex(0x11) + "\r\n\n  varn-head " + std::string(64, 'A') +
                    "  \nvarn-head " + file_hex(0x11) + "\n"),
          // A version that moved to a commit sorting before the one it left.
          file_seed("\x00"s + "ff " + file_hex(0x21) + " varn\naa " + file_hex(0x21) + " git\naa " +
                    file_hex(0x22) + " varn\n")};
}

// The mailmap, a NUL byte, then the peer registry.
std::vector<Bytes> mailmap_seeds() {
  const std::string upper = "ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB";
  return {file_seed(codec::hex_encode(file_oid(0x01)) + " = Alice Example\n" + upper +
                    " = Bob (old key)\n" + upper.substr(0, 62) + " = too short\n" +
                    std::string(64, '0') + " =\n" + "\0"s +
                    "carol = ssh-ed25519 "
                    "AAAAC3NzaC1lZDI1NTE5AAAAIAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f\n"),
          file_seed("# names for old keys\n" + codec::hex_encode(file_oid(0xab)) + " = Dana\n")};
}

// Runner homes as `runner add` writes them and as people edit them: a good one (seed 0x01), one
// with CRLF endings, comments and a key given twice, and one with a line that is not KEY=VALUE.
std::vector<Bytes> runner_home_seeds() {
  const std::string seed_hex(64, '1');
  std::array<std::uint8_t, 32> seed{};
  seed.fill(0x11);
  const std::string pubkey = codec::hex_encode(
      codec::IdentityKeypair::from_seed(codec::crypto::Ed25519Seed(seed)).public_key);
  const std::string body = "VARN_RUNNER_FORGE=http://127.0.0.1:1/k/" + std::string(64, 'a') +
                           "/demo\nVARN_RUNNER_NAME=r1\nVARN_RUNNER_CAN=check,run\n" +
                           "VARN_RUNNER_PUBKEY=" + pubkey + "\nVARN_RUNNER_KEY=" + seed_hex + "\n";
  std::string edited = "  # copied\r\n\r\n" + body + " VARN_RUNNER_CAN = run , check \r\n";
  return file_seeds(
      {"# varn runner home (ADR 0091 \u00a73, #2130). This file holds the runner's "
       "PRIVATE key.\n" +
           body,
       edited, "VARN_RUNNER_NAME\n" + body});
}

std::vector<Bytes> peers_seeds() {
  return file_seeds(
      {"alice = ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIMz3aeBn9amAU8OdE1hp9cHtBzsCOq2bcu3kkPKo1LUT "
       "alice@varn\n"
       "bob = ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f\n",
       "# runners\n"
       "ci-1 = ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIMz3aeBn9amAU8OdE1hp9cHtBzsCOq2bcu3kkPKo1LUT\n"
       "ecdsa = ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBGYXCiaD8e"
       "WMKWZzR2yKA7JiXzb1Ol7mLAPjYgF9iC4OXAKVxOJ1zkzjkl0TVO2rA0g+hBa7rwqj+nDpaga0YMw=\n"
       "broken = ssh-ed25519 AAAA\n"
       "same-key = ssh-ed25519 "
       "AAAAC3NzaC1lZDI1NTE5AAAAIMz3aeBn9amAU8OdE1hp9cHtBzsCOq2bcu3kkPKo1LUT\n"});
}

// A session the product writes for the locked identity (opening it), one for another machine, an
// old-format file and a torn one.
std::vector<Bytes> unlock_session_seeds() {
  const std::filesystem::path dir = scratch_root() / "unlock-seeds";
  const std::filesystem::path store = dir / ".varn";
  std::error_code ec;
  std::filesystem::create_directories(store, ec);
  put_file(store / "id", reinterpret_cast<const std::uint8_t*>(kLockedId.data()), kLockedId.size());
  const identity::SessionHost host{dir / "config",
                                   [] { return std::optional<std::string>(kFuzzMachineToken); }};
  const auto path = identity::write_unlock_session(host, store, locked_identity());
  if (!path) {
    std::fprintf(stderr, "varn-fuzz: cannot write an unlock session: %s\n", path.error().c_str());
    std::abort();
  }
  const auto text = identity::read_settings_file(*path);
  std::filesystem::remove_all(dir, ec);
  if (!text) std::abort();
  std::string elsewhere = *text;
  elsewhere.replace(elsewhere.find(kFuzzMachineToken), kFuzzMachineToken.size(),
                    "ffffffffffffffffffffffffffffffff");
  return {file_seed(*text), file_seed(elsewhere), file_seed("varn-unlock v1\nhunter2\n"),
          file_seed(text->substr(0, text->size() / 2))};
}

// The first byte picks the file (and a lane entry's markers, or the forge view over the global
// config); lane files are NUL-separated.
std::vector<Bytes> small_state_seeds() {
  return file_seeds(
      {"\x00width = 3\nasked = 3\n"sv, "\x01remote = https://relay.example/team\nasked = all\n"sv,
       "\x02"
       "alice"sv,
       "\x03  feature-x \n"sv,
       "\x04\x9a\x10\x7f\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c"sv,
       "\x05lane-1\0/home/u/repo/.varn/../lane-1\0fix the login\0"
       "1700000000\0sess-4f2a\n"sv,
       "\x2dlane_2\0/tmp/l2\0\0+12\0"sv, "\x1dlane-3\0/srv/lanes/3\n\0name\0"sv,
       "\x06/home/u/repo/.varn\n\0lane-1\n"sv,
       "\x07user.name = Alice\nmachine-id = 0123456789abcdef0123456789abcdef\n"sv,
       "\x07# no id yet\nuser.name = Alice\n"sv,
       "\x0fvarn forge view 1\nurl http://127.0.0.1:1/k/aa/repo\nat 1700000000\n"
       "heads abababababababababababababababababababababababababababababababab\nbundles 2\n3\nabc0\n"sv});
}

}  // namespace

std::vector<Bytes> file_seeds_for(std::string_view target) {
  if (target == "bisect_transcript") return bisect_transcript_seeds();
  if (target == "git_mirror") return git_mirror_seeds();
  if (target == "mailmap") return mailmap_seeds();
  if (target == "peers") return peers_seeds();
  if (target == "runner_home") return runner_home_seeds();
  if (target == "unlock_session") return unlock_session_seeds();
  if (target == "small_state") return small_state_seeds();
  return {};
}

}  // namespace varn::fuzz
