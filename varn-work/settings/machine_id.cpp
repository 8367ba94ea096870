#include "varn-work/settings/machine_id.hpp"

#include <array>
#include <cstdint>

#include "varn-codec/crypto.hpp"
#include "varn-codec/ids.hpp"
#include "varn-work/settings/config.hpp"

namespace varn::work {

std::optional<std::string> machine_id() {
  // A function-local static is initialised once, with concurrent callers waiting for it.
  static const std::optional<std::string> id = read_or_mint_machine_id();
  return id;
}

std::optional<std::string> read_or_mint_machine_id() {
  if (!user_config_dir()) return std::nullopt;
  GlobalConfig global = load_global_config();
  if (const auto found = global.entries.find("machine-id"); found != global.entries.end()) {
    const std::string_view stored = codec::trim_white_space(found->second);
    if (!stored.empty()) return std::string(stored);
  }
  if (global.unreadable) return std::nullopt;
  // Minted under the global file's lock and only when the file, read again under it, still has
  // none: two first runs at once agree on one token, and neither drops a key the other set.
  std::optional<std::string> token;
  auto written = update_config_layer(
      ConfigScope::kGlobal, global.path,
      [&token](KeyValues& entries) -> std::expected<bool, std::string> {
        if (const auto found = entries.find("machine-id"); found != entries.end()) {
          const std::string_view stored = codec::trim_white_space(found->second);
          if (!stored.empty()) {
            token = std::string(stored);
            return false;
          }
        }
        std::array<std::uint8_t, 16> bytes{};
        if (!codec::crypto::try_random_fill(bytes)) return std::unexpected(std::string());
        token = codec::hex_encode(bytes);
        entries.insert_or_assign("machine-id", *token);
        return true;
      });
  if (!written) return std::nullopt;
  return token;
}

}  // namespace varn::work
