#pragma once
// What the identity verbs share: the trimmed `id.pub` line and the refusal of a repository
// without a keypair.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "varn-cli/outcome.hpp"

namespace varn::cli::verbs {

inline constexpr std::string_view kNoKeypair =
    "no identity keypair — run `varn keygen` to generate one";

// `<store>/id.pub`, trimmed; "read id.pub: " and the file error on failure.
std::expected<std::string, CliError> read_id_pub_line(const std::filesystem::path& store_dir);

}  // namespace varn::cli::verbs
