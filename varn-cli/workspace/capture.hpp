#pragma once
// Reading the working tree into memory: every file the ignore rules keep, with its bytes (or
// their digest) and the visibility the tree's own `.varnattributes` gives its path. A capture
// records nothing; the only file it may write is the stat cache.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-cli/outcome.hpp"
#include "varn-codec/attributes.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/path_order.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/engine/captured.hpp"
#include "varn-core/store/layout.hpp"

namespace varn::cli {

class VerbArgs;
struct Workspace;

namespace capture {

// One file read whole from the working tree (not the log's working-change entry).
struct WorkingEntry {
  std::string path;  // root-relative
  codec::Bytes bytes;
  codec::Visibility visibility;
};

}  // namespace capture

using PathVisibilities = std::vector<std::pair<std::string, codec::Visibility>>;

struct WorkingTreeRead {
  std::vector<capture::WorkingEntry> entries;  // walk order, which is path order
  PathVisibilities visibilities;               // path order
  codec::AttributeRules attribute_rules;       // the rules that decided the visibilities
};

struct TreeCapture {
  std::filesystem::path root;
  std::vector<core::CapturedEntry> entries;  // walk order
  // Only the files that were read: a file the stat cache vouched for has no bytes here.
  std::map<std::string, codec::Bytes, codec::PathLess> contents;
  PathVisibilities visibilities;
  codec::AttributeRules attribute_rules;
};

// The root's `.varnattributes` parsed; a missing file is no rule, and a line that is not UTF-8
// is one of the rules' problems. A file that is there but cannot be read, a path that holds no
// regular file, or a file past 16 MiB, is refused by name: read as no rule, it would seal every
// path at the default tier.
std::expected<codec::AttributeRules, std::string> attribute_rules_on_disk(
    const std::filesystem::path& root);

// Reads every kept file whole. A failure is the walk's message or "read {}: {}".
std::expected<WorkingTreeRead, std::string> read_working_tree(const std::filesystem::path& root);

// Whether a capture keeps the bytes of the files it read. A caller that only compares digests
// asks for none, so a large tree is hashed through one buffer instead of held in memory whole.
enum class CaptureBytes : std::uint8_t { kKeep, kDigestsOnly };

// As read_working_tree, but files the position's stat cache vouches for are not opened; the
// cache is saved at the end unless asked not to.
std::expected<TreeCapture, std::string> capture_tree(const std::filesystem::path& root,
                                                     const core::StoreLayout& layout,
                                                     bool keep_cache_unsaved,
                                                     CaptureBytes bytes = CaptureBytes::kKeep);

// The capture's digests turned back into bytes, reading now the files it did not read.
std::expected<WorkingTreeRead, CliError> capture_to_working_entries(TreeCapture capture);

// Whether the working tree, captured now, differs from the tree of the version (with none, from
// the empty tree: any file it would capture is an edit).
std::expected<bool, CliError> has_uncaptured_edits(Workspace& workspace,
                                                   const std::optional<codec::Oid>& version);

// The published flag of the first rule of the `.varnattributes` on disk that matches the path;
// false when none does, or the file is missing or refused.
bool path_is_published_on_disk(const Workspace& workspace, std::string_view path);

// The PATH values given to one flag, in order, resolved against the root and the directory the
// verb started in (`found_from`). Values are read as every flag accessor reads them, so a word
// that is the value of another flag (`-m --allow-publish`) is no occurrence of this one. This
// flag typed as the last word is refused ("{flag} was given without a value", bad_flag_value),
// so it is never silently dropped.
std::expected<std::vector<std::string>, CliError> flag_paths(
    const std::filesystem::path& root, const std::optional<std::filesystem::path>& found_from,
    const VerbArgs& args, std::string_view flag);

}  // namespace varn::cli
