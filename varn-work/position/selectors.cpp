/*
 * Turns a selector text into exactly one version id or an error saying why it names none.
 * resolve_selector tries the forms in a fixed order and gives each to its own helper: step counts
 * start from head_selector and walk parents, hex goes to a version lookup, and letters are
 * resolved first to a change and then to its live version. Hex digits and the letters k to z share
 * no character, so a prefix can be read in only one way. The workspace is taken as const
 * throughout, and several candidates are refused rather than one being picked.
 */
#include "varn-work/position/selectors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <set>

#include "varn-work/render/short_forms.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

using codec::ChangeId;
using codec::Oid;

constexpr std::string_view kHeadStepsPrefix = "HEAD~";

// Upper-case digits fail here, so `AB12` is refused as a selector instead of being looked up as a
// version prefix.
bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// The empty text must fail explicitly, because all_of is true for an empty range; otherwise
// `HEAD~` with nothing after it would pass as having a count.
bool all_of_text(std::string_view text, bool (*test)(char)) {
  return !text.empty() && std::ranges::all_of(text, test);
}

// The working change's recorded version; a pending change has none yet.
std::optional<Oid> recorded_working_version(const Workspace& workspace) {
  if (workspace.working_slot.kind != WorkingSlot::Kind::kWorking) return std::nullopt;
  return workspace.working_slot.version;
}

CliError not_a_selector(std::string_view text) {
  return cli_error(
      fmt::format("'{}' is not a valid selector — use @ (working change), HEAD, HEAD~<n>, a "
                  "version-id prefix (hex digits), or a change-id prefix (letters k–z)",
                  cage_control_chars(text)));
}

// The pinned-or-parent rule: the tip, else the working version's first parent, else the first
// recorded head.
std::expected<Oid, CliError> finalized_tip(const Workspace& workspace) {
  if (const auto tip = resolve_change(workspace, recorded_working_version(workspace))) return *tip;
  return std::unexpected(cli_error("HEAD: this dock has no finalized change yet"));
}

// The count after `HEAD~`: unsigned decimal with one optional leading "+", fitting 64 bits.
std::optional<std::uint64_t> parse_step_count(std::string_view text) {
  // std::from_chars accepts no plus sign, so it is taken off first. Only one goes: `++3` still
  // starts with a plus and fails the digit test.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (!all_of_text(text, is_ascii_digit)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: 18446744073709551616 is one past the 64-bit maximum, sets the
  // error and is reported as not a number.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::expected<Oid, CliError> walk_head_steps(const Workspace& workspace, std::string_view count) {
  const std::optional<std::uint64_t> steps = parse_step_count(count);
  if (!steps) {
    return std::unexpected(
        cli_error(fmt::format("HEAD~<n>: '{}' is not a number", cage_control_chars(count))));
  }
  auto current = head_selector(workspace);
  if (!current) return current;
  // `HEAD~0` skips the loop and names HEAD itself. On a line of two versions `HEAD~3` moves to the
  // root, finds no parent there and reports 1 step taken.
  for (std::uint64_t taken = 0; taken < *steps; ++taken) {
    const std::vector<Oid> parents = workspace.engine.graph_parents(*current);
    if (parents.empty()) {
      return std::unexpected(
          cli_error(fmt::format("HEAD~{}: reached the root after {} step(s) — {} has no parent",
                                *steps, taken, short_version(*current))));
    }
    // A merge is refused only when a step has to leave it; a walk that ends on one succeeds.
    if (parents.size() > 1) {
      return std::unexpected(cli_error(
          fmt::format("HEAD~{}: {} is a merge with {} parents — no single ~ ancestor; name one: {}",
                      *steps, short_version(*current), parents.size(), short_versions(parents))));
    }
    *current = parents.front();
  }
  return current;
}

std::expected<Oid, CliError> resolve_change_letters(const Workspace& workspace,
                                                    std::string_view prefix) {
  // The prefix is matched against changes with or without live versions, so an abandoned change
  // gets the more telling error below instead of being called unknown.
  const auto change = resolve_change_prefix(workspace, prefix);
  if (!change) return std::unexpected(change.error());
  auto liveness = live_version_marks(workspace);
  if (!liveness) return std::unexpected(std::move(liveness.error()));
  const std::vector<Oid> live = versions_of_change(workspace, *liveness, *change);
  if (live.empty()) {
    return std::unexpected(cli_error(fmt::format(
        "change {} has no live version (abandoned or superseded)", short_change(*change))));
  }
  // Several live versions of one change are listed for the user to choose from, since picking one
  // would hide the divergence.
  if (live.size() > 1) {
    return std::unexpected(cli_error(fmt::format("change {} is divergent (!) — name a version: {}",
                                                 short_change(*change), short_versions(live))));
  }
  return live.front();
}

}  // namespace

std::string short_version(const Oid& version) {
  return render_detail::hex8(version.span());
}

std::string short_change(const ChangeId& change) {
  return codec::letters_encode(std::span(change.bytes).first(4));
}

std::string short_versions(const std::vector<Oid>& versions) {
  std::string out;
  for (const Oid& version : versions) {
    if (!out.empty()) out += ", ";
    out += short_version(version);
  }
  return out;
}

bool is_change_letters(std::string_view text) {
  return all_of_text(text, [](char c) { return c >= 'k' && c <= 'z'; });
}

bool is_selector_shape(std::string_view text) {
  if (text == "@" || text == "HEAD") return true;
  // This looks at digits only, not at their size: `HEAD~99999999999999999999` has the shape, yet
  // resolving it fails because the count does not fit 64 bits.
  if (text.starts_with(kHeadStepsPrefix)) {
    return all_of_text(text.substr(kHeadStepsPrefix.size()), is_ascii_digit);
  }
  return all_of_text(text, is_lower_hex) || is_change_letters(text);
}

std::vector<Oid> versions_of_change(const Workspace& workspace, const core::Liveness& liveness,
                                    const ChangeId& change) {
  std::vector<Oid> out;
  workspace.engine.graph_for_each_version(
      [&](const Oid& id, const std::optional<ChangeId>& of, std::span<const Oid>) {
        // A version without a change id compares unequal to any change, so it never gets in.
        if (of == change && liveness.is_live(id)) out.push_back(id);
      });
  // With no or one version there is nothing to order, which saves the walk over the whole graph.
  if (out.size() < 2) return out;
  // A divergent change's versions are listed ancestors first, which only the whole graph's
  // order tells.
  std::ranges::sort(out);
  // The sort by id serves only the binary search; the order of the result comes from the
  // topological walk.
  std::vector<Oid> ordered;
  for (const core::ChangeNode* node : workspace.engine.graph_topo_order()) {
    if (std::ranges::binary_search(out, node->version_id)) ordered.push_back(node->version_id);
  }
  return ordered;
}

std::expected<Oid, CliError> head_selector(const Workspace& workspace) {
  // A pinned tip or a recorded working version settles HEAD by itself, so heads that have diverged
  // make it ambiguous only when neither exists.
  if (workspace.tip || recorded_working_version(workspace)) return finalized_tip(workspace);
  auto liveness = live_version_marks(workspace);
  if (!liveness) return std::unexpected(std::move(liveness.error()));
  std::vector<Oid> heads;
  for (const Oid& head : repo_heads(workspace)) {
    // A superseded head is not a rival: with two heads, one of them superseded, HEAD names the
    // other.
    if (!liveness->superseded.contains(head)) heads.push_back(head);
  }
  if (heads.size() == 1) return heads.front();
  if (heads.size() > 1) {
    return std::unexpected(cli_error(
        fmt::format("HEAD is ambiguous — the dock has diverged onto {} heads; name one: {}",
                    heads.size(), short_versions(heads))));
  }
  // Reached when no head is left after the filter; the answer, or the error, is then that of
  // finalized_tip.
  return finalized_tip(workspace);
}

std::expected<Oid, CliError> resolve_version_prefix(const Workspace& workspace,
                                                    std::string_view prefix) {
  auto matches = live_versions_by_prefix(workspace, prefix);
  if (!matches) return std::unexpected(std::move(matches.error()));
  if (matches->empty()) {
    return std::unexpected(cli_error(fmt::format("no live version matching '{}'", prefix)));
  }
  if (matches->size() > 1) {
    return std::unexpected(cli_error(fmt::format(
        "ambiguous version prefix '{}' — matches {} versions", prefix, matches->size())));
  }
  return matches->front();
}

std::expected<ChangeId, CliError> resolve_change_prefix(const Workspace& workspace,
                                                        std::string_view prefix) {
  // Versions of one change share its id and collapse into one entry, so a divergent change does
  // not make its own prefix ambiguous.
  std::set<ChangeId> matches;
  workspace.engine.graph_for_each_version(
      [&](const Oid&, const std::optional<ChangeId>& change, std::span<const Oid>) {
        // Testing the set first avoids spelling out the id again for further versions of a change
        // already matched. An empty prefix would match every change; resolve_selector turns empty
        // text away earlier.
        if (change && !matches.contains(*change) &&
            codec::change_id_text(*change).starts_with(prefix)) {
          matches.insert(*change);
        }
      });
  if (matches.empty()) {
    return std::unexpected(cli_error(fmt::format("no change matching '{}'", prefix)));
  }
  if (matches.size() > 1) {
    return std::unexpected(cli_error(
        fmt::format("ambiguous change prefix '{}' — matches {} changes", prefix, matches.size())));
  }
  return *matches.begin();
}

std::expected<Oid, CliError> resolve_selector(const Workspace& workspace, std::string_view text) {
  if (text == "HEAD") return head_selector(workspace);
  if (text == "@") {
    // A change that is only pending has no version to name, so it ends in the error below just as
    // no change does.
    if (const auto working = recorded_working_version(workspace)) return *working;
    return std::unexpected(
        cli_error("@ names the working change, but there is none (run `varn describe -m "
                  "\"<subject>\"` to start one)"));
  }
  if (text.empty()) return std::unexpected(not_a_selector(text));
  // 5 is the length of `HEAD~`, so the bare prefix also goes to the walk and is refused there for
  // its missing number.
  if (text.size() >= 5 && text.starts_with(kHeadStepsPrefix)) {
    return walk_head_steps(workspace, text.substr(kHeadStepsPrefix.size()));
  }
  if (all_of_text(text, is_lower_hex)) return resolve_version_prefix(workspace, text);
  if (is_change_letters(text)) return resolve_change_letters(workspace, text);
  return std::unexpected(not_a_selector(text));
}

}  // namespace varn::work
