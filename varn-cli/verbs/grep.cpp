// `varn grep`: the lines of recorded content that match a pattern, at one change or at every
// change a revset names. Nothing on disk is read; each distinct object is opened and searched
// once, and what this identity cannot open is counted rather than refused.

#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/grep/grep.hpp"
#include "varn-codec/path_order.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-work/compare/recorded_reads.hpp"
#include "varn-work/position/change_args.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/render/short_forms.hpp"
#include "varn-work/text/path_patterns.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli {

namespace {

constexpr std::string_view kGrepUsage =
    "usage: varn grep [-i] [-v] [-w] [-n] [-l] [-E|-F] [-C <n>] [-A <n>] [-B <n>] <pattern> "
    "[<selector>] [--path <p>] [-- <path>...]";

// Pairs a change with its manifest, held by value, so the manifest is looked up once and then
// walked twice by run_grep.
struct GrepVersion {
  codec::Oid id;
  codec::ManifestMap manifest;
};

// The versions to search and whether rows carry the version column.
struct GrepScope {
  std::vector<GrepVersion> versions;
  // Follows the form of the selector, not the number of changes: a revset that names a single
  // change still gets the column, a selector that resolves to a point does not.
  bool with_version = false;
};

// Turns the optional selector into changes with their manifests. Without a selector the
// workspace's readable version is searched. One id without a manifest fails the whole call, so a
// partial scope is never returned.
std::expected<GrepScope, CliError> grep_scope(Workspace& workspace,
                                              const std::optional<std::string>& selector) {
  GrepScope scope;
  std::vector<codec::Oid> ids;
  if (selector) {
    auto answer = resolve_one_change(workspace, *selector);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (answer->point) {
      ids.push_back(*answer->point);
    } else {
      if (answer->set.empty()) {
        return std::unexpected(cli_error(fmt::format(
            "revset '{}' named no change — an empty answer here would read exactly like a search "
            "that found nothing, so it is refused rather than printed",
            *selector)));
      }
      ids = std::move(answer->set);
      scope.with_version = true;
    }
  } else {
    auto version = readable_version(workspace);
    if (!version) return std::unexpected(std::move(version.error()));
    ids.push_back(*version);
  }
  for (const codec::Oid& id : ids) {
    std::optional<codec::ManifestMap> manifest = workspace.engine.graph_manifest(id);
    if (!manifest) {
      return std::unexpected(
          cli_error(fmt::format("{} names no recorded change", render_detail::hex8(id.span()))));
    }
    scope.versions.push_back({id, std::move(*manifest)});
  }
  return scope;
}

void grep_rows(std::string& out, const std::string& prefix, const ContentSearch& found,
               const GrepOptions& options) {
  if (options.names_only) {
    if (found.any_hit) fmt::format_to(std::back_inserter(out), "{}\n", prefix);
    return;
  }
  const bool windows = options.before != 0 || options.after != 0;
  std::uint64_t previous = 0;
  bool first = true;
  for (const GrepLine& line : found.lines) {
    if (windows && !first && previous + 1 < line.line) out += "--\n";
    const char separator = line.is_hit ? ':' : '-';
    fmt::format_to(std::back_inserter(out), "{}{}{}{}", prefix, separator, line.line, separator);
    // A peer's file must not steer the reader's terminal.
    if (needs_caging(line.text)) {
      out += cage_control_chars(line.text);
    } else {
      out += line.text;
    }
    out += '\n';
    previous = line.line;
    first = false;
  }
}

}  // namespace

namespace verbs {

// Works in two passes over the scope: the first collects the paths the pathspec keeps, so that an
// unmatched pathspec is refused before any object is opened; the second searches and prints. An
// error in either pass discards the rows gathered so far, since text is returned only at the end.
VerbResult run_grep(const VerbArgs& args) {
  auto opened = open_repo_for_verb();
  if (!opened) return std::unexpected(std::move(opened.error()));
  Workspace& workspace = *opened;
  auto options = grep_options(args);
  if (!options) return std::unexpected(std::move(options.error()));
  const std::vector<std::string> words = args.split_positionals();
  if (words.empty()) return std::unexpected(cli_error(std::string(kGrepUsage)));
  // Compiled once, before the scope is resolved, so a bad pattern is reported ahead of a bad
  // selector.
  auto matcher = compile_matcher(words[0], *options);
  if (!matcher) return std::unexpected(std::move(matcher.error()));
  std::optional<std::string> selector;
  if (words.size() > 1) selector = words[1];
  auto scope = grep_scope(workspace, selector);
  if (!scope) return std::unexpected(std::move(scope.error()));

  const Pathspec pathspec = pathspec_from_args(args);
  // The union over all versions. A path recorded in only one of the changes is enough to satisfy
  // the pathspec.
  std::set<std::string, codec::PathLess> kept;
  for (const GrepVersion& version : scope->versions) {
    for (const auto& [path, entry] : version.manifest) {
      if (pathspec.empty() || pathspec_matches(pathspec, std::string_view(path))) {
        kept.insert(path);
      }
    }
  }
  if (auto refused = pathspec_unmatched_refusal(pathspec, kept.size())) {
    return std::unexpected(cli_error(std::move(*refused)));
  }

  std::optional<core::ReadView> view;
  // Results by content address, shared by every path and version that records the same object. An
  // entry holding no value means the object could not be opened, which is remembered too so that
  // it is not tried again.
  std::map<codec::Oid, std::optional<ContentSearch>> searched;
  std::uint64_t skipped = 0;
  // Of those, the paths restricted to this identity that the lane's narrowed hold keeps shut: a
  // grant would not open them here, a lane that holds restricted keys would.
  std::uint64_t lane_withheld = 0;
  std::string out;
  // One budget is passed to all searches of the run, not a new one for each object.
  EreBudget budget;
  for (const GrepVersion& version : scope->versions) {
    const std::string hex = render_detail::hex8(version.id.span());
    for (const auto& [path, entry] : version.manifest) {
      if (!kept.contains(path)) continue;
      auto cached = searched.find(entry.address);
      if (cached == searched.end()) {
        // Created at the first object that has to be opened and reused afterwards, so a run that
        // keeps no path does not flush the escrow.
        if (!view) view.emplace(core::flush_escrow(workspace.engine, workspace.now));
        auto bytes = entry_key_lookup(*view, workspace.identity_name, entry.address);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        std::optional<ContentSearch> result;
        // No bytes without an error means this identity cannot read the object: result stays empty
        // and the path is counted below. An actual error ends the verb.
        if (*bytes) {
          auto found = search_content(**bytes, *matcher, *options, budget);
          if (!found) return std::unexpected(std::move(found.error()));
          result = std::move(*found);
        }
        cached = searched.emplace(entry.address, std::move(result)).first;
      }
      if (!cached->second) {
        // All three must hold: the lane withholds restricted keys, the entry is restricted, and
        // this identity is among its holders. Any other unreadable path counts as sealed. Counts
        // are per path and version, so one unreadable object at two paths in three changes adds 6.
        if (workspace.restricted_withheld && entry.visibility.is_restricted() &&
            core::holders_include(workspace.identity_name, entry.visibility.holders())) {
          ++lane_withheld;
        } else {
          ++skipped;
        }
        continue;
      }
      // Paths come from recorded manifests as the text does, so they get the same caging before
      // they are printed.
      const std::string shown = needs_caging(path) ? cage_control_chars(path) : path;
      grep_rows(out, scope->with_version ? hex + ":" + shown : shown, *cached->second, *options);
    }
  }
  if (skipped != 0) {
    fmt::format_to(std::back_inserter(out), "({} sealed path(s) skipped — not readable by {})\n",
                   skipped, workspace.identity_name);
  }
  if (lane_withheld != 0) {
    fmt::format_to(std::back_inserter(out),
                   "({} restricted path(s) skipped — this lane holds no restricted keys; read them "
                   "in the primary, or make a lane that holds them: `varn lane new "
                   "--hold-restricted`)\n",
                   lane_withheld);
  }
  return text_outcome(std::move(out));
}

}  // namespace verbs

}  // namespace varn::cli
