#include "varn-work/sync/push_deposits.hpp"

namespace varn::work {

// No runner is registered anywhere this build can see yet, so there is nothing to seal.
std::expected<void, CliError> deposit_runner_keys_after_push(Workspace&, std::string_view,
                                                             const codec::IdentityKeypair&) {
  return {};
}

}  // namespace varn::work
