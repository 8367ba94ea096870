/*
 * Runs the log verb: flags become a `LogOptions`, which selects a `HistoryListing`, which becomes
 * a `LogOutcome`. `log_entry` does the parsing and opens the repository, while `log_body` does the
 * rest and can be called without a command line. Human text is rendered here from a converted copy
 * of the listing; the other modes leave that text empty and rely on the listing data handed to
 * `build_log_outcome`. Failures travel back as `CliError` values at each step.
 */
#include "varn-cli/verbs/log.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-work/policy/signing_hazard.hpp"
#include "varn-work/position/author.hpp"
#include "varn-work/position/fold_heads.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/render/log_header.hpp"
#include "varn-work/render/log_listing.hpp"
#include "varn-work/sync/git_mirror_state.hpp"
#include "varn-work/sync/remote_resolution.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli {

namespace {

// Keeps the note apart from the rendered output, so a listing in a machine shape is not mixed with
// the remark about what was left out.
class LogVerbOutcome : public Outcome {
 public:
  LogVerbOutcome(LogOutcome outcome, std::optional<std::string> note)
      : outcome_(std::move(outcome)), note_(std::move(note)) {}
  std::string render(OutputMode mode) const override { return render_log_outcome(outcome_, mode); }
  std::optional<std::string> note() const override { return note_; }

 private:
  LogOutcome outcome_;
  std::optional<std::string> note_;
};

// Only the subject of the message is carried over, and `restricted` and `embargoed` become the
// sealed and embargoed counts. Attestations and parents keep their order.
LogEntry log_entry_of(const LogRow& row) {
  LogEntry entry;
  entry.change_id = row.change;
  entry.version = row.version;
  entry.authored_at = row.authored_at;
  entry.subject = message_subject(row.message);
  entry.sealed_count = row.restricted;
  entry.embargoed_count = row.embargoed;
  entry.author = row.author_key;
  for (const LogRowAttestation& a : row.attestations) {
    entry.attestations.push_back({a.attester, a.role});
  }
  entry.parents = row.parents;
  return entry;
}

std::vector<LogEntry> log_entries_of(const std::vector<LogRow>& rows) {
  std::vector<LogEntry> out;
  out.reserve(rows.size());
  for (const LogRow& row : rows) out.push_back(log_entry_of(row));
  return out;
}

// The renderer's record of the listing: the same lists, read unchanged.
LogListing log_listing_of(const HistoryListing& listing) {
  LogListing out;
  out.rows = log_entries_of(listing.rows);
  if (listing.working) {
    out.working =
        WorkingEntry{listing.working->change, listing.working->version,
                     message_subject(listing.working->description), listing.working->empty};
  }
  // `heads` being set is what makes the listing diverged. Sections, shared rows and orphans are
  // converted only then, with orphans shown as superseded; `rows` is converted either way.
  if (listing.heads) {
    DivergedListing diverged;
    diverged.heads = *listing.heads;
    for (const std::vector<LogRow>& section : listing.sections) {
      diverged.sections.push_back(log_entries_of(section));
    }
    diverged.shared = log_entries_of(listing.shared);
    diverged.superseded = log_entries_of(listing.orphans);
    out.diverged = std::move(diverged);
  }
  out.marked_ids = listing.divergent;
  return out;
}

}  // namespace

// Parses by hand so that signs, spaces and overflow are all refused alike. "+5" gives 5 and "007"
// gives 7, while "", "+", "++5" and "-1" are refused.
std::expected<std::uint64_t, CliError> parse_log_count(std::string_view value) {
  const auto refuse = [value] {
    return std::unexpected(
        cli_error(fmt::format("-n expects a count (a non-negative whole number), got '{}'", value),
                  "bad_flag_value"));
  };
  std::string_view digits = value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return refuse();
  std::uint64_t count = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return refuse();
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `count * 10 + digit` cannot wrap. With count at
    // 1844674407370955161, a digit of 5 passes and gives exactly UINT64_MAX, while a 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (count > (UINT64_MAX - digit) / 10) return refuse();
    count = count * 10 + digit;
  }
  return count;
}

std::expected<LogOutcome, CliError> log_body(Workspace& workspace, const LogOptions& options,
                                             std::optional<std::string>* note) {
  // Built as far as the count reaches: every list below is cut at it anyway.
  // The human listing shows a dash for an empty working change; the machine shapes show its id.
  const core::PreviewId want_id =
      options.mode == OutputMode::kHuman ? core::PreviewId::kWhenChanged : core::PreviewId::kAlways;
  auto scoped = scope_history_listing(workspace, options.argument, options.path, options.unpushed,
                                      options.count, want_id);
  if (!scoped) return std::unexpected(std::move(scoped.error()));
  const HistoryListing& listing = *scoped;
  // Set before the empty check, so a listing with nothing to show can still explain what it left
  // out.
  if (note != nullptr) *note = listing.working_left_out;

  // Returns before the mailmap and remotes are read. With no rows there is no author to name, so a
  // formatter that returns an empty string will do.
  if (listing.empty()) {
    const AuthorFormatter nobody = [](const std::optional<codec::PublicKey>&) {
      return std::string();
    };
    std::string text = options.mode == OutputMode::kHuman ? "no changes yet\n" : std::string();
    return build_log_outcome(listing, options.count, options.reverse, nobody, std::move(text));
  }

  const AuthorNames names = load_mailmap(workspace);
  const bool has_remote = has_any_remote(workspace);
  // Holds `names` by reference, and so does the copy put into the context below, so neither may be
  // used after this function returns. A row without an author key gets an empty name.
  const AuthorFormatter author_of = [&names](const std::optional<codec::PublicKey>& key) {
    return key ? author_display_name(names, *key) : std::string();
  };

  std::string text;
  // The mirror view and head partition are loaded only for human text, so a failure in either
  // cannot fail a machine-mode listing.
  if (options.mode == OutputMode::kHuman) {
    std::optional<std::string> hazard;
    // The hazard concerns a working change on top of diverged heads, so both must be present. An
    // empty mirror view leaves the hazard unset and is not an error.
    if (listing.sectioned() && listing.working) {
      auto view = load_mirror_view(workspace);
      if (!view) return std::unexpected(std::move(view.error()));
      if (*view) hazard = signing_hazard_note(**view, has_remote);
    }
    LogListingContext context;
    context.author_of = author_of;
    context.working_author = names.identity_name;
    context.pull_hint = has_remote;
    context.divergence_note = std::move(hazard);
    if (listing.sectioned()) {
      auto partition = position_head_partition(workspace, std::nullopt);
      if (!partition) return std::unexpected(std::move(partition.error()));
      context.unrelated = std::move(partition->unrelated);
    }
    text = render_log_listing(
        log_listing_of(listing),
        LogDisplay{options.count, options.oneline, options.reverse, options.graph}, context);
  }
  // Takes the same count and reverse as the rendered text above, so the two describe the same cut
  // and order.
  return build_log_outcome(listing, options.count, options.reverse, author_of, std::move(text));
}

// The order of checks decides which error is reported: outside a repository, a bad `-n` value is
// not reached because opening fails first.
VerbResult log_entry(const VerbArgs& args) {
  // A value flag typed last is refused before anything is opened, as for every verb, so the
  // refusal reads the same inside and outside a repository.
  if (auto refused = args.refuse_bare_value_flag(); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));

  LogOptions options;
  options.argument = args.first_positional();
  auto path = args.checked_flag_value("--path");
  if (!path) return std::unexpected(std::move(path.error()));
  options.path = std::move(*path);

  auto remote = parse_remote_flag(args, "log");
  if (!remote) return std::unexpected(std::move(remote.error()));
  // Giving `--remote` implies `--unpushed`. The option nests two levels: the outer one says the
  // filter was asked for, the inner one holds the remote's name and stays empty for a plain
  // `--unpushed`.
  if (args.has_flag("--unpushed") || *remote) options.unpushed.emplace(std::move(*remote));

  auto count = args.checked_flag_value("-n");
  if (!count) return std::unexpected(std::move(count.error()));
  // Without `-n` the count stays absent, meaning no cap, which differs from `-n 0`, a cap of zero.
  if (*count) {
    auto parsed = parse_log_count(**count);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    options.count = *parsed;
  }

  options.oneline = args.has_flag("--oneline");
  options.reverse = args.has_flag("--reverse");
  options.graph = args.has_flag("--graph");
  options.mode = args.args_output_mode();

  std::optional<std::string> note;
  auto outcome = log_body(*workspace, options, &note);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return std::make_unique<LogVerbOutcome>(std::move(*outcome), std::move(note));
}

namespace verbs {

VerbResult run_log(const VerbArgs& args) {
  return log_entry(args);
}

}  // namespace verbs

}  // namespace varn::cli
