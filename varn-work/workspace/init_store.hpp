#pragma once
// Making a new store at a root: the empty engine and an empty position, keyless. `init` adds the
// keys and its first operation; the verbs that make positions of their own (a seek cache
// position) copy keys in.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "varn-work/base/cli_error.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

// Runs on a new store that is whole, keys included, just before it takes the name `.varn`: what
// must be there from the first moment anyone can see the store is written here.
using StoreReady = std::function<std::expected<void, CliError>(const std::filesystem::path& store)>;

// The refusal of a `.varn` already at the root; nothing when a store may be made there.
std::optional<std::string> existing_store_refusal(const std::filesystem::path& root,
                                                  const std::filesystem::path& marker);

// Creates the store directory and persists the empty engine into it, with the given slot.
std::expected<Workspace, std::string> assemble_store(const std::filesystem::path& root,
                                                     const std::filesystem::path& store_dir,
                                                     const std::string& name, WorkingSlot slot);

// Creates `<root>/.varn` with the empty engine and an empty position, refusing when it already
// holds any store entry or key file. The refusal is the text users see.
std::expected<Workspace, std::string> init_store_at(const std::filesystem::path& root,
                                                    const std::string& name);

}  // namespace varn::work
