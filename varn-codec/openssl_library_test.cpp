#include "varn-codec/openssl_library.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varn::codec {
namespace {

TEST(OpensslLibrary, OpensTheInstalledLibraryWithEveryFunction) {
  auto library = openssl_library();
  ASSERT_TRUE(library.has_value()) << library.error();
#define VARN_OPENSSL_CHECK(name) EXPECT_NE((*library)->name, nullptr) << #name;
  VARN_OPENSSL_FUNCTIONS(VARN_OPENSSL_CHECK)
#undef VARN_OPENSSL_CHECK
  // The same table on every call: the library is opened once.
  EXPECT_EQ(*openssl_library(), *library);
}

TEST(OpensslLibrary, NamesTheFileItCannotUse) {
  struct Case {
    const char* soname;
    std::string expected;  // the start of the error
  };
  const Case cases[] = {
      {"libvarn-no-such-library.so.0", "cannot open libcrypto (libvarn-no-such-library.so.0): "},
      // A library that exists but is not libcrypto.
      {"libz.so.1",
       "libz.so.1 is not the libcrypto this build was made for: it has no EVP_CIPHER_fetch"},
  };
  for (const Case& c : cases) {
    auto opened = open_openssl_library(c.soname);
    ASSERT_FALSE(opened.has_value()) << c.soname;
    EXPECT_EQ(opened.error().substr(0, c.expected.size()), c.expected) << opened.error();
  }
}

}  // namespace
}  // namespace varn::codec
