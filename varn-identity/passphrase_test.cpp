/*
 * Tests the passphrase prompts, the environment lookup and the reading of a recovery phrase
 * without a real terminal. A ScriptedTerminal hands out answers in order and logs the questions,
 * and outcome() flattens a result to one string, so a table row can state a passphrase, none or an
 * error alike. The prompt tests check which questions were asked as well as what came back, since
 * a skipped or extra prompt is a failure too.
 */
#include "varn-identity/passphrase.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <vector>

#include "varn-identity/identity_test_util.hpp"
#include "varn-identity/phrase_input.hpp"

namespace varn::identity {
namespace {

using testing::EnvPassphrase;

// Answers prompts from a script and records what was asked.
struct ScriptedTerminal {
  std::vector<std::string> answers;
  std::vector<std::string> asked;
  bool fail = false;
  PromptReader reader() {
    // The lambda holds a pointer to this struct, so the terminal must outlive its reader and stay
    // in place while the reader is in use.
    return [this](std::string_view prompt) -> std::expected<SecretText, IdentityError> {
      // Logged before the failure check, so a prompt that fails still counts as asked.
      asked.emplace_back(prompt);
      if (fail) return std::unexpected(IdentityError::io("No such device or address"));
      // front() on an empty vector is undefined, so a script needs an answer for each prompt it
      // will meet unless fail is set.
      std::string next = answers.front();
      answers.erase(answers.begin());
      return SecretText(std::move(next));
    };
  }
};

// The leading "=" keeps a passphrase apart from the other outcomes: the passphrase "none" gives
// "=none", an absent one gives "none".
template <class T>
std::string outcome(const std::expected<T, IdentityError>& r) {
  if (!r) return identity_error_display(r.error());
  // Decided at compile time because the other branch dereferences twice, which fits an optional
  // but not a plain SecretText.
  if constexpr (std::is_same_v<T, SecretText>) {
    return "=" + std::string(r->view());
  } else {
    return *r ? "=" + std::string((*r)->view()) : std::string("none");
  }
}

TEST(Passphrase, NewPassphraseIsConfirmed) {
  struct Case {
    std::vector<std::string> answers;
    std::string want;
  };
  const Case cases[] = {
      {{"a", ""}, "key format error: passphrases do not match"},
      {{"", ""}, "key format error: passphrase must not be empty"},
      {{"same", "same"}, "=same"},
  };
  for (const auto& c : cases) {
    ScriptedTerminal tty{c.answers, {}};
    EXPECT_EQ(outcome(prompt_new_passphrase(tty.reader())), c.want);
    EXPECT_EQ(tty.asked,
              (std::vector<std::string>{"Enter export passphrase: ", "Confirm passphrase: "}));
  }
  ScriptedTerminal broken{{}, {}, true};
  EXPECT_EQ(outcome(prompt_new_passphrase(broken.reader())), "io error: No such device or address");
  EXPECT_EQ(broken.asked.size(), 1u);
  EXPECT_EQ(outcome(prompt_passphrase(broken.reader())), "io error: No such device or address");
  EXPECT_EQ(broken.asked.back(), "Enter passphrase: ");
}

TEST(Passphrase, CustodyPromptTakesEnterForNone) {
  const std::string question =
      "Custody passphrase (optional — encrypts .varn/id and seals the keyring at rest; Enter for "
      "none): ";
  ScriptedTerminal none{{""}, {}};
  EXPECT_EQ(outcome(prompt_custody_passphrase(none.reader())), "none");
  EXPECT_EQ(none.asked, std::vector<std::string>{question});

  ScriptedTerminal mismatch{{"a", "b"}, {}};
  EXPECT_EQ(outcome(prompt_custody_passphrase(mismatch.reader())),
            "key format error: passphrases do not match");
  ScriptedTerminal ok{{"a", "a"}, {}};
  EXPECT_EQ(outcome(prompt_custody_passphrase(ok.reader())), "=a");
  EXPECT_EQ(ok.asked, (std::vector<std::string>{question, "Confirm passphrase: "}));
}

TEST(Passphrase, EnvironmentVariable) {
  {
    EnvPassphrase env(nullptr);
    EXPECT_FALSE(passphrase_from_env().has_value());
  }
  {
    EnvPassphrase env("");
    EXPECT_FALSE(passphrase_from_env().has_value());
  }
  {
    EnvPassphrase env("\xff\xfe");
    EXPECT_FALSE(passphrase_from_env().has_value());
  }
  EnvPassphrase env("hunter two");
  EXPECT_EQ(passphrase_from_env()->view(), "hunter two");
}

TEST(Passphrase, NewRepositoryAsksOnlyOnATerminalThatCanKeepASession) {
  struct Case {
    const char* env;
    bool in_tty, out_tty, token;
    std::string want;
    std::size_t prompts;
  };
  // The first two rows show the variable winning with or without a terminal. An empty variable
  // counts as unset, and the two prompts are the question and its confirmation. Each of the last
  // three rows turns off one condition, which is enough to ask nothing.
  const Case cases[] = {
      {"from env", false, false, false, "=from env", 0},
      {"from env", true, true, true, "=from env", 0},
      {"", true, true, true, "=typed", 2},
      {nullptr, true, true, true, "=typed", 2},
      {nullptr, false, true, true, "none", 0},
      {nullptr, true, false, true, "none", 0},
      {nullptr, true, true, false, "none", 0},
  };
  for (const auto& c : cases) {
    EnvPassphrase env(c.env);
    ScriptedTerminal tty{{"typed", "typed"}, {}};
    auto got = init_custody_passphrase({c.in_tty, c.out_tty, c.token, tty.reader()});
    EXPECT_EQ(outcome(got), c.want);
    EXPECT_EQ(tty.asked.size(), c.prompts);
  }
}

TEST(PhraseInput, ReadsAllOfStandardInput) {
  struct Case {
    std::string input;
    std::string want;
  };
  // White space around a phrase is kept as typed, but input made only of it counts as no phrase.
  // The byte 0xff never occurs in UTF-8.
  const Case cases[] = {
      {"  word word\nword  \n", "=  word word\nword  \n"},
      {"", "id recover: no phrase on stdin"},
      {" \n\t \n", "id recover: no phrase on stdin"},
      {"abandon \xff", "read stdin: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream prompt;
    auto got = read_phrase(in, prompt);
    EXPECT_EQ(got ? "=" + std::string(got->view()) : got.error(), c.want);
    EXPECT_EQ(prompt.str(),
              "paste the 24-word recovery phrase, then press Ctrl-D (Ctrl-Z then Enter on "
              "Windows):\n");
  }
}

}  // namespace
}  // namespace varn::identity
