#include "varn-core/merge/tree_merge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/text_cage.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-core/merge/text_merge.hpp"
#include "varn-core/store/position_records.hpp"

namespace varn::core {

using codec::Bytes;
using codec::ManifestEntry;
using codec::ManifestMap;
using codec::Oid;

// --- reading through the engine ------------------------------------------------------------------

EngineMergeReader::EngineMergeReader(Engine& engine, std::uint64_t now) : engine_(engine) {
  // Released once here, so every read of the merge judges embargoes against keys that are due.
  flush_escrow(engine, now);
}

std::optional<Bytes> EngineMergeReader::read(const ManifestEntry& entry, std::uint64_t now) const {
  auto plain = read_content(ReadView{engine_, now}, entry.address, engine_.identity_text());
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

bool EngineMergeReader::is_published(const ManifestEntry& entry) const {
  auto published = object_is_published(engine_, entry.address);
  return published && *published;
}

// --- per path ------------------------------------------------------------------------------------

std::string_view report_kind_word(ReportKind kind) {
  switch (kind) {
    case ReportKind::kConverged:
      return "converged";
    case ReportKind::kMerged:
      return "merged";
    case ReportKind::kRelayed:
      return "relayed (sealed \u2014 you lack the key)";
    case ReportKind::kConflict:
      return "conflict (needs resolution)";
  }
  return "converged";
}

SameContent same_content(const ManifestEntry& a, const ManifestEntry& b, const MergeReader& reader,
                         std::uint64_t now) {
  if (a.address == b.address) return SameContent::kSame;
  const std::optional<Bytes> first = reader.read(a, now);
  if (!first) return SameContent::kUnreadable;
  const std::optional<Bytes> second = reader.read(b, now);
  if (!second) return SameContent::kUnreadable;
  return *first == *second ? SameContent::kSame : SameContent::kDiffer;
}

namespace {

PathOutcome tree_merge_outcome(PathOutcome::Kind kind) {
  PathOutcome outcome;
  outcome.kind = kind;
  return outcome;
}

PathOutcome tree_merge_pick(const Oid& address) {
  PathOutcome outcome = tree_merge_outcome(PathOutcome::Kind::kPick);
  outcome.first = address;
  return outcome;
}

PathOutcome tree_merge_conflict(const Oid& first, const Oid& second) {
  PathOutcome outcome = tree_merge_outcome(PathOutcome::Kind::kConflict);
  outcome.first = first;
  outcome.second = second;
  return outcome;
}

// Equal contents under two addresses: a published side outranks an unpublished one, and a tie
// goes to theirs.
PathOutcome tree_merge_pick_equal(const ManifestEntry& ours, bool ours_published,
                                  const ManifestEntry& theirs, bool theirs_published) {
  return tree_merge_pick(ours_published && !theirs_published ? ours.address : theirs.address);
}

// Both sides moved away from a readable base.
PathOutcome tree_merge_both_moved(const ManifestEntry& ours, const Bytes& o, bool po,
                                  const ManifestEntry& theirs, const Bytes& t, bool pt,
                                  const Bytes& b, bool pb) {
  if (o == t) return tree_merge_pick_equal(ours, po, theirs, pt);
  // The published state merges three ways beside the bytes: the side that changed it wins.
  const bool published = po != pb ? po : pt;
  std::optional<Bytes> merged = merge_text(b, o, t);
  if (!merged) return tree_merge_conflict(ours.address, theirs.address);
  if (*merged == o && published == po) return tree_merge_pick(ours.address);
  if (*merged == t && published == pt) return tree_merge_pick(theirs.address);
  PathOutcome outcome = tree_merge_outcome(PathOutcome::Kind::kNewText);
  outcome.text = std::move(*merged);
  outcome.published = published;
  return outcome;
}

// The report row of an outcome, settled conflicts aside.
ReportRow tree_merge_row(const PathOutcome& outcome) {
  switch (outcome.kind) {
    case PathOutcome::Kind::kSame:
    case PathOutcome::Kind::kTakeTheirs:
    case PathOutcome::Kind::kKeepDeleted:
      return ReportRow{ReportKind::kConverged, std::nullopt, std::nullopt};
    case PathOutcome::Kind::kPick:
    case PathOutcome::Kind::kNewText:
      return ReportRow{ReportKind::kMerged, std::nullopt, std::nullopt};
    case PathOutcome::Kind::kConflict:
      return ReportRow{ReportKind::kConflict, outcome.first, outcome.second};
    case PathOutcome::Kind::kUnreadable:
      return ReportRow{ReportKind::kRelayed, std::nullopt, std::nullopt};
  }
  return ReportRow{};
}

// The visibility that names who can decide an unresolved path: the changed side's, unless it
// names no holders (an entry that came through a bundle) and the other side's does.
const codec::Visibility& tree_merge_deciders(const ManifestEntry& changed,
                                             const ManifestEntry* other) {
  if (changed.visibility.holders().empty() && other != nullptr &&
      !other->visibility.holders().empty()) {
    return other->visibility;
  }
  return changed.visibility;
}

const ManifestEntry* tree_merge_entry_at(const ManifestMap* map, const std::string& path) {
  if (map == nullptr) return nullptr;
  auto found = map->find(path);
  return found == map->end() ? nullptr : &found->second;
}

// Whether the conflict is the one a resolution already settled: after a resolution ours holds
// the resolved content, so merging the same theirs again meets exactly the settled triple.
bool tree_merge_settled(const ConflictMap& settled, const std::string& path,
                        const ConflictRecord& record) {
  auto found = settled.find(path);
  return found != settled.end() && found->second == record;
}

// Records a conflict unless it was settled before; answers the report row.
ReportRow tree_merge_note_conflict(MergeResult& result, const ConflictMap& settled,
                                   const std::string& path, ConflictRecord record) {
  if (tree_merge_settled(settled, path, record)) {
    return ReportRow{ReportKind::kConverged, std::nullopt, std::nullopt};
  }
  ReportRow row{ReportKind::kConflict, record.ours, record.theirs};
  result.conflicts.insert_or_assign(path, std::move(record));
  return row;
}

}  // namespace

PathOutcome merge_path(const ManifestEntry* ours, const ManifestEntry& theirs,
                       const ManifestEntry* base, const MergeReader& reader, std::uint64_t now) {
  using Kind = PathOutcome::Kind;
  // Addresses decide first, with nothing read: a side that still names the base's object made no
  // change there, whether or not this identity can open either side.
  if (ours == nullptr) {
    if (base == nullptr) return tree_merge_outcome(Kind::kTakeTheirs);
    switch (same_content(theirs, *base, reader, now)) {
      case SameContent::kSame:
        return tree_merge_outcome(Kind::kKeepDeleted);
      case SameContent::kDiffer:
        return tree_merge_conflict(base->address, theirs.address);
      case SameContent::kUnreadable:
        // We deleted it and they changed it: whether their change is more than a new seal is
        // unknown here, and neither side may be dropped on a guess.
        return tree_merge_outcome(Kind::kUnreadable);
    }
  }
  if (ours->address == theirs.address) return tree_merge_outcome(Kind::kSame);
  if (base != nullptr) {
    if (ours->address == base->address) return tree_merge_pick(theirs.address);
    if (theirs.address == base->address) return tree_merge_pick(ours->address);
  }

  // Both sides changed the path: only its contents can tell how.
  const std::optional<Bytes> o = reader.read(*ours, now);
  if (!o) return tree_merge_outcome(Kind::kUnreadable);
  const std::optional<Bytes> t = reader.read(theirs, now);
  if (!t) return tree_merge_outcome(Kind::kUnreadable);
  const bool po = reader.is_published(*ours);
  const bool pt = reader.is_published(theirs);

  if (base != nullptr) {
    const std::optional<Bytes> b = reader.read(*base, now);
    if (!b) {
      if (*o == *t) return tree_merge_pick_equal(*ours, po, theirs, pt);
      // Two different texts over a base this identity cannot open: which side changed what is
      // unknown, and guessing by the lines either holds could drop one side's change.
      return tree_merge_outcome(Kind::kUnreadable);
    }
    const bool pb = reader.is_published(*base);
    const bool ours_changed = *o != *b || po != pb;
    if (*t == *b) {
      if (ours_changed && pt == pb) return tree_merge_pick(ours->address);
      if (!ours_changed && pt != pb) return tree_merge_pick(theirs.address);
    } else if (!ours_changed) {
      return tree_merge_pick(theirs.address);
    }
    return tree_merge_both_moved(*ours, *o, po, theirs, *t, pt, *b, pb);
  }

  // No base: both sides added the path.
  if (*o == *t) return tree_merge_pick_equal(*ours, po, theirs, pt);
  if (line_set_contains(*o, *t)) return tree_merge_pick(theirs.address);
  if (line_set_contains(*t, *o)) return tree_merge_pick(ours->address);
  return tree_merge_conflict(ours->address, theirs.address);
}

// --- whole trees ---------------------------------------------------------------------------------

MergeResult merge_trees(const ManifestMap& ours, const ManifestMap& theirs, const ManifestMap* base,
                        const MergeReader& reader, const ConflictMap& settled, std::uint64_t now) {
  MergeResult result;
  result.merged = ours;

  for (const auto& [path, their_entry] : theirs) {
    const ManifestEntry* our_entry = tree_merge_entry_at(&ours, path);
    const ManifestEntry* base_entry = tree_merge_entry_at(base, path);
    PathOutcome outcome = merge_path(our_entry, their_entry, base_entry, reader, now);
    ReportRow row = tree_merge_row(outcome);
    switch (outcome.kind) {
      case PathOutcome::Kind::kTakeTheirs:
        result.merged.insert_or_assign(path, their_entry);
        break;
      case PathOutcome::Kind::kPick:
        if (outcome.first == their_entry.address) result.merged.insert_or_assign(path, their_entry);
        break;
      case PathOutcome::Kind::kNewText:
        // Merged bytes exist only on our side's terms: our entry is present whenever a text was
        // merged, and its visibility is the one the text is sealed under.
        result.texts.insert_or_assign(
            path, MergedText{std::move(outcome.text), outcome.published, our_entry->visibility});
        break;
      case PathOutcome::Kind::kConflict: {
        ConflictRecord record{
            base_entry == nullptr ? std::nullopt : std::optional<Oid>(base_entry->address),
            outcome.first, outcome.second};
        row = tree_merge_note_conflict(result, settled, path, std::move(record));
        break;
      }
      case PathOutcome::Kind::kUnreadable:
        result.unresolved.insert_or_assign(
            path, tree_merge_deciders(their_entry, our_entry != nullptr ? our_entry : base_entry));
        break;
      case PathOutcome::Kind::kSame:
      case PathOutcome::Kind::kKeepDeleted:
        break;
    }
    result.report.insert_or_assign(path, std::move(row));
  }

  // Without a base nothing says that theirs deleted a path, so paths only ours holds stay as they
  // are and are not reported.
  if (base == nullptr) return result;
  for (const auto& [path, our_entry] : ours) {
    if (theirs.contains(path)) continue;
    const ManifestEntry* base_entry = tree_merge_entry_at(base, path);
    if (base_entry == nullptr) continue;
    switch (same_content(our_entry, *base_entry, reader, now)) {
      case SameContent::kUnreadable:
        // They deleted it and we changed it: whether our change is more than a new seal is
        // unknown here.
        result.report.insert_or_assign(path,
                                       ReportRow{ReportKind::kRelayed, std::nullopt, std::nullopt});
        result.unresolved.insert_or_assign(path, tree_merge_deciders(our_entry, &*base_entry));
        break;
      case SameContent::kSame:
        result.merged.erase(path);
        result.report.insert_or_assign(
            path, ReportRow{ReportKind::kConverged, std::nullopt, std::nullopt});
        break;
      case SameContent::kDiffer: {
        ConflictRecord record{base_entry->address, our_entry.address, base_entry->address};
        result.report.insert_or_assign(
            path, tree_merge_note_conflict(result, settled, path, std::move(record)));
        break;
      }
    }
  }
  return result;
}

std::string unresolved_paths_text(const UnresolvedPaths& paths, std::string_view self) {
  std::string named;
  std::vector<std::string> holders;
  bool any_named = false;
  for (const auto& [path, visibility] : paths) {
    if (!named.empty()) named += ", ";
    named += codec::cage_control_chars(path);
    for (const std::string& holder : visibility.holders()) {
      any_named = true;
      // This identity is the one that could not read: naming it would send it to itself.
      if (holder == self) continue;
      if (std::ranges::find(holders, holder) == holders.end()) holders.push_back(holder);
    }
  }
  std::string who;
  for (const std::string& holder : holders) {
    if (!who.empty()) who += ", ";
    who += codec::cage_control_chars(holder);
  }
  if (who.empty() && !any_named) who = "whoever holds their keys";
  const std::string grant =
      fmt::format("a grant of {} to this identity (`varn pull-grants`, then `varn converge`)",
                  paths.size() == 1 ? "its key" : "their keys");
  const std::string route = who.empty() ? grant : fmt::format("{} can fold it, or {}", who, grant);
  return fmt::format("both sides changed {} and this identity cannot read what deciding needs — {}",
                     named, route);
}

codec::CodecResult<SealedMerge> seal_merged_texts(MergeResult result, Engine& engine) {
  for (auto& [path, text] : result.texts) {
    auto address = seal_or_store(engine, text.bytes, text.visibility, text.published);
    if (!address) return std::unexpected(std::move(address.error()));
    result.merged.insert_or_assign(path, ManifestEntry{*address, std::move(text.visibility)});
  }
  return SealedMerge{std::move(result.merged), std::move(result.conflicts),
                     std::move(result.report)};
}

TreeSources tree_sources(const MergeResult& result) {
  TreeSources sources;
  for (const auto& [path, entry] : result.merged) {
    sources.insert_or_assign(path, TreeSource{entry.address});
  }
  for (const auto& [path, text] : result.texts) {
    sources.insert_or_assign(path, TreeSource{TreeSource::Text{text.bytes, text.published}});
  }
  return sources;
}

MergeReport preview_merge(const ManifestMap& ours, const ManifestMap& theirs,
                          const ManifestMap* base, const MergeReader& reader, std::uint64_t now) {
  MergeReport report;
  for (const auto& [path, their_entry] : theirs) {
    const PathOutcome outcome = merge_path(tree_merge_entry_at(&ours, path), their_entry,
                                           tree_merge_entry_at(base, path), reader, now);
    report.insert_or_assign(path, tree_merge_row(outcome));
  }
  return report;
}

}  // namespace varn::core
