/*
 * Converts between tickets and their files: it renders and parses records made of header lines and
 * an optional body, and sorts paths into the meta, body or event file of a ticket. render_record
 * and parse_record apply the same rules to keys and values, so what one writes the other reads
 * back. classify_ticket_path yields a TicketFile, from which ticket_file_name and ticket_file_key
 * build a name again. Faults come back as a message or as an empty optional.
 */
#include "varn-ticket/files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "varn-codec/crypto.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-codec/text_cage.hpp"

namespace varn::ticket {

namespace {

constexpr std::string_view kLineBreakWords = "a tab or a line break";
// Not in the grammar's own list of faults: a value that is not UTF-8 would be written, and then
// refused by every reader of the file.
constexpr std::string_view kNotUtf8Words = "bytes that are not UTF-8 text";

// A view of the same bytes without a copy, so it is valid only as long as the buffer behind it.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A key cannot contain a space, which is why the first space of a header line marks the end of its
// key. The test for an empty key has to come before key[0] is read.
bool is_header_key(std::string_view key) {
  if (key.empty() || key[0] < 'a' || key[0] > 'z') return false;
  return std::ranges::all_of(key.substr(1), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// A line feed inside a value would end the header early and turn the rest into another line. Tabs
// and carriage returns are refused with it.
bool holds_line_break(std::string_view value) {
  return value.find_first_of("\t\n\r") != std::string_view::npos;
}

bool has_header(const TicketHeaders& headers, std::string_view key) {
  return std::ranges::any_of(headers, [&](const TicketHeader& h) { return h.first == key; });
}

// Sixteen digits match the eight random bytes that event_file_name writes in hex.
bool is_event_name(std::string_view name) {
  return name.size() == 16 && std::ranges::all_of(name, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

// The value of the kind is its index in kEventLetters, so the letters must stay in the order of
// the enumeration. event_kind_from_letter relies on the same order in reverse.
char event_letter(EventKind kind) {
  return kEventLetters[static_cast<std::size_t>(kind)];
}

std::optional<EventKind> event_kind_from_letter(std::string_view letter) {
  // Without the length test a longer directory name would be judged by its first letter alone.
  if (letter.size() != 1) return std::nullopt;
  auto at = kEventLetters.find(letter[0]);
  if (at == std::string_view::npos) return std::nullopt;
  return static_cast<EventKind>(at);
}

// Writes the headers in the order given, one to a line, and stops at the first fault without
// returning partial output. A header title with the value Fix and the body hi becomes the line
// "title Fix", an empty line, then "hi".
std::expected<codec::Bytes, std::string> render_record(const TicketHeaders& headers,
                                                       std::span<const std::uint8_t> body) {
  std::string out;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const auto& [key, value] = headers[i];
    if (!is_header_key(key)) {
      return std::unexpected(fmt::format("{} is not a header key", codec::cage_echo(key)));
    }
    if (holds_line_break(value)) {
      return std::unexpected(fmt::format("header {} may not hold {}", key, kLineBreakWords));
    }
    if (!codec::is_valid_utf8(value)) {
      return std::unexpected(fmt::format("header {} may not hold {}", key, kNotUtf8Words));
    }
    // Looks only at the headers before this one, so the second of two equal keys is the one that
    // fails.
    if (std::ranges::any_of(headers.begin(), headers.begin() + static_cast<std::ptrdiff_t>(i),
                            [&](const TicketHeader& h) { return h.first == key; })) {
      return std::unexpected(fmt::format("header {} is given twice", key));
    }
    out += key;
    out += ' ';
    out += value;
    out += '\n';
  }
  codec::Bytes bytes(out.begin(), out.end());
  // An empty body adds no separator line, so the file ends after its last header.
  if (!body.empty()) {
    bytes.push_back('\n');
    bytes.insert(bytes.end(), body.begin(), body.end());
  }
  return bytes;
}

// Reads headers up to the first empty line and takes everything after it as the body, byte for
// byte and without a UTF-8 check. Without an empty line the body stays empty.
std::expected<TicketRecord, std::string> parse_record(std::span<const std::uint8_t> bytes) {
  std::string_view text = as_text(bytes);
  TicketRecord record;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // A last line without a line feed still counts as a header. Setting next to the size of the
    // text then ends the loop.
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line =
        text.substr(at, (end == std::string_view::npos ? text.size() : end) - at);
    at = next;
    // at has already moved past the line feed, so the body starts right after the empty line and
    // may itself have no bytes.
    if (line.empty()) {
      record.body.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
      return record;
    }
    if (!codec::is_valid_utf8(line)) {
      return std::unexpected(std::string("a header line is not UTF-8"));
    }
    std::size_t space = line.find(' ');
    if (space == std::string_view::npos) {
      return std::unexpected(fmt::format("header line {} has no value", codec::cage_echo(line)));
    }
    std::string_view key = line.substr(0, space);
    // Only the first space separates, so "title a b" has the value "a b". A line that ends right
    // after that space has an empty value, which is accepted.
    std::string_view value = line.substr(space + 1);
    if (!is_header_key(key)) {
      return std::unexpected(fmt::format("{} is not a header key", codec::cage_echo(key)));
    }
    // The line was cut at its line feed, so this finds tabs and carriage returns. Headers with
    // Windows line endings are therefore refused.
    if (holds_line_break(value)) {
      return std::unexpected(fmt::format("header {} holds {}", key, kLineBreakWords));
    }
    if (has_header(record.headers, key)) {
      return std::unexpected(fmt::format("header {} is given twice", key));
    }
    record.headers.emplace_back(std::string(key), std::string(value));
  }
  return record;
}

std::string ticket_file_too_large(std::string_view what) {
  // The 64 MiB is fixed text while the byte count comes from kTicketFileReadCap, so a change to
  // the cap has to change both.
  return fmt::format("{}: larger than {} bytes (64 MiB), more than a ticket file holds", what,
                     kTicketFileReadCap);
}

std::optional<TicketFile> classify_ticket_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t sep = path.find_first_of("/\\", start);
    std::string_view part = path.substr(start, sep == std::string_view::npos ? sep : sep - start);
    // An empty, "." or ".." component names no directory a ticket can sit in: a group so named
    // would lead a path built from it elsewhere.
    if (part.empty() || part == "." || part == ".." || !codec::is_valid_utf8(part)) {
      return std::nullopt;
    }
    parts.push_back(part);
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  if (parts.size() < 2 || parts[0] != "tickets") return std::nullopt;
  std::optional<TicketId> id;
  TicketSpace space;
  std::size_t rest = 0;
  // The id directly below tickets is tried first, so a component that parses as an id is not taken
  // for the name of a space. In that form the space keeps its default value.
  if ((id = TicketId::parse(parts[1]))) {
    rest = 2;
  } else if (parts.size() > 2 && (id = TicketId::parse(parts[2]))) {
    space = parts[1] == "public" ? TicketSpace::published()
                                 : TicketSpace::restricted(std::string(parts[1]));
    rest = 3;
  } else {
    return std::nullopt;
  }
  std::span<const std::string_view> tail = std::span(parts).subspan(rest);
  TicketFileKind file;
  if (tail.size() == 1 && tail[0] == "meta") {
    file.kind = TicketFileKind::Kind::kMeta;
  } else if (tail.size() == 1 && tail[0] == "body") {
    file.kind = TicketFileKind::Kind::kBody;
  } else if (tail.size() == 2 && event_kind_from_letter(tail[0]) && is_event_name(tail[1])) {
    file.kind = TicketFileKind::Kind::kEvent;
    file.event = *event_kind_from_letter(tail[0]);
    // Copied because the parts are views into the caller's path.
    file.name = std::string(tail[1]);
  } else {
    return std::nullopt;
  }
  return TicketFile{std::move(*id), std::move(space), std::move(file)};
}

std::string ticket_file_name(const TicketFile& file) {
  switch (file.file.kind) {
    case TicketFileKind::Kind::kMeta:
      return "meta";
    case TicketFileKind::Kind::kBody:
      return "body";
    case TicketFileKind::Kind::kEvent:
      break;
  }
  return fmt::format("{}/{}", event_letter(file.file.event), file.file.name);
}

// The space is not part of the key: a ticket's meta file gets the same key under tickets/public/
// as directly below tickets/.
std::string ticket_file_key(const TicketFile& file) {
  return fmt::format("tickets/{}/{}", file.id.text(), ticket_file_name(file));
}

// Returns the letter and the name as two path components, the form classify_ticket_path expects
// after the id. No directory is searched for the name; it differs from others by its 64 random
// bits.
std::expected<std::string, std::string> event_file_name(EventKind kind) {
  std::array<std::uint8_t, 8> bytes{};
  auto filled = codec::crypto::try_random_fill(bytes);
  // The bytes start out as zeros, so going on after a failed fill could give the same name again
  // and again.
  if (!filled)
    return std::unexpected(fmt::format("the OS random source failed: {}", filled.error()));
  return fmt::format("{}/{}", event_letter(kind), codec::hex_encode(bytes));
}

// Drops a leading byte order mark and turns each carriage return plus line feed into a plain line
// feed. A carriage return that no line feed follows is kept.
std::expected<codec::Bytes, std::string> normalize_body(std::span<const std::uint8_t> bytes) {
  std::string_view text = as_text(bytes);
  // The mark is itself valid UTF-8, so the check below would let it through into the body.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (!codec::is_valid_utf8(text)) {
    return std::unexpected(std::string("the body is not UTF-8 text"));
  }
  codec::Bytes out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(static_cast<std::uint8_t>(text[i]));
  }
  return out;
}

// Unlike normalize_body this changes nothing; it only refuses bytes that are not UTF-8, naming
// them by the label.
std::expected<std::string, std::string> body_text(std::span<const std::uint8_t> body,
                                                  std::string_view label) {
  std::string_view text = as_text(body);
  if (!codec::is_valid_utf8(text))
    return std::unexpected(fmt::format("{} is not UTF-8 text", label));
  return std::string(text);
}

// The view points into the headers and must not outlive them. A header with an empty value gives
// an empty view, which differs from the empty optional for a missing key.
std::optional<std::string_view> header_value(const TicketHeaders& headers, std::string_view key) {
  for (const auto& [k, v] : headers) {
    if (k == key) return std::string_view(v);
  }
  return std::nullopt;
}

std::string resolution_gist(const TicketRecord& record) {
  // The dash stands for a missing gist header only; a gist that is present but empty is returned
  // empty.
  return std::string(header_value(record.headers, "gist").value_or("-"));
}

}  // namespace varn::ticket
