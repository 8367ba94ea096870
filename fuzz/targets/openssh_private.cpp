// OpenSSH private key files, read as `id import`, `whoami` and every signing verb read `.varn/id`:
// from a file (64 KiB at most, UTF-8), the armour and the container, then the key, opened under
// a fixed passphrase when the file is encrypted. The key-file layer's answers agree with the
// container's; no file past the product's bcrypt round cap reads; a key that reads is written
// back (plain) and reads again to the same key and comment.
//
// Each bcrypt round costs the same fixed work and the count comes from the file. The product's
// cap (kMaxBcryptRounds) keeps a hostile file from holding a verb for long, but a few thousand
// rounds are still seconds: files asking more than kFuzzRounds are parsed and not opened, so an
// input stays fast. The seeds are encrypted with one round.

#include <algorithm>
#include <string>
#include <string_view>

#include "fuzz/targets/text_support.hpp"
#include "varn-identity/key_files.hpp"
#include "varn-identity/openssh_key.hpp"

using namespace varn;
namespace openssh = identity::openssh;

namespace {

constexpr std::string_view kFuzzPassphrase = "fuzz passphrase";
constexpr std::uint32_t kFuzzRounds = 2;

bool private_same(const codec::IdentityKeypair& a, const codec::IdentityKeypair& b) {
  return a.public_key == b.public_key &&
         std::equal(a.seed.data(), a.seed.data() + 32, b.seed.data());
}

void private_check_key(const openssh::PrivateKey& key) {
  if (!key.keypair) {
    VARN_FUZZ_EXPECT(key.key_type != openssh::kEd25519);
    return;
  }
  VARN_FUZZ_EXPECT(key.key_type == openssh::kEd25519);
  VARN_FUZZ_EXPECT(codec::crypto::ed25519_public_from_seed(key.keypair->seed) ==
                   key.keypair->public_key);
  auto written = openssh::write_private_key(*key.keypair, key.comment, std::nullopt);
  VARN_FUZZ_EXPECT(written.has_value());
  auto file = openssh::parse_private_key_file(*written);
  VARN_FUZZ_EXPECT(file.has_value() && !file->encrypted());
  auto again = openssh::read_plain(*file);
  VARN_FUZZ_EXPECT(again.has_value() && again->keypair && again->comment == key.comment);
  VARN_FUZZ_EXPECT(private_same(*again->keypair, *key.keypair));
  auto layer = identity::plain_keypair_from_text(*written);
  VARN_FUZZ_EXPECT(layer.has_value() && private_same(*layer, *key.keypair));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = varn::fuzz::text_input(data, size);
  auto text = identity::read_key_text(varn::fuzz::scratch_file("id", input));
  if (!text) return 0;

  auto file = openssh::parse_private_key_file(text->view());
  const auto encrypted = identity::key_text_is_encrypted(text->view());
  VARN_FUZZ_EXPECT(file.has_value() == encrypted.has_value());
  if (!file) {
    VARN_FUZZ_EXPECT(!file.error().empty());
    return 0;
  }
  VARN_FUZZ_EXPECT(file->encrypted() == *encrypted);
  VARN_FUZZ_EXPECT(file->rounds <= openssh::kMaxBcryptRounds);

  if (!file->encrypted()) {
    auto key = openssh::read_plain(*file);
    auto layer = identity::plain_keypair_from_text(text->view());
    VARN_FUZZ_EXPECT(layer.has_value() == (key.has_value() && key->keypair.has_value()));
    if (!key) return 0;
    if (layer) VARN_FUZZ_EXPECT(private_same(*layer, *key->keypair));
    private_check_key(*key);
    return 0;
  }
  VARN_FUZZ_EXPECT(!openssh::read_plain(*file).has_value());
  if (file->rounds > kFuzzRounds) return 0;
  auto key = openssh::decrypt(*file, kFuzzPassphrase);
  auto layer = identity::decrypt_key_text(text->view(), kFuzzPassphrase);
  VARN_FUZZ_EXPECT(layer.has_value() == (key.has_value() && key->keypair.has_value()));
  if (!key) return 0;
  if (layer) VARN_FUZZ_EXPECT(private_same(*layer, *key->keypair));
  private_check_key(*key);
  return 0;
}
