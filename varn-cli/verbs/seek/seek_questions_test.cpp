#include "varn-cli/verbs/seek/seek_questions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn-work/testing/sealed_repo.hpp"
#include "varn-work/text/text.hpp"

namespace varn::cli {
namespace {

using codec::Oid;

std::string seek_as_text(const codec::Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(SeekQuestions, TheAtListAndTheReadRefuseWithTheirCodes) {
  testing::SealedRepo repo;  // identity "me", clock 1000
  auto empty = seek_at_list(repo.handle, std::nullopt);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "nothing to read yet (no changes recorded)");
  EXPECT_EQ(empty.error().code, "error");

  const Oid first = repo.version({{"f.txt", repo.seal("first\n")}}, {}, {}, "first");
  const Oid second = repo.version({{"f.txt", repo.seal("second\n")}}, {first}, {}, "second");
  repo.handle.tip = first;

  auto pinned = seek_at_list(repo.handle, std::nullopt);
  ASSERT_TRUE(pinned.has_value());
  EXPECT_EQ(*pinned, std::vector<Oid>{first});
  // Without --at the read takes the version the at list holds.
  auto read = seek_read(repo.handle, nullptr, std::nullopt, *pinned, "f.txt");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(seek_as_text(*read), "first\n");

  auto both = seek_at_list(repo.handle, std::string("all()"));
  ASSERT_TRUE(both.has_value()) << both.error().message;
  EXPECT_EQ(*both, (std::vector<Oid>{first, second}));
  auto at_second = seek_read(repo.handle, nullptr, format_hex(second.span()), {}, "f.txt");
  ASSERT_TRUE(at_second.has_value()) << at_second.error().message;
  EXPECT_EQ(seek_as_text(*at_second), "second\n");

  struct Case {
    std::string at;
    bool read;  // through the read road, else the at list
    std::string code;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"description(zzz)", false, "bad_revision", "revset 'description(zzz)' named no change"},
      {"Head", false, "bad_revision", "bad revset 'Head'"},
      {"all()", true, "bad_revision", "revset 'all()' named 2 changes"},
      {"Head", true, "bad_revision", "bad revset 'Head'"},
  };
  for (const Case& c : cases) {
    const CliError error = c.read ? seek_read(repo.handle, nullptr, c.at, {}, "f.txt").error()
                                  : seek_at_list(repo.handle, c.at).error();
    EXPECT_EQ(error.code, c.code) << c.at;
    EXPECT_TRUE(error.message.starts_with(c.message_start)) << error.message;
  }
  auto absent = seek_read(repo.handle, nullptr, std::nullopt, *pinned, "g.txt");
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().code, "error");
  EXPECT_TRUE(absent.error().message.starts_with("g.txt is not in the tree at "))
      << absent.error().message;
}

}  // namespace
}  // namespace varn::cli
