/*
 * Drives the bundle writer in a scratch folder and checks the names it picks, the bytes it leaves
 * in old and new files, the file permissions and the error text for a folder that does not exist.
 */
#include "varn-identity/regrant_bundle.hpp"

#include <gtest/gtest.h>

#include "varn-identity/identity_test_util.hpp"

namespace varn::identity {
namespace {

using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

std::vector<std::uint8_t> bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

TEST(RegrantBundle, NeverOverwritesATakenNameAndKeepsTheKeysPrivate) {
  ScratchDir dir;
  codec::Oid a{};
  a[0] = 0xab, a[1] = 0xcd, a[2] = 0x01, a[3] = 0x23, a[31] = 1;
  codec::Oid b = a;  // shares the first 4 bytes
  b[31] = 2;
  // Takes the second name while the plain one is still free, so address b must try the plain name,
  // then -2, and settle on -3.
  write_file(dir / "regrant-abcd0123-2.bundle", "from an earlier wave");

  EXPECT_EQ(*write_regrant_bundle(dir.path(), a, bytes("first")), dir / "regrant-abcd0123.bundle");
  EXPECT_EQ(*write_regrant_bundle(dir.path(), b, bytes("second")),
            dir / "regrant-abcd0123-3.bundle");
  EXPECT_EQ(read_file(dir / "regrant-abcd0123.bundle"), "first");
  EXPECT_EQ(read_file(dir / "regrant-abcd0123-2.bundle"), "from an earlier wave");
  EXPECT_EQ(read_file(dir / "regrant-abcd0123-3.bundle"), "second");
  // Content keys travel in the clear inside: the owner alone reads them.
  EXPECT_EQ(std::filesystem::status(dir / "regrant-abcd0123.bundle").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A missing folder is not a name clash, so the writer gives up at its first name instead of
  // counting on.
  EXPECT_EQ(write_regrant_bundle(dir / "missing", a, bytes("x")).error(),
            "write " + (dir / "missing" / "regrant-abcd0123.bundle").string() +
                ": No such file or directory");
}

}  // namespace
}  // namespace varn::identity
