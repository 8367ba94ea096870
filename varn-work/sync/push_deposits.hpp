#pragma once
// What a push owes its host once its objects are up, beyond the objects themselves.

#include <expected>
#include <string_view>

#include "varn-codec/keypair.hpp"
#include "varn-work/base/cli_error.hpp"

namespace varn::work {

struct Workspace;

// After a push to a forge: seals and deposits the keys the forge's registered runners lack. A URL
// that names no repository, or a runner list that cannot be read, never fails the push.
std::expected<void, CliError> deposit_runner_keys_after_push(
    Workspace& workspace, std::string_view url, const codec::IdentityKeypair& identity);

}  // namespace varn::work
