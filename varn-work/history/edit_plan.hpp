#pragma once
// Reopening a finalized tip change for amending (`edit`) and copying a version as a fresh change
// (`duplicate`). Both planners are pure: they read what the verb's wrapper gathered from the
// workspace and the change graph, decide whether the edit can be done, and return the plan the
// refit executor carries out or the refusal, without touching anything.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-work/recording/refit_refusal.hpp"
#include "varn-work/refit/refit.hpp"

namespace varn::work {

// One version of the matched change that is neither abandoned nor superseded.
struct EditLiveVersion {
  std::vector<codec::Oid> parents;
  codec::Oid version{};
  bool finalized = false;        // carries a signature
  bool has_descendants = false;  // some version lists it as a parent
};

struct EditInput {
  std::string prefix;                    // as the user typed it
  std::vector<codec::ChangeId> matches;  // changes whose letters start with the prefix
  std::vector<EditLiveVersion> live;     // of the single match; read only when there is one
  bool in_progress = false;              // the working change holds recorded work
  bool clean = true;                     // the working tree holds no uncaptured edits
};

// A Reopen plan, or the first refusal met: work in progress, uncaptured edits, no or several
// matching changes, no or several live versions, an unsigned version, a version with children.
std::expected<RefitPlan, RefitRefusal> plan_edit(const EditInput& input);

struct DuplicateInput {
  // The graph holds the source; the manifest is read only then.
  bool source_known = false;
  codec::ManifestMap source_manifest;
  std::string source_description;  // empty when the source has none
  codec::Oid source{};
  std::optional<codec::Oid> after;           // named by `--after`
  std::optional<codec::Oid> default_parent;  // the wrapper's insertion point otherwise
  bool source_is_draft = false;              // an author key and no signature
};

// A Duplicate plan placed after `--after`, else the default parent, else as a new root; refused
// only when the graph does not hold the source.
std::expected<RefitPlan, RefitRefusal> plan_duplicate(const DuplicateInput& input);

}  // namespace varn::work
