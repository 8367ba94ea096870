#pragma once
// The view state of a position: its heads, working change, conflict and settled records, dock,
// abandoned versions, bisect and stopped operation. These entries, and no others, move with undo
// and op restore (the operation log captures them). Here: re-applying a captured view, and the two
// checks that guard a position's view when a verb writes it back (did this verb change it, and
// did another process move it meanwhile).

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/op_log_file.hpp"

namespace varn::core {

// Rewrites the view-state entries to the captured slots (and the position files of the set named
// "main"), removing those captured as absent; no other entry is touched. Every new file is staged
// first, and a failure while publishing puts back what was already replaced, so a failed apply
// leaves the old view whole and an apply that returns success left the new one whole. Every
// version the heads or the position files of either view name stays in the `working-change` file
// until those files are published (a file holding both views' working versions goes first, the
// new one last), so a process killed between two files leaves a position that names only versions
// it holds.
// A failure names, through `failed_file` when given, the file it was met at.
IoResult apply_op_view(const std::array<std::optional<Bytes>, kViewSlots>& slots,
                       std::span<const OpPositionFiles> position_files, const StoreLayout& layout,
                       std::filesystem::path* failed_file = nullptr);
// Makes publishing fail at the file of the given index (in publishing order) so
// tests can watch the rollback; none restores normal running.
void fail_view_publish_at_for_testing(std::optional<std::size_t> index);

// Heads told for a message: "none" when absent or empty, else each id's first 8 hex digits
// separated by single spaces.
std::string view_entry_label(const std::optional<std::vector<codec::Oid>>& heads);

// Whether this engine's graph view differs from its baseline (true without a baseline or when the
// layout's heads path is not the baseline's). Reads no file.
bool position_view_changed(const Engine& engine, const StoreLayout& layout);
inline bool graph_view_changed(const Engine& engine, const StoreLayout& layout) {
  return position_view_changed(engine, layout);
}

// Run under the store lock just before the view is written: none when the position on disk is
// still as this engine read it (or already exactly what it is about to write); otherwise the race
// text naming what moved. A file that cannot be read or decoded is the codec's error.
codec::CodecResult<std::optional<std::string>> check_position_unmoved(const Engine& engine,
                                                                      const StoreLayout& layout);
inline codec::CodecResult<std::optional<std::string>> capture_view_state(
    const Engine& engine, const StoreLayout& layout) {
  return check_position_unmoved(engine, layout);
}

inline constexpr std::string_view kPositionRacePrefix =
    "another varn command moved this position while this one ran (";

}  // namespace varn::core
