/*
 * Checks what a user typed for a ticket and builds the file texts that record it. The check
 * functions return a cleaned value or a message ready to show; write_ticket and apply_ticket_edit
 * turn checked values into named file bytes, and the record builders for labels, waits, comments,
 * resolutions and attachments check their own input and then render through event_of. The first
 * fault found is the one reported. Files are returned to the caller, not stored here.
 */
#include "varn-ticket/records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "varn-codec/ids.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-codec/text_cage.hpp"

namespace varn::ticket {

namespace {

// Callers trim first, so this is about a tab or line break left inside the text. A carriage return
// counts as a break on its own.
bool holds_tab_or_break(std::string_view text) {
  return text.find_first_of("\t\n\r") != std::string_view::npos;
}

// The view borrows the bytes and must not outlive them. The length is passed along, so a zero byte
// does not cut the text short.
std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool blank_bytes(std::span<const std::uint8_t> bytes) {
  return codec::trim_white_space(as_chars(bytes)).empty();
}

// A label may hold no character of the White_Space property; bytes that are not UTF-8 are left
// to the record writer, which refuses them.
bool holds_white_space(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    auto scalar = codec::decode_utf8_scalar(text, at);
    if (!scalar) {
      // Moving on one byte guarantees progress and lets the scan pick up again after a bad byte:
      // in the bytes FF 20, the first fails to decode and the second is still found to be a space.
      ++at;
      continue;
    }
    if (codec::is_white_space(scalar->value)) return true;
    at += scalar->length;
  }
  return false;
}

// Shared last step of the record builders below. Input must be checked before this point; what can
// still fail here is the rendering, whose message is passed on unchanged.
std::expected<EventRecord, std::string> event_of(EventKind kind, const TicketHeaders& headers,
                                                 std::span<const std::uint8_t> body) {
  auto text = render_record(headers, body);
  if (!text) return std::unexpected(std::move(text.error()));
  return EventRecord{kind, std::move(*text)};
}

// Each known `meta` key with the key it follows when it has to be inserted.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kMetaPredecessors = {{
    {"title", "id"},
    {"kind", "title"},
    {"parent", "kind"},
}};

}  // namespace

// The result is the trimmed text, so callers must store it and not their input. The flag is used
// just for naming the option in the message.
std::expected<std::string, std::string> check_title(std::string_view flag, std::string_view text) {
  std::string_view trimmed = codec::trim_white_space(text);
  if (trimmed.empty()) return std::unexpected(fmt::format("{} may not be empty", flag));
  if (holds_tab_or_break(trimmed)) {
    return std::unexpected(fmt::format(
        "{} may not hold a tab or a line break: it would split the ticket's porcelain row (spec "
        "§1.5)",
        flag));
  }
  return std::string(trimmed);
}

// Same rule as check_title with a different message; label here is the wording that names the
// field to the user, not a ticket label.
std::expected<std::string, std::string> check_one_line(std::string_view label,
                                                       std::string_view text) {
  std::string_view trimmed = codec::trim_white_space(text);
  if (trimmed.empty()) return std::unexpected(fmt::format("{} may not be empty", label));
  if (holds_tab_or_break(trimmed)) {
    return std::unexpected(
        fmt::format("{} is one line, and may not hold {}", label, "a tab or a line break"));
  }
  return std::string(trimmed);
}

// Nothing is trimmed here, unlike the title check: a label with a space at either end is refused.
// The dash is refused just as a whole label, so a-b and -a both pass.
std::expected<std::string, std::string> check_label(std::string_view text) {
  if (text.empty() || text == "-" || text.find(',') != std::string_view::npos ||
      holds_white_space(text)) {
    return std::unexpected(fmt::format(
        "'{}' is not a label: a label is one word with no comma, and not -, because a porcelain "
        "row joins labels with commas and spells none as - (spec §7.1)",
        codec::cage_echo(text)));
  }
  return std::string(text);
}

// Blankness is judged on the trimmed text, but the text comes back untrimmed, so leading and
// trailing space survives.
std::expected<std::string, std::string> require_text(std::string_view text, std::string message) {
  if (codec::trim_white_space(text).empty()) return std::unexpected(std::move(message));
  return std::string(text);
}

std::expected<NewTicket, std::string> check_new_ticket(std::string_view title,
                                                       std::optional<std::string_view> kind,
                                                       std::optional<std::string_view> parent,
                                                       std::span<const std::string> on,
                                                       std::optional<codec::Bytes> body) {
  NewTicket ticket;
  auto checked_title = check_title("--title", title);
  if (!checked_title) return std::unexpected(std::move(checked_title.error()));
  ticket.title = std::move(*checked_title);
  // The default kind goes through the same check as a typed one, so it has to be a kind that
  // ticket_kinds accepts.
  auto checked_kind = ticket_kinds("--kind", kind.value_or(kDefaultTicketKind));
  if (!checked_kind) return std::unexpected(std::move(checked_kind.error()));
  ticket.kind = std::move(*checked_kind);
  if (parent) {
    auto checked = check_ticket_id("--parent", *parent);
    if (!checked) return std::unexpected(std::move(checked.error()));
    ticket.parent = std::move(*checked);
  }
  for (const std::string& target : on) {
    auto checked = check_ticket_id("--on", target);
    if (!checked) return std::unexpected(std::move(checked.error()));
    // Repeats are dropped after parsing, and the first mention keeps its place: targets A, B, A
    // give A, B. This means write_ticket makes one wait event for each target.
    if (std::ranges::find(ticket.waits_on, *checked) == ticket.waits_on.end()) {
      ticket.waits_on.push_back(std::move(*checked));
    }
  }
  // The body is taken as given, even when empty; write_ticket decides whether it becomes a file.
  ticket.body = std::move(body);
  return ticket;
}

std::expected<TicketEdit, std::string> check_ticket_edit(const TicketId& id,
                                                         std::optional<std::string_view> title,
                                                         std::optional<std::string_view> kind,
                                                         std::optional<std::string_view> parent,
                                                         std::optional<codec::Bytes> body) {
  TicketEdit edit;
  if (title) {
    auto checked = check_title("--title", *title);
    if (!checked) return std::unexpected(std::move(checked.error()));
    edit.title = std::move(*checked);
  }
  if (kind) {
    auto checked = ticket_kinds("--kind", *kind);
    if (!checked) return std::unexpected(std::move(checked.error()));
    edit.kind = std::move(*checked);
  }
  // The parent has three states: not given leaves the default in edit.parent, a lone dash clears
  // it, and other text must be a ticket id. The dash has to be tested first, before the text is
  // checked as an id.
  if (parent && *parent == "-") {
    edit.parent.kind = ParentChange::Kind::kCleared;
  } else if (parent) {
    auto checked = check_ticket_id("--parent", *parent);
    if (!checked) return std::unexpected(std::move(checked.error()));
    if (*checked == id)
      return std::unexpected(fmt::format("{} cannot be its own parent", id.text()));
    edit.parent = {ParentChange::Kind::kSet, std::move(*checked)};
  }
  // This tests whether options were given, not what they hold, so an empty body still counts as an
  // edit. An empty title never gets this far, because check_title has refused it.
  if (!title && !kind && !parent && !body) {
    return std::unexpected(
        std::string("varn ticket edit needs --title, --kind, --parent or --body-file"));
  }
  edit.body = std::move(body);
  return edit;
}

// The cleared flag changes just the option named in the message. A ticket waiting on itself is
// refused for clearing as well as for adding.
std::expected<TicketId, std::string> check_wait_target(const TicketId& id, std::string_view target,
                                                       bool cleared) {
  auto checked = check_ticket_id(cleared ? "--clear" : "--on", target);
  if (!checked) return checked;
  if (*checked == id) return std::unexpected(fmt::format("{} cannot wait on itself", id.text()));
  return checked;
}

// Returns meta first, then the body if there is one, then one event for each wait. A failure at
// any step returns the error alone, so the caller never receives part of a ticket.
std::expected<std::vector<TicketFileBytes>, std::string> write_ticket(const NewTicket& ticket,
                                                                      const TicketIdBytes& id,
                                                                      std::string_view author,
                                                                      std::string_view created_at) {
  TicketHeaders headers{
      {"id", codec::hex_encode(id)}, {"title", ticket.title}, {"kind", ticket.kind}};
  // The parent goes right after kind, the same place set_header gives it when an edit adds one
  // later.
  if (ticket.parent) headers.emplace_back("parent", ticket.parent->text());
  headers.emplace_back("author", std::string(author));
  headers.emplace_back("created-at", std::string(created_at));
  auto meta = render_record(headers, {});
  if (!meta) return std::unexpected(std::move(meta.error()));
  std::vector<TicketFileBytes> files;
  files.push_back({"meta", std::move(*meta)});
  // An empty body is treated like no body, so the ticket gets no body file.
  if (ticket.body && !ticket.body->empty()) files.push_back({"body", *ticket.body});
  for (const TicketId& target : ticket.waits_on) {
    // These are the headers wait_record writes, built directly because the targets were already
    // checked as ids. The on and op headers are what fold_add_remove reads back.
    auto wait =
        render_record({{"author", std::string(author)}, {"on", target.text()}, {"op", "add"}}, {});
    if (!wait) return std::unexpected(std::move(wait.error()));
    auto name = event_file_name(EventKind::kWait);
    if (!name) return std::unexpected(std::move(name.error()));
    files.push_back({std::move(*name), std::move(*wait)});
  }
  return files;
}

// An existing header keeps its position and gets the new value, so an edit does not reorder the
// file. A new one goes after its predecessor from kMetaPredecessors. With id, title, kind and
// author present, setting parent finds kind and inserts between kind and author.
void set_header(TicketHeaders& headers, std::string_view key, std::string value) {
  auto at = std::ranges::find(headers, key, &TicketHeader::first);
  if (at != headers.end()) {
    at->second = std::move(value);
    return;
  }
  // The end is the fallback for a key with no listed predecessor, and for one whose predecessor is
  // absent from these headers.
  auto place = headers.end();
  auto predecessor = std::ranges::find(kMetaPredecessors, key,
                                       &std::pair<std::string_view, std::string_view>::first);
  if (predecessor != kMetaPredecessors.end()) {
    auto after = std::ranges::find(headers, predecessor->second, &TicketHeader::first);
    if (after != headers.end()) place = after + 1;
  }
  headers.insert(place, TicketHeader{std::string(key), std::move(value)});
}

// Builds just the files the edit touches: a body edit alone leaves meta out of the result. The
// changed list names what was asked for, in the order title, kind, parent, body, even if the new
// value equals the old.
std::expected<AppliedEdit, std::string> apply_ticket_edit(const TicketEdit& edit,
                                                          const TicketRecord& meta) {
  AppliedEdit applied;
  bool parent_given = edit.parent.kind != ParentChange::Kind::kUntouched;
  if (edit.title || edit.kind || parent_given) {
    // Starting from a copy of the present headers keeps those the edit does not mention, such as
    // author and created-at.
    TicketHeaders headers = meta.headers;
    if (edit.title) {
      set_header(headers, "title", *edit.title);
      applied.changed.emplace_back("title");
    }
    if (edit.kind) {
      set_header(headers, "kind", *edit.kind);
      applied.changed.emplace_back("kind");
    }
    if (edit.parent.kind == ParentChange::Kind::kCleared) {
      // Erasing does nothing if there is no parent, and the edit still reports parent as changed.
      std::erase_if(headers, [](const TicketHeader& h) { return h.first == "parent"; });
    } else if (edit.parent.kind == ParentChange::Kind::kSet) {
      // The id must be present whenever the kind is kSet; check_ticket_edit sets the two together.
      set_header(headers, "parent", edit.parent.id->text());
    }
    if (parent_given) applied.changed.emplace_back("parent");
    auto text = render_record(headers, meta.body);
    if (!text) return std::unexpected(std::move(text.error()));
    applied.files.push_back({"meta", std::move(*text)});
  }
  if (edit.body) {
    // An empty body is written here, unlike in write_ticket, so an edit can replace existing text
    // with nothing.
    applied.files.push_back({"body", *edit.body});
    applied.changed.emplace_back("body");
  }
  return applied;
}

// Removal passes the same label check as adding. The op words must stay exactly add and remove,
// because fold_add_remove fails on others.
std::expected<EventRecord, std::string> label_record(std::string_view author,
                                                     std::string_view label, bool removed) {
  auto checked = check_label(label);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return event_of(EventKind::kLabel,
                  {{"author", std::string(author)},
                   {"label", std::move(*checked)},
                   {"op", removed ? "remove" : "add"}},
                  {});
}

// The header holds the parsed id's text, not the target as typed, so adds and removes of one
// ticket compare equal in the fold.
std::expected<EventRecord, std::string> wait_record(std::string_view author, const TicketId& id,
                                                    std::string_view target, bool cleared) {
  auto checked = check_wait_target(id, target, cleared);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return event_of(EventKind::kWait,
                  {{"author", std::string(author)},
                   {"on", checked->text()},
                   {"op", cleared ? "remove" : "add"}},
                  {});
}

std::expected<EventRecord, std::string> comment_record(std::string_view author,
                                                       std::string_view created_at,
                                                       std::span<const std::uint8_t> body) {
  // A body of white space alone is refused, while an accepted body is stored as given, with its
  // outer space.
  if (blank_bytes(body)) return std::unexpected(std::string("a comment needs a body"));
  return event_of(EventKind::kComment,
                  {{"author", std::string(author)}, {"created-at", std::string(created_at)}}, body);
}

std::expected<EventRecord, std::string> resolution_record(std::string_view author,
                                                          std::string_view created_at,
                                                          std::string_view gist,
                                                          std::span<const std::uint8_t> body) {
  // The gist is held in a header, so it must fit on one line. It is stored trimmed, while the body
  // is left alone.
  auto checked = check_one_line("--gist", gist);
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (blank_bytes(body)) {
    return std::unexpected(std::string("a resolution needs a body, the answer itself"));
  }
  return event_of(EventKind::kResolution,
                  {{"author", std::string(author)},
                   {"created-at", std::string(created_at)},
                   {"gist", std::move(*checked)}},
                  body);
}

// Here an empty result means the size is fine and a string is the refusal, the reverse of the
// expected-returning checks. A size equal to the cap passes and one byte more is refused. The
// words 10 MiB are fixed in the message, so they must change along with kAttachmentCap.
std::optional<std::string> check_attachment_size(std::string_view name, std::uint64_t size) {
  if (size <= kAttachmentCap) return std::nullopt;
  return fmt::format("{} is {} bytes, and an attachment is capped at 10 MiB ({} bytes)", name, size,
                     kAttachmentCap);
}

std::expected<EventRecord, std::string> attachment_record(std::string_view author,
                                                          std::string_view name,
                                                          std::span<const std::uint8_t> bytes) {
  // The name is checked before the size because the size message quotes the trimmed name.
  auto checked = check_one_line("the attachment's name", name);
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (auto too_large = check_attachment_size(*checked, bytes.size())) {
    return std::unexpected(std::move(*too_large));
  }
  // The attachment's bytes become the record's body. They are not tested for blankness, so an
  // empty file gets past these checks, unlike an empty comment.
  return event_of(EventKind::kAttachment,
                  {{"author", std::string(author)}, {"name", std::move(*checked)}}, bytes);
}

}  // namespace varn::ticket
