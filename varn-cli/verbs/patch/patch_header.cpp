/*
 * Builds the text that stands above a patch's diff and joins the two. Rows are appended in a fixed
 * order to one string, and the row writer escapes nothing, so a value must be free of line feeds
 * before it gets there. The author name is quoted if it holds a control character, while the
 * message is split into lines and folded over continuation rows. Absent values are written as a
 * fixed word, so a reader finds the row either way; only the merge-parents row is left out. No
 * state is kept between calls.
 */
#include "varn-cli/verbs/patch/patch_header.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

#include "varn-codec/ids.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-work/render/time_text.hpp"
#include "varn-work/text/patch_format.hpp"
#include "varn-work/text/patch_path.hpp"

namespace varn::cli {

namespace {

namespace pf = patch_format;

// Appends the value as it stands, so a line feed inside it would start a new row; callers must
// pass one line.
void patch_header_row(std::string_view key, std::string_view value, std::string& out) {
  out += key;
  out += pf::kRowKeySeparator;
  out += value;
  out += '\n';
}

// C0 controls, DEL, and C1 controls (U+0080..U+009F, the bytes C2 80..C2 9F).
bool patch_header_has_control(std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the `< 0x20` test, so
    // every non-ASCII name would count as holding a control.
    const auto b = static_cast<unsigned char>(value[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // C2 also leads printable characters such as C2 A9, so the next byte decides; a C2 at the very
    // end has none and is not counted.
    if (b == 0xC2 && i + 1 < value.size()) {
      const auto next = static_cast<unsigned char>(value[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> patch_message_lines(std::string_view message) {
  std::vector<std::string> lines;
  // next_line moves `pos` past the line it returns, so "a\n" leaves it at the end after one line
  // and no empty second line is added.
  std::size_t pos = 0;
  while (pos < message.size()) lines.emplace_back(codec::next_line(message, pos));
  return lines;
}

std::string omitted_reasons_value(const PatchFidelity& fidelity) {
  std::string out;
  // The outer loop runs over the fixed order, so the output order does not depend on how
  // omitted_by_kind is sorted.
  for (const std::string_view word : pf::kOmittedReasonOrder) {
    for (const auto& [kind, count] : fidelity.omitted_by_kind) {
      if (kind != word || count == 0) continue;
      if (!out.empty()) out += ' ';
      out += fmt::format("{}{}{}", kind, pf::kReasonCountSeparator, count);
    }
  }
  return out.empty() ? std::string(pf::kNoneValue) : out;
}

std::string patch_row_value(std::string_view value) {
  if (value.empty()) return std::string(pf::kNoneValue);
  if (patch_header_has_control(value)) return quote_patch_path("", value);
  return std::string(value);
}

std::string write_patch_header(const ChangeHeader& header, const PatchFidelity& fidelity,
                               std::size_t position, std::size_t count) {
  std::string out = fmt::format("{} {} {}\n", pf::kMarkerWord, pf::kFormatNumber,
                                codec::hex_encode(header.version.span()));
  patch_header_row(pf::kRowPatch, fmt::format("{}/{}", position, count), out);
  patch_header_row(
      pf::kRowChange,
      header.change ? codec::change_id_text(*header.change) : std::string(pf::kNoneValue), out);
  patch_header_row(pf::kRowVersion, codec::hex_encode(header.version.span()), out);
  patch_header_row(pf::kRowParent,
                   header.parents.empty() ? std::string(pf::kNoneValue)
                                          : codec::hex_encode(header.parents.front().span()),
                   out);
  // The diff is drawn against the first parent, which has its own row; parents 1, 2, 3 give parent
  // "1" and merge-parents "2 3".
  if (header.parents.size() >= 2) {
    std::string rest;
    for (std::size_t k = 1; k < header.parents.size(); ++k) {
      if (!rest.empty()) rest += ' ';
      rest += codec::hex_encode(header.parents[k].span());
    }
    patch_header_row(pf::kRowMergeParents, rest, out);
  }
  patch_header_row(pf::kRowOmitted, std::to_string(fidelity.omitted), out);
  patch_header_row(pf::kRowOmittedReasons, omitted_reasons_value(fidelity), out);
  patch_header_row(pf::kRowUnchanged, std::to_string(fidelity.unchanged), out);
  std::string lossy;
  for (const std::string& word : fidelity.lossy) {
    if (!lossy.empty()) lossy += ' ';
    lossy += word;
  }
  patch_header_row(pf::kRowLossy, lossy.empty() ? std::string(pf::kNoneValue) : lossy, out);
  // The key decides whether there is an author at all: a name without a key is written as none,
  // and a key with an empty name also gives none here but still fills the next row.
  patch_header_row(pf::kRowAuthor,
                   header.author_key ? patch_row_value(header.author) : std::string(pf::kNoneValue),
                   out);
  patch_header_row(pf::kRowAuthorKey,
                   header.author_key ? codec::hex_encode(header.author_key->span())
                                     : std::string(pf::kNoneValue),
                   out);
  patch_header_row(
      pf::kRowAuthoredAt,
      header.authored_at ? std::to_string(*header.authored_at) : std::string(pf::kNoneValue), out);
  // The formatter takes an unsigned time, so -5 would wrap to a huge value; a negative time keeps
  // its number in the row above and gets the no-date mark here.
  patch_header_row(pf::kRowDate,
                   header.authored_at && *header.authored_at >= 0
                       ? format_utc_datetime(static_cast<std::uint64_t>(*header.authored_at))
                       : std::string(pf::kNoDate),
                   out);

  const std::vector<std::string> lines = patch_message_lines(header.description);
  const std::string_view subject = lines.empty() ? std::string_view() : lines.front();
  // The subject is one line of the folded message, which cannot end its row, so it is written as
  // the message row writes it (and names the patch file through its slug).
  patch_header_row(pf::kRowSubject, subject.empty() ? pf::kNoneValue : subject, out);
  // An empty message and one that is a single line feed differ here: the first writes the none
  // word, the second has one empty line and writes an empty value, though both subjects read none.
  if (lines.empty()) {
    patch_header_row(pf::kRowMessage, pf::kNoneValue, out);
  } else {
    patch_header_row(pf::kRowMessage, lines.front(), out);
    for (std::size_t k = 1; k < lines.size(); ++k) {
      // The prefix keeps a message line such as "version: 11" from being read as a row, and keeps
      // an empty message line from looking like the empty line that ends the header.
      out += pf::kContinuationPrefix;
      out += lines[k];
      out += '\n';
    }
  }
  out += '\n';
  return out;
}

std::string join_patch_text(std::string_view header_block, std::string_view diff_section) {
  std::string out(header_block);
  out += pf::kHeaderEnd;
  out += '\n';
  out += diff_section;
  return out;
}

}  // namespace varn::cli
