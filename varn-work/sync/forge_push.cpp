/*
 * Pushes this position's signed heads, with the objects they need, to a forge. The driver at the
 * end reads the forge's tip, refuses early where the push could not succeed, offers objects,
 * uploads the ones asked for in batches, and finishes with one ingest that declares new heads and
 * retires old ones. The uploads only store objects; the heads are named in the ingest, so the
 * order must stay. The helpers between decide which heads are declared, retired or missing here,
 * and word the refusals. Which heads to declare is worked out again from the workspace at each
 * stage rather than handed along.
 */
#include "varn-work/sync/forge_push.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "varn-core/store/position_files.hpp"
#include "varn-core/sync/batches.hpp"
#include "varn-core/sync/closure.hpp"
#include "varn-core/sync/object_lists.hpp"
#include "varn-core/sync/push_payload.hpp"
#include "varn-net/format_check.hpp"
#include "varn-net/net_error.hpp"
#include "varn-net/pipeline_texts.hpp"
#include "varn-net/relay_records.hpp"
#include "varn-work/base/std_streams.hpp"
#include "varn-work/pipeline/pipeline_kinds.hpp"
#include "varn-work/sync/sync_services.hpp"
#include "varn-work/sync/unpushable_heads.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

// The write's result is dropped on purpose: a closed or failing output stream does not turn a push
// into an error.
void forge_out(std::string_view text) {
  (void)write_stdout_text(text);
}
void forge_err(std::string_view text) {
  // Callers pass notes and warnings that may be empty, so empty text is skipped here instead of at
  // each call.
  if (!text.empty())
    (void)write_stderr_bytes(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

CliError forge_refusal(std::string text) {
  return cli_error(std::move(text), "error");
}

// Loads the record on each call. A record that cannot be read becomes an error rather than an
// empty set, because an empty set would let abandoned heads be declared and would leave others
// unretired.
std::expected<std::set<codec::Oid>, CliError> forge_abandoned_record(const Workspace& workspace) {
  auto abandoned = core::load_abandoned(workspace.layout);
  if (!abandoned)
    return std::unexpected(forge_refusal(codec::codec_error_display(abandoned.error())));
  return std::move(*abandoned);
}

// The kind byte of each declared head, empty when none has a step on `main`.
std::vector<std::uint8_t> declared_kind_bits(Workspace& workspace,
                                             std::span<const codec::Oid> heads) {
  // Runs parallel to `heads`: bits[i] belongs to heads[i], and a head without a step keeps 0. With
  // three heads of which only the second has bits 2, the result is {0, 2, 0}.
  std::vector<std::uint8_t> bits(heads.size(), 0);
  bool any = false;
  for (const auto& [version, kinds] : versions_with_main_steps(workspace, heads)) {
    for (std::size_t i = 0; i < heads.size(); ++i) {
      // The scan goes on after a match, so a head listed twice gets its bits in both places.
      if (heads[i] != version) continue;
      bits[i] = kinds.bits;
      any = any || kinds.bits != 0;
    }
  }
  // A list of nothing but zeros is sent as an empty one, so a non-empty result means at least one
  // head has a kind bit set.
  if (!any) bits.clear();
  return bits;
}

// Used by the ingest step, which runs after the batches have gone up, hence the words about stored
// objects.
constexpr std::string_view kNoHeadDeclared =
    "this push declares no head to the forge, which holds none yet: this position's head is an "
    "unsigned working change, and a push never declares one — sign it with `varn new`, then "
    "push again.\nYour objects are stored — nothing was lost, and the forge's heads did not "
    "move.";
// Used before the first upload, so this text can say that nothing was sent.
constexpr std::string_view kNoHeadToSend =
    "this push declares no head to the forge, which holds none yet: this position's head is an "
    "unsigned working change, and a push never declares one — sign it with `varn new`, then "
    "push again.\nNothing was sent, and the forge's heads did not move.";

// What the ingest carries: the versions no upload batch carried with the late attestations, on
// the generation just read, the declared heads and those the push retires.
std::expected<codec::IngestRequest, CliError> prepare_ingest(
    Workspace& workspace, const codec::ForgeTip& tip, std::span<const codec::Oid> have,
    const core::PushPayload& payload, std::span<const codec::Attestation> late) {
  codec::IngestRequest request;
  auto declared = check_pushable(workspace);
  if (!declared) return std::unexpected(std::move(declared.error()));
  request.heads = std::move(*declared);
  const bool all_declared = std::ranges::all_of(tip.heads, [&](const codec::Oid& head) {
    return std::ranges::find(request.heads, head) != request.heads.end();
  });
  // When each forge head is itself declared there is nothing to retire, so the abandoned record is
  // not read and `retire` stays empty.
  if (!all_declared) {
    auto abandoned = forge_abandoned_record(workspace);
    if (!abandoned) return std::unexpected(std::move(abandoned.error()));
    request.retire = retired_forge_heads(workspace.engine, tip.heads, request.heads, *abandoned);
  }
  // `have` comes from the tip read when the push began, the same baseline the batches were built
  // on, and `payload.carried` tells the builder what those batches already hold. Passing a newer
  // baseline here would no longer match them.
  auto bundle = push_payload_for_handle(workspace, [&](const core::Engine& engine) {
    return core::build_nodes_bundle(engine, have, late, payload.carried,
                                    core::PushDestination::kForge);
  });
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  request.bundle = std::move(*bundle);
  // Taken from the same tip the retire list was computed against, so a tip that has moved on since
  // comes back as a tip-moved outcome instead of being judged by stale heads.
  request.base_generation = tip.generation;
  // Must follow the final assignment of `request.heads`, since the bits are matched to heads by
  // position.
  request.kind_bits = declared_kind_bits(workspace, request.heads);
  return request;
}

// The late attestations the ingest sent and withheld, once it went through.
struct IngestDone {
  std::size_t sent = 0;
  std::size_t withheld = 0;
};

// Reads the tip afresh, picks the late attestations against its generation, sends the ingest and
// turns each refused outcome into an error. What was sent is recorded locally only after the forge
// has taken it, so a refused ingest leaves no record claiming otherwise.
std::expected<IngestDone, CliError> forge_ingest(Workspace& workspace, std::string_view url,
                                                 core::AttestationStance stance,
                                                 std::span<const codec::Oid> have,
                                                 const core::PushPayload& payload,
                                                 const net::RecoverySleep& sleep) {
  const codec::IdentityKeypair& identity = *workspace.keypair;
  auto tip = net::forge_tip_call(url, identity);
  if (!tip) return std::unexpected(forge_refusal(net::net_error_display(tip.error())));
  // A forge holding no head is given its first ones by this ingest; one declaring none would be
  // refused as a malformed request, and the advice that comes with that points at formats.
  if (tip->heads.empty()) {
    auto declared = check_pushable(workspace);
    if (!declared) return std::unexpected(std::move(declared.error()));
    const std::vector<codec::Oid> unsigned_ids = workspace.engine.graph_authored_unsigned();
    const std::vector<codec::Oid> heads = repo_heads(workspace);
    const bool unsigned_head = std::ranges::any_of(heads, [&](const codec::Oid& head) {
      return std::ranges::find(unsigned_ids, head) != unsigned_ids.end();
    });
    // Both conditions are needed: the message blames an unsigned working change, so it is given
    // only when one of this position's heads really is unsigned.
    if (declared->empty() && unsigned_head) {
      return std::unexpected(forge_refusal(std::string(kNoHeadDeclared)));
    }
  }
  core::LatePick late = core::pick_late_for_forge(workspace.engine, workspace.layout, have, url,
                                                  stance, tip->generation);
  forge_err(late.notes);
  auto request = prepare_ingest(workspace, *tip, have, payload, late.send);
  if (!request) return std::unexpected(std::move(request.error()));

  // The request is passed without being moved from, because its base generation and its bundle are
  // both read again below.
  net::IngestOutcome outcome = net::client_ingest(url, identity, *request, sleep);
  if (auto* failed = std::get_if<net::IngestFailed>(&outcome)) {
    return std::unexpected(forge_refusal(std::move(failed->text)));
  }
  if (auto* moved = std::get_if<net::IngestTipMoved>(&outcome)) {
    return std::unexpected(forge_refusal(tip_moved_refusal(request->base_generation, moved->tip)));
  }
  // The named heads are split by whether this position holds them, since the two cases need
  // different advice. Of three heads with one held here, `held` is 1 and the refusal gets 2 not
  // held and 1 held.
  if (auto* undescended = std::get_if<net::IngestUndescended>(&outcome)) {
    std::size_t held = 0;
    for (const codec::Oid& head : undescended->heads) {
      if (core::graph_contains(workspace.engine, head)) ++held;
    }
    return std::unexpected(
        forge_refusal(undescended_refusal(undescended->heads.size() - held, held)));
  }
  codec::ForgeTip now;
  // A lost answer still counts as success when the tip read afterwards shows this push's heads.
  // The code goes on with that tip, so the local record is written just as for a direct
  // acceptance.
  if (auto* taken = std::get_if<net::IngestTakenAfterLostAnswer>(&outcome)) {
    forge_err(fmt::format(
        "note: the forge's answer to this push was lost, and reading its tip afterwards found "
        "this push's heads there, so it took the push. How the answer was lost:\n  {}\n",
        taken->lost));
    now = std::move(taken->tip);
  } else {
    // The refusals have returned and the lost answer is handled above, so only the accepted
    // alternative is left. std::get throws on anything else, so a new kind of outcome needs its
    // own branch before this point.
    now = std::move(std::get<net::IngestAccepted>(outcome).tip);
  }
  forge_out(fmt::format("  forge tip is now generation {} over {} live head(s)\n", now.generation,
                        now.heads.size()));
  // Read back from the bundle that was sent, not from `late.send`, so the record covers each
  // attestation the bundle carried, late or not.
  const std::vector<codec::Attestation> carried = core::attestations_in_bundle(request->bundle);
  // Stays unset unless the pick asked for the generation to be recorded. When it is set, it is the
  // generation after the ingest, not the one the push was built on.
  std::optional<std::uint64_t> generation;
  if (late.record_generation) generation = now.generation;
  forge_err(core::record_after_push(workspace.layout, url, stance, carried, generation));
  return IngestDone{late.send.size(), late.withheld.size()};
}

}  // namespace

// Filters the heads down to those a push may name, keeping their order. With heads A, B and C,
// where B is unsigned and C is unpushable, the result is {A}. An empty result is a valid answer
// here; callers decide whether it stops the push.
std::vector<codec::Oid> declared_heads_of(std::vector<codec::Oid> heads,
                                          const std::set<codec::Oid>& abandoned,
                                          const std::set<codec::Oid>& unsigned_ids) {
  const std::vector<codec::Oid> unpushable = collect_unpushable(heads, abandoned, std::nullopt);
  std::vector<codec::Oid> declared;
  for (const codec::Oid& head : heads) {
    if (unsigned_ids.contains(head)) continue;
    if (std::ranges::find(unpushable, head) != unpushable.end()) continue;
    declared.push_back(head);
  }
  return declared;
}

// Fails only when the abandoned record cannot be loaded. Finding no head to declare is a success
// with an empty list, so callers that need one must test for that themselves.
std::expected<std::vector<codec::Oid>, CliError> check_pushable(const Workspace& workspace) {
  auto abandoned = forge_abandoned_record(workspace);
  if (!abandoned) return std::unexpected(std::move(abandoned.error()));
  const std::vector<codec::Oid> unsigned_list = workspace.engine.graph_authored_unsigned();
  return declared_heads_of(repo_heads(workspace), *abandoned,
                           std::set<codec::Oid>(unsigned_list.begin(), unsigned_list.end()));
}

// Picks the forge heads the push may drop, in the forge's order. A head in the declared heads'
// history needs no retiring, and one that is neither abandoned nor rewritten is left out. Say the
// forge holds A, B and C, and the one declared head descends from A and has a rewrite of B in its
// history: the result is {B}.
std::vector<codec::Oid> retired_forge_heads(const core::Engine& engine,
                                            std::span<const codec::Oid> forge_heads,
                                            std::span<const codec::Oid> declared,
                                            const std::set<codec::Oid>& abandoned) {
  const std::set<codec::Oid> reached = core::ancestor_closure(engine, declared);
  // A declared head supersedes a version when its history holds a rewrite naming that version
  // among its predecessors; the rewritten version need not be held here.
  std::set<codec::Oid> rewritten;
  for (const codec::Oid& id : reached) {
    // An id in the closure without a node here is passed over, so its predecessors add nothing.
    if (const core::ChangeNode* node = engine.graph_node(id)) {
      rewritten.insert(node->predecessors.begin(), node->predecessors.end());
    }
  }
  std::vector<codec::Oid> retired;
  for (const codec::Oid& head : forge_heads) {
    // Tested before the abandoned record: a head the push descends from is never retired, even if
    // that record names it.
    if (reached.contains(head)) continue;
    if (abandoned.contains(head) || rewritten.contains(head)) retired.push_back(head);
  }
  return retired;
}

// Counts the forge heads this position does not hold and the push does not account for, by descent
// or by retiring them. Heads held here are not counted, even if the push would drop them; those
// surface later through the ingest's undescended outcome.
std::size_t forge_heads_not_taken_in(const core::Engine& engine,
                                     std::span<const codec::Oid> forge_heads,
                                     std::span<const codec::Oid> declared,
                                     const std::set<codec::Oid>& abandoned) {
  std::vector<codec::Oid> unheld;
  for (const codec::Oid& head : forge_heads) {
    if (!core::graph_contains(engine, head)) unheld.push_back(head);
  }
  // With each forge head held here the answer is already 0, which spares walking the history
  // twice.
  if (unheld.empty()) return 0;
  const std::set<codec::Oid> reached = core::ancestor_closure(engine, declared);
  const std::vector<codec::Oid> retired =
      retired_forge_heads(engine, forge_heads, declared, abandoned);
  return static_cast<std::size_t>(std::ranges::count_if(unheld, [&](const codec::Oid& head) {
    return !reached.contains(head) && std::ranges::find(retired, head) == retired.end();
  }));
}

std::string heads_not_taken_in_refusal(std::size_t count, bool shallow) {
  std::string text = fmt::format(
      "the forge has {} head(s) you have not taken in — `varn pull` first, then push again.\n",
      count);
  if (shallow) {
    text +=
        "This position is shallow, and a forge head behind its cut is one a pull does not take "
        "in: if the push still refuses after `varn pull`, run `varn fetch --deepen all` to "
        "complete this position, then push again.\n";
  }
  return text + "Nothing was sent, and the forge's heads did not move.";
}

// Sorts the asked objects into three lists by what this position can do about each. `held` runs
// parallel to `asked`. Asked {3, 1, 3, 2} with held {true, false, true, false} and 1 in the burn
// log gives sending {3}, burned {1} and not_held {2}.
ForgeAsk split_forge_ask(std::span<const codec::Oid> asked, const std::vector<bool>& held,
                         const core::BurnLog& burn) {
  ForgeAsk ask;
  std::set<codec::Oid> seen;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    // The first occurrence decides and repeats are dropped, so the list sizes can be reported as
    // counts of distinct objects.
    if (!seen.insert(asked[i]).second) continue;
    // An entry beyond the end of `held` counts as not held. Holding an object wins over the burn
    // log, so one that was burned but is held again is sent.
    if (i < held.size() && held[i]) {
      ask.sending.push_back(asked[i]);
    } else if (core::burn_log_contains(burn, asked[i])) {
      ask.burned.push_back(asked[i]);
    } else {
      ask.not_held.push_back(asked[i]);
    }
  }
  // Sorting makes the lists, and the refusal text that prints two of them, independent of the
  // order the forge asked in.
  std::ranges::sort(ask.sending);
  std::ranges::sort(ask.burned);
  std::ranges::sort(ask.not_held);
  return ask;
}

// Returns nothing when each asked object can be sent. A single one that cannot stops the whole
// push, and the text names burned and missing objects apart because only the missing ones may
// still arrive from another position.
std::optional<std::string> forge_objects_refusal(std::string_view url, const ForgeAsk& ask) {
  const std::size_t rest = ask.burned.size() + ask.not_held.size();
  if (rest == 0) return std::nullopt;
  std::string text = fmt::format(
      "the forge at {} lacks {} object(s) that changes this push would send it name, and this "
      "position does not hold their bytes, so the forge could file none of those changes. No "
      "object or change was sent, and the forge's heads did not move.",
      url, rest);
  if (!ask.not_held.empty()) {
    text += "\nNot held here:";
    for (const codec::Oid& id : ask.not_held) text += "\n  " + codec::hex_encode(id);
    text +=
        "\nOne that is another identity's restricted object, never handed to this identity, "
        "reaches the forge by a push from a position that holds it, and a push from here goes "
        "through once the forge holds it. One this store held and has lost, `varn verify` names.";
  }
  if (!ask.burned.empty()) {
    text += "\nBurned here:";
    for (const codec::Oid& id : ask.burned) text += "\n  " + codec::hex_encode(id);
    text +=
        "\nThis position destroyed their bytes with `varn burn` and will not send them, so no "
        "push from here can put a change naming one on this forge.";
  }
  return text;
}

std::optional<std::string> deferral_refusal(std::optional<std::uint64_t> reported,
                                            std::uint64_t expected) {
  // A missing report is no ground to stop. `expected` is the number of deferrals the payload
  // foresaw for this batch, so 5 reported against 3 expected gives a refusal naming 2, while 3
  // against 3 passes. The comparison also keeps the unsigned subtraction below from wrapping.
  if (!reported || *reported <= expected) return std::nullopt;
  return fmt::format(
      "the forge held back {} change(s) a /stow batch carried, because it lacks an object one of "
      "them names, so this push stops before sending any more. The forge keeps what it took, and "
      "its heads did not move. `varn verify` checks this store's objects; push again once it "
      "reports none missing.",
      *reported - expected);
}

// With a base of 7, an answer of 9 gives the "7 → 9" text below, while 7 or 5 takes the branch for
// a tip that did not advance.
std::string tip_moved_refusal(std::uint64_t base_generation, const codec::ForgeTip& current) {
  // A tip moves forward: a generation at or behind the one the push was built on is no move,
  // and blaming a concurrent push would send the user to pull for heads nobody added.
  if (current.generation <= base_generation) {
    const std::string answered =
        current.generation < base_generation
            ? fmt::format("generation {}, older than generation {} this push was built on",
                          current.generation, base_generation)
            : fmt::format("generation {}, the one this push was built on", current.generation);
    return fmt::format(
        "the forge refused this push as if its tip had moved, but answered {} — a forge restored "
        "from a backup, or one not answering truthfully, does that.\nYour objects are stored — "
        "nothing was lost, and the forge's heads did not move. Run `varn pull` to read where it "
        "stands now, then push again; if it answers so again, its operator has the answer.",
        answered);
  }
  return fmt::format(
      "the forge tip moved while you were pushing (generation {} → {}).\nYour objects are stored "
      "— nothing was lost. Run `varn pull` to take in the {} head(s) it now names, then push "
      "again.",
      base_generation, current.generation, current.heads.size());
}

// Both parts may appear together, the advice to pull first. Each ends in a newline so that the
// closing sentence starts on its own line, and with both counts zero only that sentence is left.
std::string undescended_refusal(std::size_t not_held, std::size_t held) {
  std::string text;
  if (not_held > 0) {
    text += fmt::format(
        "the forge has {} head(s) you have not taken in — `varn pull` first, then push again.\n",
        not_held);
  }
  if (held > 0) {
    text += fmt::format(
        "this push would drop {} forge head(s) this position holds and has not let go of — a push "
        "retires a head only when this position's abandoned record names it (`varn abandon`) or a "
        "head the push declares supersedes it, and the unsigned working change is never declared, "
        "so if it builds on or edits one, sign it with `varn new` first.\n",
        held);
  }
  return text + "Your objects are stored — nothing was lost, and the forge's heads did not move.";
}

// Runs the whole push. Each refusal before the batch loop leaves the forge without any object from
// this push. A failure after the first batch leaves the uploaded ones there, and running the push
// again asks anew what the forge lacks.
std::expected<void, CliError> push_to_forge(Workspace& workspace, std::string_view url,
                                            core::AttestationStance stance,
                                            const net::RecoverySleep& sleep) {
  // The keypair is dereferenced unchecked, so the caller must pass a workspace that has one.
  const codec::IdentityKeypair& identity = *workspace.keypair;
  // For messages only, with control characters caged before they reach a terminal. Network calls
  // and the local record keep the raw `url`.
  const std::string shown_url = cage_control_chars(net::url_for_display(url));

  auto tip = net::client_ref(url, identity);
  if (!tip) {
    return std::unexpected(forge_refusal(
        fmt::format("the forge at {} did not say which heads it holds ({}), so this push cannot "
                    "tell what to send it. Nothing was sent.",
                    shown_url, tip.error())));
  }
  // A forge holding no head takes its first ones from the ingest that ends the push, and an
  // ingest declaring none is refused: with no signed head here, nothing is worth uploading.
  if (tip->heads.empty()) {
    auto declared = check_pushable(workspace);
    if (!declared) return std::unexpected(std::move(declared.error()));
    if (declared->empty()) return std::unexpected(forge_refusal(std::string(kNoHeadToSend)));
  }
  const bool any_unheld = std::ranges::any_of(tip->heads, [&](const codec::Oid& head) {
    return !core::graph_contains(workspace.engine, head);
  });
  // An unheld forge head does not stop the push by itself. It passes when the abandoned record
  // names it or a declared head supersedes it, so those are worked out before refusing.
  if (any_unheld) {
    auto declared = check_pushable(workspace);
    if (!declared) return std::unexpected(std::move(declared.error()));
    auto abandoned = forge_abandoned_record(workspace);
    if (!abandoned) return std::unexpected(std::move(abandoned.error()));
    const std::size_t count =
        forge_heads_not_taken_in(workspace.engine, tip->heads, *declared, *abandoned);
    if (count > 0) {
      // Parents absent from the graph mean the history here is cut short, which adds the advice on
      // deepening to the refusal.
      const bool shallow = !workspace.engine.graph_absent_parents().empty();
      return std::unexpected(forge_refusal(heads_not_taken_in_refusal(count, shallow)));
    }
  }
  // The baseline for the rest of the push: the objects offered, the batches and the final bundle
  // are all computed against this one set, even though the ingest step reads the tip again.
  const std::vector<codec::Oid> have = core::ancestor_set(workspace.engine, tip->heads);
  const core::ObjectsBeyondHeads beyond = core::objects_beyond_heads(workspace.engine, have);

  // Objects not held here are offered too. If the forge already has them the push can go on, and
  // if it asks for them the push stops before uploading changes that could not be filed.
  std::vector<codec::Oid> offer = beyond.held;
  offer.insert(offer.end(), beyond.not_held.begin(), beyond.not_held.end());
  auto wanted = net::client_wants_list(url, identity, offer);
  if (!wanted) return std::unexpected(forge_refusal(net::net_error_display(wanted.error())));
  // The forge's answer is a subset of the offer or it is not an answer: an address never offered
  // would be blamed on this position's changes, and a list of millions would be printed whole.
  {
    // A sorted copy, because binary_search needs order while `offer` is left as it was sent.
    // Sorting and deduplicating the answer makes the stranger count one of distinct ids and the
    // first one shown the lowest.
    std::vector<codec::Oid> offered = offer;
    std::ranges::sort(offered);
    std::ranges::sort(*wanted);
    wanted->erase(std::ranges::unique(*wanted).begin(), wanted->end());
    std::size_t strangers = 0;
    // Points into `*wanted`, which must not be changed between here and the message that prints
    // it.
    const codec::Oid* first_stranger = nullptr;
    for (const codec::Oid& id : *wanted) {
      if (std::ranges::binary_search(offered, id)) continue;
      if (strangers++ == 0) first_stranger = &id;
    }
    if (strangers > 0) {
      return std::unexpected(forge_refusal(fmt::format(
          "the forge at {} asked for {} object(s) this push never offered it (the first: {}), so "
          "its answer to /wants cannot say what it lacks. Nothing was sent, and the forge's heads "
          "did not move.",
          shown_url, strangers, codec::hex_encode(*first_stranger))));
    }
  }
  workspace.engine.check_objects();
  // One flag per wanted id in the same order, so `*wanted` must already be sorted and deduplicated
  // by now; reordering it later would pair ids with the wrong flags.
  const std::vector<bool> held = workspace.engine.objects().holds_each(*wanted);
  const ForgeAsk ask = split_forge_ask(*wanted, held, workspace.engine.burn);
  if (auto refusal = forge_objects_refusal(shown_url, ask)) {
    return std::unexpected(forge_refusal(std::move(*refusal)));
  }
  // Built only once it is known that each wanted object is held here. The payload outlives the
  // uploads, because the ingest needs its `carried` part to leave out what the batches brought.
  auto payload = push_payload_for_handle(workspace, [&](const core::Engine& engine) {
    return core::build_push_payload(engine, have, beyond.held, ask.sending, core::kBatchObjectCount,
                                    core::kBatchByteLimit, identity.public_key,
                                    core::PushDestination::kForge);
  });
  if (!payload) return std::unexpected(std::move(payload.error()));

  // Every batch goes only once the forge says it reads what this build writes; a forge that
  // did not answer /info is sent them unchecked, and the report says so.
  std::optional<std::string> skip_reason;
  {
    const net::FormatCheck checked = net::check_format_version(url);
    // An error from the check stops the push, while a pass may still carry a reason why the check
    // was skipped.
    if (const auto* refusal = std::get_if<net::NetError>(&checked)) {
      return std::unexpected(forge_refusal(net::net_error_display(*refusal)));
    }
    skip_reason = std::get<net::FormatPassed>(checked).skip_reason;
  }
  // Known while every batch's report said what it took; a plain count and a flag rather than an
  // optional, which GCC's optimiser misreads as possibly unset here.
  std::uint64_t received = 0;
  // Starts false when there is no batch, so a push with nothing to upload prints no byte count
  // instead of claiming 0 bytes were received.
  bool received_known = !payload->bundles.empty();
  for (std::size_t i = 0; i < payload->bundles.size(); ++i) {
    auto stowed = net::forge_call(url, identity, net::Route::kStow, payload->bundles[i]);
    if (!stowed) return std::unexpected(forge_refusal(net::net_error_display(stowed.error())));
    // The upload is done once the status was accepted; a report that does not read says nothing.
    const net::StowReport report =
        net::read_stow_report(codec::as_text(*stowed)).value_or(net::StowReport{});
    // `continued` is indexed like `bundles`. Checking after each batch stops the upload at the
    // first unexpected deferral.
    if (auto refusal = deferral_refusal(report.changes_deferred, payload->continued[i])) {
      return std::unexpected(forge_refusal(std::move(*refusal)));
    }
    const std::optional<std::uint64_t> bytes = report.bytes_received;
    // Once unknown, the total stays unknown: reports of 100, none and 50 give no total rather than
    // 150. The limit is compared with what room is left, since adding first could wrap around.
    if (!received_known || !bytes ||
        *bytes > std::numeric_limits<std::uint64_t>::max() - received) {
      received_known = false;
    } else {
      received += *bytes;
    }
  }

  // Printed before the ingest, so the user learns what was uploaded even when the ingest is then
  // refused.
  const UploadReport uploaded =
      upload_report(skip_reason, ask.sending.size(), shown_url, payload->bundles.size(),
                    received_known ? std::optional<std::uint64_t>(received) : std::nullopt, true);
  forge_err(uploaded.err);
  forge_out(uploaded.out);

  auto ingested = forge_ingest(workspace, url, stance, have, *payload, sleep);
  if (!ingested) return std::unexpected(std::move(ingested.error()));
  const core::LateReport late_report =
      core::report_late_attestations(true, ingested->sent, ingested->withheld);
  forge_out(late_report.out);
  forge_err(late_report.err);
  return {};
}

// Builds the text without printing it; the caller sends `err` and `out` to their streams. `forge`
// only chooses the closing line on what the receiver can read.
UploadReport upload_report(const std::optional<std::string>& skip_reason, std::size_t objects,
                           std::string_view shown_url, std::size_t batches,
                           std::optional<std::uint64_t> received, bool forge) {
  UploadReport report;
  // The reason is caged like the URL, as it may hold text that came from the host. When the check
  // ran, `err` stays empty and nothing is written.
  if (skip_reason) {
    report.err = fmt::format(
        "warning: the pre-push format check was SKIPPED — this host did not answer a usable "
        "/info ({}).\n  Nothing here verified that it reads format v{}, so the bytes below were "
        "sent unchecked. If it cannot read them, its own refusal is what will say so.\n",
        cage_control_chars(*skip_reason), net::kWrittenFormatMajor);
  }
  report.out = fmt::format(
      "pushed {} new object(s) to {} in {} batch(es) — resumable (re-run to continue "
      "if interrupted)\n",
      objects, shown_url, batches);
  // An unknown total leaves this line out, whereas a known total of 0 is still printed.
  if (received)
    report.out += fmt::format("  {} byte(s) received, counted by the receiver\n", *received);
  report.out += forge ? "  the forge now holds this sealed content — it can read published "
                        "content only, not even internal\n"
                      : "  the relay now holds this sealed content — it can read internal, never "
                        "restricted or embargoed\n";
  return report;
}

}  // namespace varn::work
