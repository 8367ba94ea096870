// `varn ticket show <ticket-id>`: one ticket whole, read the way `varn tickets` reads, as human
// text or one JSON document; a map adds its decisions and frontier. A ticket this identity holds
// no key for is shown as existing and withheld, with exit status 0.

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <utility>

#include "varn-cli/json.hpp"
#include "varn-cli/verbs/history/adopt_catch_up.hpp"
#include "varn-cli/verbs/ticket/show_json.hpp"
#include "varn-cli/verbs/ticket/ticket_verbs.hpp"
#include "varn-work/position/author.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/ticket/ticket_frontier.hpp"
#include "varn-work/ticket/ticket_show.hpp"
#include "varn-work/ticket/ticket_write.hpp"

namespace varn::cli::verbs {

namespace {

// Loads one ticket as a row and turns it into both human text and JSON before the outcome exists,
// so render merely picks one, and a failure in either form fails the command whatever the mode. A
// row holds either a readable TicketView or a withheld ticket, and the JSON is much shorter for
// the latter. The JSON is built by appending to one string: the helpers add separators and keys as
// they go, so the order of the calls is the order of the members.
class TicketShowOutcome : public Outcome {
 public:
  TicketShowOutcome(std::string human, std::string json, std::optional<std::string> note)
      : human_(std::move(human)), json_(std::move(json)), note_(std::move(note)) {}
  std::string render(OutputMode mode) const override {
    return mode == OutputMode::kJson ? json_ + "\n" : human_;
  }
  std::optional<std::string> note() const override { return note_; }

 private:
  std::string human_;
  std::string json_;
  std::optional<std::string> note_;
};

// The comma comes first, so the object must already hold a member when this is called. The key is
// copied without escaping, so it must contain nothing that JSON would need escaped.
void write_show_member(std::string_view key, std::string& out) {
  out += ",\"";
  out += key;
  out += "\":";
}

// The header under its key with "-" as "_": a string, or null when the record lacks it.
void write_show_header(const ticket::TicketRecord& record, std::string_view key, std::string& out) {
  // Only this copy is changed: the lookup below needs the key as the record spells it, so
  // created-at is read and created_at is written.
  std::string member(key);
  for (char& c : member) {
    if (c == '-') c = '_';
  }
  write_show_member(member, out);
  const std::optional<std::string_view> value = ticket::header_value(record.headers, key);
  if (value) {
    write_json_string(*value, out);
  } else {
    out += "null";
  }
}

// An empty list is written as [], where a missing header is written as null.
void write_show_strings(std::string_view key, const std::vector<std::string>& texts,
                        std::string& out) {
  write_show_member(key, out);
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += ',';
    write_json_string(texts[i], out);
  }
  out += ']';
}

std::expected<void, CliError> write_show_events(const TicketView& view, ticket::EventKind kind,
                                                std::string& out) {
  // Binds to the view's own list without copying it. A kind that is neither comment nor resolution
  // falls through to the attachments.
  const std::vector<ticket::TicketEvent>& events =
      kind == ticket::EventKind::kComment      ? view.comments
      : kind == ticket::EventKind::kResolution ? view.resolutions
                                               : view.attachments;
  out += '[';
  for (std::size_t i = 0; i < events.size(); ++i) {
    const ticket::TicketEvent& event = events[i];
    if (i != 0) out += ',';
    // The first member is written by hand, as write_show_member would put a comma right after the
    // opening brace.
    out += "{\"id\":";
    write_json_string(event.name, out);
    write_show_header(event.record, "author", out);
    // An attachment is described by author, name and size, and its content is left out. It skips
    // the text step below, and since continue also skips the shared closing brace, it writes its
    // own.
    if (kind == ticket::EventKind::kAttachment) {
      write_show_header(event.record, "name", out);
      write_show_member("bytes", out);
      write_json_u64(event.record.body.size(), out);
      out += '}';
      continue;
    }
    write_show_header(event.record, "created-at", out);
    if (kind == ticket::EventKind::kResolution) write_show_header(event.record, "gist", out);
    // A failure here leaves out cut off in the middle of an object, so the caller has to discard
    // it, as ticket_show_json does.
    auto text = ticket_event_text(view.id, kind, event);
    if (!text) return std::unexpected(std::move(text.error()));
    write_show_member("body", out);
    write_json_string(*text, out);
    if (kind == ticket::EventKind::kComment) {
      // Built on the side so that a comment without anchor headers gets no anchor member at all.
      // The brace is added with the first value found: with only a path and lines present, the
      // result holds just those two.
      std::string anchor;
      for (const std::string_view key :
           {"anchor-change", "anchor-version", "anchor-path", "anchor-lines"}) {
        const std::optional<std::string_view> value =
            ticket::header_value(event.record.headers, key);
        if (!value) continue;
        anchor += anchor.empty() ? "{" : ",";
        // The prefix "anchor-" is 7 characters long, so anchor-path becomes path inside the
        // object.
        write_json_string(key.substr(7), anchor);
        anchor += ':';
        write_json_string(*value, anchor);
      }
      if (!anchor.empty()) {
        write_show_member("anchor", out);
        out += anchor + "}";
      }
    }
    out += '}';
  }
  out += ']';
  return {};
}

VerbResult ticket_show(Workspace& workspace, std::string_view id_text) {
  const std::optional<ticket::TicketId> id = ticket::TicketId::parse(id_text);
  if (!id) {
    return std::unexpected(
        cli_error(fmt::format("'{}' is not a ticket id (8 letters of k-z)", cage_echo(id_text))));
  }
  auto loaded = work::load_tickets(workspace, adopt_lane_state);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const ticket::TicketFileOpener open = work::ticket_file_opener(*loaded, workspace);
  auto row = load_ticket_row(*loaded, open, *id, true);
  if (!row) return std::unexpected(std::move(row.error()));
  // An empty row means there is no such ticket; a withheld one still gives a row and is shown.
  if (!*row) return std::unexpected(cli_error(ticket::no_ticket_message(*loaded, id->text())));

  // These three live outside the branch because the human text is made after it; map stays empty
  // for a ticket that is not a map.
  std::vector<MapDecision> decisions;
  std::optional<MapFrontier> frontier;
  std::optional<MapSections> map;
  // A withheld ticket gives a null view and skips this branch, as its kind cannot be read. A
  // ticket without a kind header compares unequal to "map" and skips it too.
  if (const auto* view = std::get_if<TicketView>(&**row);
      view && ticket::header_value(view->meta.headers, "kind") == "map") {
    auto decided = map_decisions(*loaded, open, *id);
    if (!decided) return std::unexpected(std::move(decided.error()));
    decisions = std::move(*decided);
    auto front = map_frontier(*loaded, open, *id);
    if (!front) return std::unexpected(std::move(front.error()));
    frontier = std::move(*front);
    // map keeps a pointer into frontier, so frontier must not be reset or moved before
    // ticket_show_human has returned.
    map = MapSections{decisions, &*frontier};
  }
  const AuthorNames names = load_mailmap(workspace);
  auto human = ticket_show_human(**row, names, map);
  if (!human) return std::unexpected(std::move(human.error()));
  // The JSON is made from the row alone, so the mailmap names and the map's decisions and frontier
  // appear only in the human text.
  auto json = ticket_show_json(**row);
  if (!json) return std::unexpected(std::move(json.error()));
  return std::make_unique<TicketShowOutcome>(std::move(*human), std::move(*json),
                                             ticket::read_locally_note(*loaded));
}

}  // namespace

std::expected<std::string, CliError> ticket_show_json(const TicketRow& row) {
  std::string out = json_document_start();
  write_show_member("id", out);
  write_json_string(ticket_row_id(row).text(), out);
  const auto* view = std::get_if<TicketView>(&row);
  // A withheld ticket ends here with its id and the sealed mark; sealed is not written for a
  // readable one, so its presence tells the two apart.
  if (view == nullptr) {
    out += ",\"sealed\":true}";
    return out;
  }
  // Headers the ticket lacks, such as a parent, still appear as null, so readable tickets share
  // one set of members.
  for (const std::string_view key : {"title", "kind", "parent", "author", "created-at"}) {
    write_show_header(view->meta, key, out);
  }
  write_show_member("state", out);
  write_json_string(view->closed ? "closed" : "open", out);
  write_show_strings("labels", view->labels, out);
  write_show_strings("waits_on", view->waits_on, out);
  write_show_member("body", out);
  write_json_string(view->body, out);
  // Each name is paired with its kind so that the array's key and the list write_show_events picks
  // stay in step.
  for (const auto& [key, kind] : {std::pair{"comments", ticket::EventKind::kComment},
                                  std::pair{"resolutions", ticket::EventKind::kResolution},
                                  std::pair{"attachments", ticket::EventKind::kAttachment}}) {
    write_show_member(key, out);
    if (auto wrote = write_show_events(*view, kind, out); !wrote) {
      return std::unexpected(std::move(wrote.error()));
    }
  }
  out += '}';
  return out;
}

VerbResult run_ticket_show(const VerbArgs& leaf_args) {
  const std::optional<std::string> id = ticket_positional(leaf_args, 0);
  if (!id) return std::unexpected(cli_error("usage: varn ticket show <ticket-id> [--json]"));
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  return ticket_show(*workspace, *id);
}

}  // namespace varn::cli::verbs
