#pragma once
// The repository the ticket tests share: alice's, at a fixed clock of one day past the epoch, with
// the ticket verbs run in it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {

struct TicketRepo {
  Session s;

  TicketRepo() {
    s.set_env("VARN_CLOCK", "86400");
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  }

  // The identity's key in hex, as a ticket's `author` header holds it.
  std::string author() const {
    const std::string line = s.read_file(".varn/id.pub");
    return openssh_key_hex(line.substr(0, line.find('\n')));
  }
  Result ticket(std::vector<std::string> args, std::string_view input = {}) const {
    args.insert(args.begin(), "ticket");
    return s.run(args, input);
  }
  // Files a ticket and answers its id.
  std::string file(std::vector<std::string> args) const {
    args.insert(args.begin(), "new");
    const Result r = ticket(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, 8);
  }
  bool exists(const std::filesystem::path& rel) const {
    return std::filesystem::exists(std::filesystem::symlink_status(s.work() / rel));
  }
};

}  // namespace varn::test
