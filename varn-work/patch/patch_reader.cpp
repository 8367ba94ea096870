/*
 * Reads a patch file as text and turns that text into a PatchRecord: header rows first, then diff
 * stanzas, each with its paths, kind and hunks. parse_patch cuts the text into lines, checks the
 * marker line and format number, reads the header block up to its separator, bounds the subject
 * and message, and hands the rest to the stanza reader, which calls the hunk reader. Lines are
 * views into the caller's text, while parsed results own their strings. The line cut drops
 * carriage returns, so PatchReaderLineFacts carries what was dropped, and the file's line numbers,
 * down to the checks on added lines. Failures come back as a CliError and end the parse, so no
 * partial record is returned. Parsing does not vet the paths it finds: check_stanza_paths does
 * that, and locate_patch_path expects a relative path that has passed it.
 */
#include "varn-work/patch/patch_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-codec/repo_path.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-core/worktree/tree_paths.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/patch/patch_model.hpp"
#include "varn-work/text/patch_format.hpp"
#include "varn-work/text/patch_path.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::work {

namespace pf = patch_format;

namespace {

// ---- small text helpers ------------------------------------------------------------------------

std::unexpected<CliError> patch_reader_refuse(std::string message) {
  return std::unexpected(cli_error(std::move(message)));
}

// Unsigned decimal with at most one leading '+', fitting `limit`.
std::optional<std::uint64_t> patch_reader_unsigned(std::string_view text, std::uint64_t limit) {
  const auto value = codec::parse_plus_decimal_u64(text);
  // Text that does not parse and a number over the limit give the same empty result, so callers
  // word one refusal for both.
  if (!value || *value > limit) return std::nullopt;
  return value;
}

std::string patch_reader_quoted(std::string_view text) {
  return patch_echo_quoted(text);
}

// ---- header refusals ---------------------------------------------------------------------------

CliError patch_reader_not_a_patch(std::string_view first_line) {
  // An empty file ends here as well: its first line is then an empty view, which is quoted like
  // any other.
  return cli_error(fmt::format(
      "not a varn patch: the first line must be `{} <format> <version>` and this file opens with "
      "{} — `varn apply` is the verb for a ciphertext bundle",
      pf::kMarkerWord, patch_reader_quoted(first_line)));
}

CliError patch_reader_copy_refusal(std::string_view line) {
  return cli_error(fmt::format(
      "the patch carries a copy ({}), and a varn patch has no copy stanza — format-patch never "
      "writes one, and apply-patch refuses it rather than write the copy's path from nothing "
      "(#1995)",
      patch_reader_quoted(line)));
}

CliError patch_reader_quoted_path_refusal(std::string_view line) {
  return cli_error(fmt::format(
      "malformed varn patch: {} names a quoted path that is not one complete quoted name with "
      "valid escapes — refused rather than guessing which path it means",
      patch_reader_quoted(line)));
}

// ---- paths on stanza lines ---------------------------------------------------------------------

// The length of the quoted token at the start of `text` (closing quote included), or none when
// it never closes.
std::optional<std::size_t> patch_reader_quoted_token_length(std::string_view text) {
  // Starts at 1 to step over the opening quote. A backslash skips the character after it, so an
  // escaped quote does not close the token: for "a\"b" followed by more text, the quotes sit at 0,
  // 3 and 5, the one at 3 is skipped, and the length returned is 6.
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
      continue;
    }
    if (text[i] == '"') return i + 1;
  }
  return std::nullopt;
}

std::string patch_reader_drop_prefix(std::string text, std::string_view prefix) {
  // Removes the prefix once at most, so a directory that has the same name as the prefix keeps its
  // own level: with prefix a/, the text a/a/x becomes a/x. Text without the prefix passes
  // unchanged.
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

// An empty member means the line gave no name for that side. The names are provisional, since
// rename, `---` and `+++` lines further down the stanza replace them.
struct PatchReaderStanzaPaths {
  std::optional<std::string> old_path;
  std::optional<std::string> new_path;
};

// The two paths of a "diff --git " line. Unquoted, it splits at the first " b/"; git quotes a
// name holding a control character, a quote or a backslash as a whole ("a/..." with escapes),
// and such a token is unquoted, never split inside.
std::expected<PatchReaderStanzaPaths, CliError> patch_reader_stanza_paths(std::string_view line,
                                                                          std::string_view rest) {
  PatchReaderStanzaPaths paths;
  if (rest.starts_with('"')) {
    const auto length = patch_reader_quoted_token_length(rest);
    // The size test has to come before the index: a quoted token that fills the whole rest has no
    // character after it. Exactly one space must follow, and what comes after that space is taken
    // whole as the new name.
    if (!length || rest.size() <= *length || rest[*length] != ' ') {
      return std::unexpected(patch_reader_quoted_path_refusal(line));
    }
    auto old_path = unquote_patch_path(rest.substr(0, *length));
    auto new_path = unquote_patch_path(rest.substr(*length + 1));
    if (!old_path || !new_path) return std::unexpected(patch_reader_quoted_path_refusal(line));
    paths.old_path = patch_reader_drop_prefix(std::move(*old_path), pf::kOldPathPrefix);
    paths.new_path = patch_reader_drop_prefix(std::move(*new_path), pf::kNewPathPrefix);
    return paths;
  }
  if (const std::size_t split = rest.find(pf::kStanzaPathSplit); split != std::string_view::npos) {
    // For a/x b/y the old side is a/x, which loses its prefix and becomes x. The split text
    // already includes the new side's prefix, so y needs no further trimming.
    paths.old_path =
        patch_reader_drop_prefix(std::string(rest.substr(0, split)), pf::kOldPathPrefix);
    paths.new_path = std::string(rest.substr(split + pf::kStanzaPathSplit.size()));
    return paths;
  }
  // An unquoted old name beside a quoted new one.
  if (const std::size_t split = rest.find(" \"b/"); split != std::string_view::npos) {
    // split + 1 steps over the space but keeps the opening quote, which the unquoting needs to
    // see.
    auto new_path = unquote_patch_path(rest.substr(split + 1));
    if (!new_path) return std::unexpected(patch_reader_quoted_path_refusal(line));
    paths.old_path =
        patch_reader_drop_prefix(std::string(rest.substr(0, split)), pf::kOldPathPrefix);
    paths.new_path = patch_reader_drop_prefix(std::move(*new_path), pf::kNewPathPrefix);
  }
  // When no split matched, both paths are still empty and this is not an error here; later lines
  // of the stanza may supply them.
  return paths;
}

// The path on a "--- " or "+++ " line: none for /dev/null, else the name less its side prefix.
// git ends such a line with a tab when the name holds a blank; the tab is not part of the name.
std::expected<std::optional<std::string>, CliError> patch_reader_file_line_path(
    std::string_view line, std::string_view rest, std::string_view prefix) {
  // The outer expected tells success from failure and the inner optional tells a name from no
  // file, so /dev/null is a success that holds nothing. The comparison comes before unquoting and
  // prefix removal, on the raw text.
  if (rest == pf::kDevNull) return std::optional<std::string>();
  // The tab goes only when a space stands somewhere before it: `a/my file` plus a tab loses the
  // tab, while `a/x` plus a tab keeps it for the unquoting to judge.
  if (rest.ends_with('\t') && rest.substr(0, rest.size() - 1).find(' ') != std::string_view::npos) {
    rest.remove_suffix(1);
  }
  auto name = unquote_patch_path(rest);
  if (!name) return std::unexpected(patch_reader_quoted_path_refusal(line));
  return std::optional<std::string>(patch_reader_drop_prefix(std::move(*name), prefix));
}

std::expected<std::string, CliError> patch_reader_rename_path(std::string_view line,
                                                              std::string_view rest) {
  // No side prefix is dropped here, because git writes rename lines without a/ or b/. Dropping one
  // would turn a real directory named a into a different path.
  auto name = unquote_patch_path(rest);
  if (!name) return std::unexpected(patch_reader_quoted_path_refusal(line));
  return std::move(*name);
}

bool patch_reader_is_copy_line(std::string_view line) {
  return line.starts_with(pf::kCopyFrom) || line.starts_with(pf::kCopyTo);
}

// ---- hunks -------------------------------------------------------------------------------------

CliError patch_reader_bad_hunk_header(std::string_view header) {
  return cli_error(fmt::format("malformed hunk header: {}", patch_reader_quoted(header)));
}

// What the line cut dropped, for the lines handed to the stanza reader: per line, whether a
// carriage return before its line feed was dropped (empty when not known), whether every line of
// the file ended in CRLF (a patch sent through a CRLF channel, whose carriage returns are the
// channel's), and the file's line number of the first line.
struct PatchReaderLineFacts {
  // Indexed in step with the lines handed to the stanza reader, so both must be cut at the same
  // starting line. The bytes belong to the caller and must outlive the parse.
  std::span<const std::uint8_t> dropped_cr;
  bool crlf_file = false;
  std::size_t first_number = 1;
};

// An added line is content the run writes: a carriage return at its end would be dropped by the
// line cut or written before a line feed (CRLF), and a zero byte makes the file binary. Neither
// can be carried by a patch, so either refuses the patch naming the line.
std::optional<CliError> patch_reader_added_line_refusal(std::string_view body, std::size_t index,
                                                        const PatchReaderLineFacts& facts) {
  const std::size_t number = facts.first_number + index;
  if (body.find('\0') != std::string_view::npos) {
    return cli_error(fmt::format(
        "line {} of the patch adds a line holding a zero byte ({}) — that is binary content, "
        "which a patch never carries and apply-patch refuses as the export side does: refused "
        "rather than written. Move such a change as a bundle (`varn bundle` / `varn apply`), "
        "which carries content verbatim",
        number, patch_reader_quoted(body)));
  }
  // The bounds test also covers the case where nothing is known about dropped bytes: the span is
  // then empty, dropped is false, and only a carriage return still present in the body can refuse
  // the line.
  const bool dropped = index < facts.dropped_cr.size() && facts.dropped_cr[index] != 0;
  // Two cases refuse: a carriage return still at the end of the body, and one dropped by the cut
  // in a file whose lines do not all end in CRLF. In an all-CRLF file a line ending CR LF passes,
  // but one ending CR CR LF is refused, because the cut takes one carriage return and the other is
  // still in the body.
  if (!body.ends_with('\r') && !(dropped && !facts.crlf_file)) return std::nullopt;
  std::string shown(body);
  // Puts the dropped byte back for the message only, so the quoted line shows what is being
  // refused.
  if (!body.ends_with('\r')) shown += '\r';
  return cli_error(fmt::format(
      "line {} of the patch adds a line ending in a carriage return ({}) — a patch's line space "
      "is LF-only and CRLF is refused on both sides, so that byte can be neither dropped nor "
      "written before a line feed: refused rather than applied with content the patch does not "
      "show. Move such a change as a bundle (`varn bundle` / `varn apply`), which carries content "
      "verbatim (#1513)",
      number, patch_reader_quoted(shown)));
}

// Reads one hunk whose header is lines[i]; i ends on the line after its body.
std::expected<PatchHunk, CliError> patch_reader_hunk(std::span<const std::string_view> lines,
                                                     std::size_t& i,
                                                     const PatchReaderLineFacts& facts) {
  // The caller guarantees that i is in range, since it has just tested lines[i] for the start of a
  // hunk.
  const std::string_view header = lines[i];
  if (header.size() <= 3 || !header.starts_with(pf::kHunkOldRangeStart)) {
    return std::unexpected(patch_reader_bad_hunk_header(header));
  }
  const std::string_view ranges = header.substr(pf::kHunkOldRangeStart.size());
  const std::size_t split = ranges.find(pf::kHunkNewRangeStart);
  if (split == std::string_view::npos) return std::unexpected(patch_reader_bad_hunk_header(header));
  std::string_view new_range = ranges.substr(split + pf::kHunkNewRangeStart.size());
  // Cuts off the closing marker and any section text after it. In `@@ -3,2 +3,4 @@ name` the old
  // range is 3,2 and the new range, cut at its first space, is 3,4. If there is no space, find
  // gives npos and the whole rest is kept.
  new_range = new_range.substr(0, new_range.find(' '));
  auto old_side = parse_hunk_range(ranges.substr(0, split));
  if (!old_side) return std::unexpected(old_side.error());
  auto new_side = parse_hunk_range(new_range);
  if (!new_side) return std::unexpected(new_side.error());

  // Only the count of the new side is kept; its start is parsed, so a malformed one still refuses
  // the hunk, and then dropped.
  PatchHunk hunk{.lines = {},
                 .old_start = old_side->start,
                 .old_count = old_side->count,
                 .new_count = new_side->count};
  std::uint64_t old_read = 0;
  std::uint64_t new_read = 0;
  ++i;
  // The declared counts, not the look of the lines, decide where the body ends, so a removed line
  // whose text makes it look like a `--- ` file line is still read as body. With counts 2 and 3,
  // the lines ' a', '-b', '+c', '+d' bring old_read to 2 and new_read to 3 and the loop stops. A
  // hunk with both counts 0 has no body. Huge counts reserve no memory; they run out of lines and
  // refuse.
  while (old_read < hunk.old_count || new_read < hunk.new_count) {
    if (i >= lines.size()) {
      return patch_reader_refuse(
          fmt::format("hunk {} ends before its declared lengths do", patch_reader_quoted(header)));
    }
    const std::string_view body = lines[i];
    HunkLine line;
    if (body.empty()) {
      // A wholly empty line stands for a context line with empty text and counts on both sides. It
      // needs its own branch because front() on an empty view is undefined.
      line.kind = HunkLineKind::kContext;
    } else if (body.front() == ' ' || body.front() == '-' || body.front() == '+') {
      line.kind = body.front() == ' '   ? HunkLineKind::kContext
                  : body.front() == '-' ? HunkLineKind::kRemoved
                                        : HunkLineKind::kAdded;
      if (line.kind == HunkLineKind::kAdded) {
        // Runs before the text is copied and is given i as it stands, since that index selects the
        // line's entry in the dropped carriage returns. Removed and context lines are not put to
        // this test.
        if (auto refused = patch_reader_added_line_refusal(body, i, facts)) {
          return std::unexpected(std::move(*refused));
        }
      }
      // The first character is the line's kind, not content, and is cut off here.
      line.text = std::string(body.substr(1));
    } else {
      return patch_reader_refuse(
          fmt::format("a hunk body holds only ' ', '-', '+' and '\\' lines — {} holds {}",
                      patch_reader_quoted(header), patch_reader_quoted(body)));
    }
    // A context line passes both tests and advances both counters, a removed line only the old
    // one, an added line only the new one.
    if (line.kind != HunkLineKind::kAdded) ++old_read;
    if (line.kind != HunkLineKind::kRemoved) ++new_read;
    ++i;
    // A backslash line describes the line just read and counts on neither side. It is consumed
    // before the loop condition is tested again, so one that follows the last body line is taken
    // too; left in place, it would stop the caller from seeing a further hunk right after it.
    if (i < lines.size() && lines[i].starts_with('\\')) {
      line.no_newline_at_end = true;
      ++i;
    }
    hunk.lines.push_back(std::move(line));
  }
  return hunk;
}

// ---- header ------------------------------------------------------------------------------------

struct PatchReaderHeader {
  // Values are stored as text under their keys; parse_patch picks out the ones it knows and
  // ignores the others.
  PatchHeaderRows rows;
  std::size_t separator = 0;  // the index of the `---` line
};

std::expected<PatchReaderHeader, CliError> patch_reader_header(
    std::span<const std::string_view> lines) {
  PatchReaderHeader header;
  // Points at the key of the latest row, so continuation lines know which value to extend. Looking
  // up that key inserts nothing, and each new row sets the pointer afresh, so it does not outlive
  // a change to the map.
  const std::string* last_key = nullptr;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line == pf::kHeaderEnd) {
      header.separator = i;
      return header;
    }
    // A blank line is skipped without ending the current row, so a continuation after it still
    // extends the same value. An empty line inside a message survives only if it carries the
    // continuation prefix.
    if (line.empty()) continue;
    if (line.starts_with(pf::kContinuationPrefix)) {
      if (last_key == nullptr) {
        return patch_reader_refuse(
            "malformed varn patch: a folded continuation line before any header row");
      }
      std::string& value = header.rows[*last_key];
      // The line break is added in front of each continuation rather than after it, so a value of
      // one row and two continuations has two line feeds and none at its end.
      value.push_back('\n');
      value += line.substr(pf::kContinuationPrefix.size());
      continue;
    }
    const std::size_t split = line.find(pf::kRowKeySeparator);
    if (split == std::string_view::npos) {
      return patch_reader_refuse(
          fmt::format("malformed varn patch header row: {}", patch_reader_quoted(line)));
    }
    // Splits at the first separator, so a value may hold the separator itself. A key that appears
    // twice keeps the later value, and continuations after it extend that one.
    auto [where, inserted] =
        header.rows.insert_or_assign(std::string(line.substr(0, split)),
                                     std::string(line.substr(split + pf::kRowKeySeparator.size())));
    last_key = &where->first;
  }
  return patch_reader_refuse(
      "malformed varn patch: no `---` between the header block and the diff");
}

// A message travels with the change it is recorded under, into every later read of the history
// and into the operation log; a patch is a stranger's, so what it may put there is bounded.
std::optional<CliError> patch_reader_caps(const PatchRecord& record) {
  // The cap is passed as words for the message, apart from the constant that is compared, so a
  // change to either limit has to be made in both places.
  const auto over = [](std::string_view what, std::size_t bytes, std::string_view cap,
                       std::string_view capped) {
    return cli_error(fmt::format(
        "{} holds {} bytes, over the {} a patch's {} may hold — every later read of the history "
        "would carry it, so the patch is refused and nothing was written",
        what, bytes, cap, capped));
  };
  if (record.subject && record.subject->size() > kPatchSubjectLimit) {
    return over("the patch's subject", record.subject->size(), "4 KiB", "subject");
  }
  if (record.message.size() > kPatchMessageLimit) {
    return over("the patch's message", record.message.size(), "1 MiB", "message");
  }
  // The subject row and the message's first line are separate text, so each is measured. A message
  // of 10 KiB is under the message limit but is still refused if its first line is 5 KiB. Without
  // a line feed, find gives npos and the whole message counts as the first line.
  const std::string_view first_line =
      std::string_view(record.message).substr(0, record.message.find('\n'));
  if (first_line.size() > kPatchSubjectLimit) {
    return over("the first line of the patch's message, the recorded change's subject,",
                first_line.size(), "4 KiB", "subject");
  }
  return std::nullopt;
}

}  // namespace

// ---- public ------------------------------------------------------------------------------------

std::expected<std::string, CliError> read_patch_file(const std::filesystem::path& file,
                                                     std::string_view shown) {
  // Takes the error number as an argument, so the value is fixed at the call, before any
  // formatting could change errno.
  const auto read_error = [&](int error) {
    return cli_error(fmt::format("read {}: {}", cage_control_chars(shown), std::strerror(error)));
  };
  const auto too_large = [&] {
    return cli_error(fmt::format(
        "{} is larger than the 64 MiB a patch file may hold — refused before reading it",
        cage_control_chars(shown)));
  };
  // Non-blocking, so naming a FIFO or a device cannot hold the run in open(); such a file is
  // refused below. A link the user names is followed, as any file argument is.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(read_error(errno));
  // Closes the descriptor on each return below, so the refusals need no cleanup of their own.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  // Asks about the open descriptor rather than the name, so the type and size checked here belong
  // to the same file that is read below, even if the name is pointed elsewhere in between.
  if (::fstat(fd, &info) != 0) return std::unexpected(read_error(errno));
  // Opening a directory read-only succeeds, so it is caught here and reported with the usual
  // system wording instead of the text for pipes and devices.
  if (S_ISDIR(info.st_mode)) return std::unexpected(read_error(EISDIR));
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(cli_error(fmt::format(
        "read {}: not a regular file — a patch is read from a file, not from a pipe, a socket or "
        "a device",
        cage_control_chars(shown))));
  }
  if (static_cast<std::uint64_t>(info.st_size) > kPatchFileLimit) {
    return std::unexpected(too_large());
  }
  // A file that grows while it is read is held to the same bound.
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      // A signal that interrupts the read is no failure; the same read is tried again with nothing
      // lost.
      if (errno == EINTR) continue;
      return std::unexpected(read_error(errno));
    }
    if (got == 0) break;
    // Tested before the append, so the text held in memory does not pass the limit, whatever size
    // fstat reported.
    if (text.size() + static_cast<std::size_t>(got) > kPatchFileLimit) {
      return std::unexpected(too_large());
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  // Checked once over the whole text, because a character of several bytes may lie across two
  // reads and would look broken if each chunk were checked alone.
  if (const auto fault = codec::find_utf8_fault(text)) {
    return std::unexpected(
        cli_error(fmt::format("read {}: the file is not UTF-8 text ({})", cage_control_chars(shown),
                              codec::utf8_fault_text(*fault))));
  }
  return text;
}

// The views point into text and own nothing, so the text must outlive them; passing a temporary
// string leaves them dangling. Empty text gives no lines.
std::vector<std::string_view> patch_text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) lines.push_back(codec::next_line(text, pos));
  return lines;
}

// A range is a start with an optional count, and a missing count means 1: `12` gives 12 and 1,
// `12,0` gives 12 and 0. A trailing comma leaves the count text empty instead of missing, so the
// default of 1 does not apply to it.
std::expected<PatchHunkRange, CliError> parse_hunk_range(std::string_view range) {
  const std::size_t comma = range.find(',');
  const std::string_view start_text = range.substr(0, comma);
  const std::string_view count_text =
      comma == std::string_view::npos ? std::string_view("1") : range.substr(comma + 1);
  const auto start = patch_reader_unsigned(codec::trim_white_space(start_text), UINT64_MAX);
  const auto count = patch_reader_unsigned(codec::trim_white_space(count_text), UINT64_MAX);
  if (!start || !count) {
    return patch_reader_refuse(fmt::format("malformed hunk range: {}", patch_reader_quoted(range)));
  }
  return PatchHunkRange{.start = *start, .count = *count};
}

// An absent row and a row holding the none value give the same empty result, so a caller that must
// tell them apart has to search the rows itself.
std::optional<std::string> header_text_row(const PatchHeaderRows& rows, std::string_view key) {
  const auto found = rows.find(key);
  if (found == rows.end() || found->second == pf::kNoneValue) return std::nullopt;
  return found->second;
}

std::optional<std::uint64_t> header_count_row(std::string_view value) {
  return patch_reader_unsigned(value, UINT64_MAX);
}

namespace {

// One pass with a single index: find a stanza start, read its header lines, then the `---` and
// `+++` lines, then consecutive hunks, and check what is left over. Each step leaves i on the
// first line it did not use, and the next step relies on that. Lines outside stanzas are passed
// over as prose unless a check below refuses them.
std::expected<std::vector<PatchStanza>, CliError> patch_reader_stanzas(
    std::span<const std::string_view> lines, const PatchReaderLineFacts& facts) {
  std::vector<PatchStanza> stanzas;
  std::size_t i = 0;
  bool ended = false;
  std::optional<std::size_t> first_prose;
  while (i < lines.size()) {
    const std::string_view line = lines[i];
    // Stops at the closing line, so a mail signature or other text after it is not looked at.
    if (line == pf::kDiffEnd) {
      ended = true;
      break;
    }
    if (patch_reader_is_copy_line(line)) {
      return std::unexpected(patch_reader_copy_refusal(line));
    }
    if (!line.starts_with(pf::kStanzaStart)) {
      // A hunk above every stanza names no path it could apply to.
      if (stanzas.empty() && line.starts_with("@@ -")) {
        return patch_reader_refuse(fmt::format(
            "the patch carries a hunk at line {} ({}) that no `diff --git` line above it names a "
            "path for, so it would be skipped — refused rather than applied without it",
            facts.first_number + i, patch_reader_quoted(line)));
      }
      // Remembers only the first line that is not blank. It matters at the end alone, and only
      // when no stanza was found.
      if (!first_prose && !codec::split_white_space(line).empty()) first_prose = i;
      ++i;
      continue;
    }
    PatchStanza stanza;
    auto paths = patch_reader_stanza_paths(line, line.substr(pf::kStanzaStart.size()));
    if (!paths) return std::unexpected(paths.error());
    stanza.old_path = std::move(paths->old_path);
    stanza.new_path = std::move(paths->new_path);
    ++i;

    // Header lines.
    while (i < lines.size()) {
      const std::string_view head = lines[i];
      // The kind is set from the lines in this loop only. A /dev/null on a later `---` or `+++`
      // line clears a path but leaves the kind as it is.
      if (head.starts_with(pf::kRenameFrom)) {
        auto path = patch_reader_rename_path(head, head.substr(pf::kRenameFrom.size()));
        if (!path) return std::unexpected(path.error());
        stanza.old_path = std::move(*path);
        stanza.kind = StanzaKind::kRename;
      } else if (head.starts_with(pf::kRenameTo)) {
        auto path = patch_reader_rename_path(head, head.substr(pf::kRenameTo.size()));
        if (!path) return std::unexpected(path.error());
        stanza.new_path = std::move(*path);
        stanza.kind = StanzaKind::kRename;
      } else if (head.starts_with(pf::kNewFileMode)) {
        stanza.kind = StanzaKind::kAdd;
      } else if (head.starts_with(pf::kDeletedFileMode)) {
        stanza.kind = StanzaKind::kDelete;
      } else if (head.starts_with(pf::kSimilarityIndex) ||
                 head.starts_with(pf::kDissimilarityIndex) || head.starts_with(pf::kIndexLine)) {
        // Read by people and by git only.
      } else if (patch_reader_is_copy_line(head)) {
        return std::unexpected(patch_reader_copy_refusal(head));
      } else if (head == "GIT binary patch" || head.starts_with("Binary files ")) {
        // Without hunks the stanza would write its path empty.
        return patch_reader_refuse(fmt::format(
            "the patch carries binary content at line {} ({}), and a varn patch has no binary "
            "format, so the path would be written empty — refused; a bundle (`varn bundle` / "
            "`varn apply`) carries content verbatim",
            facts.first_number + i, patch_reader_quoted(head)));
      } else if (head.starts_with(pf::kOldFileLine) || head.starts_with(pf::kNewFileLine) ||
                 head.starts_with(pf::kHunkStart) || head.starts_with(pf::kStanzaStart) ||
                 head == pf::kDiffEnd) {
        // Leaves i on this line, because the steps after the loop still have to read it.
        break;
      } else {
        // A line this reader does not know: harmless in a stanza without hunks, but hunks after
        // it would be applied without whatever it meant.
        for (std::size_t k = i; k < lines.size(); ++k) {
          if (lines[k].starts_with(pf::kStanzaStart) || lines[k] == pf::kDiffEnd) break;
          if (lines[k].starts_with(pf::kHunkStart)) {
            return patch_reader_refuse(fmt::format(
                "the patch carries a row apply-patch does not read ({}) above a stanza's hunks, "
                "so those hunks would be skipped — refused rather than applied without them "
                "(#1997)",
                patch_reader_quoted(head)));
          }
        }
        break;
      }
      ++i;
    }

    if (i < lines.size() && lines[i].starts_with(pf::kOldFileLine)) {
      auto path = patch_reader_file_line_path(lines[i], lines[i].substr(pf::kOldFileLine.size()),
                                              pf::kOldPathPrefix);
      if (!path) return std::unexpected(path.error());
      // Replaces the name from the `diff --git` line. For /dev/null the parsed value is empty, and
      // assigning it clears the path.
      stanza.old_path = std::move(*path);
      ++i;
    }
    if (i < lines.size() && lines[i].starts_with(pf::kNewFileLine)) {
      auto path = patch_reader_file_line_path(lines[i], lines[i].substr(pf::kNewFileLine.size()),
                                              pf::kNewPathPrefix);
      if (!path) return std::unexpected(path.error());
      stanza.new_path = std::move(*path);
      ++i;
    }
    // A `diff --git` line names both sides even for a file that is added or deleted, as in a/x
    // b/x. The side that does not exist is cleared here, after the last line that could set it, so
    // that a missing path reliably means no file on that side.
    if (stanza.kind == StanzaKind::kAdd) stanza.old_path.reset();
    if (stanza.kind == StanzaKind::kDelete) stanza.new_path.reset();

    while (i < lines.size() && lines[i].starts_with(pf::kHunkStart)) {
      auto hunk = patch_reader_hunk(lines, i, facts);
      if (!hunk) return std::unexpected(hunk.error());
      stanza.hunks.push_back(std::move(*hunk));
    }
    if (!stanza.hunks.empty()) {
      // Past the last hunk lines are passed over, so body lines past a hunk's declared counts,
      // or a hunk after a stray line, would be lost while the row still reports the path
      // applied. A mail's signature line ("-- ") ends the diff.
      for (std::size_t k = i; k < lines.size(); ++k) {
        const std::string_view line = lines[k];
        // Has to come before the test for '-' below, since the signature line begins with that
        // character and would otherwise be refused as a stray body line.
        if (line.starts_with(pf::kStanzaStart) || line == pf::kDiffEnd || line == "-- ") break;
        // lines[i] is the line that stopped the hunk loop, so the message quotes the stray line
        // rather than the hunk after it.
        if (line.starts_with(pf::kHunkStart)) {
          return patch_reader_refuse(fmt::format(
              "the patch carries a line apply-patch does not read ({}) between a stanza's hunks, "
              "so the hunks after it would be skipped — refused rather than applied without them",
              patch_reader_quoted(lines[i])));
        }
        if (line.starts_with('+') || line.starts_with('-') || line.starts_with(' ')) {
          return patch_reader_refuse(fmt::format(
              "the patch carries a body line past the lengths its hunk declares ({}), so it would "
              "be skipped — refused rather than applied without it",
              patch_reader_quoted(line)));
        }
      }
    }
    stanzas.push_back(std::move(stanza));
  }
  // Text with no stanza and no closing `--` line is no diff at all, and applying it as one that
  // changes nothing would report a patch that was never there.
  if (stanzas.empty() && !ended && first_prose) {
    // A diff section that is empty or blank, or that has its closing line, is accepted and gives
    // an empty list of stanzas.
    return patch_reader_refuse(fmt::format(
        "the patch's diff section holds no stanza and no closing `--` line: line {} ({}) is not "
        "part of a diff — refused rather than applied as a patch that changes nothing",
        facts.first_number + *first_prose, patch_reader_quoted(lines[*first_prose])));
  }
  return stanzas;
}

}  // namespace

std::expected<std::vector<PatchStanza>, CliError> parse_patch_stanzas(
    std::span<const std::string_view> lines) {
  // With default facts, line numbers in messages count from 1 at the first line given, and
  // carriage returns that the caller's cut removed go unnoticed.
  return patch_reader_stanzas(lines, PatchReaderLineFacts{});
}

std::expected<PatchRecord, CliError> parse_patch(std::string_view text) {
  std::vector<std::string_view> lines;
  std::vector<std::uint8_t> dropped_cr;
  // Assumed true as soon as there is one line feed, then withdrawn by the first line that ends in
  // a bare one. Text with no line feed at all is not a CRLF file.
  bool crlf_file = text.find('\n') != std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const std::string_view line = codec::next_line(text, pos);
    lines.push_back(line);
    // The cut consumed the line, its line feed and, when one was dropped, a carriage return.
    dropped_cr.push_back(pos - start == line.size() + 2 ? 1 : 0);
    if (pos - start == line.size() + 1) crlf_file = false;
  }
  const std::string_view first_line = lines.empty() ? std::string_view() : lines.front();

  const std::vector<std::string_view> marker = codec::split_white_space(first_line);
  if (marker.empty() || marker[0] != pf::kMarkerWord) {
    return std::unexpected(patch_reader_not_a_patch(first_line));
  }
  // The limit of UINT32_MAX is what makes the narrowing to 32 bits further down lossless.
  const auto format =
      marker.size() < 2 ? std::nullopt : patch_reader_unsigned(marker[1], UINT32_MAX);
  if (!format) {
    return patch_reader_refuse("malformed varn patch: the first line carries no format number");
  }
  // Tested before the header rows are read, so a patch in another format is refused by its number
  // and not for a row this reader cannot split.
  if (*format != pf::kFormatNumber) {
    return patch_reader_refuse(fmt::format(
        "this patch is format {} and this varn reads {} — the number is the patch header's own "
        "(never FORMAT_MAJOR), so a newer varn wrote it and refusing is the only honest answer",
        *format, pf::kFormatNumber));
  }

  auto header = patch_reader_header(lines);
  if (!header) return std::unexpected(header.error());
  const PatchHeaderRows& rows = header->rows;
  // Searched directly instead of through header_text_row, so only a missing row refuses the patch;
  // whatever text the row holds is kept as it stands.
  const auto version = rows.find(pf::kRowVersion);
  if (version == rows.end()) {
    return patch_reader_refuse("malformed varn patch: no `version:` row");
  }

  PatchRecord record;
  record.format = static_cast<std::uint32_t>(*format);
  record.version = version->second;
  record.parent = header_text_row(rows, pf::kRowParent);
  record.subject = header_text_row(rows, pf::kRowSubject);
  record.message = header_text_row(rows, pf::kRowMessage).value_or(std::string());
  record.author = header_text_row(rows, pf::kRowAuthor);
  record.author_key = header_text_row(rows, pf::kRowAuthorKey);
  if (const auto omitted = rows.find(pf::kRowOmitted); omitted != rows.end()) {
    // A count that cannot be read is taken as 0 and does not refuse the patch. Without the row,
    // the field keeps its default.
    record.omitted = header_count_row(omitted->second).value_or(0);
  }
  if (const auto lossy = rows.find(pf::kRowLossy); lossy != rows.end()) {
    record.lossy = lossy->second;
  }

  // Runs before the diff is parsed, so an oversized message is refused without reading any stanza.
  if (auto capped = patch_reader_caps(record)) return std::unexpected(std::move(*capped));

  const std::size_t first = header->separator + 1;
  const PatchReaderLineFacts facts{.dropped_cr = std::span(dropped_cr).subspan(first),
                                   .crlf_file = crlf_file,
                                   .first_number = first + 1};
  auto stanzas = patch_reader_stanzas(std::span(lines).subspan(first), facts);
  if (!stanzas) return std::unexpected(stanzas.error());
  record.stanzas = std::move(*stanzas);
  return record;
}

std::expected<std::filesystem::path, CliError> check_patch_path(std::string_view path) {
  // Made once for all the refusals below, so a path taken from the patch reaches the terminal only
  // in its echoed form.
  const std::string shown = cage_control_chars(patch_echo(path));
  // A colon anywhere refuses the path, which covers drive forms such as C:/x on platforms where
  // is_absolute() does not count them as absolute. The cost is that a relative name such as a:b is
  // refused too.
  if (std::filesystem::path(path).is_absolute() || path.starts_with('/') ||
      path.find(':') != std::string_view::npos) {
    return patch_reader_refuse(
        fmt::format("the patch names an absolute path ({}) — refused", shown));
  }
  // Compares whole components, so a/../b is refused while a name like a..b passes this step.
  for (const auto& component : std::filesystem::path(path)) {
    if (component == "..") {
      return patch_reader_refuse(
          fmt::format("the patch names a path outside the repo ({}) — refused", shown));
    }
  }
  if (auto valid = codec::validate_repo_path(path); !valid) {
    return patch_reader_refuse(
        fmt::format("the patch names a path apply-patch will not write ({}): {} — refused", shown,
                    valid.error().backend_message()));
  }
  // A quoted name can spell any byte; one that is not UTF-8 could be written but never recorded.
  if (!codec::is_valid_utf8(path)) {
    return patch_reader_refuse(
        fmt::format("the patch names a path apply-patch will not write ({}): it is not valid "
                    "UTF-8, so no change could record it — refused",
                    shown));
  }
  // The path comes back as spelled, still relative; joining it to the root is left to the caller.
  return std::filesystem::path(path);
}

std::expected<void, CliError> check_stanza_paths(const PatchStanza& stanza) {
  // The path to be written is the new one; only when there is none, as in a deletion, is the old
  // one checked. A stanza with neither path passes, so success here does not promise that a path
  // exists.
  const std::optional<std::string>& path = stanza.new_path ? stanza.new_path : stanza.old_path;
  if (path) {
    if (auto checked = check_patch_path(*path); !checked) return std::unexpected(checked.error());
  }
  // A rename touches two places, so its source is held to the same rules as its target.
  if (stanza.kind == StanzaKind::kRename && stanza.old_path) {
    if (auto checked = check_patch_path(*stanza.old_path); !checked) {
      return std::unexpected(checked.error());
    }
  }
  return {};
}

PatchFileKey locate_patch_path(const PatchPathContext& context, std::string_view path) {
  // Joining with an absolute path would discard the root, so path has to be relative, which
  // check_patch_path ensures.
  const std::filesystem::path joined = context.root / std::filesystem::path(path);
  if (auto canonical = core::canonical_path(joined)) {
    return PatchFileKey{.key = std::move(*canonical), .found = true};
  }
  // With no canonical form to go by, the key is built from the spelling alone. Where case folds,
  // the whole joined path is folded, root included, so this key is meant for comparing and may not
  // match the spelling on disk.
  if (context.folds_case) {
    return PatchFileKey{.key = std::filesystem::path(core::case_fold_key(joined.string())),
                        .found = false};
  }
  return PatchFileKey{.key = joined, .found = false};
}

}  // namespace varn::work
