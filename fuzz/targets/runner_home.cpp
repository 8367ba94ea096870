// The runner home file, read by `runner once --home` and `runner serve --home`: a file the runner
// is handed as a secret, KEY=VALUE lines, holding its private key. Whatever the text, a refusal
// never quotes a line or the key's value, and settings that read name a key their seed gives.

#include <string>
#include <string_view>

#include "fuzz/targets/text_support.hpp"
#include "varn-codec/ids.hpp"
#include "varn-work/runner/runner_settings.hpp"

using namespace varn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = varn::fuzz::text_input(data, size);
  auto settings = work::read_runner_home(text);
  if (!settings) {
    const std::string& message = settings.error();
    // Every refusal is one of the fixed texts: none carries a line of the file.
    VARN_FUZZ_EXPECT(message.starts_with("line ") ||
                     message.starts_with("the runner home has no ") ||
                     message.starts_with("VARN_RUNNER_"));
    VARN_FUZZ_EXPECT(message.find('\n') == std::string::npos);
    if (message.starts_with("VARN_RUNNER_CAN names `")) return 0;  // the piece is not the key
    VARN_FUZZ_EXPECT(message.size() < 200);
    return 0;
  }
  VARN_FUZZ_EXPECT(settings->can.bits != 0 && settings->can.bits <= 3);
  VARN_FUZZ_EXPECT(!settings->forge.empty() && !settings->name.empty());
  VARN_FUZZ_EXPECT(text.find(codec::hex_encode(settings->keypair.public_key)) !=
                   std::string_view::npos);
  return 0;
}
