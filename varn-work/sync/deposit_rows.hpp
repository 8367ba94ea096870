#pragma once
// The rows key deposits are made of: which content keys go to which recipient through which
// remote, skipping what the deposit record says was delivered already; one row sealed to its
// recipient; payloads signed; and the line a delivered row is reported by. The flows that
// decide when to deposit, where to send and what to print around it are push_deposits.hpp's.

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/store/deposits.hpp"
#include "varn-core/sync/custody_scan.hpp"
#include "varn-net/runner_client.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/sync/grant_delivery.hpp"

namespace varn::work {

// One key for one recipient: a timed grant of embargoed content (to a peer, or to this identity
// itself on a forge) or a standing self-grant.
struct DepositRow {
  std::string path;
  std::uint8_t class_byte = 0;
  std::string recipient_name;
  codec::Oid address;
  codec::PublicKey recipient_key;
  // The reveal time of a timed row; 0 for a standing one.
  std::uint64_t time = 0;
  bool standing = false;
  // The recipient is this identity.
  bool self = false;
  bool operator==(const DepositRow&) const = default;
};

// One key for one runner of a forge.
struct RunnerDepositRow {
  std::string runner_name;
  std::string path;
  std::uint8_t class_byte = 0;
  codec::PublicKey runner_key;
  codec::Oid address;
  bool restricted = false;
  bool operator==(const RunnerDepositRow&) const = default;
};

// The embargoed rows outer and the recipients inner, skipping this identity's own key unless
// `include_self`, and every (remote, address, recipient) the record holds.
std::vector<DepositRow> timed_grant_targets(std::span<const core::EmbargoedRow> rows,
                                            std::span<const Recipient> recipients,
                                            const core::DepositSet& record,
                                            std::string_view remote_url,
                                            const codec::PublicKey& own_key, bool include_self);

// The paths, per runner key, whose restricted content its owner consented to hand it.
using RunnerReveal = std::map<codec::PublicKey, std::vector<std::string>>;

// For every live runner in list order, the restricted then the internal entries its path scope
// covers whose key is held, not yet deposited to it through this remote. A runner is no holder:
// restricted entries go to it only where `reveal` names a path that covers them as well. Embargoed
// content never goes to a runner.
std::vector<RunnerDepositRow> runner_deposit_rows(const core::Engine& engine,
                                                  const core::VersionScan& scan,
                                                  std::span<const net::RunnerEntry> runners,
                                                  const core::DepositSet& record,
                                                  std::string_view remote_url,
                                                  const RunnerReveal& reveal = {});

// This identity's own keys in custody: the restricted entries, and the internal ones too when
// `include_self` (a forge never receives internal keys in the clear), not yet deposited to it
// through this remote.
std::vector<DepositRow> standing_custody_rows(const core::Engine& engine,
                                              const core::VersionScan& scan, bool include_self,
                                              std::string_view own_name,
                                              const codec::PublicKey& own_key,
                                              const core::DepositSet& record,
                                              std::string_view remote_url);

// The sealed grant of one row: a standing row the key alone, never expiring; a timed row the key
// and the object, opening at the row's time.
std::expected<codec::Bytes, CliError> seal_deposit_row(core::Engine& engine,
                                                       const DepositRow& row);

// One signed envelope per payload, in order.
std::vector<codec::Bytes> sign_each(std::span<const codec::Bytes> payloads,
                                    const codec::IdentityKeypair& identity);

// "  {path} → this identity (standing self-custody)", "  {path} → this identity (timed
// self-custody, revealed at {time})" or "  {path} → {name} (embargoed until {time})"; received
// names caged.
std::string format_deposit_line(const DepositRow& row);

}  // namespace varn::work
