// Configuration files, read as `config` and every verb read a scope's file: from a path (a regular
// UTF-8 file), into "key = value" entries. What loads is saved back by the layer's writer and
// loads through the same loader to the same entries; the merged rows and lookups agree with the
// entries.
//
// An input starting with a NUL byte is instead a key and a value (split at the next NUL) handed
// to the setter's check: a pair it lets through, saved alone in a file, must load as itself,
// since a set that reads back as something else loses the key.

#include <string>
#include <string_view>

#include "fuzz/targets/text_support.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-work/settings/config.hpp"

using namespace varn;

namespace {

// The entries saved by the layer's writer into a file of their own, then loaded again.
void config_check_reload(const codec::KeyValues& entries) {
  const auto path = varn::fuzz::scratch_dir() / "config.saved";
  const work::ConfigLayer layer{path, entries, work::ConfigScope::kLocal};
  VARN_FUZZ_EXPECT(work::save_config_layer(layer).has_value());
  const auto again = work::load_config_layer(work::ConfigScope::kLocal, path);
  VARN_FUZZ_EXPECT(again.has_value() && again->entries == entries);
}

void config_check_pair(std::string_view key, std::string_view value) {
  if (work::key_value_refusal(work::kConfigNouns, key, value)) return;
  config_check_reload({{std::string(key), std::string(value)}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = varn::fuzz::text_input(data, size);
  if (const auto pair = varn::fuzz::key_value_input(text)) {
    if (pair->complete) config_check_pair(pair->key, pair->value);
    return 0;
  }

  const auto path = varn::fuzz::scratch_file("config.local", text);
  auto layer = work::load_config_layer(work::ConfigScope::kLocal, path);
  if (!layer) {
    VARN_FUZZ_EXPECT(layer.error().starts_with("read local config "));
    return 0;
  }
  config_check_reload(layer->entries);

  const work::Config config = work::config_layers(std::move(*layer), work::ConfigLayer{});
  const auto rows = work::merged_config_rows(config);
  VARN_FUZZ_EXPECT(rows.size() == config.layers.front().entries.size());
  std::size_t pairs = 0;
  for (const auto& row : rows) {
    const auto found = work::config_lookup(config, row.key);
    VARN_FUZZ_EXPECT(found && found->value == row.value &&
                     found->scope == work::ConfigScope::kLocal);
    // Each pair saved costs a file replaced: a few are enough.
    if (++pairs <= 4) config_check_pair(row.key, row.value);
  }
  return 0;
}
