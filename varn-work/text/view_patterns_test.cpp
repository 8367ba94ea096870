/*
 * Follows view text from parsing through the filter to single path lookups, then loads it from a
 * real directory. Patterns are compared as whole entries, so both the slashed form and the text as
 * given are checked.
 */
#include "varn-work/text/view_patterns.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "varn-work/testing/scratch_dir.hpp"

namespace varn::work {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

TEST(ViewPatterns, ParsingTrimsSkipsCommentsAndKeepsTheText) {
  EXPECT_EQ(parse_view_patterns("  docs/**  \r\n# note\n\nREADME.md\nsrc\\lib\\*"),
            (std::vector<ViewPattern>{
                {"docs/**", "docs/**"}, {"README.md", "README.md"}, {"src/lib/*", "src\\lib\\*"}}));
  // Only comments and blank lines: no view at all.
  EXPECT_FALSE(view_filter(parse_view_patterns("# a\n\n   \n#b")).has_value());
}

TEST(ViewPatterns, InViewTable) {
  const auto filter = view_filter(parse_view_patterns("docs/**\nREADME.md\ntrailing/\n"));
  ASSERT_TRUE(filter.has_value());
  struct Case {
    const char* path;
    bool in;
  };
  const Case cases[] = {
      {"docs/a.md", true},   {"docs/deep/b.md", true}, {"docs\\win.md", true},
      {"README.md", true},   {"docs", false},          {"src/README.md", false},
      {"trailing/x", false}, {"trailing", false},      {"other", false},
  };
  for (const Case& c : cases) EXPECT_EQ(filter->in_view(c.path), c.in) << c.path;
  // Copies share the one list.
  const ViewFilter copy = *filter;
  EXPECT_TRUE(copy.in_view("README.md"));
}

TEST(ViewPatterns, ABadByteSpoilsOnlyItsLineAndWhatIsNoViewFileIsRefused) {
  ScratchDir dir;
  // No `view` file has been written yet, and that loads as an empty list, not an error.
  EXPECT_TRUE(load_view_patterns(dir.path()).value().empty());
  // One bad byte must not widen a sparse view to the whole tree.
  dir.write("view", "docs/**\n\xfe\n");
  // The bad line stays in the list as a U+FFFD pattern.
  EXPECT_EQ(load_view_patterns(dir.path()).value(),
            (std::vector<ViewPattern>{{"docs/**", "docs/**"}, {"\xef\xbf\xbd", "\xef\xbf\xbd"}}));
  dir.write("view", "docs/**\n");
  EXPECT_EQ(load_view_patterns(dir.path()).value(),
            (std::vector<ViewPattern>{{"docs/**", "docs/**"}}));
  const fs::path file = dir.path() / "view";
  // mkfifo fails when the name already exists, so the regular file has to go first.
  fs::remove(file);
  // A FIFO exists but is not a regular file, and a plain blocking open for reading would wait for
  // a writer.
  ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
  EXPECT_EQ(load_view_patterns(dir.path()).error(),
            "read " + file.string() + ": not a regular file");
}

// The slashes change only in the pattern; the text keeps its backslash for reports.
TEST(ViewPatterns, CompilePathGlobAppendsInOrder) {
  std::vector<ViewPattern> list;
  compile_path_glob(list, "a\\b");
  compile_path_glob(list, "c/*");
  EXPECT_EQ(list, (std::vector<ViewPattern>{{"a/b", "a\\b"}, {"c/*", "c/*"}}));
}

}  // namespace
}  // namespace varn::work
