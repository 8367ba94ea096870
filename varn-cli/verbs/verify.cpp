// `varn verify [--accept-loss] [--unreachable]`: re-hashes every stored object and reports the
// objects recorded changes name but the store lacks. A plain verify reads the store's files
// directly; it does not open the engine.

#include <fmt/format.h>

#include <string>
#include <variant>

#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/hour_rule.hpp"
#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-core/engine/collect.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/loss_ledger.hpp"
#include "varn-core/store/verify.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/render/ages.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/workspace/position_faults.hpp"

namespace varn::cli::verbs {

namespace {

namespace fs = std::filesystem;

// The verb prints as it goes, so every finding is out before a failure is reported.
void print(std::string_view text) {
  (void)write_stdout_text(text);
}

// The text up to its first line end ("\n" or "\r\n"); a lone carriage return ends no line.
std::string first_line(std::string_view text) {
  // "fix\r\nmore" gives "fix", dropping the carriage return that belonged to the line end. Text
  // with no "\n" comes back whole, so a "\r" at its very end stays.
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::string(text);
  std::string_view line = text.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

// One missing object with at most three of the changes that name it.
std::string render_missing_objects(const core::MissingObject& missing) {
  // Serves both the `--accept-loss` listing and the main report, so a change of format shows in
  // both.
  std::string out = "missing: " + codec::hex_encode(missing.address) + "\n";
  const std::size_t shown = std::min<std::size_t>(missing.references.size(), 3);
  for (std::size_t i = 0; i < shown; ++i) {
    const core::MissingReference& ref = missing.references[i];
    // The version is cut to its first 4 bytes, 8 hex digits, and the description to one line, so
    // each reference takes one row; the missing address itself is printed in full.
    out += fmt::format("    referenced by {} \"{}\" at {}\n",
                       codec::hex_encode(std::span(ref.version.data(), 4)),
                       first_line(ref.description), codec::slash_path_cow(ref.path));
  }
  // With 5 references, 3 are listed and this line says 2 more; with exactly 3 it is left out. The
  // subtraction is unsigned, so it must stay behind this test.
  if (missing.references.size() > 3) {
    out += fmt::format("    ... and {} more reference(s)\n", missing.references.size() - 3);
  }
  return out;
}

// The objects present but referenced by no change; listing them deletes nothing and never fails
// the verb.
std::string render_unreachable(const std::vector<core::UnreachableEntry>& entries,
                               std::uint64_t kept_by_hour_rule) {
  // The early return also lets the advice further down rely on at least one entry being present.
  if (entries.empty()) {
    std::string text = "no unreachable objects — every stored object is referenced by a change\n";
    text += hour_rule_line(kept_by_hour_rule);
    return text;
  }
  // The entry lines are gathered apart from the heading, because the heading states the count and
  // total size, known only after the loop.
  std::uint64_t bytes = 0;
  std::size_t loose = 0;
  std::size_t packed = 0;
  std::string lines;
  for (const core::UnreachableEntry& entry : entries) {
    bytes += entry.size;
    (entry.packed ? packed : loose) += 1;
    lines += fmt::format("unreachable: {}  {}  {} bytes\n", codec::hex_encode(entry.address),
                         entry.packed ? "packed" : "loose ", entry.size);
  }
  std::string text =
      fmt::format(
          "{} unreachable object(s), {} ({} bytes) — present, and referenced by no change\n",
          entries.size(), human_size(bytes), bytes) +
      lines;
  // The advice depends on how the objects are stored. With 2 loose and 1 packed, both commands are
  // named with their own counts; with loose ones alone, plain `varn gc` is enough. The last branch
  // can only mean that all are packed, since an empty list has already returned.
  if (loose > 0 && packed > 0) {
    text += fmt::format(
        "  nothing was deleted here — `varn gc` prunes the {} loose one(s); the {} packed one(s) "
        "need `varn gc --pack`, which rewrites the bucket without them\n",
        loose, packed);
  } else if (loose > 0) {
    text += fmt::format("  nothing was deleted here — `varn gc` prunes all {}\n", loose);
  } else {
    text += fmt::format(
        "  nothing was deleted here — a pack is rewritten, not deleted, so all {} need `varn gc "
        "--pack`, which carries the bucket forward without them\n",
        packed);
  }
  text +=
      "  ⚠ unreachable is not missing: every address above is present and re-hashed clean, so it "
      "is garbage rather than damage — it does not change this command's exit status\n";
  return text;
}

// A parent link that leads nowhere: which file holds the change, and why the absence is damage
// rather than the edge of a shallow history.
std::string render_graph_fault(const core::GraphNodeFault& fault) {
  // An empty file name marks a fault in a lane's working change, which is then described in words
  // because there is no path to show.
  const std::string file =
      fault.file.empty() ? std::string("a lane's working change") : display_path(fault.file);
  // The change is named by 8 hex digits but the parent in full, since the parent is the id someone
  // would search for in another copy.
  return fmt::format(
      "damaged: {} — change {} names parent {}, which the store does not hold, and {}\n", file,
      codec::hex_encode(std::span(fault.version.data(), 4)), codec::hex_encode(fault.parent),
      fault.id_mismatch
          ? "the change's recorded bytes no longer give its version id"
          : "the store records no shallow fetch (.varn/shallow) that cut its history there");
}

// Runs in a fixed order: open what the flags need, record accepted losses, verify, then build the
// whole report before deciding on the outcome. Corrupt or missing objects, graph faults and
// position faults fail the verb; acknowledged losses and unreachable objects are only listed.
VerbResult run_verify(const VerbArgs& args) {
  const bool accept_loss = args.has_flag("--accept-loss");
  const bool unreachable = args.has_flag("--unreachable");
  // Only the unreachable direction needs the engine: the keep set is built from its graph.
  std::optional<Workspace> workspace;
  // The handle stays in `workspace` for the rest of the function, and whether it is set later
  // picks both the verification call and the way its error is rendered.
  if (unreachable) {
    auto opened = open_repo_for_verb();
    if (!opened) return std::unexpected(std::move(opened.error()));
    workspace = std::move(*opened);
  }

  auto found = find_repo_root(".");
  if (!found) return std::unexpected(cli_error(std::move(found.error())));
  // Goes to stderr, so stdout carries only findings.
  if (accept_loss && !unreachable && found->found_from) {
    write_stderr_line(fmt::format("repo: {} (found from {})", display_path(found->root),
                                  display_path(*found->found_from)));
  }
  auto store_dir = open_repo_at(found->root, BodyDeclaration::kNothingDeclared);
  if (!store_dir) return std::unexpected(cli_error(std::move(store_dir.error())));

  if (accept_loss) {
    // A store pointer under `.varn` is what marks a lane. The test comes before `accept_losses`,
    // so a refused run leaves the ledger untouched.
    if (core::read_store_pointer(found->root / ".varn")) {
      return std::unexpected(
          cli_error("`varn verify --accept-loss` writes the shared store's loss ledger — run it "
                    "from the primary, not a lane (ADR 0034 single-writer)"));
    }
    // Acceptance comes before verification, so the report below is taken with the new ledger
    // entries already in place.
    auto accepted = core::accept_losses(*store_dir);
    if (!accepted) {
      // The cause is a variant: a failed write carries an `error_code`, and what remains is read
      // as a `CodecError`. `std::get` throws if it holds neither, so a new kind of cause needs its
      // own branch here.
      if (const auto* write = std::get_if<std::error_code>(&accepted.error().cause)) {
        return std::unexpected(cli_error("write lost ledger: " + write->message()));
      }
      return std::unexpected(cli_error(
          codec::codec_error_display(std::get<codec::CodecError>(accepted.error().cause))));
    }
    if (!accepted->missing.empty()) {
      std::string text =
          fmt::format("accepted {} missing object(s) as lost — recorded in .varn/lost:\n",
                      accepted->missing.size());
      for (const core::MissingObject& missing : accepted->missing) {
        text += render_missing_objects(missing);
      }
      // Printed now rather than added to the later report, so the list of what was accepted is out
      // even if the verification itself returns an error.
      print(text);
    } else {
      print("nothing missing — loss ledger unchanged\n");
    }
  }

  // Both calls give the same report type, so the rendering below is shared; the unreachable
  // section is added only when the report carries that list.
  auto report = workspace ? core::verify_unreachable(workspace->engine, *store_dir)
                          : core::verify_repository(*store_dir);
  if (!report) {
    return std::unexpected(workspace ? cli_error_from_codec(report.error())
                                     : cli_error(codec::codec_error_display(report.error())));
  }

  std::string text;
  // Only a count is given here; unlike `missing`, these objects play no part in the failure tests
  // below.
  if (!report->acknowledged_lost.empty()) {
    text +=
        fmt::format("lost (acknowledged): {} object(s) — unrecoverable, recorded in .varn/lost\n",
                    report->acknowledged_lost.size());
  }
  for (const codec::Oid& corrupt : report->corrupt) {
    text += "corrupt: " + codec::hex_encode(corrupt) + "\n";
  }
  for (const core::MissingObject& missing : report->missing) {
    text += render_missing_objects(missing);
  }
  for (const core::PositionRecordFault& fault : report->position_faults) {
    // The layout is rebuilt for each fault from the directory holding the damaged file, because
    // faults can lie in different positions over the one store.
    const core::StoreLayout position{*store_dir, fault.file.parent_path(), {}};
    text += "damaged: " + position_fault_lines(position, fault);
  }
  for (const core::GraphNodeFault& fault : report->graph_faults) {
    text += render_graph_fault(fault);
  }
  if (report->unreachable) {
    text += render_unreachable(*report->unreachable, report->kept_by_hour_rule);
  }
  // Left empty when there is no fault; the tests below use that emptiness as the sign that
  // positions are sound, and `graph` works the same way.
  const std::string positions =
      report->position_faults.empty()
          ? std::string()
          : fmt::format(
                "{} position file(s) damaged — in the position each is in, `varn op "
                "restore` to an operation whose copy is sound mends it",
                report->position_faults.size());
  const std::string graph =
      report->graph_faults.empty()
          ? std::string()
          : fmt::format(
                "{} damaged change record(s) — a parent link cut off or bytes changed; restore "
                "the named file from a backup or another copy of this repository",
                report->graph_faults.size());
  // Joins the two summaries with "; " only when both exist: graph and position damage give "graph;
  // positions", and either alone stands without a separator.
  std::string damage = graph;
  if (!positions.empty()) damage += (damage.empty() ? "" : "; ") + positions;
  // The most serious kind of failure names the error, and the other damage is appended so that one
  // message covers everything. Each failing branch must print `text` before returning, because the
  // error holds only counts and advice, not the individual findings.
  if (!report->corrupt.empty() || !report->missing.empty()) {
    print(text);
    return std::unexpected(
        cli_error(fmt::format("object store failed verification: {} corrupt, {} missing ({} OK){}",
                              report->corrupt.size(), report->missing.size(), report->ok_count,
                              damage.empty() ? "" : "; " + damage)));
  }
  // Reached only with every object present and intact. `damage` begins with the graph part here
  // and also carries the position summary, if there is one.
  if (!graph.empty()) {
    print(text);
    return std::unexpected(
        cli_error(fmt::format("change graph failed verification: {} ({} "
                              "object(s) OK)",
                              damage, report->ok_count)));
  }
  // Position faults are the sole damage left at this point, so `positions` is used alone.
  if (!positions.empty()) {
    print(text);
    return std::unexpected(cli_error(fmt::format(
        "position files failed verification: {} ({} object(s) OK)", positions, report->ok_count)));
  }
  text += fmt::format("all objects OK — {} object(s) verified\n", report->ok_count);
  print(text);
  // The report has already been written to stdout, so the outcome is empty to keep it from
  // appearing twice.
  return text_outcome("");
}

}  // namespace varn::cli::verbs
