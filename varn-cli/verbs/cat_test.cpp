/*
 * Checks the wording of `varn cat` refusals, then the full read on a test repository. The first
 * test passes hand-built refusals to describe_path_object, so it needs no workspace and can cover
 * all the kinds. The second records two versions, burns one object and drops one key before it
 * calls cat_bytes, so there the kind is worked out from repository state. The lane-withheld and
 * revoked cases appear only in the first test.
 */
#include "varn-cli/verbs/cat.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn-work/position/selectors.hpp"
#include "varn-work/testing/sealed_repo.hpp"

namespace varn::cli {
namespace {

using codec::Oid;
using codec::Visibility;

// Sets just the two leading bytes, which is enough to tell ids apart in messages: these print the
// first four bytes in hex, so cat_id(0xab) reads as ab230000.
Oid cat_id(std::uint8_t first) {
  Oid id;
  id[0] = first;
  id[1] = 0x23;
  return id;
}

// Compares whole messages, not fragments, because the advice differs by case: a grant helps with a
// sealed path, but not with a burned one or one whose embargo key is already held here.
TEST(Cat, RefusalsNameWhichCaseStoppedTheRead) {
  using Kind = PathRefusal::Kind;
  struct Case {
    PathRefusal refusal;
    // Empty when there is no address to show. The text then leaves out the "(object ...)" part, as
    // the last case checks for a sealed path.
    std::optional<Oid> object;
    std::string expected;
  };
  // The rows share one version, the identity "me" and a clock of 1000. With reveal_at 4600 the
  // wait is 4600 - 1000 = 3600 seconds, and 4600 seconds after the epoch is 01:16:40. The two
  // embargo rows differ only in key_held, and the sealed rows show that named holders replace "me"
  // in the first clause but not in the suggested grant command.
  for (const Case& c : std::vector<Case>{
           {{Kind::kNotInTree, 0},
            std::nullopt,
            "src/a.txt is not in the tree at ab230000 — that change never recorded it. Nothing "
            "was printed: empty output here would read as an empty file rather than an absent "
            "one."},
           {{Kind::kBurned, 0},
            cat_id(0xcd),
            "src/a.txt was burned at ab230000 (object cd230000) — its bytes were destroyed on "
            "purpose (ADR 0038), so no key and no grant will ever open it again. `varn log --path "
            "src/a.txt` still shows where it was."},
           {{Kind::kStillEmbargoed, 4600, true},
            cat_id(0xcd),
            "src/a.txt is embargoed at ab230000 (object cd230000) until 4600 (1970-01-01 01:16:40 "
            "UTC) — a time check over a key this repository holds: the key waits in its escrow "
            "and is released to no one, its author included (ADR 0007), until the clock reaches "
            "that time, so no grant opens it early. It is 3600 seconds away on this repo's "
            "clock."},
           {{Kind::kStillEmbargoed, 4600, false},
            cat_id(0xcd),
            "src/a.txt is embargoed at ab230000 (object cd230000) until 4600 (1970-01-01 01:16:40 "
            "UTC) — this position holds no key for it: the key stays where the content was sealed "
            "or granted (a lane made without `--hold-restricted` receives none), and reaches this "
            "position only once released after that time. It is 3600 seconds away on this repo's "
            "clock."},
           {{Kind::kLaneWithheld, 0},
            cat_id(0xcd),
            "src/a.txt is restricted at ab230000 (object cd230000) with me among its holders, but "
            "this lane holds no restricted keys — it was made without `--hold-restricted`, so it "
            "opens no restricted path, its holders' included. Read it in the primary, or make a "
            "lane that holds them: `varn lane new --hold-restricted`. Nothing was printed and "
            "nothing was written: ciphertext is not the file."},
           {{Kind::kSealed, 0},
            cat_id(0xcd),
            "src/a.txt is sealed to me at ab230000 (object cd230000) — the content is recorded "
            "but this identity holds no live key for it (never granted, or a grant that has since "
            "expired). Ask a holder to run `varn grant src/a.txt me`. Nothing was printed and "
            "nothing was written: ciphertext is not the file."},
           {{Kind::kSealed, 0, false, {"bob", "carol"}},
            cat_id(0xcd),
            "src/a.txt is sealed to bob,carol at ab230000 (object cd230000) — the content is "
            "recorded but this identity holds no live key for it (never granted, or a grant that "
            "has since expired). Ask a holder to run `varn grant src/a.txt me`. Nothing was "
            "printed and nothing was written: ciphertext is not the file."},
           {{Kind::kRevoked, 0},
            cat_id(0xcd),
            "src/a.txt is sealed at ab230000 (object cd230000) — a holder revoked this "
            "identity's key of this path (`varn maroon --hard`), so this identity holds none that "
            "opens it, and replaying an earlier grant does not bring one back. Nothing was "
            "printed and nothing was written: ciphertext is not the file."},
           {{Kind::kMissing, 0},
            cat_id(0xcd),
            "src/a.txt is recorded at ab230000 (object cd230000), but this store does not hold "
            "that object: it never arrived (a fetch cut short, or one that ran while its host was "
            "being pushed to) or it was lost here. `varn pull` takes it in from a host that holds "
            "it, and `varn verify` lists every object this store lacks. Nothing was printed: "
            "empty output here would read as an empty file."},
           {{Kind::kSealed, 0},
            std::nullopt,
            "src/a.txt is sealed to me at ab230000 — the content is recorded but this identity "
            "holds no live key for it (never granted, or a grant that has since expired). Ask a "
            "holder to run `varn grant src/a.txt me`. Nothing was printed and nothing was "
            "written: ciphertext is not the file."},
       }) {
    // A path stored with backslashes is shown with forward slashes.
    EXPECT_EQ(describe_path_object(c.refusal, "src\\a.txt", cat_id(0xab), c.object, "me", 1000),
              c.expected);
  }
}

// Sets only the target and leaves the other fields at their defaults.
core::Tombstone burn_mark(const Oid& address) {
  core::Tombstone mark;
  mark.target = address;
  return mark;
}

// Goes through cat_bytes, so the choice of version, the lookup of the path and the classification
// of the read are exercised together.
TEST(Cat, PrintsRecordedBytesOrRefusesWithTheReason) {
  testing::SealedRepo repo;  // identity "me", clock 1000
  // The length is given because the first byte is NUL: built from the literal alone, the string
  // would be empty. The CR LF pair and the bytes that are not UTF-8 would expose any text
  // conversion on the way out.
  const std::string binary("\x00\xff\xfe\r\n\x01", 6);
  const Oid bin = repo.seal(binary);
  const Oid empty = repo.seal("");
  // "me" is not among the holders, so the read must end in the sealed refusal.
  const Oid theirs = repo.seal("t", Visibility::restricted({"bob"}));
  // The repository clock stands at 1000, so this embargo is still shut while the one at 500 below
  // has passed.
  const Oid soon = repo.seal("s", Visibility::embargoed(4600));
  const Oid passed = repo.seal("p", Visibility::embargoed(500));
  const Oid burnt = repo.seal("b");
  // An entry whose object never reached this store.
  const Oid absent = cat_id(0xee);
  // Only this older version records "gone", which lets the same path be refused at the current
  // change and printed one change back.
  const Oid old = repo.version({{"bin", bin}, {"gone", repo.seal("was here\n")}});
  // Made last and with `old` as its parent, so it is the current change and HEAD~1 leads to `old`.
  const Oid now = repo.version({{"absent", absent},
                                {"bin", bin},
                                {"burnt", burnt},
                                {"empty", empty},
                                {"passed", passed},
                                {"soon", soon},
                                {"theirs", theirs}},
                               {old});
  // Added after the versions are built: the entry stays in the tree, and the burn mark alone turns
  // the read into a refusal.
  repo.handle.engine.burn.emplace(burnt, burn_mark(burnt));
  // A key that never arrived: the embargo has passed, and still nothing opens it.
  repo.handle.engine.keyring.erase(passed);
  // Both places have to be emptied, since a key may be held either released or in escrow.
  repo.handle.engine.escrow.erase(passed);

  // Folds both outcomes into one string. The "refused: " prefix keeps a refusal apart from printed
  // bytes, above all from an empty file, which gives "".
  const auto cat = [&repo](std::string_view path, std::optional<std::string> change = {}) {
    auto bytes = cat_bytes(repo.handle, path, change);
    return bytes ? std::string(bytes->begin(), bytes->end()) : "refused: " + bytes.error().message;
  };
  const std::string at = short_version(now);
  EXPECT_EQ(cat("bin"), binary);
  EXPECT_EQ(cat("empty"), "");
  EXPECT_EQ(cat("gone"), "refused: gone is not in the tree at " + at +
                             " — that change never recorded it. Nothing was printed: empty output "
                             "here would read as an empty file rather than an absent one.");
  EXPECT_EQ(cat("gone", "HEAD~1"), "was here\n");
  // A 12-digit hex prefix of the id names the change as well as a relative selector does.
  EXPECT_EQ(cat("gone", codec::hex_encode(old).substr(0, 12)), "was here\n");
  // The holders the seal names, not the reader who lacks the key.
  EXPECT_TRUE(cat("theirs").starts_with("refused: theirs is sealed to bob at " + at))
      << cat("theirs");
  // An embargo that has passed is no longer reported as one. Without a key the path counts as
  // sealed, and since this seal names no holders the text falls back to the reader.
  EXPECT_TRUE(cat("passed").starts_with("refused: passed is sealed to me at " + at));
  EXPECT_TRUE(cat("burnt").starts_with("refused: burnt was burned at " + at));
  EXPECT_TRUE(cat("absent").starts_with("refused: absent is recorded at " + at +
                                        " (object ee230000), but this store does not hold that "
                                        "object"))
      << cat("absent");
  EXPECT_TRUE(cat("soon").starts_with("refused: soon is embargoed at " + at));
  // Both embargo wordings end in this sentence, so the check holds whether or not the key is in
  // escrow; the table above tells the two apart.
  EXPECT_TRUE(cat("soon").ends_with("It is 3600 seconds away on this repo's clock."))
      << cat("soon");
  // The word after the path fails to resolve to a change, so the message names that word and says
  // nothing about the path.
  EXPECT_EQ(cat("bin", "zz"), "refused: no change matching 'zz'");
}

}  // namespace
}  // namespace varn::cli
