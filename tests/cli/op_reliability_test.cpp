// The operation log and the position's view files against damage and a concurrent writer: a
// damaged file is refused naming it and nothing is written, and a `new` that another command's
// step overtook does not write its fresh change over that step.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cli/harness.hpp"
#include "varn-codec/ids.hpp"
#include "varn-core/oplog.hpp"
#include "varn-core/store/layout.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

// init, then `new` recording a.txt, then `new` recording b.txt: three operations.
struct ReliableRepo {
  Session s;
  ReliableRepo() {
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file("a.txt", "a\n");
    EXPECT_EQ(s.run({"new", "-m", "first"}).status, 0);
    s.write_file("b.txt", "b\n");
    EXPECT_EQ(s.run({"new", "-m", "second"}).status, 0);
  }
  core::StoreLayout layout() const { return core::StoreLayout::primary(s.work() / ".varn"); }
  // Every regular file of the working directory, `.varn/` included, by path.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(s.work())) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      out[fs::relative(entry.path(), s.work()).string()] =
          std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }
};

std::string reliable_hex8(const codec::Oid& id) {
  return codec::hex_encode(id.span().first(4));
}

// Each damaged file is refused by the verbs that read it, naming the file, and none of them
// writes anything: the history already recorded stays as it was.
TEST(OpReliability, ADamagedViewFileOrLogIsRefusedNamingItAndNothingIsWritten) {
  const struct {
    const char* file;
    std::optional<std::string> bytes;  // none: a directory stands in the file's place
    std::vector<std::vector<std::string>> verbs;
    std::string message;
  } cases[] = {
      {"heads",
       std::string(35, 'x'),
       {{"status"}, {"log"}, {"heads"}},
       "backend error: malformed .varn/heads: 35 bytes is not a whole number of 32-byte ids — "
       "refusing rather than misreading (ADR 0019); if a newer varn wrote this repo, upgrade "
       "varn"},
      {"heads",
       std::nullopt,
       {{"status"}, {"log"}, {"new", "-m", "x"}},
       "backend error: ./.varn/heads: Is a directory"},
      {"conflicts",
       "zz",
       {{"status"}, {"log"}, {"new", "-m", "x"}},
       "./.varn/conflicts: unsupported format version v122 — upgrade varn (this build reads up "
       "to v14); if no newer varn has written this repository, the file is damaged"},
      {"conflicts",
       std::string("\x0e\x00", 2),
       {{"status"}, {"undo"}},
       "backend error: ./.varn/conflicts: bundle truncated"},
      {"ops",
       std::string("\x0e\x00\x05", 3),
       {{"op", "log"}, {"undo"}, {"op", "restore", "1"}},
       "backend error: ./.varn/ops: bundle truncated"},
  };
  for (const auto& c : cases) {
    ReliableRepo r;
    const fs::path file = fs::path(".varn") / c.file;
    if (c.bytes) {
      r.s.write_file(file, *c.bytes);
    } else {
      fs::remove(r.s.work() / file);
      r.s.make_dir(file);
    }
    const std::map<std::string, std::string> before = r.files();
    for (const std::vector<std::string>& verb : c.verbs) {
      const Result refused = r.s.run(verb);
      EXPECT_EQ(refused.status, 1) << c.file << " " << verb[0];
      EXPECT_EQ(refused.out, "") << c.file << " " << verb[0];
      EXPECT_EQ(refused.err, refusal(c.message)) << c.file << " " << verb[0];
    }
    EXPECT_EQ(r.files(), before) << c.file;
  }
}

// Another command moves the position's heads while `new` runs (here through a finalize gate, so
// the moment is fixed) and leaves its pending change id as it was. A `new` with nothing to
// finalize must not start its fresh change on the view it read and log that over the step.
TEST(OpReliability, NewDoesNotStartAFreshChangeOverAViewAnotherCommandMoved) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"new", "--no-snapshot"}, std::vector<std::string>{"new"}}) {
    ReliableRepo r;
    // A fourth operation whose view is the third's with the first version as the only head.
    std::vector<core::OpRecord> ops = core::load_op_log(r.layout()).value();
    ASSERT_EQ(ops.size(), 3u);
    core::OpRecord moved = ops[2];
    moved.number = 4;
    moved.view_op = 4;
    moved.description = "heads moved";
    moved.view[0] = ops[1].view[0];
    ops.push_back(moved);
    ASSERT_TRUE(core::write_op_log(r.layout(), ops).has_value());
    const std::string first = reliable_hex8(core::op_heads(ops[1]).at(0));
    const std::string second = reliable_hex8(core::op_heads(ops[2]).at(0));

    r.s.write_file("gate.sh", std::string("#!/bin/sh\nexec '") + varn_binary() +
                                  "' op restore 4 --force >/dev/null\n");
    fs::permissions(r.s.work() / "gate.sh", fs::perms::owner_all);
    r.s.write_file(".varn/gates", "move finalize required ./gate.sh\n");
    const std::string pending = r.s.read_file(".varn/next-change");

    expect_refused(
        r.s.run(args),
        refusal("another varn command moved this position while this one ran (its heads from " +
                second + " to " + first +
                "), so this command did not write its own change to the position over that one. "
                "What it filed in the shared store is kept. Read `varn status`, then run it "
                "again."));
    EXPECT_EQ(r.s.read_file(".varn/next-change"), pending) << args.size();
    const std::vector<core::OpRecord> after = core::load_op_log(r.layout()).value();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back().kind, "restore");
    EXPECT_EQ(core::op_heads(after.back()), core::op_heads(ops[1]));
  }
}

}  // namespace
}  // namespace varn::test
