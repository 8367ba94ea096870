/*
 * Checks a table of inputs against their finished shell words, from plain names to expansions,
 * control characters and the empty text.
 */
#include "varn-work/render/shell_words.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varn::work {
namespace {

TEST(PasteReadyWord, QuotesOnlyWhatAShellWouldSplitOrRead) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The tab row keeps its raw tab inside the quotes, while the escape byte comes out as the three
  // UTF-8 bytes of U+241B.
  const Case cases[] = {
      {"alice", "alice"},
      {"deploy-bot_2.0@example.org:22,x=y%+", "deploy-bot_2.0@example.org:22,x=y%+"},
      {"ssh-ed25519 AAAA alice@varn", "'ssh-ed25519 AAAA alice@varn'"},
      {"o'neil", "'o'\\''neil'"},
      {"$(rm -rf ~)", "'$(rm -rf ~)'"},
      {"a*b", "'a*b'"},
      {"tab\there", "'tab\there'"},
      {"José", "'José'"},
      {"", "''"},
      // A control character is caged before quoting: the terminal never receives it.
      {"esc\x1b[2J", "'esc\xe2\x90\x9b[2J'"},
  };
  for (const Case& c : cases) EXPECT_EQ(paste_ready_word(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace varn::work
