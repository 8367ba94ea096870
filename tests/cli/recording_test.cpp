// The main road: `describe -m` records and names the working change, `new` captures, runs the
// `finalize` gates, signs, starts the next working change and tells what was sealed for the first
// time. Around them: the refusals that keep a signature from making a mistake permanent.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

struct Repo {
  Session s;
  Repo() {
    const Result init = s.run({"init", "--identity", "alice"});
    EXPECT_EQ(init.status, 0) << init.err;
  }
  Result run(const std::vector<std::string>& args) const { return s.run(args); }
  bool exists(const fs::path& rel) const { return fs::exists(s.work() / rel); }
  // Whether the operation log holds the text in one of its records.
  bool logged(std::string_view text) const {
    return s.read_file(".varn/ops").find(text) != std::string::npos;
  }
};

// The 8 hex digits after "working change " in a report line.
std::string hex8_in(const std::string& out) {
  const std::string_view marker = "working change ";
  const std::size_t at = out.find(marker);
  if (at == std::string::npos) return "(none in: " + out + ")";
  return out.substr(at + marker.size(), 8);
}

std::string describe_line(const std::string& hex8, std::string_view message) {
  return "described working change " + hex8 + " as \"" + std::string(message) + "\"\n";
}

// Whether the line is the prefix, then 32 change-id letters, then a line feed.
bool fresh_change_line(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix) || line.size() != prefix.size() + 33) return false;
  const std::string_view letters = line.substr(prefix.size(), 32);
  return line.back() == '\n' &&
         letters.find_first_not_of("klmnopqrstuvwxyz") == std::string_view::npos;
}

bool finalized_line(std::string_view line, const std::string& hex8) {
  return fresh_change_line(line, "finalized working change " + hex8 + "; started fresh change ");
}

bool nothing_to_finalize(std::string_view out) {
  return fresh_change_line(out, "nothing to finalize; started fresh change ");
}

constexpr std::string_view kUndescribed =
    "refusing to sign an un-described working change — its message becomes the permanent "
    "subject on git `main`\n"
    "  name it:        varn describe -m \"<subject>\"\n"
    "  or in one step: varn new -m \"<subject>\"\n"
    "  (your edits are captured and safe — only the signature was withheld)";

TEST(Recording, DescribeNamesAndNewSignsAndStartsAFreshChange) {
  Repo repo;
  repo.s.write_file("a.txt", "one\n");
  const Result described = repo.run({"describe", "-m", "first"});
  const std::string hex8 = hex8_in(described.out);
  expect_ok(described, describe_line(hex8, "first"));
  // The same tree under the same name is the same version.
  expect_ok(repo.run({"describe", "-m", "first"}), describe_line(hex8, "first"));
  // A control character in the message is echoed as its picture, the message's lines kept.
  const Result escaped = repo.run({"describe", "-m", "red \x1b[31m\nbell \x07"});
  expect_ok(escaped, describe_line(hex8_in(escaped.out), "red \u241B[31m\nbell \u2407"));
  expect_ok(repo.run({"describe", "-m", "first"}), describe_line(hex8, "first"));
  EXPECT_TRUE(repo.logged("named \"first\""));

  const Result finalized = repo.run({"new"});
  ASSERT_EQ(finalized.status, 0) << finalized.err;
  EXPECT_EQ(hex8_in(finalized.out), hex8);
  const std::string head = finalized.out.substr(0, finalized.out.find('\n') + 1);
  EXPECT_TRUE(finalized_line(head, hex8)) << head;
  EXPECT_EQ(finalized.out.substr(head.size()),
            "first-seal summary (1 new path):\n"
            "  internal  a.txt\n");
  EXPECT_EQ(finalized.err, "varn: signed " + hex8 +
                               " (1 path) directly on the working tree (no lane). `varn undo` "
                               "steps this back.\n");
  EXPECT_FALSE(repo.exists(".varn/working"));
  EXPECT_EQ(fs::file_size(repo.s.work() / ".varn/next-change"), 16u);
  EXPECT_EQ(repo.s.read_file("a.txt"), "one\n");
  EXPECT_TRUE(repo.logged("finalize " + hex8));

  const Result again = repo.run({"new"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(nothing_to_finalize(again.out)) << again.out;
  EXPECT_EQ(again.err, "");
  EXPECT_TRUE(repo.logged("new (nothing to finalize)"));
}

TEST(Recording, NewMessageNamesSignsAndSummarizesOnlyWhatIsNew) {
  Repo repo;
  repo.s.write_file("a.txt", "one\n");
  ASSERT_EQ(repo.run({"new", "-m", "first"}).status, 0);
  repo.s.write_file("a.txt", "one, edited\n");
  repo.s.write_file("docs/b.md", "two\n");
  repo.s.write_file("docs/c.md", "three\n");
  const Result second = repo.run({"new", "--message", "second", "--json"});
  ASSERT_EQ(second.status, 0) << second.err;
  const std::string hex8 = hex8_in(second.out);
  EXPECT_EQ(second.out.substr(second.out.find('\n') + 1),
            "first-seal summary (2 new paths):\n"
            "  internal  docs/b.md\n"
            "  internal  docs/c.md\n");
  EXPECT_EQ(second.err, "varn: signed " + hex8 +
                            " (3 paths) directly on the working tree (no lane). `varn undo` "
                            "steps this back.\n");
  // Nothing changed since: the working change records nothing and is not signed.
  const Result unchanged = repo.run({"new", "-m", "third"});
  EXPECT_TRUE(nothing_to_finalize(unchanged.out)) << unchanged.out;
}

TEST(Recording, AnUndescribedChangeIsCapturedButNotSigned) {
  Repo repo;
  repo.s.write_file("a.txt", "one\n");
  expect_refused(repo.run({"new"}), refusal(kUndescribed));
  // The edits are recorded, unsigned, under the placeholder description.
  EXPECT_TRUE(repo.exists(".varn/working"));
  const Result named = repo.run({"describe", "-m", "named now"});
  ASSERT_EQ(named.status, 0) << named.err;
  const Result finalized = repo.run({"new"});
  ASSERT_EQ(finalized.status, 0) << finalized.err;
  EXPECT_EQ(hex8_in(finalized.out), hex8_in(named.out));
}

TEST(Recording, StrayWordsAndAMissingMessageAreRefusedBeforeTheOpen) {
  const Session outside;  // no repository: the words are checked first
  const std::string tail =
      " takes no positional arguments.\n"
      "  A shell that does not escape an embedded double quote splits one -m argument into "
      "several; the extra pieces would be dropped and the subject recorded truncated, "
      "permanently once `varn new` signs it.\n"
      "  In PowerShell, single-quote the message and write inner quotes as \\\" — see AGENTS.md, "
      "\"Subjects: keep PowerShell out of `describe -m`\".";
  expect_refused(outside.run({"new", "oops"}),
                 refusal("unexpected argument \"oops\" after -m — `varn new`" + tail));
  expect_refused(outside.run({"describe", "-m", "my \"quoted", "subject\""}),
                 refusal("unexpected argument \"subject\\\"\" after -m — `varn describe`" + tail));
  const Result json = outside.run({"new", "-m", "x", "oops", "--json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_TRUE(json.out.find("\"code\":\"bad_flag_value\"") != std::string::npos ||
              json.err.find("\"code\":\"bad_flag_value\"") != std::string::npos)
      << json.out << json.err;
  expect_refused(outside.run({"describe"}), refusal("describe requires -m <message>"));
  expect_refused(outside.run({"describe", "--json"}),
                 "{\"contract\":14,\"error\":{\"code\":"
                 "\"error\",\"message\":\"describe requires "
                 "-m <message>\"}}\n");
}

TEST(Recording, AMessageIsPrintedAsWritten) {
  Repo repo;
  repo.s.write_file("a.txt", "one\n");
  const Result quoted = repo.run({"describe", "-m", "say \"hi\"", "--json"});
  expect_ok(quoted, describe_line(hex8_in(quoted.out), "say \"hi\""));
}

TEST(Recording, ADemotionNeedsItsAllowance) {
  Repo repo;
  repo.s.write_file(".varnattributes", "secret.txt restricted=alice\n");
  repo.s.write_file("secret.txt", "s\n");
  ASSERT_EQ(repo.run({"new", "-m", "sealed"}).status, 0);
  repo.s.write_file(".varnattributes", "secret.txt internal\n");
  const std::string refused =
      "refusing to demote visibility of secret.txt: an attributes change would re-seal private "
      "content more readably; restore the .varnattributes rule, or re-run with "
      "`--allow-demote <path>` to demote deliberately";
  expect_refused(repo.run({"describe", "-m", "open it"}), refusal(refused));
  expect_refused(repo.run({"new", "-m", "open it"}), refusal(refused));
  const Result allowed = repo.run({"new", "-m", "open it", "--allow-demote", "secret.txt"});
  EXPECT_EQ(allowed.status, 0) << allowed.err;
}

TEST(Recording, PublishingNeedsConsentByName) {
  Repo repo;
  repo.s.write_file(".varnattributes", "README.md published\n");
  repo.s.write_file("README.md", "hello world\n");
  expect_refused(repo.run({"new", "-m", "publish"}),
                 refusal("refusing to publish README.md to the anonymous world (its "
                         "`.varnattributes` `published` rule reveals it to `@world`). Re-run with "
                         "`--allow-publish <path>` to publish deliberately (a secret-shaped name "
                         "needs `--allow-reveal <path>` too)"));
  EXPECT_FALSE(repo.exists(".varn/working"));
  const Result published = repo.run({"new", "-m", "publish", "--allow-publish", "README.md"});
  ASSERT_EQ(published.status, 0) << published.err;
  EXPECT_EQ(published.out.substr(published.out.find('\n') + 1),
            "first-seal summary (2 new paths):\n"
            "  internal  .varnattributes\n"
            "  published  README.md\n");
}

TEST(Recording, ASecretShapedNameOrALockoutIsRefusedAtBothVerbs) {
  Repo repo;
  repo.s.write_file(".env", "TOKEN=1\n");
  const std::string mis_seal =
      "refusing to seal .env at the Internal tier: it matches a built-in secret-shaped name and "
      "resolves Internal only by fallthrough (no .varnattributes rule names it).";
  for (const std::vector<std::string>& verb : {std::vector<std::string>{"describe", "-m", "x"},
                                               std::vector<std::string>{"new", "-m", "x"}}) {
    const Result refused = repo.run(verb);
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.starts_with("varn: " + mis_seal)) << refused.err;
    EXPECT_FALSE(repo.exists(".varn/working"));
  }
  const Result json = repo.run({"describe", "-m", "x", "--json"});
  EXPECT_TRUE(json.err.find("\"code\":\"mis_seal\"") != std::string::npos) << json.err;
  // A bare `new` judges the capture it is about to sign just the same.
  EXPECT_TRUE(repo.run({"new"}).err.starts_with("varn: " + mis_seal));
  const Result allowed = repo.run({"new", "-m", "x", "--allow-reveal", ".env"});
  ASSERT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_NE(allowed.out.find("  internal  .env\n"), std::string::npos) << allowed.out;

  repo.s.write_file(".varnattributes", "k.txt restricted=bob\n");
  repo.s.write_file("k.txt", "key\n");
  for (const std::vector<std::string>& verb : {std::vector<std::string>{"describe", "-m", "y"},
                                               std::vector<std::string>{"new", "-m", "y"}}) {
    const Result refused = repo.run({verb[0], verb[1], verb[2], "--json"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.find("\"code\":\"lockout\"") != std::string::npos) << refused.err;
  }
  EXPECT_FALSE(repo.exists(".varn/working"));
  const Result locked_out = repo.run({"new", "-m", "y", "--allow-lockout", "k.txt"});
  EXPECT_EQ(locked_out.status, 0) << locked_out.err;
}

TEST(Recording, OutOfViewLeftoversAreNeverDeleted) {
  Repo repo;
  repo.s.write_file("docs/d.md", "d\n");
  repo.s.write_file("out.txt", "o\n");
  ASSERT_EQ(repo.run({"new", "-m", "base"}).status, 0);
  repo.s.write_file(".varn/view", "docs/**\n");
  repo.s.write_file("out.txt", "edited\n");
  const Result refused = repo.run({"new", "-m", "second"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(
      refused.err.starts_with("varn: refusing to prune: 1 path outside the view holds "
                              "edits no change records"))
      << refused.err;
  EXPECT_EQ(repo.s.read_file("out.txt"), "edited\n");
  // An unedited leftover is not deleted either: only `view --prune` removes files.
  repo.s.write_file("out.txt", "o\n");
  repo.s.write_file("docs/d.md", "d, edited\n");
  const Result described = repo.run({"describe", "-m", "third"});
  EXPECT_EQ(described.status, 0) << described.err;
  EXPECT_EQ(repo.s.read_file("out.txt"), "o\n");
}

TEST(Recording, NamingOnASharedPrimaryNeedsAllowPrimary) {
  Repo repo;
  repo.s.write_file("a.txt", "one\n");
  ASSERT_EQ(repo.run({"new", "-m", "base"}).status, 0);
  repo.s.write_file(".varn/lanes/lane1/path", (repo.s.work() / "lanes/lane1").string());
  repo.s.write_file(".varn/lanes/lane1/heartbeat", "1");
  repo.s.write_file("a.txt", "two\n");
  const std::string refused =
      "refusing to name a change on the PRIMARY working tree — 1 lane live over this store, and "
      "the primary does not author: it catches up, spawns and reaps lanes, and serves reads (map "
      "#983, ADR 0058)\n"
      "  your edits are captured and safe — the tree was recorded (unnamed, unsigned) before this "
      "refusal; nothing was signed and nothing is lost\n"
      "  1 path holds uncaptured work, listed exactly as `varn lane take` accepts it:\n"
      "    a.txt\n"
      "  move the work into a lane and name it there:\n"
      "    varn lane new --ticket <ticket-id>\n"
      "    varn lane take <ticket-id> a.txt\n"
      "  sure this shared tree is yours right now? `--allow-primary` overrides — the same "
      "assertion review-open and land spend (ADR 0050)";
  expect_refused(repo.run({"describe", "-m", "named"}), refusal(refused));
  EXPECT_TRUE(repo.exists(".varn/working"));
  const Result allowed = repo.run({"describe", "-m", "named", "--allow-primary"});
  EXPECT_EQ(allowed.status, 0);
  EXPECT_EQ(allowed.out, describe_line(hex8_in(allowed.out), "named"));
  EXPECT_EQ(allowed.err,
            "--allow-primary: `describe` named a change on the PRIMARY working tree — you "
            "asserted this shared tree is yours right now (1 lane live over this store; "
            "review-open and land spend the same flag, ADR 0050)\n");
  const Result signed_here = repo.run({"new"});
  ASSERT_EQ(signed_here.status, 0) << signed_here.err;
  EXPECT_EQ(signed_here.err, "varn: signed " + hex8_in(allowed.out) +
                                 " (1 path) on the PRIMARY working tree, and 1 lane live over "
                                 "this store — they share it. `varn lane new` isolates work that "
                                 "should not touch this tree, and `varn undo` steps this back.\n");

  // `new -m` names too: the override note comes first, then the signed note.
  repo.s.write_file("a.txt", "three\n");
  const Result named_and_signed = repo.run({"new", "-m", "third", "--allow-primary"});
  ASSERT_EQ(named_and_signed.status, 0) << named_and_signed.err;
  EXPECT_EQ(named_and_signed.err,
            "--allow-primary: `new -m` named a change on the PRIMARY working tree — you asserted "
            "this shared tree is yours right now (1 lane live over this store; review-open and "
            "land spend the same flag, ADR 0050)\nvarn: signed " +
                hex8_in(named_and_signed.out) +
                " (1 path) on the PRIMARY working tree, and 1 lane live over this store — they "
                "share it. `varn lane new` isolates work that should not touch this tree, and "
                "`varn undo` steps this back.\n");
}

TEST(Recording, AStoreFromAnotherMachineIsRehomedBeforeAnythingIsRecorded) {
  Repo repo;
  repo.s.write_file("a.txt", "one\n");
  repo.s.write_file(".varn/materialized-by", "0123456789abcdef0123456789abcdef\n");
  for (const std::vector<std::string>& verb : {std::vector<std::string>{"describe", "-m", "x"},
                                               std::vector<std::string>{"new", "-m", "x"}}) {
    const Result refused = repo.run(verb);
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.starts_with(
        "varn: this repo's `.varn` was copied from another machine, and its files have not been "
        "materialized here yet.\n"))
        << refused.err;
    EXPECT_FALSE(repo.exists(".varn/working"));
  }
  const Result json = repo.run({"describe", "-m", "x", "--json"});
  EXPECT_TRUE(json.err.find("\"code\":\"unmaterialized_arrival\"") != std::string::npos)
      << json.err;
}

TEST(Recording, LockedCustodyRecordsNothing) {
  Repo repo;
  repo.s.write_file("a.txt", "one\n");
  repo.s.set_env("VARN_PASSPHRASE", "pass");
  ASSERT_EQ(repo.run({"id", "lock"}).status, 0);
  repo.s.unset_env("VARN_PASSPHRASE");
  ASSERT_EQ(repo.run({"lock"}).status, 0);
  const std::string locked = refusal(
      "custody is passphrase-locked: .varn/id is encrypted and no unlock is present — set "
      "VARN_PASSPHRASE or run `varn unlock` (the session lasts until `varn lock`)");
  expect_refused(repo.run({"describe", "-m", "x"}), locked);
  expect_refused(repo.run({"new", "-m", "x"}), locked);
  EXPECT_FALSE(repo.exists(".varn/working"));
}

TEST(Recording, AFinalizeGateRefusesTheSignatureNotTheName) {
  Repo repo;
  repo.s.write_file(".varn/gates", "lint finalize honored false\n");
  repo.s.write_file("a.txt", "one\n");
  const Result refused = repo.run({"new", "-m", "named"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(
      refused.err.starts_with("varn: varn new refused by a declared gate:\n"
                              "  gate 'lint' exited 1: false\n"))
      << refused.err;
  const Result json = repo.run({"new", "--json"});
  EXPECT_TRUE(json.err.find("\"code\":\"gate_refused\"") != std::string::npos) << json.err;
  // The name was recorded before the gates ran; nothing was signed.
  EXPECT_TRUE(repo.exists(".varn/working"));
  EXPECT_FALSE(repo.logged("finalize "));

  // --skip-gates skips an honored gate, signs, and says so in the operation log.
  const Result skipped = repo.run({"new", "--skip-gates"});
  ASSERT_EQ(skipped.status, 0) << skipped.err;
  EXPECT_TRUE(repo.logged("break-glass: --skip-gates skipped lint"));
  EXPECT_FALSE(repo.exists(".varn/working"));

  // A required gate runs all the same.
  repo.s.write_file(".varn/gates", "policy finalize required false\n");
  repo.s.write_file("a.txt", "two\n");
  const Result required = repo.run({"new", "-m", "second", "--skip-gates"});
  EXPECT_EQ(required.status, 1);
  EXPECT_TRUE(
      required.err.starts_with("varn: varn new refused by a declared gate:\n"
                               "  gate 'policy' exited 1: false\n"))
      << required.err;
}

// `new` with nothing to finalize on a fork keeps the view on the line the disk shows: following
// the first head instead would move it to the other line without touching the tree, and the next
// change would carry this line's files onto that one.
TEST(Recording, NothingToFinalizeOnAForkKeepsTheViewOnItsLine) {
  const std::vector<std::vector<std::string>> finalizing = {{"new", "-m", "x"}, {"new"}};
  for (const std::vector<std::string>& words : finalizing) {
    SCOPED_TRACE(words.size() == 1 ? "new" : "new -m x");
    Session s;
    init_three_change_line(s);
    s.write_file("d.txt", "d.txt\n");
    ASSERT_EQ(s.run({"new", "-m", "fourth"}).status, 0);
    // "third" again, straight on "base": a second head beside "fourth".
    const Result duplicated = s.run({"duplicate", "HEAD~1", "--after", "HEAD~3"});
    ASSERT_EQ(duplicated.status, 0) << duplicated.err;
    const auto current_head = [&] {
      for (const std::string& line : text_lines(s.run({"heads", "--porcelain"}).out)) {
        const std::vector<std::string> fields = tab_fields(line);
        if (fields.size() == 12 && fields[0] == "@") return fields[11];
      }
      return std::string("(no current head)");
    };
    ASSERT_EQ(current_head(), "fourth");

    const Result finalized = s.run(words);
    ASSERT_EQ(finalized.status, 0) << finalized.err;
    EXPECT_TRUE(nothing_to_finalize(finalized.out)) << finalized.out;
    EXPECT_EQ(current_head(), "fourth");
    // The disk holds nothing the view does not.
    const std::string status = s.run({"status"}).out;
    EXPECT_TRUE(status.ends_with(" is empty (no changes since the last `new`)\n")) << status;

    // The next change goes on "fourth", holding exactly its one edit.
    s.write_file("a.txt", "a.txt, edited\n");
    ASSERT_EQ(s.run({"new", "-m", "fifth"}).status, 0);
    std::map<std::string, std::string> version_of, parent_of;
    for (const std::string& line : text_lines(s.run({"log", "--porcelain"}).out)) {
      const std::vector<std::string> fields = tab_fields(line);
      if (fields.size() < 12 || fields[0] != "*") continue;
      version_of[fields.back()] = fields[1];
      parent_of[fields.back()] = fields[8];
    }
    EXPECT_EQ(parent_of["fifth"], version_of["fourth"]);
    const Result shown = s.run({"show", "--stat", "HEAD"});
    EXPECT_NE(shown.out.find("a.txt"), std::string::npos) << shown.out;
    EXPECT_EQ(shown.out.find("d.txt"), std::string::npos) << shown.out;
  }
}

}  // namespace
}  // namespace varn::test
