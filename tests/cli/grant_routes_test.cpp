// The relay's grant mailbox over HTTP: `varn serve` on 127.0.0.1 port 0, spoken to with curl.
// Grants are hand-built sealed-key grant bundles signed with openssl; the test builds the same
// bytes itself (Ed25519 signatures are deterministic) to know the blob names and answers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/cli/harness.hpp"
#include "varn-codec/crypto.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/signed_envelope.hpp"

namespace varn::test {
namespace {

// `start` runs a relay in the background and waits for its listening line; `post ROUTE FILE`
// prints the status, a space and the body, `posthex` the body in hex; `env KEY PAYLOAD OUT`
// wraps a payload in an envelope signed by KEY (KEY.der, KEY.pub) with openssl; `frame REVEAL
// OUT` hand-builds a sealed-key grant bundle for k2 (format 14, tag 3, a zero key envelope and
// content address, the reveal time as eight printf escapes, no expiry, an empty body).
constexpr std::string_view kHelpers = R"SH(
VARN="$1"
start() {
  "$VARN" serve --addr 127.0.0.1:0 "$@" >out 2>err &
  echo $! >pid
  i=0
  while [ $i -lt 400 ] && ! grep -q 'listening on' out 2>/dev/null; do sleep 0.05; i=$((i+1)); done
  PORT=$(sed -n 's/^varn relay listening on 127.0.0.1://p' out)
}
stop() { kill "$(cat pid)"; wait "$(cat pid)" 2>/dev/null; true; }
post() {
  code=$(curl -s -o body -w '%{http_code}' -X POST --data-binary @"$2" "http://127.0.0.1:$PORT$1")
  printf '%s %s\n' "$code" "$(cat body)"
}
posthex() {
  code=$(curl -s -o body -w '%{http_code}' -X POST --data-binary @"$2" "http://127.0.0.1:$PORT$1")
  printf '%s %s\n' "$code" "$(od -An -tx1 -v body | tr -d ' \n')"
}
env() {
  openssl pkeyutl -sign -inkey "$1.der" -keyform DER -rawin -in "$2" -out "$3.sig"
  { printf '\001'; cat "$1.pub" "$3.sig" "$2"; } >"$3"
}
frame() {
  { printf '\016\000\003'; cat k2.pub; head -c 112 /dev/zero; printf "$1"; head -c 17 /dev/zero; } >"$2"
}
blob() { if [ -e "relay/grants/$(cat "$1.name")" ]; then echo "$1 blob kept"; else echo "$1 blob gone"; fi; }
)SH";

codec::crypto::Ed25519Seed seed_of(std::uint8_t fill) {
  codec::crypto::Ed25519Seed seed;
  for (std::size_t i = 0; i < 32; ++i) seed.data()[i] = fill;
  return seed;
}

std::string text_of(const codec::Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

struct Key {
  codec::crypto::Ed25519Seed seed;
  codec::PublicKey pub;
  std::string hex;
};

// NAME.der (the PKCS #8 form openssl reads), NAME.pub and NAME.hex from a seed of one byte.
Key write_key(const Session& s, const std::string& name, std::uint8_t fill) {
  Key key{seed_of(fill), {}, {}};
  key.pub = codec::crypto::ed25519_public_from_seed(key.seed);
  key.hex = codec::hex_encode(key.pub);
  std::string der = {'\x30', '\x2e', '\x02', '\x01', '\x00', '\x30', '\x05', '\x06',
                     '\x03', '\x2b', '\x65', '\x70', '\x04', '\x22', '\x04', '\x20'};
  der.append(reinterpret_cast<const char*>(key.seed.data()), 32);
  s.write_file(name + ".der", der);
  s.write_file(name + ".pub", text_of(codec::Bytes(key.pub.begin(), key.pub.end())));
  s.write_file(name + ".hex", key.hex);
  return key;
}

codec::Bytes envelope(const Key& key, const codec::Bytes& payload) {
  return codec::build_envelope(key.pub, codec::crypto::ed25519_sign(key.seed, payload), payload);
}

// What `frame` builds.
codec::Bytes grant_frame(const Key& recipient, std::uint64_t reveal_at) {
  codec::Bytes frame = {14, 0, 3};
  frame.insert(frame.end(), recipient.pub.begin(), recipient.pub.end());
  frame.resize(frame.size() + 112, 0);
  for (int shift = 0; shift < 64; shift += 8) frame.push_back(std::uint8_t(reveal_at >> shift));
  frame.resize(frame.size() + 17, 0);
  return frame;
}

std::string le32_hex(std::uint32_t value) {
  const codec::Bytes bytes = {std::uint8_t(value), std::uint8_t(value >> 8),
                              std::uint8_t(value >> 16), std::uint8_t(value >> 24)};
  return codec::hex_encode(bytes);
}

std::string name_of(const codec::Bytes& blob) {
  return codec::hex_encode(codec::crypto::blake3(blob));
}

// The acknowledgement payload naming the blobs.
std::string ack_payload(const std::vector<codec::Bytes>& blobs) {
  codec::Bytes out = {14, 0};
  for (std::uint32_t n = std::uint32_t(blobs.size()), i = 0; i < 4; ++i, n >>= 8)
    out.push_back(std::uint8_t(n));
  for (const codec::Bytes& blob : blobs) {
    const codec::Oid id = codec::crypto::blake3(blob);
    out.insert(out.end(), id.begin(), id.end());
  }
  return text_of(out);
}

constexpr std::uint64_t kLater = 0x70000000;  // after the sessions' fixed clock

TEST(GrantRoutes, AMailboxOverHttpFromDepositToAcknowledgement) {
  Session s;
  const Key k1 = write_key(s, "k1", 1);
  const Key k2 = write_key(s, "k2", 2);
  const Key k3 = write_key(s, "k3", 3);
  const codec::Bytes now_env = envelope(k1, grant_frame(k2, 0));
  const codec::Bytes later_env = envelope(k1, grant_frame(k2, kLater));
  const codec::Bytes self_env = envelope(k2, grant_frame(k2, 0));
  s.write_file("now.name", name_of(now_env));
  s.write_file("later.name", name_of(later_env));
  s.write_file("self.name", name_of(self_env));
  // Envelopes over an empty payload, which openssl will not sign.
  s.write_file("peek2", text_of(envelope(k2, {})));
  s.write_file("peek1", text_of(envelope(k1, {})));
  s.write_file("acknow.p", ack_payload({now_env}));

  const Result r = s.run_shell(std::string(kHelpers) + R"SH(
start --dir relay
frame '\000\000\000\000\000\000\000\000' now.frame; env k1 now.frame now.env
frame '\000\000\000\160\000\000\000\000' later.frame; env k1 later.frame later.env
env k2 now.frame self.env
for g in now later self; do cat k2.pub $g.env >$g.dep; done
{ printf '\001'; head -c 16 /dev/zero; } >cursor
env k1 cursor pull1; env k2 cursor pull2
echo "== refusals"
head -c 10 /dev/zero >ten; post /grant ten
post /grant k2.pub
{ printf '\016'; head -c 22 /dev/zero; } >sync; env k1 sync sync.env; cat k2.pub sync.env >sync.dep
post /grant sync.dep
printf hello >hello; env k1 hello hello.env; cat k2.pub hello.env >hello.dep
post /grant hello.dep
[ -e relay/grants ] || echo "nothing filed"
echo "== deposits"
post /grant now.dep
post /grant now.dep
cat relay/grants/index
ls relay/grants | wc -l
post /grant later.dep
echo "== collection"
posthex /pull-grants pull2
posthex /pull-grants pull2
posthex /grants/peek peek2
posthex /pull-grants pull1
posthex /grants/peek peek1
echo "== only the owner's own request opens a mailbox"
post /grants/peek now.env
post /pull-grants now.env
{ printf '\002'; head -c 16 /dev/zero; } >cursor2; env k2 cursor2 pull2bad; post /pull-grants pull2bad
{ printf '\001'; head -c 17 /dev/zero; } >cursor18; env k2 cursor18 pull2long; post /pull-grants pull2long
echo "== a self-grant"
post /grant self.dep
posthex /grants/peek peek2
echo "== a damaged blob"
cp "relay/grants/$(cat now.name)" now.saved
printf rotten >"relay/grants/$(cat now.name)"
posthex /pull-grants pull2
posthex /grants/peek peek2
post /grant now.dep
cmp -s "relay/grants/$(cat now.name)" now.saved && echo "replaced by the deposit"
echo "== a damaged index"
cp relay/grants/index index.saved
{ cat index.saved; echo "$(cat k1.hex) = ../identity:0"; } >relay/grants/index
cp relay/grants/index index.damaged
post /pull-grants pull2
post /grants/peek peek2
post /grant now.dep
printf '\016\000\000\000\000\000' >ack0.p; env k2 ack0.p ack0
post /grants/ack ack0
cmp -s relay/grants/index index.damaged && echo "left as it was"
cp index.saved relay/grants/index
echo "== acknowledgements"
post /grants/ack ack0
printf '\016\000\001\000\000\000' >short.p; env k2 short.p short; post /grants/ack short
env k2 acknow.p acknow
post /grants/ack acknow
post /grants/ack acknow
blob now; blob later; blob self
cat relay/grants/index
stop
echo "== the clock reaches the reveal time"
VARN_CLOCK=1879048192; export VARN_CLOCK
start --dir relay
posthex /grants/peek peek2
stop
echo "== a grant allowlist"
start --dir relay2 --allow-grant "$(cat k3.hex)"
post /grant now.dep
stop
)SH");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string list_one =
      le32_hex(1) + le32_hex(std::uint32_t(now_env.size())) + codec::hex_encode(now_env);
  const std::string damaged =
      "500 io: the grant mailbox index relay/grants/index is damaged (line 2 names a blob other "
      "than by 64 lower-case hex digits) — refusing rather than rewriting it, which would drop "
      "every entry it holds; repair it or move it aside\n";
  const std::string peek_refusal =
      "400 a /grants/peek request signs an empty payload, and this one signs 172 byte(s) — an "
      "envelope its signer made for another request does not open a mailbox\n";
  const std::string pull_refusal =
      "400 a /pull-grants request signs a 17-byte grant cursor that begins with byte 1, and this "
      "one does not — an envelope its signer made for another request does not open a mailbox\n";
  EXPECT_EQ(r.out,
            "== refusals\n"
            "400 body too short: expected a 32-byte recipient pubkey (ADR 0015)\n"
            "401 envelope too short: need at least 97 bytes\n"
            "400 not a sealed-grant frame (tag 3)\n"
            "400 not a sealed-grant frame (tag 3)\n"
            "nothing filed\n"
            "== deposits\n"
            "200 deposited\n"
            "200 deposited\n" +
                k2.hex + " = " + name_of(now_env) +
                ":0\n"
                "2\n"
                "200 deposited\n"
                "== collection\n"
                "200 " +
                list_one + "\n200 " + list_one +
                "\n"
                "200 0100000000000000\n"
                "200 00000000\n"
                "200 0000000000000000\n"
                "== only the owner's own request opens a mailbox\n" +
                peek_refusal + pull_refusal + pull_refusal + pull_refusal +
                "== a self-grant\n"
                "200 deposited\n"
                "200 0200000001000000\n"
                "== a damaged blob\n"
                "200 " +
                le32_hex(1) + le32_hex(std::uint32_t(self_env.size())) +
                codec::hex_encode(self_env) +
                "\n"
                // The rotten blob still waits, but is no self-grant.
                "200 0200000001000000\n"
                "200 deposited\n"
                "replaced by the deposit\n"
                "== a damaged index\n" +
                damaged + damaged + damaged + damaged +
                "left as it was\n"
                "== acknowledgements\n"
                "200 acked 0\n"
                "400 http: backend error: bundle truncated\n"
                "200 acked 1\n"
                "200 acked 0\n"
                "now blob gone\n"
                "later blob kept\n"
                "self blob kept\n" +
                k2.hex + " = " + name_of(later_env) + ":" + std::to_string(kLater) + "," +
                name_of(self_env) +
                ":0\n"
                "== the clock reaches the reveal time\n"
                "200 0200000001000000\n"
                "== a grant allowlist\n"
                "403 " +
                k1.hex + " is not on this relay's grant allowlist (GET /info lists it)\n");
}

}  // namespace
}  // namespace varn::test
