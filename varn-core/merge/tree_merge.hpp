#pragma once
// merge/ holds the three-way tree and text merges, picks and merges turned into versions, the
// stopped operation and settling a conflict. It sits above engine/ and may include it, store/ and
// graph/.
//
// The three-way merge of two manifests over an optional base: per path, whether ours stands,
// theirs is taken, a text is merged from both, or the path is in conflict, with the report word
// for each. It never touches the working tree, the position or the log; recording is the
// caller's. Content this identity cannot open is never guessed at.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/path_order.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/store/position_records.hpp"

namespace varn::core {

class Engine;

// How the merge reads sealed content. (Not content_ops.hpp's ContentReader, which answers by
// address for revset evaluation and releases no escrow.)
class MergeReader {
 public:
  virtual ~MergeReader() = default;
  // The plaintext, or none when the object is missing, cannot be opened with this identity's
  // keys, or is still embargoed at `now`.
  virtual std::optional<codec::Bytes> read(const codec::ManifestEntry& entry,
                                           std::uint64_t now) const = 0;
  // Whether the object's sealed header lists the world recipient; any failure reads as false.
  virtual bool is_published(const codec::ManifestEntry& entry) const = 0;
};

// The engine as reader. Due escrowed keys are released once, when the reader is made.
class EngineMergeReader : public MergeReader {
 public:
  EngineMergeReader(Engine& engine, std::uint64_t now);
  std::optional<codec::Bytes> read(const codec::ManifestEntry& entry,
                                   std::uint64_t now) const override;
  bool is_published(const codec::ManifestEntry& entry) const override;

 private:
  Engine& engine_;
};

enum class SameContent : std::uint8_t { kSame, kDiffer, kUnreadable };

struct PathOutcome {
  enum class Kind : std::uint8_t {
    kSame,
    kTakeTheirs,
    kKeepDeleted,
    kPick,
    kNewText,
    kConflict,
    kUnreadable
  };
  Kind kind = Kind::kSame;
  codec::Oid first{};      // kPick: the chosen side's address; kConflict: the first address
  codec::Oid second{};     // kConflict: the second address
  codec::Bytes text;       // kNewText: the merged bytes
  bool published = false;  // kNewText: the merged published flag
};

struct MergedText {
  codec::Bytes bytes;
  bool published = false;
  codec::Visibility visibility;  // our entry's
};

// The values are what machine output and stored reports carry.
enum class ReportKind : std::uint8_t { kConverged = 0, kMerged = 1, kRelayed = 2, kConflict = 3 };

struct ReportRow {
  ReportKind kind = ReportKind::kConverged;
  std::optional<codec::Oid> first;   // set only for a conflict
  std::optional<codec::Oid> second;  // set only for a conflict
  bool operator==(const ReportRow&) const = default;
};

using MergeReport = std::map<std::string, ReportRow, codec::PathLess>;

// Paths both sides changed where this identity cannot read what deciding them needs, each with
// the visibility that names who can decide it: their entry's (ours where they deleted it), or the
// other side's when that one names holders and it does not.
using UnresolvedPaths = std::map<std::string, codec::Visibility, codec::PathLess>;

struct MergeResult {
  codec::ManifestMap merged;
  std::map<std::string, MergedText, codec::PathLess> texts;  // still to be sealed
  ConflictMap conflicts;
  MergeReport report;
  // Merged keeps ours at these paths, which would drop the other side's change: a result that
  // holds any must not be recorded as a merge.
  UnresolvedPaths unresolved;
};

// What `seal_merged_texts` leaves: the texts sealed into the manifest.
struct SealedMerge {
  codec::ManifestMap merged;
  ConflictMap conflicts;
  MergeReport report;
};

struct TreeSource {
  struct Text {
    codec::Bytes bytes;
    bool published = false;
  };
  std::variant<Text, codec::Oid> value;
};
using TreeSources = std::map<std::string, TreeSource, codec::PathLess>;

// The words every merge report prints for a kind.
std::string_view report_kind_word(ReportKind kind);

SameContent same_content(const codec::ManifestEntry& a, const codec::ManifestEntry& b,
                         const MergeReader& reader, std::uint64_t now);

PathOutcome merge_path(const codec::ManifestEntry* ours, const codec::ManifestEntry& theirs,
                       const codec::ManifestEntry* base, const MergeReader& reader,
                       std::uint64_t now);

MergeResult merge_trees(const codec::ManifestMap& ours, const codec::ManifestMap& theirs,
                        const codec::ManifestMap* base, const MergeReader& reader,
                        const ConflictMap& settled, std::uint64_t now);

// What stands in a merge's way at its unresolved paths, for the refusals and reports that name
// them: "both sides changed {paths} and this identity cannot read what deciding needs — {who} can
// fold it, or a grant of its key to this identity (…)", where who is the holders the paths'
// visibilities name but `self`, each once in the order met, or "whoever holds their keys" when
// none names one; when the only holder named is `self`, the grant alone. Paths and names are
// caged.
std::string unresolved_paths_text(const UnresolvedPaths& paths, std::string_view self);

// Seals each merged text as a new object (for the world when published, else under its
// visibility) and enters it in the merged manifest; the first failure ends the call.
codec::CodecResult<SealedMerge> seal_merged_texts(MergeResult result, Engine& engine);

TreeSources tree_sources(const MergeResult& result);

MergeReport preview_merge(const codec::ManifestMap& ours, const codec::ManifestMap& theirs,
                          const codec::ManifestMap* base, const MergeReader& reader,
                          std::uint64_t now);

}  // namespace varn::core
