#include "varn-work/sync/push_deposits.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "varn-net/forge_client.hpp"
#include "varn-work/base/std_streams.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::work {

namespace {

// The runners a forge has registered for the repository. This build has no runner client, so it
// sees no runner on any forge and the list is empty without asking.
std::expected<std::vector<codec::PublicKey>, std::string> fetch_runner_list(
    std::string_view, const codec::IdentityKeypair&) {
  return std::vector<codec::PublicKey>{};
}

}  // namespace

std::expected<void, CliError> deposit_runner_keys_after_push(
    Workspace&, std::string_view url, const codec::IdentityKeypair& identity) {
  // Runners belong to one repository: a forge URL that names none has none to deposit for.
  if (!net::split_forge_url(url, "runners are registered to one repo")) return {};
  auto runners = fetch_runner_list(url, identity);
  if (!runners) {
    // The objects are up and the push stands; the runners get their keys on a later push.
    (void)write_stdout_text(fmt::format(
        "note: no runner keys were deposited: the forge's runner list could not be read ({})\n",
        cage_control_chars(runners.error())));
    return {};
  }
  // Each runner is owed the keys of the versions it lacks; sealing them comes with the runner
  // client, which is also what registers a runner this list could name.
  return {};
}

}  // namespace varn::work
