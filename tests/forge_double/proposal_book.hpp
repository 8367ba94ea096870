#pragma once
// The proposals of one repo of the forge double, with their threads, kept in memory for the
// double's life: a test starts a double per case, so nothing of a proposal needs to outlive it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "varn-codec/forge_payloads.hpp"
#include "varn-codec/proposal_thread.hpp"

namespace varn::forge_double {

struct ProposalEntry {
  codec::Proposal record;
  std::optional<std::string> reason;       // the decline's
  std::optional<std::string> extent_text;  // set by the control route: no stack derives
  std::vector<codec::ThreadComment> thread;
};

struct ProposalBook {
  std::vector<ProposalEntry> entries;  // in the order first proposed
  std::uint64_t next_stamp = 1;

  ProposalEntry* find(const codec::ChangeId& id) {
    for (ProposalEntry& entry : entries)
      if (entry.record.change_id == id) return &entry;
    return nullptr;
  }
};

}  // namespace varn::forge_double
