// `peer`: the registry of identities this repository knows by name, listed, added to (a key typed
// or piped in) and removed from, and the file `.varn/peers` it lives in.

#include <gtest/gtest.h>

#include <string>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

constexpr std::string_view kKeyA =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIP+cRpHFfB3WvfxHRc0O41d7KHUG9bPevWvdUnPOj9cB";
constexpr std::string_view kKeyB =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEw4xWBu9Tj3IyUbZc0mTlKLCkV7zFfQwsT7V9YwZ6Kx";

std::string str(std::string_view text) {
  return std::string(text);
}

TEST(Peer, ListsAddsAndRemovesInNameOrder) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  const std::string none = "no peers registered  (use `varn peer add <name> <pubkey>`)\n";
  EXPECT_EQ(s.run({"peer"}).out, none);
  EXPECT_EQ(s.run({"peer", "ls"}).out, none);

  const Result added = s.run({"peer", "add", "deploy", str(kKeyA)});
  EXPECT_EQ(added.status, 0);
  EXPECT_EQ(added.out, "registered peer 'deploy'\n");
  EXPECT_EQ(s.run({"peer", "add", "Zed", "-"}, "\n  " + str(kKeyB) + " zed@varn \n").out,
            "registered peer 'Zed'\n");
  EXPECT_EQ(s.run({"peer", "add", "a-name-longer-than-16", str(kKeyA)}).status, 0);

  EXPECT_EQ(s.run({"peer", "list"}).out, "Zed              " + str(kKeyB) +
                                             " zed@varn\na-name-longer-than-16 " + str(kKeyA) +
                                             "\ndeploy           " + str(kKeyA) + "\n");
  EXPECT_EQ(s.read_file(".varn/peers"), "Zed = " + str(kKeyB) +
                                            " zed@varn\na-name-longer-than-16 = " + str(kKeyA) +
                                            "\ndeploy = " + str(kKeyA) + "\n");

  EXPECT_EQ(s.run({"peer", "rm", "a-name-longer-than-16"}).out,
            "removed peer 'a-name-longer-than-16'\n");
  EXPECT_EQ(s.run({"peer", "remove", "nobody"}).out, "removed peer 'nobody'\n");
  EXPECT_EQ(s.read_file(".varn/peers"),
            "Zed = " + str(kKeyB) + " zed@varn\ndeploy = " + str(kKeyA) + "\n");
}

TEST(Peer, ReadsAHandWrittenFileAndRewritesItPlainly) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file(".varn/peers",
               "# who we trust\n\ndeploy = " + str(kKeyA) + "\r\naudit=" + str(kKeyB) +
                   " his comment\n   \t \ndeploy = " + str(kKeyB) + "\nno equals sign here\n");
  EXPECT_EQ(s.run({"peer", "list"}).out, "audit            " + str(kKeyB) +
                                             " his comment\ndeploy           " + str(kKeyB) + "\n");
  ASSERT_EQ(s.run({"peer", "add", "zed", str(kKeyA)}).status, 0);
  EXPECT_EQ(s.read_file(".varn/peers"), "audit = " + str(kKeyB) + " his comment\ndeploy = " +
                                            str(kKeyB) + "\nzed = " + str(kKeyA) + "\n");
}

TEST(Peer, RefusesWhatItCannotFile) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  ASSERT_EQ(s.run({"peer", "add", "deploy", str(kKeyA)}).status, 0);
  const std::string before = s.read_file(".varn/peers");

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
  EXPECT_EQ(s.read_file(".varn/peers"), before);
}

// A registry that cannot be read is not rewritten from nothing: every peer in it would be lost.
TEST(Peer, AnUnreadableRegistryIsNotRewritten) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  const std::string damaged = "deploy = " + str(kKeyA) + "\n\xff\xfe\n";
  s.write_file(".varn/peers", damaged);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"peer", "add", "zed", str(kKeyB)},
        std::vector<std::string>{"peer", "remove", "deploy"},
        std::vector<std::string>{"purges", "--trust", std::string(64, 'a')}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const Result r = s.run(args);
    EXPECT_EQ(r.status, 1);
    if (args[0] == "peer") {
      EXPECT_NE(r.err.find(".varn/peers"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("left as it is"), std::string::npos) << r.err;
    }
    EXPECT_EQ(s.read_file(".varn/peers"), damaged);
  }
}

}  // namespace
}  // namespace varn::test
