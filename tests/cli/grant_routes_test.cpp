// The relay's grant mailbox over HTTP: `varn serve` on 127.0.0.1 port 0, spoken to with curl.
// Grants are hand-built sealed-key grant bundles signed with openssl; the test builds the same
// bytes itself (Ed25519 signatures are deterministic) to know the blob names and answers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/cli/harness.hpp"
#include "tests/cli/relay_script.hpp"
#include "tests/support/grant_keys.hpp"
#include "varn-codec/crypto.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/signed_envelope.hpp"

namespace varn::test {
namespace {

// The shared relay functions and two of this file's: `frame REVEAL OUT` hand-builds a sealed-key
// grant bundle for k2 (what sealed_grant_frame builds, the reveal time as eight printf escapes),
// and `blob NAME` says whether the relay still holds the blob named in NAME.name.
const std::string kHelpers = std::string(kRelayScriptFunctions) + R"SH(
frame() {
  { printf '\016\000\003'; cat k2.pub; head -c 112 /dev/zero; printf "$1"; head -c 17 /dev/zero; } >"$2"
}
blob() { if [ -e "relay/grants/$(cat "$1.name")" ]; then echo "$1 blob kept"; else echo "$1 blob gone"; fi; }
)SH";

// NAME.der (the PKCS #8 form openssl reads), NAME.pub and NAME.hex from a seed of one byte.
FilledKey write_key(const Session& s, const std::string& name, std::uint8_t fill) {
  // The seed is a function of fill, so the same fill gives the same key on every run. The returned
  // key lets the test sign in C++ with the key that the script hands to openssl from the files
  // written here.
  FilledKey key = filled_key(fill);
  s.write_file(name + ".der", ed25519_pkcs8_der(key.seed));
  // This holds the raw key bytes with no newline, because the script concatenates it straight into
  // frames and in front of envelopes.
  s.write_file(name + ".pub", bytes_text(codec::Bytes(key.pub.begin(), key.pub.end())));
  // The hex text serves where the relay takes or stores keys as text: the allowlist flag and the
  // owner column of the mailbox index.
  s.write_file(name + ".hex", key.hex);
  return key;
}

// Eight hex digits with the lowest byte first, so 1 gives "01000000". The binary answers, which
// the script prints as hex, carry their counts and lengths in this form.
std::string le32_hex(std::uint32_t value) {
  // Each cast keeps only the low eight bits of the shifted value, so the upper bits need no mask.
  const codec::Bytes bytes = {std::uint8_t(value), std::uint8_t(value >> 8),
                              std::uint8_t(value >> 16), std::uint8_t(value >> 24)};
  return codec::hex_encode(bytes);
}

// The acknowledgement payload naming the blobs.
std::string ack_payload(const std::vector<codec::Bytes>& blobs) {
  // The payload starts with these two bytes, then holds a four-byte blob count and one hash per
  // blob. The script writes the same start by hand as \016\000 for its empty and its cut-short
  // acknowledgement.
  codec::Bytes out = {14, 0};
  // The count goes out lowest byte first, with n losing eight bits each turn: one blob gives 01 00
  // 00 00. The loop runs four times whatever the value, so an empty list still has a full count.
  for (std::uint32_t n = std::uint32_t(blobs.size()), i = 0; i < 4; ++i, n >>= 8)
    out.push_back(std::uint8_t(n));
  for (const codec::Bytes& blob : blobs) {
    // A blob is named by the hash of its whole envelope, signature included, so the same frame
    // signed by k1 and by k2 makes two different blobs.
    const codec::Oid id = codec::crypto::blake3(blob);
    out.insert(out.end(), id.begin(), id.end());
  }
  return bytes_text(out);
}

// In the frame's eight time bytes, lowest first, this is 00 00 00 70 and then zeros, which the
// script writes as \160 in fourth place. It must also equal the decimal VARN_CLOCK of 1879048192
// that the script sets later.
constexpr std::uint64_t kLater = 0x70000000;  // after the sessions' fixed clock

// One relay directory carries its state through nearly the whole script, so the sections depend on
// their order: a deposit in one is collected, damaged or acknowledged in a later one. The C++ side
// predicts each envelope byte for byte, and the script's printed answers are compared as one
// transcript.
TEST(GrantRoutes, AMailboxOverHttpFromDepositToAcknowledgement) {
  Session s;
  const FilledKey k1 = write_key(s, "k1", 1);
  const FilledKey k2 = write_key(s, "k2", 2);
  // k1 signs the grants and k2 receives them. k3 signs nothing: it is only the one key on the
  // second relay's allowlist, so that k1's deposit there is turned away.
  const FilledKey k3 = write_key(s, "k3", 3);
  // The three envelopes differ in one respect each: now_env can be collected at once, later_env
  // waits for its reveal time, and self_env has k2 as both signer and recipient. Each must match
  // what the script builds with frame and env, or the names and answers below would not fit.
  const codec::Bytes now_env = enveloped_by(k1, sealed_grant_frame(k2, 0));
  const codec::Bytes later_env = enveloped_by(k1, sealed_grant_frame(k2, kLater));
  const codec::Bytes self_env = enveloped_by(k2, sealed_grant_frame(k2, 0));
  // The script looks up blobs under relay/grants by these names, so they have to be on disk before
  // it runs.
  s.write_file("now.name", blob_name_hex(now_env));
  s.write_file("later.name", blob_name_hex(later_env));
  s.write_file("self.name", blob_name_hex(self_env));
  // Envelopes over an empty payload, which openssl will not sign.
  s.write_file("peek2", bytes_text(enveloped_by(k2, {})));
  // No grant is addressed to k1, so its peek answers zeros although it signed deposits: a mailbox
  // belongs to the recipient, not to the sender.
  s.write_file("peek1", bytes_text(enveloped_by(k1, {})));
  // Only the payload is written here; the script signs it as k2, whose mailbox holds the blob.
  s.write_file("acknow.p", ack_payload({now_env}));

  // The index is damaged on a line for k1, yet the requests that follow concern k2's mailbox: one
  // bad line stops them all. The script then restores the saved index, since the acknowledgements
  // need the entries it holds. The relay is stopped before VARN_CLOCK changes and started again on
  // the same directory, so the later grant is still there to be revealed.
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
  // A collection answer is a count, then each envelope behind its length. With the clock before
  // kLater, the count stays 1 although two grants are filed.
  const std::string list_one =
      le32_hex(1) + le32_hex(std::uint32_t(now_env.size())) + codec::hex_encode(now_env);
  const std::string damaged =
      "500 io: the grant mailbox index relay/grants/index is damaged (line 2 names a blob other "
      "than by 64 lower-case hex digits) — refusing rather than rewriting it, which would drop "
      "every entry it holds; repair it or move it aside\n";
  // A grant frame has 3 + 32 + 112 + 8 + 17 = 172 bytes: header, recipient key, zeros, reveal
  // time, zeros.
  const std::string peek_refusal =
      "400 a /grants/peek request signs an empty payload, and this one signs 172 byte(s) — an "
      "envelope its signer made for another request does not open a mailbox\n";
  // Expected three times: for a grant envelope, for a cursor that begins with byte 2, and for one
  // of 18 bytes.
  const std::string pull_refusal =
      "400 a /pull-grants request signs a 17-byte grant cursor that begins with byte 1, and this "
      "one does not — an envelope its signer made for another request does not open a mailbox\n";
  // The "2" after the index line counts the index and one blob, so the repeated deposit filed
  // nothing more. A peek answers two counts, grants waiting and self-grants among them:
  // 0200000001000000 is two and one. The rotten blob still counts as waiting, but the pull leaves
  // it out and returns only the self-grant. Acknowledging the same blob twice gives 1 and then 0,
  // and its entry leaves the index with it. The last peek again finds two, the self-grant and the
  // grant now revealed.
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
                k2.hex + " = " + blob_name_hex(now_env) +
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
                k2.hex + " = " + blob_name_hex(later_env) + ":" + std::to_string(kLater) + "," +
                blob_name_hex(self_env) +
                ":0\n"
                "== the clock reaches the reveal time\n"
                "200 0200000001000000\n"
                "== a grant allowlist\n"
                "403 " +
                k1.hex + " is not on this relay's grant allowlist (GET /info lists it)\n");
}

}  // namespace
}  // namespace varn::test
