/*
 * Checks each piece of a mirror commit on its own, then the finished commit: time, author,
 * repository identity, signature, nested tree and signed text. The choices between several sources
 * or parents are driven by tables, whose case name is printed when an expectation fails. Where git
 * objects are needed, a scratch repository supplies blobs, trees and parent commits, and results
 * are read back through libgit2 instead of being taken from the function's answer alone. Refusals
 * are tested beside the successes, since a bad name, path or message must stop the commit from
 * being written.
 */
#include "varn-work/ferry/mirror_commit.hpp"

#include <git2.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "varn-identity/peers.hpp"
#include "varn-work/testing/mirror_git_repo.hpp"
#include "varn-work/testing/sealed_repo.hpp"

namespace varn::work {
namespace {

using testing::MirrorGitRepo;

// Repeating one byte makes the printed digits predictable: fill 9 appears as 0909090909090909 in
// the missing-generation error below.
codec::Oid mirror_commit_oid(std::uint8_t fill) {
  codec::Oid id;
  id.bytes.fill(fill);
  return id;
}

// A patterned key is enough, because these tests encode and compare keys and sign nothing with
// them.
codec::PublicKey mirror_commit_key(std::uint8_t fill) {
  codec::PublicKey key;
  key.bytes.fill(fill);
  return key;
}

// The expected time is the larger of the base and the largest parent time plus one, where the base
// is the recorded time or, without one, 1600000000 plus the generation.
TEST(CommitTime, BaseTimeAndParents) {
  MirrorGitRepo git;
  const git_oid tree = git.tree({});
  const git_oid at10 = git.commit(tree, 10, {});
  const git_oid at20 = git.commit(tree, 20, {});
  const git_oid at100 = git.commit(tree, 100, {});
  // Version 1 has generation 5, which gives 1600000005 when nothing is recorded. Version 9 is left
  // out on purpose for the missing-generation case.
  const GenerationMap generations = {{mirror_commit_oid(1), 5}, {mirror_commit_oid(2), 0}};
  struct Case {
    const char* name;
    std::vector<git_oid> parents;
    std::optional<std::uint64_t> recorded;
    std::int64_t seconds;
  };
  // With parents at 10 and 20 and a recorded 20, the result is max(20, 20 + 1) = 21; looking only
  // at the first parent would wrongly keep 20. A recorded 21 already clears the largest parent and
  // stays as it is, and the parents are swapped there so that their order cannot matter.
  const std::vector<Case> cases = {
      {"generation, no parents", {}, std::nullopt, 1600000005},
      {"recorded older than the parent", {at100}, 50, 101},
      {"recorded younger than the parent", {at100}, 200, 200},
      {"base equal to the largest parent", {at10, at20}, 20, 21},
      {"base past the largest parent", {at20, at10}, 21, 21},
  };
  for (const Case& c : cases) {
    std::vector<core::GitCommit> parents;
    for (const git_oid& id : c.parents) parents.push_back(git.commit_handle(id));
    const auto time = commit_time(generations, mirror_commit_oid(1), parents, c.recorded);
    ASSERT_TRUE(time.has_value()) << c.name << ": " << time.error();
    EXPECT_EQ(*time, (CommitTime{c.seconds, 0, '+'})) << c.name;
  }
  // With neither a recorded time nor a generation there is no base to start from, so the call must
  // fail and name the version instead of inventing a time.
  const auto missing = commit_time(generations, mirror_commit_oid(9), {}, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "no generation recorded for change 0909090909090909 — the generation map was read "
            "before this change existed; it must be re-read past any capture");
  // The largest unsigned 64-bit value does not fit the signed seconds of a CommitTime, so it must
  // be refused and not wrap to a negative time.
  const auto huge =
      commit_time(generations, mirror_commit_oid(2), {}, std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(huge.has_value());
}

// Each case reaches one step further down the fallback chain than the one before, after the
// keyless case.
TEST(AuthorSignature, IdentityFileThenPeersThenKeyDigits) {
  const codec::PublicKey alice = mirror_commit_key(0xa1);
  const codec::PublicKey bob = mirror_commit_key(0xb0);
  const codec::PublicKey stranger = mirror_commit_key(0x5e);
  // Bob's entry lacks the closing bracket, so it does not read as "name <e-mail>" and the lookup
  // has to move on to the peers.
  const codec::KeyValues identities = {
      {codec::hex_encode(alice), "Alice Example <alice@example.org>"},
      {codec::hex_encode(bob), "Bob <bob@example.org"},
  };
  // Alice is also a peer, which shows that the identity entry wins over the registry. The
  // unreadable key of "a-broken" sorts before "bob" and must be passed over without ending the
  // search, and "zed" holds bob's key too, so the first name in order decides.
  identity::PeerRegistry peers;
  identity::registry_insert(peers, "alice-peer", *identity::ed25519_to_openssh_line(alice));
  identity::registry_insert(peers, "a-broken", "ssh-ed25519 not-a-key");
  identity::registry_insert(peers, "bob", *identity::ed25519_to_openssh_line(bob));
  identity::registry_insert(peers, "zed", *identity::ed25519_to_openssh_line(bob));
  struct Case {
    const char* name;
    std::optional<codec::PublicKey> key;
    GitIdentity expected;
  };
  // The stranger's key is 0x5e repeated, so its first 8 bytes give the 16 digits used in both the
  // name and the address.
  const std::vector<Case> cases = {
      {"no key: the repository identity", std::nullopt, {"me", "me@varn.invalid"}},
      {"identity entry first", alice, {"Alice Example", "alice@example.org"}},
      {"entry without its closing bracket: first peer by name", bob, {"bob", "bob@varn.invalid"}},
      {"unknown key", stranger, {"varn-5e5e5e5e5e5e5e5e", "5e5e5e5e5e5e5e5e@varn.invalid"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(author_signature(identities, peers, "me", c.key), c.expected) << c.name;
}

TEST(MirrorCommitter, ConfiguredNameWithTheIdentitysAddress) {
  // The search paths are process-wide libgit2 options, so the library is initialized first.
  // Pointing each level at an empty directory keeps the machine's own user.name and user.email out
  // of the result, and this has to happen before the repository loads its configuration.
  git_libgit2_init();
  testing::ScratchDir empty;
  for (const int level : {GIT_CONFIG_LEVEL_GLOBAL, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_SYSTEM,
                          GIT_CONFIG_LEVEL_PROGRAMDATA})
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, empty.path().c_str());
  testing::SealedRepo repo;
  MirrorGitRepo git;
  EXPECT_EQ(mirror_committer(repo.handle, git.repo.get()), (GitIdentity{"me", "me@varn.invalid"}));
  // Only the name is configured, which shows that the two values fall back separately: the address
  // is still built from the identity's name "me", not from "Mirror Name".
  git_config* config = nullptr;
  ASSERT_EQ(git_repository_config(&config, git.repo.get()), 0);
  ASSERT_EQ(git_config_set_string(config, "user.name", "Mirror Name"), 0);
  git_config_free(config);
  EXPECT_EQ(mirror_committer(repo.handle, git.repo.get()),
            (GitIdentity{"Mirror Name", "me@varn.invalid"}));
}

TEST(MirrorSignature, TimeAndNoHeaderInjection) {
  MirrorGitRepo git;
  const auto made = mirror_signature({"alice", "alice@varn.invalid"}, {1700000001, 0, '+'});
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_STREQ((*made)->name, "alice");
  EXPECT_STREQ((*made)->email, "alice@varn.invalid");
  EXPECT_EQ((*made)->when.time, 1700000001);
  EXPECT_EQ((*made)->when.offset, 0);
  // A line break in the name would begin a forged parent header, and a carriage return is a
  // control character as well. The third name holds no control character, but angle brackets
  // delimit the e-mail in a git signature, so it is refused too.
  for (const GitIdentity& bad : {GitIdentity{"a\nparent 0000", "a@varn.invalid"},
                                 GitIdentity{"a", "a@x\r"}, GitIdentity{"a <b>", "c"}})
    EXPECT_FALSE(mirror_signature(bad, {1, 0, '+'}).has_value()) << bad.name;
}

TEST(BuildGitTree, NestedTreesAndEmpty) {
  MirrorGitRepo git;
  const git_oid a = git.blob("a"), c = git.blob("c"), e = git.blob("e");
  // The entries are deliberately out of order and reach two directories deep, so the builder has
  // to group and nest them itself.
  const std::vector<MirrorTreeEntry> entries = {{"b/d/e", e, GIT_FILEMODE_BLOB_EXECUTABLE},
                                                {"a", a, GIT_FILEMODE_BLOB},
                                                {"b/c", c, GIT_FILEMODE_BLOB}};
  const auto root = build_git_tree(git.repo.get(), entries);
  ASSERT_TRUE(root.has_value()) << root.error();
  const core::GitTree tree = git.tree_handle(*root);
  const auto files = git.files_of(tree.get());
  EXPECT_EQ(files.size(), 3u);
  EXPECT_EQ(files.at("b/d/e"),
            (std::pair<std::string, std::uint32_t>{"e", GIT_FILEMODE_BLOB_EXECUTABLE}));
  EXPECT_EQ(files.at("a").first, "a");
  // The same files written by hand give the same root: one tree per directory, git's order.
  EXPECT_EQ(MirrorGitRepo::hex(*root),
            MirrorGitRepo::hex(git.tree({{"a", {"a", GIT_FILEMODE_BLOB}},
                                         {"b/c", {"c", GIT_FILEMODE_BLOB}},
                                         {"b/d/e", {"e", GIT_FILEMODE_BLOB_EXECUTABLE}}})));

  // No entries still give a valid root: the well-known id of git's empty tree.
  const auto empty = build_git_tree(git.repo.get(), {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(MirrorGitRepo::hex(*empty), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");

  // A name that is both a file and a directory ends up a directory.
  const std::vector<MirrorTreeEntry> clash = {{"x", a, GIT_FILEMODE_BLOB},
                                              {"x/y", c, GIT_FILEMODE_BLOB}};
  const auto both = build_git_tree(git.repo.get(), clash);
  ASSERT_TRUE(both.has_value());
  const core::GitTree clash_tree = git.tree_handle(*both);
  EXPECT_EQ(git.files_of(clash_tree.get()).count("x/y"), 1u);

  // A ".." component cannot be a tree entry name, so the whole build fails and no root is
  // answered.
  const std::vector<MirrorTreeEntry> bad = {{"a/../b", a, GIT_FILEMODE_BLOB}};
  EXPECT_FALSE(build_git_tree(git.repo.get(), bad).has_value());
}

TEST(CreateMirrorCommit, SignedAndUnsigned) {
  MirrorGitRepo git;
  const core::GitTree tree = git.tree_handle(git.tree({{"f", {"x", GIT_FILEMODE_BLOB}}}));
  git_signature* made = nullptr;
  ASSERT_EQ(git_signature_new(&made, "alice", "alice@varn.invalid", 1700000000, 0), 0);
  const core::GitSignature signature(made);
  const std::string armored =
      "-----BEGIN SSH SIGNATURE-----\nU1NIU0lH\n-----END SSH SIGNATURE-----";
  // The signer keeps the text it was handed, so that the test can later compare it with the signed
  // data libgit2 extracts from the stored commit.
  std::string signed_text;
  const SignCommitText signer =
      [&](std::string_view text) -> std::expected<std::string, std::string> {
    signed_text = std::string(text);
    return armored;
  };

  // An empty signer means an unsigned commit, so extracting a signature from it must fail.
  const auto plain =
      create_mirror_commit(git.repo.get(), {}, signature.get(), "subject\n", tree.get(), {});
  ASSERT_TRUE(plain.has_value()) << plain.error();
  git_oid plain_id{};
  ASSERT_EQ(git_oid_fromstr(&plain_id, plain->c_str()), 0);
  git_buf sig = GIT_BUF_INIT, data = GIT_BUF_INIT;
  EXPECT_NE(git_commit_extract_signature(&sig, &data, git.repo.get(), &plain_id, nullptr), 0);

  std::vector<core::GitCommit> parents;
  parents.push_back(git.commit_handle(plain_id));
  const auto signed_commit =
      create_mirror_commit(git.repo.get(), signer, signature.get(), "second", tree.get(), parents);
  ASSERT_TRUE(signed_commit.has_value()) << signed_commit.error();
  EXPECT_EQ(signed_commit->size(), 40u);
  git_oid signed_id{};
  ASSERT_EQ(git_oid_fromstr(&signed_id, signed_commit->c_str()), 0);
  // A null field name selects git's default signature header. The extracted signature must equal
  // the armored text, line breaks included, and the remaining data must be exactly what the signer
  // saw; otherwise the signature would not verify.
  ASSERT_EQ(git_commit_extract_signature(&sig, &data, git.repo.get(), &signed_id, nullptr), 0);
  EXPECT_EQ(std::string(sig.ptr, sig.size), armored);
  EXPECT_EQ(std::string(data.ptr, data.size), signed_text);
  git_buf_dispose(&sig);
  git_buf_dispose(&data);
  const core::GitCommit read = git.commit_handle(signed_id);
  EXPECT_EQ(git_commit_parentcount(read.get()), 1u);
  EXPECT_EQ(git_commit_time(read.get()), 1700000000);

  // A signer's refusal must come back word for word and must not turn into an unsigned commit.
  const SignCommitText refusing = [](std::string_view) -> std::expected<std::string, std::string> {
    return std::unexpected(std::string("no identity keypair — run `varn keygen` to generate one"));
  };
  const auto refused =
      create_mirror_commit(git.repo.get(), refusing, signature.get(), "m", tree.get(), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "no identity keypair — run `varn keygen` to generate one");
  // The explicit length 3 keeps the NUL inside the view; a plain literal would end at "a" and test
  // nothing.
  const auto nul = create_mirror_commit(git.repo.get(), {}, signature.get(),
                                        std::string_view("a\0b", 3), tree.get(), {});
  EXPECT_FALSE(nul.has_value());
}

}  // namespace
}  // namespace varn::work
