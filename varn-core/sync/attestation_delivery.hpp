#pragma once
// Late attestations on a push: which ones a push to a relay or a forge sends or withholds, what
// the store's attestation ledger records as delivered once the host took the push, and the lines
// the push shows about them. Nothing here fails a push: an unreadable ledger and a failed record
// come back as warnings for the verb to print.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/attestation.hpp"
#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/store/attestation_files.hpp"
#include "varn-core/store/layout.hpp"

namespace varn::core {

// What the host is known to keep of an attestation whose change it already holds.
enum class AttestationStance : std::uint8_t {
  kSend = 0,      // a relay, or a forge that keeps late attestations
  kWithhold = 1,  // a forge that does not say it keeps them
  kUnknown = 2,   // the host's /info did not answer
};

// The ledger, or an empty one with the warning to print when it does not read.
struct LedgerView {
  AttestationLedger ledger;
  std::string warning;  // for standard error; empty when the ledger read
};
LedgerView load_ledger_or_empty(const StoreLayout& layout);

// The late attestations one push sends and withholds, with what to print on standard error
// before the upload (an unreadable ledger, a forge that may have been restored).
struct LatePick {
  std::vector<codec::Attestation> send;
  std::vector<codec::Attestation> withheld;
  std::string notes;
  // Clear when the forge's new generation must not replace the one recorded: a restored forge
  // that withholds keeps the old mark, so its attestations go once it has come back up to it.
  bool record_generation = true;
};

// A relay: with an empty have set (a first push) every attestation rides with its change and the
// ledger is not read; otherwise every late one is sent.
LatePick pick_late_for_relay(const Engine& engine, const StoreLayout& layout,
                             std::span<const codec::Oid> have, std::string_view url);
// A forge whose tip generation reads `tip_generation`: a generation below the one recorded for
// it means it may have been restored, and the ledger then counts as empty for it.
LatePick pick_late_for_forge(const Engine& engine, const StoreLayout& layout,
                             std::span<const codec::Oid> have, std::string_view url,
                             AttestationStance stance, std::uint64_t tip_generation);

// The line (line feed included) said when a forge's tip generation reads below the recorded one.
std::string forge_restored_note(std::uint64_t tip_generation, std::uint64_t recorded,
                                AttestationStance stance);

// The attestation records a sync bundle carries; other kinds, and bytes that do not decode, none.
std::vector<codec::Attestation> attestations_in_bundle(codec::ByteView bundle);
// Those of every bundle of an upload, in order. A relay upload of a long history sends node
// bundles ahead of the one carrying the attestations, so its first batch alone may carry none.
std::vector<codec::Attestation> attestations_in_bundles(std::span<const codec::Bytes> bundles);

// Adds the delivery digest of each carried attestation for the host, and the host's generation
// when given, to the ledger on disk under the store lock. Nothing to add writes nothing.
codec::CodecResult<void> record_delivered_attestations(const StoreLayout& layout,
                                                       std::string_view url,
                                                       std::span<const codec::Attestation> carried,
                                                       std::optional<std::uint64_t> generation);

// Records what the host took once the push went through (the first upload batch's attestations on
// a relay; the ingest bundle's, with the generation its answer reports, on a forge) and answers
// what to print on standard error: a host whose /info did not answer records nothing, and a failed
// record is a warning, never a failed push.
std::string record_after_push(const StoreLayout& layout, std::string_view url,
                              AttestationStance stance, std::span<const codec::Attestation> carried,
                              std::optional<std::uint64_t> generation);

// The report of the late attestations sent (standard output) and withheld (standard error).
struct LateReport {
  std::string out;
  std::string err;
};
LateReport report_late_attestations(bool forge, std::size_t sent, std::size_t withheld);

}  // namespace varn::core
