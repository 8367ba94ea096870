#pragma once
// One result per file: after every stanza of a patch has its planned row, rows that would give
// one file of the working tree two results (two writes, a deletion and a rename away, two renames
// away) are refused, since the outcome would otherwise depend on the order of writing. Files are
// compared as the file system sees them, so on one that folds letter case `A.txt` and `a.txt`
// collide, and the refusal names the spellings the patch used.

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "varn-work/patch/patch_model.hpp"
#include "varn-work/patch/patch_reader.hpp"
#include "varn-work/position/patch_paths.hpp"

namespace varn::work {

// Where a row's path, and its rename source when it has one, land in the working tree.
struct CollisionKeys {
  PatchFileKey path;
  std::optional<PatchFileKey> renamed_from;
};

// The key of each row's paths, in row order. The root is taken canonical, and under folding every
// key is lower-cased, found or not: Linux keeps the spelling it is given even on a folding mount,
// so an existing file's canonical form alone would not meet the other spelling of it.
std::vector<CollisionKeys> collision_keys(const std::filesystem::path& root,
                                          std::span<const PlannedRow> rows, bool folds_case);

// The spellings note for one file: empty unless the patch named it in two or more ways.
std::string spelling_suffix(std::vector<std::string> spellings);

// The tallies over all rows, asked per row. It views the rows, stanzas and keys it is built from,
// so it must not outlive them, nor see the rows change under it.
class CollisionTally {
 public:
  CollisionTally(std::span<const PlannedRow> rows, std::span<const PatchStanza> stanzas,
                 std::span<const CollisionKeys> keys);
  // The first collision that holds for the row, or none.
  std::optional<std::string> collision_reason(std::size_t row) const;

 private:
  struct Counts {
    int writes = 0;
    int removals = 0;
    int renames = 0;
    std::vector<std::string> spellings;
  };
  const Counts& counts_of(const PatchFileKey& key) const;
  std::span<const PlannedRow> rows_;
  std::span<const PatchStanza> stanzas_;
  std::span<const CollisionKeys> keys_;
  std::map<std::filesystem::path, Counts> tallies_;
};

// Each row's collision reason, or none, in row order. Only the rows' paths and the stanzas'
// kinds are read, never the rows' outcomes, so the planner asks before it reads any file. The
// case-folding probe is asked once, of the store directory.
std::vector<std::optional<std::string>> patch_collision_reasons(
    std::span<const PlannedRow> rows, std::span<const PatchStanza> stanzas,
    const std::filesystem::path& root, const SameFileProbe& same_file = canonical_under_root);

// The outcome refused for a collision: a row already refused keeps its reason and gains the new
// one; anything planned for it is dropped.
RowOutcome refuse_for_collision(RowOutcome outcome, std::string reason);

// Refuses every colliding row in place: a planned content, merge or conflict is dropped, and a
// row already refused keeps its reason and gains the new one. The case-folding probe is asked
// once, of the store directory; tests hand one that plays a folding file system.
void refuse_patch_collisions(std::vector<PlannedRow>& rows, std::span<const PatchStanza> stanzas,
                             const std::filesystem::path& root,
                             const SameFileProbe& same_file = canonical_under_root);

}  // namespace varn::work
