// The store's small text and value files, each written from the input into a scratch store and
// read by the store's own loader. The first byte picks the file (its low three bits) and, for
// a lane entry, which marker files sit beside it (the bits above); the rest is the file, or for
// the lane files the files' texts separated by NUL bytes:
//   0 `shallow`          a width that is never 0; saving it and loading again gives it back
//   1 `deferred-bodies`  saving what loaded and loading again gives it back
//   2 `identity`         exactly the bytes when they are UTF-8 and short, refused otherwise; the
//                        name written back loads as itself
//   3 `dock`             the trimmed text, "main" when it is blank or not UTF-8
//   4 `tree-hash`        the bytes up to the bound, nothing past it; saved, they load back
//   5 a lane entry       id (its directory's name), path, name, heartbeat, owner: the registry
//                        holds it only under a valid id with a readable path, each field as its
//                        file says, and the entry written by the registrar loads back the same
//   6 lane pointers      a lane's `store` and `lane-id`, trimmed; written back, read back
//   7 the global config  the machine id it holds (trimmed), or one minted into it that keeps the
//                        other settings and is found again; a file that cannot be read stays as
//                        it was and yields none; with the bit 0x08 set instead:
//     `forge-view`       read for the URL its second line names: a view that reads is written
//                        back and reads as itself, and one for another URL never reads

#include <stdlib.h>

#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz.hpp"
#include "fuzz/scratch_store.hpp"
#include "fuzz/targets/text_support.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/lanes_registry.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-core/store/state_files.hpp"
#include "varn-ticket/forge_heads.hpp"
#include "varn-work/settings/config.hpp"
#include "varn-work/settings/machine_id.hpp"

using namespace varn;

namespace {

const std::uint8_t* small_bytes(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

// What the store's trimmed-text reads give for a file holding the text.
std::optional<std::string> small_trimmed(std::string_view text) {
  if (text.size() > core::kShortTextBound || !codec::is_valid_utf8(text)) return std::nullopt;
  const std::string_view trimmed = codec::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

void small_shallow(const core::StoreLayout& layout, std::string_view text) {
  fuzz::put_file(core::shallow_path(layout), small_bytes(text), text.size());
  const auto state = core::load_shallow(layout);
  if (!state) return;
  VARN_FUZZ_EXPECT(state->width != 0);
  VARN_FUZZ_EXPECT(core::save_shallow(layout, state->width, state->asked).has_value());
  VARN_FUZZ_EXPECT(core::load_shallow(layout) == state);
}

void small_deferred(const core::StoreLayout& layout, std::string_view text) {
  fuzz::put_file(core::deferred_bodies_path(layout), small_bytes(text), text.size());
  const auto deferred = core::load_deferred_bodies(layout);
  VARN_FUZZ_EXPECT(deferred.has_value());
  VARN_FUZZ_EXPECT(core::save_deferred_bodies(layout, deferred->remote, deferred->asked));
  VARN_FUZZ_EXPECT(core::load_deferred_bodies(layout) == deferred);
}

void small_identity(const core::StoreLayout& layout, std::string_view text) {
  fuzz::put_file(core::identity_path(layout), small_bytes(text), text.size());
  const auto name = core::load_identity_name(layout);
  const bool readable = text.size() <= core::kShortTextBound && codec::is_valid_utf8(text);
  VARN_FUZZ_EXPECT(name.has_value() == readable);
  if (!name) return;
  VARN_FUZZ_EXPECT(*name == text);
  VARN_FUZZ_EXPECT(
      core::write_entry_atomic(layout, core::EntryKind::kIdentity, codec::as_bytes(*name)));
  VARN_FUZZ_EXPECT(core::load_identity_name(layout) == name);
}

void small_dock(const core::StoreLayout& layout, std::string_view text) {
  fuzz::put_file(core::dock_path(layout), small_bytes(text), text.size());
  const std::string dock = core::load_dock(layout);
  VARN_FUZZ_EXPECT(dock == small_trimmed(text).value_or(std::string(core::kDefaultDock)));
}

void small_tree_hash(const core::StoreLayout& layout, std::string_view text) {
  // The loader's bound: a digest is a few dozen bytes, a file past this is no digest.
  constexpr std::size_t kTreeHashBound = 4096;
  fuzz::put_file(core::tree_hash_path(layout), small_bytes(text), text.size());
  const codec::Bytes hash = core::load_tree_hash(layout);
  if (text.size() > kTreeHashBound) {
    VARN_FUZZ_EXPECT(hash.empty());
    return;
  }
  VARN_FUZZ_EXPECT(codec::as_text(hash) == text);
  VARN_FUZZ_EXPECT(core::save_tree_hash(layout, hash).has_value());
  VARN_FUZZ_EXPECT(core::load_tree_hash(layout) == hash);
}

// A directory entry's name as the file system takes it; the fuzzer's other bytes cannot be one.
bool small_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= 255 &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

void small_lane(const core::StoreLayout& layout, std::uint8_t flags, std::string_view text) {
  const std::vector<std::string_view> parts = fuzz::split_at(text, '\0');
  const auto part = [&](std::size_t i) { return i < parts.size() ? parts[i] : std::string_view{}; };
  const std::string id = small_file_name(part(0)) ? std::string(part(0)) : std::string("lane");
  const std::filesystem::path entry = core::lanes_path(layout) / id;
  const bool landed = (flags & 0x08) != 0;
  const bool hold = (flags & 0x10) != 0;
  const bool has_name = (flags & 0x20) == 0;
  const bool has_owner = (flags & 0x40) == 0;
  fuzz::put_file(entry / "path", small_bytes(part(1)), part(1).size());
  if (has_name) fuzz::put_file(entry / "name", small_bytes(part(2)), part(2).size());
  fuzz::put_file(entry / "heartbeat", small_bytes(part(3)), part(3).size());
  if (has_owner) fuzz::put_file(entry / "owner", small_bytes(part(4)), part(4).size());
  if (landed) fuzz::put_file(entry / "landed", nullptr, 0);
  if (hold) fuzz::put_file(entry / "hold-restricted", nullptr, 0);

  const std::vector<core::LaneRecord> registry = core::load_lane_registry(layout);
  const auto path = small_trimmed(part(1));
  const bool held = core::is_valid_lane_id(id) && path.has_value();
  VARN_FUZZ_EXPECT(registry.size() == (held ? 1U : 0U));
  VARN_FUZZ_EXPECT(core::load_lane_entry(layout, id).has_value() == held);
  VARN_FUZZ_EXPECT(core::lane_entry_exists(layout, id) == core::is_valid_lane_id(id));
  const auto owner = core::read_lane_owner(layout, id);
  if (core::is_valid_lane_id(id) && has_owner) {
    VARN_FUZZ_EXPECT(owner == small_trimmed(part(4)));
  } else {
    VARN_FUZZ_EXPECT(!owner.has_value());
  }
  if (!held) return;

  const core::LaneRecord& record = registry.front();
  VARN_FUZZ_EXPECT(record.id == id && record.path == std::filesystem::path(*path));
  VARN_FUZZ_EXPECT(record.name == (has_name ? small_trimmed(part(2)) : std::nullopt));
  const auto beat = small_trimmed(part(3));
  // A beat that does not read ages from the entry's last write, which the input cannot know.
  const auto parsed_beat = beat ? codec::parse_plus_decimal_u64(*beat) : std::nullopt;
  VARN_FUZZ_EXPECT(record.heartbeat_unread == !parsed_beat.has_value());
  if (parsed_beat) VARN_FUZZ_EXPECT(record.heartbeat == *parsed_beat);
  VARN_FUZZ_EXPECT(record.landed == landed && record.hold_restricted == hold);
  VARN_FUZZ_EXPECT(core::load_lane_entry(layout, id) == record);

  // The registrar refuses an id whose entry exists: it writes into a store without it.
  VARN_FUZZ_EXPECT(core::remove_lane_entry(layout, id).has_value());
  VARN_FUZZ_EXPECT(core::load_lane_registry(layout).empty());
  VARN_FUZZ_EXPECT(core::write_lane_entry(layout, id, record.path, record.name,
                                          record.hold_restricted, record.heartbeat));
  // Written again, the beat reads: the value the first read settled on.
  core::LaneRecord expected = record;
  expected.landed = false;
  expected.heartbeat_unread = false;
  VARN_FUZZ_EXPECT(core::load_lane_entry(layout, id) == expected);
}

void small_pointers(const core::StoreLayout& layout, std::string_view text) {
  const std::vector<std::string_view> parts = fuzz::split_at(text, '\0');
  const std::string_view store = parts[0];
  const std::string_view id = parts.size() > 1 ? parts[1] : std::string_view{};
  const std::filesystem::path lane = fuzz::scratch_root() / "lane" / ".varn";
  std::error_code ec;
  std::filesystem::remove_all(lane, ec);
  fuzz::put_file(lane / std::string(core::kStorePointerName), small_bytes(store), store.size());
  fuzz::put_file(lane / std::string(core::kLaneIdName), small_bytes(id), id.size());

  const auto pointer = core::read_store_pointer(lane);
  const auto lane_id = core::read_lane_id(lane);
  const auto store_text = small_trimmed(store);
  VARN_FUZZ_EXPECT(pointer.has_value() == store_text.has_value());
  if (pointer) VARN_FUZZ_EXPECT(*pointer == std::filesystem::path(*store_text));
  VARN_FUZZ_EXPECT(lane_id == small_trimmed(id));
  if (!pointer || !lane_id || !core::is_valid_lane_id(*lane_id)) return;

  std::filesystem::remove_all(lane, ec);
  VARN_FUZZ_EXPECT(core::write_lane_pointers(lane, *pointer, *lane_id).has_value());
  VARN_FUZZ_EXPECT(core::read_store_pointer(lane) == pointer);
  VARN_FUZZ_EXPECT(core::read_lane_id(lane) == lane_id);
  (void)layout;
}

void small_machine_id(std::string_view text) {
  const std::filesystem::path home = fuzz::scratch_root() / "config-home";
  // The global configuration is found through the environment, as the verbs find it.
  static const bool set = (::setenv("XDG_CONFIG_HOME", home.c_str(), 1), true);
  (void)set;
  const std::filesystem::path file = work::user_config_path();
  VARN_FUZZ_EXPECT(file == home / "varn" / "config");
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  fuzz::put_file(file, small_bytes(text), text.size());

  const auto id = work::read_or_mint_machine_id();
  if (!codec::is_valid_utf8(text)) {
    const auto kept = core::read_file_once(file);
    VARN_FUZZ_EXPECT(kept.has_value() && codec::as_text(*kept) == text);
    VARN_FUZZ_EXPECT(!id.has_value());
    return;
  }
  const codec::KeyValues before = codec::parse_key_values(text);
  VARN_FUZZ_EXPECT(id.has_value() && !id->empty());
  VARN_FUZZ_EXPECT(codec::trim_white_space(*id) == *id);
  const auto stored = before.find("machine-id");
  if (stored != before.end() && !codec::trim_white_space(stored->second).empty()) {
    VARN_FUZZ_EXPECT(*id == codec::trim_white_space(stored->second));
    return;
  }
  VARN_FUZZ_EXPECT(id->size() == 32 && codec::hex_decode(*id).has_value());
  codec::KeyValues after = work::load_global_config().entries;
  VARN_FUZZ_EXPECT(after.erase("machine-id") == 1);
  codec::KeyValues others = before;
  others.erase("machine-id");
  VARN_FUZZ_EXPECT(after == others);
  VARN_FUZZ_EXPECT(work::read_or_mint_machine_id() == id);
}

void small_forge_view(const core::StoreLayout& layout, std::string_view text) {
  const std::filesystem::path file = layout.store_dir / "forge-view";
  fuzz::put_file(file, small_bytes(text), text.size());
  const auto bytes = core::read_with_retry(file);
  VARN_FUZZ_EXPECT(bytes.has_value());
  if (!bytes) return;
  // The URL a reader would hold, when the second line names one.
  std::string url;
  constexpr std::string_view kUrlAt = "varn forge view 1\nurl ";
  if (text.starts_with(kUrlAt)) {
    const std::string_view rest = text.substr(kUrlAt.size());
    url = std::string(rest.substr(0, rest.find('\n')));
  }
  const auto record = ticket::parse_forge_view(*bytes, url);
  VARN_FUZZ_EXPECT(!ticket::parse_forge_view(*bytes, url + "/other").has_value());
  if (!record) return;
  VARN_FUZZ_EXPECT(record->url == url);
  const codec::Bytes written = ticket::format_forge_view(*record);
  VARN_FUZZ_EXPECT(core::write_atomic(file, written).has_value());
  const auto again = core::read_with_retry(file);
  VARN_FUZZ_EXPECT(again.has_value() && ticket::parse_forge_view(*again, url) == record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  const std::string_view text = fuzz::text_input(data + 1, size - 1);
  const core::StoreLayout layout = fuzz::fresh_store();
  switch (selector & 0x07) {
    case 0:
      small_shallow(layout, text);
      break;
    case 1:
      small_deferred(layout, text);
      break;
    case 2:
      small_identity(layout, text);
      break;
    case 3:
      small_dock(layout, text);
      break;
    case 4:
      small_tree_hash(layout, text);
      break;
    case 5:
      small_lane(layout, selector, text);
      break;
    case 6:
      small_pointers(layout, text);
      break;
    default:
      if ((selector & 0x08) != 0) {
        small_forge_view(layout, text);
      } else {
        small_machine_id(text);
      }
      break;
  }
  return 0;
}
