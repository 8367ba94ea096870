/*
 * Checks the crypto module in three ways: against published vectors, against the b3sum program,
 * and by properties such as round trips, refusal of altered input and two routes to one key
 * agreeing. Each case stands alone and builds its input with the small helpers at the top. The
 * b3sum comparisons pass data through temporary files and a shell, and are skipped where the
 * program is not installed. The random-source cases look for repeated draws, within one process
 * and across a fork.
 */
#include "varn-codec/crypto.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "varn-codec/ids.hpp"
#include "varn-codec/keypair.hpp"

namespace varn::codec::crypto {
namespace {

// The result is dereferenced unchecked, so pass well-formed hex.
std::vector<std::uint8_t> hex(std::string_view text) {
  return *hex_decode(text);
}
std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// Borrows from v without checking its length: v must hold at least N bytes and outlive the view. A
// temporary, as in fixed<32>(hex(...)), lasts to the end of the full expression, which is enough
// for a SecretArray constructor because it copies.
template <std::size_t N>
std::span<const std::uint8_t, N> fixed(const std::vector<std::uint8_t>& v) {
  return std::span<const std::uint8_t, N>(v.data(), N);
}

// Runs a command and returns its standard output.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  // A pipe that cannot be opened gives the same empty string as a command that prints nothing. The
  // "command -v b3sum" checks read either as not installed.
  if (!pipe) return out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  pclose(pipe);
  return out;
}

class TempFile {
 public:
  explicit TempFile(const std::vector<std::uint8_t>& content) {
    // The process id keeps test processes running side by side apart; the counter separates files
    // within one process, as when the keyed test holds two at once.
    path_ = std::filesystem::temp_directory_path() /
            ("varn-crypto-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    // The stream is local, so it is flushed and closed when the constructor returns, before a
    // command opens the path.
    std::ofstream f(path_, std::ios::binary);
    f.write(reinterpret_cast<const char*>(content.data()),
            static_cast<std::streamsize>(content.size()));
  }
  ~TempFile() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

// The period of 251 is prime, so the pattern does not line up with power-of-two blocks: byte 1024
// is 1024 % 251 = 20, not 0. Swapped or repeated blocks therefore change the hash.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
  return v;
}

TEST(Blake3, KnownAnswer) {
  EXPECT_EQ(hex_encode(blake3({})),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(Blake3, MatchesB3sumIncludingSimdSizes) {
  if (run("command -v b3sum").empty()) GTEST_SKIP() << "b3sum is not installed";
  // BLAKE3 works in 1024-byte chunks: 1024 fills exactly one, 1025 starts a second and so needs a
  // tree, and the larger sizes span many chunks.
  for (std::size_t n : {std::size_t{0}, std::size_t{3}, std::size_t{1024}, std::size_t{1025},
                        std::size_t{64 * 1024 + 7}, std::size_t{(3 << 20) + 123}}) {
    auto data = pattern(n);
    TempFile file(data);
    std::string expected = run("b3sum --no-names '" + file.path() + "'");
    // b3sum ends its line with a newline, so one is added here.
    EXPECT_EQ(hex_encode(blake3(data)) + "\n", expected) << n << " bytes";

    Blake3Hasher h;
    // This is a third, not a half: 1025 bytes split into 341 and 684, so the second update starts
    // inside a chunk. For 0 bytes both updates are empty.
    std::size_t half = n / 3;
    h.update(std::span(data).first(half));
    h.update(std::span(data).subspan(half));
    EXPECT_EQ(hex_encode(h.finalize()) + "\n", expected) << n << " bytes, incremental";
  }
}

TEST(Blake3, DeriveKeyAndKeyedMatchB3sum) {
  if (run("command -v b3sum").empty()) GTEST_SKIP() << "b3sum is not installed";
  auto a = pattern(40), b = pattern(2 << 20);
  // The library gets a and b as separate parts while b3sum reads them joined, so a match shows
  // that nothing is hashed between the parts.
  auto joined = a;
  joined.insert(joined.end(), b.begin(), b.end());
  TempFile file(joined);
  auto derived = blake3_derive_key("varn test context 2024", {a, b});
  EXPECT_EQ(hex_encode(derived.span()) + "\n",
            run("b3sum --no-names --derive-key 'varn test context 2024' '" + file.path() + "'"));

  auto key = pattern(32);
  // With --keyed, b3sum takes the 32 raw key bytes from standard input, hence a second file and
  // the redirect.
  TempFile key_file(key);
  EXPECT_EQ(hex_encode(blake3_keyed(fixed<32>(key), joined)) + "\n",
            run("b3sum --no-names --keyed '" + file.path() + "' < '" + key_file.path() + "'"));
}

TEST(Sha2, KnownAnswers) {
  EXPECT_EQ(hex_encode(sha512(bytes("abc"))),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c"
            "23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(hex_encode(sha256(bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// RFC 8032, section 7.1, test 1.
const char kRfcSeed[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const char kRfcPublic[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const char kRfcSig[] =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
    "6bd25bf5f0595bbe24655141438e7a100b";

TEST(Ed25519, Rfc8032Vector) {
  Ed25519Seed seed(fixed<32>(hex(kRfcSeed)));
  auto pk = ed25519_public_from_seed(seed);
  EXPECT_EQ(hex_encode(pk), kRfcPublic);
  auto sig = ed25519_sign(seed, {});
  EXPECT_EQ(hex_encode(sig), kRfcSig);
  EXPECT_TRUE(ed25519_verify(pk, {}, sig));
  EXPECT_FALSE(ed25519_verify(pk, bytes("x"), sig));
  EXPECT_TRUE(ed25519_public_key_is_valid(pk));
}

TEST(Ed25519, StrictChecks) {
  Ed25519Seed seed(fixed<32>(hex(kRfcSeed)));
  auto pk = ed25519_public_from_seed(seed);
  auto sig = ed25519_sign(seed, bytes("msg"));

  // S + L: the same signature in a non-canonical encoding.
  auto l = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  Signature malleated = sig;
  unsigned carry = 0;
  // S is the second half of the signature, little-endian, so L is added from byte 32 upwards with
  // a carry. If the first byte of S were 0x20, adding 0xed would give 0x10d: 0x0d is stored and 1
  // carried. The sum fits in 32 bytes. A verifier that merely reduced S modulo L would accept the
  // result.
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned v = malleated[32 + i] + l[i] + carry;
    malleated[32 + i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  EXPECT_FALSE(ed25519_verify(pk, bytes("msg"), malleated));

  // The identity point as a key, with R = identity and S = 0, "verifies" every message under a
  // lax verifier.
  PublicKey identity;
  // A key encodes y in little-endian order, so a leading 1 stands for y = 1, the identity point.
  identity[0] = 1;
  Signature trivial;
  trivial[0] = 1;
  EXPECT_FALSE(ed25519_verify(identity, bytes("anything"), trivial));
  EXPECT_FALSE(ed25519_public_key_is_valid(identity));
  EXPECT_FALSE(ed25519_public_key_is_valid(PublicKey{}));
  EXPECT_FALSE(ed25519_public_to_x25519(identity));
  // Not a curve point at all (y = 2 has no square root for x).
  PublicKey off_curve;
  off_curve[0] = 2;
  EXPECT_FALSE(ed25519_public_key_is_valid(off_curve));
}

TEST(X25519, Rfc7748Vector) {
  X25519Secret alice(
      fixed<32>(hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")));
  X25519Secret bob(
      fixed<32>(hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb")));
  auto alice_pub = x25519_public(alice);
  auto bob_pub = x25519_public(bob);
  EXPECT_EQ(hex_encode(alice_pub),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex_encode(bob_pub),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto shared = x25519_shared(alice, bob_pub);
  ASSERT_TRUE(shared);
  EXPECT_EQ(hex_encode(shared->span()),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // Each side combines its own secret with the other's public value, and both must arrive at the
  // same result.
  EXPECT_EQ(*x25519_shared(bob, alice_pub), *shared);
  EXPECT_FALSE(x25519_is_small_order(alice_pub));
}

TEST(X25519, SmallOrderPointsAreRefused) {
  for (std::string_view point :
       {"0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
        "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    auto p = *parse_hex_id<X25519PublicKey>(point);
    EXPECT_TRUE(x25519_is_small_order(p)) << point;
    // Clamped scalars are multiples of 8, so a small-order point gives zero under every secret and
    // a random one will do.
    EXPECT_FALSE(x25519_shared(X25519Secret::random(), p)) << point;
  }
}

// A peer has just the public key and converts the point; the owner starts from the seed and hashes
// it. Both routes must end at the same X25519 public key, or nothing sealed to an identity could
// be opened by it.
TEST(Ed25519ToX25519, IdentityFormsAgree) {
  auto kp = IdentityKeypair::generate();
  auto from_public = ed25519_public_to_x25519(kp.public_key);
  ASSERT_TRUE(from_public);
  EXPECT_EQ(x25519_public(ed25519_seed_to_x25519(kp.seed)), *from_public);
}

TEST(Aes256Gcm, KnownAnswersAndTamper) {
  std::vector<std::uint8_t> key(32, 0);
  Nonce nonce;
  std::vector<std::uint8_t> ct(16);
  ASSERT_TRUE(aes256gcm_encrypt(fixed<32>(key), nonce, {}, ct));
  EXPECT_EQ(hex_encode(ct), "530f8afbc74536b9a963b4f1c4cb738b");
  std::vector<std::uint8_t> pt(16, 0), ct2(32);
  ASSERT_TRUE(aes256gcm_encrypt(fixed<32>(key), nonce, pt, ct2));
  EXPECT_EQ(hex_encode(ct2), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");

  std::vector<std::uint8_t> back(16);
  EXPECT_TRUE(aes256gcm_decrypt(fixed<32>(key), nonce, ct2, back));
  EXPECT_EQ(back, pt);
  // Bytes 0 to 15 are ciphertext and 16 to 31 the tag; one flipped bit in either must fail the
  // check.
  for (std::size_t i = 0; i < ct2.size(); ++i) {
    auto bad = ct2;
    bad[i] ^= 0x01;
    EXPECT_FALSE(aes256gcm_decrypt(fixed<32>(key), nonce, bad, back)) << i;
  }
  std::vector<std::uint8_t> none;
  // Fifteen bytes cannot hold a tag, and 15 - 16 would wrap in an unsigned size, so the length has
  // to be checked first.
  EXPECT_FALSE(aes256gcm_decrypt(fixed<32>(key), nonce, std::vector<std::uint8_t>(15), none));
}

TEST(ChaCha20Poly1305, RoundTripAndTamper) {
  auto key = pattern(32);
  Nonce nonce;
  auto pt = pattern(32);
  std::vector<std::uint8_t> ct(48), back(32);
  ASSERT_TRUE(chacha20poly1305_encrypt(fixed<32>(key), nonce, pt, ct));
  ASSERT_TRUE(chacha20poly1305_decrypt(fixed<32>(key), nonce, ct, back));
  EXPECT_EQ(back, pt);
  // Byte 40 lies in the tag (32 to 47), so the ciphertext itself is intact. back still holds the
  // plaintext from the successful call, so the zeros below show that it was wiped.
  ct[40] ^= 0x80;
  EXPECT_FALSE(chacha20poly1305_decrypt(fixed<32>(key), nonce, ct, back));
  EXPECT_EQ(back, std::vector<std::uint8_t>(32, 0));  // nothing partial is left behind
}

TEST(Secrets, WipeAndCompare) {
  auto a = ContentKey::random();
  ContentKey b = a;
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a.is_zero());
  EXPECT_TRUE(ContentKey().is_zero());
  SecretBytes s(std::vector<std::uint8_t>{1, 2, 3});
  SecretBytes t = s;
  EXPECT_TRUE(s == t);
  // Move assignment to a shorter secret; values of different sizes must compare unequal.
  t = SecretBytes(std::vector<std::uint8_t>{1, 2});
  EXPECT_FALSE(s == t);
}

TEST(Random, DrawsNeverRepeat) {
  // Enough small draws to run through the per-thread reserve several times, mixed with draws too
  // large for it.
  std::set<std::vector<std::uint8_t>> seen;
  for (int i = 0; i < 600; ++i) {
    // Every seventh draw is 100 bytes, the others 16 to 55. At 16 bytes or more, a repeat by
    // chance is negligible. Vectors of different lengths are never equal, so repeats can show up
    // just between draws of one size.
    std::vector<std::uint8_t> b(i % 7 == 0 ? 100 : 16 + i % 40);
    random_fill(b);
    EXPECT_TRUE(seen.insert(b).second) << "draw " << i << " repeated an earlier one";
  }
  std::vector<std::uint8_t> none;
  random_fill(none);
  EXPECT_TRUE(try_random_fill(none));
}

TEST(Random, AForkedChildDrawsBytesOfItsOwn) {
  // Parent and child each take the next 32 bytes after the fork. Were the child to inherit
  // buffered bytes, both would take the same ones, and two seals would share a key and a nonce.
  std::array<std::uint8_t, 32> before;
  // Drawing before the fork gives a buffering source the chance to hold leftover bytes that a
  // child could inherit.
  random_fill(before);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child reports through its exit status and leaves by _exit, so it neither runs the parent's
  // exit handlers nor flushes copied output buffers.
  if (pid == 0) {
    std::array<std::uint8_t, 32> drawn;
    random_fill(drawn);
    ssize_t n = ::write(fds[1], drawn.data(), drawn.size());
    ::_exit(n == 32 ? 0 : 1);
  }
  ::close(fds[1]);
  std::array<std::uint8_t, 32> mine, childs{};
  random_fill(mine);
  // The parent's write end is closed by now, so a child that dies without writing makes this
  // return 0 instead of blocking.
  ssize_t n = ::read(fds[0], childs.data(), childs.size());
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Checked after waitpid, so a failure here does not leave the child unreaped.
  ASSERT_EQ(n, 32);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(mine, childs);
  EXPECT_NE(before, childs);
}

}  // namespace
}  // namespace varn::codec::crypto
