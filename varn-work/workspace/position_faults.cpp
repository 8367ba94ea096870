/*
 * Turns one position record fault into text: a clause naming the file and version, a line on the
 * operation that last wrote it and, for a refusal, the repair that applies. Both message builders
 * go through the same clause, history and writer helpers, so a listed fault and a refused one read
 * alike. The flag at the end carries no text: it is process-wide state that a verb sets first and
 * other code reads afterwards.
 */
#include "varn-work/workspace/position_faults.hpp"

#include <fmt/format.h>

#include <atomic>

#include "varn-codec/ids.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/working_change_file.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::work {

namespace {

// Starts false and is only ever set to true, so once a verb sets it the answer holds for the rest
// of the process. Atomic, so a set and a read on different threads do not race.
std::atomic<bool> g_faulty_records_open{false};

core::PositionRecordHistory fault_history(const core::StoreLayout& layout,
                                          const core::PositionRecordFault& fault) {
  // The history is worked out against the versions held on disk. Without that set a default
  // history is returned instead of an error, so a message can still be built.
  const std::optional<core::HeldVersion> held = core::held_versions_on_disk(layout);
  if (!held) return {};
  return core::position_record_history(layout, fault, *held);
}

std::string writer_line(const core::PositionRecordHistory& history) {
  if (!history.last_writer) return "  the operation log records no operation that wrote it\n";
  const auto& writer = *history.last_writer;
  // Kind and description come from the recorded operation, so both pass through cage_control_chars
  // before they join the message.
  return fmt::format("  the last operation that wrote it is op {} ({}: {}){}\n", writer.number,
                     cage_control_chars(writer.kind), cage_control_chars(writer.description),
                     writer.holds_now
                         ? ", and what it holds now is what that operation wrote"
                         : ", and it has changed since without an operation recording it");
}

// "names version 1a2b3c4d, which this store's graph does not hold", or why the version a
// working change holds is no version at all.
std::string fault_clause(const core::PositionRecordFault& fault) {
  // Four bytes print as eight hex digits: an id starting 1a 2b 3c 4d shows as 1a2b3c4d.
  const std::string version = codec::hex_encode(fault.fault.named.span().first(4));
  // Only this kind gets its own wording; any other kind, a newly added one included, falls through
  // to the missing-version text.
  if (fault.fault.kind == core::PositionCopyFault::Kind::kDoesNotHash) {
    return fmt::format("holds a version under the id {}, and its content does not hash to that id",
                       version);
  }
  return fmt::format("names version {}, which this store's graph does not hold", version);
}

}  // namespace

std::string position_fault_lines(const core::StoreLayout& layout,
                                 const core::PositionRecordFault& fault) {
  return fmt::format("{} {}\n{}", display_path(fault.file), fault_clause(fault),
                     writer_line(fault_history(layout, fault)));
}

std::string position_fault_refusal(const core::StoreLayout& layout,
                                   const core::PositionRecordFault& fault) {
  // A working change that cannot be read leaves its versions out of what the position is judged
  // against: the file that names one is then blamed for damage that is not its own.
  if (auto working = core::load_working_change_raw(layout); !working) {
    // Returns before the history is looked up, so this refusal names the working change's file
    // instead of the fault's and offers no repair from the log.
    return fmt::format(
        "{} cannot be read: {} — it holds this position's working change, so nothing reads past "
        "it and nothing was written. Make the file readable (check its owner and mode) and run "
        "the command again",
        display_path(core::working_change_path(layout)), working.error().message());
  }
  // Looked up once and used for both the writer line and the choice of repair, so the two describe
  // the same reading of the log.
  const core::PositionRecordHistory history = fault_history(layout, fault);
  std::string text = fmt::format(
      "{} is damaged: it {}. Read as it stands it would leave this position without its parent "
      "(every file shown as added, no history, and the next `varn new` signing a root that holds "
      "the whole tree), so nothing reads past it and nothing was written.\n{}",
      display_path(fault.file), fault_clause(fault), writer_line(history));
  // A sound copy wins over the lane advice. The one argument fills both {0} places: for op 12 the
  // text says `varn op restore 12` and "as op 12 left them".
  if (history.sound_copy) {
    text += fmt::format(
        "  `varn op restore {0}` writes the position's files back as op {0} left them; `varn "
        "verify` checks every position's files",
        *history.sound_copy);
  } else if (core::is_lane_position(layout)) {
    text +=
        "  no operation in this lane's log holds a sound copy of it: copy out what is yours in the "
        "lane, then reap it from the primary (`varn lane rm`) and spawn it again; `varn verify` "
        "checks every position's files";
  } else {
    text +=
        "  no operation in the log holds a sound copy of it: restore .varn/ from a backup; `varn "
        "verify` checks every position's files";
  }
  return text;
}

void open_positions_with_faulty_records() {
  g_faulty_records_open = true;
}

bool positions_with_faulty_records_open() {
  return g_faulty_records_open;
}

}  // namespace varn::work
