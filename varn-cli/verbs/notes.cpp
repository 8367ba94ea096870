// `varn notes add|append|remove|show [<selector>]`: free text on a recorded change, kept as a
// register of signed records beside it, never amending it.

#include <fmt/format.h>

#include "varn-cli/handlers.hpp"
#include "varn-cli/leaves.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/render/attestation_listing.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-work/attest/notes_register.hpp"
#include "varn-work/attest/plaintext_gate.hpp"
#include "varn-work/attest/record_path.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/text/text.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli::verbs {

namespace {

// Keeps free-text notes on a recorded change as signed records. run_notes picks the sub-verb and
// checks its words before opening the repository, then goes to show_notes or write_note. Both
// resolve the subject, HEAD by default, and pass the plaintext gate first. A write reads this
// identity's current note and adds a record one generation higher; earlier records stay, and an
// empty text stands for a removal. Reading the note and persisting its successor must happen
// within one write turn, or two writers could choose the same generation.
enum class NoteWrite : std::uint8_t { kAdd, kAppend, kRemove };

constexpr std::string_view kNotesUsage =
    "usage: varn notes add [<selector>] -m <text> | append [<selector>] -m <text> | show "
    "[<selector>] | remove [<selector>]";

CliError notes_usage_error(std::string message) {
  return cli_error(fmt::format("{}\n\n{}", message, kNotesUsage), "error");
}

std::string notes_short_hex(const codec::Oid& id) {
  // Four bytes give eight hex digits. This short form is for messages; lookups and records use the
  // full id.
  return format_hex(std::span(id.data(), 4));
}

std::expected<std::string, CliError> note_message(bool append,
                                                  const std::optional<std::string>& message) {
  if (!message) {
    return std::unexpected(
        cli_error(fmt::format("usage: varn notes {} [<selector>] -m <text>  (the text is the note)",
                              append ? "append" : "add"),
                  "error"));
  }
  // Tests for exactly empty, so a text of one space passes. Without this check `add -m ""` would
  // record a removal while reporting a note.
  if (message->empty()) {
    return std::unexpected(cli_error(
        "an empty note is how this lane records a REMOVAL — write the text, or run `varn notes "
        "remove` if that is what you meant",
        "error"));
  }
  return *message;
}

std::expected<OutcomePtr, CliError> write_note(Workspace& workspace, NoteWrite kind,
                                               const std::optional<std::string>& selector,
                                               const std::optional<std::string>& message) {
  auto subject = resolve_attestation_subject(workspace, selector.value_or("HEAD"));
  if (!subject) return std::unexpected(std::move(subject.error()));
  if (auto gate = plaintext_gate(workspace, *subject); !gate) {
    return std::unexpected(std::move(gate.error()));
  }
  // The key is dereferenced below to find this identity's own records, so its absence has to stop
  // the write here.
  if (!workspace.own_public_key) {
    return std::unexpected(
        cli_error("no identity keypair — run `varn keygen` to generate one", "error"));
  }
  const std::string id = notes_short_hex(*subject);
  // Held until the new record is persisted, so the next writer folds it.
  auto turn = take_note_write_turn(workspace, *subject);
  if (!turn) return std::unexpected(std::move(turn.error()));
  // Read after the turn is taken; an earlier read could miss a record that another writer was
  // about to persist.
  const std::vector<codec::Attestation> records =
      core::attestations_of_subject(workspace.engine, *subject);
  const std::optional<OwnNote> own = own_note(records, *subject, *workspace.own_public_key);
  // A first note gets generation 0, and one that follows generation 2 gets 3. Removals take a
  // number in the same way, since they are records too.
  const std::uint64_t generation = own ? own->generation + 1 : 0;
  const std::vector<std::string> existing = own ? own->texts : std::vector<std::string>{};
  std::string text;
  switch (kind) {
    case NoteWrite::kAdd: {
      // The test is on the texts and not on own, so an earlier record with no text left does not
      // block a new note, while its generation still counts.
      if (!existing.empty()) {
        return std::unexpected(cli_error(
            fmt::format("{} already carries a note by this identity — `varn notes append` "
                        "extends it, `varn notes remove` withdraws it first",
                        id),
            "error"));
      }
      auto added = note_message(false, message);
      if (!added) return std::unexpected(std::move(added.error()));
      text = std::move(*added);
      break;
    }
    case NoteWrite::kAppend: {
      // The current note may hold several texts, and they are joined into one. With "a" and "b"
      // present, appending "c" records "a", "b" and "c" on three lines.
      for (std::size_t i = 0; i < existing.size(); ++i) {
        if (i > 0) text += '\n';
        text += existing[i];
      }
      // With no earlier text no separator is added, and append then records the same text as add
      // would. Unlike add and remove, this case has no refusal for what it finds.
      if (!text.empty()) text += '\n';
      auto appended = note_message(true, message);
      if (!appended) return std::unexpected(std::move(appended.error()));
      text += *appended;
      break;
    }
    case NoteWrite::kRemove:
      if (existing.empty()) {
        return std::unexpected(cli_error(
            fmt::format("{} carries no note by this identity to remove — `varn notes show {}` "
                        "lists what is here",
                        id, id),
            "error"));
      }
      // Leaves text empty, which is how the record below says that the note is withdrawn.
      break;
  }
  // One call serves the three kinds, which differ here in the text alone. The record holds the
  // full note and not a difference, so append has to join the old text first.
  if (auto recorded =
          record_attestations(workspace, *subject, {NoteRole{codec::NoteRecord{generation, text}}});
      !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  if (kind == NoteWrite::kRemove) {
    return text_outcome(fmt::format(
        "removed this identity's note on {}\n  nothing was deleted — the withdrawal is one more "
        "signed record beside the note it supersedes\n",
        id));
  }
  // Echoes the text as recorded, so after an append the earlier lines are shown as well.
  return text_outcome(fmt::format("noted {}\n{}", id, cage_received_lines(indent_note(text))));
}

std::expected<OutcomePtr, CliError> show_notes(Workspace& workspace,
                                               const std::optional<std::string>& selector) {
  auto subject = resolve_attestation_subject(workspace, selector.value_or("HEAD"));
  if (!subject) return std::unexpected(std::move(subject.error()));
  // Refused like the writes: nothing of this lane is shown about a change it may not carry text
  // on, so every sub-verb answers such a change alike.
  if (auto gate = plaintext_gate(workspace, *subject); !gate) {
    return std::unexpected(std::move(gate.error()));
  }
  const AttesterNaming naming = load_attester_naming(workspace);
  AttestationRows rows;
  const std::string id = notes_short_hex(*subject);
  // Rows are taken by non-const reference because the role is moved out of each one below.
  for (NoteRow& row : trusted_notes(workspace, *subject)) {
    const std::string name = attester_name(naming, row.signer);
    rows.text += fmt::format("  {}:\n{}", cage_received_text(name),
                             cage_received_lines(indent_note(row.text)));
    // The record keeps the signer's name as loaded, while the text above has it caged. The role is
    // moved last, after the row's text has been formatted.
    rows.records.push_back({name, std::move(row.role), *subject, row.signer, true});
  }
  // The right side is built in full before it is assigned, so rows.text can be both its input and
  // its target. Emptiness is judged by the records.
  rows.text = rows.records.empty() ? fmt::format("no notes on {}\n", id)
                                   : fmt::format("notes on {}\n{}", id, rows.text);
  return std::make_unique<AttestationListing>(std::move(rows));
}

}  // namespace

VerbResult run_notes(const VerbArgs& args) {
  const std::span<const ArgSpec> leaves = leaves_of("notes");
  const std::optional<std::string> sub = args.subcommand_word(leaves);
  // There is no default sub-verb here, so a bare `varn notes` gets the usage text.
  if (!sub) return std::unexpected(notes_usage_error("varn notes takes a subcommand"));
  const ArgSpec* leaf = find_leaf(leaves, *sub);
  if (leaf == nullptr) {
    return std::unexpected(
        notes_usage_error(fmt::format("unknown notes subcommand '{}'", cage_echo(*sub))));
  }
  auto parsed = args.parse_leaf_args(*leaf, leaves);
  if (!parsed) return std::unexpected(cli_error(std::move(parsed.error())));
  const std::vector<std::string> words = parsed->positionals();
  // words[0] is the sub-verb itself, so `varn notes add abc -m x` has its selector at index 1.
  // When it is left out, the functions above fall back to HEAD.
  const std::optional<std::string> selector =
      words.size() > 1 ? std::optional<std::string>(words[1]) : std::nullopt;
  const bool writes_text = *sub == "add" || *sub == "append";
  std::optional<std::string> message;
  if (writes_text) {
    const std::string usage =
        fmt::format("usage: varn notes {} [<selector>] -m <text>  (the text is the note)", *sub);
    auto value = parsed->checked_message_value(usage);
    if (!value) return std::unexpected(std::move(value.error()));
    message = std::move(*value);
  }

  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  if (*sub == "show") return show_notes(*workspace, selector);
  // Whatever is not show, add or append becomes a removal. That holds while the leaf table has
  // just these four names; a new one would need its own branch before this line, or it would
  // remove notes.
  const NoteWrite kind = *sub == "add"      ? NoteWrite::kAdd
                         : *sub == "append" ? NoteWrite::kAppend
                                            : NoteWrite::kRemove;
  return write_note(*workspace, kind, selector, message);
}

}  // namespace varn::cli::verbs
