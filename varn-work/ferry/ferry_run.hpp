#pragma once
// The driver of one `varn ferry` run: binding, the refusals, the ingest of what git `main` holds
// that the marks do not, the projection of every signed version git lacks, and the advance of
// git `main`. What the run has to say is gathered in the report; rendering it is the verb's.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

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
};

std::expected<FerryReport, CliError> ferry_verb(Workspace& workspace, const FerryOptions& options);

}  // namespace varn::work
