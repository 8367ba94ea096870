#pragma once
// The one door through which a verb's work reaches its position: the store-side state, the
// position's view state and graph file, and the `working`/`next-change` pair, the last with a
// compare-and-swap under the store lock against what the handle read.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

// Whether a persist that changes only the slot also checks that no other process moved the view
// since this handle read it. A step whose slot only makes sense on the view it read (a fresh
// change started on it) asks for the check; otherwise the view is compared only when this handle
// changed it and is about to write it.
enum class ViewGuard : std::uint8_t { kWhenWritten, kAlways };

// Position files a step writes only once its persist has passed the compare under the store
// lock, so that a persist refused for a lost race leaves them as they were: the tip (when set, the
// value to write) and whether the cached tree hash goes.
struct StagedPositionFiles {
  std::optional<std::optional<codec::Oid>> tip;
  bool drop_tree_hash = false;
};

std::expected<void, CliError> persist_position(Workspace& workspace,
                                               ViewGuard guard = ViewGuard::kWhenWritten,
                                               const StagedPositionFiles& staged = {});

// "write working state: {}": an I/O failure while writing one of the position's files, the
// error's text naming the file ("{file}: {why}").
CliError write_state_error(const std::filesystem::path& file, const std::error_code& error);

// The details of a lost race on the position files: one text per part that moved on disk.
std::vector<std::string> position_race_detail(const PositionFiles& on_disk,
                                              const PositionFiles& as_read,
                                              const PositionFiles& target);

// "another varn command moved this position while this one ran (...)", the whole refusal.
std::string position_race_message(std::string_view details);

}  // namespace varn::work
