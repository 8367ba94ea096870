#pragma once
// Whether a file about to be written would be taken in by the next capture of the working tree.
// Files that carry content keys in the clear (grant bundles) must not be: a capture would seal
// them as ordinary content, and a push would hand the keys to every relay.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "varn-core/store/layout.hpp"

namespace varn::work {

// True when `file` (absolute, or relative to the current directory) lies below `root` where a
// capture walks: in no `.varn` or `.git` directory and kept by the root's `.varnignore`. The
// directories leading to the file are resolved through any links, the file's own name is not (a
// link there would be replaced, not written through). A `.varnignore` that cannot be read is
// the capture's own message.
std::expected<bool, std::string> next_capture_records(const std::filesystem::path& root,
                                                      const std::filesystem::path& file);

// True when `file` lies below `root` inside a `.varn` or `.git` directory (at any depth): the
// store's and git's own files, which a file a verb writes for the user must never replace.
bool lies_in_repository_metadata(const std::filesystem::path& root,
                                 const std::filesystem::path& file);

// Every working tree over the store this root uses: the root itself, the primary whose `.varn`
// the store is, and every lane registered over it (a registered path that is no longer the lane
// is kept: refusing too much beats writing into a tree that is one).
std::vector<std::filesystem::path> working_trees_over_store(const std::filesystem::path& root,
                                                            const core::StoreLayout& layout);

// True when `file` lies inside the store directory, or inside the `.varn` or `.git` of any of the
// working trees: a lane shares the primary's store, so a file written from one must never replace
// another's.
bool lies_in_shared_metadata(const std::vector<std::filesystem::path>& trees,
                             const std::filesystem::path& store_dir,
                             const std::filesystem::path& file);

// Where a file a verb writes for the user would land among the working trees over one store.
struct WrittenDestination {
  enum class Kind : std::uint8_t {
    kElsewhere,       // no tree's next capture takes it in, and it replaces none of the store's
    kSharedMetadata,  // inside the store, any `.varn` or `.git`, or the bound git mirror
    kCaptured,        // the next capture of `tree` would record it
  };
  Kind kind = Kind::kElsewhere;
  std::filesystem::path tree;  // kCaptured: the tree that would take the file in
  bool own_tree = false;       // kCaptured: that tree is the one the verb runs in
};

// Judges `file` against `trees` (as working_trees_over_store lists them, the verb's own tree
// first, so a file its own capture takes in is reported as such) and the store. Metadata is
// judged before any `.varnignore` is read; one that cannot be read is the capture's own message.
// Metadata is the store, any directory named `.varn` or `.git` on the file's resolved path (any
// repository's, not only these trees'), and the git repository the store's mirror is bound to
// (a binding that cannot be read is an error).
std::expected<WrittenDestination, std::string> judge_written_destination(
    const std::vector<std::filesystem::path>& trees, const std::filesystem::path& store_dir,
    const std::filesystem::path& file);

// How a refusal names the tree that would take the file in: "the working tree" for the verb's
// own, else "the working tree at {path}", so a user standing in one tree learns which other.
std::string captured_tree_phrase(const WrittenDestination& where);

}  // namespace varn::work
