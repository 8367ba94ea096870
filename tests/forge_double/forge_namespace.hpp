#pragma once
// One repo of the forge double, the state under one `/k/<namespace>`: two relay stores and the
// declared tip. Every /stow and every /ingest bundle goes into the pool, which therefore also holds
// what proposers stowed; the landed store takes from the pool only what the declared heads reach,
// when an ingest moves them, so the read routes (/offer, /fetch) serve the repo's history and
// never a proposal's stack. The tip (generation and heads) is a file of its own, written whole.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/forge_double/proposal_book.hpp"
#include "varn-codec/forge_tip.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/proposal_thread.hpp"
#include "varn-codec/wire.hpp"
#include "varn-net/gates.hpp"
#include "varn-net/net_error.hpp"
#include "varn-net/sync_routes.hpp"

namespace varn::forge_double {

// An answer of the double before HTTP: status, content type, bytes.
struct Reply {
  int status = 200;
  std::string type;
  std::string body;
};

Reply bytes_reply(codec::ByteView bytes);
Reply text_reply(int status, std::string text);
Reply from_relay(net::RelayAnswer answer);

// A request body opened as a signed envelope by any signer, or the refusal to answer.
std::expected<net::SignedBody, Reply> open_signed(codec::ByteView body);

// Who may see a proposal's existence and whether proposals are taken at all.
enum class Posture : std::uint8_t { kClosed, kPrivate, kPublic };

// The tip file's bytes: the `/ref` answer's own layout.
codec::Bytes encode_tip(const codec::ForgeTip& tip);

// The 412 answer's text: one "undescended head {hex}" line per head, each ended by a line feed.
std::string undescended_text(const std::vector<codec::Oid>& heads);

class ForgeRepo {
 public:
  // Opens (creating on first use) the repo's directory. The owner is the namespace's first piece.
  // With `standing_supersede`, a standing self-grant replaces those of the same object waiting
  // for its owner instead of being filed beside them.
  static net::NetResult<std::unique_ptr<ForgeRepo>> open(const std::filesystem::path& dir,
                                                         std::string name, codec::PublicKey owner,
                                                         std::string version,
                                                         bool standing_supersede);

  const std::string& name() const { return name_; }
  const codec::PublicKey& owner() const { return owner_; }

  // The sync routes, every body a signed envelope.
  Reply stow(codec::ByteView body);
  Reply offer(codec::ByteView body);
  Reply fetch(codec::ByteView body);
  Reply wants(codec::ByteView body);
  Reply ref(codec::ByteView body);
  Reply ingest(codec::ByteView body);

  // The grant routes: a signed sealed grant, a signed batch of them, and the mailbox.
  Reply grant(codec::ByteView body);
  Reply grants_deposit(codec::ByteView body);
  Reply pull_grants(codec::ByteView body);
  Reply grants_peek(codec::ByteView body);
  Reply grants_ack(codec::ByteView body);

  // The proposal routes.
  Reply posture(codec::ByteView body, Posture posture);
  Reply propose(codec::ByteView body, Posture posture);
  Reply withdraw(codec::ByteView body);
  Reply decline(codec::ByteView body);
  Reply list(codec::ByteView body, Posture posture);
  Reply read(codec::ByteView body, Posture posture);

  // The control routes' doors: the generation moved by one as if another push had landed, a
  // comment envelope filed as a thread row, a proposal's "no stack" text.
  net::NetResult<void> move_generation();
  Reply add_comment(const codec::ChangeId& proposal, codec::ByteView envelope,
                    const std::optional<codec::PublicKey>& author);
  Reply set_extent_text(const codec::ChangeId& proposal, std::string text);

  codec::ForgeTip tip() const;
  // A sync bundle of every version landed here, with every object they name.
  net::NetResult<codec::Bytes> landed_bundle() const;

 private:
  ForgeRepo(std::filesystem::path dir, std::string name, codec::PublicKey owner,
            std::unique_ptr<net::RelayState> pool, std::unique_ptr<net::RelayState> landed,
            codec::ForgeTip tip, bool standing_supersede);
  // Files a sealed grant (its granter's envelope) for its recipient, once the standing grants it
  // replaces have left (the mutex held).
  net::NetResult<void> file_grant(codec::ByteView blob);
  net::NetResult<void> save_tip(const codec::ForgeTip& tip);
  // What the repo's landed history gives the tip now: the offered changes and the landed ones
  // they sit on, or why there is no stack (the mutex held).
  codec::Extent derive_extent(const codec::Oid& tip) const;
  // Open proposals whose tip the declared heads now reach have landed (the mutex held).
  void mark_landed(std::uint64_t now);
  // Whether the signer may learn that the proposal exists.
  bool may_see(const ProposalEntry& entry, const codec::PublicKey& reader, Posture posture) const;
  // Copies into the landed store what the heads reach and it lacks, then drops the retired
  // heads from its head list.
  net::NetResult<void> land(const std::vector<codec::Oid>& heads,
                            const std::vector<codec::Oid>& retired, const codec::PublicKey& pusher);

  std::filesystem::path dir_;
  std::string name_;
  codec::PublicKey owner_;
  std::unique_ptr<net::RelayState> pool_;
  std::unique_ptr<net::RelayState> landed_;
  bool standing_supersede_;
  mutable std::mutex mutex_;  // the tip, the proposals and the grants filed
  codec::ForgeTip tip_;
  ProposalBook book_;
};

}  // namespace varn::forge_double
