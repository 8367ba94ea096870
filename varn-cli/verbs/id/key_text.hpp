#pragma once
// What the identity verbs share: the trimmed `id.pub` line, the refusal of a repository without a
// keypair, the store lock around a change of the key files, and an identity error as the verb's
// error.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "varn-cli/outcome.hpp"
#include "varn-core/store/store_lock.hpp"
#include "varn-identity/identity_error.hpp"

namespace varn::work {}  // namespace varn::work

namespace varn::work {
struct Workspace;
}  // namespace varn::work

namespace varn::cli {}

namespace varn::cli::verbs {

inline constexpr std::string_view kNoKeypair =
    "no identity keypair — run `varn keygen` to generate one";

// The refusal of a store without `id`: kNoKeypair, unless the store shows what a killed
// `id rotate` leaves (no `id`, no `id.pub`, an archived `id.rotated-<stamp>`), in which case the
// text points at the newest archived key and how to put it back, not at minting a new identity.
// That advice is only judged under the store lock, so a writer of the key files still running is
// never taken for a killed one; the first form takes the lock (waiting for it), so its caller
// must not hold it.
CliError no_keypair_error(const std::filesystem::path& store_dir);
CliError no_keypair_error(const std::filesystem::path& store_dir, const core::StoreLock& held);

// `<store>/id.pub`, trimmed; "read id.pub: " and the file error on failure. When the file is
// missing beside an existing `id`, the text goes on to say how to rebuild it from the key.
std::expected<std::string, CliError> read_id_pub_line(const std::filesystem::path& store_dir);

// The store lock, held while `id` and `id.pub` change so that they always name one key.
std::expected<core::StoreLock, CliError> lock_key_files(const Workspace& workspace);

// The identity error's display text, code "error".
CliError identity_cli_error(const identity::IdentityError& error);

}  // namespace varn::cli::verbs
