#pragma once
// What the identity verbs share: the trimmed `id.pub` line, the refusal of a repository without a
// keypair, and an identity error as the verb's error.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "varn-cli/outcome.hpp"
#include "varn-identity/identity_error.hpp"

namespace varn::cli::verbs {

inline constexpr std::string_view kNoKeypair =
    "no identity keypair — run `varn keygen` to generate one";

// `<store>/id.pub`, trimmed; "read id.pub: " and the file error on failure.
std::expected<std::string, CliError> read_id_pub_line(const std::filesystem::path& store_dir);

// The identity error's display text, code "error".
CliError identity_cli_error(const identity::IdentityError& error);

}  // namespace varn::cli::verbs
