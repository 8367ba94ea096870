// `grant`: one path's content key handed to one identity, as an owner-only bundle file or sealed
// through a relay; the grant on record, the barrier it leaves, and every refusal.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"
#include "varn-codec/bundle.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-core/oplog.hpp"
#include "varn-core/store/grant_files.hpp"
#include "varn-core/store/layout.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

// 2023-11-14 22:13:20 UTC.
constexpr std::string_view kGrantClock = "1700000000";
// Used in two ways: handed to `peer add` to register bob, and typed in place of a name as the
// grantee. Typed that way it is treated as unregistered, even while bob holds the same key.
constexpr std::string_view kBobKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIP+cRpHFfB3WvfxHRc0O41d7KHUG9bPevWvdUnPOj9cB";

// The refusal of a delivery to a host at `url` that does not answer (the connect time inside it
// varies, so only its ends are compared).
void expect_host_down(const Result& r, std::string_view url) {
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.empty());
  EXPECT_TRUE(
      r.err.starts_with("varn: http: grant deposit failed against " + std::string(url) +
                        "/grant: could not reach it (Failed to connect to 127.0.0.1 port 1"))
      << r.err;
  EXPECT_TRUE(r.err.ends_with(
      ").\n  check the URL and that the relay is up (`varn remote info <name>` probes it)\n"))
      << r.err;
}

// Returns the bare message, which callers wrap in `refusal()`. `file` has to be spelled as on the
// command line, because the refusal repeats the typed path (`../out.bundle`) and not the place it
// resolves to.
std::string in_tree(std::string_view file) {
  return "refusing to write " + std::string(file) +
         " inside the working tree: a grant bundle carries its content key in the clear, and the "
         "next capture would record it as `internal` content that every relay you push to can "
         "read — write it outside the repository, or where `.varnignore` excludes it";
}

// alice's repository with a.txt recorded, at the grant clock.
struct GrantRepo {
  Session s;
  GrantRepo() {
    // The clock is set before `init`, so every later command of the test runs at this time and a
    // grant row can be compared whole, its timestamp included.
    s.set_env("VARN_CLOCK", std::string(kGrantClock));
    // A constructor cannot use gtest's ASSERT macros, which return from the function. A failed
    // setup step is therefore reported and the test body still runs, so the first failure printed
    // is the one to read.
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file("a.txt", "a\n");
    EXPECT_EQ(s.run({"new", "-m", "first"}).status, 0);
  }
  core::StoreLayout layout() const { return core::StoreLayout::primary(s.work() / ".varn"); }
  // This and the two loaders below read the store from disk on each call, so a test sees what the
  // last command persisted. A value to be compared later must be saved before that command runs.
  std::vector<core::OpRecord> ops() const { return core::load_op_log(layout()).value(); }
  core::GrantAuditTrail trail() const { return core::load_manifest(layout()).value(); }
  core::DepositSet deposits() const { return core::load_deposits(layout()).value(); }
  // A place beside the working tree, not inside it.
  std::string outside(std::string_view name) const { return (s.home() / name).string(); }
  // The bytes a bundle file grants, opened with the key it carries.
  std::string granted_text(const std::string& file) const {
    const std::string bytes = s.read_file(file);
    auto bundle = codec::decode_bundle(codec::as_bytes(bytes));
    EXPECT_TRUE(bundle.has_value());
    // A bundle with no object or with several yields empty text and no failure of its own; the
    // caller's comparison with the expected text is what reports it.
    if (!bundle || bundle->body.objects.size() != 1) return {};
    const auto& [address, object] = *bundle->body.objects.begin();
    // Only the keys inside the bundle are passed, none from the repository's keyring, so a
    // successful read shows that the file alone is enough for its holder.
    auto plain = codec::read_sealed_object(object, address, bundle->body.keys, 0);
    EXPECT_TRUE(plain.has_value());
    return plain ? std::string(plain->begin(), plain->end()) : std::string();
  }
};

// Uses `lstat`, so a symbolic link would report its own mode and not its target's. The mask drops
// the file type and keeps the permission, setuid, setgid and sticky bits: a regular file of mode
// 0100600 gives "600".
std::string mode_of(const std::string& file) {
  struct stat st {};
  EXPECT_EQ(::lstat(file.c_str(), &st), 0);
  // Room enough: the masked value has at most four octal digits ("7777") plus the terminator.
  char text[8];
  std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

TEST(Grant, WritesAnOwnerOnlyBundleAndLeavesABarrierUndoWillNotCross) {
  GrantRepo r;
  const std::string file = r.outside("for-bob.bundle");
  const Result granted = r.s.run({"grant", "a.txt", "bob", file});
  // Read before the output is checked, because the expected message quotes the file's size in
  // bytes.
  const std::string bytes = r.s.read_file(file);
  expect_ok(granted, "wrote grant bundle " + file + " (" + std::to_string(bytes.size()) +
                         " bytes) — send it to bob\n  a.txt → bob (recorded in manifest)\n"
                         "  the file carries the content key in the clear: whoever holds it "
                         "reads a.txt, so it must travel privately — `varn grant --relay` "
                         "delivers a key sealed instead, to a grantee registered here as a peer "
                         "(`varn peer add <name> <pubkey>`)\n");
  EXPECT_EQ(mode_of(file), "600");
  // Format 14, tag 1 (a targeted grant), then the grantee as typed.
  EXPECT_EQ(codec::hex_encode(codec::as_bytes(bytes).first(10)),
            "0e0001030000"
            "00626f62");
  EXPECT_EQ(r.granted_text(file), "a\n");

  const core::GrantAuditTrail trail = r.trail();
  ASSERT_EQ(trail.size(), 1u);
  EXPECT_EQ(trail.begin()->second.at("bob"),
            (core::GrantAuditRow{"bob", {}, {}, 1700000000, std::nullopt}));
  // Taken while the grant is still the newest operation; the undo refusal expected below is built
  // from this record's number.
  const std::vector<core::OpRecord> ops = r.ops();
  EXPECT_EQ(ops.back().kind, "grant");
  EXPECT_EQ(ops.back().description, "grant a.txt → bob");
  EXPECT_TRUE(ops.back().barrier);
  // The grant as grant-status lists it: a file grant, given by no relay identity.
  expect_ok(r.s.run({"grant-status", "a.txt"}),
            "grants for a.txt:\n\ngrantee          granted_at               via    grantor\n" +
                std::string(72, '-') +
                "\nbob              2023-11-14 22:13:20 UTC  file   (file)\n");
  expect_refused(
      r.s.run({"undo"}),
      refusal("refusing to undo across a barrier (op " + std::to_string(ops.back().number) +
              ", grant a.txt → bob).\n      a grant hands a content key to a peer; undo "
              "cannot recall it. to cut off access going forward, `varn maroon` the "
              "path from that identity."));

  // Granting again replaces the file and keeps the row already on record.
  ASSERT_EQ(r.s.run({"grant", "a.txt", "bob", file}).status, 0);
  EXPECT_EQ(r.trail(), trail);
}

// The sealed road is offered only to a registered peer, in words that paste back as typed; a
// name no peer has (any name may receive a file grant) is offered none.
TEST(Grant, OffersTheRelayOnlyToARegisteredPeerInPasteReadyWords) {
  GrantRepo r;
  // The space in the name forces the suggested command to quote the path, while the sentence
  // before it shows the same path unquoted.
  r.s.write_file("my notes.txt", "n\n");
  ASSERT_EQ(r.s.run({"new", "-m", "notes"}).status, 0);
  ASSERT_EQ(r.s.run({"peer", "add", "bob", std::string(kBobKey)}).status, 0);
  // All cases write to this one name, so each grant after the first replaces the bundle of the one
  // before.
  const std::string file = r.outside("g.bundle");
  const std::string clear =
      "  the file carries the content key in the clear: whoever holds it reads ";
  const std::string unregistered =
      " — `varn grant --relay` delivers a key sealed instead, to a grantee registered here as a "
      "peer (`varn peer add <name> <pubkey>`)\n";
  struct Case {
    std::string path;
    std::string identity;
    std::string last_line;
  } cases[] = {
      // Only a registered peer is offered the command; any other name is told the step it needs.
      {"a.txt", "bob",
       clear + "a.txt, so it must travel privately — `varn grant --relay <remote> a.txt bob` "
               "delivers the key sealed to bob's registered key instead\n"},
      {"my notes.txt", "bob",
       clear + "my notes.txt, so it must travel privately — `varn grant --relay <remote> 'my "
               "notes.txt' bob` delivers the key sealed to bob's registered key instead\n"},
      {"a.txt", "bobby", clear + "a.txt, so it must travel privately" + unregistered},
      {"a.txt", std::string(kBobKey), clear + "a.txt, so it must travel privately" + unregistered},
  };
  // Only the end of the output is compared, since its beginning reports a byte count. `bobby`
  // shows that a name merely starting with a registered one does not count as that peer.
  for (const Case& c : cases) {
    const Result granted = r.s.run({"grant", c.path, c.identity, file});
    ASSERT_EQ(granted.status, 0) << granted.err;
    EXPECT_TRUE(granted.out.ends_with(c.last_line)) << granted.out;
  }
}

TEST(Grant, CapturesTheWorkingTreeFirstUnlessToldNot) {
  GrantRepo r;
  r.s.write_file("a.txt", "edited\n");
  const std::string stale = r.outside("stale.bundle");
  // This grant has to come first. The later one records the edit, and from then on even
  // `--no-snapshot` would find "edited\n" as the recorded content.
  ASSERT_EQ(r.s.run({"grant", "a.txt", "bob", stale, "--no-snapshot"}).status, 0);
  EXPECT_EQ(r.granted_text(stale), "a\n");
  const std::string fresh = r.outside("fresh.bundle");
  ASSERT_EQ(r.s.run({"grant", "a.txt", "bob", fresh}).status, 0);
  EXPECT_EQ(r.granted_text(fresh), "edited\n");
}

TEST(Grant, ABundleInsideTheWorkingTreeIsRefusedBeforeAnythingIsRecorded) {
  GrantRepo r;
  r.s.make_dir("sub");
  r.s.write_file("a.txt", "edited\n");  // a capture would record this
  // Counted after the edit is on disk but before any grant runs, so a capture made ahead of the
  // refusal would show up as an extra operation.
  const std::size_t ops = r.ops().size();
  struct Case {
    const char* file;
    fs::path cwd;
    std::string shown;
  };
  // The last two rows are inside the tree only once resolved: `../out.bundle` from `sub` lands at
  // the root, and `./sub/../deeper/x.bundle` lands in a directory that does not exist, which the
  // refusal must neither depend on nor create.
  const std::vector<Case> cases = {
      {"out.bundle", {}, "out.bundle"},
      {"sub/out.bundle", {}, "sub/out.bundle"},
      {"../out.bundle", "sub", "../out.bundle"},
      {"./sub/../deeper/x.bundle", {}, "./sub/../deeper/x.bundle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Result refused = r.s.run({"grant", "a.txt", "bob", c.file}, "", c.cwd);
    // Run from a subdirectory, the command first names the repository it found on stderr; run from
    // the root it prints no such line. Only the row with `sub` as its directory expects it.
    const std::string found =
        c.cwd.empty() ? "" : "repo: " + r.s.work().string() + " (found from sub)\n";
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, found + refusal(in_tree(c.shown)));
  }
  EXPECT_FALSE(fs::exists(r.s.work() / "out.bundle"));
  EXPECT_FALSE(fs::exists(r.s.work() / "sub/out.bundle"));
  EXPECT_FALSE(fs::exists(r.s.work() / "deeper"));
  EXPECT_EQ(r.ops().size(), ops);
  EXPECT_TRUE(r.trail().empty());
  // Nothing was captured: the edit is still only on disk.
  EXPECT_NE(r.s.run({"status"}).out.find("a.txt"), std::string::npos);

  // Where `.varnignore` keeps captures away, the file may go.
  r.s.write_file(".varnignore", "*.bundle\nkeys/\n");
  // Both names are excluded by the patterns just written. The second lies two directories down, so
  // the exclusion has to hold for nested paths too.
  for (const char* file : {"out.bundle", "keys/deep/out.bundle"}) {
    SCOPED_TRACE(file);
    r.s.make_dir("keys/deep");
    const Result granted = r.s.run({"grant", "a.txt", "bob", file});
    ASSERT_EQ(granted.status, 0) << granted.err;
    EXPECT_EQ(mode_of((r.s.work() / file).string()), "600");
  }
}

// The store's and git's own files, and names that hold no regular file, are never replaced by a
// bundle: the keyring or the identity key overwritten would be lost for good.
TEST(Grant, ABundleNeverReplacesTheStoresFilesOrWhatIsNoFile) {
  GrantRepo r;
  r.s.make_dir(".git");
  r.s.write_file(".git/HEAD", "ref: refs/heads/main\n");
  r.s.make_dir("adir");
  // The whole keyring is kept for comparison afterwards, so a partial write would be noticed as
  // well as a replacement.
  const std::string keyring = r.s.read_file(".varn/keyring");
  const std::size_t ops = r.ops().size();
  const std::string store_text =
      " inside the repository's `.varn` or `.git` directory: a grant bundle must never replace "
      "the store's own files — write it outside the repository";
  const std::string nofile_text = ": it names no regular file — name the bundle's file";
  struct Case {
    std::string file;
    std::string tail;
  };
  // `.varn/new.bundle` does not exist, so the refusal must go by the directory and not by whether
  // something would be overwritten. `outside(".")` is a directory beyond the working tree, which
  // shows that the no-regular-file rule applies there too.
  const std::vector<Case> cases = {
      {".varn/keyring", store_text}, {".varn/new.bundle", store_text},
      {".git/HEAD", store_text},     {".", nofile_text},
      {"adir", nofile_text},         {r.outside("."), nofile_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // With `--no-snapshot` no capture can add an operation or a key, so the unchanged keyring and
    // operation count below speak for the refused write alone.
    expect_refused(r.s.run({"grant", "a.txt", "bob", c.file, "--no-snapshot"}),
                   refusal("refusing to write " + c.file + c.tail));
  }
  EXPECT_EQ(r.s.read_file(".varn/keyring"), keyring);
  EXPECT_EQ(r.s.read_file(".git/HEAD"), "ref: refs/heads/main\n");
  EXPECT_FALSE(fs::exists(r.s.work() / ".varn/new.bundle"));
  EXPECT_EQ(r.ops().size(), ops);
  EXPECT_TRUE(r.trail().empty());
}

TEST(Grant, TheBundleReplacesALinkAtItsNameInsteadOfWritingThroughIt) {
  GrantRepo r;
  const std::string target = r.outside("target.txt");
  const std::string link = r.outside("link.bundle");
  r.s.write_file(target, "keep me\n");
  fs::create_symlink(target, link);
  ASSERT_EQ(r.s.run({"grant", "a.txt", "bob", link}).status, 0);
  EXPECT_EQ(r.s.read_file(target), "keep me\n");
  // The name must now hold a regular file of its own. Had the write followed the link, the target
  // would have lost its text and the link would still be there.
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(mode_of(link), "600");
  EXPECT_EQ(r.granted_text(link), "a\n");

  // A link in the tree that leads out of it is judged by where the file lands.
  const fs::path away = r.s.home() / "away";
  fs::create_directories(away);
  fs::create_directory_symlink(away, r.s.work() / "away");
  // By its spelling the path is inside the working tree, but it resolves to `away` under the home
  // directory, so the in-tree refusal does not apply.
  EXPECT_EQ(r.s.run({"grant", "a.txt", "bob", "away/x.bundle", "--no-snapshot"}).status, 0);
  EXPECT_TRUE(fs::exists(away / "x.bundle"));
  // And one outside that leads into the tree is refused.
  fs::create_directory_symlink(r.s.work(), r.s.home() / "back");
  // The mirror case: spelled outside, yet `back` leads to the working tree, so the file would land
  // at its root. The message still shows the path as typed.
  expect_refused(r.s.run({"grant", "a.txt", "bob", r.outside("back/x.bundle")}),
                 refusal(in_tree(r.outside("back/x.bundle"))));
}

TEST(Grant, RefusesMalformedWordsAndWhatItCannotGrant) {
  GrantRepo r;
  const std::string file = r.outside("x.bundle");
  const std::string file_expires =
      "--expires is not enforced on the file-grant path (a tag-1 bundle carries no expiry)\n  use: "
      "varn grant --relay <remote> <path> <identity> --expires <ts> — the sealed path enforces it "
      "(#352)";
  const std::string bad_expiry = "--expires expects a unix timestamp, got '{}'";
  // `cwd` defaults to empty, so only a row that must run somewhere other than the repository root
  // names a directory.
  struct Case {
    std::vector<std::string> args;
    std::string message;
    fs::path cwd{};
  };
  // The order of checks matters here. The second row runs from the home directory, so `--expires`
  // must be refused before a repository is needed. In the `orgin` row bob is not registered
  // either, so the remote is resolved before the peer is looked up.
  std::vector<Case> cases = {
      {{"grant", "a.txt", "bob", file, "--expires", "5"}, file_expires},
      {{"grant", "a.txt", "bob", file, "--expires", "5"}, file_expires, r.s.home()},
      {{"grant", "a.txt", "bob"},
       "grant requires <path> <identity> <file>\n  or: grant --relay "
       "<remote> <path> <identity>"},
      {{"grant", "--relay", "origin", "a.txt"}, "grant --relay <remote> <path> <identity>"},
      {{"grant", "a.txt", "bob", "--relay"},
       "grant --relay requires a relay name or URL after --relay"},
      {{"grant", "--relay", "origin", "a.txt", "bob", "--expires"},
       "--expires was given without a value"},
      {{"grant", "nothere.txt", "bob", file}, "path 'nothere.txt' not found in current change"},
      {{"grant", "--relay", "http://127.0.0.1:1", "a.txt", "carol"},
       "peer 'carol' not found — run `varn peer add carol <pubkey>` first"},
      {{"grant", "--relay", "orgin", "a.txt", "bob"},
       "no remote 'orgin' configured — use `varn remote add orgin <url>` or pass a URL directly"},
  };
  // Neither `origin` nor bob is registered in this test, so getting the expiry message shows the
  // value is parsed before either lookup. 18446744073709551616 is 2^64, one more than an unsigned
  // 64-bit integer holds; " 5" shows that leading space is not skipped.
  for (const std::string value : {"5x", "-1", "+", "18446744073709551616", "", "+-1", " 5"}) {
    std::string message = bad_expiry;
    cases.push_back({{"grant", "--relay", "origin", "a.txt", "bob", "--expires", value},
                     message.replace(message.find("{}"), 2, value)});
  }
  const std::size_t ops = r.ops().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    expect_refused(r.s.run(c.args, "", c.cwd), refusal(c.message));
  }
  EXPECT_EQ(r.ops().size(), ops);
  EXPECT_FALSE(fs::exists(file));
}

TEST(Grant, EmbargoedContentIsNotHandedOutInAFileBeforeItsRevealTime) {
  GrantRepo r;
  // The reveal time 1900000000 is later than the fixture's clock of 1700000000, so the content is
  // still under embargo when the grant is tried.
  r.s.write_file(".varnattributes", "later.txt embargoed=1900000000\n");
  r.s.write_file("later.txt", "news\n");
  ASSERT_EQ(r.s.run({"new", "-m", "embargo"}).status, 0);
  const std::string file = r.outside("later.bundle");
  // Its author cannot capture over it either until it reveals, so the capture is skipped.
  const Result refused = r.s.run({"grant", "later.txt", "bob", file, "--no-snapshot"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.out.empty());
  const std::string prefix = "varn: not authorized to read ";
  ASSERT_TRUE(refused.err.starts_with(prefix)) << refused.err;
  // Only the shape of what follows the prefix is checked: 17 characters, of which the first that
  // is not a lowercase hex digit stands at index 16. That means sixteen hex digits and one closing
  // character.
  const std::string hex = refused.err.substr(prefix.size());
  EXPECT_EQ(hex.size(), 17u) << hex;
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), 16u);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(r.trail().empty());
}

TEST(Grant, TheRelayFormRunsEveryLocalStepThenFailsAtAHostThatIsDown) {
  GrantRepo r;
  // Without this the command would stop at the unknown peer and never try to connect.
  ASSERT_EQ(r.s.run({"peer", "add", "bob", std::string(kBobKey)}).status, 0);
  // The named-remote registry, as `remote add origin <url>` leaves it. Its host is down: `/info`
  // fails and the host is taken for a relay.
  r.s.write_file(".varn/config", "origin = http://127.0.0.1:1/repo\n");
  // A missing deposits file is read as empty text, here and in the comparison at the end, so the
  // check holds whether or not the store has created the file.
  const std::string deposits_before =
      fs::exists(r.s.work() / ".varn/deposits") ? r.s.read_file(".varn/deposits") : "";
  const std::size_t ops = r.ops().size();
  struct Case {
    std::vector<std::string> args;
    std::string url;
  };
  // A URL is used as given, while `origin` becomes the configured address with its `/repo` path.
  // "+5" and "0" are both accepted as expiries: although earlier than the test clock, they get as
  // far as the connection.
  const std::vector<Case> cases = {
      {{"grant", "--relay", "http://127.0.0.1:1", "a.txt", "bob"}, "http://127.0.0.1:1"},
      {{"grant", "--relay", "origin", "a.txt", "bob"}, "http://127.0.0.1:1/repo"},
      {{"grant", "--relay", "origin", "a.txt", "bob", "--expires", "+5"},
       "http://127.0.0.1:1/repo"},
      {{"grant", "--relay", "origin", "a.txt", "bob", "--expires", "0"}, "http://127.0.0.1:1/repo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    expect_host_down(r.s.run(c.args), c.url);
  }
  // A grant that was not delivered must leave no row, no deposit and no operation behind. `a.txt`
  // was not edited after the fixture recorded it, so the operation count has no other reason to
  // move.
  EXPECT_TRUE(r.trail().empty());
  EXPECT_TRUE(r.deposits().empty());
  EXPECT_EQ(fs::exists(r.s.work() / ".varn/deposits") ? r.s.read_file(".varn/deposits") : "",
            deposits_before);
  EXPECT_EQ(r.ops().size(), ops);
}

}  // namespace
}  // namespace varn::test
