#include "varn-work/compare/view_prune.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "varn-work/testing/sealed_repo.hpp"

namespace varn::work {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

// A repository viewing only `docs/**`, whose version records files in and out of the view, each
// on disk with its recorded text (as a wider view left them).
struct NarrowedView : testing::SealedRepo {
  explicit NarrowedView(const std::vector<std::pair<std::string, std::string>>& files,
                        std::string_view view = "docs/**\n") {
    if (!view.empty()) {
      dir.write(".varn/view", view);
      EXPECT_TRUE(reopen_workspace(handle));
    }
    std::vector<std::pair<std::string, codec::Oid>> entries;
    for (const auto& [path, text] : files) {
      entries.emplace_back(path, seal(text));
      dir.write(path, text);
    }
    version(entries);
  }
  bool on_disk(std::string_view path) const { return fs::exists(dir.path() / path); }
};

TEST(PruneOutsideView, WithoutAViewThereIsNothingOutsideIt) {
  NarrowedView repo({{"src/x.c", "x"}}, "");
  EXPECT_EQ(prune_outside_view(repo.handle, PruneMode::kRemove), Paths{});
  EXPECT_TRUE(repo.on_disk("src/x.c"));
}

TEST(PruneOutsideView, CheckingNamesTheLeftoversAndRemovesNothing) {
  NarrowedView repo({{"docs/a.md", "a"}, {"src/deep/x.c", "x"}, {"top.txt", "t"}});
  EXPECT_EQ(prune_outside_view(repo.handle, PruneMode::kCheckOnly),
            (Paths{"src/deep/x.c", "top.txt"}));
  EXPECT_TRUE(repo.on_disk("src/deep/x.c"));
  EXPECT_TRUE(repo.on_disk("top.txt"));

  EXPECT_EQ(prune_outside_view(repo.handle, PruneMode::kRemove),
            (Paths{"src/deep/x.c", "top.txt"}));
  EXPECT_FALSE(repo.on_disk("src"));
  EXPECT_FALSE(repo.on_disk("top.txt"));
  EXPECT_TRUE(repo.on_disk("docs/a.md"));
  EXPECT_EQ(prune_outside_view(repo.handle, PruneMode::kRemove), Paths{});
}

TEST(PruneOutsideView, AnEditedLeftoverRefusesWholeInEitherMode) {
  NarrowedView repo({{"docs/a.md", "a"}, {"notes.txt", "n"}, {"src/x.c", "x"}});
  repo.dir.write("notes.txt", "an edit no change records");
  // An edit inside the view is no leftover's business.
  repo.dir.write("docs/a.md", "edited too");
  const std::string expected =
      "refusing to prune: 1 path outside the view holds edits no change records, and removing it "
      "would destroy work nothing can give back\n  notes.txt\nnothing was pruned — this refuses "
      "whole rather than taking the safe paths and leaving you to work out which those were.\n"
      "capture it first (`varn describe -m \"<subject>\"`) and there is nothing left to lose — a "
      "pruned path is still in history, and `varn view --clear` writes it back. Or move it "
      "outside the repo and re-run.";
  for (const PruneMode mode : {PruneMode::kCheckOnly, PruneMode::kRemove}) {
    auto refused = prune_outside_view(repo.handle, mode);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, expected);
    EXPECT_EQ(refused.error().code, "error");
    EXPECT_TRUE(repo.on_disk("notes.txt"));
    EXPECT_TRUE(repo.on_disk("src/x.c"));
  }
}

TEST(PruneOutsideView, EveryEditedLeftoverIsListedWithoutALimit) {
  std::vector<std::pair<std::string, std::string>> files = {{"docs/a.md", "a"}};
  for (int i = 0; i < 12; ++i) files.emplace_back(fmt::format("out/{:02}.txt", i), "o");
  NarrowedView repo(files);
  std::string listing;
  for (int i = 0; i < 12; ++i) {
    repo.dir.write(fmt::format("out/{:02}.txt", i), "edited");
    listing += fmt::format("  out/{:02}.txt\n", i);
  }
  auto refused = prune_outside_view(repo.handle, PruneMode::kCheckOnly);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with(
      "refusing to prune: 12 paths outside the view hold edits no change records, and removing "
      "them would destroy work nothing can give back\n" +
      listing + "nothing was pruned"))
      << refused.error().message;
  EXPECT_NE(refused.error().message.find("capture them first"), std::string::npos);
}

}  // namespace
}  // namespace varn::work
