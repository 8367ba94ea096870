// `varn edit <change-id>` as a user runs it: the refusals (each leaving the store as it was), the
// two-line report and its operation, the amended version a later `varn new` records in place of
// the reopened one, and a reopened fork head whose files the working tree takes on.

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

struct EditVersion {
  std::string hex;      // 64 hex digits
  std::string letters;  // the change's 32 letters
  std::string short_hex() const { return hex.substr(0, 8); }
  std::string short_letters() const { return letters.substr(0, 8); }
};

// Finalized versions by message, as `varn log --porcelain` lists them.
std::map<std::string, EditVersion> edit_log_versions(const Session& s) {
  std::map<std::string, EditVersion> versions;
  for (const auto& [subject, logged] : logged_versions(s)) {
    versions[subject] = EditVersion{logged.version, change_letters(logged.change)};
  }
  return versions;
}

// "base" (a.txt) and its child "second" (b.txt), both finalized; the working change is fresh.
struct EditRepo {
  Session s;
  EditVersion base;
  EditVersion second;
  EditRepo() {
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file("a.txt", "a\n");
    EXPECT_EQ(s.run({"new", "-m", "base"}).status, 0);
    s.write_file("b.txt", "b\n");
    EXPECT_EQ(s.run({"new", "-m", "second"}).status, 0);
    const auto versions = edit_log_versions(s);
    base = versions.at("base");
    second = versions.at("second");
  }
  std::string edited(const EditVersion& v) const {
    return "editing change " + v.short_letters() + " — reopened version " + v.short_hex() +
           " as the working change\n  finalize (`varn new`) to supersede " + v.short_hex() +
           " with your amended version; `varn undo` walks this back\n";
  }
};

std::string edit_upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(Edit, RefusalsWriteNothing) {
  EditRepo r;
  const std::string descendants = refusal("change " + r.base.letters +
                                          " has descendants — v1 edits only a tip (childless) "
                                          "change");
  const std::string uncaptured = refusal(
      "the tree has uncaptured edits — describe or finalize your work first; `edit` "
      "replaces the working change");
  const std::string in_progress = refusal(
      "a working change is in progress — finalize it (`varn new`) or walk it back (`varn undo` "
      "— rewrites the working tree; `varn op restore` returns it exactly) first; `edit` "
      "replaces the working change");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The prefix is compared byte for byte: upper case matches nothing, and is quoted unchanged.
  const std::string upper = edit_upper(r.second.short_letters());
  const std::vector<Case> clean_cases = {
      {{"edit", "QQ"}, refusal("no change id matching 'QQ'")},
      {{"edit", upper}, refusal("no change id matching '" + upper + "'")},
      {{"edit", r.base.short_letters()}, descendants},
  };
  for (const Case& c : clean_cases) {
    const auto before = store_file_bytes(r.s.work());
    expect_refused(r.s.run(c.args), c.err);
    EXPECT_EQ(store_file_bytes(r.s.work()), before) << c.args[1];
  }

  // An edit on disk that no change records; a new file counts as much as a changed one.
  for (const std::string file : {"a.txt", "new.txt"}) {
    r.s.write_file(file, "edited\n");
    const auto before = store_file_bytes(r.s.work());
    expect_refused(r.s.run({"edit", r.second.short_letters()}), uncaptured);
    EXPECT_EQ(store_file_bytes(r.s.work()), before);
    EXPECT_EQ(r.s.read_file(file), "edited\n");
  }

  // Recorded work in the working change comes first, even before a prefix that matches nothing.
  ASSERT_EQ(r.s.run({"describe", "-m", "wip"}).status, 0);
  for (const std::string& prefix : {std::string("QQ"), r.second.short_letters()}) {
    const auto before = store_file_bytes(r.s.work());
    expect_refused(r.s.run({"edit", prefix}), in_progress);
    EXPECT_EQ(store_file_bytes(r.s.work()), before);
  }
  EXPECT_EQ(r.s.run({"op", "log"}).out.find("edit        "), std::string::npos);
}

TEST(Edit, AOneLetterPrefixTwoChangesShareIsAmbiguous) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  // Sixteen letters begin a change id: among seventeen changes two must share one.
  std::map<char, int> by_first;
  char shared = 0;
  for (int n = 0; n < 17 && shared == 0; ++n) {
    s.write_file("f.txt", std::to_string(n) + "\n");
    ASSERT_EQ(s.run({"new", "-m", "change " + std::to_string(n)}).status, 0);
    by_first.clear();
    for (const auto& [message, version] : edit_log_versions(s)) {
      if (++by_first[version.letters[0]] == 2) shared = version.letters[0];
    }
  }
  ASSERT_NE(shared, 0);
  const std::string prefix(1, shared);
  expect_refused(s.run({"edit", prefix}),
                 refusal("ambiguous change id '" + prefix + "' (" +
                         std::to_string(by_first[shared]) + " matches) — give more letters"));
}

TEST(Edit, ReopensTheTipAndTheNextNewSupersedesIt) {
  EditRepo r;
  expect_ok(r.s.run({"edit", r.second.short_letters()}), r.edited(r.second));
  const std::string log = r.s.run({"op", "log"}).out;
  EXPECT_TRUE(log.starts_with("op 4    edit        edit change " + r.second.short_letters() +
                              " (reopen " + r.second.short_hex() + " for amend)  heads {"))
      << log;
  // The disk already showed the reopened version: nothing there changed.
  EXPECT_EQ(r.s.read_file("b.txt"), "b\n");

  r.s.write_file("b.txt", "b amended\n");
  ASSERT_EQ(r.s.run({"new", "-m", "second amended"}).status, 0);
  const auto versions = edit_log_versions(r.s);
  ASSERT_EQ(versions.size(), 2u);
  const EditVersion amended = versions.at("second amended");
  // Same change, new version; the reopened one is no longer listed.
  EXPECT_EQ(amended.letters, r.second.letters);
  EXPECT_NE(amended.hex, r.second.hex);
  expect_ok(r.s.run({"cat", "b.txt", "HEAD"}), "b amended\n");
  // The next change starts on the amended version, not on the version it superseded.
  const Result status = r.s.run({"status"});
  EXPECT_NE(status.out.find("is empty (no changes since the last `new`)"), std::string::npos)
      << status.out;
  // And it, in turn, is a tip `edit` reopens.
  expect_ok(r.s.run({"edit", r.second.short_letters()}), r.edited(amended));
}

// An amendment that takes out everything the change added is still an amendment: it supersedes
// the reopened version, which must not be left standing over a tree without its files.
TEST(Edit, AnAmendmentThatEmptiesTheChangeStillSupersedesIt) {
  EditRepo r;
  ASSERT_EQ(r.s.run({"edit", r.second.short_letters()}).status, 0);
  fs::remove(r.s.work() / "b.txt");
  ASSERT_EQ(r.s.run({"describe", "-m", "second, undone", "--allow-primary"}).status, 0);
  const Result finalized = r.s.run({"new"});
  ASSERT_EQ(finalized.status, 0) << finalized.err;
  EXPECT_TRUE(finalized.out.starts_with("finalized working change ")) << finalized.out;
  const auto versions = edit_log_versions(r.s);
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions.at("second, undone").letters, r.second.letters);
  EXPECT_FALSE(r.s.run({"cat", "b.txt", "HEAD"}).status == 0);
}

// A root has no parent to keep as the tip, and the version it supersedes stays a head beside the
// amendment: the next change must still start on the amendment.
TEST(Edit, TheNextChangeAfterAnAmendedRootStartsOnTheAmendment) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file("a.txt", "a\n");
  ASSERT_EQ(s.run({"new", "-m", "base"}).status, 0);
  const EditVersion base = edit_log_versions(s).at("base");
  ASSERT_EQ(s.run({"edit", base.short_letters()}).status, 0);
  s.write_file("a.txt", "a amended\n");
  ASSERT_EQ(s.run({"new", "-m", "base amended"}).status, 0);
  const Result status = s.run({"status"});
  EXPECT_NE(status.out.find("is empty (no changes since the last `new`)"), std::string::npos)
      << status.out;
  s.write_file("b.txt", "b\n");
  ASSERT_EQ(s.run({"new", "-m", "next"}).status, 0);
  const auto versions = edit_log_versions(s);
  ASSERT_EQ(versions.size(), 2u);
  expect_ok(s.run({"cat", "a.txt", versions.at("next").short_hex()}), "a amended\n");
}

TEST(Edit, AReopenedForkHeadBringsTheWorkingTreeAlong) {
  EditRepo r;
  // A second line forked from base, where the working copy now stands.
  r.s.pin_tip(r.base.hex);
  fs::remove(r.s.work() / "b.txt");
  r.s.write_file("c.txt", "c\n");
  ASSERT_EQ(r.s.run({"new", "-m", "fork"}).status, 0);

  expect_ok(r.s.run({"edit", r.second.short_letters()}), r.edited(r.second));
  // The working tree shows the reopened change, not the fork it stood on.
  EXPECT_EQ(r.s.read_file("a.txt"), "a\n");
  EXPECT_EQ(r.s.read_file("b.txt"), "b\n");
  EXPECT_FALSE(fs::exists(r.s.work() / "c.txt"));

  // So the amendment records second's files and the change made here, nothing of the fork.
  r.s.write_file("b.txt", "b amended\n");
  ASSERT_EQ(r.s.run({"new", "-m", "second amended"}).status, 0);
  const EditVersion amended = edit_log_versions(r.s).at("second amended");
  expect_ok(r.s.run({"cat", "b.txt", amended.short_hex()}), "b amended\n");
  EXPECT_EQ(r.s.run({"cat", "c.txt", amended.short_hex()}).status, 1);

  // `undo` walks the amendment back, then the edit, returning to the fork.
  ASSERT_EQ(r.s.run({"undo"}).status, 0);
  ASSERT_EQ(r.s.run({"undo"}).status, 0);
  EXPECT_EQ(r.s.read_file("c.txt"), "c\n");
  EXPECT_FALSE(fs::exists(r.s.work() / "b.txt"));
}

}  // namespace
}  // namespace varn::test
