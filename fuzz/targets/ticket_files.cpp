// Ticket files, as peers record them and as a forge's unlanded changes carry them: a tree path
// classified as a ticket file, a record read and written back, body text normalised, and every
// record builder's output read back to the fields it was built from. The input is one path or
// record; its NUL-separated pieces also serve as the builders' fields.

#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz.hpp"
#include "fuzz/targets/text_support.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-codec/wire.hpp"
#include "varn-ticket/files.hpp"
#include "varn-ticket/ids.hpp"
#include "varn-ticket/records.hpp"

using namespace varn;

namespace {

codec::Bytes ticket_fuzz_bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

void ticket_fuzz_path(std::string_view path) {
  const auto file = ticket::classify_ticket_path(path);
  if (!file) return;
  VARN_FUZZ_EXPECT(ticket::tickets_dir(path));
  VARN_FUZZ_EXPECT(ticket::is_ticket_id(file->id.text()));
  const std::string name = ticket::ticket_file_name(*file);
  // The key and the path rebuilt from the space name the same file.
  const auto by_key = ticket::classify_ticket_path(ticket::ticket_file_key(*file));
  VARN_FUZZ_EXPECT(by_key && by_key->id == file->id && by_key->file == file->file &&
                   by_key->space == ticket::TicketSpace::internal());
  const auto rebuilt =
      ticket::classify_ticket_path(ticket::ticket_dir(file->space, file->id) + "/" + name);
  VARN_FUZZ_EXPECT(rebuilt && *rebuilt == *file);
}

// A record that reads writes back to text that reads as the same record.
std::optional<ticket::TicketRecord> ticket_fuzz_record(std::span<const std::uint8_t> bytes) {
  auto record = ticket::parse_record(bytes);
  if (!record) {
    VARN_FUZZ_EXPECT(!record.error().empty());
    return std::nullopt;
  }
  auto text = ticket::render_record(record->headers, record->body);
  VARN_FUZZ_EXPECT(text.has_value());
  if (!text) return std::nullopt;
  auto again = ticket::parse_record(*text);
  VARN_FUZZ_EXPECT(again && *again == *record);
  return std::move(*record);
}

// Reads a builder's record back and checks one header and the body.
void ticket_fuzz_event(const std::expected<ticket::EventRecord, std::string>& event,
                       std::string_view key, std::string_view value,
                       std::span<const std::uint8_t> body) {
  if (!event) return;
  auto read = ticket::parse_record(event->text);
  VARN_FUZZ_EXPECT(read.has_value());
  if (!read) return;
  VARN_FUZZ_EXPECT(ticket::header_value(read->headers, key) == value);
  VARN_FUZZ_EXPECT(std::ranges::equal(read->body, body));
}

std::vector<std::string_view> ticket_fuzz_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (pieces.size() < 6) {
    const std::size_t nul = text.find('\0', start);
    pieces.push_back(text.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  while (pieces.size() < 6) pieces.emplace_back();
  return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = varn::fuzz::text_input(data, size);
  const std::span<const std::uint8_t> bytes(data, size);
  ticket_fuzz_path(text);
  const auto record = ticket_fuzz_record(bytes);

  if (auto body = ticket::normalize_body(bytes)) {
    VARN_FUZZ_EXPECT(codec::is_valid_utf8(
        std::string_view(reinterpret_cast<const char*>(body->data()), body->size())));
    VARN_FUZZ_EXPECT(body->size() <= size);
  }

  const std::string author(64, 'a');
  const auto pieces = ticket_fuzz_pieces(text);
  const std::string_view title = pieces[0], kind = pieces[1], label = pieces[2], gist = pieces[3],
                         name = pieces[4], rest = pieces[5];
  const codec::Bytes body = ticket_fuzz_bytes(rest);
  const auto id = *ticket::TicketId::parse("kkkkkkkk");

  if (auto checked = ticket::check_label(label)) {
    ticket_fuzz_event(ticket::label_record(author, label, false), "label", label, {});
  }
  ticket_fuzz_event(ticket::wait_record(author, id, label, true), "on", label, {});
  ticket_fuzz_event(ticket::comment_record(author, "1970-01-01T00:00:00Z", body), "created-at",
                    "1970-01-01T00:00:00Z", body);
  ticket_fuzz_event(ticket::resolution_record(author, "t", gist, body), "gist",
                    codec::trim_white_space(gist), body);
  ticket_fuzz_event(ticket::attachment_record(author, name, body), "name",
                    codec::trim_white_space(name), body);

  const std::vector<std::string> on = {std::string(label)};
  auto fresh = ticket::check_new_ticket(title, kind.empty() ? std::nullopt : std::optional(kind),
                                        std::nullopt, on, body);
  if (fresh) {
    ticket::TicketIdBytes id_bytes{};
    auto files = ticket::write_ticket(*fresh, id_bytes, author, "t");
    if (files) {
      auto meta = ticket::parse_record(files->front().bytes);
      VARN_FUZZ_EXPECT(meta && ticket::header_value(meta->headers, "title") == fresh->title &&
                       ticket::header_value(meta->headers, "kind") == fresh->kind);
    }
  }

  // An edit of a record that reads keeps every header it does not set, in its place.
  if (record) {
    auto edit = ticket::check_ticket_edit(id, title, std::nullopt, std::nullopt, std::nullopt);
    if (edit) {
      auto applied = ticket::apply_ticket_edit(*edit, *record);
      if (applied) {
        auto meta = ticket::parse_record(applied->files.front().bytes);
        VARN_FUZZ_EXPECT(meta && ticket::header_value(meta->headers, "title") == *edit->title);
        if (meta) {
          std::erase_if(meta->headers, [](const auto& h) { return h.first == "title"; });
          auto before = record->headers;
          std::erase_if(before, [](const auto& h) { return h.first == "title"; });
          VARN_FUZZ_EXPECT(meta->headers == before && meta->body == record->body);
        }
      }
    }
  }
  return 0;
}
