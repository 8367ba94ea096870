/*
 * Declares one function per verb, all with the same signature, so the dispatcher can call
 * whichever one a row names in the same way. The words come in through VerbArgs, and the
 * VerbResult going back carries either the outcome to render or the error to report, which leaves
 * printing and the exit status to the caller. The 87 declarations before `run_bisect` line up with
 * the 87 table verbs that the help tests count. `help` has no handler here, although the list of
 * verb names includes it.
 */
#pragma once
// Every verb's handler: `run_<verb>` with "-" written "_". A handler receives the verb's words,
// already checked against its row and with PATH arguments rebased, and returns an Outcome or a
// CliError; it never prints an error or exits itself.

#include "varn-cli/outcome.hpp"

namespace varn::cli {
// A forward declaration is enough, because the handlers below only take a reference to it. A
// source file that reads the arguments needs the full definition. It sits in the outer namespace,
// where the unqualified name inside `verbs` still finds it.
class VerbArgs;
}

namespace varn::cli::verbs {

// Adding or removing a table verb also changes the size of `all_verb_names()`, which the help
// tests pin at 89: these 87, `bisect` and `help`.
VerbResult run_init(const VerbArgs& args);
VerbResult run_status(const VerbArgs& args);
VerbResult run_diff(const VerbArgs& args);
VerbResult run_describe(const VerbArgs& args);
VerbResult run_new(const VerbArgs& args);
VerbResult run_edit(const VerbArgs& args);
VerbResult run_split(const VerbArgs& args);
VerbResult run_squash(const VerbArgs& args);
VerbResult run_move(const VerbArgs& args);
VerbResult run_absorb(const VerbArgs& args);
VerbResult run_abandon(const VerbArgs& args);
VerbResult run_adopt(const VerbArgs& args);
VerbResult run_cherry_pick(const VerbArgs& args);
VerbResult run_revert(const VerbArgs& args);
VerbResult run_duplicate(const VerbArgs& args);
VerbResult run_undo(const VerbArgs& args);
VerbResult run_op(const VerbArgs& args);
VerbResult run_surface(const VerbArgs& args);
VerbResult run_restore(const VerbArgs& args);
VerbResult run_rehome(const VerbArgs& args);
VerbResult run_archive(const VerbArgs& args);
VerbResult run_view(const VerbArgs& args);
VerbResult run_clean(const VerbArgs& args);
// `lane` has sub-verbs with flag specs of their own, such as `lane gc`. Its `lane list` form is an
// alias of `lanes`, so help for it shows the line of `lanes`.
VerbResult run_lane(const VerbArgs& args);
VerbResult run_lanes(const VerbArgs& args);
VerbResult run_ticket(const VerbArgs& args);
VerbResult run_tickets(const VerbArgs& args);
VerbResult run_heads(const VerbArgs& args);
VerbResult run_log(const VerbArgs& args);
VerbResult run_show(const VerbArgs& args);
VerbResult run_format_patch(const VerbArgs& args);
VerbResult run_range_diff(const VerbArgs& args);
VerbResult run_shortlog(const VerbArgs& args);
VerbResult run_evolog(const VerbArgs& args);
VerbResult run_blame(const VerbArgs& args);
VerbResult run_cat(const VerbArgs& args);
VerbResult run_grep(const VerbArgs& args);
VerbResult run_seek(const VerbArgs& args);
VerbResult run_gc(const VerbArgs& args);
VerbResult run_count_objects(const VerbArgs& args);
VerbResult run_relay(const VerbArgs& args);
VerbResult run_verify(const VerbArgs& args);
VerbResult run_doctor(const VerbArgs& args);
VerbResult run_telemetry(const VerbArgs& args);
VerbResult run_bundle(const VerbArgs& args);
VerbResult run_apply(const VerbArgs& args);
VerbResult run_apply_patch(const VerbArgs& args);
// `grant`, `grant-status` and `grants` are three separate verbs sharing a prefix. For a mistyped
// `gran` the shortest of them is suggested.
VerbResult run_grant(const VerbArgs& args);
VerbResult run_grant_status(const VerbArgs& args);
VerbResult run_embargo_status(const VerbArgs& args);
VerbResult run_explain(const VerbArgs& args);
VerbResult run_maroon(const VerbArgs& args);
VerbResult run_migrate(const VerbArgs& args);
VerbResult run_burn(const VerbArgs& args);
VerbResult run_manifest(const VerbArgs& args);
VerbResult run_attest(const VerbArgs& args);
VerbResult run_notes(const VerbArgs& args);
VerbResult run_tag(const VerbArgs& args);
VerbResult run_buoy(const VerbArgs& args);
VerbResult run_conflicts(const VerbArgs& args);
VerbResult run_resolve(const VerbArgs& args);
VerbResult run_remote(const VerbArgs& args);
VerbResult run_keygen(const VerbArgs& args);
VerbResult run_whoami(const VerbArgs& args);
VerbResult run_peer(const VerbArgs& args);
VerbResult run_serve(const VerbArgs& args);
VerbResult run_push(const VerbArgs& args);
VerbResult run_propose(const VerbArgs& args);
VerbResult run_gates(const VerbArgs& args);
VerbResult run_pipeline(const VerbArgs& args);
VerbResult run_runners(const VerbArgs& args);
VerbResult run_runner(const VerbArgs& args);
VerbResult run_pull(const VerbArgs& args);
VerbResult run_fetch(const VerbArgs& args);
VerbResult run_converge(const VerbArgs& args);
VerbResult run_merge(const VerbArgs& args);
VerbResult run_pull_grants(const VerbArgs& args);
VerbResult run_grants(const VerbArgs& args);
VerbResult run_purges(const VerbArgs& args);
VerbResult run_clone(const VerbArgs& args);
VerbResult run_config(const VerbArgs& args);
VerbResult run_id(const VerbArgs& args);
VerbResult run_unlock(const VerbArgs& args);
VerbResult run_lock(const VerbArgs& args);
VerbResult run_ferry(const VerbArgs& args);
VerbResult run_completions(const VerbArgs& args);
VerbResult run_tutorial(const VerbArgs& args);

// `bisect` has no COMMANDS row; the dispatcher runs it before the table, over BISECT_SPEC.
VerbResult run_bisect(const VerbArgs& args);

}  // namespace varn::cli::verbs
