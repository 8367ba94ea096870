#pragma once
// One change's recorded tree written as an archive file: what this identity can read of it,
// limited by a pathspec and nested under a prefix, with the report of what made it in and why
// the rest did not.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "varn-work/base/cli_error.hpp"
#include "varn-work/export/tar_writer.hpp"
#include "varn-work/text/path_patterns.hpp"

namespace varn::work {

struct Workspace;

// Quoted in the refusals of a selector or revset that names other than one change.
inline constexpr std::string_view kArchiveWhy =
    "`varn archive` writes ONE tarball of ONE change's recorded tree";

struct ArchiveRequest {
  std::string output;  // the file, as given: relative to the current directory
  std::optional<std::string> selector;
  std::optional<std::string> prefix;  // the `--prefix` value as given
  ArchiveFormat format = ArchiveFormat::kUstar;
  Pathspec pathspec;
};

// What the report says of one written archive.
struct ArchiveTally {
  std::string output;               // as given
  std::vector<std::string> burned;  // kept paths whose content was burned, path order
  std::uint64_t members = 0;        // n: written
  std::uint64_t kept = 0;           // S: the change's paths the pathspec kept
  std::uint64_t total = 0;          // M: the change's paths
  std::string version_hex8;
  std::uint64_t size = 0;  // of the written file
  std::string identity;
  std::vector<std::string> pathspec;  // the entries as written; empty without a pathspec
};

// The burned lines, the sealed-omission line and the summary, each ending in a line feed.
std::string archive_report_text(const ArchiveTally& tally);

// Reads, checks, builds and writes the archive (replacing the file whole, never through a link
// at its name); the report. Refusals come before the file is touched.
std::expected<std::string, CliError> write_archive(Workspace& workspace,
                                                   const ArchiveRequest& request);

}  // namespace varn::work
