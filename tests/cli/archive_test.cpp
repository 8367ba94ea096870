// `varn archive` as a user runs it: the report of a partial archive, the ustar bytes that `tar`
// and `zstd` read back, what `git archive` of the same files extracts to, and the refusals,
// each of which leaves no file behind.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

const std::string kLongDir(60, 'd');
const std::string kLongName = kLongDir + "/" + std::string(60, 'f') + ".txt";

// The command's exit status and standard output; standard error is dropped.
std::pair<int, std::string> archive_sh(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return {-1, out};
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = ::pclose(pipe);
  return {status, out};
}

bool archive_have(const std::string& program) {
  return archive_sh(program + " --version").first == 0;
}

std::string archive_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Every regular file under `root` with its bytes, keyed by its path from `root`.
std::map<std::string, std::string> archive_tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    files[fs::relative(entry.path(), root).generic_string()] = archive_bytes(entry.path());
  }
  return files;
}

const std::map<std::string, std::string> kReadable = {
    {".varnattributes", "secret.txt restricted=alice\nlate.txt embargoed=1900000000\n"},
    {"a.txt", "a\n"},
    {"docs/guide.md", "# guide\n"},
    {kLongName, "long\n"},
    {"secret.txt", "only alice\n"},
};

// alice's change of six paths: one restricted to her, one embargoed past the clock, one nested
// and one whose name is over 100 bytes.
struct ArchiveRepo {
  Session s;
  std::string hex8;
  ArchiveRepo() {
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    for (const auto& [path, text] : kReadable) {
      const fs::path parent = fs::path(path).parent_path();
      if (!parent.empty()) s.make_dir(parent);
      s.write_file(path, text);
    }
    s.write_file("late.txt", "not yet\n");
    const Result made = s.run({"new", "-m", "files"});
    EXPECT_EQ(made.status, 0) << made.err;
    hex8 = logged_versions(s).at("files").version.substr(0, 8);
  }
  fs::path outside(const std::string& name) const { return s.work().parent_path() / name; }
};

TEST(Archive, ListAnswersOutsideARepositoryWhateverElseIsGiven) {
  Session s;
  const std::string list =
      "varn archive --format takes one of:\n"
      "  ustar     POSIX ustar, uncompressed. The default, and the byte-reproducible one: the "
      "same change archives to the same bytes on any machine at any hour\n"
      "  tar.zst   the same ustar bytes inside one zstd frame. Extracted directly by GNU tar "
      "1.31+ (`tar xf`) and bsdtar, or by `zstd -d` into any tar. ⚠ The FRAMING is "
      "reproducible only for a given zstd build — compare hashes of the inner tar, not of this\n";
  expect_ok(s.run({"archive", "--list"}), list);
  expect_ok(s.run({"archive", "out.tar", "HEAD", "--list", "--format", "zip", "--prefix", "/x"}),
            list);
  EXPECT_FALSE(fs::exists(s.work() / "out.tar"));
}

TEST(Archive, RefusalsWriteNothing) {
  ArchiveRepo r;
  r.s.write_file("second.txt", "2\n");
  ASSERT_EQ(r.s.run({"new", "-m", "second"}).status, 0);
  const std::map<std::string, LoggedVersion> logged = logged_versions(r.s);
  const std::string a = logged.at("files").version.substr(0, 8);
  const std::string b = logged.at("second").version.substr(0, 8);
  const std::string pair = a + "|" + b;
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"archive"},
       "usage: varn archive [-o] <file> [<selector>] [--prefix <dir>] [--format <name>] [--list] "
       "[--path <p>]... [-- <path>...]"},
      {{"archive", "../x.tar", "--format", "zip"},
       "varn archive: no format 'zip' — available: ustar, tar.zst (`varn archive --list` "
       "describes each)"},
      {{"archive", "-o", "../x.tar", "HEAD", "docs"},
       "varn archive: -o ../x.tar already named the output, so only a selector may be positional "
       "— 'docs' was read as a second one. A pathspec goes after `--`: varn archive -o ../x.tar "
       "<selector> -- docs"},
      {{"archive", "../x.tar", "--prefix", "../x"},
       "--prefix ../x: '..' cannot be a member-name component — a '..' extracts ABOVE the "
       "directory the recipient chose, and a '.' does not survive extraction"},
      {{"archive", "../x.tar", "--prefix", "rel\x1b[2J"},
       "--prefix rel\xe2\x90\x9b[2J: a member name cannot hold a control character or bytes that "
       "are not UTF-8 — listing the archive would send them to the reader's terminal; name the "
       "directory in printable characters"},
      {{"archive", "../x.tar", "--prefix", "/abs"},
       "--prefix /abs: a prefix is a directory INSIDE the archive, so it cannot be absolute — "
       "drop the leading separator"},
      {{"archive", "../x.tar", pair},
       "revset '" + pair + "' named 2 changes (they are " + a + ", " + b +
           ") — `varn archive` writes ONE tarball of ONE change's recorded tree, so it takes ONE. "
           "Picking one of the 2 would answer about a change you did not single out, so it is "
           "refused instead. Narrow the expression until it denotes a single change, or type a "
           "point selector: @, HEAD, HEAD~<n>, a version-id prefix (hex) or a change-id prefix "
           "(letters k-z)"},
      {{"archive", "../x.tar", "--path", "docs", "--path", "nope"},
       "pathspec 'nope' matched no path — every entry must name something, so one that matches "
       "nothing is refused rather than quietly left to the others"},
  };
  for (const Case& c : cases) {
    expect_refused(r.s.run(c.args), refusal(c.want));
    EXPECT_FALSE(fs::exists(r.outside("x.tar"))) << c.args.back();
  }
}

TEST(Archive, PartialArchiveOfWhatAliceCanRead) {
  ArchiveRepo r;
  const Result first = r.s.run({"archive", "../a.tar", "HEAD"});
  expect_ok(first,
            "  (1 sealed path(s) omitted — not readable by alice; request a grant to access "
            "them)\nwrote ../a.tar: 5 of 6 path(s) at " +
                r.hex8 + " (6.0 KiB), as alice; 1 not readable, so the archive is partial\n");
  const std::string bytes = archive_bytes(r.outside("a.tar"));
  ASSERT_EQ(bytes.size(), 6144u);
  // secret.txt is restricted: the file holding its plaintext is its owner's alone.
  EXPECT_EQ(fs::status(r.outside("a.tar")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The third member's name is split: its directory in the prefix field, the rest in the name.
  EXPECT_EQ(bytes.substr(2048, 65), std::string(60, 'f') + ".txt" + std::string(1, '\0'));
  EXPECT_EQ(bytes.substr(2048 + 345, 61), kLongDir + std::string(1, '\0'));

  expect_ok(r.s.run({"archive", "../b.tar", "HEAD"}),
            "  (1 sealed path(s) omitted — not readable by alice; request a grant to access "
            "them)\nwrote ../b.tar: 5 of 6 path(s) at " +
                r.hex8 + " (6.0 KiB), as alice; 1 not readable, so the archive is partial\n");
  EXPECT_EQ(archive_bytes(r.outside("b.tar")), bytes);

  if (!archive_have("tar")) GTEST_SKIP() << "tar is not installed";
  const auto [status, listing] = archive_sh("TZ=UTC tar -tvf " + shell_word(r.outside("a.tar")));
  ASSERT_EQ(status, 0);
  const std::vector<std::string> lines = text_lines(listing);
  const std::vector<std::string> names = {".varnattributes", "a.txt", kLongName, "docs/guide.md",
                                          "secret.txt"};
  ASSERT_EQ(lines.size(), names.size()) << listing;
  for (std::size_t k = 0; k < names.size(); ++k) {
    // Restricted content extracts readable by its owner alone, whatever the umask.
    const std::string mode = names[k] == "secret.txt" ? "-rw------- 0/0 " : "-rw-r--r-- 0/0 ";
    EXPECT_TRUE(lines[k].starts_with(mode)) << lines[k];
    EXPECT_TRUE(lines[k].ends_with(" 1970-01-01 00:00 " + names[k])) << lines[k];
  }
}

TEST(Archive, TarZstIsOneFrameOfTheSameUstarBytes) {
  ArchiveRepo r;
  ASSERT_EQ(r.s.run({"archive", "../a.tar"}).status, 0);
  const Result zst = r.s.run({"archive", "../a.tar.zst", "--format", "tar.zst"});
  ASSERT_EQ(zst.status, 0) << zst.err;
  const std::uintmax_t size = fs::file_size(r.outside("a.tar.zst"));
  ASSERT_LT(size, 1024u);
  EXPECT_NE(zst.out.find(" (" + std::to_string(size) + " B), as alice"), std::string::npos)
      << zst.out;
  if (!archive_have("zstd")) GTEST_SKIP() << "zstd is not installed";
  const auto [status, inner] = archive_sh("zstd -d -c " + shell_word(r.outside("a.tar.zst")));
  ASSERT_EQ(status, 0);
  EXPECT_EQ(inner, archive_bytes(r.outside("a.tar")));
}

TEST(Archive, PrefixAndPathspecShapeTheMembers) {
  ArchiveRepo r;
  expect_ok(r.s.run({"archive", "../p.tar", "--prefix", "rel/v1//", "--path", "docs"}),
            "wrote ../p.tar: 1 selected path(s) at " + r.hex8 +
                " (2.0 KiB), as alice; the pathspec docs left out 5 of the change's 6 path(s) — "
                "by request, not unreadable\n");
  const std::string bytes = archive_bytes(r.outside("p.tar"));
  EXPECT_EQ(bytes.substr(0, 21), std::string("rel/v1/docs/guide.md") + '\0');
  // An internal-only archive keeps the usual mode.
  EXPECT_NE(fs::status(r.outside("p.tar")).permissions() & fs::perms::group_read, fs::perms::none);
}

// Typed in a subdirectory, pathspec entries are read from there, and echoed as the paths they
// name in the change, in the report and in the refusal alike; the output stays where it is typed.
TEST(Archive, APathspecFromASubdirectoryIsEchoedAsTheChangesPath) {
  ArchiveRepo r;
  const std::string found = "repo: " + r.s.work().string() + " (found from docs)\n";
  const Result written =
      r.s.run({"archive", "../../s.tar", "--path", "./", "--", "../a.txt"}, {}, "docs");
  EXPECT_EQ(written.status, 0);
  EXPECT_EQ(written.err, found);
  EXPECT_EQ(written.out, "wrote ../../s.tar: 2 selected path(s) at " + r.hex8 +
                             " (3.0 KiB), as alice; the pathspec docs, a.txt left out 4 of the "
                             "change's 6 path(s) — by request, not unreadable\n");
  EXPECT_TRUE(fs::exists(r.outside("s.tar")));

  const Result refused = r.s.run({"archive", "../../t.tar", "--", "guide.md", "nope"}, {}, "docs");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, found + refusal("pathspec 'docs/nope' matched no path — every entry must "
                                         "name something, so one that matches nothing is "
                                         "refused rather than quietly left to the others"));
  EXPECT_FALSE(fs::exists(r.outside("t.tar")));
}

TEST(Archive, ExtractsToWhatGitArchiveOfTheSameFilesExtractsTo) {
  if (!archive_have("git") || !archive_have("tar")) GTEST_SKIP() << "git or tar missing";
  ArchiveRepo r;
  ASSERT_EQ(r.s.run({"archive", "../v.tar"}).status, 0);
  const fs::path git_repo = r.outside("git-repo");
  fs::create_directories(git_repo);
  for (const auto& [path, text] : kReadable) {
    fs::create_directories((git_repo / path).parent_path());
    std::ofstream(git_repo / path, std::ios::binary) << text;
  }
  const std::string in_git = "cd " + shell_word(git_repo) + " && ";
  ASSERT_EQ(archive_sh(in_git + "git init -q && git add -A && git -c user.name=a -c "
                                "user.email=a@example.org commit -q -m files")
                .first,
            0);
  const fs::path from_git = r.outside("from-git");
  const fs::path from_varn = r.outside("from-varn");
  fs::create_directories(from_git);
  fs::create_directories(from_varn);
  ASSERT_EQ(
      archive_sh(in_git + "git archive --format=tar HEAD | tar -xf - -C " + shell_word(from_git))
          .first,
      0);
  ASSERT_EQ(archive_sh("tar -xf " + shell_word(r.outside("v.tar")) + " -C " + shell_word(from_varn))
                .first,
            0);
  EXPECT_EQ(archive_tree(from_varn), archive_tree(from_git));
  EXPECT_EQ(archive_tree(from_varn), kReadable);
}

TEST(Archive, InsideTheWorkingTreeOrTheStore) {
  ArchiveRepo r;
  expect_refused(r.s.run({"archive", "in.tar"}),
                 refusal("refusing to write in.tar inside the working tree: it would hold 1 "
                         "path(s) sealed narrower than internal (secret.txt) as plain bytes, and "
                         "the next capture would record that file under its own rule — write it "
                         "outside the working tree, or leave those paths out with a pathspec"));
  EXPECT_FALSE(fs::exists(r.s.work() / "in.tar"));
  const Result internal_only = r.s.run({"archive", "in.tar", "--", "a.txt"});
  ASSERT_EQ(internal_only.status, 0) << internal_only.err;
  EXPECT_TRUE(fs::exists(r.s.work() / "in.tar"));

  const std::string graph = r.s.read_file(".varn/graph");
  expect_refused(r.s.run({"archive", ".varn/graph"}),
                 refusal("refusing to write .varn/graph inside the repository's `.varn` or "
                         "`.git` directory: an archive must never replace the store's own files "
                         "— write it outside the repository"));
  EXPECT_EQ(r.s.read_file(".varn/graph"), graph);
}

TEST(Archive, OutputNamingADirectoryOrALongName) {
  ArchiveRepo r;
  r.s.make_dir("d");
  struct Case {
    std::string output;
    std::string want;
  };
  const std::string tail =
      ", and an archive only ever creates or replaces a regular file — name a file to write";
  const Case cases[] = {
      {"d", "refusing to write d: it is a directory" + tail},
      {"d/", "refusing to write d/: it names a directory" + tail},
      {"missing/x.tar", "write missing/x.tar: No such file or directory"},
  };
  for (const Case& c : cases) {
    expect_refused(r.s.run({"archive", c.output, "--", "a.txt"}), refusal(c.want));
    EXPECT_TRUE(fs::is_empty(r.s.work() / "d")) << c.output;
  }
  // A name at the file system's limit is written, its temporary staged under a shorter one.
  const std::string name(250, 'n');
  const Result written = r.s.run({"archive", "../" + name, "--", "a.txt"});
  ASSERT_EQ(written.status, 0) << written.err;
  EXPECT_TRUE(fs::is_regular_file(r.outside(name)));
  for (const auto& entry : fs::directory_iterator(r.s.work().parent_path())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".varn-tmp")) << entry.path();
  }
}

// A name a regular file must not take the place of is refused before anything is read (the
// selector given with it names no change, and is never looked at), and left as it was: a named
// pipe, links to a pipe and to a device, the current directory, an empty name, another
// repository's store and the git repository the mirror is bound to.
TEST(Archive, RefusesANameARegularFileMustNotReplace) {
  ArchiveRepo r;
  const Result bound = r.s.run({"ferry", "--git-dir", "../mirror.git"});
  ASSERT_EQ(bound.status, 0) << bound.err;
  const fs::path mirror_main = r.outside("mirror.git") / "refs" / "heads" / "main";
  ASSERT_TRUE(fs::is_regular_file(mirror_main));
  const std::string mirror_before = archive_bytes(mirror_main);
  fs::create_directories(r.outside("other"));
  ASSERT_EQ(r.s.run({"init", "--identity", "bob"}, {}, r.outside("other")).status, 0);
  const std::string other_graph = archive_bytes(r.outside("other") / ".varn" / "graph");
  ASSERT_EQ(::mkfifo((r.s.work() / "pipe").c_str(), 0600), 0);
  fs::create_symlink("/proc/self/fd/1", r.s.work() / "stdout");
  fs::create_symlink("/dev/null", r.s.work() / "null");

  const std::string tail =
      ", and an archive only ever creates or replaces a regular file — name a file to write";
  const std::string store =
      " inside the repository's `.varn` or `.git` directory: an archive must never replace the "
      "store's own files — write it outside the repository";
  struct Case {
    std::string output;
    std::string want;
  };
  const Case cases[] = {
      {"pipe", "refusing to write pipe: it is a named pipe" + tail},
      {"stdout", "refusing to write stdout: it is a link to a named pipe" + tail},
      {"null", "refusing to write null: it is a link to a character device" + tail},
      {".", "refusing to write .: it names a directory" + tail},
      {"", "refusing to write an archive to an empty file name — name the file to write"},
      {"../other/.varn/graph", "refusing to write ../other/.varn/graph" + store},
      {"../mirror.git/refs/heads/main", "refusing to write ../mirror.git/refs/heads/main" + store},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    expect_refused(r.s.run({"archive", c.output, "HEAD~9", "--", "a.txt"}), refusal(c.want));
  }
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(r.s.work() / "pipe")));
  EXPECT_EQ(fs::read_symlink(r.s.work() / "stdout"), "/proc/self/fd/1");
  EXPECT_EQ(fs::read_symlink(r.s.work() / "null"), "/dev/null");
  EXPECT_EQ(archive_bytes(r.outside("other") / ".varn" / "graph"), other_graph);
  EXPECT_EQ(archive_bytes(mirror_main), mirror_before);

  // A link to a regular file, or to nothing, gives way to the archive; its target is not written.
  std::ofstream(r.outside("target.txt")) << "kept\n";
  fs::create_symlink(r.outside("target.txt"), r.s.work() / "to-file.tar");
  fs::create_symlink(r.outside("missing.txt"), r.s.work() / "dangling.tar");
  for (const char* name : {"to-file.tar", "dangling.tar"}) {
    SCOPED_TRACE(name);
    const Result written = r.s.run({"archive", name, "--", "a.txt"});
    ASSERT_EQ(written.status, 0) << written.err;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(r.s.work() / name)));
  }
  EXPECT_EQ(archive_bytes(r.outside("target.txt")), "kept\n");
  EXPECT_FALSE(fs::exists(r.outside("missing.txt")));
}

#if defined(VARN_CRASH_POINTS)
// Killed after writing its bytes and before renaming them into place, an archive leaves its
// temporary beside the file, owner-only like the archive, under a name no capture takes in even
// though `.varnignore` leaves out only the archive's own name. The next archive of that name
// removes it.
TEST(Archive, AKilledWriteLeavesNothingACaptureTakesIn) {
  ArchiveRepo r;
  r.s.write_file(".varnignore", "out.tar\n");
  ASSERT_EQ(r.s.run({"new", "-m", "ignore the archive"}).status, 0);
  const Result before = r.s.run({"status"});
  ASSERT_EQ(before.status, 0) << before.err;

  const fs::path trace = r.s.home() / "archive.trace";
  r.s.set_env("VARN_CRASH_TRACE", trace.string());
  ASSERT_EQ(r.s.run({"archive", "out.tar"}).status, 0);
  r.s.unset_env("VARN_CRASH_TRACE");
  std::string step;
  for (const std::string& line : text_lines(archive_bytes(trace))) {
    const std::vector<std::string> fields = tab_fields(line);
    if (fields.size() == 3 && fields[1] == "settings: fsync") step = fields[0];
  }
  ASSERT_FALSE(step.empty()) << archive_bytes(trace);
  fs::remove(r.s.work() / "out.tar");

  r.s.set_env("VARN_CRASH_AT", step);
  r.s.run({"archive", "out.tar"});
  r.s.unset_env("VARN_CRASH_AT");
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(r.s.work())) {
    if (entry.path().filename().string().starts_with(".out.tar.")) left.push_back(entry.path());
  }
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].filename().string().ends_with(".varn-tmp")) << left[0];
  EXPECT_EQ(fs::status(left[0]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(r.s.work() / "out.tar"));
  const Result after = r.s.run({"status"});
  EXPECT_EQ(after.out, before.out);
  EXPECT_EQ(after.err, before.err);

  ASSERT_EQ(r.s.run({"archive", "out.tar"}).status, 0);
  EXPECT_FALSE(fs::exists(left[0]));
  EXPECT_TRUE(fs::is_regular_file(r.s.work() / "out.tar"));
}
#endif

// A lane shares the primary's store: what one working tree writes must neither replace the
// other's metadata nor leave restricted plaintext where the other's next capture takes it in.
TEST(Archive, LanesAndThePrimaryGuardEachOther) {
  ArchiveRepo r;
  const Result spawned =
      r.s.run({"lane", "new", "--name", "ln", "--hold-restricted", "--at", "../ln"});
  ASSERT_EQ(spawned.status, 0) << spawned.err;
  const fs::path lane = r.outside("ln");
  const fs::path primary = r.s.work();
  const std::string graph = r.s.read_file(".varn/graph");
  const std::string keyring = r.s.read_file(lane / ".varn" / "keyring");

  const std::string store_refusal =
      " inside the repository's `.varn` or `.git` directory: an archive must never replace the "
      "store's own files — write it outside the repository";
  // The other tree is named: the user stands in one and may not think of the other.
  const std::string plain_tail =
      ": it would hold 1 path(s) sealed narrower than internal (secret.txt) as plain bytes, and "
      "the next capture would record that file under its own rule — write it outside the working "
      "tree, or leave those paths out with a pathspec";
  const std::string in_primary =
      " inside the working tree at " + fs::canonical(primary).string() + plain_tail;
  const std::string in_lane =
      " inside the working tree at " + fs::canonical(lane).string() + plain_tail;
  struct Case {
    fs::path cwd;
    std::string output;
    std::string suffix;
  };
  const Case cases[] = {
      {lane, "../" + primary.filename().string() + "/.varn/graph", store_refusal},
      {lane, "../ln/../" + primary.filename().string() + "/.varn/graph", store_refusal},
      {primary, "../ln/.varn/keyring", store_refusal},
      {lane, "../" + primary.filename().string() + "/leak.tar", in_primary},
      {primary, "../ln/leak.tar", in_lane},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> args =
        c.suffix == store_refusal ? std::vector<std::string>{"archive", c.output, "--", "a.txt"}
                                  : std::vector<std::string>{"archive", c.output};
    expect_refused(r.s.run(args, {}, c.cwd), refusal("refusing to write " + c.output + c.suffix));
  }
  EXPECT_EQ(r.s.read_file(".varn/graph"), graph);
  EXPECT_EQ(r.s.read_file(lane / ".varn" / "keyring"), keyring);
  EXPECT_FALSE(fs::exists(primary / "leak.tar"));
  EXPECT_FALSE(fs::exists(lane / "leak.tar"));

  // Internal content may land in the other tree as in one's own.
  const Result internal_only = r.s.run({"archive", "../ln/in.tar", "--", "a.txt"});
  ASSERT_EQ(internal_only.status, 0) << internal_only.err;
  EXPECT_TRUE(fs::exists(lane / "in.tar"));
}

}  // namespace
}  // namespace varn::test
