/*
 * Adjusts the seals of captured files using the attribute rules that recorded versions hold. One
 * path gives a file back the stricter seal of the previous version when neither its bytes nor the
 * rules' decision moved; the other raises seals to what the rules of heads outside the working
 * line decide. Both read rules out of a recorded manifest and settle a path's seal through the
 * same link-aware helper. The second path ends in two forms, one answering adjusted visibilities
 * and one writing them into the capture.
 */
#include "varn-work/recording/carried_seals.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <vector>

#include "varn-codec/attributes.hpp"
#include "varn-codec/path_order.hpp"
#include "varn-codec/readers_now.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-work/tree/capture_seals.hpp"

namespace varn::work {

namespace {

// Looked up as a whole manifest path, so only the file at the root of the tree supplies rules
// here.
constexpr std::string_view kRuleFile = ".varnattributes";

// The rules the previous version records; none when they cannot be read whole and clean, since
// rules that are only guessed at cannot vouch that nothing changed.
std::optional<codec::AttributeRules> recorded_rules(const core::Engine& engine,
                                                    const codec::ManifestMap& recorded,
                                                    std::uint64_t now) {
  const auto file = recorded.find(std::string(kRuleFile));
  // A version without the file has an empty rule set, which is an answer the callers can judge by.
  // An empty optional is different: it makes them carry or hold nothing.
  if (file == recorded.end()) return codec::AttributeRules{};
  auto content = core::read_plaintext(engine, file->second.address, now);
  if (!content || content->kind != core::Content::Kind::kBytes) return std::nullopt;
  // The view borrows the bytes of `content`, which has to stay alive until parsing is done.
  const std::string_view text(reinterpret_cast<const char*>(content->bytes.data()),
                              content->bytes.size());
  codec::AttributeRules rules = codec::parse_attributes(text);
  // One problem discards the whole set, even when its other rules parsed.
  if (!rules.problems.empty()) return std::nullopt;
  return rules;
}

// The seal the rules decide for a captured path in the shape the capture found it: a link's by
// its own rule and its target's, joined with those of every path of the same file.
std::optional<codec::Seal> decided_seal(const codec::AttributeRules& rules,
                                        const CapturedLinks& links, std::string_view path) {
  const auto link = links.find(path);
  if (link == links.end()) return seal_for_path(rules, path);
  std::optional<codec::Seal> seal = seal_for_link(rules, path, link->second.source);
  for (const std::string& other : link->second.shared_with) {
    // Tested at the top of each round, so it catches both a link whose own decision gave no seal
    // and a join that gave none. One undecided path leaves the whole group undecided.
    if (!seal) return std::nullopt;
    const auto theirs_link = links.find(other);
    // A path of the same file may be a link itself or a plain path, and each is judged by its own
    // shape before it joins the others.
    const std::optional<codec::Seal> theirs =
        theirs_link == links.end() ? seal_for_path(rules, other)
                                   : seal_for_link(rules, other, theirs_link->second.source);
    if (!theirs) return std::nullopt;
    seal = codec::stricter_seal(*seal, *theirs);
  }
  return seal;
}

bool listed(std::span<const std::string> paths, std::string_view path) {
  return std::ranges::any_of(
      paths, [&](const std::string& each) { return codec::paths_equal(each, path); });
}

}  // namespace

void carry_recorded_seals(Workspace& workspace, const TreeCapture& capture,
                          const std::optional<codec::Oid>& previous,
                          std::span<const std::string> allowed_demotions,
                          std::span<core::WorkingFile> files) {
  if (!previous) return;
  const core::Engine& engine = workspace.engine;
  const codec::ChangeNode* node = engine.graph_node(*previous);
  if (node == nullptr) return;
  const codec::ManifestMap& recorded = node->manifest.entries();
  const core::ReadView view{engine, workspace.now};

  // Only a file the rules now seal more readably than its recorded entry is a candidate, which
  // a tree whose rules and links stand still never holds: nothing is opened for it.
  std::optional<std::optional<codec::AttributeRules>> rules_then;
  for (core::WorkingFile& file : files) {
    const auto entry = recorded.find(file.path);
    if (entry == recorded.end()) continue;
    const codec::Seal now{file.visibility, file.published};
    // A cheap first pass that opens no object: the recorded visibility is ranked as if
    // unpublished. A file recorded Internal and published, and still so now, gets past this test,
    // and the second ranking below drops it once the object's real published flag is known.
    if (codec::rank_seals(codec::Seal{entry->second.visibility, false}, now) !=
        codec::SealRank::kStricter) {
      continue;
    }
    // A path with consent keeps the seal the current rules gave it, so the demotion stays visible
    // to whatever judges it next.
    if (listed(allowed_demotions, file.path)) continue;
    auto published = core::object_is_published(engine, entry->second.address);
    if (!published) continue;
    const codec::Seal kept{entry->second.visibility, *published};
    if (codec::rank_seals(kept, now) != codec::SealRank::kStricter) continue;

    // The outer optional says whether the rules were looked up, the inner one whether they could
    // be read, so the lookup runs at most once per call and only when a candidate turns up.
    if (!rules_then) rules_then = recorded_rules(engine, recorded, workspace.now);
    // Rules that cannot be read fail every candidate alike, so the whole walk ends here. This
    // happens at the first candidate, before any file was altered.
    if (!*rules_then) return;
    const std::optional<codec::Seal> then = decided_seal(**rules_then, capture.links, file.path);
    // The old rules are applied to the path in the shape it has now, with the links of this
    // capture. If they decide anything but the present seal, the rules changed, and the new seal
    // has to stand on its own.
    if (!then || codec::rank_seals(*then, now) != codec::SealRank::kSame) continue;

    // The object is opened only when no comparable digest is at hand. One that does not open
    // leaves the file as captured.
    std::optional<codec::Oid> digest = core::comparable_content_digest(view, entry->second.address);
    if (!digest) {
      auto opened = core::open_content_digest(view, entry->second.address);
      if (!opened) continue;
      digest = *opened;
    }
    if (*digest != file.digest) continue;
    // Both halves are written together because they were ranked as one seal; moving only one could
    // leave a seal nobody compared.
    file.visibility = kept.visibility;
    file.published = kept.published;
  }
}

std::vector<codec::AttributeRules> standing_head_rules(const Workspace& workspace,
                                                       std::span<const codec::Oid> line) {
  std::vector<codec::AttributeRules> out;
  const core::Engine& engine = workspace.engine;
  const std::vector<codec::Oid> heads = repo_heads(workspace);
  if (heads.size() < 2) return out;
  for (const codec::Oid& head : heads) {
    // The walk goes from the line's version to the head, so a head counts as on the line when it
    // is one of those versions or something they descend from. With a line of C built on B, and
    // heads C and D, only D's rules are read.
    const bool on_line = std::ranges::any_of(line, [&](const codec::Oid& own) {
      return own == head || engine.graph_reaches(own, head);
    });
    if (on_line) continue;
    const codec::ChangeNode* node = engine.graph_node(head);
    if (node == nullptr) continue;
    auto rules = recorded_rules(engine, node->manifest.entries(), workspace.now);
    // Empty rule sets are dropped, so an empty result means there is nothing to hold files to and
    // the caller can stop before copying any entries.
    if (rules && !rules->rules.empty()) out.push_back(std::move(*rules));
  }
  return out;
}

bool hold_standing_rules(std::span<const codec::AttributeRules> rules, const TreeCapture& capture,
                         std::span<core::WorkingFile> files) {
  bool raised = false;
  // Each rule set starts from the seals the one before it left, so the effect of several heads
  // adds up.
  for (const codec::AttributeRules& each : rules) {
    for (core::WorkingFile& file : files) {
      // A path no rule there names is left to this tree's rules: a fallthrough is no rule.
      const auto link = capture.links.find(file.path);
      // A link also counts as named when a rule matches its source. The other paths of the same
      // file do not make it named, but their seals are joined in once it is.
      const bool named = codec::first_matching_rule(each, file.path).has_value() ||
                         (link != capture.links.end() &&
                          codec::first_matching_rule(each, link->second.source).has_value());
      if (!named) continue;
      const std::optional<codec::Seal> theirs = decided_seal(each, capture.links, file.path);
      if (!theirs) continue;
      const codec::Seal own{file.visibility, file.published};
      // The join can be stricter than both sides or give nothing. Internal and published against a
      // rule for Internal loses only the published flag; an embargo against a holder list gives no
      // join, and the file keeps its own seal.
      const std::optional<codec::Seal> held = codec::stricter_seal(own, *theirs);
      if (!held || *held == own) continue;
      // Two seals can differ in form and still rank the same. Such a pair must not count as
      // raised, since the callers take true to mean that a seal moved.
      if (codec::rank_seals(own, *held) == codec::SealRank::kSame) continue;
      file.visibility = held->visibility;
      file.published = held->published;
      raised = true;
    }
  }
  return raised;
}

namespace {

// The capture's files with the seals the standing rules hold them to; none when no seal moves.
std::optional<std::vector<core::WorkingFile>> held_files(const Workspace& workspace,
                                                         std::span<const codec::Oid> line,
                                                         const TreeCapture& capture) {
  const std::vector<codec::AttributeRules> standing = standing_head_rules(workspace, line);
  if (standing.empty()) return std::nullopt;
  std::vector<core::WorkingFile> files;
  files.reserve(capture.entries.size());
  for (const core::CapturedEntry& entry : capture.entries) {
    // One file per capture entry, in the same order. hold_capture_to_standing_rules pairs the two
    // lists by index, so nothing may be skipped or sorted here.
    files.push_back(core::WorkingFile{
        entry.path, entry.content_digest, entry.visibility,
        captured_path_published(capture.attribute_rules, capture.links, entry.path)});
  }
  if (!hold_standing_rules(standing, capture, files)) return std::nullopt;
  return files;
}

}  // namespace

std::optional<PathVisibilities> standing_held_visibilities(const Workspace& workspace,
                                                           std::span<const codec::Oid> line,
                                                           const TreeCapture& capture) {
  const auto files = held_files(workspace, line, capture);
  if (!files) return std::nullopt;
  // Keys and values point into `files`, which must outlive the map and keep its elements in place.
  std::map<std::string_view, const codec::Visibility*> held;
  for (const core::WorkingFile& file : *files) held.emplace(file.path, &file.visibility);
  PathVisibilities out = capture.visibilities;
  // A path with no captured entry is not in the map and keeps the visibility the capture gave it.
  for (auto& [path, visibility] : out) {
    if (const auto found = held.find(path); found != held.end()) visibility = *found->second;
  }
  return out;
}

void hold_capture_to_standing_rules(const Workspace& workspace, std::span<const codec::Oid> line,
                                    TreeCapture& capture) {
  auto files = held_files(workspace, line, capture);
  if (!files) return;
  std::map<std::string_view, const codec::Visibility*> held;
  for (std::size_t i = 0; i < files->size(); ++i) {
    capture.entries[i].visibility = (*files)[i].visibility;
    held.emplace((*files)[i].path, &(*files)[i].visibility);
  }
  // The capture holds visibilities in two lists. Both are updated, so that readers of either see
  // the same seal for a path.
  for (auto& [path, visibility] : capture.visibilities) {
    if (const auto found = held.find(path); found != held.end()) visibility = *found->second;
  }
}

}  // namespace varn::work
