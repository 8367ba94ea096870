/*
 * Keeps grant blobs for recipients: an index maps each recipient to entries of blob name and
 * reveal time, and each blob is stored under the hex of its BLAKE3 digest. A deposit writes the
 * blob before the index, while the removing operations save the index before they delete blobs. A
 * run cut short therefore leaves a blob without an entry, which a later reap collects, and not an
 * entry without its blob. Operations that change the index hold the store's mailbox lock from load
 * to save; pulling and peeking only read and take no lock. Batched blob answers are checked
 * against the names asked before they are joined to entries.
 */
#include "varn-net/grant_mailbox.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>
#include <system_error>
#include <variant>

#include "varn-codec/bundle.hpp"
#include "varn-codec/crypto.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/signed_envelope.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-core/store/atomic_file.hpp"

namespace varn::net {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIndexBlank = " \t\n\v\f\r";

// The early return matters: for text that is all blanks `first` is npos, and `substr` would throw
// on it. Blanks inside the text stay, so " a b " gives "a b".
std::string_view trim_blank(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kIndexBlank);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kIndexBlank);
  return text.substr(first, last - first + 1);
}

// Decimal digits after an optional "+", fitting 64 bits; anything else reads as 0 (untimed).
std::uint64_t read_reveal_at(std::string_view text) {
  // `from_chars` does not accept a leading plus itself, so it is taken off here. "+12" reads as
  // 12.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comparing `end` catches trailing characters, as in "12x", which `from_chars` would otherwise
  // accept as 12. A number above 64 bits sets the error instead.
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// Upper-case digits are refused, since names are compared as text with the digests this code
// computes. A name that passes has no slash or dot, so joined onto the mailbox directory it is a
// direct child of it, and it cannot be mistaken for the `index` file.
bool is_blob_name(std::string_view name) {
  return name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string system_text(const std::error_code& error) {
  return error.message();
}

// Both counts have the same type, so the compiler will not notice them swapped: the number
// answered comes first, then the number asked.
std::string batch_length_text(std::string_view operation, std::size_t answered, std::size_t asked) {
  return fmt::format(
      "the relay store answered `{}` {} time(s) for {} address(es) asked about — a batched "
      "answer is positional, so one of the wrong length cannot be joined back onto what it was "
      "asked for. Refusing rather than truncating: this join decides which grants a reap "
      "destroys, and the ADR 0057 standing-self-custody exemption (#980) is read off it.",
      operation, answered, asked);
}

// An entry is due from the second it names: with `now` 50, entries at 0 and 50 are returned and
// one at 51 is held back. An unknown recipient gets an empty list, not an error.
std::vector<MailboxEntry> deliverable(const MailboxIndex& index, const std::string& recipient,
                                      std::uint64_t now) {
  std::vector<MailboxEntry> out;
  const auto found = index.find(recipient);
  if (found == index.end()) return out;
  for (const MailboxEntry& entry : found->second)
    if (entry.reveal_at <= now) out.push_back(entry);
  return out;
}

// Order and duplicates are kept, so position i of a batched answer belongs to entry i.
std::vector<std::string> names_of(const std::vector<MailboxEntry>& entries) {
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const MailboxEntry& entry : entries) names.push_back(entry.name);
  return names;
}

// Looks through every recipient, because one blob can be named by several. Callers that are about
// to delete must ask this of the index as already changed, or the entry just dropped would still
// count as a reference.
bool index_names(const MailboxIndex& index, const std::string& name) {
  for (const auto& [key, entries] : index)
    for (const MailboxEntry& entry : entries)
      if (entry.name == name) return true;
  return false;
}

// The deliverable blobs, checked against the names asked.
NetResult<std::vector<std::optional<codec::Bytes>>> deliverable_blobs(
    const MailboxStore& store, const std::vector<MailboxEntry>& entries) {
  const std::vector<std::string> names = names_of(entries);
  std::vector<std::optional<codec::Bytes>> blobs = store.get_grant_blobs(names);
  if (auto checked = check_batch_answer("get_grant_blobs", names, blobs); !checked)
    return std::unexpected(std::move(checked.error()));
  return blobs;
}

// Removes blobs the saved index no longer names. The index is saved first, so a blob that cannot
// be removed is only unreferenced; the error names each one, as "{n} grant blob(s){what} could not
// be {done} …".
NetResult<void> remove_unreferenced_blobs(MailboxStore& store, std::span<const std::string> names,
                                          std::string_view what, std::string_view done) {
  std::string failed;
  std::size_t count = 0;
  // A failure does not stop the loop, so the remaining blobs are still tried and one error reports
  // all that failed.
  for (const std::string& name : names) {
    auto removed = store.remove_grant_blob(name);
    if (removed) continue;
    if (count++ != 0) failed += ", ";
    failed += fmt::format("{} ({})", name, net_error_display(removed.error()));
  }
  if (count == 0) return {};
  return std::unexpected(NetError::io(
      fmt::format("{} grant blob(s){} could not be {} (the index is already saved, so they are "
                  "unreferenced): {}",
                  count, what, done, failed)));
}

}  // namespace

// Writes one line per recipient, which `parse_mailbox_index` reads back. Entries a at 0 and b at
// 50 under key k become `k = a:0,b:50`, with a and b standing for 64-digit names.
std::string write_mailbox_index(const MailboxIndex& index) {
  std::string out;
  for (const auto& [key, entries] : index) {
    // A recipient without entries gets no line, just as the parser drops keys whose list is empty.
    if (entries.empty()) continue;
    out += key;
    out += " = ";
    bool first = true;
    for (const MailboxEntry& entry : entries) {
      if (!first) out += ',';
      first = false;
      out += fmt::format("{}:{}", entry.name, entry.reveal_at);
    }
    out += '\n';
  }
  return out;
}

// Blank lines and lines without "=" are skipped, but bad UTF-8 or a malformed blob name fails the
// whole parse. No partial index is returned, since a caller that saved one would lose the other
// entries.
std::expected<MailboxIndex, std::string> parse_mailbox_index(std::string_view text) {
  if (auto fault = codec::find_utf8_fault(text))
    return std::unexpected(codec::utf8_fault_text(*fault));
  MailboxIndex index;
  std::size_t line_number = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    // Steps over the newline. When the last line has none, `end` is the text size, so `at` goes
    // one past it and the loop ends.
    at = end + 1;
    // Counted before any line is skipped, so the number in an error matches the line in the file.
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_blank(line);
    if (line.empty()) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string key(trim_blank(line.substr(0, equals)));
    std::string_view value = line.substr(equals + 1);
    std::vector<MailboxEntry> entries;
    while (true) {
      const std::size_t comma = value.find(',');
      const std::string_view item = trim_blank(value.substr(0, comma));
      if (!item.empty()) {
        const std::size_t colon = item.find(':');
        MailboxEntry entry;
        // Without a colon, `colon` is npos and `substr` takes the whole item. The entry then keeps
        // its default reveal time.
        entry.name = std::string(item.substr(0, colon));
        if (colon != std::string_view::npos)
          entry.reveal_at = read_reveal_at(item.substr(colon + 1));
        // A name is joined onto `grants/` to find its blob: only the digest form may be.
        if (!is_blob_name(entry.name))
          return std::unexpected(fmt::format(
              "line {} names a blob other than by 64 lower-case hex digits", line_number));
        entries.push_back(std::move(entry));
      }
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
    // A later line with the same key replaces the earlier one; the two lists are not merged.
    index[key] = std::move(entries);
  }
  std::erase_if(index, [](const auto& pair) { return pair.second.empty(); });
  return index;
}

fs::path mailbox_dir(const fs::path& relay_dir) {
  return relay_dir / "grants";
}

// `DirMailboxStore` builds this same path from its own `dir_`, so the directory and file names
// must change in both places together.
fs::path mailbox_index_path(const fs::path& relay_dir) {
  return mailbox_dir(relay_dir) / "index";
}

NetError damaged_index_error(const fs::path& index_path, std::string_view reason) {
  return NetError::io(fmt::format(
      "the grant mailbox index {} is damaged ({}) — refusing rather than rewriting it, which "
      "would drop every entry it holds; repair it or move it aside",
      index_path.string(), reason));
}

// Takes the relay directory but keeps only its `grants` child. Nothing is created here; the
// directory is made by the first write.
DirMailboxStore::DirMailboxStore(fs::path relay_dir) : dir_(mailbox_dir(relay_dir)) {}

NetResult<MailboxIndex> DirMailboxStore::load_mailbox_index() const {
  const fs::path path = dir_ / "index";
  auto bytes = core::read_with_retry(path);
  if (!bytes) {
    // A missing file is a mailbox nobody has written to yet. Any other read failure has to be an
    // error, because an empty index returned here would be saved over the real one by the next
    // deposit.
    if (bytes.error() == std::errc::no_such_file_or_directory) return MailboxIndex{};
    return std::unexpected(damaged_index_error(path, system_text(bytes.error())));
  }
  auto index = parse_mailbox_index(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!index) return std::unexpected(damaged_index_error(path, index.error()));
  return std::move(*index);
}

NetResult<void> DirMailboxStore::store_mailbox_index(const MailboxIndex& index) {
  std::error_code error;
  fs::create_directories(dir_, error);
  if (error) return std::unexpected(NetError::io(system_text(error)));
  if (auto written = core::write_atomic(dir_ / "index", write_mailbox_index(index)); !written)
    return std::unexpected(NetError::io(system_text(written.error())));
  return {};
}

NetResult<void> DirMailboxStore::put_grant_blob(const std::string& name, codec::ByteView bytes) {
  std::error_code error;
  fs::create_directories(dir_, error);
  if (error) return std::unexpected(NetError::io(system_text(error)));
  const fs::path path = dir_ / name;
  // The same bytes already there are renewed in place; a file that no longer holds what its name
  // says would be wrong for good if kept, so it is written over.
  if (get_grant_blob(name)) {
    ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
    return {};
  }
  if (auto written = core::write_atomic(path, bytes); !written)
    return std::unexpected(NetError::io(system_text(written.error())));
  return {};
}

// The content is hashed on each read, so a file whose bytes no longer match its name is reported
// as absent, the same as one that cannot be read. `put_grant_blob` relies on this to decide
// between renewing and rewriting.
std::optional<codec::Bytes> DirMailboxStore::get_grant_blob(const std::string& name) const {
  auto bytes = core::read_with_retry(dir_ / name);
  if (!bytes || grant_blob_name(*bytes) != name) return std::nullopt;
  return std::move(*bytes);
}

std::vector<std::optional<codec::Bytes>> DirMailboxStore::get_grant_blobs(
    std::span<const std::string> names) const {
  std::vector<std::optional<codec::Bytes>> out;
  out.reserve(names.size());
  for (const std::string& name : names) out.push_back(get_grant_blob(name));
  return out;
}

// Removing a file that is already gone counts as success, so a name given twice, or a removal
// repeated after a partial failure, does no harm.
NetResult<void> DirMailboxStore::remove_grant_blob(const std::string& name) {
  std::error_code error;
  fs::remove(dir_ / name, error);
  if (error && error != std::errc::no_such_file_or_directory)
    return std::unexpected(NetError::io(system_text(error)));
  return {};
}

// Gives one answer per name in the order asked, as `reap_grants_in` joins the dates back by
// position. The deposit time is the file's modification time in whole seconds.
std::vector<std::optional<std::uint64_t>> DirMailboxStore::grant_blobs_deposited_at(
    std::span<const std::string> names) const {
  std::vector<std::optional<std::uint64_t>> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    struct stat status {};
    // A time before 1970 is negative and would turn into a huge number in the unsigned cast, so it
    // is reported as unknown, like a file that cannot be examined.
    if (::stat((dir_ / name).c_str(), &status) != 0 || status.st_mtim.tv_sec < 0) {
      out.emplace_back();
      continue;
    }
    out.emplace_back(static_cast<std::uint64_t>(status.st_mtim.tv_sec));
  }
  return out;
}

// A directory that cannot be opened gives an empty list, which also covers a mailbox not created
// yet.
std::vector<GrantBlobFile> grant_blob_files(const fs::path& grants_dir) {
  std::vector<GrantBlobFile> out;
  std::error_code error;
  fs::directory_iterator it(grants_dir, error);
  if (error) return out;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    std::error_code examined;
    // The name test leaves out the `index` file and anything else that is not a blob, so a reap
    // does not count those as unreferenced.
    if (!is_blob_name(name) || !entry.is_regular_file(examined)) continue;
    const std::uintmax_t size = entry.file_size(examined);
    if (examined) continue;
    out.push_back({name, static_cast<std::uint64_t>(size)});
  }
  // Directory order is unspecified; sorting makes the list the same from run to run.
  std::ranges::sort(out, {}, &GrantBlobFile::name);
  return out;
}

std::vector<GrantBlobFile> DirMailboxStore::list_grant_blobs() const {
  return grant_blob_files(dir_);
}

// Equal bytes give equal names, so the same blob deposited for two recipients is one file with two
// entries.
std::string grant_blob_name(codec::ByteView blob) {
  return codec::hex_encode(codec::crypto::blake3(blob));
}

NetResult<std::string> deposit_grant(MailboxStore& store, const std::string& recipient,
                                     codec::ByteView blob, std::uint64_t reveal_at) {
  std::string name = grant_blob_name(blob);
  const std::lock_guard guard(store.mailbox_lock());
  // The blob goes in before the index names it. If a later step fails, what remains is an
  // unreferenced file and no recipient is pointed at a missing one.
  if (auto put = store.put_grant_blob(name, blob); !put) return std::unexpected(put.error());
  auto index = store.load_mailbox_index();
  if (!index) return std::unexpected(std::move(index.error()));
  std::vector<MailboxEntry>& entries = (*index)[recipient];
  // A repeated deposit for the same recipient adds no second entry and leaves the first reveal
  // time as it was, whatever `reveal_at` says now.
  if (std::any_of(entries.begin(), entries.end(),
                  [&](const MailboxEntry& entry) { return entry.name == name; }))
    return name;
  entries.push_back({name, reveal_at});
  if (auto stored = store.store_mailbox_index(*index); !stored)
    return std::unexpected(std::move(stored.error()));
  return name;
}

// Nothing is removed by a pull, so it can be repeated until the entries are acknowledged. An entry
// whose blob the store does not have is passed over, and the result may be shorter than the list
// of due entries.
NetResult<std::vector<codec::Bytes>> pull_grants(const MailboxStore& store,
                                                 const std::string& recipient, std::uint64_t now) {
  auto index = store.load_mailbox_index();
  if (!index) return std::unexpected(std::move(index.error()));
  const std::vector<MailboxEntry> entries = deliverable(*index, recipient, now);
  std::vector<codec::Bytes> out;
  if (entries.empty()) return out;
  auto blobs = deliverable_blobs(store, entries);
  if (!blobs) return std::unexpected(std::move(blobs.error()));
  for (std::optional<codec::Bytes>& blob : *blobs)
    if (blob) out.push_back(std::move(*blob));
  return out;
}

NetResult<PeekCountsAt> peek_grants(const MailboxStore& store, const std::string& recipient,
                                    std::uint64_t now) {
  auto index = store.load_mailbox_index();
  if (!index) return std::unexpected(std::move(index.error()));
  const std::vector<MailboxEntry> entries = deliverable(*index, recipient, now);
  PeekCountsAt counts;
  if (entries.empty()) return counts;
  auto blobs = deliverable_blobs(store, entries);
  if (!blobs) return std::unexpected(std::move(blobs.error()));
  // Counts entries, including those whose blob came back absent, while `self_grants` needs the
  // blob itself, as the signer is read from it.
  counts.waiting = entries.size();
  for (const std::optional<codec::Bytes>& blob : *blobs)
    if (blob && is_self_grant(*blob, recipient)) ++counts.self_grants;
  return counts;
}

// Returns how many entries were dropped, not how many files. If A and B both hold blob x, the
// acknowledgement from A drops one entry and keeps the file; the later one from B drops the other
// and removes it.
NetResult<std::uint64_t> ack_grants(MailboxStore& store, const std::string& recipient,
                                    std::span<const std::string> names) {
  const std::lock_guard guard(store.mailbox_lock());
  auto index = store.load_mailbox_index();
  if (!index) return std::unexpected(std::move(index.error()));
  const auto found = index->find(recipient);
  if (found == index->end()) return 0;
  std::vector<MailboxEntry>& entries = found->second;
  const std::size_t before = entries.size();
  std::erase_if(entries, [&](const MailboxEntry& entry) {
    return std::find(names.begin(), names.end(), entry.name) != names.end();
  });
  // Worked out before the erase below, which destroys the vector `entries` refers to.
  const std::uint64_t dropped = before - entries.size();
  if (entries.empty()) index->erase(found);
  if (auto stored = store.store_mailbox_index(*index); !stored)
    return std::unexpected(std::move(stored.error()));
  std::vector<std::string> unreferenced;
  for (const std::string& name : names) {
    // An acknowledgement names blobs by their digest; anything else names no file of ours.
    if (is_blob_name(name) && !index_names(*index, name)) unreferenced.push_back(name);
  }
  if (auto removed = remove_unreferenced_blobs(store, unreferenced, "", "removed"); !removed)
    return std::unexpected(std::move(removed.error()));
  return dropped;
}

// Finds grants by content, which the index does not record, so every blob it names has to be
// opened. The result counts entries: one burned grant held by two recipients adds 2.
NetResult<std::uint64_t> drop_burned_grants(MailboxStore& store,
                                            const std::set<codec::Oid>& burned) {
  if (burned.empty()) return 0;
  const std::lock_guard guard(store.mailbox_lock());
  auto index = store.load_mailbox_index();
  if (!index) return std::unexpected(std::move(index.error()));
  // The set removes repeats, so a blob shared by several recipients is fetched and opened once.
  std::set<std::string> names;
  for (const auto& [recipient, entries] : *index)
    for (const MailboxEntry& entry : entries) names.insert(entry.name);
  const std::vector<std::string> asked(names.begin(), names.end());
  const std::vector<std::optional<codec::Bytes>> blobs = store.get_grant_blobs(asked);
  if (auto checked = check_batch_answer("get_grant_blobs", asked, blobs); !checked)
    return std::unexpected(std::move(checked.error()));
  std::set<std::string> doomed;
  for (std::size_t at = 0; at < asked.size(); ++at) {
    // A blob that is absent, does not open, does not decode or holds another kind of bundle is
    // left in place: only a grant positively matched to a burned address is dropped.
    if (!blobs[at]) continue;
    auto opened = codec::open_envelope(*blobs[at], {});
    if (!opened) continue;
    auto bundle = codec::decode_bundle(opened->payload);
    if (!bundle) continue;
    const auto* grant = std::get_if<codec::SealedKeyGrant>(&bundle->fields);
    if (grant != nullptr && burned.contains(grant->content_address)) doomed.insert(asked[at]);
  }
  if (doomed.empty()) return 0;
  std::uint64_t dropped = 0;
  for (auto it = index->begin(); it != index->end();) {
    dropped += std::erase_if(
        it->second, [&](const MailboxEntry& entry) { return doomed.contains(entry.name); });
    // Erasing invalidates `it`, so the loop goes on from the iterator `erase` returns.
    it = it->second.empty() ? index->erase(it) : std::next(it);
  }
  if (auto stored = store.store_mailbox_index(*index); !stored)
    return std::unexpected(std::move(stored.error()));
  const std::vector<std::string> removed_names(doomed.begin(), doomed.end());
  if (auto removed =
          remove_unreferenced_blobs(store, removed_names, " for burned content", "removed");
      !removed)
    return std::unexpected(std::move(removed.error()));
  return dropped;
}

// An absent blob passes, since there are no bytes to compare. Each present one is hashed again and
// must match the name at its own position: asked for x then y, an answer of y then x fails at
// position 0. Repeated names are fine.
NetResult<void> check_batch_answer(std::string_view operation, std::span<const std::string> names,
                                   std::span<const std::optional<codec::Bytes>> answer) {
  // Must come before the loop, which uses the same position in both spans.
  if (answer.size() != names.size())
    return std::unexpected(NetError::io(batch_length_text(operation, answer.size(), names.size())));
  for (std::size_t at = 0; at < answer.size(); ++at) {
    if (!answer[at]) continue;
    const std::string got = grant_blob_name(*answer[at]);
    if (got == names[at]) continue;
    return std::unexpected(NetError::io(fmt::format(
        "the relay store answered `{}` position {} — address {} — with bytes that address {}. A "
        "batched answer must come back in the order it was asked for. Refusing rather than "
        "joining: a reordered answer mis-reads whose grant is whose, and a reap joining one "
        "would destroy the standing self-grant it is supposed to be exempting (#980, ADR 0057) "
        "while keeping the delivery.",
        operation, at, names[at], got)));
  }
  return {};
}

// The recipient is compared as hex text with the envelope's signer. A blob that does not open is
// no self-grant, so a reap does not exempt it.
bool is_self_grant(codec::ByteView blob, std::string_view recipient) {
  auto opened = codec::open_envelope(blob, {});
  return opened && codec::hex_encode(opened->signer) == recipient;
}

namespace {

// Removes blobs the saved index no longer names, in the order given.
NetResult<ReapReport> remove_reaped_blobs(MailboxStore& store, std::span<const std::string> names,
                                          const ReapReport& report) {
  if (auto removed = remove_unreferenced_blobs(store, names, "", "deleted"); !removed)
    return std::unexpected(std::move(removed.error()));
  return report;
}

}  // namespace

NetResult<ReapReport> reap_grants(const fs::path& relay_dir, std::uint64_t window_secs,
                                  std::uint64_t now, bool apply) {
  DirMailboxStore store(relay_dir);
  return reap_grants_in(store, window_secs, now, apply);
}

// Works in two stages: it first settles what would go, changing only the loaded copy of the index,
// then writes if `apply` is set. A dry run follows the same path and so reports the same figures
// without touching the store.
NetResult<ReapReport> reap_grants_in(MailboxStore& store, std::uint64_t window_secs,
                                     std::uint64_t now, bool apply) {
  const std::lock_guard guard(store.mailbox_lock());
  auto index = store.load_mailbox_index();
  if (!index) return std::unexpected(std::move(index.error()));
  ReapReport report;
  // Nothing is mid-deposit while the reap applies (the relay is kept out), so a blob file no
  // entry names is one a run cut short left behind: no grant, only disk.
  std::vector<std::string> unreferenced;
  for (const GrantBlobFile& file : store.list_grant_blobs()) {
    if (index_names(*index, file.name)) continue;
    unreferenced.push_back(file.name);
    ++report.unreferenced_removed;
    report.unreferenced_bytes += file.size;
  }
  // With no entries there is nothing to date or fetch, and only the leftover files remain to be
  // dealt with.
  if (index->empty()) {
    if (!apply) return report;
    return remove_reaped_blobs(store, unreferenced, report);
  }

  std::set<std::string> distinct;
  for (const auto& [key, entries] : *index)
    for (const MailboxEntry& entry : entries) distinct.insert(entry.name);
  const std::vector<std::string> all(distinct.begin(), distinct.end());
  const std::vector<std::optional<std::uint64_t>> dates = store.grant_blobs_deposited_at(all);
  if (dates.size() != all.size())
    return std::unexpected(
        NetError::io(batch_length_text("grant_blobs_deposited_at", dates.size(), all.size())));

  struct Candidate {
    std::string recipient;
    std::string name;
    std::uint64_t idle = 0;
  };
  std::vector<Candidate> candidates;
  for (const auto& [key, entries] : *index) {
    for (const MailboxEntry& entry : entries) {
      // `all` comes out of a set, so it is sorted as the binary search requires, and it was built
      // from this same index, so the name is always found. Its position is also the position of
      // its date.
      const auto at = std::lower_bound(all.begin(), all.end(), entry.name) - all.begin();
      const std::optional<std::uint64_t>& deposited = dates[static_cast<std::size_t>(at)];
      // Without a deposit time the age is unknown, and the entry is kept.
      if (!deposited) continue;
      // Idle time starts when the grant could first be pulled. With `now` 1000 and a window of
      // 100, a deposit at 850 revealed at 950 has been idle for 50 and stays; untimed, it has been
      // idle for 150 and becomes a candidate.
      const std::uint64_t since = std::max(*deposited, entry.reveal_at);
      // The numbers are unsigned, so a start later than `now` would wrap to an enormous idle time;
      // it counts as 0 instead.
      const std::uint64_t idle = since > now ? 0 : now - since;
      if (idle >= window_secs) candidates.push_back({key, entry.name, idle});
    }
  }
  std::vector<std::string> asked;
  asked.reserve(candidates.size());
  // One name per candidate, repeats included, so that `blobs[at]` below belongs to
  // `candidates[at]`.
  for (const Candidate& candidate : candidates) asked.push_back(candidate.name);
  const std::vector<std::optional<codec::Bytes>> blobs = store.get_grant_blobs(asked);
  if (auto checked = check_batch_answer("get_grant_blobs", asked, blobs); !checked)
    return std::unexpected(std::move(checked.error()));

  std::map<std::string, std::uint64_t> sizes;
  for (std::size_t at = 0; at < candidates.size(); ++at) {
    const Candidate& candidate = candidates[at];
    // The exemption belongs to the entry, not the blob. If A signed a blob held by both A and B,
    // the entry of B can be reaped while the one of A stays and keeps the file.
    if (!blobs[at] || is_self_grant(*blobs[at], candidate.recipient)) continue;
    report.reaped.push_back(
        {candidate.recipient, candidate.name, blobs[at]->size(), candidate.idle});
    // Keyed by name, so a blob reaped from several recipients is counted once in the bytes freed.
    sizes[candidate.name] = blobs[at]->size();
  }
  for (const ReapedEntry& entry : report.reaped) {
    auto found = index->find(entry.recipient);
    // If the index listed a name twice for one recipient, the first pass removed both and perhaps
    // the recipient too, so finding nothing here is normal.
    if (found == index->end()) continue;
    std::erase_if(found->second, [&](const MailboxEntry& kept) { return kept.name == entry.name; });
    if (found->second.empty()) index->erase(found);
  }
  std::vector<std::string> to_remove;
  for (const auto& [name, size] : sizes) {
    // Asked only after all reaped entries are gone from the index, so a blob shared by two reaped
    // entries is seen as free.
    if (index_names(*index, name)) continue;
    to_remove.push_back(name);
    ++report.blobs_removed;
    report.bytes_freed += size;
  }
  if (!apply) return report;
  if (!report.reaped.empty()) {
    if (auto stored = store.store_mailbox_index(*index); !stored)
      return std::unexpected(std::move(stored.error()));
  }
  // The lists cannot overlap: these names were absent from the index at the start, while those in
  // `to_remove` came from its entries.
  to_remove.insert(to_remove.end(), unreferenced.begin(), unreferenced.end());
  std::ranges::sort(to_remove);
  return remove_reaped_blobs(store, to_remove, report);
}

}  // namespace varn::net
