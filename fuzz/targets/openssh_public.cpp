// OpenSSH public key lines and `id.pub` files: "ssh-ed25519 <base64> [comment]". The readers
// (a line, an `id.pub` text, a key argument, the store's own keys read from the file) agree on
// the key; a key that reads is written back as a line, with and without a comment, and reads
// to the same key; its X25519 form exists exactly for a usable key; the comment check finds the
// name the writer put there.

#include <string>
#include <string_view>

#include "fuzz/targets/text_support.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-identity/file_io.hpp"
#include "varn-identity/key_files.hpp"
#include "varn-identity/public_key_line.hpp"

using namespace varn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = varn::fuzz::text_input(data, size);
  const auto line_key = identity::parse_public_key_line(text);
  const auto pub_key = identity::parse_id_pub_key(text);
  VARN_FUZZ_EXPECT(line_key.has_value() == pub_key.has_value());
  if (line_key) VARN_FUZZ_EXPECT(*line_key == *pub_key);
  const auto arg_key = codec::parse_public_key_arg(text);
  if (line_key && codec::trim_white_space(text).starts_with("ssh-")) {
    VARN_FUZZ_EXPECT(arg_key && *arg_key == *line_key);
  }

  varn::fuzz::scratch_file("id.pub", text);
  const auto own = identity::own_public_keys(varn::fuzz::scratch_dir());
  VARN_FUZZ_EXPECT(own.size() <= 1);
  // The file reader refuses what is not UTF-8 text or too large a file, where the line reader
  // reads any bytes.
  if (codec::is_valid_utf8(text) && text.size() <= identity::kMaxKeyFileBytes) {
    VARN_FUZZ_EXPECT(own.size() == (line_key ? 1u : 0u));
    if (line_key) VARN_FUZZ_EXPECT(*own.begin() == *line_key);
  }

  const auto x25519 = identity::read_id_pub_x25519(text);
  if (!line_key) {
    VARN_FUZZ_EXPECT(!x25519.has_value());
    return 0;
  }
  VARN_FUZZ_EXPECT(x25519.has_value() ==
                   codec::crypto::ed25519_public_to_x25519(*line_key).has_value());

  for (const std::string& comment : {std::string(), identity::key_comment("fuzz")}) {
    auto written = identity::openssh_public_key_text(*line_key, comment);
    VARN_FUZZ_EXPECT(written.has_value());
    const auto again = identity::parse_public_key_line(*written);
    VARN_FUZZ_EXPECT(again && *again == *line_key);
    const auto check = identity::id_pub_comment_name("fuzz", *written);
    VARN_FUZZ_EXPECT(check.kind == (comment.empty() ? identity::CommentCheck::Kind::kNoName
                                                    : identity::CommentCheck::Kind::kMatch));
  }
  VARN_FUZZ_EXPECT(!identity::openssh_public_key_text(*line_key, "two\nlines").has_value());
  return 0;
}
