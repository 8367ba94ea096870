/*
 * Keeps received grants and purge requests on disk, one file per pair of owner key and content
 * address, until they are loaded or dropped. Both trees share the same helpers: write_held puts
 * the received time before the payload and writes the file atomically, key_names filters and sorts
 * listings, and drop_held removes an entry. Names given as text pass through quarantine_key_name
 * before they become part of a path. The directory tree is the only state, so each load lists it
 * afresh.
 */
#include "varn-core/store/quarantine_files.hpp"

#include <algorithm>
#include <filesystem>
#include <type_traits>
#include <variant>

#include "varn-codec/crash_point.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/listings.hpp"
#include "varn-core/store/named_file_error.hpp"

namespace varn::core {

namespace fs = std::filesystem;

namespace {

// Bytes of the u64 received time at the start of each held file. The writer and load_quarantine
// must agree on it.
constexpr std::size_t kTimePrefix = 8;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// Only names of the one shape this tree ever writes; anything else in a listing (a staging file,
// a stray file) is not a held entry.
std::vector<std::string> key_names(std::vector<std::string> names) {
  // An optional compares unequal to a string both when it is empty and when it holds a different
  // spelling. So a 64-digit name with upper-case letters is dropped too, since its lower-cased
  // form differs from it.
  std::erase_if(names, [](const std::string& n) { return n != quarantine_key_name(n); });
  return sorted(std::move(names));
}

// For a time of 0x0102 the file starts with the bytes 02 01 and six zeros, and the payload follows
// directly, with no length field.
codec::Bytes with_time_prefix(std::uint64_t received_at, codec::ByteView rest) {
  codec::ByteWriter w(kTimePrefix + rest.size());
  w.write_u64(received_at);
  w.write_raw(rest);
  return std::move(w.buffer());
}

codec::CodecResult<void> write_held(const fs::path& dir, const std::string& file,
                                    std::uint64_t received_at, codec::ByteView rest) {
  // The owner's directory has to exist before the file can be written into it. If the write then
  // fails the directory stays behind, and loading finds no entries in it.
  std::error_code ec = create_directories_step(dir, "quarantine: mkdir");
  if (ec) return std::unexpected(create_dir_error(dir, ec));
  auto written = write_atomic(dir / file, with_time_prefix(received_at, rest));
  if (!written) return std::unexpected(write_file_error(dir / file, written.error()));
  return {};
}

// Removes the file, then its directory when that is now empty; failures are not reported.
// Only a real directory and a real file are held entries: a link planted in the tree would have
// the listing read, and a removal delete, whatever it points to outside the store.
bool held_entry_is(const fs::path& path, fs::file_type type) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == type && !ec;
}

void drop_held(const fs::path& tree, std::string_view owner, std::string_view name) {
  // Both names must be valid before anything is looked at or removed; a bad one ends the call
  // silently.
  auto dir_name = quarantine_key_name(owner);
  auto file_name = quarantine_key_name(name);
  if (!dir_name || !file_name) return;
  const fs::path dir = tree / *dir_name;
  if (!held_entry_is(dir, fs::file_type::directory)) return;
  std::error_code ec;
  const fs::path file = dir / *file_name;
  crash_point("quarantine: remove", file.c_str());
  // std::filesystem::remove deletes a link itself and not its target, so the type check above is
  // made on the directory, through which this path would otherwise resolve to another place.
  fs::remove(file, ec);
  // A plain removal: it fails, harmlessly, while the directory still holds anything.
  fs::remove(dir, ec);
}

}  // namespace

std::optional<std::string> quarantine_key_name(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  std::string out(text);
  for (char& c : out) {
    // Lower-casing comes before the check because is_hex_digit accepts only lower-case letters:
    // 'C' becomes 'c' and passes, while '.', '/' and a zero byte are refused.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!is_hex_digit(c)) return std::nullopt;
  }
  return out;
}

codec::CodecResult<void> quarantine_grant(const StoreLayout& layout, std::string_view sender,
                                          std::string_view name, std::uint64_t received_at,
                                          codec::ByteView grant) {
  auto sender_name = quarantine_key_name(sender);
  if (!sender_name) {
    return std::unexpected(codec::CodecError::backend(
        "quarantine: a grant's sender must be a public key of 64 hex digits"));
  }
  auto file_name = quarantine_key_name(name);
  if (!file_name) {
    return std::unexpected(codec::CodecError::backend(
        "quarantine: a held grant is named by a content address of 64 hex digits"));
  }
  return write_held(quarantine_path(layout) / *sender_name, *file_name, received_at, grant);
}

std::vector<HeldGrant> load_quarantine(const StoreLayout& layout, std::string_view sender) {
  std::vector<HeldGrant> out;
  auto sender_name = quarantine_key_name(sender);
  if (!sender_name) return out;
  const fs::path dir = quarantine_path(layout) / *sender_name;
  if (!held_entry_is(dir, fs::file_type::directory)) return out;
  for (const std::string& name : key_names(dir_file_names(dir))) {
    if (!held_entry_is(dir / name, fs::file_type::regular)) continue;
    auto bytes = read_with_retry(dir / name);
    // An unreadable or short file is skipped without ending the load, so one bad entry does not
    // hide the sender's others. A file of exactly 8 bytes is kept and gives an empty grant.
    if (!bytes || bytes->size() < kTimePrefix) continue;
    codec::ByteCursor cursor(*bytes);
    // The result is dereferenced unchecked because the length test above guarantees the 8 bytes
    // this reads.
    const std::uint64_t received_at = *cursor.read_u64();
    out.push_back({*sender_name, name, received_at,
                   codec::Bytes(bytes->begin() + kTimePrefix, bytes->end())});
  }
  return out;
}

std::vector<HeldGrant> load_all_quarantine(const StoreLayout& layout) {
  std::vector<HeldGrant> out;
  // load_quarantine repeats the name and link checks for each sender, so a linked directory adds
  // nothing even if the listing names it.
  for (const std::string& sender : key_names(dir_subdir_names(quarantine_path(layout)))) {
    auto held = load_quarantine(layout, sender);
    std::move(held.begin(), held.end(), std::back_inserter(out));
  }
  return out;
}

void drop_quarantined_grant(const StoreLayout& layout, std::string_view sender,
                            std::string_view name) {
  drop_held(quarantine_path(layout), sender, name);
}

codec::CodecResult<void> hold_purge_request(const StoreLayout& layout,
                                            const codec::PurgeRecord& record,
                                            std::uint64_t received_at) {
  struct Names {
    codec::PublicKey signer;
    codec::Oid target;
  };
  // The signing key is called `burner` in a BurnRecord and `signer` in the other record types.
  // Both are brought to one pair here, so that the path below is built the same way for each.
  const Names names = std::visit(
      [](const auto& r) {
        if constexpr (std::is_same_v<std::decay_t<decltype(r)>, codec::BurnRecord>) {
          return Names{r.burner, r.target};
        } else {
          return Names{r.signer, r.target};
        }
      },
      record);
  codec::ByteWriter w;
  codec::write_purge_record(w, record);
  // Encoding is finished before write_held is called, so a record that cannot be encoded leaves
  // the tree untouched.
  auto bytes = std::move(w).finish();
  if (!bytes) return std::unexpected(bytes.error());
  // These names are encoded from binary ids and not taken from text, so they skip
  // quarantine_key_name.
  return write_held(quarantine_purges_path(layout) / codec::hex_encode(names.signer),
                    codec::hex_encode(names.target), received_at, *bytes);
}

std::vector<HeldPurgeFile> load_quarantine_purges(const StoreLayout& layout) {
  std::vector<HeldPurgeFile> out;
  const fs::path tree = quarantine_purges_path(layout);
  for (const std::string& burner : key_names(dir_subdir_names(tree))) {
    const fs::path dir = tree / burner;
    if (!held_entry_is(dir, fs::file_type::directory)) continue;
    for (const std::string& name : key_names(dir_file_names(dir))) {
      if (!held_entry_is(dir / name, fs::file_type::regular)) continue;
      auto bytes = read_with_retry(dir / name);
      // No minimum length is checked here, unlike in load_quarantine, so a file shorter than the
      // time prefix is returned as well.
      if (!bytes) continue;
      out.push_back({burner, name, std::move(*bytes)});
    }
  }
  return out;
}

void drop_held_purge(const StoreLayout& layout, std::string_view burner, std::string_view name) {
  drop_held(quarantine_purges_path(layout), burner, name);
}

}  // namespace varn::core
