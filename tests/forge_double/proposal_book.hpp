#pragma once
// The proposals of one repo of the forge double, with their threads, kept in memory for the
// double's life: a test starts a double per case, so nothing of a proposal needs to outlive it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"

namespace varn::forge_double {

enum class ProposalStatus : std::uint8_t { kOpen, kWithdrawn, kDeclined, kLanded };

// One thread row: a comment, its envelope as filed.
struct CommentRow {
  codec::ChangeId id;
  codec::PublicKey author;
  codec::Oid on;
  std::optional<std::string> about;
  std::optional<codec::ChangeId> replying_to;
  std::uint64_t stamp = 0;
  std::optional<std::uint64_t> edited_at;
  codec::Bytes envelope;
};

struct ProposalEntry {
  codec::ChangeId change_id;
  codec::Oid tip;
  codec::PublicKey proposer;
  ProposalStatus status = ProposalStatus::kOpen;
  std::uint64_t stamp = 0;
  std::optional<std::uint64_t> ended_at;
  std::optional<std::string> reason;       // the decline's
  std::optional<std::string> extent_text;  // set by the control route: no stack derives
  std::vector<CommentRow> thread;
};

struct ProposalBook {
  std::vector<ProposalEntry> entries;  // in the order first proposed
  std::uint64_t next_stamp = 1;

  ProposalEntry* find(const codec::ChangeId& id) {
    for (ProposalEntry& entry : entries)
      if (entry.change_id == id) return &entry;
    return nullptr;
  }
};

}  // namespace varn::forge_double
