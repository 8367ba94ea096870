// The named-remote registry, read as `remote` and the networked verbs read it: "name = URL"
// lines from the store's file. The listing and the lookups agree, and what is listed, written back
// by the registry's writer, lists the same; every URL's canonical form (the key records keep per
// remote) is canonical already.
//
// An input starting with a NUL byte is a name and a URL (split at the next NUL) handed to
// `remote add`: a pair it takes into an empty registry must list as itself.

#include <string>
#include <string_view>

#include "fuzz/targets/text_support.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-core/store/remote_url.hpp"
#include "varn-work/settings/config.hpp"
#include "varn-work/settings/remotes.hpp"

using namespace varn;

namespace {

void remotes_check_url(std::string_view url) {
  const std::string canonical = core::canonical_remote_url(url);
  VARN_FUZZ_EXPECT(core::canonical_remote_url(canonical) == canonical);
}

codec::KeyValues remotes_listed(const work::RemoteConfig& registry) {
  codec::KeyValues listed;
  for (const auto& remote : work::list_remotes(registry)) listed.emplace(remote.name, remote.url);
  return listed;
}

void remotes_check_pair(std::string_view name, std::string_view url) {
  remotes_check_url(url);
  const work::RemoteConfig registry{varn::fuzz::scratch_file("config.added", ""), std::nullopt};
  const bool refused = work::key_value_refusal(work::kRemoteNouns, name, url).has_value();
  const auto added = work::add_remote(registry, std::string(name), std::string(url));
  VARN_FUZZ_EXPECT(added.has_value() != refused);
  if (!added) return;
  const codec::KeyValues entries{{std::string(name), std::string(url)}};
  VARN_FUZZ_EXPECT(remotes_listed(registry) == entries);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = varn::fuzz::text_input(data, size);
  if (const auto pair = varn::fuzz::key_value_input(text)) {
    if (pair->complete) remotes_check_pair(pair->key, pair->value);
    return 0;
  }

  const work::RemoteConfig registry{varn::fuzz::scratch_file("config", text), std::nullopt};
  const auto remotes = work::list_remotes(registry);
  codec::KeyValues listed;
  for (const auto& remote : remotes) {
    VARN_FUZZ_EXPECT(listed.emplace(remote.name, remote.url).second);
    // Each lookup reads the file again: a few are enough.
    if (listed.size() <= 8) {
      const auto url = work::remote_url(registry, remote.name);
      VARN_FUZZ_EXPECT(url && *url == remote.url);
    }
    if (listed.size() <= 2) remotes_check_pair(remote.name, remote.url);
  }
  const work::RemoteConfig written{varn::fuzz::scratch_dir() / "config.written", std::nullopt};
  VARN_FUZZ_EXPECT(work::write_remotes(listed, written.path).has_value());
  VARN_FUZZ_EXPECT(remotes_listed(written) == listed);
  return 0;
}
