/*
 * Checks sealing, reading and the stored byte form of sealed objects against real zstd and
 * AES-GCM. Most read tests seal some content, put the returned key in a keyring under the returned
 * address, and read back through the embargo, key, decryption and decompression steps in that
 * order. Frames that a seal would not produce, such as oversized ones, are built with zstd
 * directly and encrypted by hand. The stored-form tests compare against literal bytes, so a change
 * to the layout shows up there even if encoder and decoder still agree with each other.
 */
#include "varn-codec/sealed_object.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "varn-codec/codec_test_util.hpp"

namespace varn::codec {
namespace {

using testing::backend_text;
using testing::bytes_of;

Bytes text_bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Random content does not shrink under zstd, which makes it the way to reach the uncompressed path
// of an Internal seal.
Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  crypto::random_fill(b);
  return b;
}

// Reading looks the key up by content address, so the entry must sit under the address the seal
// returned.
Keyring keyring_with(const SealResult& r) {
  Keyring k;
  k.emplace(r.address, r.key);
  return k;
}

// A zstd frame of nothing still has a header and so is longer than the empty plaintext, which is
// why the object stays uncompressed and holds only the 16-byte tag. The address is recomputed here
// from its parts, nonce first, rather than through sealed_object_address.
TEST(SealedObject, EmptyPlaintextIsJustTheTag) {
  auto r = seal_object({}, Visibility::internal());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->object.compressed);
  EXPECT_EQ(r->object.ciphertext.size(), 16u);
  EXPECT_EQ(r->address, crypto::blake3(testing::concat({r->object.nonce, r->object.ciphertext})));
  EXPECT_EQ(read_sealed_object(r->object, r->address, keyring_with(*r), 0), Bytes{});
}

TEST(SealedObject, CompressionOnlyForInternalAndOnlyWhenShorter) {
  Bytes compressible(100000, 'a');
  struct Case {
    Visibility visibility;
    Bytes plaintext;
    bool compressed;
  };
  const Case cases[] = {
      {Visibility::internal(), compressible, true},
      {Visibility::restricted({"alice"}), compressible, false},
      {Visibility::embargoed(10), compressible, false},
      {Visibility::internal(), random_bytes(5000), false},
  };
  for (const auto& c : cases) {
    auto r = seal_object(c.plaintext, c.visibility);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->object.compressed, c.compressed);
    if (!c.compressed) {
      // Uncompressed content grows by the tag alone: 5000 random bytes give 5016 bytes of
      // ciphertext.
      EXPECT_EQ(r->object.ciphertext.size(), c.plaintext.size() + 16);
    }
    EXPECT_EQ(r->object.visibility, c.visibility);
    EXPECT_EQ(r->object.recipients, recipients_for(c.visibility));
    // Time 10 is the first second at which the embargoed(10) case may be read, so one value of now
    // serves all four cases.
    EXPECT_EQ(read_sealed_object(r->object, r->address, keyring_with(*r), 10), c.plaintext);
  }
  // The holder list is copied as given: neither sorted nor stripped of duplicates.
  EXPECT_EQ(recipients_for(Visibility::restricted({"b", "a", "b"})),
            (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(recipients_for(Visibility::embargoed(1)), std::vector<std::string>{"*"});
}

// Compression is kept only when strictly shorter, so a tie must store the plaintext itself. Each
// added 'z' lengthens the plaintext by one byte while the frame barely grows, so the frame starts
// out longer than the 300 random bytes and ends up shorter than the plaintext; the search looks
// for the length where they meet.
TEST(SealedObject, FrameOfExactlyThePlaintextsLengthIsNotKept) {
  // Find a plaintext whose zstd frame is exactly as long as itself.
  Bytes tail = random_bytes(300);
  std::optional<Bytes> found;
  for (std::size_t k = 0; k < 400 && !found; ++k) {
    Bytes p(k, 'z');
    p.insert(p.end(), tail.begin(), tail.end());
    if (zstd_compress(p)->size() == p.size()) found = p;
  }
  ASSERT_TRUE(found) << "no plaintext of equal frame length found";
  auto r = seal_object(*found, Visibility::internal());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->object.compressed);
}

// Key and nonce are drawn anew for each seal, so equal plaintexts get unrelated addresses. Callers
// cannot use the address to detect equal content.
TEST(SealedObject, SealsAreFreshEachTime) {
  Bytes p = text_bytes("same content");
  auto a = seal_object(p, Visibility::internal());
  auto b = seal_object(p, Visibility::internal());
  EXPECT_NE(a->address, b->address);
  EXPECT_NE(a->object.nonce, b->object.nonce);
  EXPECT_FALSE(a->key == b->key);
}

// Publishing changes only the recipients: the visibility stays Internal, which is also why the
// 1000 repeated bytes are still compressed.
TEST(SealedObject, Published) {
  auto r = seal_published(Bytes(1000, 'p'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->object.recipients, (std::vector<std::string>{"*", "@world"}));
  EXPECT_TRUE(r->object.visibility.is_internal());
  EXPECT_TRUE(r->object.compressed);
}

// The embargo ends at its own second: now = 999 is refused and now = 1000 reads. key_is_readable
// must flip at the same moment as the read.
TEST(SealedObject, EmbargoGateAtItsExactSecond) {
  auto r = seal_object(text_bytes("later"), Visibility::embargoed(1000));
  auto keys = keyring_with(*r);
  auto early = read_sealed_object(r->object, r->address, keys, 999);
  ASSERT_FALSE(early);
  EXPECT_EQ(codec_error_display(early.error()), "content still embargoed until 1000");
  EXPECT_FALSE(key_is_readable(r->object, r->address, keys, 999));
  EXPECT_EQ(read_sealed_object(r->object, r->address, keys, 1000), text_bytes("later"));
  EXPECT_TRUE(key_is_readable(r->object, r->address, keys, 1000));
}

// Being listed as a recipient grants nothing by itself; only a key in the keyring does. The error
// carries the address, so a caller can tell which object lacked a key.
TEST(SealedObject, NoKeyIsUnauthorizedEvenForANamedRecipient) {
  auto r = seal_object(text_bytes("secret"), Visibility::restricted({"alice"}));
  auto res = read_sealed_object(r->object, r->address, Keyring{}, 0);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), CodecError::unauthorized(r->address));
  EXPECT_FALSE(key_is_readable(r->object, r->address, Keyring{}, 0));
}

TEST(SealedObject, WrongKeyOrAnyFlippedByteFailsToOpen) {
  auto r = seal_object(text_bytes("tamper evident"), Visibility::internal());
  auto other = seal_object(text_bytes("other"), Visibility::internal());
  Keyring wrong;
  // The other object's key is filed under this object's address, so the lookup succeeds and the
  // failure comes from decryption rather than from the key check.
  wrong.emplace(r->address, other->key);
  EXPECT_EQ(backend_text(read_sealed_object(r->object, r->address, wrong, 0)),
            "decrypt: aead error");
  // The loop covers the body and the tag alike: 14 bytes of text plus 16 of tag make 30 positions.
  for (std::size_t i = 0; i < r->object.ciphertext.size(); ++i) {
    SealedObject bad = r->object;
    bad.ciphertext[i] ^= 0x01;
    EXPECT_EQ(backend_text(open_sealed(bad, r->key)), "decrypt: aead error") << i;
  }
  SealedObject bad_nonce = r->object;
  bad_nonce.nonce[0] ^= 0x01;
  EXPECT_EQ(backend_text(open_sealed(bad_nonce, r->key)), "decrypt: aead error");
  SealedObject short_ct = r->object;
  // Fifteen bytes cannot even hold the tag. This must give the ordinary decrypt error, not a body
  // length that wraps below zero.
  short_ct.ciphertext.resize(15);
  EXPECT_EQ(backend_text(open_sealed(short_ct, r->key)), "decrypt: aead error");
}

// An object whose body is the given zstd frame, sealed by hand.
SealResult hand_sealed(const Bytes& frame) {
  // Encrypts the frame without going through seal_object, so the tests can present content that
  // sealing would have left uncompressed. The ciphertext buffer is sized for body and tag before
  // encrypting, and the address is taken last because it hashes the finished nonce and ciphertext.
  SealResult r{SealedObject{}, Oid{}, crypto::ContentKey::random()};
  r.object.nonce = *random_nonce();
  r.object.compressed = true;
  r.object.recipients = {"*"};
  r.object.ciphertext.resize(frame.size() + 16);
  EXPECT_TRUE(crypto::aes256gcm_encrypt(r.key.span(), r.object.nonce, frame, r.object.ciphertext));
  r.address = sealed_object_address(r.object);
  return r;
}

TEST(SealedObject, DecompressionBoundAtItsEdges) {
  // The bound's edges, reached at a small bound: content of exactly the bound reads back, one byte
  // more does not, and sealing never compresses what its reader would refuse.
  constexpr std::size_t kBound = std::size_t{256} << 10;
  Bytes exact(kBound, 0);
  auto at_bound = hand_sealed(*zstd_compress(exact));
  auto read = read_sealed_object_bounded(at_bound.object, at_bound.address, keyring_with(at_bound),
                                         0, kBound);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), kBound);

  // One byte past the bound: 262145 bytes against 262144.
  Bytes over_content = exact;
  over_content.push_back(0);
  auto over = hand_sealed(*zstd_compress(over_content));
  auto refused =
      read_sealed_object_bounded(over.object, over.address, keyring_with(over), 0, kBound);
  EXPECT_TRUE(backend_text(refused).starts_with("zstd decompress: ")) << backend_text(refused);

  auto sealed_at = seal_object_bounded(exact, Visibility::internal(), kBound);
  ASSERT_TRUE(sealed_at);
  EXPECT_TRUE(sealed_at->object.compressed);
  auto sealed_over = seal_object_bounded(over_content, Visibility::internal(), kBound);
  ASSERT_TRUE(sealed_over);
  EXPECT_FALSE(sealed_over->object.compressed);
  // The bound limits decompression only, so content stored as it is reads back even though it is
  // one byte larger than the bound.
  EXPECT_EQ(read_sealed_object_bounded(sealed_over->object, sealed_over->address,
                                       keyring_with(*sealed_over), 0, kBound),
            over_content);
}

// A zstd frame of that many zero bytes, streamed from a small buffer so the content is never held
// whole.
Bytes zero_frame(std::size_t size) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 1);
  // The pledged size is written into the frame header, and that declared size is what the tests
  // using this frame depend on.
  ZSTD_CCtx_setPledgedSrcSize(c, size);
  const Bytes zeros(std::size_t{1} << 20, 0);
  Bytes out(std::size_t{1} << 20);
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  // Feeds at most 1 MiB per pass and ends the frame with the pass that brings left to zero. For 64
  // MiB + 1 bytes that is 64 full passes and a last one of a single byte.
  for (std::size_t left = size;;) {
    std::size_t n = std::min(left, zeros.size());
    left -= n;
    ZSTD_inBuffer in{zeros.data(), n, 0};
    auto mode = left == 0 ? ZSTD_e_end : ZSTD_e_continue;
    std::size_t r;
    // With ZSTD_e_end the return value is what remains to be flushed, so zero means the frame is
    // complete. With ZSTD_e_continue it is only a hint, so progress is judged by the input
    // consumed.
    do r = ZSTD_compressStream2(c, &o, &in, mode);
    while (!ZSTD_isError(r) && (mode == ZSTD_e_end ? r != 0 : in.pos < in.size));
    EXPECT_FALSE(ZSTD_isError(r)) << ZSTD_getErrorName(r);
    if (left == 0 || ZSTD_isError(r)) break;
  }
  ZSTD_freeCCtx(c);
  out.resize(o.pos);
  return out;
}

TEST(SealedObject, DecompressionIsBoundedAtTheLargestSealableContent) {
  // The edges are exercised above at a small bound; here only that the readers' bound is the
  // largest content a sealed object holds, so whatever a seal compressed reads back. A frame
  // declaring one byte more is refused before anything is allocated for it, so this costs a few
  // kilobytes, not gigabytes.
  EXPECT_EQ(kMaxDecompressedSize, kMaxSealedPlaintext);
  // 4294967295 - 16: the largest 32-bit length less the tag.
  EXPECT_EQ(kMaxSealedPlaintext, 4294967279u);
  auto over = hand_sealed(zero_frame(kMaxDecompressedSize + 1));
  auto refused = read_sealed_object(over.object, over.address, keyring_with(over), 0);
  EXPECT_TRUE(backend_text(refused).starts_with("zstd decompress: ")) << backend_text(refused);
}

TEST(SealedObject, ContentPastWhatIsAllocatedUpFrontReadsBack) {
  // 64 MiB was once the readers' bound; a seal now compresses larger content, and its declared
  // size past the up-front allocation is reached by growing the output as content arrives.
  const std::size_t size = kUpfrontDecompressSize + 1;
  auto past = hand_sealed(zero_frame(size));
  auto read = read_sealed_object(past.object, past.address, keyring_with(past), 0);
  ASSERT_TRUE(read) << backend_text(read);
  EXPECT_EQ(read->size(), size);
  EXPECT_TRUE(std::all_of(read->begin(), read->end(), [](std::uint8_t b) { return b == 0; }));
}

// Leaves the content size out of the frame header, so a reader learns the length only by
// decompressing. The output is sized by ZSTD_compressBound, which lets a single ZSTD_e_end call
// finish the frame.
Bytes frame_without_size(const Bytes& content) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  Bytes out(ZSTD_compressBound(content.size()));
  ZSTD_inBuffer in{content.data(), content.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  ZSTD_compressStream2(c, &o, &in, ZSTD_e_end);
  ZSTD_freeCCtx(c);
  out.resize(o.pos);
  return out;
}

TEST(SealedObject, FramesWithoutADeclaredSize) {
  Bytes content(3 << 20, 'q');
  Bytes frame = frame_without_size(content);
  EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  EXPECT_EQ(zstd_decompress(frame, kMaxDecompressedSize), content);
  // With no declared size to check, the capacity has to stop the output itself: 3 MiB of content
  // against a limit of 1 MiB.
  EXPECT_TRUE(backend_text(zstd_decompress(frame, 1 << 20)).starts_with("zstd decompress: "));
  // A frame that ends early must be an error, not a shorter result.
  Bytes cut(frame.begin(), frame.end() - 3);
  EXPECT_TRUE(
      backend_text(zstd_decompress(cut, kMaxDecompressedSize)).starts_with("zstd decompress: "));
  EXPECT_TRUE(backend_text(zstd_decompress(text_bytes("not a frame"), 100))
                  .starts_with("zstd decompress: "));
  // The thread's context still works after those failures.
  EXPECT_EQ(zstd_decompress(frame, kMaxDecompressedSize), content);
}

// Compares the address with an independent BLAKE3 implementation. Restricted content is not
// compressed, so the hash runs over a full 2 MiB of ciphertext plus the tag and nonce.
TEST(SealedObject, AddressMatchesB3sum) {
  FILE* probe = popen("command -v b3sum", "r");
  char buf[256];
  // popen starts a shell and succeeds even when the tool is absent, so only a line of output shows
  // that b3sum exists.
  bool have = probe && std::fgets(buf, sizeof buf, probe);
  if (probe) pclose(probe);
  if (!have) GTEST_SKIP() << "b3sum is not installed";
  auto r = seal_object(Bytes(2 << 20, 'x'), Visibility::restricted({"a"}));
  auto path = std::filesystem::temp_directory_path() / ("varn-sealed-" + std::to_string(getpid()));
  {
    // The enclosing block closes the stream, and so flushes it, before b3sum opens the file. The
    // nonce goes first because the address hashes it first.
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(r->object.nonce.data()), 12);
    f.write(reinterpret_cast<const char*>(r->object.ciphertext.data()),
            static_cast<std::streamsize>(r->object.ciphertext.size()));
  }
  FILE* p = popen(("b3sum --no-names '" + path.string() + "'").c_str(), "r");
  std::string out;
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  std::filesystem::remove(path);
  EXPECT_EQ(out, hex_encode(r->address) + "\n");
}

TEST(StoredObject, LayoutAndRoundTrip) {
  SealedObject o;
  o.nonce.bytes.fill(7);
  o.compressed = true;
  o.ciphertext = bytes_of({1, 2, 3});
  o.visibility = Visibility::restricted({"al"});
  o.recipients = {"al"};
  auto bytes = encode_stored_object(o);
  ASSERT_TRUE(bytes);
  // Integers are little-endian: version 14 in two bytes, 12 nonce bytes, the flag and a four-byte
  // length make the 19 bytes before the ciphertext. After it come visibility tag 1 with its
  // counted holder list, then the counted recipients, each string preceded by its length.
  Bytes expected =
      bytes_of({14, 0, 7, 7, 7, 7, 7, 7, 7, 7,   7,   7, 7, 7, 1, 3, 0, 0, 0, 1,   2,  3,
                1,  1, 0, 0, 0, 2, 0, 0, 0, 'a', 'l', 1, 0, 0, 0, 2, 0, 0, 0, 'a', 'l'});
  EXPECT_EQ(*bytes, expected);
  EXPECT_EQ(decode_stored_object(*bytes), o);
  testing::expect_every_prefix_fails(*bytes,
                                     [](const Bytes& b) { return decode_stored_object(b); });

  // A real sealed object must still open after storage. Its address is not part of the stored
  // form, so it comes from the seal result.
  auto sealed = seal_object(Bytes(4096, 's'), Visibility::internal());
  auto stored = encode_stored_object(sealed->object);
  auto back = decode_stored_object(*stored);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sealed->object);
  EXPECT_EQ(read_sealed_object(*back, sealed->address, keyring_with(*sealed), 0), Bytes(4096, 's'));
}

TEST(StoredObject, OlderVersionsAndFlags) {
  // Version 1 has no flag byte.
  Bytes v1 = bytes_of(
      {1, 0, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 2, 0, 0, 0, 5, 6, 0, 1, 0, 0, 0, 1, 0, 0, 0, '*'});
  // In version 1 the ciphertext length follows the nonce directly, and the object decodes as
  // uncompressed.
  auto o1 = decode_stored_object(v1);
  ASSERT_TRUE(o1);
  EXPECT_FALSE(o1->compressed);
  EXPECT_EQ(o1->ciphertext, bytes_of({5, 6}));
  EXPECT_EQ(o1->recipients, std::vector<std::string>{"*"});

  Bytes flag2 = bytes_of({14, 0, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  auto o2 = decode_stored_object(flag2);
  ASSERT_TRUE(o2);
  // A nonzero flag byte counts as compressed, not just 1.
  EXPECT_TRUE(o2->compressed);

  // The two header bytes are enough for the version error, so a newer form is reported as such
  // rather than as truncated.
  Bytes v15 = bytes_of({15, 0});
  EXPECT_EQ(testing::error_text(decode_stored_object(v15)),
            "unsupported format version v15 — upgrade varn (this build reads up to v14)");
  Bytes bad_vis = bytes_of({14, 0, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 0, 0, 0, 5});
  EXPECT_EQ(backend_text(decode_stored_object(bad_vis)), "bad vis tag 5");
  // A forged recipient count does not reserve memory for itself.
  Bytes forged = bytes_of(
      {14, 0, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff});
  // The count claims 4294967295 recipients with no bytes behind it, so decoding must fail on the
  // first one it tries to read.
  EXPECT_EQ(backend_text(decode_stored_object(forged)), "bundle truncated");
}

}  // namespace
}  // namespace varn::codec
