#pragma once
// Reading the working tree into memory: every file the ignore rules keep, with its bytes (or
// their digest) and the visibility the tree's own `.varnattributes` gives its path (for a link
// inside the tree, the stricter of its own and its target's). A capture records nothing; the
// only file it may write is the stat cache.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-codec/attributes.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/path_order.hpp"
#include "varn-codec/readers_now.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/engine/captured.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/tree/tree_read.hpp"

namespace varn::work {

namespace capture {

// One file read whole from the working tree (not the log's working-change entry).
struct WorkingEntry {
  std::string path;  // root-relative
  codec::Bytes bytes;
  codec::Visibility visibility;
};

}  // namespace capture

using PathVisibilities = std::vector<std::pair<std::string, codec::Visibility>>;

// A captured path whose seal its own rule alone does not tell: a symbolic link inside the tree,
// whose bytes are its target's and whose seal is the stricter of its own rule's and its
// target's, or a path of a file other captured paths lead to too (a hard link), sealed at the
// strictest of all of theirs.
struct CapturedLink {
  std::string source;      // the root-relative path the bytes are read from, no link on the way
  bool published = false;  // the seal decided for the path publishes it
  // The other captured paths of the same file, whose seals the path's is joined with.
  std::vector<std::string> shared_with;
  bool operator==(const CapturedLink&) const = default;
};
// By the path.
using CapturedLinks = std::map<std::string, CapturedLink, codec::PathLess>;

struct WorkingTreeRead {
  std::vector<capture::WorkingEntry> entries;  // walk order, which is path order
  PathVisibilities visibilities;               // path order
  codec::AttributeRules attribute_rules;       // the rules that decided the visibilities
  CapturedLinks links;
};

struct TreeCapture {
  std::filesystem::path root;
  std::vector<core::CapturedEntry> entries;  // walk order
  // Only the files that were read: a file the stat cache vouched for has no bytes here.
  std::map<std::string, codec::Bytes, codec::PathLess> contents;
  PathVisibilities visibilities;
  codec::AttributeRules attribute_rules;
  CapturedLinks links;
};

// The seal a capture of the tree now gives each file it keeps, by path: what a verb that copies
// a file out of the tree on its own must honour. Refuses as the capture would.
std::expected<std::map<std::string, codec::Seal, codec::PathLess>, CliError> captured_seals_now(
    const std::filesystem::path& root);

// Whether a captured path is published: a link as the seal decided for it says, any other path
// as its rule does.
bool captured_path_published(const codec::AttributeRules& rules, const CapturedLinks& links,
                             std::string_view path);

// A captured path's bytes read now from its source (a link's target, else the path itself)
// without following a link below the root; a path that no longer holds a regular file is refused
// ("read {path}: not a regular file").
std::expected<codec::Bytes, std::string> read_captured_now(const std::filesystem::path& root,
                                                           const CapturedLinks& links,
                                                           const std::string& path);
// The same file opened, for a caller that reads it piece by piece.
std::expected<TreeOpenFile, std::string> open_captured_now(const std::filesystem::path& root,
                                                           const CapturedLinks& links,
                                                           const std::string& path);

// The root's `.varnattributes` parsed; a missing file is no rule, and a line that is not UTF-8
// is one of the rules' problems. A file that is there but cannot be read, a path that holds no
// regular file, or a file past 16 MiB, is refused by name: read as no rule, it would seal every
// path at the default tier.
std::expected<codec::AttributeRules, std::string> attribute_rules_on_disk(
    const std::filesystem::path& root);

// Reads every kept file whole, each below the root through directories opened without
// following a link, and a link inside the tree through its target's own path. A failure is the
// walk's message or "read {}: {}" (code error), or the refusal of a link whose seal cannot be
// decided (code link_seal).
std::expected<WorkingTreeRead, CliError> read_working_tree(const std::filesystem::path& root);

// Whether a capture keeps the bytes of the files it read. A caller that only compares digests
// asks for none, so a large tree is hashed through one buffer instead of held in memory whole.
enum class CaptureBytes : std::uint8_t { kKeep, kDigestsOnly };

// As read_working_tree, but files the position's stat cache vouches for are not opened; the
// cache is saved at the end unless asked not to.
std::expected<TreeCapture, CliError> capture_tree(const std::filesystem::path& root,
                                                  const core::StoreLayout& layout,
                                                  bool keep_cache_unsaved,
                                                  CaptureBytes bytes = CaptureBytes::kKeep);

#if defined(VARN_CRASH_POINTS)
// Runs in each capture after the walk has listed the tree and before each listed file is read,
// given its root-relative path, so a test can change the disk there as a racing process would;
// an empty hook restores normal running. Test builds only.
void set_capture_read_hook_for_testing(std::function<void(std::string_view)> hook);
#endif

// The capture's digests turned back into bytes, reading now the files it did not read.
std::expected<WorkingTreeRead, CliError> capture_to_working_entries(TreeCapture capture);

// The published flag of the first rule of the `.varnattributes` on disk that matches the path;
// false when none does, or the file is missing or refused.
bool path_is_published_on_disk(const std::filesystem::path& root, std::string_view path);

}  // namespace varn::work
