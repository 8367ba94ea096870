#pragma once
// `clone`: a new repository in a directory, made from a relay in one run: a minted keypair,
// `origin` recorded, the changes pulled (bounded by a depth when asked), the sealed grants
// collected and the tree this identity may read written. A run that fails removes what it made,
// judged only by what stood there before it began, so the directory is free for a retry. The
// store carries a mark that the clone is unfinished from the moment it takes its name until the
// run's last step, so a run killed part-way leaves a store that says so, and the same clone run
// again resumes it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "varn-work/base/cli_error.hpp"
#include "varn-work/sync/fetch_passes.hpp"
#include "varn-work/sync/grant_collection.hpp"
#include "varn-work/sync/pull.hpp"
#include "varn-work/workspace/init_store.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

struct CloneRequest {
  std::string url;
  std::filesystem::path dir;
  // Absent: the configured identity.
  std::optional<std::string> identity;
  bool depth_given = false;
  std::uint32_t depth = 0;
};

// What the command line lends the clone: making the store (keys, custody, first position and
// operation; answers the text it prints), writing the pulled tree, and filling the new checkout.
struct CloneSteps {
  std::function<std::expected<std::string, CliError>(
      const std::filesystem::path& root, const std::string& name, const StoreReady& ready)>
      create_store;
  PullSurface surface_pull;
  std::function<std::expected<void, CliError>(Workspace&)> surface_checkout;
  MailboxClient* mailbox = nullptr;
  // The host's reads; unset, the relay client's.
  std::optional<FetchCalls> calls;
};

// The configured `identity` value (the repository's local configuration before the global one),
// or none; a configuration that cannot be read is refused.
std::expected<std::optional<std::string>, CliError> default_identity_name();

// `--depth <n>`: an optional "+" and decimal digits fitting 32 bits. Zero is let through: the
// clone refuses it once the identity is settled.
std::expected<std::uint32_t, CliError> parse_clone_depth(std::string_view text);

// What stood at the target before the run: the two facts cleanup decides by.
struct CloneTargetBefore {
  bool dir_existed = false;
  bool store_existed = false;
  // The outermost directory the run will create on the way to the clone's own (the clone's
  // directory itself when its parent stands): cleanup takes it back whole.
  std::filesystem::path first_made;
};
CloneTargetBefore read_clone_target(const std::filesystem::path& dir);

// Removes what the run created, as the facts allow, and answers the line that says what was done.
std::string clean_up_clone(const std::filesystem::path& dir, const CloneTargetBefore& before);
// The same when the run failed before it had a store of its own: only directories it made and
// left empty go.
std::string clean_up_without_store(const std::filesystem::path& dir,
                                   const CloneTargetBefore& before);

std::expected<std::string, CliError> clone_repo(const CloneRequest& request,
                                                const CloneSteps& steps);

}  // namespace varn::work
