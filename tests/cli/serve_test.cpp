// `varn serve` end to end: a relay started on 127.0.0.1 port 0 in the session's directory and
// spoken to with curl, bodies signed with openssl, one relay per group of cases.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/cli/harness.hpp"
#include "tests/cli/relay_script.hpp"
#include "tests/support/grant_keys.hpp"
#include "varn-codec/crypto.hpp"
#include "varn-codec/ids.hpp"

namespace varn::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The shared relay functions, and an empty file for bodies that carry nothing.
const std::string kHelpers = std::string(kRelayScriptFunctions) + ": >empty\n";

// Standard base64 with padding, needed for the text form of an SSH key. A lone last byte `M`
// (0x4d) packs to 0x4d0000, whose first two six-bit groups are 19 and 16, and comes out as `TQ==`.
std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes fill 24 bits, with zeros for bytes past the end. The casts to std::uint8_t
    // matter where char is signed: 0xff would otherwise widen to a negative number and overwrite
    // the bits of its neighbours.
    const std::uint32_t n = (std::uint8_t(bytes[i]) << 16) |
                            (i + 1 < bytes.size() ? std::uint8_t(bytes[i + 1]) << 8 : 0) |
                            (i + 2 < bytes.size() ? std::uint8_t(bytes[i + 2]) : 0);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    // A missing byte and a zero byte look the same in `n`, so the length has to decide between a
    // digit and padding.
    out += i + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

// `hex` and `ssh_line` are two spellings of one public key, and --allow takes either: the
// allowlist test lists k1 by the first and k2 by the second.
struct TestKey {
  std::string name;
  std::string hex;
  std::string ssh_line;
};

// Writes NAME.der and NAME.pub into the session's directory from a seed of one repeated byte.
TestKey write_key(const Session& s, const std::string& name, std::uint8_t fill) {
  const FilledKey key = filled_key(fill);
  const std::string raw(reinterpret_cast<const char*>(key.pub.data()), key.pub.size());
  // The private half is written as PKCS#8 DER, a form openssl can sign with, while the .pub file
  // holds the bare key bytes with no encoding around them.
  s.write_file(name + ".der", ed25519_pkcs8_der(key.seed));
  s.write_file(name + ".pub", raw);
  // In SSH wire format a field follows its length in four big-endian bytes, 11 for the name and 32
  // for the key. The prefix is thus 4 + 11 + 4 = 19 bytes, and that count must be passed because
  // the literal starts with a zero byte, where a C string would end. With the key it makes 51
  // bytes, a multiple of three, so the base64 has no padding.
  std::string blob = std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) + raw;
  return {name, key.hex, "ssh-ed25519 " + base64(blob)};
}

// NAME: an envelope signed by the key of that seed byte over an empty payload, which openssl
// will not sign.
void write_empty_envelope(const Session& s, const std::string& name, std::uint8_t fill) {
  // With no payload the result is 97 bytes long, exactly the minimum that the relay's `envelope
  // too short` message asks for, so it gets past the length check.
  s.write_file(name, bytes_text(enveloped_by(filled_key(fill), {})));
}

// Scripts that call `start`, `post`, `posthex`, `env` or `stop`, or that send the file `empty`,
// have to go through here, since the helpers must come before the body.
std::string script(std::string_view body) {
  return std::string(kHelpers) + std::string(body);
}

// The empty sync bundle: its header, tag 0 and six empty counts, 23 bytes.
const std::string kEmptyBundleHex = "0e" + std::string(44, '0');
constexpr std::string_view kBodyLimit = "Failed to buffer the request body: length limit exceeded";

// One relay takes all the requests in turn, and each prints one or more lines, so the expected
// text below follows the script line by line. Inserting a request means inserting its answer at
// the same place.
TEST(Serve, OpenRelayAnswersItsRoutesAndRefusals) {
  Session s;
  write_key(s, "k1", 1);
  // Bodies are cut to miss by little. Counts are little-endian: in `fetchfalse` the bytes 350 003
  // octal are 0x03e8, so it claims 1000 ids and supplies 64 bytes, room for two. `fetch1025`
  // carries all 1025 × 32 = 32800 bytes, so it fails on the limit of 1024 and not on its length.
  // `fetch2` is `fetch0` with two bytes more, too few for a depth field. `flipped` replaces byte
  // 97, the last before the 23-byte bundle.
  const Result r = s.run_shell(script(R"SH(
start --dir a/b/relay
echo "== info"
curl -s -D hdr "http://127.0.0.1:$PORT/info"; echo
grep -i '^content-type' hdr | tr -d '\r'
echo "== wrong method and unmounted"
curl -s -o /dev/null -D hdr -w '%{http_code}\n' "http://127.0.0.1:$PORT/stow"
grep -i '^allow:' hdr | tr -d '\r'
curl -s -o /dev/null -D hdr -w '%{http_code}\n' -X POST --data-binary x "http://127.0.0.1:$PORT/info"
grep -i '^allow:' hdr | tr -d '\r'
curl -s -o /dev/null -w '%{http_code}\n' -X POST --data-binary x "http://127.0.0.1:$PORT/grants/deposit"
curl -s -o /dev/null -w '%{http_code}\n' "http://127.0.0.1:$PORT/ref"
echo "== reads"
posthex /haves empty
printf abc >three; post /haves three
head -c 33 /dev/zero >b33; post /negotiate b33
posthex /negotiate empty
printf '\016\000\000\000\000\000\000\000\000\000' >fetch0; posthex /fetch fetch0
printf '\016\000\000\000\000\000\000\000\000\000\000\000' >fetch2; post /fetch fetch2
{ printf '\016\000\350\003\000\000'; head -c 64 /dev/zero; } >fetchfalse; post /fetch fetchfalse
{ printf '\016\000\000\000\000\000\001\004\000\000'; head -c 32800 /dev/zero; } >fetch1025; post /fetch fetch1025
printf '\016' >one; post /offer one
printf '\017\000' >v15; post /offer v15
printf '\016\000' >nohaves; posthex /offer nohaves
posthex /wants nohaves
env k1 nohaves envoffer; post /offer envoffer
echo "== stow"
{ printf '\016'; head -c 22 /dev/zero; } >bundle; env k1 bundle signed; post /stow signed
post /stow bundle
{ head -c 97 signed | head -c 96; printf '\377'; tail -c 23 signed; } >flipped; post /stow flipped
{ printf '\002'; tail -c +2 signed; } >v2; post /stow v2
{ printf '\016\000\001'; head -c 20 /dev/zero; } >grantbundle; env k1 grantbundle signedgrant; post /stow signedgrant
head -c 10 /dev/zero >ten; post /stow ten
echo "== limits"
head -c 67108865 /dev/zero >big
post /stow big
post /offer big -H 'Transfer-Encoding: chunked'
rm big
head -c 67108864 /dev/zero >exact
post /stow exact
rm exact
stop
echo "== files"
od -An -c a/b/relay/role | tr -s ' '
od -An -c a/b/relay/identity | tr -s ' '
)SH"));
  EXPECT_EQ(r.status, 0) << r.err;
  // Compared whole, so the version, the format numbers and the order of the keys must match. The
  // empty `allowed_pubkeys` and the false `authenticated_reads` belong to a relay started without
  // --allow.
  const std::string open_info =
      R"J({"version":"varn relay 0.4.26 (format v14.0)","crate_version":"0.4.26",)J"
      R"J("format_major":14,"format_minor":0,"allowed_pubkeys":[],"grant_pubkeys":[],)J"
      R"J("relay_pubkey":null,"forge":false,"backup_retention_days":null,"fetch_depth":true,)J"
      R"J("late_attestations":true,"authenticated_reads":false,"grant_batch":false,)J"
      R"J("standing_supersede":false})J";
  // An open relay does not unwrap the envelope sent to /offer. The 97 bytes of envelope and 2 of
  // payload make 99; less the two-byte marker that leaves 97, which is 3 × 32 + 1.
  const std::string offer_envelope_remainder =
      "http: address list must be a multiple of 32 bytes "
      "after the marker, got 97";
  // The size limit is 67108864 bytes, 64 MiB. A body one byte longer gets 413 with a declared
  // length and when chunked, while one of exactly that size reaches the envelope check and fails
  // there with 401, its first byte being 0. The accepted stow reports 120 bytes, 97 of envelope
  // and 23 of bundle. The role and identity files hold no final newline, or od would show it.
  EXPECT_EQ(
      r.out,
      "== info\n" + open_info +
          "\nContent-Type: application/json\n"
          "== wrong method and unmounted\n405\nAllow: POST\n405\nAllow: GET\n404\n404\n"
          "== reads\n"
          "200 0e00\n"
          "400 http: a /haves request carries an empty payload, and this one carries 3 "
          "byte(s) — an envelope signed for another request is no read credential\n"
          "400 http: negotiate body must be a multiple of 32 bytes, got 33\n"
          "200 " +
          std::string(kEmptyBundleHex) +
          "\n"
          "200 " +
          std::string(kEmptyBundleHex) +
          "\n"
          "400 http: a /fetch body carries 2 trailing byte(s) where the depth field is "
          "4 or none\n"
          "400 http: bundle truncated\n"
          "400 http: a /fetch body asks for 1025 objects, and this relay serves at "
          "most 1024 per request\n"
          "400 http: bundle truncated\n"
          "400 http: unsupported format version v15 — upgrade varn (this build reads up to v14)\n"
          "200 0e00\n"
          "200 0e00\n"
          "400 " +
          offer_envelope_remainder +
          "\n"
          "== stow\n"
          "200 {\"bytes_received\":120}\n"
          "401 envelope too short: need at least 97 bytes\n"
          "401 signature verification failed\n"
          "401 envelope version 2 not supported\n"
          "400 engine: a relay can only stow sync bundles (tag 0), not grant bundles\n"
          "401 envelope too short: need at least 97 bytes\n"
          "== limits\n"
          "413 " +
          std::string(kBodyLimit) +
          "\n"
          "413 " +
          std::string(kBodyLimit) +
          "\n"
          "401 envelope version 0 not supported\n"
          "== files\n r e l a y\n @ r e l a y\n");
}

// The one relay the allowlisted group starts takes the gates table too: each POST route with an
// unsigned body, 96 bytes, envelope version 2, a bad signature, a stranger's and a listed key's
// good signature over an empty payload.
constexpr std::string_view kGatesScript = R"SH(
head -c 96 /dev/zero >b96
{ printf '\002'; tail -c +2 listed; } >v2
{ head -c 96 listed; printf '\377'; } >badsig
for route in /stow /negotiate /offer /fetch /wants /haves; do
  line="$route"
  for body in empty b96 v2 badsig stranger listed; do
    code=$(curl -s -o /dev/null -w '%{http_code}' -X POST --data-binary @$body "http://127.0.0.1:$PORT$route")
    line="$line $code"
  done
  echo "$line"
done
)SH";

// Three keys play three parts: k1 is listed by hex, k2 by its SSH line, and k3 is not listed. A
// stow signed by k2 succeeds, which shows that both spellings lead to the same check.
TEST(Serve, AllowlistedRelayGatesEveryRouteByTheSignersKey) {
  Session s;
  const TestKey k1 = write_key(s, "k1", 1);
  const TestKey k2 = write_key(s, "k2", 2);
  const TestKey k3 = write_key(s, "k3", 3);
  s.write_file("k2.line", k2.ssh_line);
  // Both files must exist before the script runs, because the gates table sends them and also cuts
  // its `v2` and `badsig` bodies out of `listed`.
  write_empty_envelope(s, "listed", 1);
  write_empty_envelope(s, "stranger", 3);
  // The SSH line contains a blank, so the quotes around the command substitution are needed to
  // pass it to --allow as one word.
  const Result r = s.run_shell(script(R"SH(
start --allow )SH" + k1.hex + R"SH( --allow "$(cat k2.line)"
cat out
echo "== err"; cat err
curl -s "http://127.0.0.1:$PORT/info"; echo
post /haves empty
post /haves stranger
posthex /haves listed
{ printf '\016'; head -c 22 /dev/zero; } >bundle
env k3 bundle strangerstow; post /stow strangerstow
env k2 bundle listedstow; post /stow listedstow
)SH" + std::string(kGatesScript) + R"SH(
stop
)SH"));
  EXPECT_EQ(r.status, 0) << r.err;
  // The reason in brackets is the same short-envelope text that /stow gives. An unsigned read gets
  // it wrapped in advice, since a client that does not sign its reads would meet it.
  const std::string read_gate_text =
      "this relay authenticates its reads (#2389): a read must be an envelope signed by a key on "
      "its allowlist, and this request did not verify (envelope too short: need at least 97 "
      "bytes). A varn client older than that sends its reads unsigned — upgrade varn; `varn "
      "remote info <name>` shows the relay's `/info`, which says so and lists the keys it admits";
  EXPECT_THAT(r.out, StartsWith("starting varn relay (dir = .varn-relay, addr = 127.0.0.1:0) — 2 "
                                "key(s) allowed to push and "
                                "to read\n"
                                "  grants: the same 2 key(s) (no --allow-grant given)\n"));
  // The port is chosen at start, so the match stops right after the address.
  EXPECT_THAT(r.out, HasSubstr("\nvarn relay listening on 127.0.0.1:"));
  // The JSON directly after `== err` shows that the relay had written nothing to standard error.
  // In the table 401 means that the envelope did not verify, 403 that it did but the key is not
  // listed, and the last column is what the route makes of an empty payload: 200 for /negotiate
  // and /haves, 400 elsewhere. The gates are therefore passed before the payload is read.
  EXPECT_THAT(
      r.out,
      HasSubstr(
          "== err\n{\"version\":\"varn relay 0.4.26 (format v14.0)\",\"crate_version\":\"0.4.26\","
          "\"format_major\":14,\"format_minor\":0,\"allowed_pubkeys\":[\"" +
          k1.hex + "\",\"" + k2.hex + "\"],\"grant_pubkeys\":[\"" + k1.hex + "\",\"" + k2.hex +
          "\"],\"relay_pubkey\":null,\"forge\":false,\"backup_retention_days\":null,"
          "\"fetch_depth\":true,\"late_attestations\":true,\"authenticated_reads\":true,"
          "\"grant_batch\":false,\"standing_supersede\":false}\n"
          "401 " +
          read_gate_text +
          "\n"
          "403 " +
          k3.hex +
          " is not on this relay's push allowlist, which gates its reads too (GET "
          "/info lists it)\n"
          "200 0e00\n"
          "403 " +
          k3.hex +
          " is not on this relay's push allowlist (GET /info lists it)\n"
          "200 {\"bytes_received\":120}\n"
          // unsigned, 96 bytes, version 2, bad signature, stranger, listed
          "/stow 401 401 401 401 403 400\n"
          "/negotiate 401 401 401 401 403 200\n"
          "/offer 401 401 401 401 403 400\n"
          "/fetch 401 401 401 401 403 400\n"
          "/wants 401 401 401 401 403 400\n"
          "/haves 401 401 401 401 403 200\n"));
}

// Without an allowlist only /stow needs a valid signature, from whatever key: stranger and listed
// both get past the signature and fail with 400 on the empty bundle. /negotiate takes 96 zero
// bytes as three addresses and answers 200, but refuses the 97-byte envelopes, which are no
// multiple of 32.
TEST(Serve, OpenRelayGatesOnlyItsPushes) {
  Session s;
  write_empty_envelope(s, "listed", 1);
  write_empty_envelope(s, "stranger", 3);
  const Result r = s.run_shell(script(R"SH(
start
)SH" + std::string(kGatesScript) + R"SH(
stop
)SH"));
  EXPECT_EQ(r.status, 0) << r.err;
  // An open relay reads every body as the payload itself: an envelope is no address list.
  EXPECT_EQ(r.out,
            "/stow 401 401 401 401 400 400\n"
            "/negotiate 200 200 400 400 400 400\n"
            "/offer 400 400 400 400 400 400\n"
            "/fetch 400 400 400 400 400 400\n"
            "/wants 400 400 400 400 400 400\n"
            "/haves 200 400 400 400 400 400\n");
}

// The second `serve` on the directory and the one on the taken port both run while the first relay
// is still up. The port case uses a directory of its own, so that the port is the only thing in
// conflict.
TEST(Serve, OneRelayPerDirectoryAndPortAndRestartKeepsTheStore) {
  Session s;
  const TestKey k1 = write_key(s, "k1", 1);
  s.write_file("k1.hex", k1.hex);
  // Timing lines are switched on for the first relay. The restart sets the variable to `true`
  // instead, and the final count of 0 shows that this value does not switch them on.
  s.set_env("VARN_NET_TIMING", "1");
  // Times and the port differ from run to run, so sed replaces them with fixed words before the
  // comparison. The last grep counts no lines and so exits with 1; the `true` after it keeps that
  // from becoming the script's status.
  const Result r = s.run_shell(script(R"SH(
start --dir relay
{ printf '\016'; head -c 22 /dev/zero; } >bundle; env k1 bundle signed; post /stow signed
curl -s -o /dev/null -X DELETE "http://127.0.0.1:$PORT/info"
echo "== second on the directory"
"$VARN" serve --dir relay --addr 127.0.0.1:0 >out2 2>err2; echo "status $?"; tail -n 1 out2; cat err2
echo "== taken port"
"$VARN" serve --dir other --addr 127.0.0.1:$PORT >out3 2>err3; echo "status $?"; tail -n 1 out3; tail -n 1 err3
grep -c 'varn-net: relay' err
grep 'POST /stow\|DELETE /info' err | sed -e 's/[0-9][0-9]*\.[0-9]ms/Nms/' -e 's/t+[0-9]*ms/t+Tms/' -e "s/127.0.0.1:$PORT/ADDR/"
stop
echo "== after a kill"
"$VARN" gc --dir relay >/dev/null 2>&1; echo "gc status $?"
VARN_NET_TIMING=true start --dir relay --allow-grant "$(cat k1.hex)"
posthex /haves empty
curl -s "http://127.0.0.1:$PORT/info"; echo
stop
grep -c 'varn-net' err; true
)SH"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(
      r.out,
      HasSubstr(
          "== second on the directory\nstatus 1\n"
          "  plain HTTP: a relay reachable beyond loopback belongs behind a TLS-terminating proxy "
          "(signed requests carry no route, host or time)\n"
          "varn: io: relay is already served by another running relay — one relay per directory; "
          "stop that one first\n"));
  EXPECT_THAT(r.out, HasSubstr("== taken port\nstatus 1\n  plain HTTP"));
  // The 4 counts the timing lines of two requests, one on arrival and one on answer for each. The
  // refused DELETE is logged like the stow. The text before the colon is left out of the match.
  EXPECT_THAT(
      r.out,
      HasSubstr(": Address already in use\n4\n"
                "varn-net: relay ADDR received POST /stow; t+Tms\n"
                "varn-net: relay ADDR answered POST /stow with 200 in Nms; received t+Tms\n"
                "varn-net: relay ADDR received DELETE /info; t+Tms\n"
                "varn-net: relay ADDR answered DELETE /info with 405 in Nms; received t+Tms\n"));
  // Only a grant list: reads and pushes stay open, deposits are checked against the list.
  EXPECT_THAT(r.out, HasSubstr("== after a kill\ngc status 0\n200 0e00\n"
                               R"J({"version":"varn relay 0.4.26 (format v14.0)",)J"
                               R"J("crate_version":"0.4.26","format_major":14,"format_minor":0,)J"
                               R"J("allowed_pubkeys":[],"grant_pubkeys":[")J" +
                               k1.hex +
                               R"J("],"relay_pubkey":null,"forge":false,)J"
                               R"J("backup_retention_days":null,"fetch_depth":true,)J"
                               R"J("late_attestations":true,"authenticated_reads":false,)J"
                               R"J("grant_batch":false,"standing_supersede":false})J"
                               "\n0\n"));
}

// The three refusals fail at different points: a flag without its value, a value that is no key,
// and a directory that already belongs to a working repository. The `r` check comes after the
// first two, so it covers both.
TEST(Serve, FlagRefusalsCreateNothing) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  // The last case points the relay at this very store, so its bytes are recorded to show that the
  // refusal leaves them alone.
  const auto before = store_file_bytes(s.work());
  const Result last = s.run({"serve", "--dir", "r", "--allow"});
  EXPECT_EQ(last.status, 1);
  EXPECT_THAT(last.err, HasSubstr("`--allow` was given no public key (it is the last argument)"));
  const Result bad = s.run({"serve", "--dir", "r", "--allow", "nothex"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_FALSE(std::filesystem::exists(s.work() / "r"));
  // Port 0 asks for any free port, so a busy one cannot be the reason for the failure.
  const Result repo = s.run({"serve", "--dir", ".varn", "--addr", "127.0.0.1:0"});
  EXPECT_EQ(repo.status, 1);
  EXPECT_THAT(repo.err, HasSubstr(".varn is a working repo, not a relay; refusing to serve it"));
  EXPECT_EQ(store_file_bytes(s.work()), before);
}

// The HTTP server is a module installed beside the program: a program found without it refuses
// to serve, naming the file, before it makes the relay's directory.
TEST(Serve, ProgramWithoutItsHttpModuleRefusesAndCreatesNothing) {
  Session s;
  // This body needs no relay helpers, so it does not go through script(). `$1` is the path of the
  // program. A hard link, or a copy where linking fails, makes `lone` a real location of the
  // program; a symbolic link could lead back to the directory where the module is installed.
  const Result r = s.run_shell(R"SH(
mkdir lone && { ln "$1" lone/varn 2>/dev/null || cp "$1" lone/varn; }
lone/varn serve --dir relay --addr 127.0.0.1:0 >out 2>err
echo "status $?"
[ -e relay ] && echo "relay made"
rm lone/varn
cat err
)SH");
  EXPECT_THAT(r.out, StartsWith("status 1\nvarn: io: cannot open the relay's HTTP module: "));
  // The path shows that the module was looked for beside the program that ran. What follows the
  // colon is left out of the match.
  EXPECT_THAT(r.out, HasSubstr("/lone/libvarn-http.so: "));
  EXPECT_THAT(r.out, Not(HasSubstr("relay made")));
}
}  // namespace
}  // namespace varn::test
