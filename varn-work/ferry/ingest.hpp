#pragma once
// The git-to-repository half of a ferry run: every commit git `main` holds that the marks do not
// becomes a mark. A commit that names a version this store holds is its projection and is only
// marked; any other commit is taken in as a change version built on its first mapped parent. The
// ingest never widens what the repository sealed more narrowly, never overwrites content this
// identity cannot read, never carries tickets, and rolls back what it minted when it fails.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "varn-codec/attributes.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/git_handles.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/ferry/binding.hpp"
#include "varn-work/ferry/ferry_run.hpp"

namespace varn::work {

struct Workspace;

// One change to a path of the manifest an ingested version is built from, in diff order.
struct IngestStore {
  std::string path;
  codec::Bytes bytes;
  codec::Visibility visibility;
  // Filed as a published object anyone may read; only ever set for a path whose object was
  // published before.
  bool published = false;
  bool operator==(const IngestStore&) const = default;
};
// The first parent's entry, placed unchanged.
struct IngestReuse {
  std::string path;
  codec::ManifestEntry entry;
  bool operator==(const IngestReuse&) const = default;
};
struct IngestDelete {
  std::string path;
  bool operator==(const IngestDelete&) const = default;
};
using IngestEntry = std::variant<IngestStore, IngestReuse, IngestDelete>;

// What a pass over git `main` found (the fetch's ingest has its own report).
struct MainIngestReport {
  // The versions this pass minted, in ingest order.
  std::vector<codec::Oid> ingested;
  // The version the primary position was settled on before the pass.
  std::optional<codec::Oid> primary;
  // The version git `main`'s tip maps to after the pass.
  std::optional<codec::Oid> main_version;
};

// Takes in what git `main` holds that the marks do not, adding its notes and count to the
// report. Nothing when git `main` has no tip. The marks change in memory only; a failure rolls
// back the versions the pass minted (they join the abandoned set).
std::expected<std::optional<MainIngestReport>, CliError> ingest_git_main(Workspace& workspace,
                                                                         GitMirror& mirror,
                                                                         FerryReport& report,
                                                                         bool adopt_absent);

// record_ingested_change without persisting: the pass persists its versions together.
std::expected<codec::Oid, CliError> mint_ingested_change(Workspace& workspace,
                                                         const codec::ManifestMap& base,
                                                         std::span<const IngestEntry> entries,
                                                         std::vector<codec::Oid> parents,
                                                         std::string message, bool is_signed);

// Mints one ingested version: the entries applied to a copy of the base manifest, then a
// version of this identity (signed later by the caller) or a foreign one with no author, and
// the position persisted.
std::expected<codec::Oid, CliError> record_ingested_change(Workspace& workspace,
                                                           const codec::ManifestMap& base,
                                                           std::span<const IngestEntry> entries,
                                                           std::vector<codec::Oid> parents,
                                                           std::string message, bool is_signed);

// The text of the blob the tree's own top-level entry of that name points to; empty when there
// is none, it is no blob, it cannot be loaded or it is not UTF-8.
std::string read_tree_text(git_repository* repository, const git_tree* tree, std::string_view name);

// The visibility the first matching rule gives the path (Internal when none matches) and whether
// that rule publishes it.
struct RuleVisibility {
  codec::Visibility visibility;
  bool published = false;
};
RuleVisibility path_rule_visibility(const codec::AttributeRules& rules, std::string_view path);

// Same tier; Embargoed compares the reveal times, Restricted the holder lists in order.
bool visibility_equal(const codec::Visibility& a, const codec::Visibility& b);

// Whether `x` is sealed more narrowly than `r` by tier alone (Internal, then Restricted, then
// Embargoed): two values of one tier are never narrower than each other.
bool visibility_narrower(const codec::Visibility& x, const codec::Visibility& r);

}  // namespace varn::work
