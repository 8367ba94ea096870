// `peer`: the registry of identities this repository knows by name, listed, added to (a key typed
// or piped in) and removed from, and the file `.varn/peers` it lives in.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

// Neither constant carries the trailing comment field, so a test appends its own, such as `
// zed@varn`. Having two distinct keys lets the assertions show which of two entries for one name
// won.
constexpr std::string_view kKeyA =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIP+cRpHFfB3WvfxHRc0O41d7KHUG9bPevWvdUnPOj9cB";
constexpr std::string_view kKeyB =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEw4xWBu9Tj3IyUbZc0mTlKLCkV7zFfQwsT7V9YwZ6Kx";

// Needed because `std::string` converts from a `string_view` only explicitly, while the expected
// texts are built with `+` and the argument lists hold `std::string`.
std::string str(std::string_view text) {
  return std::string(text);
}

TEST(Peer, ListsAddsAndRemovesInNameOrder) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  // A freshly initialised repository has no entries, and bare `peer` must answer exactly as `peer
  // ls` does.
  const std::string none = "no peers registered  (use `varn peer add <name> <pubkey>`)\n";
  EXPECT_EQ(s.run({"peer"}).out, none);
  EXPECT_EQ(s.run({"peer", "ls"}).out, none);

  const Result added = s.run({"peer", "add", "deploy", str(kKeyA)});
  EXPECT_EQ(added.status, 0);
  EXPECT_EQ(added.out, "registered peer 'deploy'\n");
  // White space around piped input is trimmed, line breaks included, while the comment after the
  // key stays part of the value.
  EXPECT_EQ(s.run({"peer", "add", "Zed", "-"}, "\n  " + str(kKeyB) + " zed@varn \n").out,
            "registered peer 'Zed'\n");
  EXPECT_EQ(s.run({"peer", "add", "a-name-longer-than-16", str(kKeyA)}).status, 0);

  // Order is by byte value, so `Zed` precedes the lower-case names. Names are padded to 16 columns
  // plus one space: `deploy` gets 11 spaces, while the 21-character name overflows and keeps a
  // single space rather than being cut.
  EXPECT_EQ(s.run({"peer", "list"}).out, "Zed              " + str(kKeyB) +
                                             " zed@varn\na-name-longer-than-16 " + str(kKeyA) +
                                             "\ndeploy           " + str(kKeyA) + "\n");
  // On disk the order is the same but there is no padding, just `name = key`.
  EXPECT_EQ(s.read_file(".varn/peers"), "Zed = " + str(kKeyB) +
                                            " zed@varn\na-name-longer-than-16 = " + str(kKeyA) +
                                            "\ndeploy = " + str(kKeyA) + "\n");

  EXPECT_EQ(s.run({"peer", "rm", "a-name-longer-than-16"}).out,
            "removed peer 'a-name-longer-than-16'\n");
  // Removing a name that was never registered prints the same line as a real removal and leaves
  // the other entries alone.
  EXPECT_EQ(s.run({"peer", "remove", "nobody"}).out, "removed peer 'nobody'\n");
  EXPECT_EQ(s.read_file(".varn/peers"),
            "Zed = " + str(kKeyB) + " zed@varn\ndeploy = " + str(kKeyA) + "\n");
}

TEST(Peer, ReadsAHandWrittenFileAndRewritesItPlainly) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  // Each oddity tests one parsing rule: `#` lines, blank lines and lines without `=` are skipped,
  // a CRLF ending is not kept in the key, spaces around `=` are optional, and a repeated name
  // takes its last value, so `deploy` ends with kKeyB.
  s.write_file(".varn/peers",
               "# who we trust\n\ndeploy = " + str(kKeyA) + "\r\naudit=" + str(kKeyB) +
                   " his comment\n   \t \ndeploy = " + str(kKeyB) + "\nno equals sign here\n");
  EXPECT_EQ(s.run({"peer", "list"}).out, "audit            " + str(kKeyB) +
                                             " his comment\ndeploy           " + str(kKeyB) + "\n");
  // Adding a peer writes the file anew from the parsed entries, so the `#` line, the duplicate and
  // the line without `=` do not survive it.
  ASSERT_EQ(s.run({"peer", "add", "zed", str(kKeyA)}).status, 0);
  EXPECT_EQ(s.read_file(".varn/peers"), "audit = " + str(kKeyB) + " his comment\ndeploy = " +
                                            str(kKeyB) + "\nzed = " + str(kKeyA) + "\n");
}

TEST(Peer, RefusesWhatItCannotFile) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  ASSERT_EQ(s.run({"peer", "add", "deploy", str(kKeyA)}).status, 0);
  // Taken with `deploy` already filed, so a refused add that altered or replaced that entry would
  // show in the final comparison.
  const std::string before = s.read_file(".varn/peers");

  // `err` holds the message without the `varn: ` prefix and closing newline, which the loop adds.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err;
  };
  const std::string injected =
      "peer add: the key holds a line break or bytes that are not UTF-8, "
      "which .varn/peers cannot hold";
  auto misread = [](const std::string& name) {
    return "peer add: the name '" + name +
           "' would not read back as itself from .varn/peers — a name may not be empty, hold "
           "`=`, start with `#` or begin or end with white space";
  };
  // Input of only white space counts as empty once trimmed. Bytes that are not UTF-8 fail while
  // stdin is read, before the key check, hence the different message. `deploy=x` would be written
  // as `deploy=x = ssh-ed25519 …`, and a reader cutting at the first `=` would take it for
  // `deploy`.
  const Case cases[] = {
      {{"peer", "add", "bob", "-"}, "", "peer add: `-` given but stdin was empty"},
      {{"peer", "add", "bob", "-"}, " \n\t", "peer add: `-` given but stdin was empty"},
      // A piped key must not smuggle in a second, trusted entry.
      {{"peer", "add", "bob", "-"}, str(kKeyA) + "\nmallory = " + str(kKeyB) + "\n", injected},
      {{"peer", "add", "bob", "-"},
       "ssh-ed25519 \xff\xfe",
       "read stdin: stream did not contain "
       "valid UTF-8"},
      {{"peer", "add", "bob\ndeploy", str(kKeyB)},
       "",
       "peer add: the name holds a line break or bytes that are not UTF-8, which .varn/peers "
       "cannot hold"},
      {{"peer", "add", "\xff", str(kKeyB)},
       "",
       "peer add: the name holds a line break or bytes that are not UTF-8, which .varn/peers "
       "cannot hold"},
      // A name the file's own syntax would cut or hide must not alter another entry.
      {{"peer", "add", "deploy=x", str(kKeyB)}, "", misread("deploy=x")},
      {{"peer", "add", "#bob", str(kKeyB)}, "", misread("#bob")},
      {{"peer", "add", " bob", str(kKeyB)}, "", misread(" bob")},
      {{"peer", "add", "", str(kKeyB)}, "", misread("")},
      {{"peer", "add", "bob"}, "", "peer add requires <name> <pubkey>"},
      {{"peer", "remove"}, "", "peer remove requires <name>"},
      {{"peer", "frob"}, "", "unknown peer subcommand 'frob': use add | remove | list"},
  };
  for (const Case& c : cases) {
    const Result r = s.run(c.args, c.input);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, "varn: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
  // One comparison covers the whole table, since any case that wrote to the registry would leave a
  // difference here.
  EXPECT_EQ(s.read_file(".varn/peers"), before);
}

// A registry that cannot be read is not rewritten from nothing: every peer in it would be lost.
// Neither is it listed as empty, which would read as "no peer is trusted here" by choice.
TEST(Peer, AnUnreadableRegistryIsNeitherRewrittenNorListedAsEmpty) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  // The first line is a well-formed entry, so this also shows that one bad line makes the whole
  // file unreadable instead of yielding the entries that do parse.
  const std::string damaged = "deploy = " + str(kKeyA) + "\n\xff\xfe\n";
  struct Case {
    std::string what;
    std::string error;
  };
  // The order matters: the directory pass removes the regular file left by the pass before it, and
  // a file could not be written over the directory.
  for (const Case& c : {Case{"bytes that are not UTF-8", "stream did not contain valid UTF-8"},
                        Case{"a directory", "not a regular file"}}) {
    SCOPED_TRACE(c.what);
    if (c.what == "a directory") {
      fs::remove(s.work() / ".varn/peers");
      s.make_dir(".varn/peers/inside");
    } else {
      s.write_file(".varn/peers", damaged);
    }
    // Captured after the damage is done, so the last comparison measures only what the commands
    // themselves changed.
    const auto before = store_file_bytes(s.work());
    const std::string refused =
        "refusing to rewrite ./.varn/peers: it exists but could not be read (" + c.error +
        "), and rewriting it would drop every peer it holds — repair or move the file, then run "
        "this again";
    expect_refused(s.run({"peer", "add", "zed", str(kKeyB)}), refusal(refused));
    expect_refused(s.run({"peer", "remove", "deploy"}), refusal(refused));
    expect_refused(
        s.run({"peer", "list"}),
        refusal("cannot list the peers: ./.varn/peers exists but could not be read (" + c.error +
                ") — until it is repaired or moved, no peer in it is known to this "
                "repository"));
    // Just the failing status is pinned here, not the wording; the byte comparison below then
    // covers this command along with the three before it.
    const Result trusted = s.run({"purges", "--trust", std::string(64, 'a')});
    EXPECT_EQ(trusted.status, 1);
    EXPECT_EQ(store_file_bytes(s.work()), before);
  }
}

// What was filed (a key comment piped in from anywhere, a name) reaches the terminal caged.
TEST(Peer, NamesAndKeyCommentsAreCagedWhenListed) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  // Control characters are accepted when filing, unlike line breaks; they are replaced only on
  // output.
  ASSERT_EQ(s.run({"peer", "add", "eve\x1b[2J", "-"}, str(kKeyA) + " \x1b]0;owned\x07x\n").status,
            0);
  // Each control byte appears as the symbol at U+2400 plus its value: 0x1b becomes U+241B and 0x07
  // becomes U+2407. Padding counts that symbol as one column, not its three UTF-8 bytes, so the
  // 7-character name gets 10 spaces.
  EXPECT_EQ(s.run({"peer", "list"}).out,
            "eve\u241b[2J          " + str(kKeyA) + " \u241b]0;owned\u2407x\n");
}

// `-` reads at most a bound far above any key line: an endless input is refused, not drained.
TEST(Peer, AKeyPipedInIsReadUpToABound) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  // 70000 bytes exceed the 65536 limit, and the refusal names the limit, not the amount sent.
  expect_refused(s.run({"peer", "add", "bob", "-"}, std::string(70000, 'a')),
                 refusal("peer add: standard input holds more than 65536 bytes, far more than "
                         "any public key line — give `-` the key line alone"));
  // No peer was added earlier, so the file's absence shows that neither `init` nor the refused add
  // creates it.
  EXPECT_FALSE(fs::exists(s.work() / ".varn/peers"));
}

}  // namespace
}  // namespace varn::test
