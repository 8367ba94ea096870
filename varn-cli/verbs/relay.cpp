// `varn relay reap-grants` and `varn relay abandon-head`: an operator's upkeep of a relay
// directory on disk, never over the network. Both only list what they would do; `--apply` acts,
// and then only with the relay stopped: a running relay keeps its head set in memory and writes
// the mailbox index from its own process, so an apply run beside it would be undone or would lose
// a deposit. The apply runs take the relay's own lock, without waiting, before reading anything.

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "varn-cli/handlers.hpp"
#include "varn-cli/leaves.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-core/clock.hpp"
#include "varn-net/grant_mailbox.hpp"
#include "varn-net/relay_dir_lock.hpp"
#include "varn-net/relay_store.hpp"
#include "varn-work/render/ages.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::cli::verbs {

namespace {

// Serves for a missing `--dir` and for a bare one, and run_relay shows it as the first line when
// no subcommand matches.
constexpr std::string_view kReapUsage =
    "usage: varn relay reap-grants --dir <relay-dir> --older-than <days> [--apply]";
// Must keep its leading "usage: ": run_relay cuts exactly that many characters off the front and
// puts seven spaces in their place, so the two usage lines align.
constexpr std::string_view kAbandonUsage =
    "usage: varn relay abandon-head --dir <relay-dir> --head <version-hex-prefix> [--apply]";
// Given both when the flag is absent and when it is typed without a value. No default is filled in
// anywhere in this verb.
constexpr std::string_view kOlderThanRequired =
    "--older-than <days> is required: name the window explicitly, because it decides what gets "
    "destroyed (there is no default, and no measurement behind one)";
constexpr std::string_view kHeadRequired =
    "--head <version-hex-prefix> is required: name the stale line's tip (a pull that imported it "
    "prints the id; so does the relay's own `/haves`)";
// Converts in both directions: the typed window from days to seconds, and an entry's idle time
// from seconds back to days. It also sets the overflow limit on the window.
constexpr std::uint64_t kDaySecs = 86400;

// Turns a net-layer error into this verb's refusal, so a failed lock, load, reap or retirement
// reaches the operator as the net layer's own display text.
CliError net_refusal(const net::NetError& error) {
  return cli_error(net::net_error_display(error));
}

// The relay's lock for an apply run, taken before anything of the directory is read; refused
// while a relay serves the directory.
std::expected<net::RelayDirLock, CliError> take_apply_lock(const std::string& dir) {
  // The result has two layers. The outer one fails when taking the lock went wrong; the inner one
  // is empty when a relay already holds it. They are tested separately because only the second is
  // cured by stopping the relay.
  auto lock = net::RelayDirLock::try_take(dir);
  if (!lock) return std::unexpected(net_refusal(lock.error()));
  if (!*lock) {
    return std::unexpected(cli_error(fmt::format(
        "{} is served by a running relay — stop it before --apply (its next save would write "
        "back what this changes, and a deposit landing beside it would lose its entry); without "
        "--apply the verb only lists and may run beside it",
        cage_control_chars(dir))));
  }
  // Moves the lock out through both layers, so the caller becomes its owner and decides how long
  // it is held.
  return std::move(**lock);
}

// What both upkeep verbs read first: the relay directory and the one value each names, both
// required, with a bare flag refused by the text its own absence gives.
struct UpkeepFlags {
  // Path as typed; it goes uncaged to the net calls and is caged only when printed in a refusal.
  std::string dir;
  // Raw text of `--older-than` or `--head`, known only to be present. Each verb parses and checks
  // it for itself.
  std::string value;
};
// Bare flags are refused first, then an absent `--dir`, then an absent value flag. With neither
// flag typed, the operator therefore sees the usage line and not the text about the value.
std::expected<UpkeepFlags, CliError> upkeep_flags(const VerbArgs& args, std::string_view usage,
                                                  std::string_view value_flag,
                                                  std::string_view value_required) {
  // Pairs each flag with the text its absence gives below. Keep the pairs in step with those two
  // checks, or a bare flag and a missing one would be explained differently.
  const std::array<MissingValueText, 2> own = {{{"--dir", usage}, {value_flag, value_required}}};
  if (auto bare = args.refuse_bare_value_flag(own); !bare) {
    return std::unexpected(std::move(bare.error()));
  }
  std::optional<std::string> dir = args.flag_value("--dir").get();
  if (!dir) return std::unexpected(cli_error(std::string(usage)));
  std::optional<std::string> value = args.flag_value(value_flag).get();
  if (!value) return std::unexpected(cli_error(std::string(value_required)));
  return UpkeepFlags{std::move(*dir), std::move(*value)};
}

// Refuses a directory without the relay's `role` marker; `refusing` ends the sentence.
std::expected<void, CliError> refuse_unless_relay_dir(const std::string& dir,
                                                      std::string_view refusing) {
  // Runs before any lock is taken or store loaded, so a mistyped path is turned away before an
  // apply can touch it.
  if (net::is_relay_dir(dir)) return {};
  return std::unexpected(cli_error(fmt::format("{} is not a relay store (no `role` marker) — {}.",
                                               cage_control_chars(dir), refusing)));
}

// The lock an apply run holds to its end; a listing run holds none.
std::expected<std::optional<net::RelayDirLock>, CliError> lock_for_apply(const std::string& dir,
                                                                         bool apply) {
  // Success with an empty optional means no lock was needed. Callers test only the outer result,
  // so a listing run goes on without a lock, while an apply run that could not get one stops.
  if (!apply) return std::optional<net::RelayDirLock>();
  auto lock = take_apply_lock(dir);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return std::optional<net::RelayDirLock>(std::move(*lock));
}

// Blob files no entry named: a reap cut short before its removals leaves them.
std::string unreferenced_line(const net::ReapReport& report, bool apply) {
  // The same two report fields serve both modes: in a listing run they hold what would be removed,
  // in an apply run what was. Zero yields an empty string, so the caller can append the result
  // unconditionally.
  if (report.unreferenced_removed == 0) return {};
  if (apply) {
    return fmt::format("removed {} unreferenced blob(s) no entry named, {} freed\n",
                       report.unreferenced_removed, human_size(report.unreferenced_bytes));
  }
  return fmt::format("would also remove {} unreferenced blob(s) no entry names ({})\n",
                     report.unreferenced_removed, human_size(report.unreferenced_bytes));
}

// Renders the entries part for both modes. With no entry reaped it returns early, yet the line on
// unreferenced blobs may still follow, since that is counted apart from the entries.
std::string render_reaped_entries(const net::ReapReport& report, std::uint64_t days, bool apply) {
  if (report.reaped.empty()) {
    return fmt::format(
        "no grant has been deliverable and unacked for {} day(s) — nothing to reap\n", days);
  }
  std::string text = fmt::format("{} grant(s) deliverable and unacked for over {} day(s):\n",
                                 report.reaped.size(), days);
  for (const net::ReapedEntry& entry : report.reaped) {
    // The name is cut to 16 characters for display. Idle time is divided down to whole days:
    // 7,900,000 seconds over 86,400 prints as "idle 91d".
    text += fmt::format("  {}  {}  idle {}d  {}\n", entry.name.substr(0, 16), entry.recipient,
                        entry.idle_secs / kDaySecs, human_size(entry.size));
  }
  if (apply) {
    text += fmt::format("reaped {} entr(ies); {} blob(s) removed, {} freed\n", report.reaped.size(),
                        report.blobs_removed, human_size(report.bytes_freed));
    // Entries and blobs are counted separately, and the difference is reported as kept: 5 entries
    // with 3 blobs removed prints 2. The comparison also keeps the unsigned subtraction from
    // wrapping below zero.
    if (report.blobs_removed < report.reaped.size()) {
      text += fmt::format("  ({} blob(s) kept — still owed to another recipient)\n",
                          report.reaped.size() - report.blobs_removed);
    }
    return text;
  }
  // From here on only a listing run arrives, so the figures are a forecast and the text must say
  // that nothing was destroyed.
  text += fmt::format("would free {} ({} blob(s) removed). Nothing has been destroyed.\n",
                      human_size(report.bytes_freed), report.blobs_removed);
  text +=
      "  Re-run with --apply to destroy them. A reaped grant cannot be recovered, and its "
      "recipient is never told it existed.\n"
      "  Prefer running --apply with the relay stopped: this writes the mailbox index from "
      "outside the serving process, and a deposit landing mid-write would lose its entry.\n";
  return text;
}

std::string render_reap_report(const net::ReapReport& report, std::uint64_t days, bool apply) {
  return render_reaped_entries(report, days, apply) + unreferenced_line(report, apply);
}

// Checks everything it can before taking the lock: flags, number, directory marker, then the range
// of the window. Only then does it lock and hand over to net::reap_grants, which does both the
// listing and the destroying, depending on `apply`.
VerbResult cmd_relay_reap_grants(const VerbArgs& args) {
  auto flags = upkeep_flags(args, kReapUsage, "--older-than", kOlderThanRequired);
  if (!flags) return std::unexpected(std::move(flags.error()));
  const std::string& dir = flags->dir;
  const std::optional<std::uint64_t> days = codec::parse_plus_decimal_u64(flags->value);
  if (!days) {
    return std::unexpected(cli_error(fmt::format(
        "--older-than must be a whole number of days, got '{}'", cage_echo(flags->value))));
  }
  if (auto relay = refuse_unless_relay_dir(dir, "refusing to reap"); !relay) {
    return std::unexpected(std::move(relay.error()));
  }
  // Zero parses as a valid number, so it needs its own refusal; as a window it would cover every
  // deliverable grant.
  if (*days == 0) {
    return std::unexpected(
        cli_error("--older-than 0 would destroy every deliverable grant, including ones "
                  "deposited seconds ago.\n  Name a real window, e.g. --older-than 90."));
  }
  // Keeps the multiplication below from wrapping. The largest accepted value is 213503982334601;
  // one day more would wrap to a window of 61184 seconds, about 17 hours, and reap grants that are
  // nearly new.
  if (*days > UINT64_MAX / kDaySecs) {
    return std::unexpected(cli_error(fmt::format(
        "--older-than {} is too large to be a number of days", cage_echo(flags->value))));
  }
  const std::uint64_t window = *days * kDaySecs;
  const bool apply = args.has_flag("--apply");
  // `held` must stay a named local: it owns the lock until this function returns, and so covers
  // the whole reap.
  auto held = lock_for_apply(dir, apply);
  if (!held) return std::unexpected(std::move(held.error()));
  auto report = net::reap_grants(dir, window, core::now_secs(), apply);
  if (!report) return std::unexpected(net_refusal(report.error()));
  return text_outcome(render_reap_report(*report, *days, apply));
}

// Counts hex digits, not bytes: 12 digits show the first 6 bytes of the id.
std::string short_id(const codec::Oid& id, std::size_t digits) {
  return codec::hex_encode(id).substr(0, digits);
}

// Words one report for both modes. Only the changes leaving the live view are listed by id; shared
// ancestors appear just as a count, because they stay.
std::string render_abandon_report(const net::AbandonReport& report, bool apply) {
  std::string text =
      fmt::format("{} head {}: {} change(s) leave the live view, {} shared ancestor(s) stay\n",
                  apply ? "retired" : "would retire", short_id(report.head, 12),
                  report.candidates.size(), report.shared);
  for (const codec::Oid& id : report.candidates) text += fmt::format("  {}\n", short_id(id, 12));
  text += "remaining head(s):";
  for (const codec::Oid& id : report.remaining) text += " " + short_id(id, 12);
  text += "\n";
  text +=
      "nothing is destroyed: the line's changes and objects stay on disk (ADR 0048), gc will not "
      "collect them, and a peer still holding the line revives it by pushing.\n";
  if (!apply) text += "Nothing has changed. Re-run with --apply to retire the line.\n";
  // Printed in both modes, with only the opening words changed, since a retirement is lost if a
  // relay with the old heads in memory saves afterwards.
  text += fmt::format(
      "  ⚠ {} with the relay STOPPED: a running `varn serve` holds the old head set in memory, "
      "and its next save writes it back — silently undoing the retirement.\n",
      apply ? "This must have run" : "Run --apply");
  return text;
}

// Compares ranges directly, so the answer does not depend on the locale and a negative char is
// simply rejected.
bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Resolves the typed prefix to exactly one live head before anything changes; no match and several
// matches both end in a refusal that lists the heads concerned. Only then is the store asked to
// retire it, or to report what retiring would do.
VerbResult cmd_relay_abandon_head(const VerbArgs& args) {
  auto flags = upkeep_flags(args, kAbandonUsage, "--head", kHeadRequired);
  if (!flags) return std::unexpected(std::move(flags.error()));
  const std::string& dir = flags->dir;
  const std::string& head = flags->value;
  if (auto relay = refuse_unless_relay_dir(dir, "refusing to retire anything"); !relay) {
    return std::unexpected(std::move(relay.error()));
  }
  const bool apply = args.has_flag("--apply");
  // Must come before the store is loaded: a relay still running could otherwise change the heads
  // between the load and the save.
  auto held = lock_for_apply(dir, apply);
  if (!held) return std::unexpected(std::move(held.error()));
  // Loaded without the serve lock: a dry run may list beside a running relay, and an apply run
  // holds the lock already.
  auto store = net::load_relay_store(dir);
  if (!store) return std::unexpected(net_refusal(store.error()));

  const std::string_view typed = codec::trim_white_space(head);
  // The empty test is needed on its own: all_of is true for an empty range, and an empty prefix
  // would match every head.
  if (typed.empty() || !std::ranges::all_of(typed, is_hex_digit)) {
    return std::unexpected(cli_error(
        fmt::format("--head must be a hex version-id prefix, got '{}'", cage_echo(head))));
  }
  std::string prefix(typed);
  // starts_with compares exactly, so a prefix typed as 'AB12' is lowered to 'ab12' before it is
  // matched and echoed.
  for (char& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  // Only declared heads are searched. The id of an ancestor finds no match, even if the relay
  // holds that change.
  auto heads = store->relay_heads();
  if (!heads) return std::unexpected(net_refusal(heads.error()));
  std::vector<codec::Oid> matching;
  for (const codec::Oid& id : *heads) {
    if (codec::hex_encode(id).starts_with(prefix)) matching.push_back(id);
  }
  if (matching.empty()) {
    std::string text = fmt::format("no live head starts with '{}'. This relay declares:\n", prefix);
    for (const codec::Oid& id : *heads) text += fmt::format("  {}\n", short_id(id, 12));
    return std::unexpected(cli_error(std::move(text)));
  }
  // With heads ab12… and ab90…, the prefix 'ab' is refused and 'ab1' picks the first. The list
  // shows 16 digits rather than 12, to give more to tell near-equal ids apart.
  if (matching.size() > 1) {
    std::string text =
        fmt::format("'{}' is ambiguous between {} heads:\n", prefix, matching.size());
    for (const codec::Oid& id : matching) text += fmt::format("  {}\n", short_id(id, 16));
    return std::unexpected(cli_error(std::move(text)));
  }
  auto report = store->abandon_relay_head(matching.front(), apply);
  if (!report) return std::unexpected(net_refusal(report.error()));
  return text_outcome(render_abandon_report(*report, apply));
}

}  // namespace

// Picks the leaf from the typed word, then parses the arguments again against that leaf's own
// spec. The verbs above receive only this second result.
VerbResult run_relay(const VerbArgs& args) {
  const std::span<const ArgSpec> leaves = leaves_of("relay");
  const std::optional<std::string> typed = args.subcommand_word(leaves);
  // A missing word and an unknown one both give a null leaf and share the refusal below. Past that
  // check `typed` is known to hold a value, which the later dereference relies on.
  const ArgSpec* leaf = typed ? find_leaf(leaves, *typed) : nullptr;
  if (leaf == nullptr) {
    return std::unexpected(cli_error(fmt::format(
        "unknown relay subcommand '{}'\n\n{}\n       {}\n\nFor the loss-free half, see `varn gc "
        "--dir <relay-dir>`.",
        typed ? cage_echo(*typed) : std::string("(none)"), kReapUsage,
        kAbandonUsage.substr(std::string_view("usage: ").size()))));
  }
  auto parsed = args.parse_leaf_args(*leaf, leaves);
  if (!parsed) return std::unexpected(cli_error(std::move(parsed.error())));
  // Whatever is not reap-grants runs as abandon-head, so a further leaf in the table needs its own
  // branch here.
  if (*typed == "reap-grants") return cmd_relay_reap_grants(*parsed);
  return cmd_relay_abandon_head(*parsed);
}

}  // namespace varn::cli::verbs
