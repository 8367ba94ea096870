#pragma once
// The event sub-verbs of `varn ticket` (comment, resolve, label, wait, attach) and `ticket move`:
// each adds files to a ticket in the working tree and rewrites none of its recorded files.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "varn-cli/outcome.hpp"
#include "varn-codec/wire.hpp"
#include "varn-ticket/ids.hpp"
#include "varn-ticket/load.hpp"
#include "varn-ticket/records.hpp"
#include "varn-work/ticket/copied_source.hpp"
#include "varn-work/ticket/ticket_write.hpp"

namespace varn::cli::verbs {

// The ticket an event is written to, after the author's key, the load and the guard passed.
struct EventTarget {
  ticket::TicketId id;
  std::string author;  // the identity's public key, 64 lower-case hex digits
  ticket::LoadedTickets loaded;
  work::TicketWriteTarget target;
};

// The id argument checked, or the refusal that names it.
std::expected<ticket::TicketId, CliError> event_ticket_id(std::string_view text);

// The steps every event sub-verb takes once its own words passed: the author's key, the load and
// the guard.
std::expected<EventTarget, CliError> event_target(Workspace& workspace, const ticket::TicketId& id);

// Writes the event file and answers with the text, the path written, and the notes: the forge's
// caveat first, then the sub-verb's own, then the published note for a published ticket. Bytes
// of the record copied from a file on disk name it in `copied_from`.
VerbResult write_event_outcome(Workspace& workspace, const EventTarget& target,
                               const ticket::EventRecord& record, std::string text,
                               const std::vector<std::string>& own_notes,
                               const work::CopiedSource* copied_from = nullptr,
                               work::CopiedInto into = work::CopiedInto::kTicketBody);

// `body_from` is the file the body was read from; none for standard input.
VerbResult ticket_comment(Workspace& workspace, std::string_view id, const codec::Bytes& body,
                          const work::CopiedSource* body_from = nullptr);
VerbResult ticket_resolve(Workspace& workspace, std::string_view id, const codec::Bytes& body,
                          std::string_view gist, const work::CopiedSource* body_from = nullptr);
VerbResult ticket_label(Workspace& workspace, std::string_view id, std::string_view label,
                        bool remove);
VerbResult ticket_wait(Workspace& workspace, std::string_view id, std::string_view target,
                       bool clear);
// `size` is the size the cap is judged on, which for a file too large to read is larger than
// `bytes`; `file` is where the bytes were read.
VerbResult ticket_attach(Workspace& workspace, std::string_view id, std::string_view name,
                         const codec::Bytes& bytes, std::uint64_t size, bool allow_reveal,
                         const work::CopiedSource* file = nullptr);
VerbResult ticket_move(Workspace& workspace, std::string_view id,
                       const ticket::TicketSpace& destination, bool allow_demote);

}  // namespace varn::cli::verbs
