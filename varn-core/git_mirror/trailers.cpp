/*
 * Finds the trailer paragraph at the end of a commit message and reads, removes or extends it. The
 * message is cut of trailing white space, split into lines and scanned back from its last line by
 * trailer_block_start; the readers and editors work from the index that returns, where the line
 * count means there is no block. The trimming has to come first, because a blank last line would
 * stop the scan at once. Split lines are views into the trimmed text, so that text must outlive
 * them.
 */
#include "varn-core/git_mirror/trailers.hpp"

#include <cstddef>
#include <utility>

#include "varn-codec/plain_text.hpp"

namespace varn::core {

namespace {

// One line of a text: its bytes without the line feed and a carriage return before it, and the
// raw bytes up to (not including) the line feed.
struct TrailerLine {
  // Byte offset in the split text, so that drop_varn_trailers can copy all that precedes the block
  // unchanged.
  std::size_t start = 0;
  std::string_view text;
  // Keeps a carriage return, so a line can be written back with its original ending.
  std::string_view raw;
};

// Decodes forward one scalar at a time, since white space may span several bytes, and remembers
// where the last other scalar ended. For "fix \n" the end stays at 3. Text that is all white space
// gives an empty view.
std::string_view trim_end_white_space(std::string_view text) {
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto decoded = codec::decode_utf8_scalar(text, pos);
    if (!decoded) {
      // A byte that does not decode counts as content, so it is kept, and stepping over it keeps
      // the loop moving.
      ++pos;
      end = pos;
      continue;
    }
    pos += decoded->length;
    if (!codec::is_white_space(decoded->value)) end = pos;
  }
  return text.substr(0, end);
}

std::vector<TrailerLine> trailer_lines_of(std::string_view text) {
  std::vector<TrailerLine> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const std::string_view line = codec::next_line(text, pos);
    std::size_t raw_end = pos;
    // The last line may lack a line feed, so only a real one is dropped. In "a\r\nb" the first
    // line ends at 3, and its raw part is the two bytes "a\r".
    if (raw_end > start && raw_end <= text.size() && text[raw_end - 1] == '\n') --raw_end;
    lines.push_back({start, line, text.substr(start, raw_end - start)});
  }
  return lines;
}

bool trailer_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The key of a trailer-shaped line: the non-empty text before its first colon, made only of
// ASCII letters, digits and hyphens.
std::optional<std::string_view> trailer_key_of(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view key = line.substr(0, colon);
  // A space fails here, so an indented continuation line with a colon or prose such as "see this:
  // x" is not trailer-shaped.
  for (const char c : key)
    if (!trailer_key_char(c)) return std::nullopt;
  return key;
}

// The index of the first trailer line among the lines of the end-trimmed message, or the line
// count when it has no trailer block.
std::size_t trailer_block_start(const std::vector<TrailerLine>& lines) {
  std::size_t first = lines.size();
  while (first > 0 && !codec::trim_white_space(lines[first - 1].text).empty()) --first;
  // No candidate line, or every line a candidate: no block.
  if (first == lines.size() || first == 0) return lines.size();
  // One line of another shape voids the whole paragraph, including its well-formed lines.
  for (std::size_t i = first; i < lines.size(); ++i)
    if (!trailer_key_of(lines[i].text)) return lines.size();
  return first;
}

bool varn_trailer_key(std::string_view key) {
  constexpr std::string_view kPrefix = "varn-";
  if (key.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = key[i];
    // Folds ASCII capitals by hand, so "VARN-x" matches whatever the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> trailer_block(std::string_view message) {
  const std::vector<TrailerLine> lines = trailer_lines_of(trim_end_white_space(message));
  std::vector<std::string> out;
  for (std::size_t i = trailer_block_start(lines); i < lines.size(); ++i)
    out.emplace_back(lines[i].text);
  return out;
}

std::optional<std::string> trailer_value(std::string_view message, std::string_view key) {
  for (const std::string& line : trailer_block(message)) {
    // The length check guards the index, and the colon must follow at once, so "Varn" does not
    // match "Varn-Change-Id: x". Unlike varn_trailer_key, this comparison respects letter case.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      return std::string(codec::trim_white_space(std::string_view(line).substr(key.size() + 1)));
    }
  }
  return std::nullopt;
}

std::string strip_trailers(std::string_view message) {
  const std::string_view trimmed = trim_end_white_space(message);
  const std::vector<TrailerLine> lines = trailer_lines_of(trimmed);
  std::size_t keep = trailer_block_start(lines);
  if (keep == lines.size()) return std::string(trimmed);
  while (keep > 0 && codec::trim_white_space(lines[keep - 1].text).empty()) --keep;
  // Lines are joined again from their text, so CRLF endings in the kept part become plain line
  // feeds. If only blank lines preceded the block, the result is empty.
  std::string out;
  for (std::size_t i = 0; i < keep; ++i) {
    if (i > 0) out += '\n';
    out += lines[i].text;
  }
  return out;
}

std::string append_trailers(std::string_view message, std::span<const Trailer> trailers) {
  const std::string_view trimmed = trim_end_white_space(message);
  std::string out(trimmed);
  if (trailers.empty()) return out;
  const std::vector<TrailerLine> lines = trailer_lines_of(trimmed);
  // One line feed continues an existing block. Otherwise a blank line must separate the new
  // trailers, even after an empty message, because trailer_block accepts no block that starts on
  // the first line.
  out += trailer_block_start(lines) < lines.size() ? "\n" : "\n\n";
  for (std::size_t i = 0; i < trailers.size(); ++i) {
    if (i > 0) out += '\n';
    // Written as given: a key with characters outside trailer_key_char would hide the whole block
    // from trailer_block.
    out += trailers[i].key;
    out += ": ";
    out += trailers[i].value;
  }
  return out;
}

std::optional<codec::Oid> parse_version_hex(std::string_view text) {
  return codec::parse_hex_id<codec::Oid>(text);
}

std::string drop_varn_trailers(std::string_view description) {
  std::string current(description);
  // A block left empty goes, and the paragraph before it may then be read as the block: drop
  // until the block holds no "Varn-" line. Each round removes at least one line.
  for (;;) {
    // These views point into `current`, so it may be replaced only once `out` is complete.
    const std::string_view trimmed = trim_end_white_space(current);
    const std::vector<TrailerLine> lines = trailer_lines_of(trimmed);
    const std::size_t first = trailer_block_start(lines);
    bool any = false;
    // Lines from `first` on have passed trailer_key_of already, so the optional holds a key.
    // Without a block the loop does not run.
    for (std::size_t i = first; i < lines.size(); ++i)
      any = any || varn_trailer_key(*trailer_key_of(lines[i].text));
    // When the first round finds nothing to drop, the description returns with its trailing white
    // space intact.
    if (!any) return current;

    std::string out(trimmed.substr(0, lines[first].start));
    bool kept_any = false;
    for (std::size_t i = first; i < lines.size(); ++i) {
      if (varn_trailer_key(*trailer_key_of(lines[i].text))) continue;
      if (kept_any) out += '\n';
      // The raw line brings its own carriage return, so a plain line feed between lines restores
      // CRLF.
      out += lines[i].raw;
      kept_any = true;
    }
    // Removes the blank lines that led to the emptied block. "fix\n\nVarn-Author:
    // k\n\nVarn-Provisional: true" becomes "fix\n\nVarn-Author: k" after one round and "fix" after
    // the next.
    if (!kept_any) out = std::string(trim_end_white_space(out));
    current = std::move(out);
  }
}

std::vector<Trailer> signed_line_trailers(const codec::Oid& version,
                                          const std::optional<codec::PublicKey>& author,
                                          const std::optional<codec::Signature>& signature,
                                          std::span<const codec::Oid> predecessors) {
  std::vector<Trailer> out{{std::string(kTrailerChangeId), codec::hex_encode(version)}};
  if (author) out.push_back({std::string(kTrailerAuthor), codec::hex_encode(*author)});
  if (signature) out.push_back({std::string(kTrailerSignature), codec::hex_encode(*signature)});
  if (!predecessors.empty()) {
    std::string joined;
    for (const codec::Oid& id : predecessors) {
      // Ids are separated by single spaces, with none before the first.
      if (!joined.empty()) joined += ' ';
      joined += codec::hex_encode(id);
    }
    out.push_back({std::string(kTrailerPredecessors), std::move(joined)});
  }
  return out;
}

std::vector<Trailer> provisional_review_trailers(const codec::Oid& version,
                                                 const std::optional<codec::PublicKey>& author) {
  std::vector<Trailer> out{{std::string(kTrailerChangeId), codec::hex_encode(version)},
                           {std::string(kTrailerProvisional), "true"}};
  if (author) out.push_back({std::string(kTrailerAuthor), codec::hex_encode(*author)});
  return out;
}

}  // namespace varn::core
