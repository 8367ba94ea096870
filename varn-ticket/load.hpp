#pragma once
// The ticket files a position can see, gathered from landed main, the forge's unlanded ticket
// changes, the position and the working tree (each later source replacing an earlier one under
// the same key), and the causal place of each: the version that first recorded its key. The
// repository is reached only through the narrow `TicketHistory` and the inputs the services
// library reads, so the order and the overlay are decided here, where doubles can drive them.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-ticket/files.hpp"
#include "varn-ticket/ids.hpp"

namespace varn::ticket {

// The version that first recorded a key, and that version's rank.
struct RecordedAt {
  std::uint64_t rank = 0;
  codec::Oid version{};
  auto operator<=>(const RecordedAt&) const = default;
  bool operator==(const RecordedAt&) const = default;
};

// Recorded (by rank, then version id bytes) sorts before Unrecorded (no recording version known).
struct CausalKey {
  std::optional<RecordedAt> recorded;

  friend std::strong_ordering operator<=>(const CausalKey& a, const CausalKey& b) {
    if (a.recorded && b.recorded) return *a.recorded <=> *b.recorded;
    if (a.recorded) return std::strong_ordering::less;
    if (b.recorded) return std::strong_ordering::greater;
    return std::strong_ordering::equal;
  }
  friend bool operator==(const CausalKey&, const CausalKey&) = default;
};

// Where a loaded file's bytes are: a file of the working tree, or a sealed object.
struct OnDisk {
  std::filesystem::path path;
  bool operator==(const OnDisk&) const = default;
};
struct Stored {
  codec::Oid address{};
  bool operator==(const Stored&) const = default;
};
using TicketSource = std::variant<OnDisk, Stored>;

struct LoadedTicketFile {
  TicketFile file;
  TicketSource source;
  bool from_forge = false;
};

// By `ticket_file_key`, in key byte order.
using LoadedFiles = std::map<std::string, LoadedTicketFile, std::less<>>;

// The loader's insert: a later source's file replaces an earlier one under the same key.
void insert_ticket_file(LoadedFiles& files, LoadedTicketFile file);
// For each key some walked version recorded: the first such version.
using CausalOrder = std::map<std::string, RecordedAt, std::less<>>;

struct ForgeStatus {
  enum class Kind : std::uint8_t { kOffline, kNoForge, kFailed, kRead };
  Kind kind = Kind::kNoForge;
  std::string failure;      // kFailed: why
  bool from_cache = false;  // kRead
  std::uint64_t age = 0;    // kRead from the cache: its age in seconds
};

struct ForgeChange {
  codec::Oid version{};
  // The manifest the change was made on; empty when there is none.
  codec::ManifestMap base;
};

struct ForgeRead {
  std::vector<ForgeChange> changes;
  ForgeStatus status;
  std::uint64_t read_count = 0;
  std::uint64_t not_read_count = 0;
};

struct LoadedTickets {
  ForgeRead forge;
  LoadedFiles files;
  CausalOrder order;
  // The readers update these two through a shared reference while the rest stays as loaded.
  mutable std::map<std::string, std::uint64_t, std::less<>> open_counts;
  mutable std::vector<std::string> unreadable;
  std::optional<codec::Oid> landed_main;
  std::optional<codec::Oid> position;

  // Recorded when the key has an order entry, else Unrecorded.
  CausalKey causal_key(std::string_view key) const;
};

// One manifest entry under `tickets`.
struct TicketEntry {
  std::string path;
  codec::Oid address{};
};

// What the loader reads of the change graph.
class TicketHistory {
 public:
  virtual ~TicketHistory() = default;
  // The rank of every held version.
  virtual const std::map<codec::Oid, std::uint64_t>& version_ranks() const = 0;
  // Empty for a version the graph does not hold.
  virtual std::vector<codec::Oid> parents(const codec::Oid& version) const = 0;
  // Visits the version's manifest entries that lie under `tickets`, in path order; false when
  // the graph has no manifest for the version. The path is valid during the visit only.
  virtual bool for_each_ticket_entry(
      const codec::Oid& version,
      const std::function<void(std::string_view path, const codec::Oid& address)>& visit) const = 0;
};

// A file of the working-tree walk: its repository path and where it lies on disk.
struct DiskFile {
  std::string path;
  std::filesystem::path full_path;
};

// What the services library read for one load.
struct TicketLoadInputs {
  std::optional<codec::Oid> landed_main;  // already held by the graph
  std::optional<codec::Oid> position;
  ForgeRead forge;
  // Per forge change, in its order: the ticket files it holds that differ from its base.
  std::vector<std::vector<TicketEntry>> forge_files;
  // In walk order.
  std::vector<DiskFile> disk;
};

// The overlay of the four sources, weakest first, and the causal order over the tips landed main,
// the position and every forge change's version.
LoadedTickets assemble_loaded_tickets(const TicketHistory& history, TicketLoadInputs inputs);

// Adds the ticket files of one recorded version.
void load_version_tickets(const TicketHistory& history, const codec::Oid& version,
                          LoadedFiles& files);

// For each key, in the order given, the version that introduced it among those reached from the
// tips, or nothing. A version none of whose manifest entries is a key is not walked past.
std::vector<std::optional<RecordedAt>> causal_order(const TicketHistory& history,
                                                    const std::vector<codec::Oid>& tips,
                                                    const std::vector<std::string>& keys);

// Whether some loaded key begins with tickets/{id}/.
bool ticket_exists(const LoadedTickets& loaded, std::string_view id);
// The not-found refusal, with why the forge was not read when it was not.
std::string no_ticket_message(const LoadedTickets& loaded, std::string_view id);
// At most one note: that a move by an unlanded forge change was not checked.
std::vector<std::string> forge_move_caveat(const ForgeRead& forge);
// What a reader tells about the forge's contribution, or nothing.
std::optional<std::string> read_locally_note(const LoadedTickets& loaded);

}  // namespace varn::ticket
