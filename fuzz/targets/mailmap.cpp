// The author names `log`, `show`, `blame`, `heads` and `shortlog` load: the store's `mailmap`
// ("<64 hex digits> = name" lines) beside its peer registry. The input is the mailmap up to the
// first NUL byte and the registry after it. Every mapped name is non-empty and shown for its key
// ahead of the identity's own name and any peer; the mailmap written back with each key in
// lower-case hex loads to the same names; a key the mailmap lacks shows as the identity name
// when it is the identity's and otherwise as the registry's display name.

#include <string>
#include <string_view>

#include "fuzz/fuzz.hpp"
#include "fuzz/scratch_store.hpp"
#include "fuzz/targets/text_support.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-work/position/author.hpp"

using namespace varn;

namespace {

codec::PublicKey mailmap_key(std::uint8_t fill) {
  codec::PublicKey key;
  key.bytes.fill(fill);
  return key;
}

// Each display name walks the registry parsing key lines: a few keys are enough.
constexpr std::size_t kMailmapShownChecks = 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_input(data, size);
  const std::size_t split = std::min(text.find('\0'), text.size());
  const std::string_view mailmap = text.substr(0, split);
  const std::string_view peers = split < text.size() ? text.substr(split + 1) : std::string_view{};

  const core::StoreLayout layout = fuzz::fresh_store();
  const std::filesystem::path& store_dir = layout.store_dir;
  fuzz::put_file(store_dir / "mailmap", data, mailmap.size());
  fuzz::put_file(core::peers_path(layout), reinterpret_cast<const std::uint8_t*>(peers.data()),
                 peers.size());

  const codec::PublicKey own = mailmap_key(0x01);
  const work::AuthorNames names = work::load_author_names(store_dir, "me", own);
  VARN_FUZZ_EXPECT(names.identity_name == "me" && names.identity_key == own);

  std::size_t checked = 0;
  codec::KeyValues written;
  for (const auto& [key, name] : names.mailmap) {
    VARN_FUZZ_EXPECT(!name.empty());
    if (++checked <= kMailmapShownChecks)
      VARN_FUZZ_EXPECT(work::author_display_name(names, key) == name);
    written.emplace(codec::hex_encode(key), name);
  }
  const std::string again_text = codec::write_key_values(written);
  fuzz::put_file(store_dir / "mailmap", reinterpret_cast<const std::uint8_t*>(again_text.data()),
                 again_text.size());
  const work::AuthorNames again = work::load_author_names(store_dir, "me", own);
  VARN_FUZZ_EXPECT(again.mailmap == names.mailmap);
  VARN_FUZZ_EXPECT(again.peers == names.peers);

  // Keys the mailmap may or may not hold: the identity's own and a few others.
  for (const std::uint8_t fill : {0x01, 0x00, 0xab, 0xff}) {
    const codec::PublicKey key = mailmap_key(fill);
    const std::string shown = work::author_display_name(names, key);
    VARN_FUZZ_EXPECT(!shown.empty());
    if (const auto found = names.mailmap.find(key); found != names.mailmap.end()) {
      VARN_FUZZ_EXPECT(shown == found->second);
    } else if (key == own) {
      VARN_FUZZ_EXPECT(shown == "me");
    } else {
      VARN_FUZZ_EXPECT(shown == identity::identity_display_name(names.peers, key));
    }
  }
  return 0;
}
