#pragma once
// The store-creation step of `init`, shared with the verbs that make positions of their own.

#include <expected>
#include <filesystem>
#include <string>

#include "varn-cli/workspace/workspace.hpp"

namespace varn::cli::verbs {

// Creates `<root>/.varn` with the empty engine and an empty position, refusing when it already
// holds any store entry or key file. The refusal is the text users see.
std::expected<Workspace, std::string> init_store_at(const std::filesystem::path& root,
                                                    const std::string& name);

}  // namespace varn::cli::verbs
