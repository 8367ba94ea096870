/*
 * Keeps the records that tell a leftover copy on disk from a user's edit, and those that mark
 * files still holding burned bytes. Stale entries are found by comparing a file's BLAKE3 digest or
 * bytes with what an earlier version held; what cannot be opened while custody is locked goes to
 * the unverified record, which settling later sorts into stale, dropped or still waiting. Changes
 * are made to a loaded map, which is then stored. Where the engine holds a copy of a record, it
 * changes after the store succeeded, so a failed write does not leave the engine ahead of the
 * disk. Burned files are tracked by file stamp instead.
 */
#include "varn-work/workspace/disk_record.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/crypto.hpp"
#include "varn-codec/repo_path.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-core/engine/working_version.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-core/worktree/tree_paths.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/tree/tree_read.hpp"

namespace varn::work {

namespace fs = std::filesystem;

namespace {

using Load = codec::CodecResult<core::StaleDiskMap> (*)(const core::StoreLayout&);
using Save = core::IoResult (*)(const core::StoreLayout&, const core::StaleDiskMap&);

// The record's file, the entries merged in, stored again; a failure to store it is `failure`
// around the I/O error's text.
std::expected<core::StaleDiskMap, CliError> merge_into_record(
    const Workspace& workspace, std::span<const StaleDiskEntry> entries,
    std::expected<core::StaleDiskMap, CliError> (*read)(const Workspace&), Save save,
    fmt::format_string<std::string> failure) {
  // A record that cannot be read ends the merge here, before the save could overwrite it.
  auto record = read(workspace);
  if (!record) return record;
  for (const StaleDiskEntry& entry : entries) {
    // The pair is the disk digest first, the content address second; the rest of the code relies
    // on that order. When two entries name one path, the later one wins.
    record->insert_or_assign(entry.path, std::pair{entry.disk_digest, entry.content_address});
  }
  if (auto saved = save(workspace.layout, *record); !saved) {
    return std::unexpected(cli_error(fmt::format(failure, saved.error().message())));
  }
  return record;
}

// Gives the bytes of a regular file below the root, and nothing for a path outside the tree, a
// missing file, a directory, a link or a failed read. Callers therefore cannot tell these cases
// apart.
std::optional<codec::Bytes> read_tree_file(const fs::path& root, std::string_view path) {
  const auto file = core::path_in_tree(root, path);
  if (!file) return std::nullopt;
  std::error_code ec;
  // `symlink_status` looks at the link itself, so a link to a regular file is turned down. With
  // the error code passed in, a missing file yields a status that is not regular instead of an
  // exception.
  if (!fs::is_regular_file(fs::symlink_status(*file, ec))) return std::nullopt;
  auto bytes = core::read_file_once(*file);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

CliError record_write_error(const fs::path& file, const std::error_code& error) {
  return cli_error(fmt::format("write {}: {}", display_path(file), error.message()));
}

std::expected<core::PathSet, CliError> read_never_materialized(const Workspace& workspace) {
  auto set = core::load_never_materialized(workspace.layout);
  if (!set) return std::unexpected(codec_text_error(set.error()));
  return std::move(*set);
}

std::expected<core::StaleDiskMap, CliError> read_stale_disk(const Workspace& workspace) {
  auto map = core::load_stale_disk(workspace.layout);
  if (!map) return std::unexpected(codec_text_error(map.error()));
  return std::move(*map);
}

std::expected<core::StaleDiskMap, CliError> read_stale_disk_unverified(const Workspace& workspace) {
  auto map = core::load_stale_disk_unverified(workspace.layout);
  if (map) return std::move(*map);
  const std::string file = display_path(core::stale_disk_unverified_path(workspace.layout));
  return std::unexpected(cli_error(fmt::format(
      "{0}: {1}\n  it records which paths an ingest modified without rewriting the disk while it "
      "could not open the versions they lag (#1963) — a locked pull (#1172) writes it and the "
      "first unlocked open settles it, so a capture does not read your untouched pre-pull copies "
      "as edits that revert the pulled versions. It is local to this machine, never travels, and "
      "nothing else about this repo is wrong.\n  ⚠ this refuses at the open, so no verb runs "
      "until the file goes:\n    rm {0}\n  then `varn rehome` writes the pulled versions, which "
      "is what the record was waiting for. Between the two, a capture may record your stale "
      "copies as edits.",
      file, codec::codec_error_display(map.error()))));
}

std::expected<void, CliError> record_stale_disk_paths(Workspace& workspace,
                                                      std::span<const StaleDiskEntry> entries) {
  if (entries.empty()) return {};
  auto record = merge_into_record(workspace, entries, read_stale_disk, core::save_stale_disk,
                                  "record stale-disk paths: {}");
  if (!record) return std::unexpected(std::move(record.error()));
  // Installs the whole merged record, not just the new entries, and does so after the save, so the
  // engine matches the file.
  workspace.engine.stale_disk_paths = std::move(*record);
  return {};
}

std::expected<void, CliError> record_unverified_stale_disk(
    Workspace& workspace, std::span<const StaleDiskEntry> entries) {
  if (entries.empty()) return {};
  auto record =
      merge_into_record(workspace, entries, read_stale_disk_unverified,
                        core::save_stale_disk_unverified, "record unverified stale-disk paths: {}");
  // The merged map is dropped here: unlike the stale-disk record, this one has no copy to update
  // in the engine.
  if (!record) return std::unexpected(std::move(record.error()));
  return {};
}

std::expected<void, CliError> record_stale_disk_between(Workspace& workspace,
                                                        const codec::Oid& old_version,
                                                        const codec::Oid& new_version) {
  const codec::ManifestMap old_manifest = workspace.engine.graph_manifest_or_empty(old_version);
  const codec::ManifestMap new_manifest = workspace.engine.graph_manifest_or_empty(new_version);
  const bool locked = workspace.custody_lock.has_value();
  const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
  TreeFileReader reader(workspace.root);
  std::vector<StaleDiskEntry> stale;
  std::vector<StaleDiskEntry> unverified;
  // Walks the old manifest alone: a path that exists just in the new version has no old bytes that
  // could be left on disk. For example, a path that went from address A to B, with a file still
  // holding A's bytes, is recorded with the digest of those bytes and the address B.
  for (const auto& [path, entry] : old_manifest) {
    const auto now_entry = new_manifest.find(path);
    // The same address on both sides means the move did not change this path.
    if (now_entry != new_manifest.end() && now_entry->second.address == entry.address) continue;
    codec::Bytes disk;
    auto read = reader.read(path, disk);
    if (!read || *read != TreeReadShape::kRegular) continue;
    // A path the new version no longer has is recorded with a default-constructed address.
    const codec::Oid now_address =
        now_entry != new_manifest.end() ? now_entry->second.address : codec::Oid{};
    // The digest is taken before the old content is opened, because the branch for content that
    // will not open has nothing else to compare.
    StaleDiskEntry found{path, codec::crypto::blake3(disk), now_address};
    auto old_content = core::read_content(view, entry.address, workspace.engine.identity_text());
    if (!old_content) {
      // A key lost since the disk was written (a maroon's revocation): the digest noted when it
      // last opened still tells the old bytes from an edit.
      if (workspace.engine.object_digests.find(entry.address) == found.disk_digest) {
        // An address with no noted digest compares unequal, so this branch needs a real match.
        stale.push_back(std::move(found));
      } else if (locked) {
        // Without a match, a locked custody may be the reason the content did not open, so the
        // question is put off. When custody is not locked, the file is left out of both records
        // and counts as an edit.
        unverified.push_back(std::move(found));
      }
      continue;
    }
    // The old content did open, so the bytes decide. A difference is an edit, and the path is not
    // recorded at all, locked or not.
    if (*old_content == disk) stale.push_back(std::move(found));
  }
  // The verified entries go first; if storing them fails, the unverified record is not touched.
  if (auto recorded = record_stale_disk_paths(workspace, stale); !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  return record_unverified_stale_disk(workspace, unverified);
}

std::expected<void, CliError> record_left_in_place(Workspace& workspace, const codec::Oid& target,
                                                   const std::optional<codec::Oid>& from,
                                                   std::span<const std::string> written,
                                                   std::span<const std::string> left_in_place,
                                                   const core::StaleDiskMap& before) {
  const auto manifest = workspace.engine.graph_manifest(target);
  // Without the target's manifest there are no entries to record against, and that is not treated
  // as an error.
  if (!manifest) return {};
  const codec::ManifestMap shown =
      from ? workspace.engine.graph_manifest_or_empty(*from) : codec::ManifestMap{};
  const core::PathSet wrote(written.begin(), written.end());
  const core::PathSet kept(left_in_place.begin(), left_in_place.end());
  const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
  // What the version the disk showed holds at a path, as a digest: opened when this identity
  // still can, else as the position noted it when it last could (a key lost since, a maroon's
  // revocation among them).
  const auto shown_digest = [&](const std::string& path) -> std::optional<codec::Oid> {
    const auto was = shown.find(path);
    if (was == shown.end()) return std::nullopt;
    const codec::Oid& address = was->second.address;
    if (auto content = core::read_content(view, address, workspace.engine.identity_text())) {
      return codec::crypto::blake3(*content);
    }
    // Tried after opening the content has failed, as it needs no key: the digest noted for this
    // address.
    if (auto noted = workspace.engine.object_digests.find(address)) return noted;
    // Last resort: the front of the path's materialized record holds a digest. It counts only if
    // the address in that record is the one asked about, since the file may have been materialized
    // from another version.
    const auto materialized = workspace.engine.materialized.find(path);
    if (materialized != workspace.engine.materialized.end() &&
        core::materialized_address(materialized->second) == address) {
      codec::Oid digest;
      std::copy_n(materialized->second.begin(), digest.size(), digest.begin());
      return digest;
    }
    return std::nullopt;
  };
  TreeFileReader reader(workspace.root);
  std::vector<StaleDiskEntry> stale;
  for (const auto& [path, entry] : *manifest) {
    // A written file shows the target already, and a path out of view is not expected on disk.
    if (wrote.contains(path) || !core::in_view(workspace.engine, path)) continue;
    const auto recorded = before.find(path);
    // Spares reading the file: a path with no earlier mark, not left in place and unknown to the
    // version shown cannot pass either test below.
    if (recorded == before.end() && !kept.contains(path) && !shown.contains(path)) continue;
    codec::Bytes disk;
    auto read = reader.read(path, disk);
    if (!read || *read != TreeReadShape::kRegular) continue;
    const codec::Oid digest = codec::crypto::blake3(disk);
    // An earlier mark still holds while the file has the digest it names, even if the version
    // shown says something else.
    const bool still_stale = recorded != before.end() && recorded->second.first == digest;
    // Without the version it showed, the caller's guards vouched that the disk held it.
    const bool shows_before = from ? shown_digest(path) == digest : kept.contains(path);
    // The address is the target's in both cases, so an old mark is moved forward. A mark (D, V1)
    // on a file that still hashes to D becomes (D, V2) when the target holds V2 there.
    if (still_stale || shows_before) stale.push_back(StaleDiskEntry{path, digest, entry.address});
  }
  return record_stale_disk_paths(workspace, stale);
}

namespace {

// Takes the paths out of one stale-disk record, storing it again only when one was there.
std::expected<std::vector<StaleDiskEntry>, CliError> take_marks(
    Workspace& workspace, std::expected<core::StaleDiskMap, CliError> record, Save save,
    const fs::path& file, std::span<const std::string> paths) {
  if (!record) return std::unexpected(std::move(record.error()));
  std::vector<StaleDiskEntry> taken;
  for (const std::string& path : paths) {
    const auto found = record->find(path);
    // A path listed twice is found once, as the first hit was erased, so the marks handed back
    // hold no duplicates.
    if (found == record->end()) continue;
    // Copied before the erase, which ends the life of the entry `found` points to.
    taken.push_back(StaleDiskEntry{path, found->second.first, found->second.second});
    record->erase(found);
  }
  // With nothing taken the map is unchanged, and the file is not written.
  if (taken.empty()) return taken;
  if (auto saved = save(workspace.layout, *record); !saved) {
    return std::unexpected(record_write_error(file, saved.error()));
  }
  return taken;
}

}  // namespace

std::expected<ForgottenStaleMarks, CliError> forget_stale_marks(
    Workspace& workspace, std::span<const std::string> paths) {
  ForgottenStaleMarks marks;
  // Returns before either record is read, so an unreadable record cannot fail a call that has no
  // paths.
  if (paths.empty()) return marks;
  auto stale = take_marks(workspace, read_stale_disk(workspace), core::save_stale_disk,
                          core::stale_disk_path(workspace.layout), paths);
  if (!stale) return std::unexpected(std::move(stale.error()));
  marks.stale = std::move(*stale);
  // The file was stored without these marks inside `take_marks`; now the engine's copy follows.
  for (const StaleDiskEntry& entry : marks.stale) {
    workspace.engine.stale_disk_paths.erase(entry.path);
  }
  auto unverified =
      take_marks(workspace, read_stale_disk_unverified(workspace), core::save_stale_disk_unverified,
                 core::stale_disk_unverified_path(workspace.layout), paths);
  // The first record is already stored without its marks at this point. They are recorded again
  // before the error goes out, because the caller gets no list to restore from.
  if (!unverified) {
    (void)record_stale_disk_paths(workspace, marks.stale);
    return std::unexpected(std::move(unverified.error()));
  }
  marks.unverified = std::move(*unverified);
  return marks;
}

std::expected<void, CliError> restore_stale_marks(Workspace& workspace,
                                                  const ForgottenStaleMarks& marks) {
  // Merging suits this better than storing a snapshot: marks recorded for other paths in the
  // meantime are kept.
  if (auto recorded = record_stale_disk_paths(workspace, marks.stale); !recorded) {
    return recorded;
  }
  return record_unverified_stale_disk(workspace, marks.unverified);
}

std::expected<void, CliError> settle_stale_disk(Workspace& workspace) {
  auto unverified = read_stale_disk_unverified(workspace);
  if (!unverified) return std::unexpected(std::move(unverified.error()));
  // Without the object store nothing can be opened: every entry waits for an open that has it.
  if (unverified->empty() || workspace.engine.objects().withheld()) return {};

  core::release_escrow_wrapper(workspace.engine, workspace.now);
  core::StaleDiskMap remaining;
  std::vector<StaleDiskEntry> verified;
  // Sorts each entry into one of three outcomes. Of three entries, one that will not open, one
  // whose plaintext has the recorded digest and one whose plaintext differs, the first stays in
  // `remaining`, the second vanishes and the third goes to `verified`.
  for (const auto& [path, pair] : *unverified) {
    const auto& [disk_digest, content_address] = pair;
    auto plain = core::read_content_opt(workspace.engine, content_address,
                                        workspace.engine.identity_text(), workspace.now);
    if (!plain) {
      remaining.emplace(path, pair);
      continue;
    }
    // The disk already shows that version: nothing is stale.
    if (codec::crypto::blake3(*plain) == disk_digest) continue;
    // The comparison used the digest in the record, not the file as it is now. An edit made since
    // then is noticed later, when `is_stale_copy` hashes the file.
    verified.push_back(StaleDiskEntry{path, disk_digest, content_address});
  }
  // Entries leave `remaining` only by being opened, so equal sizes mean that none could be, and
  // neither file needs a write.
  if (remaining.size() == unverified->size()) return {};
  if (auto saved = core::save_stale_disk_unverified(workspace.layout, remaining); !saved) {
    return std::unexpected(
        cli_error(fmt::format("settle unverified stale-disk paths: {}", saved.error().message())));
  }
  return record_stale_disk_paths(workspace, verified);
}

std::expected<void, CliError> reset_disk_record(Workspace& workspace,
                                                core::PathSet never_materialized) {
  // The three records are stored one after another, and the first failure ends the call. If the
  // second save fails, the new never-materialized set is in force while the engine still has its
  // old stale marks.
  if (auto saved = core::save_never_materialized(workspace.layout, never_materialized); !saved) {
    return std::unexpected(
        record_write_error(core::never_materialized_path(workspace.layout), saved.error()));
  }
  // Moved from only now, since the save above still had to read the set.
  workspace.engine.never_materialized_paths = std::move(never_materialized);
  if (auto saved = core::save_stale_disk(workspace.layout, {}); !saved) {
    return std::unexpected(
        record_write_error(core::stale_disk_path(workspace.layout), saved.error()));
  }
  workspace.engine.stale_disk_paths.clear();
  if (auto saved = core::save_stale_disk_unverified(workspace.layout, {}); !saved) {
    return std::unexpected(
        record_write_error(core::stale_disk_unverified_path(workspace.layout), saved.error()));
  }
  return {};
}

core::PathSet never_materialized_paths(const Workspace& workspace, const codec::Oid& version,
                                       std::span<const std::string> written, bool withheld_any) {
  core::PathSet paths;
  // When nothing was withheld, a file missing from disk has some other cause, such as the user
  // deleting it, and must not be listed here.
  if (!withheld_any) return paths;
  const auto manifest = workspace.engine.graph_manifest(version);
  if (!manifest) return paths;
  const core::PathSet written_set(written.begin(), written.end());
  const auto& in_view = workspace.engine.view_matcher;
  for (const auto& [path, entry] : *manifest) {
    // No matcher means that the whole tree is in view.
    if (in_view && !(*in_view)(path)) continue;
    if (written_set.contains(path)) continue;
    // Comes last because it has to ask the file system, unlike the two tests before it.
    if (!core::path_missing_on_disk(workspace.root, path)) continue;
    paths.insert(path);
  }
  return paths;
}

std::vector<std::string> unopenable_stale_paths(Workspace& workspace) {
  std::vector<std::string> paths;
  if (workspace.engine.stale_disk_paths.empty()) return paths;
  const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
  for (const auto& [path, pair] : workspace.engine.stale_disk_paths) {
    // `pair.second` is the content address the position now has, not the digest of the copy on
    // disk.
    if (core::readable_now(view, pair.second, workspace.engine.identity_text())) continue;
    paths.push_back(path);
  }
  return paths;
}

bool is_stale_copy(const Workspace& workspace, std::string_view path) {
  // Looked up before the file is read, so a path without a mark costs no disk access.
  const auto entry = workspace.engine.stale_disk_paths.find(std::string(path));
  if (entry == workspace.engine.stale_disk_paths.end()) return false;
  const auto bytes = read_tree_file(workspace.root, path);
  // An edited file has another digest and a missing one has no bytes; both answer false, although
  // the mark itself stays in the record.
  return bytes && codec::crypto::blake3(*bytes) == entry->second.first;
}

std::optional<core::FileStamp> working_file_stamp(const fs::path& root, std::string_view path) {
  const auto file = core::path_in_tree(root, path);
  if (!file) return std::nullopt;
  struct stat st {};
  // `lstat` reports a link as a link, so the stamp is never that of a link's target.
  if (::lstat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Times are folded into whole nanoseconds: 5 s and 7 ns become 5,000,000,007. The change time is
  // part of the stamp because it moves even when a tool sets the modification time back.
  return core::FileStamp{
      static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
      static_cast<std::uint64_t>(st.st_size),
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
      static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

std::expected<core::PathSet, CliError> read_burned_disk_matches(const Workspace& workspace) {
  auto marks = core::load_burned_disk(workspace.layout);
  if (!marks) {
    const std::string file = core::burned_disk_path(workspace.layout).string();
    return std::unexpected(cli_error(fmt::format(
        "{0}: {1}\n  it names working files that still hold bytes a burn destroyed, so that no "
        "capture records them again. It is local to this machine and never travels.\n  ⚠ this "
        "refuses at the open: delete or rewrite every file a burn left holding its bytes, then\n"
        "    rm {0}",
        file, codec::codec_error_display(marks.error()))));
  }
  core::PathSet matched;
  for (const auto& [path, stamp] : *marks) {
    // A file that is gone or no longer regular has no stamp, which compares unequal to the stored
    // one. The outdated mark is just passed over here; `mark_burned_copies` is what removes it
    // from the record.
    if (working_file_stamp(workspace.root, path) == stamp) matched.insert(path);
  }
  return matched;
}

std::expected<std::vector<std::string>, CliError> mark_burned_copies(
    const core::StoreLayout& layout, const fs::path& root,
    std::span<const std::pair<std::string, codec::Oid>> copies) {
  std::vector<std::string> marked;
  if (copies.empty()) return marked;
  auto marks = core::load_burned_disk(layout);
  if (!marks) return std::unexpected(cli_error_from_codec(marks.error()));
  // Kept to see at the end whether anything changed.
  const core::BurnedDiskMap before = *marks;
  // Drops outdated marks first. With marks on a and b, a edited since, and a matching copy at c,
  // the record ends up as b and c.
  std::erase_if(*marks, [&](const auto& item) {
    return working_file_stamp(root, item.first) != item.second;
  });
  for (const auto& [path, digest] : copies) {
    // Taken before the read, so that the second stamp can show whether the file changed while it
    // was being read.
    const auto stamp = working_file_stamp(root, path);
    if (!stamp) continue;
    const auto bytes = read_tree_file(root, path);
    // Stamped again after the read: a file written meanwhile is not known to hold these bytes.
    if (!bytes || codec::crypto::blake3(*bytes) != digest ||
        working_file_stamp(root, path) != stamp) {
      continue;
    }
    marks->insert_or_assign(path, *stamp);
    // Also lists a path that was marked before, so the answer is every copy confirmed now, not
    // just the new marks.
    marked.push_back(path);
  }
  // Covers the case where each confirmed copy already had this very stamp and no mark was dropped.
  if (*marks == before) return marked;
  if (auto saved = core::save_burned_disk(layout, *marks); !saved) {
    return std::unexpected(record_write_error(core::burned_disk_path(layout), saved.error()));
  }
  return marked;
}

std::expected<void, CliError> mark_burned_working_files(Workspace& workspace) {
  if (workspace.engine.burned_plaintext.empty()) return {};
  auto marked =
      mark_burned_copies(workspace.layout, workspace.root, workspace.engine.burned_plaintext);
  // Leaves `burned_plaintext` filled on failure, so a later call can try the same digests again.
  if (!marked) return std::unexpected(std::move(marked.error()));
  for (std::string& path : *marked) workspace.engine.burned_disk_paths.insert(std::move(path));
  // Cleared last: once the marks are stored and the engine knows the paths, the digests are no
  // longer needed.
  workspace.engine.burned_plaintext.clear();
  return {};
}

}  // namespace varn::work
