#include "varn-work/recording/record.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "varn-codec/change_node.hpp"
#include "varn-codec/crypto.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/invariant.hpp"
#include "varn-codec/path_order.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/load.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/engine/working_version.hpp"
#include "varn-core/graph/graph_queries.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-core/store/staged_object.hpp"
#include "varn-core/store/state_files.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/recording/carried_seals.hpp"
#include "varn-work/recording/snapshot.hpp"
#include "varn-work/settings/file_size_cap.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/tree/captured_paths.hpp"
#include "varn-work/tree/tree_hash.hpp"
#include "varn-work/workspace/disk_record.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/persist.hpp"

namespace varn::work {

namespace fs = std::filesystem;

namespace {

// How the base stands at a stale-disk path against the pre-ingest bytes the disk still shows.
enum class BaseAtPre : std::uint8_t { kSame, kDiffers, kUnreadable, kAbsent };

// An edit made over a stale pre-ingest copy: it becomes a conflict of the position.
struct StaleEdit {
  std::string path;
  std::optional<codec::Oid> base_address;  // what the base records there
  codec::Oid content_address;              // what the ingest brought (the stale-disk record's)
  bool removal = false;                    // the file is gone from disk
  codec::Oid disk_digest;                  // of the copy the user's edit started from
};

struct BaseReading {
  BaseAtPre state = BaseAtPre::kAbsent;
  std::optional<codec::Oid> address;
  std::optional<codec::Oid> digest;  // of the base's plaintext, when it was opened
};

BaseReading base_at_pre(const Workspace& workspace, const std::optional<codec::Oid>& base,
                        const std::string& path, const codec::Oid& disk_digest) {
  const core::Engine& engine = workspace.engine;
  std::optional<codec::ManifestEntry> entry;
  if (base) {
    entry = engine.graph_path_entry(*base, path);
  } else {
    entry = core::graph_current_entry(engine.change_graph(), engine.graph_topo_order(), path);
  }
  if (!entry) return {};
  // A base recording what the ingest brought is opened too: the disk still shows the bytes of
  // before, so the record stands until the disk or the base says otherwise.
  BaseReading reading{BaseAtPre::kSame, entry->address, std::nullopt};
  auto content = core::read_plaintext(engine, entry->address, workspace.now);
  if (!content || content->kind != core::Content::Kind::kBytes) {
    reading.state = BaseAtPre::kUnreadable;
    return reading;
  }
  reading.digest = codec::crypto::blake3(content->bytes);
  reading.state = *reading.digest == disk_digest ? BaseAtPre::kSame : BaseAtPre::kDiffers;
  return reading;
}

// The entry the user's edit over a stale copy started from: the nearest one, walking back from
// the base, whose content is the copy the disk showed. None when no version this identity can
// open holds it.
std::optional<codec::Oid> stale_copy_origin(Workspace& workspace,
                                            const std::optional<codec::Oid>& base,
                                            const std::string& path,
                                            const codec::Oid& disk_digest) {
  if (!base) return std::nullopt;
  const core::Engine& engine = workspace.engine;
  std::set<codec::Oid> seen_versions{*base};
  std::set<codec::Oid> seen_addresses;
  std::deque<codec::Oid> queue{*base};
  while (!queue.empty()) {
    const codec::Oid version = queue.front();
    queue.pop_front();
    if (const auto entry = engine.graph_path_entry(version, path);
        entry && seen_addresses.insert(entry->address).second) {
      std::optional<codec::Oid> digest = engine.object_digests.find(entry->address);
      if (!digest) {
        auto content = core::read_plaintext(engine, entry->address, workspace.now);
        if (content && content->kind == core::Content::Kind::kBytes) {
          digest = codec::crypto::blake3(content->bytes);
        }
      }
      if (digest == disk_digest) return entry->address;
    }
    for (const codec::Oid& parent : engine.graph_parents(version)) {
      if (seen_versions.insert(parent).second) queue.push_back(parent);
    }
  }
  return std::nullopt;
}

// Decides each stale-disk path against the base and the disk: the paths whose record can go, and
// the edits made over a stale copy.
void settle_stale_paths(Workspace& workspace, const TreeCapture& capture,
                        const std::optional<codec::Oid>& base, const core::StaleDiskMap& stale,
                        core::PathSet& retired, std::vector<StaleEdit>& edits) {
  if (stale.empty()) return;
  std::map<std::string_view, const core::CapturedEntry*, codec::PathLess> on_disk;
  for (const core::CapturedEntry& entry : capture.entries) on_disk[entry.path] = &entry;
  (void)core::flush_escrow(workspace.engine, workspace.now);
  for (const auto& [path, record] : stale) {
    const auto& [disk_digest, content_address] = record;
    const BaseReading reading = base_at_pre(workspace, base, path, disk_digest);
    auto disk = on_disk.find(path);
    if (reading.state == BaseAtPre::kSame) {
      retired.insert(path);
    } else if (disk == on_disk.end()) {
      retired.insert(path);
      if (reading.state == BaseAtPre::kDiffers) {
        edits.push_back({path, reading.address, content_address, true, disk_digest});
      }
    } else if (disk->second->content_digest != disk_digest &&
               reading.state == BaseAtPre::kDiffers) {
      if (!reading.digest) varn::invariant_broken("base_at_pre == Some(false) proves it opened");
      retired.insert(path);
      if (disk->second->content_digest != *reading.digest) {
        edits.push_back({path, reading.address, content_address, false, disk_digest});
      }
    }
  }
}

// A file past the cap, noted by whichever sealing thread met it first: the recording is refused
// with its name rather than with the engine's wording of a failed read.
struct CapRefusal {
  std::uint64_t cap = kDefaultMaxFileSize;
  std::mutex lock;
  std::optional<CliError> refusal;

  codec::CodecError refuse(std::string_view path, std::uint64_t size) {
    CliError error = file_too_large(cage_control_chars(path), size, cap);
    std::string text = error.message;
    std::lock_guard guard(lock);
    if (!refusal) refusal = std::move(error);
    return codec::CodecError::backend(std::move(text));
  }
};

// The bytes of a captured file: those the capture kept, else read now, a link's through its
// target's own path.
codec::CodecResult<codec::Bytes> capture_bytes(const TreeCapture& capture, const std::string& path,
                                               CapRefusal& cap) {
  if (auto held = capture.contents.find(path); held != capture.contents.end()) {
    if (held->second.size() > cap.cap) {
      return std::unexpected(cap.refuse(path, held->second.size()));
    }
    return held->second;
  }
  auto opened = open_captured_now(capture.root, capture.links, path);
  if (!opened) return std::unexpected(codec::CodecError::backend(std::move(opened.error())));
  if (opened->size > cap.cap) return std::unexpected(cap.refuse(path, opened->size));
  codec::Bytes bytes;
  std::error_code failed;
  try {
    auto read = core::read_fd_into(opened->fd.get(), static_cast<std::size_t>(opened->size), bytes,
                                   cap.cap);
    // A file that grew past the cap since it was opened.
    if (read && !*read) {
      struct stat grown {};
      const bool sized = ::fstat(opened->fd.get(), &grown) == 0;
      return std::unexpected(
          cap.refuse(path, sized ? static_cast<std::uint64_t>(grown.st_size) : cap.cap + 1));
    }
    if (!read) failed = read.error();
  } catch (const std::bad_alloc&) {
    failed = std::make_error_code(std::errc::not_enough_memory);
  } catch (const std::length_error&) {
    failed = std::make_error_code(std::errc::not_enough_memory);
  }
  if (failed) {
    return std::unexpected(codec::CodecError::backend(
        fmt::format("read {}: {}", display_path(capture.root / path), failed.message())));
  }
  return bytes;
}

// A captured file too large to read whole, opened to be sealed piece by piece; none for one the
// capture holds or one small enough to read. The cap is judged on the size of the file opened.
codec::CodecResult<std::optional<core::WorkingStream>> capture_stream(const TreeCapture& capture,
                                                                      const std::string& path,
                                                                      CapRefusal& cap) {
  if (auto held = capture.contents.find(path); held != capture.contents.end()) {
    if (held->second.size() > cap.cap) {
      return std::unexpected(cap.refuse(path, held->second.size()));
    }
    return std::nullopt;
  }
  auto opened = open_captured_now(capture.root, capture.links, path);
  if (!opened) return std::unexpected(codec::CodecError::backend(std::move(opened.error())));
  const std::uint64_t size = opened->size;
  if (size > cap.cap) return std::unexpected(cap.refuse(path, size));
  if (size < core::kStreamedFileSize) return std::nullopt;
  return core::WorkingStream{std::move(opened->fd), size, display_path(capture.root / path)};
}

// The working version records exactly this capture: what the disk shows at each captured path
// is that version's object there, which the rest of the verb need not open again. Paths still
// showing a stale pre-ingest copy are not what the version records.
void note_recorded_disk(Workspace& workspace, const TreeCapture& capture,
                        const codec::Oid& version) {
  const auto manifest = workspace.engine.graph_manifest(version);
  if (!manifest) return;
  // The capture and the manifest are both in path order: one walk pairs them.
  auto recorded = manifest->begin();
  for (const core::CapturedEntry& entry : capture.entries) {
    int c = -1;
    while (recorded != manifest->end() &&
           (c = codec::compare_paths(recorded->first, entry.path)) < 0) {
      ++recorded;
    }
    if (recorded == manifest->end()) break;
    if (c != 0 || workspace.engine.stale_disk_paths.contains(entry.path)) continue;
    workspace.engine.materialized.insert_or_assign(
        workspace.engine.materialized.end(), entry.path,
        core::materialized_value(entry.content_digest, recorded->second.address));
  }
}

// The change id the first recording of a working change takes: the one pending in the slot,
// unless a version already carries it. An undo back past a change's first recording puts that
// change's id back in `next-change` while its versions stay in the store's graph; recording
// under it again would start a second, unrelated line of the same change. A taken id is passed
// over for a fresh one.
std::expected<codec::ChangeId, CliError> record_change_id(const Workspace& workspace,
                                                          const codec::ChangeId& pending) {
  const core::Engine& engine = workspace.engine;
  std::vector<codec::ChangeNode> stored;
  if (!core::change_id_taken(engine, {}, pending)) {
    // The held graph keeps only what this position's heads reach; the file keeps every version.
    // Only their change ids are asked, so no manifest is read.
    auto loaded = core::load_store_versions(workspace.layout);
    if (!loaded) return std::unexpected(cli_error_from_codec(loaded.error()));
    if (!core::change_id_taken(engine, *loaded, pending)) return pending;
    stored = std::move(*loaded);
  }
  codec::ChangeId fresh = codec::mint_change_id();
  while (core::change_id_taken(engine, stored, fresh)) fresh = codec::mint_change_id();
  return fresh;
}

std::vector<core::WorkingFile> captured_files(const TreeCapture& capture) {
  std::vector<core::WorkingFile> files;
  files.reserve(capture.entries.size());
  for (const core::CapturedEntry& entry : capture.entries) {
    files.push_back(core::WorkingFile{
        entry.path, entry.content_digest, entry.visibility,
        captured_path_published(capture.attribute_rules, capture.links, entry.path)});
  }
  return files;
}

// Whether the recorded working version already seals every path the standing heads' rules
// raise as those rules decide; true when nothing stands beside it.
bool held_as_recorded(const Workspace& workspace, std::span<const codec::AttributeRules> standing,
                      const TreeCapture& capture, const codec::Oid& version) {
  if (standing.empty()) return true;
  const std::vector<core::WorkingFile> files = captured_files(capture);
  std::vector<core::WorkingFile> raised = files;
  if (!hold_standing_rules(standing, capture, raised)) return true;
  const codec::ChangeNode* node = workspace.engine.graph_node(version);
  if (node == nullptr) return false;
  const codec::ManifestMap& recorded = node->manifest.entries();
  for (std::size_t i = 0; i < raised.size(); ++i) {
    if (codec::visibility_eq(raised[i].visibility, files[i].visibility)) continue;
    const auto entry = recorded.find(raised[i].path);
    if (entry == recorded.end() ||
        !codec::visibility_eq(entry->second.visibility, raised[i].visibility)) {
      return false;
    }
  }
  return true;
}

}  // namespace

TreeCapture capture_from_read(WorkingTreeRead read, const fs::path& root) {
  TreeCapture capture;
  capture.root = root;
  capture.entries = digest_entries(read.entries);
  for (capture::WorkingEntry& entry : read.entries) {
    capture.contents.insert_or_assign(std::move(entry.path), std::move(entry.bytes));
  }
  capture.visibilities = std::move(read.visibilities);
  capture.attribute_rules = std::move(read.attribute_rules);
  capture.links = std::move(read.links);
  return capture;
}

codec::Oid capture_tree_hash(const TreeCapture& capture, std::string_view description) {
  const auto path_less = [](const core::CapturedEntry& a, const core::CapturedEntry& b) {
    return codec::compare_paths(a.path, b.path) < 0;
  };
  // A capture lists each path once, in path order: its entries are hashed as they stand, without
  // a second copy of every path.
  if (std::ranges::adjacent_find(capture.entries, std::not_fn(path_less)) ==
      capture.entries.end()) {
    TreeHasher hasher(codec::as_bytes(description));
    for (const core::CapturedEntry& entry : capture.entries) {
      hasher.add(entry.path, entry.content_digest, entry.visibility,
                 captured_path_published(capture.attribute_rules, capture.links, entry.path));
    }
    return hasher.finish();
  }
  codec::ManifestMap rows;
  std::vector<std::string> published;
  for (const core::CapturedEntry& entry : capture.entries) {
    rows.insert_or_assign(entry.path, codec::ManifestEntry{entry.content_digest, entry.visibility});
    if (captured_path_published(capture.attribute_rules, capture.links, entry.path)) {
      published.push_back(entry.path);
    }
  }
  return compute_tree_hash(rows, published, codec::as_bytes(description));
}

std::expected<codec::Oid, CliError> record_working_change(
    Workspace& workspace, const TreeCapture& capture, const std::optional<codec::Oid>& given_base,
    std::string_view description, std::span<const std::string> allowed_demotions,
    std::span<const std::string> overwrite_unseen) {
  if (auto allowed = check_can_record(workspace); !allowed) return std::unexpected(allowed.error());

  auto never = read_never_materialized(workspace);
  if (!never) return std::unexpected(std::move(never.error()));
  if (!never->empty()) {
    const std::size_t before = never->size();
    retire_captured_paths(*never, captured_path_set(capture.entries));
    if (never->size() != before) {
      if (auto saved = core::save_never_materialized(workspace.layout, *never); !saved) {
        return std::unexpected(
            cli_error(fmt::format("retire never-materialized paths: {}", saved.error().message())));
      }
    }
    workspace.engine.never_materialized_paths = *never;
  } else {
    workspace.engine.never_materialized_paths.clear();
  }

  const bool working = workspace.working_slot.kind == WorkingSlot::Kind::kWorking;
  const std::optional<codec::Oid> working_version =
      working ? std::optional(workspace.working_slot.version) : std::nullopt;
  // A working change always goes on from the version the position stands on: a primary keeps
  // no tip, and recording on none would start every change as a root of its own.
  const std::optional<codec::Oid> base =
      given_base ? given_base : resolve_change(workspace, working_version);
  std::vector<codec::Oid> line;
  if (working_version) line.push_back(*working_version);
  if (base) line.push_back(*base);
  const std::vector<codec::AttributeRules> standing = standing_head_rules(workspace, line);

  const codec::Oid tree_hash = capture_tree_hash(capture, description);
  if (working) {
    const codec::Bytes stored = core::load_tree_hash(workspace.layout);
    // The tree hash knows only this tree's rules: a head standing beside it that seals a path
    // more strictly than the recorded version does has it sealed again.
    if (std::ranges::equal(stored, tree_hash) &&
        held_as_recorded(workspace, standing, capture, workspace.working_slot.version)) {
      note_recorded_disk(workspace, capture, workspace.working_slot.version);
      return workspace.working_slot.version;
    }
  }

  auto stale = read_stale_disk(workspace);
  if (!stale) return std::unexpected(std::move(stale.error()));
  core::PathSet retired;
  std::vector<StaleEdit> edits;
  settle_stale_paths(workspace, capture, base, *stale, retired, edits);

  std::vector<core::WorkingFile> files = captured_files(capture);
  // The tree the new version replaces, as the engine pairs the files with it.
  const std::optional<codec::Oid> replaced =
      working_version && workspace.engine.graph_node(*working_version) != nullptr ? working_version
                                                                                  : base;
  carry_recorded_seals(workspace, capture, replaced, allowed_demotions, files);
  (void)hold_standing_rules(standing, capture, files);
  auto cap_size = max_file_size(workspace.store_dir);
  if (!cap_size) return std::unexpected(std::move(cap_size.error()));
  CapRefusal cap;
  cap.cap = *cap_size;
  core::WorkingVersionRequest request;
  request.base = base;
  request.replaced = working_version;
  request.files = files;
  request.bytes = [&](std::size_t index) { return capture_bytes(capture, files[index].path, cap); };
  request.streams = [&](std::size_t index) {
    return capture_stream(capture, files[index].path, cap);
  };
  request.description = std::string(description);
  request.now = workspace.now;
  request.allowed_demotions = allowed_demotions;
  request.overwrite_unseen = overwrite_unseen;
  if (workspace.working_slot.kind == WorkingSlot::Kind::kNextChange) {
    auto change = record_change_id(workspace, workspace.working_slot.change);
    if (!change) return std::unexpected(std::move(change.error()));
    request.pending_change = *change;
  }
  auto id = core::write_working_version(workspace.engine, request);
  if (!id) {
    if (cap.refusal) return std::unexpected(std::move(*cap.refusal));
    return std::unexpected(cli_error_from_codec(id.error()));
  }
  workspace.working_slot = WorkingSlot::working(*id);

  for (const StaleEdit& edit : edits) {
    auto entry = workspace.engine.graph_path_entry(*id, edit.path);
    codec::Oid ours = edit.content_address;
    if (entry) {
      ours = entry->address;
    } else if (edit.base_address) {
      ours = *edit.base_address;
    }
    // The three-way base is the copy the edit was made on, not what the ingest brought: with
    // theirs as base, a merge would take the edit whole and drop the other side's change.
    std::optional<codec::Oid> origin =
        stale_copy_origin(workspace, base, edit.path, edit.disk_digest);
    if (!origin) origin = edit.base_address;
    workspace.engine.conflicts.insert_or_assign(
        edit.path, core::ConflictRecord{origin, ours, edit.content_address});
  }

  if (!retired.empty()) {
    core::StaleDiskMap remaining = *stale;
    std::erase_if(remaining, [&](const auto& item) { return retired.contains(item.first); });
    if (auto saved = core::save_stale_disk(workspace.layout, remaining); !saved) {
      return std::unexpected(
          cli_error(fmt::format("retire stale-disk paths: {}", saved.error().message())));
    }
    workspace.engine.stale_disk_paths = std::move(remaining);
  }

  if (auto persisted = persist_position(workspace); !persisted) {
    return std::unexpected(std::move(persisted.error()));
  }
  // Only once the position holds the version: a cached hash left by a persist that lost its race
  // would have the next recording believe this tree is already recorded.
  (void)core::save_tree_hash(workspace.layout, tree_hash);
  return *id;
}

std::expected<codec::Oid, CliError> record_working_change(
    Workspace& workspace, WorkingTreeRead read, const std::optional<codec::Oid>& base,
    std::string_view description, std::span<const std::string> allowed_demotions) {
  const TreeCapture capture = capture_from_read(std::move(read), workspace.root);
  return record_working_change(workspace, capture, base, description, allowed_demotions);
}

}  // namespace varn::work
