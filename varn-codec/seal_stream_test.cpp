#include "varn-codec/seal_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "varn-codec/codec_test_util.hpp"
#include "varn-codec/sealed_object.hpp"

namespace varn::codec {
namespace {

using testing::backend_text;

Bytes noise_bytes(std::size_t n) {
  Bytes b(n);
  crypto::random_fill(b);
  return b;
}

// Mostly zeros with a little text every 100,000 bytes: compresses well, but not to nothing.
Bytes sparse_text(std::size_t n) {
  Bytes b(n, 0);
  for (std::size_t at = 0; at + 5 < n; at += 100000) std::copy_n("mark\n", 5, b.begin() + at);
  return b;
}

// Seals the plaintext through a stream, handed over in pieces of `piece` bytes.
CodecResult<std::pair<SealStreamEnd, Bytes>> stream_seal(ByteView plaintext,
                                                         const crypto::ContentKey& key,
                                                         const Nonce& nonce, bool compress,
                                                         std::size_t piece) {
  auto stream = SealStream::begin(key, nonce, compress, plaintext.size());
  if (!stream) return std::unexpected(stream.error());
  Bytes ciphertext;
  for (std::size_t at = 0; at < plaintext.size(); at += piece) {
    const std::size_t n = std::min(piece, plaintext.size() - at);
    if (auto ok = (*stream)->update(plaintext.subspan(at, n), ciphertext); !ok) {
      return std::unexpected(ok.error());
    }
  }
  auto end = (*stream)->finish(ciphertext);
  if (!end) return std::unexpected(end.error());
  return std::pair{*end, std::move(ciphertext)};
}

// Under the key and nonce a one-shot seal drew, the stream makes the very same object: the same
// ciphertext and address, however the content is cut into pieces.
TEST(SealStream, MakesTheOneShotSealsBytesForSmallContent) {
  struct Case {
    const char* name;
    Bytes plaintext;
    Visibility visibility;
  };
  const Case cases[] = {
      {"one byte", Bytes{'x'}, Visibility::internal()},
      {"compressible text", Bytes(100000, 'a'), Visibility::internal()},
      {"sparse text", sparse_text(300000), Visibility::internal()},
      {"random", noise_bytes(5000), Visibility::internal()},
      {"restricted", Bytes(100000, 'a'), Visibility::restricted({"alice"})},
      {"embargoed", noise_bytes(777), Visibility::embargoed(10)},
  };
  for (const Case& c : cases) {
    auto one_shot = seal_object(c.plaintext, c.visibility);
    ASSERT_TRUE(one_shot) << c.name;
    for (const std::size_t piece : {std::size_t{1} << 20, std::size_t{4096}, std::size_t{7}}) {
      auto streamed = stream_seal(c.plaintext, one_shot->key, one_shot->object.nonce,
                                  one_shot->object.compressed, piece);
      ASSERT_TRUE(streamed) << c.name;
      const auto& [end, ciphertext] = *streamed;
      EXPECT_EQ(ciphertext, one_shot->object.ciphertext) << c.name << " in pieces of " << piece;
      EXPECT_EQ(end.address, one_shot->address) << c.name;
      EXPECT_EQ(end.ciphertext_size, ciphertext.size()) << c.name;
      EXPECT_EQ(end.plaintext_size, c.plaintext.size()) << c.name;
      EXPECT_EQ(end.plaintext_digest, crypto::blake3(c.plaintext)) << c.name;
    }
  }
}

// Content spread over many pieces, larger than the pieces and than zstd's own blocks, opens
// through the one-shot reader to exactly what went in.
TEST(SealStream, ContentAcrossManyPiecesReadsBackWhole) {
  struct Case {
    const char* name;
    Bytes plaintext;
    bool compress;
  };
  const Case cases[] = {
      {"zeros compressed", Bytes((std::size_t{5} << 20) + 3, 0), true},
      {"sparse text compressed", sparse_text(std::size_t{3} << 20), true},
      {"random as it is", noise_bytes((std::size_t{2} << 20) + 1), false},
  };
  for (const Case& c : cases) {
    auto key = random_content_key();
    auto nonce = random_nonce();
    ASSERT_TRUE(key && nonce);
    auto streamed = stream_seal(c.plaintext, *key, *nonce, c.compress, std::size_t{1} << 20);
    ASSERT_TRUE(streamed) << c.name << ": " << backend_text(streamed);
    SealedObject object;
    object.nonce = *nonce;
    object.compressed = c.compress;
    object.visibility = Visibility::internal();
    object.recipients = {"*"};
    object.ciphertext = std::move(streamed->second);
    if (c.compress) {
      EXPECT_LT(object.ciphertext.size(), c.plaintext.size() / 100) << c.name;
    }
    EXPECT_EQ(sealed_object_address(object), streamed->first.address) << c.name;
    Keyring keyring;
    keyring.emplace(streamed->first.address, *key);
    EXPECT_EQ(read_sealed_object(object, streamed->first.address, keyring, 0), c.plaintext)
        << c.name;
  }
}

// A frame declares its content's size up front: content of another length is refused at the end,
// never sealed under a size it does not have.
TEST(SealStream, ContentOfAnotherLengthThanDeclaredIsRefused) {
  auto key = random_content_key();
  auto nonce = random_nonce();
  ASSERT_TRUE(key && nonce);
  auto stream = SealStream::begin(*key, *nonce, true, 10);
  ASSERT_TRUE(stream);
  Bytes out;
  ASSERT_TRUE((*stream)->update(Bytes(5, 'a'), out));
  auto end = (*stream)->finish(out);
  EXPECT_TRUE(backend_text(end).starts_with("zstd compress: ")) << backend_text(end);
}

// The stored form of an object written around a ciphertext that never was in memory is the
// stored form written whole.
TEST(SealStream, StoredFormAroundTheCiphertextIsTheWholeStoredForm) {
  for (const Visibility& visibility :
       {Visibility::internal(), Visibility::restricted({"alice", "bob"}),
        Visibility::embargoed(9)}) {
    auto sealed = seal_object(Bytes(3000, 'z'), visibility);
    ASSERT_TRUE(sealed);
    auto head = stored_object_head(sealed->object.nonce, sealed->object.compressed,
                                   sealed->object.ciphertext.size());
    auto tail = stored_object_tail(sealed->object.visibility, sealed->object.recipients);
    ASSERT_TRUE(head && tail);
    Bytes pieced = *head;
    pieced.insert(pieced.end(), sealed->object.ciphertext.begin(), sealed->object.ciphertext.end());
    pieced.insert(pieced.end(), tail->begin(), tail->end());
    EXPECT_EQ(pieced, encode_stored_object(sealed->object));
  }
  EXPECT_FALSE(stored_object_head(Nonce{}, false, std::uint64_t{1} << 32));
}

}  // namespace
}  // namespace varn::codec
