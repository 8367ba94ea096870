#pragma once
// Settling recorded conflicts: each resolution is sealed, recorded as a new signed version,
// written to the working tree and noted in the stop record when a stopped operation covers its
// path; `conflicts` lists what is still open.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "varn-cli/outcome.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-codec/wire.hpp"
#include "varn-work/policy/allowances.hpp"
#include "varn-work/policy/spawn.hpp"

namespace varn::work {}  // namespace varn::work

namespace varn::work {
struct Workspace;
}  // namespace varn::work

namespace varn::cli {

// What a recorded resolution left: its content's address and the description of its version.
struct WrittenResolution {
  codec::Oid address;
  std::string description;
};

// Records `bytes` as the resolution of `path`, sealed under `visibility`, unless the file on disk
// holds an edit no change records that is not the resolution. The operation is recorded under
// `operation` as soon as the position is persisted.
std::expected<WrittenResolution, CliError> write_resolution(
    Workspace& workspace, std::string_view path, codec::ByteView bytes,
    const codec::Visibility& visibility, const Allowances& allowances, std::string_view operation);

// `varn resolve <path> <file>`: the file is read relative to the current directory.
VerbResult resolve_with_file(Workspace& workspace, std::string_view path, std::string_view file,
                             const Allowances& allowances);

// `varn resolve --tool <cmd> <path>`.
VerbResult resolve_with_tool(const Spawner& spawner, Workspace& workspace, std::string_view path,
                             std::string_view tool, const Allowances& allowances);

// `varn conflicts`: the stop line when a stop is recorded, then each open conflict's sides.
VerbResult show_conflict_sides(const Workspace& workspace);

}  // namespace varn::cli
