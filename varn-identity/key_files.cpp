#include "varn-identity/key_files.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "varn-codec/crash_point.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-identity/envelopes.hpp"
#include "varn-identity/file_io.hpp"
#include "varn-identity/openssh_key.hpp"
#include "varn-identity/secret_text.hpp"

namespace varn::identity {

namespace fs = std::filesystem;
namespace crypto = codec::crypto;

namespace {

constexpr std::string_view kRotatedPublicPrefix = "id.pub.rotated-";
constexpr std::string_view kRotatedPrivatePrefix = "id.rotated-";
constexpr std::string_view kCommentSuffix = "@varn";

IdentityError no_keypair() {
  return IdentityError{IdentityError::Kind::kNoKeypair, {}, 0};
}

std::expected<openssh::PrivateKeyFile, IdentityError> parse_key_text(std::string_view text) {
  auto file = openssh::parse_private_key_file(text);
  if (!file) return std::unexpected(IdentityError::key_format(file.error()));
  return std::move(*file);
}

std::expected<void, IdentityError> write_key_text(const fs::path& path, const SecretText& text,
                                                  FileAccess access) {
  auto written = replace_file(path, text.view(), access);
  if (!written) return std::unexpected(IdentityError::io(written.error().text));
  return {};
}

// Writes the private key text to `<store>/id`, then the public line to `<store>/id.pub`.
std::expected<void, IdentityError> save_pair(const IdentityKeypair& keypair,
                                             const fs::path& store_dir,
                                             std::optional<std::string_view> passphrase,
                                             std::string_view comment) {
  // The public line is rendered first so that a comment it cannot carry changes no file.
  auto line = openssh_public_key_text(keypair.public_key, comment);
  if (!line) return std::unexpected(line.error());
  auto text = openssh::write_private_key(keypair, comment, passphrase);
  if (!text) return std::unexpected(IdentityError::key_format(text.error()));
  SecretText held(std::move(*text));
  if (auto w = write_key_text(store_dir / "id", held, FileAccess::kOwnerOnly); !w) return w;
  auto written = replace_file(store_dir / "id.pub", *line + "\n", FileAccess::kShared);
  if (!written) return std::unexpected(IdentityError::io(written.error().text));
  return {};
}

// A second name for the file at `from`, made at `to` while `from` stays in place: a hard link,
// or a copy where the file system has none. Answers errno; EEXIST when `to` is taken.
std::expected<void, int> keep_copy(const fs::path& from, const fs::path& to, FileAccess access) {
  crash_point("key: link", to.c_str());
  if (::link(from.c_str(), to.c_str()) == 0) return {};
  if (errno == EEXIST || errno == ENOENT) return std::unexpected(errno);
  auto bytes = read_key_file(from);
  if (!bytes) return std::unexpected(bytes.error().code != 0 ? bytes.error().code : EIO);
  auto made =
      create_new_file(to, std::span<const std::uint8_t>(bytes->data(), bytes->size()), access);
  if (!made) return std::unexpected(made.error().code != 0 ? made.error().code : EIO);
  return {};
}

// The position of the first Unicode white-space character at or after `from`, with its length.
struct Found {
  std::size_t pos;
  std::size_t length;
};
std::optional<Found> find_white_space(std::string_view text, std::size_t from) {
  std::size_t pos = from;
  while (pos < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[pos]);
    std::size_t length = 1;
    // A stray continuation byte is no character at all, least of all white space.
    char32_t value = b0 < 0x80 ? b0 : 0xFFFD;
    if (b0 >= 0xC0 && b0 < 0xE0)
      length = 2, value = b0 & 0x1F;
    else if (b0 >= 0xE0 && b0 < 0xF0)
      length = 3, value = b0 & 0x0F;
    else if (b0 >= 0xF0)
      length = 4, value = b0 & 0x07;
    if (pos + length > text.size()) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i)
      value = (value << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
    if (codec::is_white_space(value)) return Found{pos, length};
    pos += length;
  }
  return std::nullopt;
}

}  // namespace

IdentityKeypair generate_keypair() {
  return IdentityKeypair::generate();
}

IdentityKeypair keypair_from_seed(const crypto::Ed25519Seed& seed) {
  return IdentityKeypair::from_seed(seed);
}

bool keypair_file_exists(const fs::path& store_dir) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(store_dir / "id", ec));
}

std::expected<IdentityKeypair, IdentityError> load_identity_keypair(const fs::path& store_dir) {
  if (!keypair_file_exists(store_dir)) return std::unexpected(no_keypair());
  return read_plain_private_key(store_dir / "id");
}

std::expected<SecretText, IdentityError> read_key_text(const fs::path& path) {
  auto text = read_key_file_text(path);
  // Which of the key files failed is the first thing to know about a damaged or unreadable one.
  // A missing file says so on its own, and some refusals name the file already.
  if (!text) {
    const std::string& why = text.error().text;
    const bool named = text.error().not_found() || why.starts_with(path.string());
    return std::unexpected(IdentityError::io(named ? why : path.string() + ": " + why));
  }
  return std::move(*text);
}

std::expected<SecretText, IdentityError> read_export_file(const fs::path& path) {
  const auto refused = [&](std::string_view why) {
    return std::unexpected(IdentityError::io(fmt::format("{}: {}", path.string(), why)));
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return refused(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return refused("not a regular file");
  auto text = read_key_file_text(path);
  if (!text) {
    // The bound's text names the file already.
    if (text.error().code == EFBIG) return std::unexpected(IdentityError::io(text.error().text));
    return refused(text.error().text);
  }
  return std::move(*text);
}

std::expected<IdentityKeypair, IdentityError> read_plain_private_key(const fs::path& path) {
  auto text = read_key_text(path);
  if (!text) return std::unexpected(text.error());
  return plain_keypair_from_text(text->view());
}

std::expected<IdentityKeypair, IdentityError> plain_keypair_from_text(std::string_view text) {
  auto file = parse_key_text(text);
  if (!file) return std::unexpected(file.error());
  if (file->encrypted() || file->public_key_type != openssh::kEd25519)
    return std::unexpected(IdentityError::key_format("expected ed25519 key"));
  auto key = openssh::read_plain(*file);
  if (!key) return std::unexpected(IdentityError::key_format(key.error()));
  if (!key->keypair) return std::unexpected(IdentityError::key_format("expected ed25519 key"));
  return std::move(*key->keypair);
}

std::expected<void, IdentityError> save_keypair_plain(const IdentityKeypair& keypair,
                                                      const fs::path& store_dir,
                                                      std::string_view comment) {
  return save_pair(keypair, store_dir, std::nullopt, comment);
}

std::expected<void, IdentityError> save_keypair_encrypted(const IdentityKeypair& keypair,
                                                          const fs::path& store_dir,
                                                          std::string_view passphrase,
                                                          std::string_view comment) {
  return save_pair(keypair, store_dir, passphrase, comment);
}

std::expected<IdentityKeypair, IdentityError> generate_and_save_keypair(const fs::path& store_dir,
                                                                        std::string_view comment) {
  IdentityKeypair keypair = generate_keypair();
  if (auto saved = save_keypair_plain(keypair, store_dir, comment); !saved)
    return std::unexpected(saved.error());
  return keypair;
}

std::expected<void, IdentityError> write_encrypted_private_key(const IdentityKeypair& keypair,
                                                               const fs::path& path,
                                                               std::string_view passphrase,
                                                               std::string_view comment) {
  auto text = openssh::write_private_key(keypair, comment, passphrase);
  if (!text) return std::unexpected(IdentityError::key_format("encrypt: " + text.error()));
  SecretText held(std::move(*text));
  return write_key_text(path, held, FileAccess::kOwnerOnly);
}

std::expected<IdentityKeypair, IdentityError> read_encrypted_key_file(const fs::path& path,
                                                                      std::string_view passphrase) {
  auto text = read_key_text(path);
  if (!text) return std::unexpected(text.error());
  return decrypt_key_text(text->view(), passphrase);
}

std::expected<IdentityKeypair, IdentityError> decrypt_key_text(std::string_view text,
                                                               std::string_view passphrase) {
  auto file = parse_key_text(text);
  if (!file) return std::unexpected(file.error());
  if (!file->encrypted())
    return std::unexpected(
        IdentityError::key_format("export file is not passphrase-encrypted — refusing to import"));
  auto key = openssh::decrypt(*file, passphrase);
  if (!key)
    return std::unexpected(IdentityError::key_format("wrong passphrase or corrupt export file"));
  if (!key->keypair)
    return std::unexpected(IdentityError::key_format("expected ed25519 key in export file"));
  return std::move(*key->keypair);
}

std::expected<bool, IdentityError> keypair_is_encrypted(const fs::path& store_dir) {
  auto text = read_key_text(store_dir / "id");
  if (!text) return std::unexpected(text.error());
  return key_text_is_encrypted(text->view());
}

std::expected<bool, IdentityError> key_text_is_encrypted(std::string_view text) {
  auto file = parse_key_text(text);
  if (!file) return std::unexpected(file.error());
  return file->encrypted();
}

std::expected<codec::PublicKey, IdentityError> parse_id_pub_key(std::string_view text) {
  auto key = codec::parse_openssh_public_key_line(codec::trim_white_space(text));
  if (key) return *key;
  if (key.error().wrong_type)
    return std::unexpected(IdentityError::key_format("expected an ssh-ed25519 public key"));
  return std::unexpected(IdentityError::key_format(std::move(key.error().description)));
}

std::expected<codec::X25519PublicKey, IdentityError> read_id_pub_x25519(std::string_view text) {
  auto key = parse_id_pub_key(text);
  if (!key) return std::unexpected(key.error());
  auto x = peer_x25519_public(*key);
  if (!x) return std::unexpected(IdentityError::key_format(identity_error_display(x.error())));
  return *x;
}

std::set<codec::PublicKey> own_public_keys(const fs::path& store_dir) {
  std::set<codec::PublicKey> keys;
  const auto add = [&](const fs::path& path) {
    auto text = read_key_file_text(path);
    if (!text) return;
    if (auto key = parse_public_key_line(codec::trim_white_space(text->view()))) keys.insert(*key);
  };
  add(store_dir / "id.pub");
  std::error_code ec;
  fs::directory_iterator it(store_dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() >= kRotatedPublicPrefix.size() && name.starts_with(kRotatedPublicPrefix) &&
        codec::is_valid_utf8(name))
      add(it->path());
  }
  return keys;
}

namespace {

bool archive_name_taken(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

bool same_file_bytes(const fs::path& a, const fs::path& b) {
  auto left = read_key_file(a);
  auto right = read_key_file(b);
  return left && right && *left == *right;
}

// The archive that a rotation of this same key made before it was cut short, to be run again:
// an `id.rotated-<tag>` holding the bytes `id` holds now, whose public half is not archived yet
// or archived as `id.pub` stands (when the cut rotation had already removed `id.pub`, as it
// stood beside this same key). The first such tag in name order.
std::optional<std::string> archive_of_current_key(const fs::path& store_dir, bool has_public) {
  std::vector<std::string> tags;
  std::error_code ec;
  fs::directory_iterator it(store_dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(kRotatedPrivatePrefix) && codec::is_valid_utf8(name)) {
      tags.push_back(name.substr(std::string_view("id.").size()));
    }
  }
  std::sort(tags.begin(), tags.end());
  for (const std::string& tag : tags) {
    if (!same_file_bytes(store_dir / ("id." + tag), store_dir / "id")) continue;
    const fs::path archived_pub = store_dir / ("id.pub." + tag);
    if (has_public && archive_name_taken(archived_pub) &&
        !same_file_bytes(archived_pub, store_dir / "id.pub")) {
      continue;
    }
    return tag;
  }
  return std::nullopt;
}

}  // namespace

std::expected<ArchivedKeypair, IdentityError> archive_keypair(const fs::path& store_dir,
                                                              std::uint64_t stamp) {
  const fs::path id = store_dir / "id";
  const fs::path id_pub = store_dir / "id.pub";
  if (!keypair_file_exists(store_dir)) return std::unexpected(no_keypair());

  const auto taken = archive_name_taken;
  const bool has_public = taken(id_pub);
  // A rotation killed between its steps and run again archives the key once: the pair it had
  // begun to keep is completed rather than a second copy made beside it.
  if (const auto tag = archive_of_current_key(store_dir, has_public)) {
    const fs::path archived_id = store_dir / ("id." + *tag);
    const fs::path archived_pub = store_dir / ("id.pub." + *tag);
    ArchivedKeypair out{archived_id, std::nullopt};
    if (taken(archived_pub)) {
      out.public_key = archived_pub;
      return out;
    }
    if (!has_public) return out;
    if (auto kept = keep_copy(id_pub, archived_pub, FileAccess::kShared); !kept) {
      return std::unexpected(
          IdentityError::io(fmt::format("archiving {} to {}: {}", id_pub.string(),
                                        archived_pub.string(), std::strerror(kept.error()))));
    }
    out.public_key = archived_pub;
    return out;
  }
  for (std::uint64_t n = 1;; ++n) {
    const std::string tag =
        n == 1 ? fmt::format("rotated-{}", stamp) : fmt::format("rotated-{}-{}", stamp, n);
    const fs::path archived_id = store_dir / ("id." + tag);
    const fs::path archived_pub = store_dir / ("id.pub." + tag);
    if (taken(archived_id) || taken(archived_pub)) continue;
    auto kept = keep_copy(id, archived_id, FileAccess::kOwnerOnly);
    if (!kept) {
      if (kept.error() == EEXIST) continue;  // the name was taken since the look above
      return std::unexpected(
          IdentityError::io(fmt::format("archiving {} to {}: {}", id.string(), archived_id.string(),
                                        std::strerror(kept.error()))));
    }
    ArchivedKeypair out{archived_id, std::nullopt};
    if (!has_public) return out;
    kept = keep_copy(id_pub, archived_pub, FileAccess::kShared);
    if (!kept) {
      // The pair is archived whole or not at all; the current pair has not changed either way.
      crash_point("key: unlink", archived_id.c_str());
      (void)::unlink(archived_id.c_str());
      if (kept.error() == EEXIST) continue;
      return std::unexpected(
          IdentityError::io(fmt::format("archiving {} to {}: {}", id_pub.string(),
                                        archived_pub.string(), std::strerror(kept.error()))));
    }
    out.public_key = archived_pub;
    return out;
  }
}

std::expected<void, IdentityError> replace_keypair_plain(const IdentityKeypair& keypair,
                                                         const fs::path& store_dir,
                                                         std::string_view comment) {
  auto line = openssh_public_key_text(keypair.public_key, comment);
  if (!line) return std::unexpected(line.error());
  auto text = openssh::write_private_key(keypair, comment, std::nullopt);
  if (!text) return std::unexpected(IdentityError::key_format(text.error()));
  SecretText held(std::move(*text));
  // The old public half goes first: a replacement stopped part-way then leaves `id` without
  // `id.pub`, which is named and rebuilt from the key, never `id.pub` naming another key.
  crash_point("key: unlink", (store_dir / "id.pub").c_str());
  if (::unlink((store_dir / "id.pub").c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(IdentityError::io(
        fmt::format("remove {}: {}", (store_dir / "id.pub").string(), std::strerror(errno))));
  }
  if (auto w = write_key_text(store_dir / "id", held, FileAccess::kOwnerOnly); !w) return w;
  auto written = replace_file(store_dir / "id.pub", *line + "\n", FileAccess::kShared);
  if (!written) return std::unexpected(IdentityError::io(written.error().text));
  return {};
}

CommentCheck id_pub_comment_name(std::string_view expected_name, std::string_view line) {
  line = codec::trim_white_space(line);
  // Key type, key, rest: split at the first two white-space characters, one character each.
  auto first = find_white_space(line, 0);
  if (!first) return {};
  auto second = find_white_space(line, first->pos + first->length);
  if (!second) return {};
  std::string_view comment = codec::trim_white_space(line.substr(second->pos + second->length));
  if (comment.size() <= kCommentSuffix.size() || !comment.ends_with(kCommentSuffix)) return {};
  std::string_view name = comment.substr(0, comment.size() - kCommentSuffix.size());
  if (name == expected_name) return {CommentCheck::Kind::kMatch, {}};
  return {CommentCheck::Kind::kOther, std::string(name)};
}

std::string key_comment(std::string_view identity_name) {
  return std::string(identity_name) + std::string(kCommentSuffix);
}

std::expected<std::string, IdentityError> openssh_public_key_text(const codec::PublicKey& key,
                                                                  std::string_view comment) {
  auto line = openssh::public_key_line(key, comment);
  if (!line) return std::unexpected(IdentityError::key_format(line.error()));
  return *line;
}

PeerRegistry load_runners(const fs::path& store_dir) {
  return read_peer_registry(store_dir / "runners");
}

std::expected<PeerRegistry, FileError> load_runners_strictly(const fs::path& store_dir) {
  return load_registry_strictly(store_dir / "runners");
}

}  // namespace varn::identity
