/*
 * Tests the steps of setting and removing a custody passphrase against a scratch directory: where
 * the passphrase comes from, how the key files change form, and what happens to the session
 * afterwards. The prompt is replaced by scripted answers, and the environment variable is set for
 * a scope at a time, so no terminal is needed.
 */
#include "varn-identity/custody_at_rest.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "varn-identity/custody.hpp"
#include "varn-identity/identity_test_util.hpp"
#include "varn-identity/key_files.hpp"

namespace varn::identity {
namespace {

using testing::EnvPassphrase;
using testing::ScratchDir;
namespace fs = std::filesystem;

// A prompt that hands out the given answers in order and counts its calls. The list must hold at
// least as many answers as there are calls, so an empty list fits only where no prompt may happen.
// The count goes through a pointer because the reader may be copied; the counter must outlive it.
PromptReader answering(std::vector<std::string> answers, int* asked) {
  return [answers, asked](std::string_view) mutable -> std::expected<SecretText, IdentityError> {
    ++*asked;
    std::string next = answers.front();
    answers.erase(answers.begin());
    return SecretText(std::move(next));
  };
}

TEST(CustodyAtRest, NewPassphraseSources) {
  int asked = 0;
  {
    EnvPassphrase env("from env");
    auto got = new_custody_passphrase(false, false, answering({}, &asked));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->passphrase.view(), "from env");
    EXPECT_TRUE(got->from_env);
  }
  // An empty variable counts as unset, so the prompt runs.
  EnvPassphrase env("");
  auto typed = new_custody_passphrase(true, true, answering({"pw", "pw"}, &asked));
  ASSERT_TRUE(typed.has_value());
  EXPECT_EQ(typed->passphrase.view(), "pw");
  EXPECT_FALSE(typed->from_env);
  // Two calls, the passphrase and its confirmation. The count started at zero, so this also shows
  // that the environment case above asked nothing.
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(new_custody_passphrase(true, true, answering({"pw", "other"}, &asked)).error(),
            "key format error: passphrases do not match");
  asked = 0;
  // Each stream alone on a terminal is refused, and the count below shows that it happens before
  // any prompt.
  for (auto [in, out] : {std::pair{true, false}, std::pair{false, true}})
    EXPECT_EQ(new_custody_passphrase(in, out, answering({}, &asked)).error(),
              "`varn id lock` needs a passphrase: set VARN_PASSPHRASE or run from a terminal");
  EXPECT_EQ(asked, 0);
}

TEST(CustodyAtRest, LockAndUnlockTheKeyFile) {
  ScratchDir dir;
  const auto keypair = codec::IdentityKeypair::generate();
  ASSERT_TRUE(save_identity_plain_at_rest(keypair, dir.path(), "alice"));
  // Rewrites the plain key file in place; the calls below read it back under the passphrase and
  // check that id.pub still carries the name.
  ASSERT_TRUE(encrypt_identity_at_rest(keypair, dir.path(), "pw", "alice"));
  EXPECT_TRUE(*keypair_is_encrypted(dir.path()));
  EXPECT_EQ(read_encrypted_key_file(dir / "id", "pw")->public_key, keypair.public_key);
  EXPECT_EQ(id_pub_comment_name("alice", testing::read_file(dir / "id.pub")).kind,
            CommentCheck::Kind::kMatch);
  ASSERT_TRUE(save_identity_plain_at_rest(keypair, dir.path(), "alice"));
  EXPECT_FALSE(*keypair_is_encrypted(dir.path()));

  // Saving does not create a missing store directory; the system error comes through behind the
  // prefix of the step.
  EXPECT_EQ(encrypt_identity_at_rest(keypair, dir / "absent", "pw", "alice").error(),
            "encrypt .varn/id: io error: No such file or directory");
  EXPECT_EQ(save_identity_plain_at_rest(keypair, dir / "absent", "alice").error(),
            "write plain .varn/id: io error: No such file or directory");
}

TEST(CustodyAtRest, SessionAfterLock) {
  ScratchDir dir;
  // With the variable unset, only the session can open the store further down.
  EnvPassphrase env(nullptr);
  const auto keypair = codec::IdentityKeypair::generate();
  ASSERT_TRUE(encrypt_identity_at_rest(keypair, dir.path(), "pw", "bob"));
  const SessionHost host{dir / "config", [] { return std::optional<std::string>("token"); }};
  auto kept = keep_session_after_lock(host, dir.path(), keypair, false);
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE(kept->note.has_value());
  EXPECT_EQ(open_custody(dir.path(), host).kind, CustodyState::Kind::kUnlocked);

  // The write fails for want of a config directory before the machine token matters, so the token
  // function can stay empty.
  const SessionHost nowhere{std::nullopt, {}};
  const std::string why =
      "no config directory resolves (no HOME/XDG_CONFIG_HOME) — cannot keep an unlock session; "
      "use VARN_PASSPHRASE";
  // The same failure is a note when the passphrase came from the variable, and an error when it
  // came from a prompt.
  EXPECT_EQ(keep_session_after_lock(nowhere, dir.path(), keypair, true)->note,
            "note: no unlock session kept (" + why + ")");
  EXPECT_EQ(keep_session_after_lock(nowhere, dir.path(), keypair, false).error(),
            "custody is locked, but no unlock session could be kept (" + why +
                ") — set VARN_PASSPHRASE or run `varn unlock` before the next verb");
}

}  // namespace
}  // namespace varn::identity
