/*
 * Turns the files under a root into entries of path, content and visibility. Both ways of
 * capturing start from the same walk and attribute rules: one reads each kept file whole, the
 * other works with digests and lets the stat cache stand in for reading unchanged files. A digest
 * capture can be turned back into bytes later, or compared with a version to find edits not yet
 * recorded. A kept file that cannot be read fails the whole capture, so callers never receive a
 * partial tree.
 */
#include "varn-cli/workspace/capture.hpp"

#include <fmt/format.h>

#include "varn-cli/codec_cli_error.hpp"
#include "varn-cli/rebase.hpp"
#include "varn-cli/repo_discovery.hpp"
#include "varn-cli/workspace/ignore.hpp"
#include "varn-cli/workspace/stat_cache.hpp"
#include "varn-cli/workspace/walk.hpp"
#include "varn-cli/workspace/workspace.hpp"
#include "varn-codec/crypto.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-core/engine/forwarders.hpp"
#include "varn-core/store/atomic_file.hpp"

namespace varn::cli {

namespace fs = std::filesystem;

namespace {

std::string read_failure(const fs::path& file, const std::error_code& error) {
  return fmt::format("read {}: {}", display_path(file), error.message());
}

// The rules and the walked files every capture starts from.
struct KeptFiles {
  codec::AttributeRules attribute_rules;
  std::vector<WalkedFile> files;
};

// Only the ignore file at the root is loaded; a nested one is walked as an ordinary file. The
// ignore rules are a local that outlives the walk, and only the attribute rules and the file list
// are handed on.
std::expected<KeptFiles, std::string> walk_kept_files(const fs::path& root) {
  KeptFiles kept{attribute_rules_on_disk(root), {}};
  const IgnoreRules ignore = load_ignore_file(root / ".varnignore");
  auto walked = walk_working_files(root, IgnoreWalkFilter(ignore));
  if (!walked) return std::unexpected(std::move(walked.error()));
  kept.files = std::move(walked->files);
  return kept;
}

}  // namespace

codec::AttributeRules attribute_rules_on_disk(const fs::path& root) {
  auto bytes = core::read_file_once(root / ".varnattributes");
  if (!bytes) return {};
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!codec::is_valid_utf8(text)) return {};
  return codec::parse_attributes(text);
}

std::expected<WorkingTreeRead, std::string> read_working_tree(const fs::path& root) {
  auto kept = walk_kept_files(root);
  if (!kept) return std::unexpected(std::move(kept.error()));
  WorkingTreeRead read;
  read.entries.reserve(kept->files.size());
  read.visibilities.reserve(kept->files.size());
  for (WalkedFile& file : kept->files) {
    auto bytes = core::read_file_once(file.path);
    if (!bytes) return std::unexpected(read_failure(file.path, bytes.error()));
    codec::Visibility visibility = codec::visibility_for_path(kept->attribute_rules, file.relative);
    // The path is copied into the visibilities here and moved into the entry below; swapping the
    // two steps would store an empty or unspecified path.
    read.visibilities.emplace_back(file.relative, visibility);
    read.entries.push_back(
        capture::WorkingEntry{std::move(file.relative), std::move(*bytes), std::move(visibility)});
  }
  // The walk's order is path order, so the pairs are sorted already.
  read.attribute_rules = std::move(kept->attribute_rules);
  return read;
}

std::expected<TreeCapture, std::string> capture_tree(const fs::path& root,
                                                     const core::StoreLayout& layout,
                                                     bool keep_cache_unsaved, CaptureBytes keep) {
  StatCache cache = load_stat_cache_entries(layout);
  auto kept = walk_kept_files(root);
  if (!kept) return std::unexpected(std::move(kept.error()));
  TreeCapture capture;
  capture.root = root;
  capture.entries.reserve(kept->files.size());
  capture.visibilities.reserve(kept->files.size());
  codec::Bytes scratch;
  for (WalkedFile& file : kept->files) {
    codec::Oid digest;
    // The cache is asked with the metadata the walk collected, so a hit costs no open. The digest
    // is then the one from an earlier read, and the file gets no bytes in the capture.
    if (const StatEntry* hit = stat_cache_vouches(cache, file.relative, file.metadata)) {
      digest = hit->digest;
      record_stat_hit(cache, file.relative, *hit);
    } else {
      if (auto read = core::read_file_into(file.path, scratch); !read) {
        return std::unexpected(read_failure(file.path, read.error()));
      }
      digest = codec::crypto::blake3(scratch);
      // Pairs the digest with metadata taken before the read. If the file is written between the
      // walk and the read, the stored metadata is the older one, and a changed size or time makes
      // the next capture read it again.
      record_stat_hashed(cache, file.relative, file.metadata, digest);
      if (keep == CaptureBytes::kKeep) {
        // The files arrive in path order, which is also the map's order, so the end is the right
        // hint and each insert avoids a search.
        capture.contents.emplace_hint(capture.contents.end(), file.relative, std::move(scratch));
        // A moved-from buffer has an unspecified content, so a new one is started. With digests
        // only, the same buffer and its capacity serve every file.
        scratch = codec::Bytes();
      }
    }
    codec::Visibility visibility = codec::visibility_for_path(kept->attribute_rules, file.relative);
    capture.visibilities.emplace_back(file.relative, visibility);
    capture.entries.push_back(
        core::CapturedEntry{std::move(file.relative), digest, std::move(visibility)});
  }
  capture.attribute_rules = std::move(kept->attribute_rules);
  if (!keep_cache_unsaved) stat_cache(cache, layout);
  return capture;
}

// Takes the capture by value and empties it as it goes; a caller that still needs it passes a
// copy. Entry order is kept, and the visibilities are those decided at capture time, not worked
// out again.
std::expected<WorkingTreeRead, CliError> capture_to_working_entries(TreeCapture capture) {
  WorkingTreeRead read;
  read.entries.reserve(capture.entries.size());
  for (core::CapturedEntry& entry : capture.entries) {
    codec::Bytes bytes;
    // The lookup needs entry.path, so it must come before the path is moved into the result.
    if (auto held = capture.contents.find(entry.path); held != capture.contents.end()) {
      bytes = std::move(held->second);
    } else {
      // Bytes are absent for a file the cache vouched for, and for all files of a digests-only
      // capture. What is read here is the file as it stands now, and a file removed since the
      // capture is an error.
      const fs::path file = capture.root / entry.path;
      auto read_now = core::read_file_once(file);
      if (!read_now) return std::unexpected(cli_error(read_failure(file, read_now.error())));
      bytes = std::move(*read_now);
    }
    read.entries.push_back(capture::WorkingEntry{std::move(entry.path), std::move(bytes),
                                                 std::move(entry.visibility)});
  }
  read.visibilities = std::move(capture.visibilities);
  read.attribute_rules = std::move(capture.attribute_rules);
  return read;
}

std::expected<bool, CliError> has_uncaptured_edits(Workspace& workspace,
                                                   const codec::Oid& version) {
  // Bytes are not needed for a comparison. The cache may be saved, so a later capture can skip the
  // files hashed here.
  auto captured = capture_tree(workspace.root, workspace.layout, false, CaptureBytes::kDigestsOnly);
  if (!captured) return std::unexpected(cli_error(std::move(captured.error())));
  const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
  // Derives what a version made from the captured entries would be and asks only whether it equals
  // the given one; the preview itself is dropped.
  auto preview = core::graph_derive_version_paths(view, version, captured->entries, "");
  if (!preview) return std::unexpected(cli_error_from_codec(preview.error()));
  return !preview->unchanged;
}

// Parses the rules from disk on each call, so an edit to them counts at once without reopening the
// workspace.
bool path_is_published_on_disk(const Workspace& workspace, std::string_view path) {
  return codec::path_is_published(attribute_rules_on_disk(workspace.root), path);
}

std::expected<std::vector<std::string>, CliError> flag_paths(const Workspace& workspace,
                                                             std::span<const std::string> words,
                                                             std::string_view flag) {
  std::vector<std::string> paths;
  // Written as i + 1 < size because size - 1 would wrap around to a huge number for an empty list.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] != flag) continue;
    // Relative words are resolved from the directory the command started in: with found_from
    // "sub", the word a becomes sub/a. The first word that does not resolve ends the call, and
    // paths gathered so far are dropped.
    auto path = repo_relative_path(workspace.root, workspace.found_from, words[i + 1]);
    if (!path) return std::unexpected(cli_error(std::move(path.error())));
    paths.push_back(std::move(*path));
  }
  return paths;
}

}  // namespace varn::cli
