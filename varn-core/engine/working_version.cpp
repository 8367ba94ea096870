#include "varn-core/engine/working_version.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "varn-codec/crypto.hpp"
#include "varn-codec/path_order.hpp"
#include "varn-codec/readers_now.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/graph/graph_queries.hpp"
#include "varn-core/parallel.hpp"
#include "varn-core/store/staged_object.hpp"

namespace varn::core {

using codec::CodecError;
using codec::CodecResult;
using codec::ManifestEntry;
using codec::ManifestMap;
using codec::Oid;
using codec::Visibility;

namespace {

// What opening one object of the previous tree told: whether this identity may read it, and when
// it can, the digest of its plaintext and whether it is published.
struct Opened {
  bool unreadable = false;
  bool known = false;  // digest and published are set
  Oid digest;
  bool published = false;
};

Opened unreadable(bool is) {
  Opened opened;
  opened.unreadable = is;
  return opened;
}

Opened open_previous(const ReadView& view, const std::string& path, const Oid& address) {
  const Engine& engine = view.engine;
  if (auto recorded =
          engine.materialized.empty() ? engine.materialized.end() : engine.materialized.find(path);
      recorded != engine.materialized.end() && materialized_address(recorded->second) == address) {
    // The disk showed this object's content earlier in this verb: no need to open it again.
    Opened opened;
    opened.known = true;
    std::copy_n(recorded->second.begin(), opened.digest.size(), opened.digest.begin());
    auto published = object_is_published(engine, address);
    opened.published = published && *published;
    return opened;
  }
  // An object the store does not hold is content this identity cannot see; a damaged one is not
  // the user's to keep, and their file replaces it.
  const auto missing = [&](const CodecError& error) {
    Opened opened;
    opened.unreadable =
        error.kind() == codec::CodecErrorKind::NotFound && !engine.burn.contains(address);
    return opened;
  };
  auto fields = engine.objects().read_object_fields(address);
  if (!fields) return missing(fields.error());
  if (grant_expired(engine, address, engine.identity_text(), view.now)) return unreadable(true);
  Opened opened;
  opened.published = codec::recipients_include_world(fields->recipients);
  // The position's record of opened objects saves the decryption and the read of the ciphertext:
  // whether the object is published is in the ends of its stored form.
  if (auto known = known_content_digest(view, address);
      known && !fields->visibility.is_embargoed()) {
    opened.known = true;
    opened.digest = *known;
    return opened;
  }
  auto object = engine.objects().read_object(address);
  if (!object) return missing(object.error());
  auto plain = codec::read_sealed_object(**object, address, engine.keyring, view.now);
  if (!plain) {
    const auto kind = plain.error().kind();
    if (kind == codec::CodecErrorKind::Embargoed && engine.escrow.contains(address)) {
      // Content this position sealed under an embargo: its key waits in this escrow, and the
      // capture that sealed it noted the digest of the bytes it took from this disk. Comparing
      // the file with that digest reveals nothing the disk does not already hold, and without it
      // every capture after the first would refuse while the file stays where it was.
      if (auto digest = engine.object_digests.find(address)) {
        opened.known = true;
        opened.digest = *digest;
        return opened;
      }
    }
    return unreadable(kind == codec::CodecErrorKind::Unauthorized ||
                      kind == codec::CodecErrorKind::Embargoed);
  }
  opened.known = true;
  opened.digest = codec::crypto::blake3(*plain);
  if (!(*object)->visibility.is_embargoed()) engine.object_digests.learn(address, opened.digest);
  return opened;
}

// Whether re-sealing the recorded entry as the file asks lets in a reader the entry kept out,
// judged by who can read each now. Whether the recorded object is published is read from its
// header only when the file would reach the world from content every identity reads already.
bool widens(const Engine& engine, const ManifestEntry& recorded, const WorkingFile& file,
            std::uint64_t now) {
  const codec::ReadersNow after = codec::readers_now(file.visibility, file.published, now);
  codec::ReadersNow before = codec::readers_now(recorded.visibility, false, now);
  if (after.reach == codec::Reach::kWorld && before.reach == codec::Reach::kEveryone &&
      object_is_published(engine, recorded.address).value_or(false)) {
    before.reach = codec::Reach::kWorld;
  }
  return codec::widens_readers(before, after);
}

bool listed(std::span<const std::string> paths, std::string_view path) {
  return std::ranges::any_of(
      paths, [&](const std::string& each) { return codec::paths_equal(each, path); });
}

// A previous object that may hold a file's content: the same content, sealed for the same readers.
struct Candidate {
  Oid address;
  Visibility visibility;
  bool published = false;
};

// The same seal, not the same spelling of it: an entry that arrived through a bundle names no
// holders, and one list may name its holders in another order. Sealing the same bytes again
// would only move the path to an object its other holders hold no key for, and record a change
// nobody made.
bool fits(const Candidate& candidate, const WorkingFile& file) {
  return codec::visibility_same_seal(candidate.visibility, file.visibility) &&
         candidate.published == file.published;
}

// The indexes of the files in path order, a later file of a path standing for it alone. A
// capture lists them in that order already, which costs one comparison per file to confirm.
std::vector<std::size_t> files_in_path_order(std::span<const WorkingFile> files) {
  std::vector<std::size_t> order(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) order[i] = i;
  auto less = [&](std::size_t a, std::size_t b) {
    return codec::compare_paths(files[a].path, files[b].path) < 0;
  };
  if (!std::is_sorted(order.begin(), order.end(), less)) {
    std::stable_sort(order.begin(), order.end(), less);
  }
  std::vector<std::size_t> unique;
  unique.reserve(order.size());
  for (std::size_t i : order) {
    if (!unique.empty() && codec::paths_equal(files[unique.back()].path, files[i].path)) {
      unique.back() = i;
    } else {
      unique.push_back(i);
    }
  }
  return unique;
}

// The previous tree the recording starts from: the replaced working version's, else the base's,
// else what the whole history records per path.
ManifestMap previous_tree(const Engine& engine, const WorkingVersionRequest& request) {
  if (request.replaced) {
    if (auto manifest = engine.graph_manifest(*request.replaced)) return std::move(*manifest);
  }
  if (request.base) {
    if (auto manifest = engine.graph_manifest(*request.base)) return std::move(*manifest);
  }
  return path_visibility_map(engine.change_graph(), engine.graph_topo_order());
}

// How many files are sealed before the window's objects are filed: enough to keep every core
// busy, few enough that what a window holds stays small beside the tree's own entries.
constexpr std::size_t kSealingWindow = 4096;

// One file of a window sealed: staged when the store has a directory, else held in memory, and
// the digest of the bytes sealed.
struct Sealed {
  std::optional<StagedSeal> staged;
  std::optional<codec::SealResult> in_memory;
  Oid digest;
};

CodecResult<Sealed> seal_one(const WorkingVersionRequest& request,
                             const std::optional<std::filesystem::path>& objects_dir,
                             std::size_t index) {
  const WorkingFile& file = request.files[index];
  Sealed out;
  if (request.streams && objects_dir) {
    auto stream = request.streams(index);
    if (!stream) return std::unexpected(std::move(stream.error()));
    if (*stream) {
      auto seal = seal_file_staged((*stream)->fd.get(), (*stream)->size, (*stream)->shown,
                                   file.visibility, file.published, *objects_dir);
      if (!seal) return std::unexpected(std::move(seal.error()));
      out.digest = seal->plaintext_digest;
      out.staged.emplace(std::move(*seal));
      return out;
    }
  }
  auto bytes = request.bytes(index);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  out.digest = codec::crypto::blake3(*bytes);
  auto sealed =
      file.published ? codec::seal_published(*bytes) : codec::seal_object(*bytes, file.visibility);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  if (!objects_dir) {
    out.in_memory.emplace(std::move(*sealed));
    return out;
  }
  auto staged = stage_sealed_object(std::move(*sealed), out.digest, *objects_dir);
  if (!staged) return std::unexpected(std::move(staged.error()));
  out.staged.emplace(std::move(*staged));
  return out;
}

// Seals the files of the window on every core; the first failure in the window's order is the
// answer.
CodecResult<std::vector<Sealed>> seal_window(
    const WorkingVersionRequest& request, const std::optional<std::filesystem::path>& objects_dir,
    std::span<const std::size_t> window) {
  std::vector<std::optional<CodecResult<Sealed>>> results(window.size());
  parallel_for(
      window.size(),
      [&](std::size_t k) { results[k].emplace(seal_one(request, objects_dir, window[k])); }, 1);
  std::vector<Sealed> sealed;
  sealed.reserve(window.size());
  for (auto& result : results) {
    if (!*result) return std::unexpected(std::move(result->error()));
    sealed.push_back(std::move(**result));
  }
  return sealed;
}

}  // namespace

std::array<std::uint8_t, 64> materialized_value(const Oid& digest, const Oid& address) {
  std::array<std::uint8_t, 64> value{};
  std::copy(digest.begin(), digest.end(), value.begin());
  std::copy(address.begin(), address.end(), value.begin() + digest.size());
  return value;
}

Oid materialized_address(const std::array<std::uint8_t, 64>& value) {
  Oid address;
  std::copy(value.begin() + address.size(), value.end(), address.begin());
  return address;
}

PathSet paths_already_on_disk(const Engine& engine, const Oid& version) {
  PathSet paths;
  if (engine.materialized.empty()) return paths;
  const ChangeNode* node = engine.graph_node(version);
  if (node == nullptr) return paths;
  // Both maps are in path order: one walk pairs them.
  auto recorded = engine.materialized.begin();
  for (const auto& [path, entry] : node->manifest.entries()) {
    int c = -1;
    while (recorded != engine.materialized.end() &&
           (c = codec::compare_paths(recorded->first, path)) < 0) {
      ++recorded;
    }
    if (recorded == engine.materialized.end()) break;
    if (c == 0 && materialized_address(recorded->second) == entry.address) {
      paths.insert(paths.end(), path);
    }
  }
  return paths;
}

// The new or changed files whose bytes the previous tree holds at another path under a seal they
// would widen: a move or a copy out of a sealed folder carries the content with it, and the
// path's own rule would re-seal it for more readers than its recorded seal allows. Content this
// identity cannot read is never compared (it cannot have copied it), and empty content never
// counts: it holds nothing to disclose. Answers the Demotion that names each such file with the
// path whose seal its bytes carry, or none.
std::optional<codec::codec_errors::Demotion> content_carried_to_wider_seals(
    const Engine& engine, const ReadView& view, std::span<const WorkingFile> files,
    const std::vector<std::size_t>& fresh, const ManifestMap& previous,
    std::span<const std::string> allowed, std::uint64_t now) {
  static const Oid kEmpty = codec::crypto::blake3(codec::ByteView{});
  std::vector<std::size_t> asked;
  for (std::size_t i : fresh) {
    if (files[i].digest != kEmpty && !listed(allowed, files[i].path)) asked.push_back(i);
  }
  if (asked.empty()) return std::nullopt;
  // The seals the asked files take, once each: a tree gives its files a handful of rules, so an
  // entry is judged against those rather than against every file.
  std::vector<std::size_t> seals;
  for (std::size_t i : asked) {
    const bool seen = std::ranges::any_of(seals, [&](std::size_t j) {
      return files[j].visibility == files[i].visibility && files[j].published == files[i].published;
    });
    if (!seen) seals.push_back(i);
  }
  std::vector<std::pair<const std::string*, const ManifestEntry*>> stricter;
  for (const auto& [path, entry] : previous) {
    if (entry.visibility.is_internal()) continue;
    if (std::ranges::any_of(seals,
                            [&](std::size_t i) { return widens(engine, entry, files[i], now); })) {
      stricter.emplace_back(&path, &entry);
    }
  }
  if (stricter.empty()) return std::nullopt;
  std::vector<Opened> opened(stricter.size());
  parallel_for(stricter.size(), [&](std::size_t k) {
    opened[k] = open_previous(view, *stricter[k].first, stricter[k].second->address);
  });
  std::multimap<Oid, std::size_t> by_digest;
  for (std::size_t k = 0; k < stricter.size(); ++k) {
    if (opened[k].known) by_digest.emplace(opened[k].digest, k);
  }
  codec::codec_errors::Demotion carried;
  for (std::size_t i : asked) {
    const auto [first, last] = by_digest.equal_range(files[i].digest);
    for (auto it = first; it != last; ++it) {
      const auto& [path, entry] = stricter[it->second];
      if (codec::paths_equal(*path, files[i].path)) continue;
      if (widens(engine, *entry, files[i], now)) {
        carried.paths.push_back(files[i].path);
        carried.carried_from.push_back(*path);
        break;
      }
    }
  }
  if (carried.paths.empty()) return std::nullopt;
  carried.from_dir = engine.from_dir;
  return carried;
}

CodecResult<Oid> write_working_version(Engine& engine, const WorkingVersionRequest& request) {
  engine.check_graph();
  engine.check_objects();
  release_escrow_wrapper(engine, request.now);
  const ReadView view{engine, request.now};
  const std::span<const WorkingFile> files = request.files;
  const ManifestMap previous = previous_tree(engine, request);

  // The files and the previous tree are both in path order: one walk pairs each file with the
  // entry the previous tree records at its path, and finds the entries no file stands for.
  const std::vector<std::size_t> order = files_in_path_order(files);
  std::vector<const ManifestEntry*> before(files.size(), nullptr);
  std::vector<std::pair<const std::string*, const ManifestEntry*>> off_disk;
  {
    auto recorded = previous.begin();
    for (std::size_t i : order) {
      for (; recorded != previous.end(); ++recorded) {
        const int c = codec::compare_paths(recorded->first, files[i].path);
        if (c > 0) break;
        if (c == 0) {
          before[i] = &recorded->second;
          ++recorded;
          break;
        }
        off_disk.emplace_back(&recorded->first, &recorded->second);
      }
    }
    for (; recorded != previous.end(); ++recorded) {
      off_disk.emplace_back(&recorded->first, &recorded->second);
    }
  }
  // Paths the disk does not show as the user left them: outside the view, or never written here.
  auto off_view = [&](const std::string& path) {
    return !in_view(engine, path) || (!engine.never_materialized_paths.empty() &&
                                      engine.never_materialized_paths.contains(path));
  };

  // Files that still show the bytes of before an ingest are not the user's: the position keeps
  // what it records for them.
  std::vector<bool> stale(files.size(), false);
  if (!engine.stale_disk_paths.empty()) {
    for (std::size_t i : order) {
      auto record = engine.stale_disk_paths.find(files[i].path);
      stale[i] = record != engine.stale_disk_paths.end() && record->second.first == files[i].digest;
    }
  }
  // A file still holding bytes a burn destroyed is never recorded again by accident.
  if (!engine.burned_disk_paths.empty()) {
    for (std::size_t i : order) {
      if (engine.burned_disk_paths.contains(files[i].path)) stale[i] = true;
    }
  }

  std::vector<std::string> demoted;
  for (std::size_t i : order) {
    if (stale[i] || before[i] == nullptr) continue;
    if (widens(engine, *before[i], files[i], request.now) &&
        !listed(request.allowed_demotions, files[i].path)) {
      demoted.push_back(files[i].path);
    }
  }
  if (!demoted.empty())
    return std::unexpected(CodecError(codec::codec_errors::Demotion{demoted, {}, {}}));

  // The previous objects of paths still on disk are opened, all at once, to tell whether the file
  // still holds their content and whether this identity may read them at all.
  std::vector<std::size_t> compared;  // file indexes
  for (std::size_t i : order) {
    if (!stale[i] && before[i] != nullptr) compared.push_back(i);
  }
  std::vector<Opened> opened(compared.size());
  parallel_for(compared.size(), [&](std::size_t k) {
    const std::size_t i = compared[k];
    opened[k] = open_previous(view, files[i].path, before[i]->address);
  });

  ManifestMap carried;
  std::vector<std::optional<Oid>> kept_address(files.size());
  // Files whose recorded entry stands as it is: the same bytes under the same seal.
  std::vector<bool> unchanged(files.size(), false);
  for (std::size_t k = 0; k < compared.size(); ++k) {
    const WorkingFile& file = files[compared[k]];
    const ManifestEntry& entry = *before[compared[k]];
    if (opened[k].unreadable && !off_view(file.path) &&
        !listed(request.overwrite_unseen, file.path)) {
      return std::unexpected(CodecError::backend(fmt::format(
          "sealed content exists at {}; cannot overwrite content you can't see — move that file "
          "out of the working tree, or run `varn surface --force`, which moves every such file "
          "aside into .varn/set-aside/ (and also rewrites files holding edits no change records)",
          file.path)));
    }
    const Candidate candidate{entry.address, entry.visibility, opened[k].published};
    if (opened[k].known && opened[k].digest == file.digest && fits(candidate, file)) {
      kept_address[compared[k]] = entry.address;
      unchanged[compared[k]] = true;
    }
  }

  // A path's own history is judged above; content that arrives at a path from another one (a
  // move, a copy) is judged against the seal it was recorded under there.
  {
    std::vector<std::size_t> fresh;
    for (std::size_t i : order) {
      if (!stale[i] && !unchanged[i]) fresh.push_back(i);
    }
    if (auto carried_out = content_carried_to_wider_seals(engine, view, files, fresh, previous,
                                                          request.allowed_demotions, request.now)) {
      return std::unexpected(CodecError(std::move(*carried_out)));
    }
  }

  // What the previous tree holds that the disk does not show: carried when it lies outside the
  // view, was never written here, is stale, or this identity cannot read it; otherwise the user
  // removed it.
  for (std::size_t i : order) {
    if (stale[i] && before[i] != nullptr) carried.emplace(files[i].path, *before[i]);
  }
  std::vector<std::pair<std::string, ManifestEntry>> removed;
  for (const auto& [path, entry] : off_disk) {
    if (off_view(*path) || !readable_now(view, entry->address, engine.identity_text())) {
      carried.emplace(*path, *entry);
    } else {
      removed.emplace_back(*path, *entry);
    }
  }

  // A new path may hold what a removed one held (a move): its object is kept too.
  std::vector<std::size_t> unmatched;
  bool new_paths = false;
  for (std::size_t i : order) {
    if (stale[i] || kept_address[i]) continue;
    unmatched.push_back(i);
    new_paths = new_paths || before[i] == nullptr;
  }
  if (new_paths && !removed.empty()) {
    std::vector<Opened> moved(removed.size());
    parallel_for(removed.size(), [&](std::size_t k) {
      moved[k] = open_previous(view, removed[k].first, removed[k].second.address);
    });
    std::map<Oid, std::vector<Candidate>> by_digest;
    for (std::size_t k = 0; k < removed.size(); ++k) {
      if (!moved[k].known) continue;
      by_digest[moved[k].digest].push_back(
          {removed[k].second.address, removed[k].second.visibility, moved[k].published});
    }
    for (std::size_t i : unmatched) {
      if (before[i] != nullptr) continue;
      auto found = by_digest.find(files[i].digest);
      if (found == by_digest.end()) continue;
      for (const Candidate& candidate : found->second) {
        if (!fits(candidate, files[i])) continue;
        kept_address[i] = candidate.address;
        // Named by a version no longer on this path: until this version is written, only a young
        // copy keeps a collection from taking it.
        engine.objects().refile_object(candidate.address);
        break;
      }
    }
  }

  // New content is sealed on every core, a window of files at a time; filing stays on this
  // thread. With an objects directory every object goes straight into a staging file, so the
  // recording holds each one's fields and key but no body beyond the window being sealed.
  std::vector<std::size_t> to_seal;
  for (std::size_t i : unmatched) {
    if (!kept_address[i]) to_seal.push_back(i);
  }
  std::vector<Oid> digest_of(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) digest_of[i] = files[i].digest;
  const std::optional<std::filesystem::path>& objects_dir = engine.objects().objects_dir();
  for (std::size_t from = 0; from < to_seal.size(); from += kSealingWindow) {
    const std::span<const std::size_t> window =
        std::span(to_seal).subspan(from, std::min(kSealingWindow, to_seal.size() - from));
    auto sealed = seal_window(request, objects_dir, window);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    for (std::size_t k = 0; k < window.size(); ++k) {
      const std::size_t i = window[k];
      Sealed& one = (*sealed)[k];
      Oid address;
      if (one.staged) {
        address = one.staged->address;
        kept_address[i] = store_staged_object(engine, std::move(*one.staged));
      } else {
        codec::SealResult& result = *one.in_memory;
        address = result.address;
        kept_address[i] = store_sealed_object(engine, result.address, std::move(result.object),
                                              result.key, false);
      }
      // The bytes sealed are the ones on disk now, even if the file changed since it was
      // captured.
      digest_of[i] = one.digest;
      // An embargoed object is noted too: its key waits in escrow, so the record says nothing of
      // it until the key is released, and the next capture can still tell the file unchanged.
      if (*kept_address[i] == address) engine.object_digests.learn(address, one.digest);
    }
  }

  ManifestMap manifest = std::move(carried);
  for (std::size_t i : order) {
    if (stale[i]) continue;
    // An unchanged file keeps its entry as recorded, holders as spelled there: spelled again
    // from the rules, a bundle's entry (which names no holders) would read as a change.
    manifest.emplace_hint(
        manifest.end(), files[i].path,
        unchanged[i] ? *before[i] : ManifestEntry{*kept_address[i], files[i].visibility});
  }

  std::vector<Oid> parents;
  std::optional<codec::ChangeId> change_id = request.pending_change;
  std::vector<Oid> predecessors;
  std::vector<codec::RenamePair> path_pairs;
  std::optional<ChangeNode> replaced;
  if (request.replaced) {
    if (const ChangeNode* node = engine.graph_node(*request.replaced)) {
      replaced = clone_change_node(*node);
      parents = node->parents;
      if (node->change_id) change_id = node->change_id;
      predecessors = node->predecessors;
      path_pairs = node->path_pairs;
    }
  }
  if (!replaced && request.base) parents.push_back(*request.base);

  // The replaced version leaves first: the new one may carry the same id, and the graph keeps the
  // first node it holds under an id.
  if (replaced) engine.remove_head(replaced->version_id);
  auto id = add_version(
      engine, VersionContent{std::move(parents), request.description, std::move(manifest)},
      change_id, predecessors, std::move(path_pairs));
  if (!id) {
    if (replaced) engine.insert_version(std::move(*replaced));
    return id;
  }
  for (std::size_t i : order) {
    if (stale[i]) continue;
    engine.materialized.insert_or_assign(engine.materialized.end(), files[i].path,
                                         materialized_value(digest_of[i], *kept_address[i]));
  }
  return id;
}

}  // namespace varn::core
