#pragma once
// Finding a repository's root from any directory beneath it, showing paths to people, and
// telling whether the store below a root can be opened at all.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace varn::work {

struct FoundRepo {
  // The start exactly as passed when it matched itself (usually "."), else the matching
  // ancestor in absolute, normalised form.
  std::filesystem::path root;
  // The normalised start relative to the root; present (and never empty) only when the root is a
  // proper ancestor of the start.
  std::optional<std::filesystem::path> found_from;
};

// Whether the directory's `.varn` entry marks a repository root: a regular file (an old dock
// pointer that the opener refuses in its own words), or a directory holding a store pointer, a
// lane id or any store entry. An empty `.varn/` is passed by.
bool is_repo_marker(const std::filesystem::path& dir);

std::expected<FoundRepo, std::string> find_repo_root(const std::filesystem::path& start);

// Absolute and normalised lexically: "." dropped, ".." removes the last component (not past the
// root). Links are not resolved and the file system is not consulted.
std::expected<std::filesystem::path, std::string> canonical_start_dir(
    const std::filesystem::path& path);

// The form of a path shown to people: lossy text, with Windows verbatim prefixes removed.
std::string display_path(const std::filesystem::path& path);

// How a caller treats object bodies on a body-deferred position.
enum class BodyDeclaration { kNothingDeclared, kFetchesEachBody, kReadsNoBodies };

// The store directory that belongs to the root, or why there is none.
std::expected<std::filesystem::path, std::string> open_repo_at(const std::filesystem::path& root,
                                                               BodyDeclaration declaration);
// As open_repo_at, for a caller that has already read the root's `.varn/store` pointer: `store`
// is where it points, or `.varn` itself when there is none.
std::expected<std::filesystem::path, std::string> open_store_dir(const std::filesystem::path& root,
                                                                 const std::filesystem::path& store,
                                                                 BodyDeclaration declaration);

// A refusal when the position is body-deferred and the caller declared nothing about bodies.
std::optional<std::string> check_deferred_bodies(BodyDeclaration declaration,
                                                 const std::filesystem::path& store_dir,
                                                 const std::filesystem::path& root);

// The trimmed text of a small pointer file (`store`, `lane-id`); absent when missing, unreadable,
// a link (never followed) or blank.
std::optional<std::string> read_trimmed_file(const std::filesystem::path& file);
// Whether a lane's store pointer may be shown as it stands: an absolute path of UTF-8 text with no
// control character, as varn writes it. Anything else is another file's bytes, and a message
// names the pointer file instead.
bool store_pointer_shown(std::string_view text);

}  // namespace varn::work
