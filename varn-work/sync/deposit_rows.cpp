/*
 * Turns scanned entries and recipients into deposit rows, then seals one row, signs payloads and
 * words the line a row is reported by. The three row builders consult the same deposit record by
 * remote, address and key and only read it, so running one twice against an unchanged record
 * yields the same rows again. The `standing` flag set by the builders later picks both the kind of
 * grant in seal_deposit_row and the wording in format_deposit_line.
 */
#include "varn-work/sync/deposit_rows.hpp"

#include <fmt/format.h>

#include "varn-codec/signed_envelope.hpp"
#include "varn-core/engine/grant_bundles.hpp"
#include "varn-identity/envelopes.hpp"
#include "varn-identity/identity_error.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::work {

// The result is a filtered cross product: 2 rows and 3 recipients, one of them this identity with
// `include_self` false, give at most 4 deposits, fewer where the record already holds one. An
// empty span on either side gives no rows.
std::vector<DepositRow> timed_grant_targets(std::span<const core::EmbargoedRow> rows,
                                            std::span<const Recipient> recipients,
                                            const core::DepositSet& record,
                                            std::string_view remote_url,
                                            const codec::PublicKey& own_key, bool include_self) {
  std::vector<DepositRow> out;
  for (const core::EmbargoedRow& row : rows) {
    for (const Recipient& recipient : recipients) {
      // Self is decided by comparing keys, not names, so a recipient listed under another name but
      // holding this identity's key still counts as self.
      const bool self = recipient.key == own_key;
      if (self && !include_self) continue;
      if (core::has_deposit(record, remote_url, row.address, recipient.key)) continue;
      // The initializer is positional and follows the field order of DepositRow; the last two
      // values are `standing` and `self`, both bools, so swapping them would compile and turn a
      // timed grant to oneself into a standing one.
      out.push_back({row.path, static_cast<std::uint8_t>(codec::Visibility::Tier::Embargoed),
                     recipient.name, row.address, recipient.key, row.reveal_at, false, self});
    }
  }
  return out;
}

// Each runner gets its own pass over the scan with filters built from its scope and key, so an
// entry covered by two runners yields a row for each.
std::vector<RunnerDepositRow> runner_deposit_rows(const core::Engine& engine,
                                                  const core::VersionScan& scan,
                                                  std::span<const net::RunnerEntry> runners,
                                                  const core::DepositSet& record,
                                                  std::string_view remote_url,
                                                  const RunnerReveal& reveal) {
  std::vector<RunnerDepositRow> out;
  for (const net::RunnerEntry& runner : runners) {
    if (runner.retired_at) continue;
    // The filter captures `runner` by reference, so it is valid only within this iteration; both
    // scans below finish before the loop moves on.
    const core::ScanFilter wanted = [&](const core::ScanEntry& entry) {
      return net::path_in_scope(runner.path_scope, entry.path) &&
             !core::has_deposit(record, remote_url, entry.address, runner.pubkey);
    };
    // An empty consent list would read as the whole tree to path_in_scope: it is none here.
    const auto consented = reveal.find(runner.pubkey);
    // Consent narrows and never widens: the inner filter also requires `wanted`, so a consented
    // path outside the runner's scope, or one already deposited, still gives no row.
    if (consented != reveal.end() && !consented->second.empty()) {
      const core::ScanFilter revealed = [&](const core::ScanEntry& entry) {
        return net::path_in_scope(consented->second, entry.path) && wanted(entry);
      };
      for (core::VisibilityRow& row : core::gate_visibility_rows_2(engine, scan, revealed))
        out.push_back(
            {runner.name, std::move(row.path), row.class_byte, runner.pubkey, row.address, true});
    }
    // These rows leave out the trailing `restricted` value and keep its default of false, which is
    // what tells them from the rows of the consent scan above.
    for (core::VisibilityRow& row : core::gate_visibility_rows(engine, scan, wanted))
      out.push_back({runner.name, std::move(row.path), row.class_byte, runner.pubkey, row.address});
  }
  return out;
}

std::vector<DepositRow> standing_custody_rows(const core::Engine& engine,
                                              const core::VersionScan& scan, bool include_self,
                                              std::string_view own_name,
                                              const codec::PublicKey& own_key,
                                              const core::DepositSet& record,
                                              std::string_view remote_url) {
  // The record is asked about this identity's own key, so a deposit of the same address to a peer
  // does not suppress the self-custody row.
  const core::ScanFilter wanted = [&](const core::ScanEntry& entry) {
    return !core::has_deposit(record, remote_url, entry.address, own_key);
  };
  std::vector<core::VisibilityRow> rows = core::gate_visibility_rows_2(engine, scan, wanted);
  if (include_self) {
    std::vector<core::VisibilityRow> internal = core::gate_visibility_rows(engine, scan, wanted);
    // Restricted rows stay in front and internal ones follow; the strings are moved, so `internal`
    // must not be read afterwards.
    rows.insert(rows.end(), std::make_move_iterator(internal.begin()),
                std::make_move_iterator(internal.end()));
  }
  std::vector<DepositRow> out;
  out.reserve(rows.size());
  // A standing row carries time 0 and both flags true. The 0 is a filler: seal_deposit_row and
  // format_deposit_line test `standing` first and do not use the time of such a row.
  for (core::VisibilityRow& row : rows)
    out.push_back({std::move(row.path), row.class_byte, std::string(own_name), row.address,
                   own_key, 0, true, true});
  return out;
}

std::expected<codec::Bytes, CliError> seal_deposit_row(core::Engine& engine,
                                                       const DepositRow& row) {
  // Grants are sealed to an x25519 key derived from the recipient's identity key, so a key that
  // cannot be converted stops here, before the engine is asked to seal anything.
  auto x25519 = identity::peer_x25519_public(row.recipient_key);
  if (!x25519) {
    const std::string why = identity::identity_error_display(x25519.error());
    if (row.standing)
      return std::unexpected(
          cli_error(fmt::format("could not derive this identity's own x25519 key: {}", why)));
    return std::unexpected(cli_error(fmt::format("could not derive x25519 key for '{}': {}",
                                                 cage_control_chars(row.recipient_name), why)));
  }
  // The choice rests on `standing`, not on `self`: a timed row addressed to this identity still
  // takes the timed path and keeps its reveal time.
  auto sealed = row.standing ? core::seal_self_custody_grant(engine, row.address,
                                                             row.recipient_key, *x25519)
                             : core::seal_timed_grant(engine, row.address, row.recipient_key,
                                                      *x25519, row.time);
  if (!sealed) return std::unexpected(cli_error_from_codec(sealed.error()));
  return std::move(*sealed);
}

// Output i is the envelope of payload i, so a caller can pair envelopes with the rows the payloads
// came from by index. An empty span gives an empty vector.
std::vector<codec::Bytes> sign_each(std::span<const codec::Bytes> payloads,
                                    const codec::IdentityKeypair& identity) {
  std::vector<codec::Bytes> out;
  out.reserve(payloads.size());
  for (const codec::Bytes& payload : payloads) out.push_back(codec::sign_envelope(identity, payload));
  return out;
}

std::string format_deposit_line(const DepositRow& row) {
  const std::string path = cage_control_chars(row.path);
  // `standing` has to be tested before `self`, because standing rows set both; the other order
  // would report them as timed and revealed at 0.
  if (row.standing) return fmt::format("  {} → this identity (standing self-custody)", path);
  if (row.self)
    return fmt::format("  {} → this identity (timed self-custody, revealed at {})", path,
                       row.time);
  return fmt::format("  {} → {} (embargoed until {})", path,
                     cage_control_chars(row.recipient_name), row.time);
}

}  // namespace varn::work
