#pragma once
// What the scripts that speak to a relay with curl share: its start and stop, the posts, and the
// key files openssl signs with.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "varn-codec/crypto.hpp"

namespace varn::test {

// Shell functions; the script's first argument is the varn binary. `start [serve flags]` runs a
// relay on 127.0.0.1 port 0 in the background (output in out and err, its process id in pid),
// waits for its listening line and sets PORT; `stop` ends it. `post ROUTE FILE [curl flags]`
// prints the status, a space and the body, `posthex` the body in hex; `env KEY PAYLOAD OUT` wraps
// a payload in an envelope signed by KEY (KEY.der, KEY.pub) with openssl.
inline constexpr std::string_view kRelayScriptFunctions = R"SH(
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
  route=$1; file=$2; shift 2
  code=$(curl -s -o body -w '%{http_code}' -X POST --data-binary @"$file" "$@" "http://127.0.0.1:$PORT$route")
  printf '%s %s\n' "$code" "$(cat body)"
}
posthex() {
  route=$1; file=$2; shift 2
  code=$(curl -s -o body -w '%{http_code}' -X POST --data-binary @"$file" "$@" "http://127.0.0.1:$PORT$route")
  printf '%s %s\n' "$code" "$(od -An -tx1 -v body | tr -d ' \n')"
}
env() {
  openssl pkeyutl -sign -inkey "$1.der" -keyform DER -rawin -in "$2" -out "$3.sig"
  { printf '\001'; cat "$1.pub" "$3.sig" "$2"; } >"$3"
}
)SH";

// The PKCS #8 form of an Ed25519 seed, which openssl reads as a private key.
inline std::string ed25519_pkcs8_der(const codec::crypto::Ed25519Seed& seed) {
  std::string der = {'\x30', '\x2e', '\x02', '\x01', '\x00', '\x30', '\x05', '\x06',
                     '\x03', '\x2b', '\x65', '\x70', '\x04', '\x22', '\x04', '\x20'};
  der.append(reinterpret_cast<const char*>(seed.data()), 32);
  return der;
}

}  // namespace varn::test
