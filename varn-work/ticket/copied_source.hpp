#pragma once
// Bytes a ticket file copies from a file on disk (a body given by --body-file, an attachment):
// where that file lay when it was read, and the check that a ticket file never lets in a reader
// whom a file of the working tree it was read from keeps out. A file outside the tree, and
// standard input, carry no rule of the tree and are never judged.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/attributes.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-work/base/cli_error.hpp"

namespace varn::work {

// A file whose bytes were read to be copied into a ticket.
struct CopiedSource {
  // As typed, for messages.
  std::string shown;
  // Absolute, every link in its directories resolved, its own name kept as typed: a link stays
  // the link.
  std::filesystem::path path;
  // When the file opened is not `path` itself (a link leads elsewhere): the file opened, every
  // link resolved. None when it has no name on a file system (a pipe behind /dev/stdin).
  std::optional<std::filesystem::path> opened;
  // The opened file's device and inode, told only when more names than one lead to it (a hard
  // link): every other name it has in the tree holds the same bytes under its own rule.
  struct SharedFile {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
  };
  std::optional<SharedFile> shared_file;
};

// Where the file `typed` (relative to the current directory) lies, asked while `fd`, the file it
// opened, is still open, so the answer is the file whose bytes were read.
std::expected<CopiedSource, std::string> locate_copied_source(std::string_view typed, int fd);

// What was copied, which decides what a refusal offers instead.
enum class CopiedInto : std::uint8_t {
  kNewTicketBody,  // the body of a ticket being filed: its space is still to choose
  kTicketBody,     // a body written to an existing ticket (edit, comment, resolve)
  kAttachment,
};

// One path of the working tree the bytes were read from.
struct CopiedTreePath {
  std::string path;           // repository path
  bool through_link = false;  // reached by following the typed path's own link
  bool hard_link = false;     // another name of the same file (same device and inode)
};

// The repository paths of the tree under `root` that the source was read from: the typed path
// when it lies inside, the file it leads to when that differs and lies inside, and, for a file
// more names than one lead to, every other name it has in the tree (the repository's own `.varn`
// and `.git` directories are not entered). A directory counts as the root when it is the same
// directory (device and inode), so a second name for the tree is no way around the rules. Why
// the tree cannot be looked at, when it cannot.
std::expected<std::vector<CopiedTreePath>, std::string> copied_tree_paths(
    const std::filesystem::path& root, const CopiedSource& source);

// Nothing when no path the bytes were read from is sealed more strictly than `destination`, the
// repository path of the ticket file that would hold them, or beside it (each admits a reader
// the other keeps out); else the refusal naming the first such path, its seal and the rule that
// gives it, the ticket file's seal, and what to do instead.
std::optional<std::string> copied_tier_refusal(const codec::AttributeRules& rules,
                                               std::string_view shown,
                                               std::span<const CopiedTreePath> read_from,
                                               std::string_view destination, CopiedInto into);

// Nothing when neither the typed path nor the file it leads to lies in the repository's own
// files: the store directory, or a `.varn` or `.git` directory of any of `trees` (the working
// trees over that store). Else the refusal naming it: those hold the identity's private key and
// the store, and a ticket travels to every peer, so no rule of the tree could make them safe to
// copy into one.
std::optional<std::string> copied_metadata_refusal(const std::vector<std::filesystem::path>& trees,
                                                   const std::filesystem::path& store_dir,
                                                   const CopiedSource& source);

// The steps above for a ticket file about to be written under `root`, whose store `layout`
// describes: the repository's own files first, then the seals; code "error".
std::expected<void, CliError> check_copied_tier(const std::filesystem::path& root,
                                                const core::StoreLayout& layout,
                                                const codec::AttributeRules& rules,
                                                const CopiedSource& source,
                                                std::string_view destination, CopiedInto into);

}  // namespace varn::work
