#pragma once
// Naming a change on a shared primary. While any lane is registered over the store, the
// primary's own working tree does not author: it catches up, spawns and reaps lanes, and serves
// reads. Naming there is refused unless the user asserts with `--allow-primary` that the shared
// tree is theirs right now; the refusal first records the user's edits into the working change,
// so nothing is lost, and prints the `varn lane take` that carries them into a lane.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "varn-work/base/cli_error.hpp"
#include "varn-work/compare/tree_guards.hpp"

namespace varn::work {

struct Workspace;

// Nothing to say in a lane or on a primary without lanes; the override note when lanes are
// registered and `allow_primary` is set (`label` names the naming verb: "describe", "new -m");
// otherwise the refusal, code "error", after the capture (whose failure is returned unchanged).
std::expected<std::optional<std::string>, CliError> primary_naming_guard(
    Workspace& workspace, bool allow_primary, std::string_view label,
    const WorkingRecorder& record);

// The refusal of `varn apply-patch` on a shared primary: it records the patch as the working
// change under the patch's message, which is naming a change, and it takes no `--allow-primary`,
// so it points to a lane instead. `shown` is the patch as typed, `file` the path it was read from.
// None in a lane or on a primary without lanes. Nothing is captured or written.
std::optional<CliError> primary_apply_patch_refusal(const Workspace& workspace,
                                                    std::string_view shown,
                                                    const std::filesystem::path& file);

// One line per path, four spaces and the path with "/" separators, joined by line feeds.
std::string take_path_listing(std::span<const std::string> paths);

}  // namespace varn::work
