#pragma once
// For the readers' unit tests: a set of loaded ticket files with the bytes behind each, some
// withheld from this identity, opened the way the services open them (every open counted by the
// file's kind, a withheld forge file listed as unreadable).

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "varn-ticket/files.hpp"
#include "varn-ticket/load.hpp"
#include "varn-ticket/read.hpp"

namespace varn::work::testing {

struct LoadedTicketsFixture {
  ticket::LoadedTickets tickets;
  std::map<std::string, std::string, std::less<>> contents;
  std::set<std::string, std::less<>> withheld;

  // `path` is a repository path; `rank` places the version that recorded it (the version id's
  // first byte is the rank too), none for a file no version recorded.
  void add(std::string_view path, std::string_view text, std::optional<std::uint8_t> rank = {},
           bool from_forge = false) {
    auto file = ticket::classify_ticket_path(path);
    ASSERT_TRUE(file) << path;
    const std::string key = ticket::ticket_file_key(*file);
    ticket::insert_ticket_file(tickets.files,
                               ticket::LoadedTicketFile{*file, ticket::Stored{}, from_forge});
    contents[key] = std::string(text);
    if (rank) {
      codec::Oid version{};
      version[0] = *rank;
      tickets.order[key] = ticket::RecordedAt{*rank, version};
    }
  }
  void withhold(std::string_view path) {
    withheld.insert(ticket::ticket_file_key(*ticket::classify_ticket_path(path)));
  }

  ticket::TicketFileOpener opener() const {
    return [this](const ticket::LoadedTicketFile& file)
               -> std::expected<std::optional<codec::Bytes>, ticket::TicketReadError> {
      const std::string key = ticket::ticket_file_key(file.file);
      const std::string kind = file.file.file.kind == ticket::TicketFileKind::Kind::kMeta ? "meta"
                               : file.file.file.kind == ticket::TicketFileKind::Kind::kBody
                                   ? "body"
                                   : std::string(1, key[17]);
      ++tickets.open_counts[kind];
      if (withheld.contains(key)) {
        if (file.from_forge) tickets.unreadable.push_back(key);
        return std::nullopt;
      }
      const std::string& text = contents.at(key);
      return codec::Bytes(text.begin(), text.end());
    };
  }
};

// A `meta` record with the headers given after the id, in order.
inline std::string meta_text(std::string_view title, std::string_view kind = "task",
                             std::string_view more = "") {
  return "id 00000000000000000000000000000000\ntitle " + std::string(title) + "\nkind " +
         std::string(kind) + "\n" + std::string(more);
}

}  // namespace varn::work::testing
