#include "varn-work/tree/capture.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <future>

#include "varn-codec/crypto.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-core/engine/forwarders.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/regular_file.hpp"
#include "varn-core/store/staged_object.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/tree/capture_seals.hpp"
#include "varn-work/tree/ignore.hpp"
#include "varn-work/tree/stat_cache.hpp"
#include "varn-work/tree/tree_read.hpp"
#include "varn-work/tree/walk.hpp"

namespace varn::work {

namespace fs = std::filesystem;

namespace {

std::string unusable_name_refusal(std::string_view relative) {
  return fmt::format(
      "{}: a repository path cannot carry this file name — it {}. Rename the file, or list it in "
      "`.varnignore` so that varn leaves it alone.",
      cage_control_chars(relative),
      codec::is_valid_utf8(relative)
          ? "holds a `\\`, which reads as a directory separator, so two files could become one "
            "path"
          : "is not valid UTF-8, so it would be recorded under another name");
}

// The rules and the walked files every capture starts from.
struct KeptFiles {
  codec::AttributeRules attribute_rules;
  std::vector<WalkedFile> files;
};

// Only regular files are captured: a FIFO would hang the read, a socket or a dangling link (an
// editor's lock, say) would fail it, and a link to a directory of the tree is passed over since
// the directory is captured by its own path. A kept file whose name no repository path can carry
// is refused rather than recorded under another name.
std::expected<KeptFiles, std::string> walk_kept_files(const fs::path& root,
                                                      std::size_t expected_files = 0) {
  auto attribute_rules = attribute_rules_on_disk(root);
  if (!attribute_rules) return std::unexpected(std::move(attribute_rules.error()));
  KeptFiles kept{std::move(*attribute_rules), {}};
  const auto ignore = load_ignore_file(root / ".varnignore");
  if (!ignore) return std::unexpected(ignore.error());
  auto walked = walk_working_files(root, IgnoreWalkFilter(*ignore), expected_files);
  if (!walked) return std::unexpected(std::move(walked.error()));
  // Narrowed where it stands: a second list of every walked file would double the walk's memory.
  for (const WalkedFile& file : walked->files) {
    if (file.kind == WalkedKind::kFile && !file.carriable) {
      return std::unexpected(unusable_name_refusal(file.relative));
    }
  }
  std::erase_if(walked->files,
                [](const WalkedFile& file) { return file.kind != WalkedKind::kFile; });
  kept.files = std::move(walked->files);
  return kept;
}

#if defined(VARN_CRASH_POINTS)
std::function<void(std::string_view)> g_capture_read_hook;
#endif

// The kept files with the seal each is captured at, decided before any is read: a link whose
// seal cannot be decided refuses the whole capture by name.
struct SealedFiles {
  KeptFiles kept;
  // One per kept file, every one decided: kept as the deciding left them, since a second list
  // of every seal would cost a copy per file.
  std::vector<std::optional<codec::Seal>> seals;
  // By kept file: the other kept paths of the same file on disk, for the few that have any.
  std::map<std::size_t, std::vector<std::string>> shared;
};

std::expected<SealedFiles, CliError> seal_kept_files(const fs::path& root,
                                                     std::size_t expected_files = 0) {
  auto kept = walk_kept_files(root, expected_files);
  if (!kept) return std::unexpected(cli_error(std::move(kept.error())));
  SealedFiles sealed{std::move(*kept), {}, {}};
  CaptureSeals seals(sealed.kept.attribute_rules);
  sealed.seals.reserve(sealed.kept.files.size());
  for (const WalkedFile& file : sealed.kept.files) sealed.seals.push_back(seals.seal(file));
  sealed.shared = seals.join_shared_files(sealed.kept.files, sealed.seals);
  if (auto finished = seals.finish(); !finished) {
    return std::unexpected(std::move(finished.error()));
  }
  for (std::optional<codec::Seal>& seal : sealed.seals) {
    if (!seal) seal.emplace();
  }
  return sealed;
}

// Reads a captured file whole, through its link's target when it is a link; none when it is no
// longer a regular file, which is passed over as the walk would have.
std::expected<bool, std::string> read_captured_file(TreeFileReader& reader, const WalkedFile& file,
                                                    codec::Bytes& out) {
#if defined(VARN_CRASH_POINTS)
  if (g_capture_read_hook) g_capture_read_hook(file.relative);
#endif
  auto read = reader.read(file.link_target ? *file.link_target : file.relative, out);
  if (!read) return std::unexpected(std::move(read.error()));
  return *read == TreeReadShape::kRegular;
}

// A link's source, the paths it shares its file with and its decided published flag, noted for
// the readers after the capture.
void note_captured_link(CapturedLinks& links, const SealedFiles& sealed, std::size_t index) {
  const WalkedFile& file = sealed.kept.files[index];
  const auto shared = sealed.shared.find(index);
  if (!file.link_target && shared == sealed.shared.end()) return;
  links.emplace_hint(
      links.end(), file.relative,
      CapturedLink{file.link_target.value_or(file.relative), sealed.seals[index]->published,
                   shared == sealed.shared.end() ? std::vector<std::string>() : shared->second});
}

}  // namespace

#if defined(VARN_CRASH_POINTS)
void set_capture_read_hook_for_testing(std::function<void(std::string_view)> hook) {
  g_capture_read_hook = std::move(hook);
}
#endif

std::expected<std::map<std::string, codec::Seal, codec::PathLess>, CliError> captured_seals_now(
    const fs::path& root) {
  auto sealed = seal_kept_files(root);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  std::map<std::string, codec::Seal, codec::PathLess> seals;
  for (std::size_t i = 0; i < sealed->kept.files.size(); ++i) {
    seals.emplace_hint(seals.end(), std::move(sealed->kept.files[i].relative),
                       std::move(*sealed->seals[i]));
  }
  return seals;
}

bool captured_path_published(const codec::AttributeRules& rules, const CapturedLinks& links,
                             std::string_view path) {
  if (auto link = links.find(path); link != links.end()) return link->second.published;
  return codec::path_is_published(rules, path);
}

std::expected<TreeOpenFile, std::string> open_captured_now(const fs::path& root,
                                                           const CapturedLinks& links,
                                                           const std::string& path) {
  const auto link = links.find(path);
  const std::string& source = link != links.end() ? link->second.source : path;
  auto opened = open_below_root(root, source);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // The capture vouched for a file that is no longer one: nothing true can stand here.
  if (!*opened) {
    return std::unexpected(fmt::format("read {}: not a regular file", display_path(root / source)));
  }
  return std::move(**opened);
}

std::expected<codec::Bytes, std::string> read_captured_now(const fs::path& root,
                                                           const CapturedLinks& links,
                                                           const std::string& path) {
  const auto link = links.find(path);
  const std::string& source = link != links.end() ? link->second.source : path;
  codec::Bytes bytes;
  auto read = read_below_root(root, source, bytes);
  if (!read) return std::unexpected(std::move(read.error()));
  // The capture vouched for a file that is no longer one: nothing true can stand here.
  if (*read != TreeReadShape::kRegular) {
    return std::unexpected(fmt::format("read {}: not a regular file", display_path(root / source)));
  }
  return bytes;
}

std::expected<codec::AttributeRules, std::string> attribute_rules_on_disk(const fs::path& root) {
  const fs::path file = root / ".varnattributes";
  const auto refused = [&](std::string_view why) {
    return std::unexpected(fmt::format("read {}: {}", file.string(), why));
  };
  // Only a file that is not there is no rule: one that is there and cannot be read (no
  // permission, a link, which is never followed, so that no file outside the tree decides a
  // seal) holds rules nobody can apply.
  const auto unreadable = [&] {
    return std::unexpected(fmt::format(
        "{} is there but cannot be read, so the visibility its rules give a path cannot be "
        "known — make it a readable file, then run the verb again",
        display_path(file)));
  };
  auto read = read_file_no_follow(root, ".varnattributes", core::kRuleFileBound);
  if (!read) return unreadable();
  switch (read->shape) {
    case NoFollowRead::Shape::kMissing:
      return codec::AttributeRules{};
    case NoFollowRead::Shape::kLink:
      return unreadable();
    case NoFollowRead::Shape::kNotRegular:
      return refused("not a regular file");
    case NoFollowRead::Shape::kTooLarge:
      return refused(
          fmt::format("larger than the {} MiB this file may hold", core::kRuleFileBound >> 20));
    case NoFollowRead::Shape::kRegular:
      break;
  }
  // Text that is not UTF-8 is parsed all the same: the lines at fault become problems, which
  // refuse the capture, where reading the file as no rule would seal every path Internal.
  const std::string_view text(reinterpret_cast<const char*>(read->bytes.data()),
                              read->bytes.size());
  return codec::parse_attributes(text);
}

std::expected<WorkingTreeRead, CliError> read_working_tree(const fs::path& root) {
  auto sealed = seal_kept_files(root);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  KeptFiles& kept = sealed->kept;
  WorkingTreeRead read;
  read.entries.reserve(kept.files.size());
  read.visibilities.reserve(kept.files.size());
  TreeFileReader reader(root);
  for (std::size_t i = 0; i < kept.files.size(); ++i) {
    WalkedFile& file = kept.files[i];
    codec::Seal& seal = *sealed->seals[i];
    codec::Bytes bytes;
    auto regular = read_captured_file(reader, file, bytes);
    if (!regular) return std::unexpected(cli_error(std::move(regular.error())));
    if (!*regular) continue;
    note_captured_link(read.links, *sealed, i);
    read.visibilities.emplace_back(file.relative, seal.visibility);
    read.entries.push_back(capture::WorkingEntry{std::move(file.relative), std::move(bytes),
                                                 std::move(seal.visibility)});
  }
  // The walk's order is path order, so the pairs are sorted already.
  read.attribute_rules = std::move(kept.attribute_rules);
  return read;
}

std::expected<TreeCapture, CliError> capture_tree(const fs::path& root,
                                                  const core::StoreLayout& layout,
                                                  bool keep_cache_unsaved, CaptureBytes keep) {
  // The cache is read and parsed on its own thread while the tree is walked.
  std::future<StatCache> loading =
      std::async(std::launch::async, [&layout] { return load_stat_cache_entries(layout); });
  // The cache's size guesses the tree's before it is parsed: a line per file, each past 96
  // bytes (the digest, the size, the time and the path). Only a guess, so a damaged or swollen
  // file is not believed past a few million files.
  constexpr std::size_t kGuessBound = std::size_t{1} << 22;
  std::size_t expected_files = 0;
  if (struct stat cached{}; ::stat(core::stat_cache_path(layout).c_str(), &cached) == 0) {
    expected_files = std::min(static_cast<std::size_t>(cached.st_size) / 96, kGuessBound);
  }
  auto sealed = seal_kept_files(root, expected_files);
  StatCache cache = loading.get();
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  KeptFiles& kept = sealed->kept;
  // What the cache learns, by captured entry: its own list (a copy of every path) is built only
  // when there is something to save, so a pass over an unchanged tree copies no path and writes
  // nothing.
  struct Learned {
    std::size_t entry;
    const StatEntry* stat;
  };
  std::vector<Learned> learned;
  learned.reserve(kept.files.size());
  std::deque<StatEntry> hashed_stats;
  bool any_hashed = false;
  TreeCapture capture;
  const auto learn_hashed = [&](const WalkedFile& file, const codec::Oid& digest) {
    any_hashed = true;
    if (!file.metadata) return;
    hashed_stats.push_back(StatEntry{file.metadata->modified, file.metadata->size, digest});
    learned.push_back(Learned{capture.entries.size(), &hashed_stats.back()});
  };
  capture.root = root;
  capture.entries.reserve(kept.files.size());
  capture.visibilities.reserve(kept.files.size());
  codec::Bytes scratch;
  TreeFileReader reader(root);
  for (std::size_t i = 0; i < kept.files.size(); ++i) {
    WalkedFile& file = kept.files[i];
    codec::Seal& seal = *sealed->seals[i];
    codec::Oid digest;
    if (const StatEntry* hit = stat_cache_vouches(cache, file.relative, file.metadata)) {
      digest = hit->digest;
      learned.push_back(Learned{capture.entries.size(), hit});
    } else if (file.metadata && file.metadata->size >= core::kStreamedFileSize) {
      // A large file is hashed through one buffer and left on disk, where a recording seals it
      // from piece by piece: holding it would cost its whole size in memory.
      auto opened = reader.open(file.link_target ? *file.link_target : file.relative);
      if (!opened) return std::unexpected(cli_error(std::move(opened.error())));
      if (!*opened) continue;
      auto hashed = core::hash_fd((*opened)->fd.get());
      if (!hashed) {
        return std::unexpected(cli_error(
            fmt::format("read {}: {}", display_path(file.path), hashed.error().message())));
      }
      digest = *hashed;
      learn_hashed(file, digest);
    } else {
      auto regular = read_captured_file(reader, file, scratch);
      if (!regular) return std::unexpected(cli_error(std::move(regular.error())));
      if (!*regular) continue;
      digest = codec::crypto::blake3(scratch);
      learn_hashed(file, digest);
      if (keep == CaptureBytes::kKeep) {
        capture.contents.emplace_hint(capture.contents.end(), file.relative, std::move(scratch));
        scratch = codec::Bytes();
      }
    }
    note_captured_link(capture.links, *sealed, i);
    capture.visibilities.emplace_back(file.relative, seal.visibility);
    capture.entries.emplace_back(std::move(file.relative), digest, std::move(seal.visibility));
  }
  capture.attribute_rules = std::move(kept.attribute_rules);
  // Every file vouched for by its own loaded entry, and no other entry loaded: the file as it
  // stands says all the cache would.
  const bool unchanged = cache.racy == 0 && !any_hashed && learned.size() == cache.loaded.size();
  if (!unchanged) {
    cache.recorded.reserve(learned.size());
    for (const Learned& item : learned) {
      record_stat_hit(cache, capture.entries[item.entry].path, *item.stat);
    }
    if (!keep_cache_unsaved) stat_cache(cache, layout);
  }
  return capture;
}

std::expected<WorkingTreeRead, CliError> capture_to_working_entries(TreeCapture capture) {
  WorkingTreeRead read;
  read.entries.reserve(capture.entries.size());
  for (core::CapturedEntry& entry : capture.entries) {
    codec::Bytes bytes;
    if (auto held = capture.contents.find(entry.path); held != capture.contents.end()) {
      bytes = std::move(held->second);
    } else {
      auto now = read_captured_now(capture.root, capture.links, entry.path);
      if (!now) return std::unexpected(cli_error(std::move(now.error())));
      bytes = std::move(*now);
    }
    read.entries.push_back(capture::WorkingEntry{std::move(entry.path), std::move(bytes),
                                                 std::move(entry.visibility)});
  }
  read.visibilities = std::move(capture.visibilities);
  read.attribute_rules = std::move(capture.attribute_rules);
  read.links = std::move(capture.links);
  return read;
}

bool path_is_published_on_disk(const std::filesystem::path& root, std::string_view path) {
  const auto rules = attribute_rules_on_disk(root);
  return rules && codec::path_is_published(*rules, path);
}

}  // namespace varn::work
