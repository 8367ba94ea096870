#pragma once
// The relay's grant mailbox: sealed-key grants waiting for their recipients in the relay
// directory's `grants/`. Each grant is a blob file named by the BLAKE3 digest of its bytes (the
// granter's signed envelope exactly as sent), and one text index lists, per recipient key, the
// blobs addressed to it with the time each may first be handed out. The relay never opens a
// grant: it files bytes, hands them back and forgets them when acknowledged or reaped.
//
// The index is the one record of who is owed what: an index that cannot be read whole, is not
// UTF-8 or names a blob other than by its 64-hex digest is refused, never taken for an empty one
// (the next write would drop every entry it holds) nor used to name a file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"
#include "varn-net/net_error.hpp"

namespace varn::net {

struct MailboxEntry {
  std::string name;             // the blob's 64 lower-case hex digits
  std::uint64_t reveal_at = 0;  // Unix seconds before which it is withheld; 0 for none
  bool operator==(const MailboxEntry&) const = default;
};

// Recipient key text (64 lower-case hex digits as the relay writes it) to its entries in deposit
// order. Writers keep no empty list and no name twice in one list.
using MailboxIndex = std::map<std::string, std::vector<MailboxEntry>>;

// The index file's text: one "{key} = {name}:{reveal_at},…" line per recipient, in key order.
std::string write_mailbox_index(const MailboxIndex& index);
// Reads the index text, tolerant of layout (carriage returns, blank lines, spaces around "=" and
// ",", an entry without ":" or with an unreadable time, which reads as 0; a later line for a key
// replaces an earlier one; a line without "=" is skipped). The error is why the text is damaged:
// not UTF-8, or a line naming a blob other than by 64 lower-case hex digits.
std::expected<MailboxIndex, std::string> parse_mailbox_index(std::string_view text);

// `grants/` of a relay directory, and its index file.
std::filesystem::path mailbox_dir(const std::filesystem::path& relay_dir);
std::filesystem::path mailbox_index_path(const std::filesystem::path& relay_dir);

// The `Io` refusal of an index that does not read, with the reason.
NetError damaged_index_error(const std::filesystem::path& index_path, std::string_view reason);

// A blob file as it lies in `grants/`: its 64-hex name and its size in bytes.
struct GrantBlobFile {
  std::string name;
  std::uint64_t size = 0;
  bool operator==(const GrantBlobFile&) const = default;
};

// The blob files of a mailbox directory in ascending name order: regular files named by 64
// lower-case hex digits. A directory that cannot be read holds none.
std::vector<GrantBlobFile> grant_blob_files(const std::filesystem::path& grants_dir);

// The storage behind the mailbox. The directory store is the one the relay uses; the batched
// reads answer positionally, one item per name asked, and the mailbox checks that they did.
class MailboxStore {
 public:
  virtual ~MailboxStore() = default;
  // A missing index is the empty one; a damaged one is refused (damaged_index_error).
  virtual NetResult<MailboxIndex> load_mailbox_index() const = 0;
  virtual NetResult<void> store_mailbox_index(const MailboxIndex& index) = 0;
  // Writes the blob unless a file of those exact bytes is there already, which only has its
  // modification time set to now (the deposit is renewed). A file under the name whose bytes do
  // not hash to it is replaced.
  virtual NetResult<void> put_grant_blob(const std::string& name, codec::ByteView bytes) = 0;
  // The blob's bytes; none when it cannot be read or its bytes do not hash to its name.
  virtual std::optional<codec::Bytes> get_grant_blob(const std::string& name) const = 0;
  virtual std::vector<std::optional<codec::Bytes>> get_grant_blobs(
      std::span<const std::string> names) const = 0;
  // A blob already gone is success.
  virtual NetResult<void> remove_grant_blob(const std::string& name) = 0;
  // When each blob was last deposited (its modification time, whole Unix seconds); none when the
  // file cannot be examined or its time is before 1970.
  virtual std::vector<std::optional<std::uint64_t>> grant_blobs_deposited_at(
      std::span<const std::string> names) const = 0;
  // Held across a deposit's, an acknowledgement's or a reap's read and write of the index.
  virtual std::mutex& mailbox_lock() = 0;
  // Every blob file the store holds, whether or not an entry names it; a store that cannot list
  // its files answers none.
  virtual std::vector<GrantBlobFile> list_grant_blobs() const { return {}; }
};

// The mailbox in `grants/` of a relay directory, with a lock of its own: it excludes only what
// goes through this object.
class DirMailboxStore final : public MailboxStore {
 public:
  explicit DirMailboxStore(std::filesystem::path relay_dir);

  NetResult<MailboxIndex> load_mailbox_index() const override;
  NetResult<void> store_mailbox_index(const MailboxIndex& index) override;
  NetResult<void> put_grant_blob(const std::string& name, codec::ByteView bytes) override;
  std::optional<codec::Bytes> get_grant_blob(const std::string& name) const override;
  std::vector<std::optional<codec::Bytes>> get_grant_blobs(
      std::span<const std::string> names) const override;
  NetResult<void> remove_grant_blob(const std::string& name) override;
  std::vector<std::optional<std::uint64_t>> grant_blobs_deposited_at(
      std::span<const std::string> names) const override;
  std::mutex& mailbox_lock() override { return lock_; }
  std::vector<GrantBlobFile> list_grant_blobs() const override;

 private:
  std::filesystem::path dir_;  // grants/
  std::mutex lock_;
};

// A blob's name: the 64 lower-case hex digits of its BLAKE3 digest.
std::string grant_blob_name(codec::ByteView blob);

// Files the blob for the recipient; answers its name. The same bytes already waiting for that
// recipient add no entry and only renew the blob's deposit time.
NetResult<std::string> deposit_grant(MailboxStore& store, const std::string& recipient,
                                     codec::ByteView blob, std::uint64_t reveal_at);

// The recipient's blobs deliverable at `now` (reveal_at not later), in deposit order; a blob that
// cannot be read is left out.
NetResult<std::vector<codec::Bytes>> pull_grants(const MailboxStore& store,
                                                 const std::string& recipient, std::uint64_t now);

struct PeekCountsAt {
  std::uint64_t waiting = 0;      // deliverable entries, readable or not
  std::uint64_t self_grants = 0;  // of the readable ones, those the recipient signed itself
  bool operator==(const PeekCountsAt&) const = default;
};
NetResult<PeekCountsAt> peek_grants(const MailboxStore& store, const std::string& recipient,
                                    std::uint64_t now);

// Drops the recipient's entries naming any of `names` and removes each named blob no entry of
// anyone names any longer; answers how many entries were dropped.
NetResult<std::uint64_t> ack_grants(MailboxStore& store, const std::string& recipient,
                                    std::span<const std::string> names);

// Drops every entry, of any recipient, whose blob is a sealed-key grant for one of the burned
// addresses, and removes each such blob; answers how many entries were dropped. A burned object's
// key must not outlive it in a mailbox: a saved copy of the ciphertext would open with it. Reads
// the grant's clear frame only (its address), never the key it seals.
NetResult<std::uint64_t> drop_burned_grants(MailboxStore& store,
                                            const std::set<codec::Oid>& burned);

// Whether a batched read answered one item per name asked, each blob hashing to the name asked
// at its position: a join of a reordered or short answer would misread whose grant is whose.
NetResult<void> check_batch_answer(std::string_view operation, std::span<const std::string> names,
                                   std::span<const std::optional<codec::Bytes>> answer);

// Whether the blob is an envelope signed by its own recipient: a standing grant an identity keeps
// for itself, counted apart by peek and never reaped.
bool is_self_grant(codec::ByteView blob, std::string_view recipient);

struct ReapedEntry {
  std::string recipient;
  std::string name;
  std::uint64_t size = 0;  // the blob's bytes
  std::uint64_t idle_secs = 0;
  bool operator==(const ReapedEntry&) const = default;
};

struct ReapReport {
  std::vector<ReapedEntry> reaped;  // recipients in key order, each in deposit order
  std::uint64_t blobs_removed = 0;  // or, in a dry run, that an apply run would remove
  std::uint64_t bytes_freed = 0;    // what those blobs hold
  // Blob files no index entry named before the run (a run cut short between saving the index and
  // removing the files leaves them), removed by an apply run as well; with the bytes they hold.
  std::uint64_t unreferenced_removed = 0;
  std::uint64_t unreferenced_bytes = 0;
  bool operator==(const ReapReport&) const = default;
};

// The entries idle (since the later of their deposit and reveal time) for at least `window_secs`
// at `now`, self-grants and entries whose blob is missing apart. With `apply` the index loses
// them and blobs no entry names any longer are removed; without it nothing is written. Runs over
// a store of its own for the directory, so its lock does not exclude a relay serving it: the
// caller keeps a serving relay out.
NetResult<ReapReport> reap_grants(const std::filesystem::path& relay_dir, std::uint64_t window_secs,
                                  std::uint64_t now, bool apply);
// The same over a given store.
NetResult<ReapReport> reap_grants_in(MailboxStore& store, std::uint64_t window_secs,
                                     std::uint64_t now, bool apply);

}  // namespace varn::net
