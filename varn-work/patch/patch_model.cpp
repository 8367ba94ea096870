/*
 * Turns plan rows and patch values into the words and strings that messages show. The row builders
 * move an outcome that is already decided into a row, while the echo functions share one cut, so a
 * plain and a quoted echo of the same text keep the same bytes. Cutting and caging are separate
 * steps: the link refusal cages without cutting, the echoes cut, and the shown tree path does
 * both.
 */
#include "varn-work/patch/patch_model.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "varn-codec/codec_error.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::work {

// A write without content is a deletion, hence two words for one alternative. The last return
// stands for RowRefused by elimination, so a new alternative in RowOutcome would be reported as
// "refused" until it gets a test here.
std::string_view planned_row_word(const RowOutcome& outcome) {
  if (const auto* write = std::get_if<RowWrite>(&outcome)) {
    return write->content ? "clean" : "delete";
  }
  if (std::holds_alternative<RowMerged>(outcome)) return "merged";
  if (std::holds_alternative<RowConflict>(outcome)) return "conflict";
  return "refused";
}

std::string patch_link_refusal(std::string_view link) {
  return fmt::format(
      "{} is a symbolic link here, and apply-patch does not read, write or remove a path through "
      "a link — refused (#2014)",
      cage_control_chars(link));
}

PlannedRow planned_add_row(std::string path, std::expected<std::string, std::string> built) {
  PlannedRow row{.path = std::move(path), .renamed_from = std::nullopt, .outcome = RowRefused{}};
  if (built) {
    row.outcome = RowWrite{.content = std::move(*built)};
  } else {
    row.outcome = RowRefused{.reason = std::move(built.error())};
  }
  return row;
}

PlannedRow planned_refused_row(std::string path, std::optional<std::string> renamed_from,
                               std::string reason) {
  return PlannedRow{.path = std::move(path),
                    .renamed_from = std::move(renamed_from),
                    .outcome = RowRefused{.reason = std::move(reason)}};
}

PlannedRow planned_conflict_row(std::string path, std::optional<std::string> renamed_from,
                                std::string theirs, std::string detail,
                                std::optional<codec::Oid> base) {
  return PlannedRow{
      .path = std::move(path),
      .renamed_from = std::move(renamed_from),
      .outcome = RowConflict{
          .theirs = std::move(theirs), .detail = std::move(detail), .base = std::move(base)}};
}

namespace {

// At most `limit` bytes of the text, cut back to a character boundary.
std::string_view patch_model_cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // The text is longer than `limit`, so text[cut] is a valid index: the first byte to be dropped.
  // While that is a continuation byte, the cut would split a character. For bytes 61 C3 A9 and
  // limit 2, A9 moves the cut to 1, where C3 starts a character, and "a" is kept.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace

std::string_view patch_echo_head(std::string_view text) {
  return patch_model_cut(text, kPatchEchoLimit);
}

std::string patch_echo(std::string_view text) {
  const std::string_view head = patch_echo_head(text);
  std::string out(head);
  if (head.size() < text.size()) out += kPatchEchoEllipsis;
  return out;
}

std::string patch_echo_quoted(std::string_view text) {
  const std::string_view head = patch_echo_head(text);
  // The cut comes before the quoting, so it cannot fall inside anything the quoting adds, and the
  // limit counts bytes of the source text.
  std::string quoted = codec::debug_quote(head);
  if (head.size() < text.size()) quoted += kPatchEchoEllipsis;
  return quoted;
}

std::string short_version(std::string_view text) {
  return std::string(patch_model_cut(text, 8));
}

std::string patch_tree_path_shown(const std::filesystem::path& root, std::string_view path) {
  std::error_code ec;
  // The error_code overload does not throw for a file system error; the root is then shown as it
  // was given.
  const std::filesystem::path absolute_root = std::filesystem::absolute(root, ec);
  const std::filesystem::path shown =
      (ec ? root : absolute_root) / std::filesystem::path(patch_echo(path));
  return cage_control_chars(shown.string());
}

}  // namespace varn::work
