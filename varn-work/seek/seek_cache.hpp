#pragma once
// The seek cache home: where it is, how a cache position is named after the URL it copies, and
// the two marker files through which invocations that share a position learn when it was last
// refreshed and whether one of them is refreshing it right now. Git positions (seek_git_cache)
// and relay or forge positions are both laid out here; nothing in this file runs git or talks to
// a host.
//
// A position's directory is derived from a URL, which is outside input: every position this file
// names lies strictly under its base, whatever the URL holds, so a later removal of "whatever
// stands at the position" can never reach outside the cache home.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "varn-work/base/cli_error.hpp"

namespace varn::work {

// The marker files, in a git position itself or in a host position's `.varn/`.
inline constexpr std::string_view kSeekRefreshRecordName = "varn-seek-refreshed";
inline constexpr std::string_view kSeekRefreshingMarkerName = "varn-seek-refreshing";
// A refreshing marker further than this from now (either way) was left by a killed invocation.
inline constexpr std::uint64_t kSeekMarkerLiveSeconds = 3600;

// The two kinds of position, by their leaf directory name and their base under the home.
inline constexpr std::string_view kSeekGitLeaf = "git";
inline constexpr std::string_view kSeekVarnLeaf = "varn";

// A URL as seek shows it anywhere (answers, notes, refusals, the --gc report): a password in its
// user part is written "***"; what is stored, git's own config included, keeps it.
std::string seek_shown_url(std::string_view url);
// The text with every ":password@" of the URL's password written ":***@", for texts that echo
// the URL, git's own messages among them. A password holding "@" is masked however a reader
// splits the user part: its piece before such an "@" (":head@") and its piece after one
// ("tail@", which a reader taking the first "@" shows as part of the host) are masked too.
std::string seek_masked_text(std::string text, std::string_view url);

// VARN_SEEK_CACHE when set, text and not empty (used as it is); else the cache directory
// (XDG_CACHE_HOME, else .cache under HOME or USERPROFILE) followed by varn/seek. Refused when no
// home directory can be found either.
std::expected<std::filesystem::path, CliError> seek_cache_home();

// Makes the directory and the ancestors it lacks, each new one private to the owner (0700): a
// host position holds a copy of a private key, and the home and its bases shelter everything
// git clones beneath them. Directories that already stand keep their modes.
std::error_code make_private_directories(const std::filesystem::path& dir);

// Every character but an ASCII letter or digit, ".", "_", "-" and "/" becomes one "_" (a
// multi-byte character too), so the length in characters never changes.
std::string sanitize_position_name(std::string_view text);

// The path with its "." and ".." segments removed the way a URL resolver removes them, so a
// position names what git fetches and no segment climbs out of the base.
std::string remove_dot_segments(std::string_view path);

// The directory of the position for `url` under `base` with the leaf `leaf`:
// base/<host>/<path pieces>/<leaf>. A host or path piece that would read "." or ".." is
// written "_" or "__". Refused (nothing having been made) when the result is not strictly
// under the base, which the naming above never gives.
std::expected<std::filesystem::path, CliError> cache_position_path(
    const std::filesystem::path& base, std::string_view url, std::string_view leaf);

// Refuses the position when anything that stands on the way from the base down to it, the base
// and the position included, is a symbolic link or not a directory: whatever a link points to
// (another repository among them) would be fetched into, refreshed or removed through it. What
// does not stand yet is not looked at, nor is anything above the base.
std::expected<void, CliError> refuse_linked_position(const std::filesystem::path& base,
                                                     const std::filesystem::path& position);

// The refusal of an invocation that finds the position for `url` being made by another one.
CliError position_being_made_error(std::string_view url, const std::filesystem::path& position);

// The refusal of an invocation that could not take the position's refreshing marker (`why`).
CliError position_unmarked_error(std::string_view url, const std::filesystem::path& position,
                                 std::string_view why);

// Removes a position a failed refresh left, and then the directories made for it that stand
// empty, up to but never including `base`: a failed question leaves nothing in the home.
void remove_failed_position(const std::filesystem::path& base,
                            const std::filesystem::path& position);

// Whether `path` lies strictly below `base`, compared lexically component by component after
// both are normalised.
bool lies_under(const std::filesystem::path& base, const std::filesystem::path& path);

// Whether a varn repository stands at the host position for `url` under `home`: found from the
// candidate directory, with the candidate itself as its root. Any failure is no.
bool has_host_position(const std::filesystem::path& home, std::string_view url);

// The refresh record: when a position was last refreshed, and for a host position which kind
// of host it is.
struct RefreshRecord {
  enum class Kind : std::uint8_t { kGit, kRelay, kRelaySignedReads, kForge };
  std::uint64_t time = 0;
  Kind kind = Kind::kGit;

  friend bool operator==(const RefreshRecord&, const RefreshRecord&) = default;
};

// The record a file's text holds; none when its first line is no number.
std::optional<RefreshRecord> parse_refresh_record(std::string_view text);
// The text write_refresh_record writes for the record.
std::string refresh_record_text(const RefreshRecord& record);
// A file that cannot be read, is not UTF-8 or holds no record is none, never an error.
std::optional<RefreshRecord> read_refresh_record(const std::filesystem::path& file);
// Replaces the record whole, atomically.
std::expected<void, CliError> write_refresh_record(const std::filesystem::path& file,
                                                   const RefreshRecord& record);

// The time a marker's text holds: its first line, trimmed, as an unsigned decimal with an
// optional leading "+"; none otherwise.
std::optional<std::uint64_t> parse_marker_time(std::string_view text);
std::optional<std::uint64_t> read_marker_time(const std::filesystem::path& marker);
// Whether a marker written at `marker_time` still counts at `now`: at most an hour apart,
// either way.
bool marker_time_is_live(std::uint64_t marker_time, std::uint64_t now);
// Whether the marker file is live at `now`: its time, else its modification time. A missing
// marker, and one whose time reads neither way, is not.
bool marker_is_live(const std::filesystem::path& marker, std::uint64_t now);

enum class MarkerTake : std::uint8_t { kTaken, kBusy };
// Creates the marker exclusively (its parents as make_private_directories makes them) and
// writes `now` into it. A live marker that stands is busy; a stale one is removed and taken
// over. At most four attempts; the error is the text of the last creation failure, or says that
// a stale marker stood again at every attempt.
std::expected<MarkerTake, std::string> take_refreshing_marker(const std::filesystem::path& marker,
                                                              std::uint64_t now);
// The marker written plainly (not exclusively), best effort, as a git refresh writes it: a
// failure is ignored, since the marker only keeps a sweep away.
bool write_refreshing_marker(const std::filesystem::path& marker, std::uint64_t now);

// Removes, when it goes out of scope, a marker the holder wrote; a failure is ignored. Moving
// hands the duty on.
class RefreshingMarkerHold {
 public:
  RefreshingMarkerHold() = default;
  explicit RefreshingMarkerHold(std::filesystem::path marker) : marker_(std::move(marker)) {}
  RefreshingMarkerHold(RefreshingMarkerHold&& other) noexcept;
  RefreshingMarkerHold& operator=(RefreshingMarkerHold&& other) noexcept;
  RefreshingMarkerHold(const RefreshingMarkerHold&) = delete;
  RefreshingMarkerHold& operator=(const RefreshingMarkerHold&) = delete;
  ~RefreshingMarkerHold() { release(); }
  bool held() const { return marker_.has_value(); }
  // Removes the marker now.
  void release();

 private:
  std::optional<std::filesystem::path> marker_;
};

}  // namespace varn::work
