#pragma once
// Ticket records: the field checks of the writing ticket verbs with their exact refusals, and the
// builders that turn checked fields into the bytes of each file to write. No working tree, clock
// or identity here: the verb passes the author (64 hex digits), the formatted time and the id.
// Every builder renders every record before it returns, so a refusal leaves nothing half-built.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/wire.hpp"
#include "varn-ticket/files.hpp"
#include "varn-ticket/ids.hpp"

namespace varn::ticket {

inline constexpr std::size_t kAttachmentCap = 10485760;

// Trimmed; refuses empty text and text holding a tab or a line break (the porcelain-row message).
std::expected<std::string, std::string> check_title(std::string_view flag, std::string_view text);
// Trimmed; refuses empty text and "{label} is one line, and may not hold a tab or a line break".
std::expected<std::string, std::string> check_one_line(std::string_view label,
                                                       std::string_view text);
// One word without a comma, not "-"; never trimmed.
std::expected<std::string, std::string> check_label(std::string_view text);
// The text unchanged when it is not blank after trimming, else the caller's message.
std::expected<std::string, std::string> require_text(std::string_view text, std::string message);

struct NewTicket {
  std::string title;
  std::string kind;
  std::optional<TicketId> parent;
  std::vector<TicketId> waits_on;  // order of first appearance, each once
  std::optional<codec::Bytes> body;
};

std::expected<NewTicket, std::string> check_new_ticket(std::string_view title,
                                                       std::optional<std::string_view> kind,
                                                       std::optional<std::string_view> parent,
                                                       std::span<const std::string> on,
                                                       std::optional<codec::Bytes> body);

struct ParentChange {
  enum class Kind : std::uint8_t { kUntouched, kCleared, kSet };
  Kind kind = Kind::kUntouched;
  std::optional<TicketId> id;  // for kSet
};

struct TicketEdit {
  std::optional<std::string> title;
  std::optional<std::string> kind;
  ParentChange parent;
  std::optional<codec::Bytes> body;
};

// `parent` is the --parent value as given: "-" clears.
std::expected<TicketEdit, std::string> check_ticket_edit(const TicketId& id,
                                                         std::optional<std::string_view> title,
                                                         std::optional<std::string_view> kind,
                                                         std::optional<std::string_view> parent,
                                                         std::optional<codec::Bytes> body);

// The target, checked under "--clear" when the edge is cleared, else "--on".
std::expected<TicketId, std::string> check_wait_target(const TicketId& id, std::string_view target,
                                                       bool cleared);

// A file to write: its name inside the ticket directory and its bytes.
struct TicketFileBytes {
  std::string name;
  codec::Bytes bytes;
  bool operator==(const TicketFileBytes&) const = default;
};

struct EventRecord {
  EventKind kind = EventKind::kLabel;
  codec::Bytes text;
  bool operator==(const EventRecord&) const = default;
};

// `meta`, then `body` when there is a non-empty one, then one wait event per target.
std::expected<std::vector<TicketFileBytes>, std::string> write_ticket(const NewTicket& ticket,
                                                                      const TicketIdBytes& id,
                                                                      std::string_view author,
                                                                      std::string_view created_at);

// Replaces the value in place; a missing key goes just after its predecessor (title after id,
// kind after title, parent after kind), or at the end.
void set_header(TicketHeaders& headers, std::string_view key, std::string value);

struct AppliedEdit {
  std::vector<TicketFileBytes> files;
  std::vector<std::string> changed;  // of "title", "kind", "parent", "body", in that order
};
std::expected<AppliedEdit, std::string> apply_ticket_edit(const TicketEdit& edit,
                                                          const TicketRecord& meta);

std::expected<EventRecord, std::string> label_record(std::string_view author,
                                                     std::string_view label, bool removed);
std::expected<EventRecord, std::string> wait_record(std::string_view author, const TicketId& id,
                                                    std::string_view target, bool cleared);
std::expected<EventRecord, std::string> comment_record(std::string_view author,
                                                       std::string_view created_at,
                                                       std::span<const std::uint8_t> body);
std::expected<EventRecord, std::string> resolution_record(std::string_view author,
                                                          std::string_view created_at,
                                                          std::string_view gist,
                                                          std::span<const std::uint8_t> body);
// Nothing when an attachment of that size fits the cap, else the refusal naming it by `name` (the
// name as `check_one_line` gave it back).
std::optional<std::string> check_attachment_size(std::string_view name, std::uint64_t size);
std::expected<EventRecord, std::string> attachment_record(std::string_view author,
                                                          std::string_view name,
                                                          std::span<const std::uint8_t> bytes);

}  // namespace varn::ticket
