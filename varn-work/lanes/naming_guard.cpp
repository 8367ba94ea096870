/*
 * Decides whether a change may be named on a primary that has lanes, and writes the refusal with
 * commands the user can run instead. Both guards start from the lane count and step aside when
 * there is none or it is zero. primary_naming_guard then either returns the override note or
 * captures the edits through primary_take_guard and builds its text from the resulting paths,
 * while primary_apply_patch_refusal only reads. Both ask lane_for_take for a lane to suggest and
 * fall back to advice on creating one.
 */
#include "varn-work/lanes/naming_guard.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "varn-codec/utf8.hpp"
#include "varn-core/store/lanes_registry.hpp"
#include "varn-work/lanes/lane_ownership.hpp"
#include "varn-work/lanes/lane_take.hpp"
#include "varn-work/text/columns.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

// Puts the paths on one line, separated by single spaces, to end a `varn lane take` command;
// take_path_listing is the one-per-line form for reading.
std::string take_paths_text(std::span<const std::string> paths) {
  std::string out;
  for (const std::string& path : paths) {
    if (!out.empty()) out += ' ';
    out += cage_control_chars(path);
  }
  return out;
}

// Why the primary of a store with lanes refuses to author, after what it refuses.
std::string primary_does_not_author(std::size_t lanes) {
  return fmt::format(
      "on the PRIMARY working tree — {} lane{} live over this store, and the primary does not "
      "author: it catches up, spawns and reaps lanes, and serves reads (map #983, ADR 0058)\n",
      lanes, plural_s(lanes));
}

// Call this only after a successful capture, since the text tells the user that the tree was
// already recorded.
std::string naming_refusal(std::size_t lanes, std::span<const std::string> paths,
                           const std::optional<std::string>& live_lane) {
  std::string text =
      "refusing to name a change " + primary_does_not_author(lanes) +
      "  your edits are captured and safe — the tree was recorded (unnamed, unsigned) before "
      "this refusal; nothing was signed and nothing is lost\n";
  // An empty list means there is nothing to move, so no take command is printed; one without paths
  // would be of no use.
  if (paths.empty()) {
    text +=
        "  the captured content already matches landed main or the anchor — nothing here needs a "
        "name (after a `git pull` ran ahead this is landed content, not your edits, #1010; the "
        "next catch-up clears it)\n";
  } else {
    // Picks the wording by number: one path gives "1 path holds ... accepts it", two give "2 paths
    // hold ... accepts them".
    const bool one = paths.size() == 1;
    text += fmt::format(
        "  {} {} {} uncaptured work, listed exactly as `varn lane take` accepts {}:\n{}\n",
        paths.size(), one ? "path" : "paths", one ? "holds" : "hold", one ? "it" : "them",
        take_path_listing(paths));
    if (live_lane) {
      text += fmt::format(
          "  move the work into your live lane and name it there:\n    varn lane take {} {}\n",
          *live_lane, take_paths_text(paths));
    } else {
      text += fmt::format(
          "  move the work into a lane and name it there:\n    varn lane new --ticket "
          "<ticket-id>\n    varn lane take <ticket-id> {}\n",
          take_paths_text(paths));
    }
  }
  text +=
      "  sure this shared tree is yours right now? `--allow-primary` overrides — the same "
      "assertion review-open and land spend (ADR 0050)";
  return text;
}

}  // namespace

// The line feed goes before every path but the first, so the result has no trailing one and
// naming_refusal adds its own. For a.txt and c.txt this gives two indented lines; an empty span
// gives an empty string.
std::string take_path_listing(std::span<const std::string> paths) {
  std::string out;
  for (const std::string& path : paths) {
    if (!out.empty()) out += '\n';
    out += "    ";
    out += cage_control_chars(codec::to_slash_path(path));
  }
  return out;
}

std::optional<CliError> primary_apply_patch_refusal(const Workspace& workspace,
                                                    std::string_view shown,
                                                    const std::filesystem::path& file) {
  const std::optional<std::size_t> lanes = primary_lane_count(workspace);
  if (!lanes || *lanes == 0) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(file, ec);
  // The suggested command is run after changing into a lane's folder, where a relative path would
  // point elsewhere. Typed in /repo/sub, ../fix.patch is therefore shown as /repo/fix.patch. If
  // the absolute path cannot be worked out, the path is shown as given.
  const std::string again =
      fmt::format("varn apply-patch {}",
                  cage_control_chars((ec ? file : absolute.lexically_normal()).string()));
  std::string text = fmt::format("refusing to apply {} ", cage_control_chars(shown)) +
                     primary_does_not_author(*lanes) +
                     "  nothing was written — applying records the patch as a change named by "
                     "its message, and apply-patch has no `--allow-primary` override\n";
  // lane_for_take answers with an id alone, so the registry is searched again for the folder. If
  // no record matches, this stays empty and the advice for a new lane is used.
  std::optional<std::filesystem::path> folder;
  if (const std::optional<std::string> live = lane_for_take(workspace)) {
    for (const core::LaneRecord& record : core::load_lane_registry(workspace.layout)) {
      if (record.id == *live) folder = record.path;
    }
  }
  if (folder) {
    text += fmt::format("  apply it in your live lane:\n    cd {}\n    {}",
                        cage_control_chars(folder->string()), again);
  } else {
    text += fmt::format(
        "  apply it in a lane:\n    varn lane new --ticket <ticket-id>\n    {}   (in the "
        "folder `varn lane new` prints)",
        again);
  }
  return cli_error(std::move(text));
}

std::expected<std::optional<std::string>, CliError> primary_naming_guard(
    Workspace& workspace, bool allow_primary, std::string_view label,
    const WorkingRecorder& record) {
  const std::optional<std::size_t> lanes = primary_lane_count(workspace);
  if (!lanes || *lanes == 0) return std::nullopt;
  // Checked before the capture, so an override records nothing here; the note comes back as a
  // success value and the caller may go on to name the change.
  if (allow_primary) {
    return fmt::format(
        "--allow-primary: `{}` named a change on the PRIMARY working tree — you asserted this "
        "shared tree is yours right now ({} lane{} live over this store; review-open and land "
        "spend the same flag, ADR 0050)",
        label, *lanes, plural_s(*lanes));
  }
  // The capture has to come before the refusal is built, because the refusal promises that the
  // edits are recorded. If it fails, that error is returned in place of the refusal, so the
  // promise is not made falsely.
  auto paths = primary_take_guard(workspace, record);
  if (!paths) return std::unexpected(std::move(paths.error()));
  return std::unexpected(cli_error(naming_refusal(*lanes, *paths, lane_for_take(workspace))));
}

}  // namespace varn::work
