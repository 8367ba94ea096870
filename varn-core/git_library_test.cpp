#include "varn-core/git_library.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varn::core {
namespace {

TEST(GitLibrary, OpensTheInstalledLibraryWithEveryFunction) {
  auto library = git_library();
  ASSERT_TRUE(library.has_value()) << library.error();
#define VARN_GIT_LIBRARY_CHECK(name) EXPECT_NE((*library)->name, nullptr) << "git_" #name;
  VARN_GIT_LIBRARY_FUNCTIONS(VARN_GIT_LIBRARY_CHECK)
#undef VARN_GIT_LIBRARY_CHECK
  // The same table on every call: the library is opened and initialised once.
  EXPECT_EQ(*git_library(), *library);
}

TEST(GitLibrary, NamesTheFileItCannotUse) {
  struct Case {
    const char* soname;
    std::string expected;  // the start of the error
  };
  const Case cases[] = {
      {"libvarn-no-such-library.so.0", "cannot open libgit2 (libvarn-no-such-library.so.0): "},
      // A library that exists but is not libgit2.
      {"libz.so.1",
       "libz.so.1 is not the libgit2 this build was made for: it has no "
       "git_libgit2_init"},
  };
  for (const Case& c : cases) {
    auto opened = open_git_library(c.soname);
    ASSERT_FALSE(opened.has_value()) << c.soname;
    EXPECT_EQ(opened.error().substr(0, c.expected.size()), c.expected) << opened.error();
  }
}

}  // namespace
}  // namespace varn::core
