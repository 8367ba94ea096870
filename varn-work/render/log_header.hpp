#pragma once
// The lines `log` prints for one change: six aligned columns (handle, version, when, subject,
// seal counts, author) and one line per attestation, or a three-column one-line form; and the
// line of the unfinalized working change.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/ids.hpp"

namespace varn::work {

struct LogAttestation {
  codec::PublicKey signer;
  std::string role;
};

struct LogEntry {
  std::optional<codec::ChangeId> change_id;
  codec::Oid version;
  std::optional<std::int64_t> authored_at;  // advisory; a negative time shows "—"
  std::string subject;
  std::uint64_t sealed_count = 0;     // paths this identity cannot open
  std::uint64_t embargoed_count = 0;  // paths under an embargo
  std::optional<codec::PublicKey> author;
  std::vector<LogAttestation> attestations;
  std::vector<codec::Oid> parents;  // recorded order; read by the graph drawing
};

struct WorkingEntry {
  std::optional<codec::ChangeId> change_id;
  codec::Oid version;
  std::string description;
  bool empty = false;  // the working change records nothing
};

// Change ids whose handle carries "!".
using MarkedIds = std::set<codec::ChangeId>;

// The display text of an author or signer; given nothing for a change without an author.
using AuthorFormatter = std::function<std::string(const std::optional<codec::PublicKey>&)>;

// The first 4 bytes of the change id as 8 letters, "!" when marked; "—" without an id.
std::string change_handle(const std::optional<codec::ChangeId>& id, const MarkedIds& marked);

// The six texts joined by blanks, the first five padded to 10, 9, 23, 30 and 12 characters,
// trailing white space removed.
std::string format_header_columns(std::string_view handle, std::string_view version,
                                  std::string_view when, std::string_view subject,
                                  std::string_view seals, std::string_view author);

std::vector<std::string> change_header_lines(const LogEntry& entry, const MarkedIds& marked,
                                             bool oneline, const AuthorFormatter& author_of);
std::string working_change_header(const WorkingEntry& working, const MarkedIds& marked,
                                  bool oneline, std::string_view author_text);
// change_header_lines, each followed by a newline, appended to the sink.
void write_change_header(const LogEntry& entry, const MarkedIds& marked, bool oneline,
                         const AuthorFormatter& author_of, std::string& out);

// The characters as text with trailing white space removed.
std::string text_from_chars(std::string_view chars);

}  // namespace varn::work
