#include "varn-work/sync/push_deposits.hpp"

#include <vector>

#include "varn-net/forge_client.hpp"

namespace varn::work {

namespace {

// The runners a forge has registered for the repository. This build has no runner client, so no
// forge has a runner it could see, and the list is empty without asking.
std::vector<codec::PublicKey> registered_runners(std::string_view, const codec::IdentityKeypair&) {
  return {};
}

}  // namespace

std::expected<void, CliError> deposit_runner_keys_after_push(
    Workspace&, std::string_view url, const codec::IdentityKeypair& identity) {
  // Runners belong to one repository: a forge URL that names none has none to deposit for.
  if (!net::split_forge_url(url, "runners are registered to one repo")) return {};
  // A runner is owed the keys of what it may build; with none registered, nothing is owed.
  if (registered_runners(url, identity).empty()) return {};
  return {};
}

}  // namespace varn::work
