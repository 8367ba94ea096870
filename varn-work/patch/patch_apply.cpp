/*
 * Splits content into lines, walks a patch's hunks over them with one forward cursor, and joins
 * the outcome back into bytes. The lines hold no terminators, so a flag for the final line feed
 * travels with them through all three steps. The first misfit ends the walk with a message and no
 * partial result. Planning an added file is the same walk over an empty base, followed by a
 * comparison with what the path already holds.
 */
#include "varn-work/patch/patch_apply.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-work/patch/patch_model.hpp"

namespace varn::work {

PatchLineText split_patch_lines(std::string_view bytes) {
  PatchLineText out;
  out.ends_with_newline = bytes.empty() || bytes.back() == '\n';
  const std::string text = codec::utf8_lossy(bytes);
  std::size_t start = 0;
  // After a final line feed `start` equals the size and the loop ends, so `a\n` gives one line and
  // `\n\n` gives two empty ones.
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      out.lines.emplace_back(text.substr(start));
      break;
    }
    out.lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string join_patch_lines(const PatchLineText& text) {
  std::string out;
  for (std::size_t i = 0; i < text.lines.size(); ++i) {
    if (i != 0) out.push_back('\n');
    out += text.lines[i];
  }
  // Empty content splits into no lines with the flag set; without the second test it would come
  // back as a lone line feed.
  if (text.ends_with_newline && !text.lines.empty()) out.push_back('\n');
  return out;
}

namespace {

std::string patch_apply_mismatch(std::size_t line_number, std::string_view here,
                                 std::string_view expected) {
  // The `<past the end>` marker passes through the same quoting, so it shows in quotes like a real
  // line.
  return fmt::format("line {} is {} here, and the patch expects {}", line_number,
                     patch_echo_quoted(here), patch_echo_quoted(expected));
}

}  // namespace

std::expected<PatchLineText, std::string> apply_hunks_strictly(const PatchLineText& base,
                                                               std::span<const PatchHunk> hunks) {
  const std::vector<std::string>& lines = base.lines;
  const std::size_t n = lines.size();
  // Number of base lines consumed so far, which is also the 0-based index of the next one.
  std::size_t pos = 0;
  PatchLineText out;
  // Whether the line last written to the output ends in a line feed.
  bool nl = base.ends_with_newline;
  for (const PatchHunk& hunk : hunks) {
    // A hunk with nothing on the old side goes after the line it names; one that removes or
    // keeps lines starts at its (1-based) start, so a start of 0 names no line at all.
    if (hunk.old_count != 0 && hunk.old_start == 0) {
      return std::unexpected(
          fmt::format("hunk claims line {} of a file that has {} line(s)", hunk.old_start, n));
    }
    const std::uint64_t anchor = hunk.old_count != 0 ? hunk.old_start - 1 : hunk.old_start;
    // An anchor equal to the cursor is fine: the hunk then directly follows the one before it.
    if (anchor < pos) {
      return std::unexpected(
          fmt::format("hunk at line {} overlaps the one before it", hunk.old_start));
    }
    // Has to come before the copy loop, which would otherwise index past the last line.
    if (anchor > n) {
      return std::unexpected(
          fmt::format("hunk claims line {} of a file that has {} line(s)", hunk.old_start, n));
    }
    for (; pos < anchor; ++pos) out.lines.push_back(lines[pos]);
    for (const HunkLine& line : hunk.lines) {
      // An added line consumes nothing of the base, so the cursor stays where it is.
      if (line.kind == HunkLineKind::kAdded) {
        out.lines.push_back(line.text);
        nl = !line.no_newline_at_end;
        continue;
      }
      if (pos == n)
        return std::unexpected(patch_apply_mismatch(pos + 1, "<past the end>", line.text));
      if (lines[pos] != line.text) {
        return std::unexpected(patch_apply_mismatch(pos + 1, lines[pos], line.text));
      }
      ++pos;
      // The end marker can be judged only once the last base line is consumed, and it must agree
      // with the file in both directions.
      if (pos == n && line.no_newline_at_end && base.ends_with_newline) {
        return std::unexpected(
            std::string("the patch's base ends without a newline and this file ends with one"));
      }
      if (pos == n && !line.no_newline_at_end && !base.ends_with_newline) {
        return std::unexpected(
            std::string("the patch's base ends with a newline and this file ends without one"));
      }
      // A removed line writes nothing and leaves the flag alone, so removing `b` from `a\nb` after
      // context `a` yields `a\n`.
      if (line.kind == HunkLineKind::kContext) {
        out.lines.push_back(line.text);
        nl = !line.no_newline_at_end;
      }
    }
    if (pos == n && hunk.new_count == 0) nl = base.ends_with_newline;
  }
  // Taken before the loop moves the cursor to the end. If base lines follow the last hunk, the
  // file's own ending wins over the one the hunks left.
  const bool base_tail = pos < n;
  for (; pos < n; ++pos) out.lines.push_back(lines[pos]);
  out.ends_with_newline = base_tail ? base.ends_with_newline : nl;
  return out;
}

bool looks_binary(std::string_view bytes) {
  // A zero byte is valid UTF-8, so it needs a search of its own.
  return bytes.find('\0') != std::string_view::npos || codec::find_utf8_fault(bytes).has_value();
}

bool holds_crlf_pair(std::string_view bytes) {
  return bytes.size() >= 2 && bytes.find("\r\n") != std::string_view::npos;
}

std::expected<std::string, std::string> plan_added_file(
    const std::optional<std::string_view>& existing, std::span<const PatchHunk> hunks) {
  // With no base lines, a context or removed line fails as past the end.
  auto built = apply_hunks_strictly(PatchLineText{}, hunks);
  if (!built) {
    return std::unexpected(fmt::format(
        "the stanza adds it, and its hunks do not describe a new file ({}) — refused (#1997)",
        built.error()));
  }
  std::string content = join_patch_lines(*built);
  // Equal content passes, so a file that was already added the same way is no obstacle.
  if (existing && *existing != content) {
    return std::unexpected(std::string(
        "the stanza adds it, and it already exists here with content other than the stanza "
        "adds — refused rather than writing over it (#1997)"));
  }
  return content;
}

}  // namespace varn::work
