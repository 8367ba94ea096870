/*
 * Tests a three-way merge of file manifests that decides path by path among ours, theirs and an
 * optional base. A fake reader stands in for stored objects, and small ids name the contents, so a
 * case reads as a row of ids and expected results. The large table runs one path through
 * merge_path, merge_trees and preview_merge; smaller tests pin which decisions need no read, what
 * an empty theirs means and how held-back paths are worded. The last tests follow a result onward:
 * merged texts become tree sources or sealed objects, and a real engine reads them back under an
 * identity and a time.
 */
#include "varn-core/merge/tree_merge.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/store/position_records.hpp"
#include "varn-core/testing/fixtures.hpp"

namespace varn::core {
namespace {

using codec::Bytes;
using codec::ManifestEntry;
using codec::ManifestMap;
using codec::Oid;
using codec::Visibility;
using Kind = PathOutcome::Kind;

// Content by address, with its published flag; an address it does not hold reads as missing.
// Every question is counted, so tests can tell which paths were settled without a read.
class FakeReader final : public MergeReader {
 public:
  // The published flag belongs to the stored object, while visibility belongs to the manifest
  // entry. Two entries with one address can therefore differ in visibility but not in publication.
  struct Object {
    std::string text;
    bool published = false;
  };
  std::map<Oid, Object> objects;
  // Mutable because the reader's questions are const. The counts run over the reader's whole life,
  // so a test that expects zero needs a reader of its own.
  mutable int reads = 0;
  mutable int published_asks = 0;

  // Looks up by address alone and ignores the entry's visibility and the time, so with this reader
  // an object is unreadable just when its address is absent. Recipients and embargoes are tested
  // with the engine's reader further down.
  std::optional<Bytes> read(const ManifestEntry& entry, std::uint64_t) const override {
    ++reads;
    auto found = objects.find(entry.address);
    if (found == objects.end()) return std::nullopt;
    return codec::bytes_of_text(found->second.text);
  }
  // An unknown address counts as unpublished, so this answer alone does not tell a missing object
  // from a private one; read() does.
  bool is_published(const ManifestEntry& entry) const override {
    ++published_asks;
    auto found = objects.find(entry.address);
    return found != objects.end() && found->second.published;
  }
};

// The objects every table case draws on.
enum : std::uint8_t {
  // These values become addresses through testing::oid, and the preview check in the table test
  // casts an address's first byte back to an id, so a value has to fit in that byte. Counting on
  // from here, kOursLine is 8, kTheirsLine is 9 and kSealed is 10.
  kBase = 1,    // a b c d e
  kBaseCopy,    // the base's bytes under another address
  kBasePub,     // the base's bytes, published
  kOurs,        // line 1 changed
  kTheirs,      // line 5 changed
  kTheirsPub,   // line 5 changed, published
  kOursPub,     // line 1 changed, published
  kOursLine,    // line 2 changed one way
  kTheirsLine,  // line 2 changed another way
  kSealed,      // not readable by this identity
  kAB,          // "a\nb"
  kBAC,         // "b\na\nc"
  kXY,          // "x\ny"
  kABCopy,      // "a\nb" under another address
  kABPub,       // "a\nb", published
  kABPub2,      // "a\nb", published, another address
  kBoth,        // lines 1 and 5 changed
  kOursCopy,    // line 1 changed, another address
};

// The two edits lie at opposite ends of the text, so they merge without touching: ours turns a
// into A, theirs turns e into E, and the result must equal kBothText byte for byte.
constexpr std::string_view kBaseText = "a\nb\nc\nd\ne\n";
constexpr std::string_view kOursText = "A\nb\nc\nd\ne\n";
constexpr std::string_view kTheirsText = "a\nb\nc\nd\nE\n";
constexpr std::string_view kBothText = "A\nb\nc\nd\nE\n";

// Builds a fresh reader with its counters at zero. Several ids share the same bytes under
// different addresses, which makes the merge compare contents where addresses alone would say
// "changed". kSealed gets no object, and that absence is what makes it unreadable; giving it one
// would turn the unreadable rows into ordinary merges.
FakeReader table_reader() {
  FakeReader reader;
  auto put = [&](std::uint8_t id, std::string_view text, bool published = false) {
    reader.objects[testing::oid(id)] = {std::string(text), published};
  };
  put(kBase, kBaseText);
  put(kBaseCopy, kBaseText);
  put(kBasePub, kBaseText, true);
  put(kOurs, kOursText);
  put(kTheirs, kTheirsText);
  put(kTheirsPub, kTheirsText, true);
  put(kOursPub, kOursText, true);
  put(kOursLine, "a\nB1\nc\nd\ne\n");
  put(kTheirsLine, "a\nB2\nc\nd\ne\n");
  // Used for paths that both sides added. Lines a and b both occur in kBAC, though in another
  // order and with a newline after b that kAB lacks, and the merge must still see kBAC as holding
  // all of kAB. kXY shares no line with kAB, which gives the conflict.
  put(kAB, "a\nb");
  put(kBAC, "b\na\nc");
  put(kXY, "x\ny");
  put(kABCopy, "a\nb");
  put(kABPub, "a\nb", true);
  put(kABPub2, "a\nb", true);
  put(kBoth, kBothText);
  put(kOursCopy, kOursText);
  return reader;
}

Oid id(std::uint8_t n) {
  return testing::oid(n);
}
// Giving one side kBob and leaving the other internal marks the entries, so the result shows whose
// visibility survived as well as whose address.
ManifestEntry in(std::uint8_t n, Visibility visibility = Visibility::internal()) {
  return ManifestEntry{id(n), std::move(visibility)};
}
const Visibility kBob = Visibility::restricted({"bob"});

ReportRow converged() {
  return {ReportKind::kConverged, std::nullopt, std::nullopt};
}
ReportRow merged_row() {
  return {ReportKind::kMerged, std::nullopt, std::nullopt};
}
ReportRow relayed() {
  return {ReportKind::kRelayed, std::nullopt, std::nullopt};
}
// A conflict is the one row here that carries addresses, ours first and then theirs. Where a side
// deleted the path, the base's address takes its place: if they deleted what we changed, the row
// is conflict_row(kOurs, kBase).
ReportRow conflict_row(std::uint8_t first, std::uint8_t second) {
  return {ReportKind::kConflict, id(first), id(second)};
}
// A missing base, as when both sides added the path, is a null optional. It is part of what gets
// compared: a settled record without a base must not match a conflict that has one.
ConflictRecord record(std::optional<std::uint8_t> base, std::uint8_t ours, std::uint8_t theirs) {
  return {base ? std::optional<Oid>(id(*base)) : std::nullopt, id(ours), id(theirs)};
}

// What a row that ends in kNewText expects in MergeResult::texts, before anything is sealed.
struct ExpectedText {
  std::string_view bytes;
  // The flag is merged three ways apart from the bytes, and the side that differs from the base
  // decides. Over an unpublished base, a published theirs gives true; when base and theirs are
  // published and ours is not, ours has withdrawn it and the result is false.
  bool published = false;
  // Follows our entry: ours under kBob and theirs internal give kBob. Rows leave it empty where
  // ours has the default visibility of in().
  Visibility visibility;
};

// One path, "f", through merge_trees (and merge_path when theirs holds it).
struct TreeCase {
  const char* what;
  std::optional<ManifestEntry> ours;
  std::optional<ManifestEntry> theirs;
  std::optional<ManifestEntry> base;
  bool base_given = true;  // a base manifest is passed, with or without the path
  // A conflict already decided. It counts just when base, ours and theirs all equal the present
  // ones: the row with another theirs and the row without a base both raise the conflict again.
  std::optional<ConflictRecord> settled;
  // What merge_path alone must return. It is empty where theirs lacks the path, since merge_path
  // takes their entry by reference, so a deletion by them is checked through merge_trees alone.
  std::optional<Kind> outcome;
  // For a new text this is still our old entry, which sealing replaces later. For a conflict or an
  // unreadable path it is our entry too, or nothing if we had deleted the path.
  std::optional<ManifestEntry> merged;  // the merged manifest's entry, before sealing
  std::optional<ExpectedText> text;
  std::optional<ConflictRecord> conflict;
  // Empty where ours alone holds the path and no base does: nothing was merged, so the report
  // leaves the path out.
  std::optional<ReportRow> row;
  bool unresolved = false;  // the path holds the merge back
};

// The rows fix these rules. Equal addresses keep our entry. A side that still has the base's
// address, or its bytes and published flag, yields to the other side. Equal bytes pick theirs,
// unless ours alone is published. Otherwise lines are merged over the base, and a result that
// matches ours in bytes and flag picks ours instead of making a new object. For example, kBoth
// against kTheirsPub over kBase gives our bytes with their flag; neither side's object has both,
// so a new text is needed.
TEST(MergeTrees, DecidesEachPath) {
  // Columns follow the field order of TreeCase, with the last one written where it is true. An
  // unreadable object does not matter while addresses, an unchanged side or equal texts already
  // decide the path. When its content is needed, the path keeps our state, even if that is a
  // deletion, gets a relayed row and is listed as unresolved, and no conflict is recorded, because
  // nobody has seen whether the sides really clash.
  const TreeCase cases[] = {
      // Equal addresses.
      {"same address, their visibility differs",
       in(kBase),
       in(kBase, kBob),
       std::nullopt,
       false,
       {},
       Kind::kSame,
       in(kBase),
       {},
       {},
       converged()},

      // Both added the path without a base.
      {"equal bytes added, only ours published",
       in(kABPub),
       in(kAB, kBob),
       {},
       false,
       {},
       Kind::kPick,
       in(kABPub),
       {},
       {},
       merged_row()},
      {"equal bytes added, neither published",
       in(kAB),
       in(kABCopy, kBob),
       {},
       false,
       {},
       Kind::kPick,
       in(kABCopy, kBob),
       {},
       {},
       merged_row()},
      {"equal bytes added, both published",
       in(kABPub),
       in(kABPub2, kBob),
       {},
       false,
       {},
       Kind::kPick,
       in(kABPub2, kBob),
       {},
       {},
       merged_row()},
      {"equal bytes added, only theirs published",
       in(kAB),
       in(kABPub, kBob),
       {},
       false,
       {},
       Kind::kPick,
       in(kABPub, kBob),
       {},
       {},
       merged_row()},
      {"added, theirs holds every line of ours",
       in(kAB),
       in(kBAC),
       {},
       false,
       {},
       Kind::kPick,
       in(kBAC),
       {},
       {},
       merged_row()},
      {"added, ours holds every line of theirs",
       in(kBAC),
       in(kAB),
       {},
       false,
       {},
       Kind::kPick,
       in(kBAC),
       {},
       {},
       merged_row()},
      {"added, neither holds the other",
       in(kAB),
       in(kXY),
       {},
       false,
       {},
       Kind::kConflict,
       in(kAB),
       {},
       record(std::nullopt, kAB, kXY),
       conflict_row(kAB, kXY)},
      {"two texts over a base that cannot be read: unresolved",
       in(kAB),
       in(kBAC),
       in(kSealed),
       true,
       {},
       Kind::kUnreadable,
       in(kAB),
       {},
       {},
       relayed(),
       true},
      {"equal texts over a base that cannot be read: theirs",
       in(kAB),
       in(kABCopy, kBob),
       in(kSealed),
       true,
       {},
       Kind::kPick,
       in(kABCopy, kBob),
       {},
       {},
       merged_row()},

      // One side moved.
      {"ours unchanged, theirs changed: theirs whole",
       in(kBase),
       in(kTheirs, kBob),
       in(kBase),
       true,
       {},
       Kind::kPick,
       in(kTheirs, kBob),
       {},
       {},
       merged_row()},
      {"theirs newly published, ours unchanged",
       in(kBaseCopy),
       in(kBasePub, kBob),
       in(kBase),
       true,
       {},
       Kind::kPick,
       in(kBasePub, kBob),
       {},
       {},
       merged_row()},
      {"ours changed, theirs unchanged",
       in(kOurs),
       in(kBaseCopy, kBob),
       in(kBase),
       true,
       {},
       Kind::kPick,
       in(kOurs),
       {},
       {},
       merged_row()},
      {"ours still the base's unreadable object: theirs whole",
       in(kSealed),
       in(kOurs, kBob),
       in(kSealed),
       true,
       {},
       Kind::kPick,
       in(kOurs, kBob),
       {},
       {},
       merged_row()},
      {"ours unchanged, theirs cannot be read: theirs whole",
       in(kBase),
       in(kSealed, kBob),
       in(kBase),
       true,
       {},
       Kind::kPick,
       in(kSealed, kBob),
       {},
       {},
       merged_row()},
      {"theirs unchanged, ours cannot be read: ours stands",
       in(kSealed, kBob),
       in(kBase),
       in(kBase),
       true,
       {},
       Kind::kPick,
       in(kSealed, kBob),
       {},
       {},
       merged_row()},
      {"ours newly published, theirs unchanged",
       in(kBasePub),
       in(kBaseCopy, kBob),
       in(kBase),
       true,
       {},
       Kind::kPick,
       in(kBasePub),
       {},
       {},
       merged_row()},

      // Both moved.
      {"different lines: a new text under our visibility",
       in(kOurs, kBob),
       in(kTheirs),
       in(kBase),
       true,
       {},
       Kind::kNewText,
       in(kOurs, kBob),
       ExpectedText{kBothText, false, kBob},
       {},
       merged_row()},
      {"different lines, ours published it: ours decides",
       in(kOursPub),
       in(kTheirs),
       in(kBase),
       true,
       {},
       Kind::kNewText,
       in(kOursPub),
       ExpectedText{kBothText, true, {}},
       {},
       merged_row()},
      {"different lines, theirs published it: theirs decides",
       in(kOurs),
       in(kTheirsPub),
       in(kBase),
       true,
       {},
       Kind::kNewText,
       in(kOurs),
       ExpectedText{kBothText, true, {}},
       {},
       merged_row()},
      {"different lines, ours unpublished it: ours decides",
       in(kOurs),
       in(kTheirsPub),
       in(kBasePub),
       true,
       {},
       Kind::kNewText,
       in(kOurs),
       ExpectedText{kBothText, false, {}},
       {},
       merged_row()},
      {"the merged bytes are ours: ours stands",
       in(kBoth),
       in(kTheirs),
       in(kBase),
       true,
       {},
       Kind::kPick,
       in(kBoth),
       {},
       {},
       merged_row()},
      {"ours' bytes with theirs' publication: a new text",
       in(kBoth),
       in(kTheirsPub),
       in(kBase),
       true,
       {},
       Kind::kNewText,
       in(kBoth),
       ExpectedText{kBothText, true, {}},
       {},
       merged_row()},
      {"ours changed the bytes, theirs only published: a new text",
       in(kOurs),
       in(kBasePub),
       in(kBase),
       true,
       {},
       Kind::kNewText,
       in(kOurs),
       ExpectedText{kOursText, true, {}},
       {},
       merged_row()},
      {"theirs' bytes with ours' publication: a new text",
       in(kOursPub),
       in(kBoth),
       in(kBase),
       true,
       {},
       Kind::kNewText,
       in(kOursPub),
       ExpectedText{kBothText, true, {}},
       {},
       merged_row()},
      {"both moved to equal bytes: theirs",
       in(kOurs),
       in(kOursCopy, kBob),
       in(kBase),
       true,
       {},
       Kind::kPick,
       in(kOursCopy, kBob),
       {},
       {},
       merged_row()},
      {"both moved to equal bytes, only ours published",
       in(kOursPub),
       in(kOurs, kBob),
       in(kBase),
       true,
       {},
       Kind::kPick,
       in(kOursPub),
       {},
       {},
       merged_row()},
      {"the same line changed differently",
       in(kOursLine),
       in(kTheirsLine),
       in(kBase),
       true,
       {},
       Kind::kConflict,
       in(kOursLine),
       {},
       record(kBase, kOursLine, kTheirsLine),
       conflict_row(kOursLine, kTheirsLine)},

      // Unreadable sides.
      {"both changed, ours cannot be read",
       in(kSealed),
       in(kTheirs),
       in(kBase),
       true,
       {},
       Kind::kUnreadable,
       in(kSealed),
       {},
       {},
       relayed(),
       true},
      {"both changed, theirs cannot be read",
       in(kOurs),
       in(kSealed),
       in(kBase),
       true,
       {},
       Kind::kUnreadable,
       in(kOurs),
       {},
       {},
       relayed(),
       true},
      {"both added, theirs cannot be read",
       in(kAB),
       in(kSealed),
       {},
       false,
       {},
       Kind::kUnreadable,
       in(kAB),
       {},
       {},
       relayed(),
       true},

      // We deleted the path.
      {"we deleted, theirs changed",
       {},
       in(kTheirs),
       in(kBase),
       true,
       {},
       Kind::kConflict,
       {},
       {},
       record(kBase, kBase, kTheirs),
       conflict_row(kBase, kTheirs)},
      {"we deleted, theirs unchanged",
       {},
       in(kBaseCopy),
       in(kBase),
       true,
       {},
       Kind::kKeepDeleted,
       {},
       {},
       {},
       converged()},
      {"we deleted, theirs changed and cannot be read",
       {},
       in(kSealed, kBob),
       in(kBase),
       true,
       {},
       Kind::kUnreadable,
       {},
       {},
       {},
       relayed(),
       true},
      {"we deleted, theirs changed over a base that cannot be read",
       {},
       in(kTheirs),
       in(kSealed),
       true,
       {},
       Kind::kUnreadable,
       {},
       {},
       {},
       relayed(),
       true},
      {"we deleted, theirs still the base's unreadable object",
       {},
       in(kSealed, kBob),
       in(kSealed),
       true,
       {},
       Kind::kKeepDeleted,
       {},
       {},
       {},
       converged()},
      {"added on their side only",
       {},
       in(kTheirs, kBob),
       {},
       true,
       {},
       Kind::kTakeTheirs,
       in(kTheirs, kBob),
       {},
       {},
       converged()},

      // They deleted the path.
      {"they deleted, we changed",
       in(kOurs),
       {},
       in(kBase),
       true,
       {},
       {},
       in(kOurs),
       {},
       record(kBase, kOurs, kBase),
       conflict_row(kOurs, kBase)},
      {"they deleted, we did not touch it",
       in(kBase),
       {},
       in(kBase),
       true,
       {},
       {},
       {},
       {},
       {},
       converged()},
      {"they deleted, ours holds the base's bytes",
       in(kBaseCopy),
       {},
       in(kBase),
       true,
       {},
       {},
       {},
       {},
       {},
       converged()},
      {"they deleted, ours changed and cannot be read",
       in(kSealed),
       {},
       in(kBase),
       true,
       {},
       {},
       in(kSealed),
       {},
       {},
       relayed(),
       true},
      {"they deleted, ours still the base's unreadable object",
       in(kSealed),
       {},
       in(kSealed),
       true,
       {},
       {},
       {},
       {},
       {},
       converged()},
      {"no base given: ours alone stays", in(kOurs), {}, {}, false, {}, {}, in(kOurs), {}, {}, {}},
      {"a base without the path: ours alone stays",
       in(kOurs),
       {},
       {},
       true,
       {},
       {},
       in(kOurs),
       {},
       {},
       {}},

      // Settled conflicts.
      {"the settled triple converges",
       in(kOursLine),
       in(kTheirsLine),
       in(kBase),
       true,
       record(kBase, kOursLine, kTheirsLine),
       Kind::kConflict,
       in(kOursLine),
       {},
       {},
       converged()},
      {"a settled triple of another theirs",
       in(kOursLine),
       in(kTheirsLine),
       in(kBase),
       true,
       record(kBase, kOursLine, kTheirs),
       Kind::kConflict,
       in(kOursLine),
       {},
       record(kBase, kOursLine, kTheirsLine),
       conflict_row(kOursLine, kTheirsLine)},
      {"a settled triple without a base",
       in(kOursLine),
       in(kTheirsLine),
       in(kBase),
       true,
       record(std::nullopt, kOursLine, kTheirsLine),
       Kind::kConflict,
       in(kOursLine),
       {},
       record(kBase, kOursLine, kTheirsLine),
       conflict_row(kOursLine, kTheirsLine)},
      {"a settled deletion by theirs converges",
       in(kOurs),
       {},
       in(kBase),
       true,
       record(kBase, kOurs, kBase),
       {},
       in(kOurs),
       {},
       {},
       converged()},
  };

  const FakeReader reader = table_reader();
  const std::string path = "f";
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.what);
    // One-path manifests, filled where the row names an entry. An entry missing on one side means
    // a deletion if the base holds the path, and an addition by the other side if it does not.
    ManifestMap ours, theirs, base;
    if (c.ours) ours.emplace(path, *c.ours);
    if (c.theirs) theirs.emplace(path, *c.theirs);
    if (c.base) base.emplace(path, *c.base);
    ConflictMap settled;
    if (c.settled) settled.emplace(path, *c.settled);

    // merge_path is given no settled conflicts, so a row whose conflict is settled still expects
    // kConflict here, although merge_trees then reports it as converged.
    if (c.theirs && c.outcome) {
      const PathOutcome outcome = merge_path(c.ours ? &*c.ours : nullptr, *c.theirs,
                                             c.base ? &*c.base : nullptr, reader, 0);
      EXPECT_EQ(outcome.kind, *c.outcome);
    }

    // Null and an empty manifest are separate inputs: null gives no ground for inferring a
    // deletion, while an empty one says the base lacked the path. A path that ours alone holds
    // must stay in both cases.
    const MergeResult result =
        merge_trees(ours, theirs, c.base_given ? &base : nullptr, reader, settled, 0);
    auto merged = result.merged.find(path);
    // A path missing from the result becomes nullopt, as does an empty expectation, so one
    // comparison checks presence and value together.
    EXPECT_EQ(merged == result.merged.end() ? std::nullopt : std::optional(merged->second),
              c.merged);
    auto text = result.texts.find(path);
    // An ASSERT, since the lines below dereference the iterator and a missing text would leave it
    // at end(). A failure here ends the whole test, so later rows do not run.
    ASSERT_EQ(text != result.texts.end(), c.text.has_value());
    if (c.text) {
      EXPECT_EQ(codec::as_text(text->second.bytes), c.text->bytes);
      EXPECT_EQ(text->second.published, c.text->published);
      EXPECT_EQ(text->second.visibility, c.text->visibility);
    }
    auto conflict = result.conflicts.find(path);
    EXPECT_EQ(conflict == result.conflicts.end() ? std::nullopt : std::optional(conflict->second),
              c.conflict);
    auto row = result.report.find(path);
    EXPECT_EQ(row == result.report.end() ? std::nullopt : std::optional(row->second), c.row);
    EXPECT_EQ(result.unresolved.contains(path), c.unresolved);

    // The preview gives the same row for every path theirs holds, without the settled conflicts.
    if (c.theirs) {
      const MergeReport preview =
          preview_merge(ours, theirs, c.base_given ? &base : nullptr, reader, 0);
      ASSERT_EQ(preview.size(), 1u);
      // The row with the matching settled triple is the special case: merge_trees says converged,
      // but the preview must still show the conflict, here ids 8 and 9 taken from the first
      // address bytes. Other rows use their own report row, so a row that has a theirs must name
      // one, or the dereference has nothing to read.
      const ReportRow expected = c.settled && c.row == converged() && c.outcome == Kind::kConflict
                                     ? conflict_row(static_cast<std::uint8_t>(c.ours->address[0]),
                                                    static_cast<std::uint8_t>(c.theirs->address[0]))
                                     : *c.row;
      EXPECT_EQ(preview.at(path), expected);
    }
  }
}

// Whatever addresses can decide must not open an object. In the loop both sides moved off the base
// to the same unreadable address, so a merge that went by content could not settle those paths at
// all.
TEST(MergeTrees, EqualAddressesReadNothing) {
  ManifestMap ours, theirs, base;
  for (int i = 0; i < 50; ++i) {
    const std::string path = "dir/" + std::to_string(i);
    ours.emplace(path, in(kSealed));
    theirs.emplace(path, in(kSealed, kBob));
    base.emplace(path, in(kBase));
  }
  // Unchanged on our side and deleted on theirs: settled by the addresses alone.
  ours.emplace("gone", in(kBase));
  base.emplace("gone", in(kBase));
  // Deleted on our side and unchanged on theirs.
  theirs.emplace("kept-deleted", in(kBase));
  base.emplace("kept-deleted", in(kBase));
  // One side still names the base's object: the other side's entry decides, read or not.
  ours.emplace("taken", in(kBase));
  theirs.emplace("taken", in(kSealed, kBob));
  base.emplace("taken", in(kBase));
  ours.emplace("kept", in(kSealed, kBob));
  theirs.emplace("kept", in(kBase));
  base.emplace("kept", in(kBase));

  const FakeReader reader = table_reader();
  const MergeResult result = merge_trees(ours, theirs, &base, reader, {}, 0);
  EXPECT_EQ(reader.reads, 0);
  EXPECT_EQ(reader.published_asks, 0);
  // The 50 paths from the loop plus "taken" and "kept"; the two deleted paths drop out.
  EXPECT_EQ(result.merged.size(), 52u);
  EXPECT_FALSE(result.merged.contains("gone"));
  EXPECT_FALSE(result.merged.contains("kept-deleted"));
  // The moved side's entry is passed on whole, address and visibility, though its object cannot be
  // read. Opening it first would leave both paths unresolved for no reason.
  EXPECT_EQ(result.merged.at("taken"), in(kSealed, kBob));
  EXPECT_EQ(result.merged.at("kept"), in(kSealed, kBob));
  EXPECT_TRUE(result.unresolved.empty());
  // Deleted paths still get a row, so the report has 50 + 4 entries against 52 in the manifest.
  EXPECT_EQ(result.report.size(), 54u);
  for (const auto& [path, row] : result.report) {
    EXPECT_EQ(row, path == "taken" || path == "kept" ? merged_row() : converged()) << path;
  }

  // Runs on the same reader, whose counter was not reset, so the zero below covers the merge and
  // the preview together.
  preview_merge(ours, theirs, &base, reader, 0);
  EXPECT_EQ(reader.reads, 0);
}

// With a base, an empty theirs means that they deleted all of its paths. "a" goes by its address
// and "b" after its bytes prove equal; "c" was changed and becomes a conflict; "d" cannot be
// compared, so it is kept and held back. "new" is not in the base, so it stays and gets no row.
TEST(MergeTrees, EmptyTheirsWithABaseRemovesWhatOursLeftUnchanged) {
  const ManifestMap ours{{"a", in(kBase)},
                         {"b", in(kBaseCopy)},
                         {"c", in(kOurs)},
                         {"d", in(kSealed)},
                         {"new", in(kTheirs)}};
  const ManifestMap base{{"a", in(kBase)}, {"b", in(kBase)}, {"c", in(kBase)}, {"d", in(kBase)}};
  const FakeReader reader = table_reader();
  const MergeResult result = merge_trees(ours, {}, &base, reader, {}, 0);
  EXPECT_EQ(result.merged,
            (ManifestMap{{"c", in(kOurs)}, {"d", in(kSealed)}, {"new", in(kTheirs)}}));
  EXPECT_EQ(result.conflicts, (ConflictMap{{"c", record(kBase, kOurs, kBase)}}));
  EXPECT_EQ(result.report, (MergeReport{{"a", converged()},
                                        {"b", converged()},
                                        {"c", conflict_row(kOurs, kBase)},
                                        {"d", relayed()}}));
  // An unresolved path carries a visibility with it, and that is what unresolved_paths_text works
  // from when it names who else could fold the path.
  EXPECT_EQ(result.unresolved, (UnresolvedPaths{{"d", Visibility::internal()}}));
  EXPECT_TRUE(result.texts.empty());

  // Without a base no deletion is inferred.
  EXPECT_EQ(merge_trees(ours, {}, nullptr, reader, {}, 0).merged, ours);
}

// The people named are the recipients of all the paths together, without repeats and without the
// asking identity. For "a" (alice, bob) and "b" (bob, carol) asked by bob, that leaves "alice,
// carol". The grant clause says "its key" for one path and "their keys" for several.
TEST(UnresolvedPathsText, NamesThePathsAndWhoElseCanFoldThem) {
  const Visibility team = Visibility::restricted({"alice", "bob"});
  const Visibility ops = Visibility::restricted({"bob", "carol"});
  struct Case {
    UnresolvedPaths paths;
    std::string_view self;
    std::string_view text;
  };
  // An internal visibility lists no names, so the text falls back on whoever holds the keys. In
  // the last case, control characters in a path and in a name come out as visible symbols, escape
  // as U+241B and newline as U+240A. A terminal then shows them and does not obey them; the "[2J"
  // that followed the escape stays as ordinary text.
  const Case cases[] = {
      {{{"team/plan.txt", team}},
       "dave",
       "both sides changed team/plan.txt and this identity cannot read what deciding needs — "
       "alice, bob can fold it, or a grant of its key to this identity (`varn pull-grants`, then "
       "`varn converge`)"},
      // The identity that cannot read is never sent to itself.
      {{{"team/plan.txt", team}},
       "alice",
       "both sides changed team/plan.txt and this identity cannot read what deciding needs — bob "
       "can fold it, or a grant of its key to this identity (`varn pull-grants`, then `varn "
       "converge`)"},
      {{{"a", team}, {"b", ops}},
       "bob",
       "both sides changed a, b and this identity cannot read what deciding needs — alice, carol "
       "can fold it, or a grant of their keys to this identity (`varn pull-grants`, then `varn "
       "converge`)"},
      // Named as the only holder: the grant is the one way left.
      {{{"mine.txt", Visibility::restricted({"alice"})}},
       "alice",
       "both sides changed mine.txt and this identity cannot read what deciding needs — a grant "
       "of its key to this identity (`varn pull-grants`, then `varn converge`)"},
      {{{"README.md", Visibility::internal()}},
       "alice",
       "both sides changed README.md and this identity cannot read what deciding needs — "
       "whoever holds their keys can fold it, or a grant of its key to this identity (`varn "
       "pull-grants`, then `varn converge`)"},
      {{{"a\x1b[2J", Visibility::restricted({"eve\n"})}},
       "alice",
       "both sides changed a\u241b[2J and this identity cannot read what deciding needs — "
       "eve\u240a can fold it, or a grant of its key to this identity (`varn pull-grants`, then "
       "`varn converge`)"},
  };
  for (const Case& c : cases) EXPECT_EQ(unresolved_paths_text(c.paths, c.self), c.text);
}

TEST(ReportKindWord, FourWords) {
  EXPECT_EQ(report_kind_word(ReportKind::kConverged), "converged");
  EXPECT_EQ(report_kind_word(ReportKind::kMerged), "merged");
  // The three escapes are the UTF-8 bytes of an em dash. The space after them matters, because a
  // hex escape swallows any hex digits that follow it directly.
  EXPECT_EQ(report_kind_word(ReportKind::kRelayed),
            "relayed (sealed \xE2\x80\x94 you lack the key)");
  EXPECT_EQ(report_kind_word(ReportKind::kConflict), "conflict (needs resolution)");
}

// "text" is in both maps, and its entry in merged still has our old address. The text must take
// that entry's place, which is why two sources come out and not three.
TEST(TreeSources, MergedTextsReplaceTheirPathsUnsealed) {
  MergeResult result;
  result.merged = {{"kept", in(kBase, kBob)}, {"text", in(kOurs)}};
  result.texts.emplace("text", MergedText{codec::bytes_of_text(kBothText), true, kBob});
  const TreeSources sources = tree_sources(result);
  ASSERT_EQ(sources.size(), 2u);
  // std::get throws when the variant holds the other alternative, so these lines check the kind of
  // source as well as its value.
  EXPECT_EQ(std::get<Oid>(sources.at("kept").value), id(kBase));
  const auto& text = std::get<TreeSource::Text>(sources.at("text").value);
  EXPECT_EQ(codec::as_text(text.bytes), kBothText);
  EXPECT_TRUE(text.published);
}

std::string engine_text(Engine& engine, const ManifestEntry& entry, std::uint64_t now) {
  const EngineMergeReader reader(engine, now);
  auto bytes = reader.read(entry, now);
  return bytes ? std::string(codec::as_text(*bytes)) : "<none>";
}

// The result is built by hand. Both text paths already have an entry whose visibility differs from
// the text's, so the checks show that the sealed entry follows the text. "kept" has no text and
// must come through unchanged, although this new store does not hold its object.
TEST(SealMergedTexts, SealsEachTextIntoTheMergedManifest) {
  Engine engine = engine_for_new_store("/r", "me");
  MergeResult result;
  result.merged = {{"kept", in(kBase)}, {"private", in(kOurs, kBob)}, {"public", in(kOurs)}};
  result.texts.emplace("private", MergedText{codec::bytes_of_text("for me\n"), false,
                                             Visibility::restricted({"me"})});
  result.texts.emplace("public", MergedText{codec::bytes_of_text("for all\n"), true, kBob});
  result.conflicts.emplace("x", record(kBase, kOurs, kTheirs));
  result.report.emplace("x", conflict_row(kOurs, kTheirs));
  // Copied before the result is moved into seal_merged_texts, so that what passes through can be
  // compared afterwards.
  const ConflictMap conflicts = result.conflicts;
  const MergeReport report = result.report;

  auto sealed = seal_merged_texts(std::move(result), engine);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->merged.at("kept"), in(kBase));
  EXPECT_EQ(sealed->conflicts, conflicts);
  EXPECT_EQ(sealed->report, report);

  const ManifestEntry& mine = sealed->merged.at("private");
  EXPECT_EQ(mine.visibility, Visibility::restricted({"me"}));
  EXPECT_EQ(engine_text(engine, mine, 0), "for me\n");
  EXPECT_FALSE(EngineMergeReader(engine, 0).is_published(mine));

  // Published text is sealed for the world; the entry keeps the text's visibility.
  const ManifestEntry& world = sealed->merged.at("public");
  EXPECT_EQ(world.visibility, kBob);
  EXPECT_TRUE(EngineMergeReader(engine, 0).is_published(world));
  EXPECT_EQ(engine_text(engine, world, 0), "for all\n");
  auto object = engine.objects().read_object(world.address);
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ((*object)->recipients, (std::vector<std::string>{"*", "@world"}));
}

TEST(EngineMergeReader, ReadsWhatThisIdentityMayOpenAtTheTime) {
  Engine engine = engine_for_new_store("/r", "me");
  auto plain = seal_and_store(engine, codec::as_bytes("plain"), Visibility::internal());
  auto others = seal_and_store(engine, codec::as_bytes("bob's"), kBob);
  auto later = seal_and_store(engine, codec::as_bytes("later"), Visibility::embargoed(100));
  ASSERT_TRUE(plain && others && later);

  EXPECT_EQ(engine_text(engine, {*plain, {}}, 0), "plain");
  EXPECT_EQ(engine_text(engine, {*others, kBob}, 0), "<none>");
  // An address the store does not hold reads the same as one this identity may not open, and
  // is_published answers false for it.
  EXPECT_EQ(engine_text(engine, {id(kBase), {}}, 0), "<none>");
  EXPECT_FALSE(EngineMergeReader(engine, 0).is_published({id(kBase), {}}));

  // The reveal time itself is included: 99 is still refused and 100 opens.
  const ManifestEntry embargoed{*later, Visibility::embargoed(100)};
  EXPECT_EQ(engine_text(engine, embargoed, 99), "<none>");
  {
    // A reader made before the reveal released nothing, even when asked after it.
    const EngineMergeReader early(engine, 99);
    EXPECT_EQ(early.read(embargoed, 100), std::nullopt);
  }
  EXPECT_EQ(engine_text(engine, embargoed, 100), "later");
}

}  // namespace
}  // namespace varn::core
