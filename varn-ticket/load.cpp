/*
 * Overlays the ticket files of several sources into one map by key, works out which version first
 * recorded each key, and words the messages about what the forge did or did not contribute.
 * assemble_loaded_tickets drives the first two: it inserts the sources from weakest to strongest,
 * then hands the resulting keys and the tips to causal_order. That walk goes from the tips towards
 * the roots and looks up each version's keys through KeyListCache. The message functions work on
 * the finished result, mainly on its forge status.
 */
#include "varn-ticket/load.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <queue>
#include <unordered_map>
#include <utility>

namespace varn::ticket {

namespace {

// Words two statuses only: whatever is not kOffline gets the failure text. The callers therefore
// ask forge_kept_out first.
std::string forge_status_phrase(const ForgeStatus& status) {
  if (status.kind == ForgeStatus::Kind::kOffline) return "the forge was not read (--offline)";
  return fmt::format("the forge could not be read ({})", status.failure);
}

// True when there is a forge whose changes are unknown. A repository without a forge is not
// counted, as nothing was missed there.
bool forge_kept_out(const ForgeStatus& status) {
  return status.kind == ForgeStatus::Kind::kOffline || status.kind == ForgeStatus::Kind::kFailed;
}

// Together with std::equal_to<> this lets paths_ be searched by string_view without building a
// std::string for each lookup.
struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

// The walk of the causal order: a version's key list (positions of the keys its manifest holds,
// sorted, each once), computed the first time it is asked and kept. A path met again in another
// version is not classified again.
class KeyListCache {
 public:
  // Keeps references, so the history and the index have to outlive the cache.
  KeyListCache(const TicketHistory& history,
               const std::unordered_map<std::string_view, std::size_t>& index)
      : history_(history), index_(index) {}

  // The reference returned stays valid while further lists are added, because std::map does not
  // move its elements. A version without ticket keys gets an empty list, which is kept like the
  // others.
  const std::vector<std::size_t>& of(const codec::Oid& version) {
    const auto found = lists_.find(version);
    if (found != lists_.end()) return found->second;
    std::vector<std::size_t> list;
    history_.for_each_ticket_entry(version, [&](std::string_view path, const codec::Oid&) {
      if (const std::optional<std::size_t> at = key_of(path)) list.push_back(*at);
    });
    // Entries arrive in path order, not by position, and two paths may share a key when a ticket
    // lies under two spaces. Positions 4, 1, 4 become 1, 4; the sort has to come first, since
    // unique drops adjacent repeats only.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return lists_.emplace(version, std::move(list)).first->second;
  }

 private:
  // Gives the position of the path's key, or nothing when the path is no ticket file or its key
  // was not asked for. Both kinds of miss are remembered too.
  std::optional<std::size_t> key_of(std::string_view path) {
    if (const auto known = paths_.find(path); known != paths_.end()) return known->second;
    std::optional<std::size_t> at;
    if (const std::optional<TicketFile> file = classify_ticket_path(path)) {
      if (const auto listed = index_.find(ticket_file_key(*file)); listed != index_.end()) {
        at = listed->second;
      }
    }
    // The path is copied because the view is valid during the visit only.
    paths_.emplace(std::string(path), at);
    return at;
  }

  const TicketHistory& history_;
  const std::unordered_map<std::string_view, std::size_t>& index_;
  std::unordered_map<std::string, std::optional<std::size_t>, PathHash, std::equal_to<>> paths_;
  std::map<codec::Oid, std::vector<std::size_t>> lists_;
};

}  // namespace

// The key is built before the file is moved from. Replacement takes the whole record, so the space
// and from_forge also become those of the later source.
void insert_ticket_file(LoadedFiles& files, LoadedTicketFile file) {
  std::string key = ticket_file_key(file.file);
  files.insert_or_assign(std::move(key), std::move(file));
}

// A key without an order entry, such as a file that exists in the working tree alone, gets the
// empty CausalKey and sorts last.
CausalKey LoadedTickets::causal_key(std::string_view key) const {
  const auto found = order.find(key);
  if (found == order.end()) return {};
  return CausalKey{found->second};
}

void load_version_tickets(const TicketHistory& history, const codec::Oid& version,
                          LoadedFiles& files) {
  history.for_each_ticket_entry(version, [&](std::string_view path, const codec::Oid& address) {
    if (const std::optional<TicketFile> file = classify_ticket_path(path)) {
      insert_ticket_file(files, {*file, Stored{address}, false});
    }
  });
}

// A version introduces a key when it holds the key and none of its parents does. Several versions
// may do so, on two sides of a merge or after a removal, and the smallest by rank and then id is
// kept.
std::vector<std::optional<RecordedAt>> causal_order(const TicketHistory& history,
                                                    const std::vector<codec::Oid>& tips,
                                                    const std::vector<std::string>& keys) {
  std::vector<std::optional<RecordedAt>> result(keys.size());
  if (keys.empty()) return result;
  std::unordered_map<std::string_view, std::size_t> index;
  // The index holds views into keys, which must stay unchanged during the walk. Of a key given
  // twice, the first position gets the answer.
  for (std::size_t i = 0; i < keys.size(); ++i) index.emplace(keys[i], i);
  const std::map<codec::Oid, std::uint64_t>& ranks = history.version_ranks();
  const auto rank_of = [&](const codec::Oid& version) {
    const auto found = ranks.find(version);
    return found == ranks.end() ? std::uint64_t{0} : found->second;
  };
  KeyListCache key_lists(history, index);

  // Highest rank first; of equal ranks, the larger id first.
  using Queued = std::pair<std::uint64_t, codec::Oid>;
  std::priority_queue<Queued> queue;
  // Used as a set: a version is entered when it is queued, so one reached through several children
  // is walked once.
  std::map<codec::Oid, bool> seen;
  for (const codec::Oid& tip : tips) {
    if (seen.emplace(tip, true).second) queue.emplace(rank_of(tip), tip);
  }
  // Scratch flags shared by all rounds of the loop. Each round clears exactly what it set, which
  // spares a pass over all keys per version.
  std::vector<bool> held_by_parent(keys.size(), false);
  while (!queue.empty()) {
    // Copied out of the queue, because pop destroys the top element.
    const auto [rank, version] = queue.top();
    queue.pop();
    const std::vector<std::size_t> own = key_lists.of(version);
    if (own.empty()) continue;
    std::vector<std::size_t> parent_held;
    for (const codec::Oid& parent : history.parents(version)) {
      const std::vector<std::size_t>& list = key_lists.of(parent);
      parent_held.insert(parent_held.end(), list.begin(), list.end());
      // A parent without ticket keys is not queued, so whatever lies behind it is not reached by
      // this way.
      if (!list.empty() && seen.emplace(parent, true).second) {
        queue.emplace(rank_of(parent), parent);
      }
    }
    for (std::size_t at : parent_held) held_by_parent[at] = true;
    for (std::size_t at : own) {
      if (held_by_parent[at]) continue;
      std::optional<RecordedAt>& first = result[at];
      const RecordedAt here{rank, version};
      // Compared explicitly, so the result does not depend on the order of visits. Two introducers
      // at rank 0 with ids 5 and 3 leave 3.
      if (!first || here < *first) first = here;
    }
    for (std::size_t at : parent_held) held_by_parent[at] = false;
  }
  return result;
}

LoadedTickets assemble_loaded_tickets(const TicketHistory& history, TicketLoadInputs inputs) {
  LoadedTickets loaded;
  loaded.landed_main = inputs.landed_main;
  loaded.position = inputs.position;
  if (inputs.landed_main) load_version_tickets(history, *inputs.landed_main, loaded.files);
  for (const std::vector<TicketEntry>& change : inputs.forge_files) {
    for (const TicketEntry& entry : change) {
      if (const std::optional<TicketFile> file = classify_ticket_path(entry.path)) {
        insert_ticket_file(loaded.files, {*file, Stored{entry.address}, true});
      }
    }
  }
  // When the position is landed main itself, loading it again would put main's files back over the
  // forge's changes.
  if (inputs.position && inputs.position != inputs.landed_main) {
    load_version_tickets(history, *inputs.position, loaded.files);
  }
  for (DiskFile& disk : inputs.disk) {
    if (const std::optional<TicketFile> file = classify_ticket_path(disk.path)) {
      insert_ticket_file(loaded.files, {*file, OnDisk{std::move(disk.full_path)}, false});
    }
  }

  // The same version may appear twice here; causal_order drops the repeat. The forge's changes are
  // read here and so must be moved out only further down.
  std::vector<codec::Oid> tips;
  if (inputs.landed_main) tips.push_back(*inputs.landed_main);
  if (inputs.position) tips.push_back(*inputs.position);
  for (const ForgeChange& change : inputs.forge.changes) tips.push_back(change.version);
  std::vector<std::string> keys;
  keys.reserve(loaded.files.size());
  for (const auto& [key, file] : loaded.files) keys.push_back(key);
  const std::vector<std::optional<RecordedAt>> places = causal_order(history, tips, keys);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // The keys come from a sorted map, so the end is the right hint for each insertion. A key
    // without a recorder gets no entry.
    if (places[i]) loaded.order.emplace_hint(loaded.order.end(), keys[i], *places[i]);
  }
  loaded.forge = std::move(inputs.forge);
  return loaded;
}

// lower_bound finds the first key not below the prefix, and if any key has the prefix, that one
// does. The closing slash keeps an id from matching the start of a longer name.
bool ticket_exists(const LoadedTickets& loaded, std::string_view id) {
  const std::string prefix = fmt::format("tickets/{}/", id);
  const auto found = loaded.files.lower_bound(prefix);
  return found != loaded.files.end() && found->first.starts_with(prefix);
}

std::string no_ticket_message(const LoadedTickets& loaded, std::string_view id) {
  if (!forge_kept_out(loaded.forge.status)) return fmt::format("no ticket {} at this position", id);
  return fmt::format(
      "no ticket {} at this position, and {}, which a ticket filed on the web is read from until "
      "it lands",
      id, forge_status_phrase(loaded.forge.status));
}

std::vector<std::string> forge_move_caveat(const ForgeRead& forge) {
  if (!forge_kept_out(forge.status)) return {};
  return {fmt::format(
      "{}, so a move of this ticket by a ticket change on it that has not landed was not checked",
      forge_status_phrase(forge.status))};
}

// Builds the status lines first and the line on unreadable files last, joined by newlines. A forge
// that was read with both counts at zero adds nothing, so the result can be empty.
std::optional<std::string> read_locally_note(const LoadedTickets& loaded) {
  std::vector<std::string> lines;
  const ForgeRead& forge = loaded.forge;
  switch (forge.status.kind) {
    case ForgeStatus::Kind::kNoForge:
      lines.emplace_back(
          "read locally: this repo's default remote is not a forge, so no web ticket write is "
          "read");
      break;
    case ForgeStatus::Kind::kOffline:
      lines.emplace_back(
          "read locally (--offline): ticket changes on the forge that have not landed are not "
          "read");
      break;
    case ForgeStatus::Kind::kFailed:
      lines.push_back(fmt::format(
          "read locally: the forge could not be read ({}), so its ticket changes that have not "
          "landed are not shown",
          forge.status.failure));
      break;
    case ForgeStatus::Kind::kRead: {
      // With one change and a cached read 12 seconds old, this gives "+1 ticket change" and ends
      // in "as the forge stood 12s ago".
      if (const std::uint64_t n = forge.read_count; n != 0) {
        const std::string cached =
            forge.status.from_cache ? fmt::format(" as the forge stood {}s ago", forge.status.age)
                                    : std::string();
        lines.push_back(fmt::format(
            "+{} ticket change{} on the forge, not yet landed, read over this position{} (ADR "
            "0098 §6)",
            n, n == 1 ? "" : "s", cached));
      }
      if (const std::uint64_t m = forge.not_read_count; m != 0) {
        lines.push_back(fmt::format(
            "{} change{} on the forge that landed main lacks {} not read: every forge head "
            "reaching {} also reaches a change that is not ticket-only or would change main "
            "outside tickets/, which a land refuses (ADR 0098 §4)",
            m, m == 1 ? "" : "s", m == 1 ? "is" : "are", m == 1 ? "it" : "them"));
      }
      break;
    }
  }
  // Stands outside the switch, so it can follow any status. The list is empty after assembly and
  // is filled by the readers, so the note has to be asked for after they have run.
  if (const std::size_t u = loaded.unreadable.size(); u != 0) {
    lines.push_back(fmt::format(
        "{} ticket file{} from the forge cannot be opened here: `varn pull-grants` in the primary "
        "files the keys a web write sealed {} under, and a lane takes those its hold admits from "
        "there",
        u, u == 1 ? "" : "s", u == 1 ? "it" : "them"));
  }
  if (lines.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace varn::ticket
