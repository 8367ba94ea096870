/*
 * Each function opens the repository anew, walks from a reference or commit id to what it needs
 * through libgit2's function table, and returns owned values that outlive the handles.
 * git_main_commit yields a root and commit text that checkout_main_blob_digests later takes back,
 * so digests come from that recorded commit even if `main` has moved since. Every object libgit2
 * hands out goes straight into a handle declared after the repository's, so it is released before
 * the repository closes.
 */
#include "varn-work/git/checkout.hpp"

#include <string_view>

#include "varn-codec/crypto.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-core/git_handles.hpp"

namespace varn::work {
namespace {

// Opens exactly the given path, with no search through parent directories. Failure becomes an
// empty handle, which callers test instead of an error code.
core::GitRepository open_checkout(const core::GitLibrary& git, const std::filesystem::path& root) {
  git_repository* opened = nullptr;
  if (git.repository_open(&opened, root.c_str()) != 0) return core::GitRepository();
  return core::GitRepository(opened);
}

}  // namespace

std::optional<CheckoutMain> git_main_commit(const std::filesystem::path& dir) {
  const std::filesystem::path root = dir.parent_path();
  // A bare `.varn` has an empty parent and `/` is its own parent, so neither has an enclosing
  // directory to ask about.
  if (root.empty() || root == dir) return std::nullopt;
  auto library = core::git_library();
  if (!library) return std::nullopt;
  const core::GitLibrary& git = **library;
  const core::GitRepository repository = open_checkout(git, root);
  if (!repository) return std::nullopt;
  git_reference* found = nullptr;
  if (git.reference_lookup(&found, repository.get(), "refs/heads/main") != 0) return std::nullopt;
  const core::GitReference reference(found);
  // A symbolic `main` has no target of its own: treated as no checkout.
  const git_oid* target = git.reference_target(reference.get());
  if (target == nullptr) return std::nullopt;
  return CheckoutMain{root, core::git_oid_text(git, *target)};
}

std::optional<std::string> checkout_branch(const std::filesystem::path& repository) {
  auto library = core::git_library();
  if (!library) return std::nullopt;
  const core::GitLibrary& git = **library;
  const core::GitRepository opened = open_checkout(git, repository);
  if (!opened) return std::nullopt;
  git_reference* head = nullptr;
  if (git.repository_head(&head, opened.get()) != 0) return std::nullopt;
  const core::GitReference reference(head);
  // A detached HEAD still resolves to a reference, one outside refs/heads/, so the success above
  // does not yet prove a branch.
  if (git.reference_is_branch(reference.get()) == 0) return std::nullopt;
  const char* name = git.reference_shorthand(reference.get());
  // Git keeps reference names as raw bytes, hence the UTF-8 check. The pointer belongs to the
  // reference, so the name is copied out.
  if (name == nullptr || codec::find_utf8_fault(std::string_view(name))) return std::nullopt;
  return std::string(name);
}

std::optional<std::vector<std::optional<codec::Oid>>> checkout_main_blob_digests(
    const CheckoutMain& main, std::span<const std::string> paths) {
  auto library = core::git_library();
  if (!library) return std::nullopt;
  const core::GitLibrary& git = **library;
  const core::GitRepository repository = open_checkout(git, main.root);
  if (!repository) return std::nullopt;
  git_oid id{};
  if (git.oid_fromstrn(&id, main.commit.data(), main.commit.size()) != 0) return std::nullopt;
  git_commit* found_commit = nullptr;
  if (git.commit_lookup(&found_commit, repository.get(), &id) != 0) return std::nullopt;
  const core::GitCommit commit(found_commit);
  git_tree* found_tree = nullptr;
  if (git.commit_tree(&found_tree, commit.get()) != 0) return std::nullopt;
  const core::GitTree tree(found_tree);

  std::vector<std::optional<codec::Oid>> digests;
  digests.reserve(paths.size());
  for (const std::string& path : paths) {
    // The empty slot is added before any lookup, so every `continue` leaves nothing at that path's
    // index: three paths with the second missing give digest, nothing, digest.
    std::optional<codec::Oid>& digest = digests.emplace_back();
    git_tree_entry* found_entry = nullptr;
    if (git.tree_entry_bypath(&found_entry, tree.get(), path.c_str()) != 0) continue;
    const core::GitTreeEntry entry(found_entry);
    if (git.tree_entry_type(entry.get()) != GIT_OBJECT_BLOB) continue;
    git_blob* found_blob = nullptr;
    if (git.blob_lookup(&found_blob, repository.get(), git.tree_entry_id(entry.get())) != 0) {
      continue;
    }
    const core::GitBlob blob(found_blob);
    const auto* bytes = static_cast<const std::uint8_t*>(git.blob_rawcontent(blob.get()));
    const auto size = static_cast<std::size_t>(git.blob_rawsize(blob.get()));
    // Hashes the content alone, while git's own blob id also covers an object header, so the two
    // never stand in for each other.
    digest = codec::crypto::blake3(codec::crypto::ByteView(bytes, size));
  }
  return digests;
}

}  // namespace varn::work
