#pragma once
// `varn ticket`: the entry picks the sub-verb, each sub-verb's file checks its words and reads what
// comes from outside the repository (a body, an attachment) before the repository is opened, then
// hands the checked arguments to its handler.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn-cli/outcome.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-ticket/ids.hpp"
#include "varn-work/ticket/copied_source.hpp"
#include "varn-work/ticket/ticket_load.hpp"
#include "varn-work/ticket/ticket_write.hpp"

namespace varn::cli::verbs {

// The body given by --body-file (a file, or standard input for "-"), normalised; none without
// the flag. An empty file is an empty body, which counts as given. A file also tells where it
// lay, so the writer can hold its bytes to the rules of the tree they came from.
struct BodyFlag {
  std::optional<codec::Bytes> body;
  std::optional<work::CopiedSource> source;  // none for standard input
};
std::expected<BodyFlag, CliError> read_body_flag(const VerbArgs& args);

// A ticket's `body` file as the copy of the file --body-file named, into the repository whose
// store `layout` describes; none for standard input.
std::optional<work::CopiedFile> copied_body(const std::optional<work::CopiedSource>& source,
                                            work::CopiedInto into, const core::StoreLayout& layout);

// The space the flags name, none when no space flag is given. Group names are checked as the list
// is built, so a bad name is reported before a conflict between flags.
std::expected<std::optional<ticket::TicketSpace>, CliError> space_from_flags(const VerbArgs& args,
                                                                             bool accepts_internal);


// The text outcome of a writing sub-verb: the text on standard output; on standard error
// "wrote {paths}" with the note that the files ride along, then each note.
OutcomePtr write_outcome(std::string text, const std::vector<std::string>& paths,
                         const std::vector<std::string>& notes);

// The first positional word after the sub-verb word itself, and the second.
std::optional<std::string> ticket_positional(const VerbArgs& leaf_args, std::size_t index);

struct TicketNewArgs {
  std::string title;
  std::optional<std::string> kind;
  std::optional<std::string> parent;
  std::vector<std::string> waits_on;
  std::optional<codec::Bytes> body;
  std::optional<work::CopiedSource> body_source;
  ticket::TicketSpace space;
};

struct TicketEditArgs {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> kind;
  // The --parent value as given: "-" clears the parent, any other value sets it.
  std::optional<std::string> parent;
  std::optional<codec::Bytes> body;
  std::optional<work::CopiedSource> body_source;
};

// Where `ticket new` draws its 16 id bytes; the secure random source in normal use.
using TicketIdSource = std::function<std::expected<ticket::TicketIdBytes, CliError>()>;

std::expected<TicketNewArgs, CliError> ticket_new_args(const VerbArgs& leaf_args);
std::expected<TicketEditArgs, CliError> ticket_edit_args(const VerbArgs& leaf_args);

// The handlers of the sub-verbs this build carries.
VerbResult ticket_new(Workspace& workspace, const TicketNewArgs& args,
                      const TicketIdSource& id_source);
VerbResult ticket_edit(Workspace& workspace, const TicketEditArgs& args);

// Each sub-verb from its checked words: the argument steps, then its handler (or the refusal of
// one this build does not carry).
VerbResult run_ticket_new(const VerbArgs& leaf_args);
VerbResult run_ticket_show(const VerbArgs& leaf_args);
VerbResult run_ticket_comment(const VerbArgs& leaf_args);
VerbResult run_ticket_resolve(const VerbArgs& leaf_args);
VerbResult run_ticket_label(const VerbArgs& leaf_args);
VerbResult run_ticket_wait(const VerbArgs& leaf_args);
VerbResult run_ticket_edit(const VerbArgs& leaf_args);
VerbResult run_ticket_frontier(const VerbArgs& leaf_args);
VerbResult run_ticket_move(const VerbArgs& leaf_args);
VerbResult run_ticket_attach(const VerbArgs& leaf_args);

}  // namespace varn::cli::verbs
