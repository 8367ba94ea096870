// Configuration files, read as `config` and every verb read a scope's file: from a path (a regular
// UTF-8 file), into "key = value" entries. What loads is written back as the writer writes it and
// loads to the same entries; the merged rows and lookups agree with the entries.
//
// An input starting with a NUL byte is instead a key and a value (split at the next NUL) handed
// to the setter's check: a pair it lets through must read back as itself, alone in a file, since
// a set that reads back as something else loses the key.

#include <string>
#include <string_view>

#include "fuzz/targets/text_support.hpp"
#include "varn-cli/config.hpp"
#include "varn-codec/plain_text.hpp"

using namespace varn;

namespace {

void config_check_pair(std::string_view key, std::string_view value) {
  if (cli::key_value_refusal(cli::kConfigNouns, key, value)) return;
  const codec::KeyValues entries{{std::string(key), std::string(value)}};
  VARN_FUZZ_EXPECT(codec::parse_key_values(codec::write_key_values(entries)) == entries);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = varn::fuzz::text_input(data, size);
  if (!text.empty() && text.front() == '\0') {
    const std::string_view rest = text.substr(1);
    const std::size_t split = rest.find('\0');
    if (split == std::string_view::npos) return 0;
    config_check_pair(rest.substr(0, split), rest.substr(split + 1));
    return 0;
  }

  const auto path = varn::fuzz::scratch_file("config.local", text);
  auto layer = cli::load_config_layer(cli::ConfigScope::kLocal, path);
  if (!layer) {
    VARN_FUZZ_EXPECT(layer.error().starts_with("read local config "));
    return 0;
  }
  const codec::KeyValues& entries = layer->entries;
  VARN_FUZZ_EXPECT(codec::parse_key_values(codec::write_key_values(entries)) == entries);

  const cli::Config config = cli::config_layers(std::move(*layer), cli::ConfigLayer{});
  const auto rows = cli::merged_config_rows(config);
  VARN_FUZZ_EXPECT(rows.size() == config.layers.front().entries.size());
  for (const auto& row : rows) {
    const auto found = cli::config_lookup(config, row.key);
    VARN_FUZZ_EXPECT(found && found->value == row.value &&
                     found->scope == cli::ConfigScope::kLocal);
    config_check_pair(row.key, row.value);
  }
  return 0;
}
