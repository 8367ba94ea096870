/*
 * Chooses which late attestations a push carries, then writes down what the host took and words
 * the messages about it. A pick loads the ledger, passes its entries to attestations_to_carry as
 * what was delivered before, and files the result under send or withheld. The caller uploads, then
 * hands the carried attestations to record_after_push, so a push that fails leaves the ledger as
 * it was. State between pushes lives in the ledger on disk; the picks work on a copy in memory.
 */
#include "varn-core/sync/attestation_delivery.hpp"

#include <fmt/format.h>
#include <utility>

#include "varn-codec/bundle.hpp"
#include "varn-core/sync/push_payload.hpp"

namespace varn::core {

using codec::Oid;

namespace {

// Ends the sentence that forge_restored_note begins, hence the lower case and the missing line
// feed. kUnknown leaves the switch for the last return, which also gives a value to the compiler's
// path past the cases.
std::string_view stance_consequence(AttestationStance stance) {
  switch (stance) {
    case AttestationStance::kSend:
      return "every attestation over a change it holds is sent to it again.";
    case AttestationStance::kWithhold:
      return "this forge does not say it keeps an attestation whose change it already holds, so "
             "none of them is sent, and the count left behind below includes attestations that "
             "rode with their change and that it may still hold. A push to it once it keeps them "
             "sends them, unless its generation has come back up to this mark by then.";
    case AttestationStance::kUnknown:
      break;
  }
  return "every attestation over a change it holds is sent to it again, and none is recorded as "
         "kept, since what this host keeps is not known.";
}

}  // namespace

// A ledger that does not read also loses its generations, so pick_late_for_forge then finds no
// mark to compare with and adds no restored note. The cost is attestations sent twice, not a push
// that stops.
LedgerView load_ledger_or_empty(const StoreLayout& layout) {
  auto ledger = load_attestation_ledger(layout);
  if (ledger) return {std::move(*ledger), {}};
  return {{},
          fmt::format("warning: the attestation ledger did not read ({}), so this push treats it "
                      "as empty and sends every attestation over the changes the host holds; the "
                      "next record starts it afresh.\n",
                      codec::codec_error_display(ledger.error()))};
}

LatePick pick_late_for_relay(const Engine& engine, const StoreLayout& layout,
                             std::span<const Oid> have, std::string_view url) {
  LatePick pick;
  // Returns before the ledger is touched, so an unreadable one raises no warning on a first push.
  if (have.empty()) return pick;
  LedgerView view = load_ledger_or_empty(layout);
  pick.notes = std::move(view.warning);
  pick.send = attestations_to_carry(engine, have, view.ledger.entries, url);
  return pick;
}

LatePick pick_late_for_forge(const Engine& engine, const StoreLayout& layout,
                             std::span<const Oid> have, std::string_view url,
                             AttestationStance stance, std::uint64_t tip_generation) {
  LatePick pick;
  LedgerView view = load_ledger_or_empty(layout);
  pick.notes = std::move(view.warning);
  const std::optional<std::uint64_t> recorded = attestation_ledger_lookup(view.ledger, url);
  // Strictly below: with 7 recorded, a tip of 7 or 8 keeps the ledger's entries, while a tip of 3
  // clears them in this copy and makes delivered attestations late again. A forge with no recorded
  // generation skips the check.
  if (recorded && tip_generation < *recorded) {
    pick.notes += forge_restored_note(tip_generation, *recorded, stance);
    // Only this host's digests count, and none of them stands any more.
    view.ledger.entries.clear();
    // With 7 recorded and a tip of 3, writing 4 would make the next push at 4 look ordinary, and
    // the old entries would then hide the attestations this forge may have lost. Leaving 7 in
    // place makes that push clear the entries again.
    if (stance == AttestationStance::kWithhold) pick.record_generation = false;
  }
  std::vector<codec::Attestation> late =
      attestations_to_carry(engine, have, view.ledger.entries, url);
  // kUnknown takes the sending branch with kSend; the two part later, in record_after_push.
  if (stance == AttestationStance::kWithhold) {
    pick.withheld = std::move(late);
  } else {
    pick.send = std::move(late);
  }
  return pick;
}

std::string forge_restored_note(std::uint64_t tip_generation, std::uint64_t recorded,
                                AttestationStance stance) {
  return fmt::format(
      "note: the forge's tip generation reads {} where this position last recorded a push at {}, "
      "so it may have been restored; {}\n",
      tip_generation, recorded, stance_consequence(stance));
}

std::vector<codec::Attestation> attestations_in_bundle(codec::ByteView bundle) {
  auto decoded = codec::decode_bundle(bundle);
  // The decode test comes first because kind() can be read only from a bundle that decoded.
  if (!decoded || decoded->kind() != codec::BundleKind::Sync) return {};
  return std::move(decoded->body.attestations);
}

std::vector<codec::Attestation> attestations_in_bundles(std::span<const codec::Bytes> bundles) {
  std::vector<codec::Attestation> out;
  for (const codec::Bytes& bundle : bundles) {
    for (codec::Attestation& attestation : attestations_in_bundle(bundle)) {
      out.push_back(std::move(attestation));
    }
  }
  return out;
}

codec::CodecResult<void> record_delivered_attestations(const StoreLayout& layout,
                                                       std::string_view url,
                                                       std::span<const codec::Attestation> carried,
                                                       std::optional<std::uint64_t> generation) {
  return append_attestation_ledger(layout, url, carried, generation);
}

std::string record_after_push(const StoreLayout& layout, std::string_view url,
                              AttestationStance stance, std::span<const codec::Attestation> carried,
                              std::optional<std::uint64_t> generation) {
  // Returns before the ledger is written, so a generation passed in is dropped along with the
  // digests. With nothing carried there is nothing to repeat next time, hence no note.
  if (stance == AttestationStance::kUnknown) {
    if (carried.empty()) return {};
    return fmt::format(
        "note: what this host keeps is not known (its /info did not answer), so the {} "
        "attestation(s) this push carried are not recorded as delivered; the next push sends "
        "them again.\n",
        carried.size());
  }
  // The host has already taken the push here, so a failure is turned into text; the digests
  // missing from the ledger make the next push pick the same attestations again.
  auto recorded = record_delivered_attestations(layout, url, carried, generation);
  if (recorded) return {};
  return fmt::format(
      "warning: the push went through, but recording what it delivered in the attestation ledger "
      "failed ({}); the next push sends those attestations again.\n",
      codec::codec_error_display(recorded.error()));
}

LateReport report_late_attestations(bool forge, std::size_t sent, std::size_t withheld) {
  const std::string_view kind = forge ? "forge" : "relay";
  LateReport report;
  if (sent > 0) {
    report.out =
        fmt::format("  sent {} attestation(s) over change(s) the {} already held\n", sent, kind);
  }
  // Independent of the sent count: both texts can be filled, and both stay empty when the counts
  // are zero. The numbered placeholders let the one noun appear three times.
  if (withheld > 0) {
    report.err = fmt::format(
        "warning: {0} attestation(s) over change(s) the {1} already holds were NOT sent.\n  This "
        "{1} "
        "does not say it keeps an attestation whose change it already holds, and one that does "
        "not drops it without a word. They stay here, and the first push to a {1} that keeps "
        "them sends them.\n",
        withheld, kind);
  }
  return report;
}

}  // namespace varn::core
