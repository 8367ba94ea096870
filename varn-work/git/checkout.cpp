#include "varn-work/git/checkout.hpp"

#include <string_view>

#include "varn-codec/utf8.hpp"
#include "varn-core/git_handles.hpp"

namespace varn::work {
namespace {

core::GitRepository open_checkout(const core::GitLibrary& git, const std::filesystem::path& root) {
  git_repository* opened = nullptr;
  if (git.repository_open(&opened, root.c_str()) != 0) return core::GitRepository();
  return core::GitRepository(opened);
}

}  // namespace

std::optional<CheckoutMain> git_main_commit(const std::filesystem::path& dir) {
  const std::filesystem::path root = dir.parent_path();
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
  if (git.reference_is_branch(reference.get()) == 0) return std::nullopt;
  const char* name = git.reference_shorthand(reference.get());
  if (name == nullptr || codec::find_utf8_fault(std::string_view(name))) return std::nullopt;
  return std::string(name);
}

}  // namespace varn::work
