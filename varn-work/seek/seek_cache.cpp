/*
 * Decides where a remote's cache lives on disk and keeps the small files that describe its state.
 * cache_position_path turns a URL into a directory under a base, lies_under and
 * refuse_linked_position judge whether such a path may be used, and make_private_directories
 * creates what is missing. A refresh record tells when and from what kind of remote the cache was
 * filled; a marker file tells other invocations that one is at work there, and
 * RefreshingMarkerHold removes it again. The state shared between invocations is on disk, and the
 * masking helpers keep URL passwords out of names and messages.
 */
#include "varn-work/seek/seek_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "varn-codec/plain_text.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/worktree/tree_paths.hpp"
#include "varn-net/pipeline_texts.hpp"
#include "varn-work/seek/seek_scp.hpp"
#include "varn-work/settings/config.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::work {

namespace fs = std::filesystem;

namespace {

// A marker's time is its first line; whatever follows is not read.
std::string_view seek_cache_first_line(std::string_view text) {
  // find gives npos when there is no newline, and substr then takes the whole text.
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// "." and ".." would climb or stand still under the base; the same length keeps the name's
// shape, as sanitizing does.
std::string seek_neutral_piece(std::string piece) {
  if (piece == ".") return "_";
  if (piece == "..") return "__";
  return piece;
}

}  // namespace

std::string seek_shown_url(std::string_view url) {
  return net::url_for_display(url);
}

namespace {

// Continues after the inserted text, so a replacement is not searched again. `secret` must not be
// empty: an empty one matches at every position and the loop would not end. The callers here pass
// at least an "@".
void seek_replace_every(std::string& text, std::string_view secret, std::string_view shown) {
  std::size_t at = 0;
  while ((at = text.find(secret, at)) != std::string::npos) {
    text.replace(at, secret.size(), shown);
    at += shown.size();
  }
}

// The URL with the password of its user part (and the ":" before it) left out, the user kept.
std::string seek_url_without_password(std::string_view url) {
  std::string kept(url);
  if (const auto password = net::url_password(url)) {
    // The password is a view into `url`, so the pointer difference is its offset. For "u:pw@h"
    // that is 2, and erasing 3 bytes from offset 1 leaves "u@h".
    const auto offset = static_cast<std::size_t>(password->data() - url.data());
    kept.erase(offset - 1, password->size() + 1);
  }
  return kept;
}

}  // namespace

// Replaces the password in `text`, first whole and then in the parts that an "@" inside it would
// split off. For the password "a@b@c" the order is ":a@b@c@", ":a@b@", ":a@", then "b@c@" and
// "c@". Without a password, or with an empty one, the text comes back unchanged.
std::string seek_masked_text(std::string text, std::string_view url) {
  const auto password = net::url_password(url);
  if (!password || password->empty()) return text;
  seek_replace_every(text, fmt::format(":{}@", *password), ":***@");
  // Longer pieces first, so a shorter one never splits a longer one before it is masked.
  for (std::size_t at = password->rfind('@'); at != std::string_view::npos && at > 0;
       at = password->rfind('@', at - 1)) {
    seek_replace_every(text, fmt::format(":{}@", password->substr(0, at)), ":***@");
  }
  // The first "@" leaves the longest tail, so walking forward keeps the order from longer to
  // shorter here too. A password ending in "@" gives an empty tail, which is skipped because it
  // would mask every "@".
  for (std::size_t at = password->find('@'); at != std::string_view::npos;
       at = password->find('@', at + 1)) {
    if (const std::string_view tail = password->substr(at + 1); !tail.empty()) {
      seek_replace_every(text, fmt::format("{}@", tail), "***@");
    }
  }
  return text;
}

std::expected<fs::path, CliError> seek_cache_home() {
  // An empty or non-UTF-8 VARN_SEEK_CACHE counts as unset and falls through to the general cache
  // directory.
  if (const char* own = std::getenv("VARN_SEEK_CACHE");
      own != nullptr && *own != '\0' && codec::is_valid_utf8(own)) {
    return fs::path(own);
  }
  if (auto cache = env_dir_or_home("XDG_CACHE_HOME", ".cache")) return *cache / "varn" / "seek";
  return std::unexpected(
      cli_error("no cache home: set VARN_SEEK_CACHE (or XDG_CACHE_HOME, HOME or USERPROFILE) so a "
                "remote's cache has somewhere to live"));
}

// Climbs from `dir` to the nearest path that exists, collecting the missing ones, then creates
// them from the outermost inwards. Directories that already exist keep their mode; new ones are
// requested with 0700.
std::error_code make_private_directories(const fs::path& dir) {
  std::vector<fs::path> missing;
  fs::path at = dir.lexically_normal();
  while (!at.empty()) {
    struct stat info {};
    // lstat does not follow links, so a symbolic link found here is reported as not a directory,
    // even if it points to one.
    if (::lstat(at.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::not_a_directory);
      break;
    }
    if (errno != ENOENT) return {errno, std::generic_category()};
    missing.push_back(at);
    if (!at.has_relative_path()) break;
    fs::path parent = at.parent_path();
    if (parent == at) break;
    at = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another invocation may create the same directory between the
    // climb and this call.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  }
  return {};
}

// Keeps "/" so the result still splits into the same pieces, and turns each other character
// outside the ASCII set below into one "_": "a b/ü" becomes "a_b/_".
std::string sanitize_position_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                      (byte >= '0' && byte <= '9') || byte == '.' || byte == '_' || byte == '-' ||
                      byte == '/';
    if (kept) {
      out.push_back(static_cast<char>(byte));
      ++i;
      continue;
    }
    out.push_back('_');
    // One character, one "_": the continuation bytes of a UTF-8 sequence go with its lead. A
    // stray continuation byte counts as a character of its own.
    ++i;
    if (byte >= 0xC0) {
      while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

// Resolves "." and ".." purely as text, moving one segment at a time from input to output.
// "a/b/../c" builds "a/b", drops "/b" at the "..", and ends as "a/c". A ".." with nothing left to
// drop is simply consumed, so the result cannot climb above its start.
std::string remove_dot_segments(std::string_view path) {
  std::string input(path);
  std::string output;
  const auto drop_last_segment = [&output] {
    const std::size_t slash = output.rfind('/');
    output.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.erase(0, 3);
    } else if (input.starts_with("./")) {
      input.erase(0, 2);
    } else if (input.starts_with("/./")) {
      input.erase(0, 2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../")) {
      input.erase(0, 3);
      drop_last_segment();
    } else if (input == "/..") {
      input = "/";
      drop_last_segment();
    } else if (input == "." || input == "..") {
      input.clear();
    } else {
      // The search starts at 1 so that a leading "/" moves together with its segment. At least one
      // character is taken each time, which guarantees that the loop ends.
      const std::size_t next = input.find('/', 1);
      const std::size_t take = next == std::string::npos ? input.size() : next;
      output.append(input, 0, take);
      input.erase(0, take);
    }
  }
  return output;
}

// Compares whole components after normalising, not string prefixes: "/c/h" lies under "/c", but
// "/cd" and "/c/../x" do not. The base itself does not count as lying under it. This looks at the
// text alone and never at the disk.
bool lies_under(const fs::path& base, const fs::path& path) {
  const fs::path normal_base = base.lexically_normal();
  const fs::path normal_path = path.lexically_normal();
  auto b = normal_base.begin();
  auto p = normal_path.begin();
  for (; b != normal_base.end(); ++b, ++p) {
    // A trailing separator of the base normalises to an empty last component.
    if (b->empty() && std::next(b) == normal_base.end()) break;
    if (p == normal_path.end() || *p != *b) return false;
  }
  bool below = false;
  for (; p != normal_path.end(); ++p) {
    if (p->empty()) continue;
    if (*p == "." || *p == "..") return false;
    below = true;
  }
  return below;
}

// Walks from the base down to the position and refuses at the first component that is a link, is
// not a directory or cannot be examined. Directories above the base are not looked at.
std::expected<void, CliError> refuse_linked_position(const fs::path& base,
                                                     const fs::path& position) {
  const auto refused = [&](const fs::path& at, std::string_view what) {
    return std::unexpected(cli_error(
        fmt::format("the cache position {} is reached through {}, which {}, so nothing was made, "
                    "refreshed or removed there; remove it and ask again",
                    display_path(position), display_path(at), what)));
  };
  if (!lies_under(base, position)) return refused(position, "lies outside the cache's base");
  fs::path at = base.lexically_normal();
  const fs::path below = position.lexically_normal().lexically_relative(at);
  auto piece = below.begin();
  while (true) {
    struct stat info {};
    if (::lstat(at.c_str(), &info) != 0) {
      // Once a component is missing nothing can exist beneath it, so the remaining pieces need no
      // check.
      if (errno == ENOENT) return {};
      return refused(at, fmt::format("cannot be looked at ({})", std::strerror(errno)));
    }
    if (S_ISLNK(info.st_mode)) return refused(at, "is a symbolic link");
    if (!S_ISDIR(info.st_mode)) return refused(at, "is not a directory");
    while (piece != below.end() && piece->empty()) ++piece;
    if (piece == below.end()) return {};
    at /= *piece;
    ++piece;
  }
}

// The URL passes through seek_shown_url and then cage_control_chars before it enters the message,
// so it is the display form that is printed, with its control characters handled.
CliError position_being_made_error(std::string_view url, const fs::path& position) {
  return cli_error(fmt::format(
      "the cache position for {} at {} is being made by another invocation right now, so this "
      "one neither makes it nor removes it; ask again once that one ends (a marker an "
      "invocation that was killed left behind is ignored {} seconds after it began)",
      cage_control_chars(seek_shown_url(url)), display_path(position), kSeekMarkerLiveSeconds));
}

CliError position_unmarked_error(std::string_view url, const fs::path& position,
                                 std::string_view why) {
  return cli_error(fmt::format(
      "the cache position for {} at {} could not be marked as being refreshed ({}), so this "
      "invocation neither makes nor refreshes it; ask again",
      cage_control_chars(seek_shown_url(url)), display_path(position), why));
}

void remove_failed_position(const fs::path& base, const fs::path& position) {
  std::error_code ignored;
  fs::remove_all(position, ignored);
  if (!lies_under(base, position)) return;
  // Pruned through descriptors from the base down, so a link planted on the way is neither
  // followed nor removed.
  core::prune_empty_parents(base, position.lexically_relative(base).generic_string());
}

std::expected<fs::path, CliError> cache_position_path(const fs::path& base, std::string_view url,
                                                      std::string_view leaf) {
  // The position's name is shown and stored in clear: a password never goes into it.
  const std::string unsecret = seek_url_without_password(url);
  const std::string_view named = unsecret;
  std::string host;
  std::string path;
  // The form of the URL picks the first directory: its host, "file" for that scheme, or "local"
  // for a plain path. With port 22 the host h becomes "h_22", and the plain path "/srv/./p.git"
  // ends up in local/srv/p under the base, followed by the leaf.
  if (const std::size_t scheme_end = named.find("://"); scheme_end != std::string_view::npos) {
    std::string_view rest = named.substr(scheme_end + 3);
    if (named.substr(0, scheme_end) == "file") {
      host = "file";
      path = rest;
    } else {
      if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
        rest.remove_prefix(at + 1);
      }
      const std::size_t slash = rest.find('/');
      host = rest.substr(0, slash);
      if (slash != std::string_view::npos) path = rest.substr(slash + 1);
    }
  } else if (const auto scp = split_scp_like(named)) {
    host = scp->host;
    path = scp->path;
  } else {
    host = "local";
    path = named;
  }
  for (char& c : host) {
    if (c == ':') c = '_';
  }
  host = seek_neutral_piece(sanitize_position_name(host));

  std::string_view trimmed;
  // Dot segments are resolved before the name is sanitized and split. `normal` must outlive
  // `trimmed`, which is a view into it.
  const std::string normal = remove_dot_segments(path);
  trimmed = normal;
  while (trimmed.starts_with('/')) trimmed.remove_prefix(1);
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  // With this a repository has one position whether or not its URL ends in ".git". A path of just
  // ".git" becomes empty and is named "repo" below.
  if (trimmed.size() >= 4 && trimmed.ends_with(".git")) trimmed.remove_suffix(4);
  std::string sanitized = sanitize_position_name(trimmed);
  if (sanitized.empty()) sanitized = "repo";

  fs::path position = base;
  if (!host.empty()) position /= host;
  std::size_t start = 0;
  bool any_piece = false;
  while (start <= sanitized.size()) {
    // Doubled slashes give empty pieces, which are skipped. After the last piece start becomes
    // size + 1, which ends the loop.
    const std::size_t end = std::min(sanitized.find('/', start), sanitized.size());
    if (end > start) {
      // Removing ".git" may leave a last piece of "." or "..".
      position /= seek_neutral_piece(sanitized.substr(start, end - start));
      any_piece = true;
    }
    start = end + 1;
  }
  // A path of separators only names the repository's root.
  if (!any_piece) position /= "repo";
  position /= std::string(leaf);
  // Judged on the finished path, because the leaf comes from the caller and has not been sanitized
  // like the rest.
  if (!lies_under(base, position) || leaf.empty() || leaf == "." || leaf == "..") {
    return std::unexpected(cli_error(
        fmt::format("the cache position for {} would lie outside the cache's {} ({}), so nothing "
                    "was made or removed there",
                    cage_echo(seek_shown_url(url)), display_path(base), display_path(position))));
  }
  return position;
}

bool has_host_position(const fs::path& home, std::string_view url) {
  auto candidate = cache_position_path(home / kSeekVarnLeaf, url, kSeekVarnLeaf);
  if (!candidate) return false;
  std::error_code ec;
  if (!fs::is_directory(*candidate / ".varn", ec)) return false;
  auto found = find_repo_root(*candidate);
  if (!found) return false;
  auto root = canonical_start_dir(found->root);
  // Both sides are made canonical before comparing, so a repository root other than the candidate
  // itself does not count, while a different spelling of the same directory does.
  auto want = canonical_start_dir(*candidate);
  if (!root || !want) return false;
  return std::equal(root->begin(), root->end(), want->begin(), want->end());
}

// Reads at most three lines: the time, then the kind of remote, then whether reads are signed. A
// time alone, or an unknown second line, means kGit, and the third line matters only after
// "forge=0". Text whose first line is no number gives no record.
std::optional<RefreshRecord> parse_refresh_record(std::string_view text) {
  if (!codec::is_valid_utf8(text)) return std::nullopt;
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size() && lines.size() < 3) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The empty piece after a final newline is not a line, but wholly empty text still yields one
    // empty line, which then fails as a time.
    if (end == text.size() && line.empty() && !lines.empty()) break;
    lines.push_back(line);
    if (end == text.size()) break;
    start = end + 1;
  }
  if (lines.empty()) return std::nullopt;
  const auto time = codec::parse_plus_decimal_u64(codec::trim_white_space(lines[0]));
  if (!time) return std::nullopt;
  RefreshRecord record{*time, RefreshRecord::Kind::kGit};
  if (lines.size() < 2) return record;
  const std::string_view second = codec::trim_white_space(lines[1]);
  if (second == "forge=1") {
    record.kind = RefreshRecord::Kind::kForge;
  } else if (second == "forge=0") {
    const bool signed_reads =
        lines.size() >= 3 && codec::trim_white_space(lines[2]) == "reads=signed";
    record.kind =
        signed_reads ? RefreshRecord::Kind::kRelaySignedReads : RefreshRecord::Kind::kRelay;
  }
  return record;
}

// Writes the forms that parse_refresh_record reads back to the same kind; a new kind needs a
// change in both.
std::string refresh_record_text(const RefreshRecord& record) {
  switch (record.kind) {
    case RefreshRecord::Kind::kGit:
      return fmt::format("{}\n", record.time);
    case RefreshRecord::Kind::kRelay:
      return fmt::format("{}\nforge=0\n", record.time);
    case RefreshRecord::Kind::kRelaySignedReads:
      return fmt::format("{}\nforge=0\nreads=signed\n", record.time);
    case RefreshRecord::Kind::kForge:
      return fmt::format("{}\nforge=1\n", record.time);
  }
  return fmt::format("{}\n", record.time);
}

// A file that cannot be read and one that does not parse give the same answer: no record.
std::optional<RefreshRecord> read_refresh_record(const fs::path& file) {
  auto bytes = core::read_short_state_file(file);
  if (!bytes) return std::nullopt;
  return parse_refresh_record(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

std::expected<void, CliError> write_refresh_record(const fs::path& file,
                                                   const RefreshRecord& record) {
  if (auto written = core::write_atomic(file, refresh_record_text(record)); !written) {
    return std::unexpected(cli_error(fmt::format("recording the refresh at {}: {}",
                                                 display_path(file), written.error().message())));
  }
  return {};
}

std::optional<std::uint64_t> parse_marker_time(std::string_view text) {
  if (!codec::is_valid_utf8(text)) return std::nullopt;
  return codec::parse_plus_decimal_u64(codec::trim_white_space(seek_cache_first_line(text)));
}

std::optional<std::uint64_t> read_marker_time(const fs::path& marker) {
  auto bytes = core::read_short_state_file(marker);
  if (!bytes) return std::nullopt;
  return parse_marker_time(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

bool marker_time_is_live(std::uint64_t marker_time, std::uint64_t now) {
  // Takes the smaller from the larger because unsigned subtraction would wrap. A marker from a
  // clock that runs ahead thus expires too, instead of staying live until that time arrives.
  const std::uint64_t apart = marker_time > now ? marker_time - now : now - marker_time;
  return apart <= kSeekMarkerLiveSeconds;
}

bool marker_is_live(const fs::path& marker, std::uint64_t now) {
  struct stat info {};
  if (::lstat(marker.c_str(), &info) != 0) return false;
  // A marker that was just created may not have its text yet. Its modification time then stands
  // in, so it already counts as live.
  if (const auto time = read_marker_time(marker)) return marker_time_is_live(*time, now);
  if (info.st_mtime < 0) return false;
  return marker_time_is_live(static_cast<std::uint64_t>(info.st_mtime), now);
}

// Tries to create the marker and reports kTaken when this call made it, or kBusy when a live one
// stands there. Other failures are retried, with the parent directories made anew each time, and
// the last error is returned after four attempts.
std::expected<MarkerTake, std::string> take_refreshing_marker(const fs::path& marker,
                                                              std::uint64_t now) {
  constexpr int kAttempts = 4;
  std::error_code last_error;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    (void)make_private_directories(marker.parent_path());
    // O_EXCL makes the creation itself the test, so of several invocations opening the same absent
    // marker only one succeeds. O_NOFOLLOW keeps a link in its place from being followed.
    const int fd =
        ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      const std::string text = fmt::format("{}\n", now);
      const auto written = core::write_all(
          fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      ::close(fd);
      // A marker without complete text is removed at once, since its modification time would
      // otherwise make others see it as busy.
      if (!written) {
        ::unlink(marker.c_str());
        return std::unexpected(written.error().message());
      }
      return MarkerTake::kTaken;
    }
    const int error = errno;
    if (error == EEXIST) {
      if (marker_is_live(marker, now)) return MarkerTake::kBusy;
      ::unlink(marker.c_str());
      last_error = {};
      continue;
    }
    last_error = {error, std::generic_category()};
    // Gives a passing failure, such as a directory removed in the meantime, a moment to clear;
    // four failed attempts wait about 200 ms in total.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (last_error) return std::unexpected(last_error.message());
  return std::unexpected(
      std::string("a stale marker was taken over and stood there again at every attempt"));
}

// Writes the same one-line form as take_refreshing_marker but without the exclusive creation, so
// success does not show that no other invocation holds the marker.
bool write_refreshing_marker(const fs::path& marker, std::uint64_t now) {
  return core::write_in_place(marker, fmt::format("{}\n", now)).has_value();
}

// A moved-from optional would still hold a value, so exchange empties it explicitly; otherwise
// both objects would remove the same file.
RefreshingMarkerHold::RefreshingMarkerHold(RefreshingMarkerHold&& other) noexcept
    : marker_(std::exchange(other.marker_, std::nullopt)) {}

RefreshingMarkerHold& RefreshingMarkerHold::operator=(RefreshingMarkerHold&& other) noexcept {
  // Without this test a self-move would release, and so delete, the marker that is still held. In
  // a real move the marker held so far is removed before the new one is taken over.
  if (this != &other) {
    release();
    marker_ = std::exchange(other.marker_, std::nullopt);
  }
  return *this;
}

// Can be called repeatedly: the path is cleared after the first removal, so a marker created there
// later by someone else is left alone. A failed removal is ignored and not retried.
void RefreshingMarkerHold::release() {
  if (!marker_) return;
  std::error_code ignored;
  fs::remove(*marker_, ignored);
  marker_.reset();
}

}  // namespace varn::work
