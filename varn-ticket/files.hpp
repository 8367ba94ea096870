#pragma once
// Ticket files: the layout of the tickets tree, the line-oriented record grammar every ticket
// file but `body` uses, the classification of a tree path as a ticket file, fresh event names and
// the stored form of body text. Failures are message texts; the verbs report them with the code
// "error".

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-codec/wire.hpp"
#include "varn-ticket/ids.hpp"

namespace varn::ticket {

// The index is the kind's small-number form wherever one is stored.
enum class EventKind : std::uint8_t {
  kLabel = 0,
  kWait = 1,
  kComment = 2,
  kResolution = 3,
  kAttachment = 4,
};
inline constexpr std::string_view kEventLetters = "lwcra";

// The most a ticket file, or a body given to be written as one, is read to: far above any text a
// person writes, and a bound on what a huge file, an endless device or a pipe can make a verb
// hold in memory.
inline constexpr std::uint64_t kTicketFileReadCap = 67108864;
// The refusal of a file past that cap, after what names the file ("read tickets/…/body").
std::string ticket_file_too_large(std::string_view what);
char event_letter(EventKind kind);
std::optional<EventKind> event_kind_from_letter(std::string_view letter);

struct TicketFileKind {
  enum class Kind : std::uint8_t { kMeta, kBody, kEvent };
  Kind kind = Kind::kMeta;
  EventKind event = EventKind::kLabel;  // for kEvent
  std::string name;                     // for kEvent: the 16 hex digits
  bool operator==(const TicketFileKind&) const = default;
};

struct TicketFile {
  TicketId id;
  TicketSpace space;
  TicketFileKind file;
  bool operator==(const TicketFile&) const = default;
};

using TicketHeader = std::pair<std::string, std::string>;
using TicketHeaders = std::vector<TicketHeader>;

struct TicketRecord {
  TicketHeaders headers;  // file order; each key once
  codec::Bytes body;
  bool operator==(const TicketRecord&) const = default;
};

// The record text of the headers and body; the first faulty pair decides the message.
std::expected<codec::Bytes, std::string> render_record(const TicketHeaders& headers,
                                                       std::span<const std::uint8_t> body);
std::expected<TicketRecord, std::string> parse_record(std::span<const std::uint8_t> bytes);

// The ticket file a repository path names, or nothing.
std::optional<TicketFile> classify_ticket_path(std::string_view path);
// "tickets/{id}/{file name}": the space is left out, so a ticket's files are found by id alone.
std::string ticket_file_key(const TicketFile& file);
// "meta", "body" or "{letter}/{name}".
std::string ticket_file_name(const TicketFile& file);
// A fresh "{letter}/{16 hex digits}", or "the OS random source failed: {}".
std::expected<std::string, std::string> event_file_name(EventKind kind);

// Without a byte-order mark, CR LF as LF; refuses text that is not UTF-8.
std::expected<codec::Bytes, std::string> normalize_body(std::span<const std::uint8_t> bytes);
// The body as text, or "{label} is not UTF-8 text".
std::expected<std::string, std::string> body_text(std::span<const std::uint8_t> body,
                                                  std::string_view label);

std::optional<std::string_view> header_value(const TicketHeaders& headers, std::string_view key);
// The `gist` header, or "-" when there is none.
std::string resolution_gist(const TicketRecord& record);

// The space of the first `meta` file of the ticket among the keys of a path-keyed ordered map
// (a manifest, the loaded files), or nothing.
template <class Map>
std::optional<TicketSpace> find_ticket_space(const Map& map, const TicketId& id) {
  for (const auto& entry : ticket_path_in_dir(map)) {
    std::string_view key = entry.first;
    if (past_ticket_paths(key)) break;
    if (!tickets_dir(key)) continue;
    auto file = classify_ticket_path(key);
    if (file && file->file.kind == TicketFileKind::Kind::kMeta && file->id == id) {
      return file->space;
    }
  }
  return std::nullopt;
}

}  // namespace varn::ticket
