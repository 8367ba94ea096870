/*
 * Derives session and lane ids, decides whether a lane belongs to this session, and guards the
 * commands that name, remove or count lanes. Ids come from a 24-bit hash of clock and process id,
 * unless the environment names the session. The lookups read the store's lane registry anew on
 * each call, while the session id is fixed at its first use. A destructive action goes through
 * resolve_lane_for_action, which checks the position first, then finds the lane, then compares its
 * owner with the session id.
 */
#include "varn-work/lanes/lane_ownership.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>

#include "varn-codec/utf8.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/lanes_registry.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

// The shift must lie between 1 and 63: at 0 the right shift would be by 64, which is undefined.
// The rounds pass constants from 13 to 32.
constexpr std::uint64_t rotl64(std::uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

// The running state of SipHash, starting from the algorithm's four standard constants. The order
// of the steps in round is part of the algorithm, so changing it changes every derived id.
struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = rotl64(v1, 13);
    v1 ^= v0;
    v0 = rotl64(v0, 32);
    v2 += v3;
    v3 = rotl64(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl64(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl64(v1, 17);
    v1 ^= v2;
    v2 = rotl64(v2, 32);
  }
  // One round for each input word is the 1 in SipHash-1-3. The word goes into v3 before the round
  // and into v0 after it.
  void absorb(std::uint64_t word) {
    v3 ^= word;
    round();
    v0 ^= word;
  }
};

// Takes at most 8 bytes, since a ninth would shift by 64; zero bytes give 0. Building the word by
// shifts gives the same result on any host byte order: 0x61, 0x62, 0x63 become 0x636261.
std::uint64_t load_le64_lane(const std::uint8_t* p, std::size_t n) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < n; ++i) word |= std::uint64_t{p[i]} << (8 * i);
  return word;
}

// A clock set before the epoch gives 0, since a negative count would turn into a huge unsigned
// number.
SessionNanos nanos_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto count = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return count < 0 ? 0 : static_cast<SessionNanos>(count);
}

}  // namespace

namespace fs = std::filesystem;

namespace {

// The low 24 bits of the hash of the time (16 little-endian bytes) and the process id (4 bytes).
std::uint32_t lane_clock_hash24(SessionNanos nanos, std::uint32_t pid) {
  std::array<std::uint8_t, 20> input{};
  for (std::size_t i = 0; i < 16; ++i) input[i] = static_cast<std::uint8_t>(nanos >> (8 * i));
  for (std::size_t i = 0; i < 4; ++i) input[16 + i] = static_cast<std::uint8_t>(pid >> (8 * i));
  return static_cast<std::uint32_t>(siphash13_zero_keys(input) & 0xffffff);
}

}  // namespace

std::uint64_t siphash13_zero_keys(codec::ByteView bytes) {
  // With both keys zero the key words leave the initial constants as they are.
  SipState state;
  // For the 20 bytes of a clock hash this is 16: two whole words are absorbed, and the last 4
  // bytes go into the final word.
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) state.absorb(load_le64_lane(bytes.data() + i, 8));
  // At most 7 bytes are left over, so the top byte is free for the length modulo 256. When the
  // length is a multiple of 8, the final word holds nothing but that length.
  const std::uint64_t last = load_le64_lane(bytes.data() + whole, bytes.size() - whole) |
                             (std::uint64_t{bytes.size() & 0xff} << 56);
  state.absorb(last);
  // The end of input is marked by this constant, and the three rounds after it are the 3 in
  // SipHash-1-3.
  state.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) state.round();
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

std::string session_id_for(std::optional<std::string_view> env_value, SessionNanos nanos,
                           std::uint32_t pid) {
  // Text that is not valid UTF-8 is treated like an unset variable and falls through to the
  // derived id.
  if (env_value && codec::is_valid_utf8(*env_value)) {
    const std::string_view trimmed = core::trim_unicode_space(*env_value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return fmt::format("session-{:06x}", lane_clock_hash24(nanos, pid));
}

std::string lane_id_for(SessionNanos nanos, std::uint32_t pid) {
  return fmt::format("lane-{:06x}", lane_clock_hash24(nanos, pid));
}

std::string mint_lane_id() {
  return lane_id_for(nanos_now(), static_cast<std::uint32_t>(::getpid()));
}

std::expected<fs::path, CliError> lanes_dir_for_root(const fs::path& root) {
  std::error_code ec;
  // Canonicalizing needs the root to exist and resolves links, so the lanes directory lands beside
  // the real directory and not beside a link to it.
  const fs::path canonical = fs::canonical(root, ec);
  if (ec) return std::unexpected(cli_error(fmt::format("resolve repo root: {}", ec.message())));
  const fs::path name = canonical.filename();
  const std::string name_text = name.string();
  // The filesystem root ends here, because "/" has an empty file name.
  if (name.empty() || !codec::is_valid_utf8(name_text)) {
    return std::unexpected(cli_error("repo root has no directory name to derive a lanes dir from"));
  }
  const fs::path parent = canonical.parent_path();
  if (parent.empty() || parent == canonical) {
    return std::unexpected(cli_error("repo root has no parent directory to place lanes beside"));
  }
  return parent / fmt::format("{}-lanes", name_text);
}

std::string session_id() {
  // The static is initialized once, on the first call, so a later change to the environment or the
  // clock does not alter the id that owners are compared with.
  static const std::string id = [] {
    const char* env = std::getenv("VARN_SESSION");
    return session_id_for(env ? std::optional<std::string_view>(env) : std::nullopt, nanos_now(),
                          static_cast<std::uint32_t>(::getpid()));
  }();
  return id;
}

bool session_outlives_process() {
  const char* env = std::getenv("VARN_SESSION");
  return env != nullptr && *env != '\0';
}

LaneOwnership lane_owned_by_session(const Workspace& workspace, std::string_view lane_id) {
  std::optional<std::string> owner = core::read_lane_owner(workspace.layout, lane_id);
  // No recorded owner gives the default value, which is kUnowned.
  if (!owner) return {};
  if (*owner == session_id()) return {LaneOwnership::Kind::kMine, {}};
  return {LaneOwnership::Kind::kForeign, std::move(*owner)};
}

std::string ownership_text(const LaneOwnership& ownership) {
  switch (ownership.kind) {
    case LaneOwnership::Kind::kMine:
      return "yours";
    case LaneOwnership::Kind::kForeign:
      // The owner is text read from the store, so its control characters are caged before it
      // reaches a terminal.
      return fmt::format("owned by '{}', not this session", cage_control_chars(ownership.owner));
    case LaneOwnership::Kind::kUnowned:
      break;
  }
  return "unowned (spawned before lanes carried an owner, or by a session that recorded none)";
}

CliError lane_gate_refusal(std::string_view command, std::string_view lane_id) {
  return cli_error(fmt::format(
      "{} must run from the primary directory — this is lane '{}', which owns only its own "
      "position (ADR 0034)",
      command, lane_id));
}

std::expected<core::LaneRecord, CliError> find_lane(const Workspace& workspace,
                                                    std::string_view id_or_name) {
  for (core::LaneRecord& record : core::load_lane_registry(workspace.layout)) {
    if (record.id == id_or_name || record.name == id_or_name) return std::move(record);
  }
  return std::unexpected(
      cli_error(fmt::format("no such lane '{}' (see `varn lane list`)", id_or_name)));
}

std::expected<core::LaneRecord, CliError> resolve_lane_for_action(const Workspace& workspace,
                                                                  const LaneAction& action,
                                                                  std::string_view id_or_name,
                                                                  bool reap_others) {
  // The position is checked before the lookup, so inside a lane the refusal is the same whichever
  // lane is named, and `reap_others` does not lift it.
  if (workspace.lane_id) {
    return std::unexpected(lane_gate_refusal(action.command, *workspace.lane_id));
  }
  auto record = find_lane(workspace, id_or_name);
  // A failed lookup is returned as it is, flag or no flag. With the flag, the owner is not read at
  // all.
  if (!record || reap_others) return record;
  const LaneOwnership ownership = lane_owned_by_session(workspace, record->id);
  // An unowned lane is refused just like a foreign one; only a recorded match passes without the
  // flag.
  if (ownership.kind == LaneOwnership::Kind::kMine) return record;
  return std::unexpected(
      cli_error(fmt::format("lane '{}' is {} — {}. Re-run with `--reap-others` if you are sure.",
                            record->id, ownership_text(ownership), action.clause)));
}

bool dir_is_lane(const Workspace& workspace, const core::LaneRecord& record) {
  return core::is_store_lane_dir(workspace.store_dir, record.path, record.id);
}

std::expected<void, CliError> check_lane_name_free(const Workspace& workspace,
                                                   std::string_view name,
                                                   std::optional<std::string_view> naming_id) {
  for (const core::LaneRecord& record : core::load_lane_registry(workspace.layout)) {
    // The lane being named is skipped, so it may keep its present name or take its own id as its
    // name.
    if (naming_id && record.id == *naming_id) continue;
    if (record.id != name && record.name != name) continue;
    // A spawn killed before its folder or its pointers leaves a registered lane that never opens,
    // and one killed later a lane it never finished: the user who runs the spawn again is told
    // how to reap it.
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as something there. An error
    // other than absence gives another type and does not count as a missing folder.
    const bool no_folder = fs::symlink_status(record.path, ec).type() == fs::file_type::not_found;
    if (no_folder || core::is_unfinished_lane_dir(workspace.store_dir, record.path, record.id) ||
        core::lane_spawn_state(workspace.layout, record.id) == core::LaneSpawnState::kEnded) {
      // This decides whether the suggested command needs `--reap-others`, without which
      // resolve_lane_for_action would refuse a lane that is not this session's.
      const bool mine =
          lane_owned_by_session(workspace, record.id).kind == LaneOwnership::Kind::kMine;
      return std::unexpected(cli_error(fmt::format(
          "lane name '{}' is taken by lane '{}', whose directory {} is missing or half made — "
          "reap it with `varn lane rm {}{}`, then run this again",
          name, record.id, cage_control_chars(display_path(record.path)), record.id,
          mine ? "" : " --reap-others")));
    }
    return std::unexpected(
        cli_error(fmt::format("lane name '{}' is taken (by lane '{}')", name, record.id)));
  }
  return {};
}

bool lane_never_made(const Workspace& workspace, const core::LaneRecord& record) {
  std::error_code ec;
  const bool no_folder = fs::symlink_status(record.path, ec).type() == fs::file_type::not_found;
  // Both conditions are needed: a folder may be absent while its spawn is still under way, and an
  // ended spawn may have left a folder with something in it.
  return no_folder &&
         core::lane_spawn_state(workspace.layout, record.id) == core::LaneSpawnState::kEnded;
}

std::size_t lane_count(const Workspace& workspace) {
  // A spawn killed before it made its lane leaves a name that shares nothing with the primary:
  // counted, it would keep the primary from authoring until someone swept it.
  const std::vector<core::LaneRecord> records = core::load_lane_registry(workspace.layout);
  return static_cast<std::size_t>(std::ranges::count_if(
      records,
      [&](const core::LaneRecord& record) { return !lane_never_made(workspace, record); }));
}

std::optional<std::size_t> primary_lane_count(const Workspace& workspace) {
  // Inside a lane the answer is absent and not zero, so a caller can tell "no lanes" from "not the
  // primary".
  if (workspace.lane_id) return std::nullopt;
  return lane_count(workspace);
}

}  // namespace varn::work
