#include "varn-work/seek/seek_cache.hpp"

#include <sys/stat.h>
#include <sys/time.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/testing/scratch_dir.hpp"

namespace varn::work {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ScratchDir;

TEST(SeekCache, NamesAPositionAfterItsUrl) {
  const fs::path base = "/cache/git";
  struct Case {
    std::string url;
    std::string expected;  // below the base, before the leaf
  };
  const std::vector<Case> cases = {
      {"https://user:token@example.com:8443/team/proj.git", "example.com_8443/team/proj"},
      {"git@example.com:team/proj.git", "example.com/team/proj"},
      {"file:///srv/repos/x.git", "file/srv/repos/x"},
      {"/srv/x", "local/srv/x"},
      {"https://example.com", "example.com/repo"},
      {"https://example.com/", "example.com/repo"},
      {"https://example.com///", "example.com/repo"},
      // ".git" alone is the suffix, and what is left is empty.
      {"https://example.com/.git", "example.com/repo"},
      {"https://example.com/a.git/", "example.com/a"},
      // Each non-ASCII character is one "_", whatever its length in bytes.
      {"https://exämple.com/päth/☃", "ex_mple.com/p_th/_"},
      {"ssh://h/a b?c#d", "h/a_b_c_d"},
      // Dot segments are resolved as git resolves them, so no piece climbs out.
      {"file:///../../../keep", "file/keep"},
      {"https://h/a/../../b", "h/b"},
      {"https://h/./a/.", "h/a"},
      {"../../x", "local/x"},
      // A host that is still "." or "..", and a piece that ".git" removal leaves so.
      {"https://../x", "__/x"},
      {"https://./x", "_/x"},
      {"https://h/...git", "h/__"},
      {"https://h/a/..git", "h/a/_"},
      {"https:///...git", "__"},
      {"https://u@/x", "x"},
      // A password never goes into the name; the user does where the naming keeps it.
      {"file://alice:s3cr3tTOK@/srv/bare.git", "file/alice_/srv/bare"},
      {"file://alice:p@ss@/srv/bare.git", "file/alice_/srv/bare"},
      {"file://alice@/srv/bare.git", "file/alice_/srv/bare"},
      {"file://:tok@/srv/bare.git", "file/_/srv/bare"},
      {"https://alice:p@ssTOK@h:8/z", "h_8/z"},
  };
  for (const Case& c : cases) {
    auto position = cache_position_path(base, c.url, "git");
    ASSERT_TRUE(position) << c.url << ": " << position.error().message;
    EXPECT_EQ(*position, base / c.expected / "git") << c.url;
    EXPECT_TRUE(lies_under(base, *position)) << c.url;
  }
}

TEST(SeekCache, APasswordIsShownMasked) {
  struct Case {
    std::string url;
    std::string text;
    std::string shown;   // seek_shown_url(url)
    std::string masked;  // seek_masked_text(text, url)
  };
  const std::vector<Case> cases = {
      {"https://u:tok@h/x", "fatal: 'https://u:tok@h/x/' not found", "https://u:***@h/x",
       "fatal: 'https://u:***@h/x/' not found"},
      {"https://u@h/x", "https://u@h/x", "https://u@h/x", "https://u@h/x"},
      {"https://u:@h/x", "u:@h", "https://u:***@h/x", "u:@h"},
      {"https://u:a@b@h/x", "see u:a@b@h twice: u:a@b@h", "https://u:***@h/x",
       "see u:***@h twice: u:***@h"},
      {"git@h:team/x", "git@h:team/x", "git@h:team/x", "git@h:team/x"},
      // The user part ends at the last "@": however a reader splits a password holding "@",
      // no piece of it shows.
      {"http://alice:p@ssTOK@127.0.0.1:5/z",
       "fatal: unable to access 'http://ssTOK@127.0.0.1:5/z/': alice:p@ssTOK@ or alice:p@",
       "http://alice:***@127.0.0.1:5/z",
       "fatal: unable to access 'http://***@127.0.0.1:5/z/': alice:***@ or alice:***@"},
      {"https://u:a@b@c@h/x", "b@c@h c@h u:a@h u:a@b@h", "https://u:***@h/x",
       "***@h ***@h u:***@h u:***@h"},
      {"/srv/x", "/srv/x", "/srv/x", "/srv/x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(seek_shown_url(c.url), c.shown) << c.url;
    EXPECT_EQ(seek_masked_text(c.text, c.url), c.masked) << c.url;
  }
}

TEST(SeekCache, APositionReachedThroughALinkIsRefused) {
  ScratchDir dir;
  const fs::path base = dir.path() / "git";
  const fs::path position = base / "file" / "srv" / "x" / "git";
  fs::create_directories(dir.path() / "victim");
  const auto outcome = [&] {
    auto checked = refuse_linked_position(base, position);
    return checked ? std::string("ok") : checked.error().message;
  };
  // Nothing stands yet, then part of the way, then all of it.
  EXPECT_EQ(outcome(), "ok");
  fs::create_directories(base / "file");
  EXPECT_EQ(outcome(), "ok");
  fs::create_directories(position);
  EXPECT_EQ(outcome(), "ok");
  struct Case {
    fs::path at;       // replaced by what `kind` names
    std::string kind;  // "link" or "file"
  };
  const std::vector<Case> cases = {
      {position, "link"}, {base / "file" / "srv", "link"}, {base, "link"},
      {position, "file"}, {base / "file", "file"},
  };
  for (const Case& c : cases) {
    fs::remove_all(base);
    fs::create_directories(position);
    fs::remove_all(c.at);
    if (c.kind == "link") {
      fs::create_directory_symlink(dir.path() / "victim", c.at);
    } else {
      std::ofstream(c.at) << "x";
    }
    const std::string said = outcome();
    const std::string expected = fmt::format(
        "the cache position {} is reached through {}, which {}, so nothing was made, "
        "refreshed or removed there; remove it and ask again",
        display_path(position), display_path(c.at),
        c.kind == "link" ? "is a symbolic link" : "is not a directory");
    EXPECT_EQ(said, expected) << c.at << " " << c.kind;
  }
  EXPECT_TRUE(fs::is_empty(dir.path() / "victim"));
  // A position outside the base is never looked at.
  EXPECT_NE(outcome(), "ok");
  EXPECT_FALSE(refuse_linked_position(base, dir.path() / "elsewhere" / "git"));
}

TEST(SeekCache, SanitizingKeepsTheLengthInCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"a-b_c.d/e", "a-b_c.d/e"},
      {"a:b@c", "a_b_c"},
      {"é", "_"},
      {"日本", "__"},
      {"\x80x", "_x"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_position_name(c.in), c.out) << c.in;
}

TEST(SeekCache, LiesUnderComparesComponents) {
  EXPECT_TRUE(lies_under("/a/b", "/a/b/c"));
  EXPECT_TRUE(lies_under("/a/b/", "/a/b/c"));
  EXPECT_FALSE(lies_under("/a/b", "/a/b"));
  EXPECT_FALSE(lies_under("/a/b", "/a/bc"));
  EXPECT_FALSE(lies_under("/a/b", "/a/b/../c"));
  EXPECT_FALSE(lies_under("/a/b", "/a"));
}

TEST(SeekCache, ReadsRefreshRecords) {
  using Kind = RefreshRecord::Kind;
  struct Case {
    std::string text;
    std::optional<RefreshRecord> expected;
  };
  const std::vector<Case> cases = {
      {"42\n", RefreshRecord{42, Kind::kGit}},
      {"+42\n", RefreshRecord{42, Kind::kGit}},
      {" 42 \r\n", RefreshRecord{42, Kind::kGit}},
      {"42", RefreshRecord{42, Kind::kGit}},
      {"42\nforge=0\n", RefreshRecord{42, Kind::kRelay}},
      {"42\nforge=0\nreads=signed\n", RefreshRecord{42, Kind::kRelaySignedReads}},
      {"42\r\nforge=0\r\n reads=signed \r\n", RefreshRecord{42, Kind::kRelaySignedReads}},
      {"42\nforge=0\nreads=open\n", RefreshRecord{42, Kind::kRelay}},
      {"42\nforge=1\n", RefreshRecord{42, Kind::kForge}},
      {"42\nforge=2\n", RefreshRecord{42, Kind::kGit}},
      {"42\n\nforge=1\n", RefreshRecord{42, Kind::kGit}},
      {"18446744073709551615\n", RefreshRecord{18446744073709551615ULL, Kind::kGit}},
      {"18446744073709551616\n", std::nullopt},
      {"42a\n", std::nullopt},
      {"\n", std::nullopt},
      {"", std::nullopt},
      {"+\n", std::nullopt},
      {"-1\n", std::nullopt},
      {"4 2\n", std::nullopt},
      {"\xff\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_refresh_record(c.text), c.expected) << c.text;
}

TEST(SeekCache, WritesEachRecordKindSoItReadsBack) {
  using Kind = RefreshRecord::Kind;
  struct Case {
    RefreshRecord record;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{7, Kind::kGit}, "7\n"},
      {{7, Kind::kRelay}, "7\nforge=0\n"},
      {{7, Kind::kRelaySignedReads}, "7\nforge=0\nreads=signed\n"},
      {{7, Kind::kForge}, "7\nforge=1\n"},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    EXPECT_EQ(refresh_record_text(c.record), c.text);
    const fs::path file = dir.path() / kSeekRefreshRecordName;
    ASSERT_TRUE(write_refresh_record(file, c.record));
    EXPECT_EQ(read_refresh_record(file), c.record);
  }
  EXPECT_EQ(read_refresh_record(dir.path() / "missing"), std::nullopt);
  // A link in the record's place is not followed: another file's number is no record here.
  dir.write("elsewhere", "99\n");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "linked");
  EXPECT_EQ(read_refresh_record(dir.path() / "linked"), std::nullopt);

  auto refused = write_refresh_record(dir.path() / "no-such-dir" / "rec", {1, Kind::kGit});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with(
      "recording the refresh at " + (dir.path() / "no-such-dir" / "rec").string() + ": "))
      << refused.error().message;
}

TEST(SeekCache, AMarkerIsLiveWithinAnHourEitherWay) {
  struct Case {
    std::uint64_t marker;
    std::uint64_t now;
    bool live;
  };
  const std::vector<Case> cases = {
      {10000, 10000, true},
      {10000, 13600, true},
      {10000, 13601, false},
      {13600, 10000, true},
      {13601, 10000, false},
      {0, 18446744073709551615ULL, false},
      {18446744073709551615ULL, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(marker_time_is_live(c.marker, c.now), c.live) << c.marker << " at " << c.now;
  }
  EXPECT_EQ(parse_marker_time("+12 \r\nrest"), 12U);
  EXPECT_EQ(parse_marker_time(" 12\t"), 12U);
  EXPECT_EQ(parse_marker_time("12x\n"), std::nullopt);
  EXPECT_EQ(parse_marker_time(""), std::nullopt);
}

void seek_set_mtime(const fs::path& file, std::time_t when) {
  const struct timeval times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimes(file.c_str(), times), 0);
}

TEST(SeekCache, TakesAFreeOrStaleMarkerAndLeavesALiveOne) {
  ScratchDir dir;
  const fs::path marker = dir.path() / "pos" / ".varn" / kSeekRefreshingMarkerName;
  const std::uint64_t now = 1'700'000'000;

  // Free: taken, its parents made, the time written.
  ASSERT_EQ(take_refreshing_marker(marker, now), MarkerTake::kTaken);
  EXPECT_EQ(read_marker_time(marker), now);
  // Live: busy, untouched.
  EXPECT_EQ(take_refreshing_marker(marker, now + 3600), MarkerTake::kBusy);
  EXPECT_EQ(read_marker_time(marker), now);
  // Stale: taken over, rewritten.
  EXPECT_EQ(take_refreshing_marker(marker, now + 3601), MarkerTake::kTaken);
  EXPECT_EQ(read_marker_time(marker), now + 3601);

  // No number inside: the modification time decides.
  dir.write("pos/.varn/varn-seek-refreshing", "garbage");
  seek_set_mtime(marker, static_cast<std::time_t>(now));
  EXPECT_EQ(take_refreshing_marker(marker, now + 100), MarkerTake::kBusy);
  seek_set_mtime(marker, static_cast<std::time_t>(now - 4000));
  EXPECT_EQ(take_refreshing_marker(marker, now), MarkerTake::kTaken);
  EXPECT_EQ(read_marker_time(marker), now);

  {
    RefreshingMarkerHold hold(marker);
    RefreshingMarkerHold moved = std::move(hold);
    EXPECT_FALSE(hold.held());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(fs::exists(marker));
  }
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(marker_is_live(marker, now));
}

TEST(SeekCache, MakesItsDirectoriesPrivate) {
  ScratchDir dir;
  const fs::path deep = dir.path() / "home" / "git" / "h" / "x";
  ASSERT_FALSE(make_private_directories(deep));
  for (const fs::path& made : {dir.path() / "home", dir.path() / "home" / "git", deep}) {
    struct stat info {};
    ASSERT_EQ(::stat(made.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700U) << made;
  }
  // What already stands keeps its mode.
  ASSERT_EQ(::chmod((dir.path() / "home").c_str(), 0755), 0);
  ASSERT_FALSE(make_private_directories(dir.path() / "home" / "varn"));
  struct stat info {};
  ASSERT_EQ(::stat((dir.path() / "home").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755U);
  dir.write("file");
  EXPECT_TRUE(make_private_directories(dir.path() / "file" / "below"));
}

TEST(SeekCache, FindsTheCacheHome) {
  ScopedEnv home("HOME", "/home/u");
  ScopedEnv profile("USERPROFILE", std::nullopt);
  {
    ScopedEnv own("VARN_SEEK_CACHE", "/c");
    EXPECT_EQ(seek_cache_home(), fs::path("/c"));
  }
  ScopedEnv own("VARN_SEEK_CACHE", "");
  {
    ScopedEnv xdg("XDG_CACHE_HOME", "/x");
    EXPECT_EQ(seek_cache_home(), fs::path("/x/varn/seek"));
  }
  ScopedEnv xdg("XDG_CACHE_HOME", std::nullopt);
  EXPECT_EQ(seek_cache_home(), fs::path("/home/u/.cache/varn/seek"));
  ScopedEnv no_home("HOME", std::nullopt);
  auto none = seek_cache_home();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message,
            "no cache home: set VARN_SEEK_CACHE (or XDG_CACHE_HOME, HOME or USERPROFILE) so a "
            "remote's cache has somewhere to live");
}

TEST(SeekCache, AHostPositionIsAVarnRepositoryRootedAtItsCandidate) {
  ScratchDir dir;
  const fs::path home = dir.path() / "home";
  const std::string url = "https://relay.example/team/x";
  EXPECT_FALSE(has_host_position(home, url));
  const fs::path candidate = home / "varn" / "relay.example" / "team" / "x" / "varn";
  // A repository further up is not the candidate's own.
  dir.make_repo("home/varn/relay.example");
  dir.mkdir("home/varn/relay.example/team/x/varn");
  EXPECT_FALSE(has_host_position(home, url));
  dir.make_repo("home/varn/relay.example/team/x/varn");
  EXPECT_TRUE(has_host_position(home, url));
  EXPECT_TRUE(fs::is_directory(candidate / ".varn"));
}

}  // namespace
}  // namespace varn::work
