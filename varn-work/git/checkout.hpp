#pragma once
// The git checkout that may share a working tree's root: the commit its `main` names and the
// branch its HEAD is on. Read-only; every failure (no repository there, a symbolic or missing
// `main`, a detached or unborn HEAD) answers nothing, so a tree without git simply has no
// checkout.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "varn-codec/ids.hpp"

namespace varn::work {

struct CheckoutMain {
  // The checkout's root: the parent of the directory asked about.
  std::filesystem::path root;
  // The 40-hex commit `refs/heads/main` names.
  std::string commit;
  bool operator==(const CheckoutMain&) const = default;
};

// The `main` of the git repository in the directory's parent. Asked with a working tree's
// `.varn` it answers for that tree's checkout; with the shared store directory, for the
// primary's.
std::optional<CheckoutMain> git_main_commit(const std::filesystem::path& dir);

// The short name of the branch the repository's HEAD is on.
std::optional<std::string> checkout_branch(const std::filesystem::path& repository);

// The BLAKE3 digest of the blob each path names in the tree of the checkout's `main` commit, in
// the order asked; nothing for a path that is missing there or is no readable blob. Nothing at
// all when the commit or its tree cannot be read.
std::optional<std::vector<std::optional<codec::Oid>>> checkout_main_blob_digests(
    const CheckoutMain& main, std::span<const std::string> paths);

}  // namespace varn::work
