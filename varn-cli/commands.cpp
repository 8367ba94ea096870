/*
 * Holds the command table: one row per verb with its flags, its positionals, the handler to run
 * and what that handler may read. The table is built at compile time, and a static_assert pins its
 * length, so adding or removing a verb means changing that count too. find_row picks a row by
 * verb; the spec_ functions then answer how a word is to be read under that spec, looking in the
 * spec's own lists first and then in its flag groups. A flag moved between value_flags and
 * switch_flags changes how the word after it is read.
 */
#include "varn-cli/commands.hpp"

#include "varn-cli/handlers.hpp"
#include "varn-codec/invariant.hpp"

namespace varn::cli {

namespace detail {
// An ordinary function, not constexpr, so a call reached while a constexpr table is being
// evaluated is no constant expression and the build fails. At run time the same call reports a
// broken invariant. A list that has to grow past its capacity therefore needs the capacity raised.
void table_list_overflow() {
  varn::invariant_broken("a command table list exceeds its capacity");
}
}  // namespace detail

// Shared by the rows status, diff, archive, clean, grep and seek. Listing it in .groups gives a
// row the --path flag and trailing path words. Since none of those rows has a trailing kind of its
// own, it also puts them in split mode, where "--" ends the flags: in `status -- -x` the word -x
// is a path. The table keeps the group's address, so the group has to have static storage.
constexpr FlagGroup kPathspecGroup{.name = "pathspec",
                                   .value_flags = "--path",
                                   .path_flags = "--path",
                                   .trailing = ArgKind::kPath};

namespace {

// What a row's handler may read. A verb that never reads history or content (the registries,
// the key files, the settings) opens the repository without the graph file and the object store,
// so its cost does not grow with either; any read it did make would stop the program.
constexpr RepoNeed kReadsAll{.graph = true, .objects = true};
// Used by rows such as keygen, config and lock. The need belongs to the row, not to a flag, so it
// must cover each path through the handler, sub-commands included. A handler that starts reading
// history or content has to have its row moved to kReadsAll in the same change.
constexpr RepoNeed kReadsNothing{.graph = false, .objects = false};

// Handler and need are required arguments, so a row cannot be written without deciding both.
// Fields left out of the ArgSpec keep their defaults: heads names no positional kinds, so its
// limit is 0 and `varn heads x` is refused. A .flag_arity entry replaces the limit while its flag
// is present: grant takes 3 positionals, but 2 with --relay. A verb with sub-commands, such as
// lane, takes trailing words here, and the finer limits are left to its leaves.
constexpr CommandSpec row(ArgSpec spec, VerbHandler handler, RepoNeed need) {
  // spec fills the ArgSpec base, which is why a row can be passed wherever a const ArgSpec& is
  // wanted.
  return CommandSpec{spec, handler, need};
}

// clang-format off
constexpr CommandSpec kCommands[] = {
    row({.verb = "init", .value_flags = "--identity"}, verbs::run_init, kReadsAll),
    row({.verb = "status", .value_flags = "--remote", .switch_flags = "--porcelain --json --unpushed", .positional = {.groups = {&kPathspecGroup}}}, verbs::run_status, kReadsAll),
    row({.verb = "diff", .value_flags = "--conflict", .switch_flags = "--porcelain --json --content --stat", .positional = {.kinds = {ArgKind::kWord, ArgKind::kWord}, .path_flags = "--conflict", .groups = {&kPathspecGroup}, .flag_arity = {{"--conflict", 0}}}}, verbs::run_diff, kReadsAll),
    row({.verb = "describe", .value_flags = "-m --message --allow-demote --allow-reveal --allow-publish --allow-lockout", .switch_flags = "--json --allow-primary", .positional = {.trailing = ArgKind::kWord}}, verbs::run_describe, kReadsAll),
    row({.verb = "new", .value_flags = "-m --message --allow-demote --allow-reveal --allow-publish --allow-lockout", .switch_flags = "--no-snapshot --ignore-working-copy --json --allow-primary --skip-gates", .positional = {.trailing = ArgKind::kWord}}, verbs::run_new, kReadsAll),
    row({.verb = "edit", .positional = {.kinds = {ArgKind::kWord}}}, verbs::run_edit, kReadsAll),
    row({.verb = "split", .value_flags = "-m --message --allow-reveal --allow-publish --allow-lockout", .switch_flags = "-p --patch", .positional = {.trailing = ArgKind::kPath}}, verbs::run_split, kReadsAll),
    row({.verb = "squash", .value_flags = "--into -m --message --allow-reveal --allow-publish --allow-lockout", .switch_flags = "--porcelain --json --abort --continue --force"}, verbs::run_squash, kReadsAll),
    row({.verb = "move", .value_flags = "--onto --before", .switch_flags = "--branch --porcelain --json --abort --continue --force", .positional = {.kinds = {ArgKind::kWord}}}, verbs::run_move, kReadsAll),
    row({.verb = "absorb", .value_flags = "--allow-reveal --allow-publish --allow-lockout", .switch_flags = "--porcelain --json"}, verbs::run_absorb, kReadsAll),
    row({.verb = "abandon", .switch_flags = "--head --force", .positional = {.kinds = {ArgKind::kWord}}}, verbs::run_abandon, kReadsAll),
    row({.verb = "adopt", .switch_flags = "--discard-wip --seal-wip", .positional = {.kinds = {ArgKind::kWord}}}, verbs::run_adopt, kReadsAll),
    row({.verb = "cherry-pick", .switch_flags = "--porcelain --json --abort --continue --force", .positional = {.kinds = {ArgKind::kWord}}}, verbs::run_cherry_pick, kReadsAll),
    row({.verb = "revert", .switch_flags = "--porcelain --json --abort --continue --force", .positional = {.kinds = {ArgKind::kWord}}}, verbs::run_revert, kReadsAll),
    row({.verb = "duplicate", .value_flags = "--after --allow-reveal --allow-publish --allow-lockout", .positional = {.kinds = {ArgKind::kWord}}}, verbs::run_duplicate, kReadsAll),
    row({.verb = "undo", .switch_flags = "--force"}, verbs::run_undo, kReadsAll),
    row({.verb = "op", .switch_flags = "--force", .positional = {.trailing = ArgKind::kWord}}, verbs::run_op, kReadsAll),
    row({.verb = "surface", .switch_flags = "--porcelain --json --force"}, verbs::run_surface, kReadsAll),
    row({.verb = "restore", .value_flags = "--source", .switch_flags = "--dry-run --delete-absent -p --patch", .positional = {.kinds = {ArgKind::kPath}, .trailing = ArgKind::kPath}}, verbs::run_restore, kReadsAll),
    row({.verb = "rehome", .switch_flags = "--porcelain --json"}, verbs::run_rehome, kReadsAll),
    row({.verb = "archive", .value_flags = "-o --prefix --format", .switch_flags = "--list", .positional = {.kinds = {ArgKind::kWord, ArgKind::kWord}, .groups = {&kPathspecGroup}}}, verbs::run_archive, kReadsAll),
    row({.verb = "view", .switch_flags = "--clear --prune --force", .positional = {.trailing = ArgKind::kPattern}}, verbs::run_view, kReadsAll),
    row({.verb = "clean", .value_flags = "-e", .switch_flags = "-n -x -X --force", .positional = {.groups = {&kPathspecGroup}}}, verbs::run_clean, kReadsAll),
    row({.verb = "lane", .value_flags = "--ticket --name --at --stale-hours", .switch_flags = "--porcelain --json --reap-others --hold-restricted --again --deregister", .positional = {.trailing = ArgKind::kWord}}, verbs::run_lane, kReadsAll),
    row({.verb = "lanes", .switch_flags = "--porcelain --json"}, verbs::run_lanes, kReadsAll),
    row({.verb = "ticket", .value_flags = "--title --kind --parent --on --body-file --restricted-to --gist --clear", .switch_flags = "--published --json --remove --porcelain --internal --allow-demote --allow-reveal --offline", .positional = {.trailing = ArgKind::kWord}}, verbs::run_ticket, kReadsAll),
    row({.verb = "tickets", .value_flags = "--map --kind --label --state", .switch_flags = "--porcelain --offline"}, verbs::run_tickets, kReadsAll),
    row({.verb = "heads", .switch_flags = "--porcelain --json"}, verbs::run_heads, kReadsAll),
    row({.verb = "log", .value_flags = "--path -n --remote", .switch_flags = "--oneline --reverse --graph --porcelain --json --unpushed", .positional = {.kinds = {ArgKind::kWord}, .path_flags = "--path"}}, verbs::run_log, kReadsAll),
    row({.verb = "show", .switch_flags = "--stat", .positional = {.kinds = {ArgKind::kWord}}}, verbs::run_show, kReadsAll),
    row({.verb = "format-patch", .switch_flags = "--stdout", .positional = {.kinds = {ArgKind::kWord}}}, verbs::run_format_patch, kReadsAll),
    row({.verb = "range-diff", .switch_flags = "--stat", .positional = {.kinds = {ArgKind::kWord, ArgKind::kWord}}}, verbs::run_range_diff, kReadsAll),
    row({.verb = "shortlog", .value_flags = "--path --group", .switch_flags = "-s --summary -n --numbered -e --keys", .positional = {.kinds = {ArgKind::kWord}, .path_flags = "--path"}}, verbs::run_shortlog, kReadsAll),
    row({.verb = "evolog", .switch_flags = "--porcelain --json", .positional = {.kinds = {ArgKind::kWord}}}, verbs::run_evolog, kReadsAll),
    row({.verb = "blame", .value_flags = "-L --since --ignore-rev --ignore-revs-file", .switch_flags = "-w --porcelain --json", .positional = {.kinds = {ArgKind::kPath, ArgKind::kWord}}}, verbs::run_blame, kReadsAll),
    row({.verb = "cat", .positional = {.kinds = {ArgKind::kPath, ArgKind::kWord}}}, verbs::run_cat, kReadsAll),
    row({.verb = "grep", .value_flags = "-C -A -B", .switch_flags = "-i -v -w -n -l -E -F", .positional = {.kinds = {ArgKind::kWord, ArgKind::kWord}, .groups = {&kPathspecGroup}}}, verbs::run_grep, kReadsAll),
    row({.verb = "seek", .value_flags = "--in --at --text --read --limit --identity-from --max-line --fresh --name --older-than --cap", .switch_flags = "-E -F -i -w -l --count --first --last --porcelain --json --schema --gc --dry-run", .positional = {.path_flags = "--read", .groups = {&kPathspecGroup}}}, verbs::run_seek, kReadsAll),
    row({.verb = "gc", .value_flags = "--dir", .switch_flags = "--dry-run -n --pack"}, verbs::run_gc, kReadsAll),
    row({.verb = "count-objects", .value_flags = "--dir", .switch_flags = "--porcelain --json"}, verbs::run_count_objects, kReadsAll),
    row({.verb = "relay", .value_flags = "--dir --older-than --head", .switch_flags = "--apply", .positional = {.trailing = ArgKind::kWord}}, verbs::run_relay, kReadsAll),
    row({.verb = "verify", .switch_flags = "--accept-loss --unreachable"}, verbs::run_verify, kReadsAll),
    row({.verb = "doctor"}, verbs::run_doctor, kReadsAll),
    row({.verb = "telemetry", .switch_flags = "--porcelain --json", .positional = {.trailing = ArgKind::kWord}}, verbs::run_telemetry, kReadsAll),
    row({.verb = "bundle", .positional = {.kinds = {ArgKind::kWord}}}, verbs::run_bundle, kReadsAll),
    row({.verb = "apply", .switch_flags = "--porcelain --json --abort --continue --force", .positional = {.kinds = {ArgKind::kWord}}}, verbs::run_apply, kReadsAll),
    row({.verb = "apply-patch", .switch_flags = "--check --abort --continue --force", .positional = {.kinds = {ArgKind::kWord}}}, verbs::run_apply_patch, kReadsAll),
    row({.verb = "grant", .value_flags = "--relay --allow-demote --expires", .switch_flags = "--no-snapshot --ignore-working-copy", .positional = {.kinds = {ArgKind::kPath, ArgKind::kWord, ArgKind::kWord}, .flag_arity = {{"--relay", 2}}}}, verbs::run_grant, kReadsAll),
    row({.verb = "grant-status", .positional = {.kinds = {ArgKind::kPath}}}, verbs::run_grant_status, kReadsAll),
    row({.verb = "embargo-status", .positional = {.kinds = {ArgKind::kPath}}}, verbs::run_embargo_status, kReadsAll),
    row({.verb = "explain", .switch_flags = "--porcelain --json", .positional = {.kinds = {ArgKind::kPath}}}, verbs::run_explain, kReadsAll),
    row({.verb = "maroon", .value_flags = "--allow-demote", .switch_flags = "--hard --no-snapshot --ignore-working-copy", .positional = {.kinds = {ArgKind::kPath, ArgKind::kWord, ArgKind::kWord}}}, verbs::run_maroon, kReadsAll),
    row({.verb = "migrate", .value_flags = "--allow-demote", .switch_flags = "--no-snapshot --ignore-working-copy", .positional = {.kinds = {ArgKind::kPath, ArgKind::kWord, ArgKind::kWord}}}, verbs::run_migrate, kReadsAll),
    row({.verb = "burn", .value_flags = "--oid", .positional = {.kinds = {ArgKind::kPath}}}, verbs::run_burn, kReadsAll),
    row({.verb = "manifest", .switch_flags = "--porcelain --json"}, verbs::run_manifest, kReadsNothing),
    row({.verb = "attest", .positional = {.kinds = {ArgKind::kWord, ArgKind::kWord}}}, verbs::run_attest, kReadsAll),
    row({.verb = "notes", .value_flags = "-m --message", .switch_flags = "--porcelain --json", .positional = {.trailing = ArgKind::kWord}}, verbs::run_notes, kReadsAll),
    row({.verb = "tag", .value_flags = "-m --message", .switch_flags = "--retire -d --delete --porcelain --json", .positional = {.kinds = {ArgKind::kWord, ArgKind::kWord}, .flag_arity = {{"--retire", 1}, {"-d", 1}, {"--delete", 1}}}}, verbs::run_tag, kReadsAll),
    row({.verb = "buoy", .value_flags = "--nearest", .switch_flags = "--verbose --porcelain --json --dirty", .positional = {.kinds = {ArgKind::kWord}}}, verbs::run_buoy, kReadsAll),
    row({.verb = "conflicts", .switch_flags = "--porcelain --json"}, verbs::run_conflicts, kReadsNothing),
    row({.verb = "resolve", .value_flags = "--tool --allow-reveal --allow-publish --allow-lockout", .positional = {.kinds = {ArgKind::kPath, ArgKind::kWord}, .flag_arity = {{"--tool", 1}}}}, verbs::run_resolve, kReadsAll),
    row({.verb = "remote", .positional = {.trailing = ArgKind::kWord}}, verbs::run_remote, kReadsNothing),
    row({.verb = "keygen"}, verbs::run_keygen, kReadsNothing),
    row({.verb = "whoami", .switch_flags = "--pubkey"}, verbs::run_whoami, kReadsNothing),
    row({.verb = "peer", .positional = {.trailing = ArgKind::kWord}}, verbs::run_peer, kReadsNothing),
    row({.verb = "serve", .value_flags = "--dir --addr --allow --allow-grant"}, verbs::run_serve, kReadsAll),
    row({.verb = "push", .value_flags = "--remote", .switch_flags = "--dry-run --skip-gates", .positional = {.kinds = {ArgKind::kWord}}}, verbs::run_push, kReadsAll),
    row({.verb = "propose", .value_flags = "--remote --show --decline --reason", .switch_flags = "--withdraw --list", .positional = {.kinds = {ArgKind::kWord}}}, verbs::run_propose, kReadsAll),
    row({.verb = "gates", .value_flags = "--phase", .switch_flags = "--run --porcelain --json"}, verbs::run_gates, kReadsAll),
    row({.verb = "pipeline", .value_flags = "--on --only --version", .switch_flags = "--porcelain --json", .positional = {.trailing = ArgKind::kWord}}, verbs::run_pipeline, kReadsAll),
    row({.verb = "runners", .value_flags = "--remote", .switch_flags = "--porcelain --json", .positional = {.kinds = {ArgKind::kWord}}}, verbs::run_runners, kReadsAll),
    row({.verb = "runner", .value_flags = "--name --can --paths --allow-reveal --pubkey --wake-url --remote --home --trust --logs --lease --poll", .positional = {.trailing = ArgKind::kWord}}, verbs::run_runner, kReadsAll),
    row({.verb = "pull", .value_flags = "--remote", .switch_flags = "--no-surface --assume-nothing --porcelain --json", .positional = {.kinds = {ArgKind::kWord}}}, verbs::run_pull, kReadsAll),
    row({.verb = "fetch", .value_flags = "--remote --deepen", .switch_flags = "--porcelain --json", .positional = {.kinds = {ArgKind::kWord}}}, verbs::run_fetch, kReadsAll),
    row({.verb = "converge", .switch_flags = "--porcelain --json"}, verbs::run_converge, kReadsAll),
    row({.verb = "merge", .switch_flags = "--porcelain --json --abort --continue --force", .positional = {.kinds = {ArgKind::kWord}}}, verbs::run_merge, kReadsAll),
    row({.verb = "pull-grants", .value_flags = "--remote", .positional = {.kinds = {ArgKind::kWord}}}, verbs::run_pull_grants, kReadsAll),
    row({.verb = "grants", .value_flags = "--remote --trust", .switch_flags = "--quarantined --replace-standing", .positional = {.kinds = {ArgKind::kWord}, .flag_arity = {{"--quarantined", 0}, {"--trust", 0}}}}, verbs::run_grants, kReadsAll),
    row({.verb = "purges", .value_flags = "--trust --discard", .switch_flags = "--quarantined"}, verbs::run_purges, kReadsAll),
    row({.verb = "clone", .value_flags = "--identity --depth", .positional = {.kinds = {ArgKind::kWord, ArgKind::kWord}}}, verbs::run_clone, kReadsAll),
    row({.verb = "config", .value_flags = "--get", .switch_flags = "--local --global", .positional = {.trailing = ArgKind::kWord}}, verbs::run_config, kReadsNothing),
    row({.verb = "id", .switch_flags = "--permanent", .positional = {.trailing = ArgKind::kWord}}, verbs::run_id, kReadsAll),
    row({.verb = "unlock"}, verbs::run_unlock, kReadsNothing),
    row({.verb = "lock"}, verbs::run_lock, kReadsNothing),
    row({.verb = "ferry", .value_flags = "--git-dir --dock", .switch_flags = "--with-wip --porcelain --json --seal-wip --adopt-absent"}, verbs::run_ferry, kReadsAll),
    row({.verb = "completions", .positional = {.kinds = {ArgKind::kWord}}}, verbs::run_completions, kReadsNothing),
    row({.verb = "tutorial", .switch_flags = "--yes"}, verbs::run_tutorial, kReadsAll),
};
// clang-format on

static_assert(std::size(kCommands) == 87);

}  // namespace

// A view of the table, not a copy. The rows have static storage, so pointers and references into
// them stay good for the whole run.
const std::span<const CommandSpec> COMMANDS{kCommands};

// With no verb, verb_offset gives 0. The trailing kind means check_positionals sets no limit, but
// no flags are declared, so scan_flags refuses a flag-shaped word that is not a help word. That
// takes in "--", because the trailing kind is the spec's own and not a group's.
constexpr ArgSpec DEFAULT_SPEC{.verb = "", .positional = {.trailing = ArgKind::kWord}};
// Kept out of kCommands, so find_row("bisect") returns null and code that walks COMMANDS does not
// meet this verb. Being a bare ArgSpec, it carries no handler and no need. Its words are checked
// as loosely as those of DEFAULT_SPEC.
constexpr ArgSpec BISECT_SPEC{.verb = "bisect", .positional = {.trailing = ArgKind::kWord}};

// The match is exact and case-sensitive, on the verb alone: "lane" is found, "lane new" is not, as
// leaves are no rows. An unknown verb gives null, so the result has to be tested before use. The
// scan stops at the first match, so a verb listed twice would leave its second row out of reach
// here.
const CommandSpec* find_row(std::string_view verb) {
  for (const CommandSpec& row : COMMANDS) {
    if (row.verb == verb) return &row;
  }
  return nullptr;
}

// The answer depends on the spec as well as on the word: -n takes a value under log (`-n 5`) but
// is a switch under clean, grep, gc and shortlog. Asking with the wrong spec would swallow a
// positional or count a value as one. The word is looked up whole, so `--path=x` is not taken
// apart into flag and value.
bool spec_takes_value(const ArgSpec& spec, std::string_view word) {
  if (spec.value_flags.contains(word)) return true;
  // Lets status take --path, which its own value_flags do not list.
  for (const FlagGroup* group : spec.positional.groups) {
    if (group->value_flags.contains(word)) return true;
  }
  return false;
}

// The walks in arg_check ask spec_takes_value first, so a flag put in both lists would be read as
// taking a value. kPathspecGroup declares no switches, so the rows that use it get theirs from
// their own switch_flags alone.
bool spec_takes_switch(const ArgSpec& spec, std::string_view word) {
  if (spec.switch_flags.contains(word)) return true;
  for (const FlagGroup* group : spec.positional.groups) {
    if (group->switch_flags.contains(word)) return true;
  }
  return false;
}

// False for -h and --help under each row of the table, as none lists them; scan_flags handles the
// help words before it asks about declared flags. parse_leaf uses this to find the sibling that
// owns an unknown flag.
bool spec_declares_flag(const ArgSpec& spec, std::string_view word) {
  return spec_takes_value(spec, word) || spec_takes_switch(spec, word);
}

// Tells which flags carry a path as their value. Under diff, --conflict comes from the row's own
// path_flags and --path from the group; log has no group, so it lists --path itself in both
// value_flags and path_flags. A path flag needs both lists, because being listed here does not
// make spec_takes_value true.
bool spec_path_flag(const ArgSpec& spec, std::string_view word) {
  if (spec.positional.path_flags.contains(word)) return true;
  for (const FlagGroup* group : spec.positional.groups) {
    if (group->path_flags.contains(word)) return true;
  }
  return false;
}

// Returns the trailing kind of the first group that has one, in the order of .groups; groups
// without one are passed over. The spec's own trailing kind is not looked at, so callers test
// spec.positional.trailing beside it: status gives kPath here, while restore, which trails by its
// own field, gives nothing.
std::optional<ArgKind> first_group_trailing(const ArgSpec& spec) {
  for (const FlagGroup* group : spec.positional.groups) {
    if (group->trailing) return group->trailing;
  }
  return std::nullopt;
}

}  // namespace varn::cli
