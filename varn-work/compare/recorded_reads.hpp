#pragma once
// Looking at recorded content without changing anything on disk: the bytes one path holds at one
// version (with the reason when they cannot be had), and the per-path difference between the two
// sides of a tree comparison, each path judged down the content ladder.

#include <expected>
#include <optional>
#include <set>
#include <string_view>

#include "varn-codec/ids.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/text/delta.hpp"

namespace varn::work {

struct Workspace;
struct TreeComparison;

struct RecordedRead {
  codec::Oid version;  // the version read
  // What that version's manifest gives the path; none when it has no entry.
  std::optional<codec::Visibility> visibility;
  // Absent, readable (bytes and address), burned or sealed (the address).
  DeltaSide side;
};

// The version a read uses when none is named: the recorded working change, else the pinned tip,
// else the first head; refused when nothing is recorded yet.
std::expected<codec::Oid, CliError> readable_version(const Workspace& workspace);

// The version a read verb reads: the explicit one, else readable_version's (the recorded working
// change, else the tip, else the first head); refused when nothing is recorded yet.
std::expected<codec::Oid, CliError> version_or_working(
    const Workspace& workspace, const std::optional<codec::Oid>& explicit_version);

// The path at the version (readable_version when none is given). A failure to choose the version
// or to open a held object is the error.
std::expected<RecordedRead, CliError> read_file_at_version(Workspace& workspace,
                                                           const std::optional<codec::Oid>& version,
                                                           std::string_view path);

// The burned addresses of the version's entries.
std::set<codec::Oid> burned_addresses(const Workspace& workspace, const codec::Oid& version);

// One row per changed path in the comparison's order, each side read (a moved path's old side at
// its old path) and compared, and the disclosure tally; the first side read that fails is the
// error.
std::expected<Delta, CliError> version_diff(Workspace& workspace, const TreeComparison& comparison);

// What the identity can read of one object at the view's time: its plaintext, or none when the
// object is kept from it (no key, an embargo still running, an expired grant, burned); damage is
// the error.
std::expected<std::optional<codec::Bytes>, CliError> entry_key_lookup(const core::ReadView& view,
                                                                      std::string_view identity,
                                                                      const codec::Oid& address);

}  // namespace varn::work
