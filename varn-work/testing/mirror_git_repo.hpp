/*
 * Creates a bare repository on disk and writes objects into it from the bottom up: text becomes
 * blobs, a map of paths becomes nested trees, and a tree id with parent ids becomes a commit. The
 * writers answer plain ids, which the handle functions look up again as owning core handles, and a
 * tree can be read back into the same map shape it was written from. All of this goes through the
 * one repository handle opened at construction. Commits move no branch, so the caller has to keep
 * the ids.
 */
#pragma once
// Test helper: a bare git repository in a scratch directory, made and filled with libgit2 itself
// (the tests link it), with blobs, trees and commits written directly.

#include <git2.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "varn-core/git_handles.hpp"
#include "varn-work/testing/scratch_dir.hpp"

namespace varn::work::testing {

struct MirrorGitRepo {
  ScratchDir dir;
  // Declared after the directory so it is destroyed first: the repository closes before its files
  // are removed.
  core::GitRepository repo;

  MirrorGitRepo() {
    git_libgit2_init();
    // The varn side reaches libgit2 through its table: open it now.
    (void)core::git_library_or_exit();
    git_repository* made = nullptr;
    EXPECT_EQ(git_repository_init(&made, (dir.path() / "mirror.git").c_str(), 1), 0);
    repo.reset(made);
  }

  git_oid blob(std::string_view text) {
    git_oid id{};
    EXPECT_EQ(git_blob_create_from_buffer(&id, repo.get(), text.data(), text.size()), 0);
    return id;
  }

  // A tree of the (path, text, mode) files, written the plain libgit2 way: one builder per
  // directory, nested by hand.
  git_oid tree(const std::map<std::string, std::pair<std::string, std::uint32_t>>& files) {
    return tree_level(files, "");
  }

  // The caller owns the handle and must drop it before this repository closes, since libgit2
  // objects point back into it.
  core::GitTree tree_handle(const git_oid& id) {
    git_tree* tree = nullptr;
    EXPECT_EQ(git_tree_lookup(&tree, repo.get(), &id), 0);
    return core::GitTree(tree);
  }

  // A commit of the tree at the time over the parents; answers its id.
  git_oid commit(const git_oid& tree_id, std::int64_t time, const std::vector<git_oid>& parents,
                 std::string_view message = "m") {
    git_signature* signature = nullptr;
    EXPECT_EQ(git_signature_new(&signature, "t", "t@example.invalid", time, 0), 0);
    git_tree* tree = nullptr;
    EXPECT_EQ(git_tree_lookup(&tree, repo.get(), &tree_id), 0);
    std::vector<git_commit*> held;
    for (const git_oid& id : parents) {
      git_commit* parent = nullptr;
      EXPECT_EQ(git_commit_lookup(&parent, repo.get(), &id), 0);
      held.push_back(parent);
    }
    std::vector<const git_commit*> list(held.begin(), held.end());
    // A string_view need not end in a NUL, which the C call relies on.
    const std::string text(message);
    git_oid out{};
    // The null reference name leaves every branch alone, so forks and unrelated roots can be
    // written in any order; no parents gives a root commit.
    EXPECT_EQ(git_commit_create(&out, repo.get(), nullptr, signature, signature, nullptr,
                                text.c_str(), tree, list.size(), list.data()),
              0);
    for (git_commit* parent : held) git_commit_free(parent);
    git_tree_free(tree);
    git_signature_free(signature);
    return out;
  }

  core::GitCommit commit_handle(const git_oid& id) {
    git_commit* commit = nullptr;
    EXPECT_EQ(git_commit_lookup(&commit, repo.get(), &id), 0);
    return core::GitCommit(commit);
  }

  static std::string hex(const git_oid& id) {
    char text[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(text, sizeof text, &id);
    return text;
  }

  // Every blob of the tree: path -> (text, mode).
  std::map<std::string, std::pair<std::string, std::uint32_t>> files_of(const git_tree* tree) {
    std::map<std::string, std::pair<std::string, std::uint32_t>> out;
    // libgit2 takes a plain function pointer, so the lambda cannot capture and gets its state
    // through the payload.
    struct Walk {
      git_repository* repo;
      std::map<std::string, std::pair<std::string, std::uint32_t>>* out;
    } walk{repo.get(), &out};
    git_tree_walk(
        tree, GIT_TREEWALK_PRE,
        [](const char* root, const git_tree_entry* entry, void* payload) {
          auto& w = *static_cast<Walk*>(payload);
          // Answering 0 for a directory lets the walk descend into it; a positive value would skip
          // its contents.
          if (git_tree_entry_type(entry) != GIT_OBJECT_BLOB) return 0;
          git_blob* blob = nullptr;
          if (git_blob_lookup(&blob, w.repo, git_tree_entry_id(entry)) != 0) return -1;
          (*w.out)[std::string(root) + git_tree_entry_name(entry)] = {
              std::string(static_cast<const char*>(git_blob_rawcontent(blob)),
                          static_cast<std::size_t>(git_blob_rawsize(blob))),
              static_cast<std::uint32_t>(git_tree_entry_filemode(entry))};
          git_blob_free(blob);
          return 0;
        },
        &walk);
    return out;
  }

 private:
  // Writes one directory and answers its id. With "d.txt" and "a/b.txt", the root level inserts
  // d.txt and groups the other under "a"; the next level, with prefix "a/", inserts b.txt.
  git_oid tree_level(const std::map<std::string, std::pair<std::string, std::uint32_t>>& files,
                     const std::string& prefix) {
    git_treebuilder* builder = nullptr;
    EXPECT_EQ(git_treebuilder_new(&builder, repo.get(), nullptr), 0);
    std::map<std::string, std::map<std::string, std::pair<std::string, std::uint32_t>>> below;
    for (const auto& [path, file] : files) {
      if (!path.starts_with(prefix)) continue;
      const std::string rest = path.substr(prefix.size());
      const auto slash = rest.find('/');
      if (slash == std::string::npos) {
        const git_oid id = blob(file.first);
        EXPECT_EQ(git_treebuilder_insert(nullptr, builder, rest.c_str(), &id,
                                         static_cast<git_filemode_t>(file.second)),
                  0);
      } else {
        // The full path stays the key because the next level strips its own, longer prefix.
        below[rest.substr(0, slash)].emplace(path, file);
      }
    }
    for (const auto& [name, sub] : below) {
      // The subtree is written first, as its parent's entry needs its id. If the map holds both
      // "a" and "a/b", this later insert replaces the blob entry "a".
      const git_oid id = tree_level(sub, prefix + name + "/");
      EXPECT_EQ(git_treebuilder_insert(nullptr, builder, name.c_str(), &id, GIT_FILEMODE_TREE), 0);
    }
    git_oid out{};
    EXPECT_EQ(git_treebuilder_write(&out, builder), 0);
    git_treebuilder_free(builder);
    return out;
  }
};

}  // namespace varn::work::testing
