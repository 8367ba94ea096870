#pragma once
// The runner home file `runner add` writes when it mints a runner's key: six lines naming the
// forge, the runner and its kinds, its public key and its private seed. It is the runner's
// private key, so it is created new with mode 0600 under a 0700 `runner-homes/`, and its text is
// held only in buffers that wipe themselves.

#include <expected>
#include <filesystem>
#include <string_view>

#include "varn-codec/crypto.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/policy/job_kinds.hpp"

namespace varn::work {

// "<first 16 hex digits of the public key>.env".
std::string runner_home_file_name(const codec::PublicKey& key);

// The six lines, each ended by a line feed: the comment, then VARN_RUNNER_FORGE, _NAME, _CAN,
// _PUBKEY and _KEY as KEY=VALUE, the keys as lower-case hex.
codec::crypto::SecretBytes runner_home_text(std::string_view forge_url, std::string_view name,
                                            JobKinds kinds, const codec::IdentityKeypair& keypair);

// Removes the staging files (".<prefix><name>.<pid>.<n>.varn-tmp") a killed writer left in the
// directory: only those whose process is gone, so a live writer's file stays. Best effort.
void sweep_dead_runner_staging(const std::filesystem::path& dir, std::string_view prefix);

// Creates `<store>/runner-homes` (0700 where made) and in it the new file; an existing file of
// that name is never overwritten. A refusal names the directory or the file and the system error,
// and leaves no partly written file behind. Returns the file's path.
std::expected<std::filesystem::path, CliError> write_runner_home(
    const std::filesystem::path& store_dir, std::string_view forge_url, std::string_view name,
    JobKinds kinds, const codec::IdentityKeypair& keypair);

}  // namespace varn::work
