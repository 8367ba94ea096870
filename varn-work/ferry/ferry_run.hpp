#pragma once
// The driver of one `varn ferry` run: binding, the checkout's landed main, the refusals, the
// ingest of what git `main` holds that the marks do not and the fold of the position onto it, the
// projection of every signed version git lacks, and the advance of git `main`.
// What the run has to say is gathered in the report; rendering it is the verb's.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "varn-core/merge/tree_merge.hpp"
#include "varn-work/base/cli_error.hpp"

namespace varn::work {

struct Workspace;

struct FerryOptions {
  std::optional<std::string> git_dir;
  std::optional<std::string> dock;
  bool with_wip = false;
  bool seal_wip = false;
  bool adopt_absent = false;
};

struct FerryReport {
  std::vector<std::string> notes;
  std::optional<std::string> closing_line;
  std::optional<std::string> sealed;
  std::uint64_t ingested = 0;
  std::uint64_t projected = 0;
  std::uint64_t ticket_only = 0;
  // The working tree's outcome of folding the position onto landed main, path by path.
  core::MergeReport verdicts;
  // The fold moved the position (a catch-up may change the tree with nothing ingested or merged):
  // the run is then recorded, so undo sees it.
  bool moved = false;
};

std::expected<FerryReport, CliError> ferry_verb(Workspace& workspace, const FerryOptions& options);

}  // namespace varn::work
