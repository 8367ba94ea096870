#pragma once
// The ticket write path: finding the ticket a verb writes to (refusing a ticket moved under this
// position's feet, or one this identity cannot read), opening one ticket file, the rules a space
// is checked against, and writing ticket files into the working tree after every path passed.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/wire.hpp"
#include "varn-ticket/files.hpp"
#include "varn-ticket/ids.hpp"
#include "varn-ticket/load.hpp"
#include "varn-ticket/read.hpp"
#include "varn-ticket/records.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/ticket/copied_source.hpp"

namespace varn::work {

struct Workspace;

struct TicketWriteTarget {
  ticket::TicketSpace space;
  ticket::TicketRecord meta;
};

// The file's bytes; none when this identity holds no key for it (a forge file so withheld is
// added to the loaded set's unreadable list). Counts the open by the file's kind.
std::expected<std::optional<codec::Bytes>, CliError> open_ticket_file(
    const ticket::LoadedTickets& loaded, Workspace& workspace,
    const ticket::LoadedTicketFile& file);

// open_ticket_file as the ticket readers take it.
ticket::TicketFileOpener ticket_file_opener(const ticket::LoadedTickets& loaded,
                                            Workspace& workspace);

// The ticket's space here and its `meta`, or why nothing may be written to it.
std::expected<TicketWriteTarget, CliError> ticket_for_write(Workspace& workspace,
                                                            const ticket::LoadedTickets& loaded,
                                                            std::string_view id);

// The working tree's `.varnattributes` rules with this identity's name. A missing file is no
// rule; one that cannot be read is refused, since taking it for no rule could seal a ticket file
// more widely than its rules say.
std::expected<ticket::SpaceRules, CliError> load_space_rules(const Workspace& workspace);

// Writes the files into the ticket's directory under the root, in order, after every path passed
// the space check and none passes through a symbolic link. Each file is put in place whole: its
// bytes go to a staging file beside it, flushed, then renamed to its name, so a kill leaves the
// old file or the new one. Staging files a killed write left in a directory written to are
// swept first. Exclusive creation refuses a file that exists, and on any failure removes what
// this call created before reporting it, so a retry starts clean; otherwise each file replaces
// the one of its name. A file whose bytes were copied from a file on disk is refused, before
// anything is written, when it lies in the repository's own files or a file of the tree they
// were read from is sealed more strictly. The repository paths written, in order.
struct CopiedFile {
  std::string name;  // the ticket file that holds the copied bytes, as named in the list
  const CopiedSource* source = nullptr;
  CopiedInto into = CopiedInto::kTicketBody;
  // The store of the repository written to, whose own files (and every working tree's over it)
  // the source must not lie in; none: only the written tree's `.varn` and `.git` are known.
  const core::StoreLayout* layout = nullptr;
};
std::expected<std::vector<std::string>, CliError> write_ticket_files(
    const std::filesystem::path& root, const ticket::SpaceRules& rules,
    const ticket::TicketSpace& space, const ticket::TicketId& id,
    const std::vector<ticket::TicketFileBytes>& files, bool exclusive,
    const std::optional<CopiedFile>& copied = std::nullopt);

// "this file is" / "these files are" published, and what the capture then asks.
std::string publish_note(std::size_t files);

// How a message names a space: "internal", "public" or the group's name.
std::string ticket_space_name(const ticket::TicketSpace& space);

// Writes one new event file under a fresh name into the ticket's directory of `space`, after the
// path passed the space check and, when its bytes were copied from `copied_from`, the check of
// the file they were read from; a name that exists already is refused, never overwritten. The
// repository path written.
std::expected<std::string, CliError> write_event(const Workspace& workspace,
                                                 const ticket::TicketSpace& space,
                                                 const ticket::TicketId& id,
                                                 const ticket::EventRecord& record,
                                                 const CopiedSource* copied_from = nullptr,
                                                 CopiedInto into = CopiedInto::kTicketBody);

}  // namespace varn::work
